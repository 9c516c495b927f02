// SPDX-License-Identifier: GPL-3.0-or-later
// CMS building blocks shared by signing, CAdES extension and verification.
#pragma once

#include "cryptolib/ossl.h"

namespace kvcrypto {

// Object identifiers of the attributes the library reads and writes.
inline constexpr const char* kOidDocName = "1.3.6.1.4.1.311.88.2.1";
inline constexpr const char* kOidDocDescription = "1.3.6.1.4.1.311.88.2.2";
inline constexpr const char* kOidSigningCert = "1.2.840.113549.1.9.16.2.12";
inline constexpr const char* kOidSigningCertV2 = "1.2.840.113549.1.9.16.2.47";
inline constexpr const char* kOidSignatureTimeStamp = "1.2.840.113549.1.9.16.2.14";
inline constexpr const char* kOidCertRefs = "1.2.840.113549.1.9.16.2.21";
inline constexpr const char* kOidRevocationRefs = "1.2.840.113549.1.9.16.2.22";
inline constexpr const char* kOidCertValues = "1.2.840.113549.1.9.16.2.23";
inline constexpr const char* kOidRevocationValues = "1.2.840.113549.1.9.16.2.24";
inline constexpr const char* kOidEscTimeStamp = "1.2.840.113549.1.9.16.2.25";

bool HasSignedAttr(CMS_SignerInfo* si, const char* oid);
bool HasUnsignedAttr(CMS_SignerInfo* si, const char* oid);
// The one signer of a SignedData, or null (with the reason in *code).
CMS_SignerInfo* SoleSigner(CMS_ContentInfo* cms, DWORD* code);
// The SignedData read from DER and its one signer in *si; null with the reason in *code (a
// decoding fault when the DER does not parse).
CmsPtr SoleSignerMessage(const BYTE* der, DWORD size, CMS_SignerInfo** si, DWORD* code);
// Whether an export runs the GOST engine's algorithms on the message (and fails without the
// engine), or only inspects it.
enum class Engine { Needed, Optional };
// Loads the GOST engine, then reads the message and its one signer; 0, or the reason. With
// signerCertificates the message keeps only the embedded certificates that name its signer
// (for a check of the signature, which uses no other): the same answers, in memory that does not
// grow with the certificates a message carries.
DWORD OpenSoleSigner(const BYTE* der, DWORD size, Engine engine, CmsPtr& cms, CMS_SignerInfo*& si,
                     bool signerCertificates = false);
// The signer's certificate: one embedded in the message, else one of the store "MY".
X509Ptr FindSignerCert(CMS_ContentInfo* cms, CMS_SignerInfo* si);
// Every certificate of the stores ROOT and CA (the trust anchors and intermediates).
std::vector<X509Ptr> TrustedCerts(bool roots, bool intermediates);
// The key kind of the signer from its signature algorithm.
KeyKind SignerKind(CMS_SignerInfo* si);
const EVP_MD* SignerDigest(CMS_SignerInfo* si);

// Extends a CAdES-BES signer to CAdES-X Long Type 1 with the time-stamp service at tspUrl and
// the OCSP responder named in the signer's certificate.
DWORD ExtendToXLongType1(CMS_SignerInfo* si, X509* signer, const std::string& tspUrl,
                         bool checkSigner);

}  // namespace kvcrypto
