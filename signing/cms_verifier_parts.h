// SPDX-License-Identifier: GPL-3.0-or-later
// What the parts of the CMS verifier share: the object identifiers and verdict codes, the
// library's hashes and the certificate checks. Not for use outside the verifier's files.
#pragma once

#include <memory>
#include <vector>

#include "platform/handles.h"
#include "platform/memory.h"
#include "signing/cms_verifier.h"

namespace cms_verifier_detail {

inline constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline constexpr char kOidSignedData[] = "1.2.840.113549.1.7.2";
inline constexpr char kOidData[] = "1.2.840.113549.1.7.1";
inline constexpr char kOidTstInfo[] = "1.2.840.113549.1.9.16.1.4";
inline constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
inline constexpr char kOidRevocationRefs[] = "1.2.840.113549.1.9.16.2.22";
inline constexpr char kOidCertificateRefs[] = "1.2.840.113549.1.9.16.2.21";
inline constexpr char kOidRevocationValues[] = "1.2.840.113549.1.9.16.2.24";
inline constexpr char kOidSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
inline constexpr char kOidCertificateValues[] = "1.2.840.113549.1.9.16.2.23";
inline constexpr char kOidCAdESCTimeStamp[] = "1.2.840.113549.1.9.16.2.25";
inline constexpr char kOidGost2001[] = "1.2.643.2.2.19";
inline constexpr char kOidGost3411[] = "1.2.643.2.2.9";
inline constexpr char kOidGost3411With2001[] = "1.2.643.2.2.3";
inline constexpr char kOidTimeStamping[] = "1.3.6.1.5.5.7.3.8";
inline constexpr char kOidOcspSigning[] = "1.3.6.1.5.5.7.3.9";

// Verdicts on the evidence of a CAdES signature, besides a bad signature or hash.
inline constexpr DWORD kCertUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
inline constexpr DWORD kCertWrongUsage = 0x800B0110;     // CERT_E_WRONG_USAGE
inline constexpr DWORD kCryptRevoked = 0x80092010;       // CRYPT_E_REVOKED
inline constexpr DWORD kCryptRevocationOffline = 0x80092013;

inline bool Fail(DWORD* error, DWORD code) {
    if (error != nullptr)
        *error = code;
    return false;
}

template <class T>
bool Decode(const CRYPT_DATA_BLOB& blob, LPCSTR type, LocalPtr<T>& out, DWORD* error) {
    void* block = nullptr;
    DWORD size = 0;
    if (!DecodeObjectLocal(blob.cbData, blob.pbData, type, &size, &block, error))
        return false;
    out.reset(static_cast<T*>(block));
    return true;
}

bool OidIs(const char* oid, const char* expected);
void ReleaseBlob(CRYPT_DATA_BLOB& blob);
CRYPT_DATA_BLOB BlobOf(std::vector<BYTE>& bytes);

// The library's Hash (GOST R 34.11-94), or its HashEx with the algorithm id when one is given;
// 1 when the library or the export is missing.
DWORD LibraryHash(const BYTE* data, DWORD length, std::vector<BYTE>& out, ALG_ID algId = 0);
DWORD HashBlob(const CRYPT_DATA_BLOB& blob, std::vector<BYTE>& out);

// The certificate is the one the signer names: issuer and serial number both.
bool NamesSigner(PCCERT_CONTEXT cert, const CMSG_SIGNER_INFO* signer);
// The library's chain check: the certificate chains to a root of "ROOT" (through "CA") and is
// valid now.
bool IsTrusted(PCCERT_CONTEXT cert);
bool HasUsage(PCCERT_CONTEXT cert, const char* usage);
// The GOST R 34.10-2001 signature over hash by the certificate's key.
bool CheckSignatureBy(CCryptoDll* dll, PCCERT_CONTEXT cert, const BYTE* signature,
                      DWORD signatureLength, const std::vector<BYTE>& hash, DWORD* error);

// VerifyCmsSignature at a nesting depth (a time-stamp token is a signature inside the
// signature); the signer's certificate in signerOut when it is given.
bool VerifyAt(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
              const CRYPT_DATA_BLOB* external, BYTE* verified, CRYPT_DATA_BLOB* content,
              DWORD* error, bool externalIsHash, CertPtr* signerOut = nullptr);

// A time-stamp token checked like a signature, from a trusted time-stamping authority; its
// imprint must be the hash of the data.
bool CheckTimeStamp(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB& token,
                    const std::vector<BYTE>& hash, DWORD* error);
// The CAdES-C time stamp over the signature value and the references.
bool CheckCAdESCTimeStamp(int depth, CCryptoDll* dll, const SSignedData& data, DWORD* error);
// The OCSP values must hold the response that the references name.
bool CheckRevocationValues(CCryptoDll* dll, const SSignedData& data, PCCERT_CONTEXT signer,
                           DWORD* error);
// Every certificate value must be one that the certificate references name by its hash.
bool CheckCertificateValues(const SSignedData& data, DWORD* error);

}  // namespace cms_verifier_detail
