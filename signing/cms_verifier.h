// SPDX-License-Identifier: GPL-3.0-or-later
// The system's own check of a GOST CMS signature with one signer (SignedData) and of its CAdES
// extensions: the signature time stamp, the OCSP-based revocation data of CAdES-X Long and the
// CAdES-C time stamp. Also the signer-information dialog. All decoding goes through the
// CryptoAPI helpers; hashes are made by the crypto library's Hash (GOST R 34.11-94), those of
// certificate references by its HashEx with the reference's algorithm. Time-stamp authorities
// and OCSP responders must be trusted: chain checks are the library's VerifyCertificate.
#pragma once

#include "foundation/crypt_encoding.h"
#include "platform/crypt_decode.h"
#include "platform/win_types.h"
#include "platform/wincrypt.h"

class CCryptoDll;

// The decoded signature; every member is owned and released by FreeSignedData.
struct SSignedData {
    PCCERT_CONTEXT pSignerCert = nullptr;  // from the message's certificates or its values
    CRYPT_DATA_BLOB Content{};             // local copy of the encapsulated content
    bool bDetached = false;
    CMSG_SIGNER_INFO* pSignerInfo = nullptr;
    CRYPT_DATA_BLOB MessageDigest{};
    CRYPT_DATA_BLOB AttributesHash{};
    // First value of each recognised unsigned attribute.
    CRYPT_DATA_BLOB RevocationRefs{};      // 1.2.840.113549.1.9.16.2.22
    CRYPT_DATA_BLOB CertificateRefs{};     // 1.2.840.113549.1.9.16.2.21
    CRYPT_DATA_BLOB RevocationValues{};    // 1.2.840.113549.1.9.16.2.24
    CRYPT_DATA_BLOB SignatureTimeStamp{};  // 1.2.840.113549.1.9.16.2.14
    CRYPT_DATA_BLOB CertificateValues{};   // 1.2.840.113549.1.9.16.2.23
    CRYPT_DATA_BLOB CAdESCTimeStamp{};     // 1.2.840.113549.1.9.16.2.25
    CRYPT_SEQUENCE_OF_ANY* pSignerInfos = nullptr;
};

// True when the signature and every extension it carries check out (verified = 1). The
// external content is the signed data, or its GOST R 34.11-94 hash when externalIsHash is set;
// a detached signature is valid only when that digest equals its message digest, and an
// attached one given external content only when it is the same content. content receives a
// local copy of the content (embedded or external) that the caller releases with LocalFree.
// On failure error holds the reason: a verdict (IsSignatureMismatch) when the signature or its
// evidence does not hold, anything else (or 0) when no verdict was reached.
bool VerifyCmsSignature(CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
                        const CRYPT_DATA_BLOB* external, BYTE* verified, CRYPT_DATA_BLOB* content,
                        DWORD* error, bool externalIsHash = false);
// True when the codes of VerifyCmsSignature are a verdict on the signature: it does not match
// (NTE_BAD_SIGNATURE, CRYPT_E_HASH_VALUE), or its time stamp or revocation evidence is not
// trusted, not for its usage, or says the signer is revoked or not known.
bool IsSignatureMismatch(DWORD error);

bool DecodeSignedData(const CRYPT_DATA_BLOB* signature, SSignedData& data, DWORD* error);
void FreeSignedData(SSignedData& data);
// Looks the certificate up in the current user's store "My"; a missing one leaves cert null
// and the error set. False only for missing arguments.
bool FindSignerCertificate(const CERT_ID* id, PCCERT_CONTEXT* cert, DWORD* error);
// The time-stamped data of a CAdES-C time stamp: the whole signature value, then the content
// of each encoded attribute without its tag and length, hashed. hash is new[]-allocated.
bool HashCAdESCTimeStampData(CCryptoDll* dll, const CRYPT_DATA_BLOB* signatureValue,
                             const CRYPT_DATA_BLOB* timeStampAttribute,
                             const CRYPT_DATA_BLOB* certificateRefsAttribute,
                             const CRYPT_DATA_BLOB* revocationRefsAttribute, BYTE** hash,
                             DWORD* hashLength, DWORD* error);
// The platform's signer-information dialog over the signature; true when it was shown.
bool ShowSignerInfoDialog(HWND parent, const CRYPT_DATA_BLOB* signature, DWORD* error);
