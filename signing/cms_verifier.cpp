#include "signing/cms_verifier.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/tlv_field.h"
#include "platform/dialogs.h"
#include "platform/last_error.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "signing/crypto_dll.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

const char kOidSignedData[] = "1.2.840.113549.1.7.2";
const char kOidData[] = "1.2.840.113549.1.7.1";
const char kOidTstInfo[] = "1.2.840.113549.1.9.16.1.4";
const char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
const char kOidRevocationRefs[] = "1.2.840.113549.1.9.16.2.22";
const char kOidCertificateRefs[] = "1.2.840.113549.1.9.16.2.21";
const char kOidRevocationValues[] = "1.2.840.113549.1.9.16.2.24";
const char kOidSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
const char kOidCertificateValues[] = "1.2.840.113549.1.9.16.2.23";
const char kOidCAdESCTimeStamp[] = "1.2.840.113549.1.9.16.2.25";
const char kOidGost2001[] = "1.2.643.2.2.19";
const char kOidGost3411[] = "1.2.643.2.2.9";
const char kOidGost3411With2001[] = "1.2.643.2.2.3";
const char kOidTimeStamping[] = "1.3.6.1.5.5.7.3.8";
const char kOidOcspSigning[] = "1.3.6.1.5.5.7.3.9";

// Verdicts on the evidence of a CAdES signature, besides a bad signature or hash.
const DWORD kCertUntrustedRoot = 0x800B0109;  // CERT_E_UNTRUSTEDROOT
const DWORD kCertWrongUsage = 0x800B0110;     // CERT_E_WRONG_USAGE
const DWORD kCryptRevoked = 0x80092010;       // CRYPT_E_REVOKED
const DWORD kCryptRevocationOffline = 0x80092013;

struct LocalDeleter {
    void operator()(void* p) const { LocalFree(p); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalDeleter>;

struct CertDeleter {
    void operator()(PCCERT_CONTEXT p) const { CertFreeCertificateContext(p); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

bool Fail(DWORD* error, DWORD code) {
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

bool OidIs(const char* oid, const char* expected) {
    return oid != nullptr && std::strcmp(oid, expected) == 0;
}

void ReleaseBlob(CRYPT_DATA_BLOB& blob) {
    LocalFree(blob.pbData);
    blob.pbData = nullptr;
    blob.cbData = 0;
}

CRYPT_DATA_BLOB BlobOf(std::vector<BYTE>& bytes) {
    return CRYPT_DATA_BLOB{static_cast<DWORD>(bytes.size()),
                           bytes.empty() ? nullptr : bytes.data()};
}

// The library's Hash (GOST R 34.11-94), or its HashEx with the algorithm id when one is given;
// 1 when the library or the export is missing.
DWORD LibraryHash(const BYTE* data, DWORD length, std::vector<BYTE>& out, ALG_ID algId = 0) {
    out.clear();
    static const BYTE kNothing = 0;
    const BYTE* bytes = data != nullptr ? data : &kNothing;
    HGLOBAL block = nullptr;
    DWORD code = 1;
    if (algId == 0) {
        if (auto hash = CCryptoDll::Function<PFN_Hash>("Hash"))
            code = hash(bytes, length, &block);
    } else if (auto hash = CCryptoDll::Function<PFN_HashEx>("HashEx")) {
        code = hash(bytes, length, algId, &block);
    }
    if (code == 1 && block == nullptr)
        return 1;
    if (block != nullptr) {
        SIZE_T size = GlobalSize(block);
        auto* hashed = static_cast<const BYTE*>(GlobalLock(block));
        if (code == 0 && hashed != nullptr)
            out.assign(hashed, hashed + size);
        if (hashed != nullptr)
            GlobalUnlock(block);
        GlobalFree(block);
    }
    if (code == 0 && out.empty())
        code = NTE_BAD_SIGNATURE;
    return code;
}

DWORD HashBlob(const CRYPT_DATA_BLOB& blob, std::vector<BYTE>& out) {
    return LibraryHash(blob.pbData, blob.cbData, out);
}

// The certificate is the one the signer names: issuer and serial number both.
bool NamesSigner(PCCERT_CONTEXT cert, const CMSG_SIGNER_INFO* signer) {
    if (cert == nullptr || cert->pCertInfo == nullptr || signer == nullptr)
        return false;
    CERT_NAME_BLOB issuer = signer->Issuer;
    CRYPT_INTEGER_BLOB serial = signer->SerialNumber;
    return CertCompareCertificateName(kEncoding, &cert->pCertInfo->Issuer, &issuer) &&
           CertCompareIntegerBlob(&cert->pCertInfo->SerialNumber, &serial);
}

// The library's chain check: the certificate chains to a root of "ROOT" (through "CA") and is
// valid now.
bool IsTrusted(PCCERT_CONTEXT cert) {
    auto verify = CCryptoDll::Function<PFN_VerifyCertificate>("VerifyCertificate");
    return cert != nullptr && verify != nullptr &&
           verify(cert->pbCertEncoded, cert->cbCertEncoded, nullptr, 0) == 0;
}

bool HasUsage(PCCERT_CONTEXT cert, const char* usage) {
    DWORD size = 0;
    if (cert == nullptr || !CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0)
        return false;
    LocalPtr<CERT_ENHKEY_USAGE> list(
        static_cast<CERT_ENHKEY_USAGE*>(LocalAlloc(LMEM_ZEROINIT, size)));
    if (!list || !CertGetEnhancedKeyUsage(cert, 0, list.get(), &size))
        return false;
    for (DWORD i = 0; i < list->cUsageIdentifier; ++i) {
        if (OidIs(list->rgpszUsageIdentifier[i], usage))
            return true;
    }
    return false;
}

// The certificate of the list that the signer names, or null.
PCCERT_CONTEXT SignerAmong(const CRYPT_SEQUENCE_OF_ANY& certificates,
                           const CMSG_SIGNER_INFO* signer) {
    for (DWORD i = 0; i < certificates.cValue; ++i) {
        PCCERT_CONTEXT cert = CertCreateCertificateContext(
            kEncoding, certificates.rgValue[i].pbData, certificates.rgValue[i].cbData);
        if (NamesSigner(cert, signer))
            return cert;
        if (cert != nullptr)
            CertFreeCertificateContext(cert);
    }
    return nullptr;
}

struct UnsignedSlot {
    const char* oid;
    CRYPT_DATA_BLOB SSignedData::*member;
};
const UnsignedSlot kSlots[] = {
    {kOidRevocationRefs, &SSignedData::RevocationRefs},
    {kOidCertificateRefs, &SSignedData::CertificateRefs},
    {kOidRevocationValues, &SSignedData::RevocationValues},
    {kOidSignatureTimeStamp, &SSignedData::SignatureTimeStamp},
    {kOidCertificateValues, &SSignedData::CertificateValues},
    {kOidCAdESCTimeStamp, &SSignedData::CAdESCTimeStamp},
};

bool DecodeSignedDataInner(const CRYPT_DATA_BLOB* signature, SSignedData& data, DWORD* error) {
    if (signature == nullptr || signature->pbData == nullptr || signature->cbData == 0) {
        return Fail(error, ERROR_INVALID_PARAMETER);
    }
    LocalPtr<CRYPT_CONTENT_INFO> info;
    if (!Decode(*signature, PKCS_CONTENT_INFO, info, error))
        return false;
    if (!OidIs(info->pszObjId, kOidSignedData))
        return Fail(error, CRYPT_E_BAD_ENCODE);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> body;
    if (!Decode(info->Content, X509_SEQUENCE_OF_ANY, body, error))
        return false;
    if (body->cValue < 4)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    CRYPT_DER_BLOB* parts = body->rgValue;

    LocalPtr<int> version;
    if (!Decode(parts[0], X509_INTEGER, version, error))
        return false;
    if (*version != 1 && *version != 3)
        return Fail(error, CRYPT_E_BAD_ENCODE);

    RetagAsSequence(&parts[1]);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> digestAlgorithms;
    if (!Decode(parts[1], X509_SEQUENCE_OF_ANY, digestAlgorithms, error))
        return false;
    if (digestAlgorithms->cValue > 0) {
        LocalPtr<CRYPT_ALGORITHM_IDENTIFIER> first;
        DWORD code = 0;
        if (!Decode(digestAlgorithms->rgValue[0], X509_ALGORITHM_IDENTIFIER, first, &code) &&
            code != ERROR_FILE_NOT_FOUND) {
            return Fail(error, code);
        }
    }

    LocalPtr<CRYPT_CONTENT_INFO> encapsulated;
    if (!Decode(parts[2], PKCS_CONTENT_INFO, encapsulated, error))
        return false;
    if (!OidIs(encapsulated->pszObjId, *version == 1 ? kOidData : kOidTstInfo)) {
        return Fail(error, CRYPT_E_BAD_ENCODE);
    }
    if (encapsulated->Content.cbData == 0) {
        data.bDetached = true;
    } else {
        LocalPtr<CRYPT_DATA_BLOB> octets;
        if (!Decode(encapsulated->Content, X509_OCTET_STRING, octets, error))
            return false;
        if (octets->cbData > 0 && !DuplicateLocalBlob(octets.get(), &data.Content, error)) {
            return false;
        }
    }

    // A time-stamp authority commonly sends its chain with its token; the signer's own
    // certificate is picked from it once the signer is known.
    const bool timeStampToken = *version == 3;
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> certificates;
    DWORD index = 3;
    DWORD tag = 0;
    if (GetContextTagNumber(&parts[index], &tag) && tag == 0) {
        RetagAsSequence(&parts[index]);
        if (!Decode(parts[index], X509_SEQUENCE_OF_ANY, certificates, error))
            return false;
        if (certificates->cValue > 1 && !timeStampToken)
            return Fail(error, CRYPT_E_INVALID_MSG_TYPE);
        if (certificates->cValue == 1) {
            data.pSignerCert = CertCreateCertificateContext(
                kEncoding, certificates->rgValue[0].pbData, certificates->rgValue[0].cbData);
            if (data.pSignerCert == nullptr)
                return Fail(error, GetLastError());
        }
        ++index;
    }
    if (index < body->cValue && GetContextTagNumber(&parts[index], &tag) && tag == 1)
        ++index;
    if (index >= body->cValue)
        return Fail(error, CRYPT_E_BAD_ENCODE);

    RetagAsSequence(&parts[index]);
    void* block = nullptr;
    DWORD size = 0;
    if (!DecodeObjectLocal(parts[index].cbData, parts[index].pbData, X509_SEQUENCE_OF_ANY, &size,
                           &block, error)) {
        return false;
    }
    data.pSignerInfos = static_cast<CRYPT_SEQUENCE_OF_ANY*>(block);
    if (data.pSignerInfos->cValue > 1)
        return Fail(error, CRYPT_E_INVALID_MSG_TYPE);
    if (data.pSignerInfos->cValue == 0)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    const CRYPT_DER_BLOB& signer = data.pSignerInfos->rgValue[0];
    block = nullptr;
    if (!DecodeObjectLocal(signer.cbData, signer.pbData, PKCS7_SIGNER_INFO, &size, &block, error)) {
        return false;
    }
    data.pSignerInfo = static_cast<CMSG_SIGNER_INFO*>(block);

    int recognised = 0;
    const CRYPT_ATTRIBUTES& unauth = data.pSignerInfo->UnauthAttrs;
    for (DWORD i = 0; i < unauth.cAttr; ++i) {
        for (const UnsignedSlot& slot : kSlots) {
            if (!OidIs(unauth.rgAttr[i].pszObjId, slot.oid))
                continue;
            ++recognised;
            CRYPT_DATA_BLOB& target = data.*slot.member;
            if (target.pbData == nullptr && unauth.rgAttr[i].cValue > 0 &&
                !DuplicateLocalBlob(&unauth.rgAttr[i].rgValue[0], &target, error)) {
                return false;
            }
        }
    }
    auto present = [&data](CRYPT_DATA_BLOB SSignedData::*member) {
        return (data.*member).cbData > 0;
    };
    if (recognised == 6) {
        for (const UnsignedSlot& slot : kSlots) {
            if (!present(slot.member))
                return Fail(error, 0);
        }
    } else if (recognised == 4) {
        if (!present(&SSignedData::CertificateRefs) || !present(&SSignedData::RevocationRefs) ||
            !present(&SSignedData::CertificateValues) || !present(&SSignedData::RevocationValues)) {
            return Fail(error, 0);
        }
    }

    // An embedded certificate that the signer does not name is not the signer's.
    if (data.pSignerCert != nullptr && !NamesSigner(data.pSignerCert, data.pSignerInfo)) {
        CertFreeCertificateContext(data.pSignerCert);
        data.pSignerCert = nullptr;
    }
    if (data.pSignerCert == nullptr && certificates && certificates->cValue > 1)
        data.pSignerCert = SignerAmong(*certificates, data.pSignerInfo);
    if (data.pSignerCert == nullptr && data.CertificateValues.cbData > 0) {
        LocalPtr<CRYPT_SEQUENCE_OF_ANY> values;
        if (Decode(data.CertificateValues, X509_SEQUENCE_OF_ANY, values, nullptr))
            data.pSignerCert = SignerAmong(*values, data.pSignerInfo);
    }
    return true;
}

// The responder name, production time and response hash of the first OCSP reference.
struct OcspReference {
    std::vector<BYTE> responder;
    FILETIME producedAt{};
    std::vector<BYTE> hash;
};

bool ReadOcspReference(const CRYPT_DATA_BLOB& revocationRefs, OcspReference& out, DWORD* error) {
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> refs;
    if (!Decode(revocationRefs, X509_SEQUENCE_OF_ANY, refs, error))
        return false;
    if (refs->cValue != 3)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> first;
    if (!Decode(refs->rgValue[0], X509_SEQUENCE_OF_ANY, first, error))
        return false;
    CRYPT_DER_BLOB* ocspIds = nullptr;
    for (DWORD i = 0; i < first->cValue; ++i) {
        DWORD tag = 0;
        if (GetContextTagNumber(&first->rgValue[i], &tag) && tag == 1) {
            ocspIds = &first->rgValue[i];
            break;
        }
    }
    if (ocspIds == nullptr)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    // [1] { OcspListID { SEQUENCE OF OcspResponsesID } }
    RetagAsSequence(ocspIds);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> wrapper, listId, responses, responseId, identifier, responderId,
        otherHash;
    if (!Decode(*ocspIds, X509_SEQUENCE_OF_ANY, wrapper, error))
        return false;
    if (wrapper->cValue < 1)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    if (!Decode(wrapper->rgValue[0], X509_SEQUENCE_OF_ANY, listId, error))
        return false;
    if (listId->cValue < 1)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    if (!Decode(listId->rgValue[0], X509_SEQUENCE_OF_ANY, responses, error))
        return false;
    if (responses->cValue < 1)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    if (!Decode(responses->rgValue[0], X509_SEQUENCE_OF_ANY, responseId, error))
        return false;
    if (responseId->cValue < 2)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    // OcspIdentifier { ResponderID, producedAt }
    if (!Decode(responseId->rgValue[0], X509_SEQUENCE_OF_ANY, identifier, error))
        return false;
    if (identifier->cValue < 2)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    DWORD tag = 0;
    if (!GetContextTagNumber(&identifier->rgValue[0], &tag) || tag != 1) {
        return Fail(error, CRYPT_E_BAD_ENCODE);
    }
    RetagAsSequence(&identifier->rgValue[0]);
    if (!Decode(identifier->rgValue[0], X509_SEQUENCE_OF_ANY, responderId, error))
        return false;
    if (responderId->cValue != 1)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    out.responder.assign(responderId->rgValue[0].pbData,
                         responderId->rgValue[0].pbData + responderId->rgValue[0].cbData);
    LocalPtr<FILETIME> producedAt;
    if (!Decode(identifier->rgValue[1], X509_CHOICE_OF_TIME, producedAt, error))
        return false;
    out.producedAt = *producedAt;
    // OtherHashAlgAndValue { hashAlgorithm, hashValue }
    if (!Decode(responseId->rgValue[1], X509_SEQUENCE_OF_ANY, otherHash, error))
        return false;
    if (otherHash->cValue < 2)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    LocalPtr<CRYPT_ALGORITHM_IDENTIFIER> algorithm;
    if (!Decode(otherHash->rgValue[0], X509_ALGORITHM_IDENTIFIER, algorithm, error))
        return false;
    if (!OidIs(algorithm->pszObjId, kOidGost3411))
        return Fail(error, CRYPT_E_UNKNOWN_ALGO);
    LocalPtr<CRYPT_DATA_BLOB> value;
    if (!Decode(otherHash->rgValue[1], X509_OCTET_STRING, value, error))
        return false;
    out.hash.assign(value->pbData, value->pbData + value->cbData);
    return true;
}

// The certificate among the response's own and the signature's certificate values whose
// subject is the responder's name.
CertPtr FindResponder(const OCSP_BASIC_SIGNED_RESPONSE_INFO& response, const SSignedData& data,
                      const CERT_NAME_BLOB& name) {
    std::vector<CRYPT_DER_BLOB> candidates(
        response.SignatureInfo.rgCertEncoded,
        response.SignatureInfo.rgCertEncoded + response.SignatureInfo.cCertEncoded);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> values;
    if (data.CertificateValues.cbData > 0 &&
        Decode(data.CertificateValues, X509_SEQUENCE_OF_ANY, values, nullptr)) {
        candidates.insert(candidates.end(), values->rgValue, values->rgValue + values->cValue);
    }
    CERT_NAME_BLOB wanted = name;
    for (const CRYPT_DER_BLOB& der : candidates) {
        CertPtr cert(CertCreateCertificateContext(kEncoding, der.pbData, der.cbData));
        if (cert && CertCompareCertificateName(kEncoding, &cert->pCertInfo->Subject, &wanted))
            return cert;
    }
    return nullptr;
}

// A responder may speak for the signer's certificate when it is its trusted issuer, or a trusted
// OCSP signer that the same issuer certified.
bool SpeaksFor(PCCERT_CONTEXT responder, PCCERT_CONTEXT signer) {
    if (!IsTrusted(responder))
        return false;
    CERT_NAME_BLOB issuer = signer->pCertInfo->Issuer;
    return CertCompareCertificateName(kEncoding, &responder->pCertInfo->Subject, &issuer) ||
           (HasUsage(responder, kOidOcspSigning) &&
            CertCompareCertificateName(kEncoding, &responder->pCertInfo->Issuer, &issuer));
}

// The status that the response data gives the signer's certificate: "good", or the verdict.
bool SignerStatusIsGood(const CRYPT_DER_BLOB& responseData, PCCERT_CONTEXT signer, DWORD* error) {
    // ResponseData { [0] version, responderID, producedAt, responses, [1] extensions }
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> fields, responses;
    if (!Decode(responseData, X509_SEQUENCE_OF_ANY, fields, error))
        return false;
    const CRYPT_DER_BLOB* list = nullptr;
    for (DWORD i = 0; i < fields->cValue && list == nullptr; ++i) {
        if (fields->rgValue[i].cbData > 0 && fields->rgValue[i].pbData[0] == 0x30)
            list = &fields->rgValue[i];
    }
    if (list == nullptr || !Decode(*list, X509_SEQUENCE_OF_ANY, responses, error))
        return list == nullptr ? Fail(error, CRYPT_E_BAD_ENCODE) : false;
    for (DWORD i = 0; i < responses->cValue; ++i) {
        // SingleResponse { CertID { hashAlgorithm, issuerNameHash, issuerKeyHash, serial },
        //                  certStatus: [0] good, [1] revoked, [2] unknown, ... }
        LocalPtr<CRYPT_SEQUENCE_OF_ANY> single, certId;
        if (!Decode(responses->rgValue[i], X509_SEQUENCE_OF_ANY, single, error))
            return false;
        if (single->cValue < 2 || !Decode(single->rgValue[0], X509_SEQUENCE_OF_ANY, certId, error))
            return single->cValue < 2 ? Fail(error, CRYPT_E_BAD_ENCODE) : false;
        if (certId->cValue < 4)
            return Fail(error, CRYPT_E_BAD_ENCODE);
        const CRYPT_DER_BLOB& serialDer = certId->rgValue[3];
        DWORD length = ReadDerLength(serialDer.pbData, serialDer.cbData);
        if (length == 0 || length > serialDer.cbData)
            return Fail(error, CRYPT_E_BAD_ENCODE);
        // CryptoAPI keeps integers least significant byte first.
        std::vector<BYTE> serial(serialDer.pbData + serialDer.cbData - length,
                                 serialDer.pbData + serialDer.cbData);
        std::reverse(serial.begin(), serial.end());
        CRYPT_INTEGER_BLOB serialBlob = BlobOf(serial);
        CRYPT_INTEGER_BLOB own = signer->pCertInfo->SerialNumber;
        if (!CertCompareIntegerBlob(&own, &serialBlob))
            continue;
        const BYTE status = single->rgValue[1].cbData > 0 ? single->rgValue[1].pbData[0] : 0;
        if (status == 0x80)
            return true;
        return Fail(error, status == 0xA1 ? kCryptRevoked : kCryptRevocationOffline);
    }
    return Fail(error, kCryptRevocationOffline);
}

// The matched OCSP response must be signed by a responder that speaks for the signer, and it
// must say "good" for the signer's certificate.
bool CheckOcspResponse(CCryptoDll* dll, const SSignedData& data,
                       const OCSP_BASIC_SIGNED_RESPONSE_INFO& response,
                       const OCSP_BASIC_RESPONSE_INFO& basic, PCCERT_CONTEXT signer, DWORD* error) {
    CertPtr responder = FindResponder(response, data, basic.ByNameResponderId);
    if (!responder || !SpeaksFor(responder.get(), signer))
        return Fail(error, kCertUntrustedRoot);
    std::vector<BYTE> hash;
    if (DWORD code = HashBlob(response.ToBeSigned, hash))
        return Fail(error, code);
    CSCLTLVField certificate;
    if (certificate.Load(responder->pbCertEncoded, responder->cbCertEncoded) == 0)
        return Fail(error, ERROR_INVALID_DATA);
    std::unique_ptr<CSCLTLVField> publicKey(certificate.Find(L"30/30[5]"));
    if (!publicKey)
        return Fail(error, ERROR_INVALID_DATA);
    const CRYPT_BIT_BLOB& signature = response.SignatureInfo.Signature;
    if (DWORD code = dll->VerifyGostSignature(signature.pbData, signature.cbData, publicKey.get(),
                                              hash.data(), static_cast<DWORD>(hash.size()))) {
        return Fail(error, code);
    }
    return SignerStatusIsGood(response.ToBeSigned, signer, error);
}

// Every certificate value must be one that the certificate references name by its hash.
bool CheckCertificateValues(const SSignedData& data, DWORD* error) {
    if (data.CertificateValues.cbData == 0)
        return true;
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> refs, values;
    if (data.CertificateRefs.cbData == 0)
        return Fail(error, CRYPT_E_HASH_VALUE);
    if (!Decode(data.CertificateRefs, X509_SEQUENCE_OF_ANY, refs, error) ||
        !Decode(data.CertificateValues, X509_SEQUENCE_OF_ANY, values, error)) {
        return false;
    }
    if (refs->cValue != values->cValue)
        return Fail(error, CRYPT_E_HASH_VALUE);
    std::vector<bool> matched(values->cValue, false);
    for (DWORD i = 0; i < refs->cValue; ++i) {
        // OtherCertID { OtherHashAlgAndValue { hashAlgorithm, hashValue }, issuerSerial }
        LocalPtr<CRYPT_SEQUENCE_OF_ANY> certId, otherHash;
        LocalPtr<CRYPT_ALGORITHM_IDENTIFIER> algorithm;
        LocalPtr<CRYPT_DATA_BLOB> value;
        if (!Decode(refs->rgValue[i], X509_SEQUENCE_OF_ANY, certId, error))
            return false;
        // A bare SHA-1 hash is beyond the library's digests.
        if (certId->cValue < 1 || certId->rgValue[0].cbData == 0 ||
            certId->rgValue[0].pbData[0] != 0x30) {
            return Fail(error, CRYPT_E_UNKNOWN_ALGO);
        }
        if (!Decode(certId->rgValue[0], X509_SEQUENCE_OF_ANY, otherHash, error))
            return false;
        if (otherHash->cValue < 2)
            return Fail(error, CRYPT_E_BAD_ENCODE);
        if (!Decode(otherHash->rgValue[0], X509_ALGORITHM_IDENTIFIER, algorithm, error) ||
            !Decode(otherHash->rgValue[1], X509_OCTET_STRING, value, error)) {
            return false;
        }
        ALG_ID algId = CertOIDToAlgId(algorithm->pszObjId);
        if (algId == 0)
            return Fail(error, CRYPT_E_UNKNOWN_ALGO);
        bool found = false;
        for (DWORD v = 0; v < values->cValue && !found; ++v) {
            std::vector<BYTE> hash;
            if (matched[v])
                continue;
            if (DWORD code = LibraryHash(values->rgValue[v].pbData, values->rgValue[v].cbData, hash,
                                         algId)) {
                return Fail(error, code);
            }
            CRYPT_DATA_BLOB hashBlob = BlobOf(hash);
            found = matched[v] = BlobsEqual(&hashBlob, value.get());
        }
        if (!found)
            return Fail(error, CRYPT_E_HASH_VALUE);
    }
    return true;
}

// The OCSP values must hold the response that the references name.
bool CheckRevocationValues(CCryptoDll* dll, const SSignedData& data, PCCERT_CONTEXT signer,
                           DWORD* error) {
    OcspReference reference;
    if (!ReadOcspReference(data.RevocationRefs, reference, error))
        return false;
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> values;
    if (!Decode(data.RevocationValues, X509_SEQUENCE_OF_ANY, values, error))
        return false;
    CRYPT_DATA_BLOB referencedHash = BlobOf(reference.hash);
    CRYPT_DATA_BLOB referencedResponder = BlobOf(reference.responder);
    for (DWORD i = 0; i < values->cValue; ++i) {
        DWORD tag = 0;
        if (!GetContextTagNumber(&values->rgValue[i], &tag) || tag != 1)
            continue;
        RetagAsSequence(&values->rgValue[i]);
        LocalPtr<CRYPT_SEQUENCE_OF_ANY> wrapper, list;
        if (!Decode(values->rgValue[i], X509_SEQUENCE_OF_ANY, wrapper, error))
            return false;
        if (wrapper->cValue < 1)
            continue;
        if (!Decode(wrapper->rgValue[0], X509_SEQUENCE_OF_ANY, list, error))
            return false;
        if (list->cValue < 1)
            continue;
        const CRYPT_DER_BLOB& response = list->rgValue[0];
        std::vector<BYTE> hash;
        if (DWORD code = HashBlob(response, hash))
            return Fail(error, code);
        CRYPT_DATA_BLOB hashBlob = BlobOf(hash);
        if (!BlobsEqual(&hashBlob, &referencedHash))
            return Fail(error, CRYPT_E_HASH_VALUE);
        LocalPtr<OCSP_BASIC_SIGNED_RESPONSE_INFO> signedResponse;
        LocalPtr<OCSP_BASIC_RESPONSE_INFO> basic;
        DWORD ignored = 0;
        if (!Decode(response, OCSP_BASIC_SIGNED_RESPONSE, signedResponse, &ignored) ||
            !OidIs(signedResponse->SignatureInfo.SignatureAlgorithm.pszObjId,
                   kOidGost3411With2001) ||
            !Decode(signedResponse->ToBeSigned, OCSP_BASIC_RESPONSE, basic, &ignored)) {
            return Fail(error, ERROR_INVALID_DATA);
        }
        if (basic->dwResponderIdChoice == OCSP_BASIC_BY_NAME_RESPONDER_ID &&
            BlobsEqual(&basic->ByNameResponderId, &referencedResponder)) {
            return CheckOcspResponse(dll, data, *signedResponse, *basic, signer, error);
        }
    }
    return Fail(error, CRYPT_E_BAD_ENCODE);
}

// Time-stamp tokens nest signatures; a token inside a token is already unusual.
const int kMaxNesting = 4;

bool VerifyAt(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
              const CRYPT_DATA_BLOB* external, BYTE* verified, CRYPT_DATA_BLOB* content,
              DWORD* error, bool externalIsHash, CertPtr* signerOut = nullptr);

// A time-stamp token checked like a signature, from a trusted time-stamping authority; its
// imprint must be the hash of the data.
bool CheckTimeStamp(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB& token,
                    const std::vector<BYTE>& hash, DWORD* error) {
    CRYPT_DATA_BLOB tstInfo{};
    BYTE verified = 0;
    CertPtr authority;
    if (depth >= kMaxNesting)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    if (!VerifyAt(depth + 1, dll, &token, nullptr, &verified, &tstInfo, error, false, &authority)) {
        return false;
    }
    const bool trusted = IsTrusted(authority.get());
    if (!trusted || !HasUsage(authority.get(), kOidTimeStamping)) {
        ReleaseBlob(tstInfo);
        return Fail(error, trusted ? kCertWrongUsage : kCertUntrustedRoot);
    }
    CRYPT_DATA_BLOB imprint{};
    FILETIME time{};
    bool decoded = DecodeTimeStampInfo(error, tstInfo.pbData, tstInfo.cbData, &imprint, &time);
    ReleaseBlob(tstInfo);
    if (!decoded)
        return false;
    std::vector<BYTE> copy(hash);
    CRYPT_DATA_BLOB expected = BlobOf(copy);
    bool equal = BlobsEqual(&expected, &imprint);
    ReleaseBlob(imprint);
    return equal ? true : Fail(error, CRYPT_E_HASH_VALUE);
}

bool VerifyDecoded(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
                   const CRYPT_DATA_BLOB* external, CRYPT_DATA_BLOB* content, DWORD* error,
                   bool externalIsHash, SSignedData& data, CertPtr* signerOut) {
    if (!DecodeSignedData(signature, data, error))
        return false;
    const bool haveExternal =
        external != nullptr && external->pbData != nullptr && external->cbData > 0;
    if (!data.bDetached) {
        if (data.Content.cbData > 0 && !DuplicateLocalBlob(&data.Content, content, error)) {
            return false;
        }
    } else {
        if (!haveExternal)
            return Fail(error, ERROR_INVALID_PARAMETER);
        if (!DuplicateLocalBlob(external, content, error))
            return false;
    }

    const CMSG_SIGNER_INFO* signer = data.pSignerInfo;
    if (!OidIs(signer->HashEncryptionAlgorithm.pszObjId, kOidGost2001)) {
        return Fail(error, CRYPT_E_UNKNOWN_ALGO);
    }
    if (!OidIs(signer->HashAlgorithm.pszObjId, kOidGost3411) &&
        CertOIDToAlgId(signer->HashAlgorithm.pszObjId) == 0) {
        return Fail(error, CRYPT_E_UNKNOWN_ALGO);
    }

    CertPtr signerCert;
    if (data.pSignerCert != nullptr) {
        signerCert.reset(CertDuplicateCertificateContext(data.pSignerCert));
    } else {
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer = signer->Issuer;
        id.IssuerSerialNumber.SerialNumber = signer->SerialNumber;
        PCCERT_CONTEXT found = nullptr;
        DWORD ignored = 0;
        FindSignerCertificate(&id, &found, &ignored);
        signerCert.reset(found);
    }
    if (!signerCert || !NamesSigner(signerCert.get(), signer)) {
        return Fail(error, CRYPT_E_SIGNER_NOT_FOUND);
    }

    const bool signedAttributes = signer->AuthAttrs.cAttr > 0;
    if (signedAttributes) {
        const CRYPT_ATTRIBUTE* digest = nullptr;
        for (DWORD i = 0; i < signer->AuthAttrs.cAttr; ++i) {
            if (OidIs(signer->AuthAttrs.rgAttr[i].pszObjId, kOidMessageDigest)) {
                digest = &signer->AuthAttrs.rgAttr[i];
                break;
            }
        }
        // Signed attributes without a message digest bind no content.
        if (digest == nullptr || digest->cValue != 1) {
            return Fail(error, CRYPT_E_AUTH_ATTR_MISSING);
        }
        LocalPtr<CRYPT_DATA_BLOB> value;
        if (!Decode(digest->rgValue[0], X509_OCTET_STRING, value, error))
            return false;
        if (!DuplicateLocalBlob(value.get(), &data.MessageDigest, error))
            return false;

        BYTE* encoded = nullptr;
        DWORD encodedSize = 0;
        if (!CryptEncodeObjectEx(kEncoding, PKCS_ATTRIBUTES, &signer->AuthAttrs,
                                 CRYPT_ENCODE_ALLOC_FLAG, nullptr, &encoded, &encodedSize)) {
            return Fail(error, GetLastError());
        }
        std::vector<BYTE> hash;
        DWORD code = LibraryHash(encoded, encodedSize, hash);
        LocalFree(encoded);
        if (code != 0)
            return Fail(error, code);
        if (!CopyToLocalBlob(hash.data(), static_cast<DWORD>(hash.size()), &data.AttributesHash,
                             error)) {
            return false;
        }
    }
    if (data.bDetached && !signedAttributes)
        return Fail(error, CRYPT_E_AUTH_ATTR_MISSING);

    // The digest of the data the caller gives: the data hashed, or the hash itself.
    std::vector<BYTE> externalDigest;
    if (haveExternal) {
        if (externalIsHash) {
            externalDigest.assign(external->pbData, external->pbData + external->cbData);
        } else if (DWORD code = HashBlob(*external, externalDigest)) {
            return Fail(error, code);
        }
    }
    std::vector<BYTE> covered;
    if (signedAttributes) {
        if (!data.bDetached) {
            std::vector<BYTE> contentHash;
            if (DWORD code = HashBlob(data.Content, contentHash))
                return Fail(error, code);
            CRYPT_DATA_BLOB contentBlob = BlobOf(contentHash);
            if (!BlobsEqual(&contentBlob, &data.MessageDigest)) {
                return Fail(error, CRYPT_E_HASH_VALUE);
            }
        }
        if (haveExternal) {
            CRYPT_DATA_BLOB externalBlob = BlobOf(externalDigest);
            if (!BlobsEqual(&externalBlob, &data.MessageDigest)) {
                return Fail(error, CRYPT_E_HASH_VALUE);
            }
        }
        covered.assign(data.AttributesHash.pbData,
                       data.AttributesHash.pbData + data.AttributesHash.cbData);
    } else {
        if (DWORD code = HashBlob(data.Content, covered))
            return Fail(error, code);
        if (haveExternal && externalDigest != covered)
            return Fail(error, CRYPT_E_HASH_VALUE);
    }

    CSCLTLVField certificate;
    if (certificate.Load(signerCert->pbCertEncoded, signerCert->cbCertEncoded) == 0) {
        return Fail(error, ERROR_INVALID_DATA);
    }
    std::unique_ptr<CSCLTLVField> publicKey(certificate.Find(L"30/30[5]"));
    if (!publicKey)
        return Fail(error, ERROR_INVALID_DATA);
    DWORD code = dll->VerifyGostSignature(signer->EncryptedHash.pbData,
                                          signer->EncryptedHash.cbData, publicKey.get(),
                                          covered.data(), static_cast<DWORD>(covered.size()));
    if (code != 0)
        return Fail(error, code);

    if (data.SignatureTimeStamp.cbData > 0) {
        std::vector<BYTE> signatureHash;
        if (DWORD rc = HashBlob(signer->EncryptedHash, signatureHash))
            return Fail(error, rc);
        if (!CheckTimeStamp(depth, dll, data.SignatureTimeStamp, signatureHash, error)) {
            return false;
        }
    }
    if (data.RevocationValues.cbData > 2 &&
        !CheckRevocationValues(dll, data, signerCert.get(), error)) {
        return false;
    }
    if (!CheckCertificateValues(data, error))
        return false;
    if (data.CAdESCTimeStamp.cbData > 0) {
        CRYPT_ATTR_BLOB values[3] = {data.SignatureTimeStamp, data.CertificateRefs,
                                     data.RevocationRefs};
        char oids[3][32] = {};
        std::strcpy(oids[0], kOidSignatureTimeStamp);
        std::strcpy(oids[1], kOidCertificateRefs);
        std::strcpy(oids[2], kOidRevocationRefs);
        CRYPT_DATA_BLOB encoded[3] = {};
        bool ok = true;
        for (int i = 0; i < 3 && ok; ++i) {
            CRYPT_ATTRIBUTE attribute{oids[i], values[i].cbData > 0 ? 1u : 0u, &values[i]};
            ok = EncodeAttributeLocal(&attribute, &encoded[i], error);
        }
        BYTE* hash = nullptr;
        DWORD hashLength = 0;
        if (ok) {
            ok = HashCAdESCTimeStampData(dll, &signer->EncryptedHash, &encoded[0], &encoded[1],
                                         &encoded[2], &hash, &hashLength, error);
        }
        for (CRYPT_DATA_BLOB& blob : encoded)
            ReleaseBlob(blob);
        if (!ok)
            return false;
        std::vector<BYTE> stamped(hash, hash + hashLength);
        delete[] hash;
        if (!CheckTimeStamp(depth, dll, data.CAdESCTimeStamp, stamped, error))
            return false;
    }
    if (signerOut != nullptr)
        *signerOut = std::move(signerCert);
    return true;
}

bool VerifyAt(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
              const CRYPT_DATA_BLOB* external, BYTE* verified, CRYPT_DATA_BLOB* content,
              DWORD* error, bool externalIsHash, CertPtr* signerOut) {
    if (verified != nullptr)
        *verified = 0;
    if (signature == nullptr || content == nullptr || dll == nullptr)
        return false;
    content->cbData = 0;
    content->pbData = nullptr;
    DWORD localError = 0;
    if (error == nullptr)
        error = &localError;
    *error = 0;
    SSignedData data;
    bool ok = VerifyDecoded(depth, dll, signature, external, content, error, externalIsHash, data,
                            signerOut);
    FreeSignedData(data);
    if (!ok) {
        ReleaseBlob(*content);
        return false;
    }
    if (verified != nullptr)
        *verified = 1;
    return true;
}

}  // namespace

bool IsSignatureMismatch(DWORD error) {
    for (DWORD verdict :
         {static_cast<DWORD>(NTE_BAD_SIGNATURE), static_cast<DWORD>(CRYPT_E_HASH_VALUE),
          kCertUntrustedRoot, kCertWrongUsage, kCryptRevoked, kCryptRevocationOffline}) {
        if (error == verdict)
            return true;
    }
    return false;
}

bool DecodeSignedData(const CRYPT_DATA_BLOB* signature, SSignedData& data, DWORD* error) {
    if (DecodeSignedDataInner(signature, data, error))
        return true;
    FreeSignedData(data);
    return false;
}

void FreeSignedData(SSignedData& data) {
    if (data.pSignerCert != nullptr)
        CertFreeCertificateContext(data.pSignerCert);
    data.pSignerCert = nullptr;
    ReleaseBlob(data.Content);
    data.bDetached = false;
    LocalFree(data.pSignerInfo);
    data.pSignerInfo = nullptr;
    ReleaseBlob(data.MessageDigest);
    ReleaseBlob(data.AttributesHash);
    for (const UnsignedSlot& slot : kSlots)
        ReleaseBlob(data.*slot.member);
    LocalFree(data.pSignerInfos);
    data.pSignerInfos = nullptr;
}

bool VerifyCmsSignature(CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
                        const CRYPT_DATA_BLOB* external, BYTE* verified, CRYPT_DATA_BLOB* content,
                        DWORD* error, bool externalIsHash) {
    return VerifyAt(0, dll, signature, external, verified, content, error, externalIsHash);
}

bool FindSignerCertificate(const CERT_ID* id, PCCERT_CONTEXT* cert, DWORD* error) {
    if (id == nullptr || cert == nullptr)
        return Fail(error, ERROR_INVALID_PARAMETER);
    *cert = nullptr;
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    if (store == nullptr) {
        if (error != nullptr)
            *error = GetLastError();
        return true;
    }
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, id, nullptr);
    if (found != nullptr) {
        *cert = CertDuplicateCertificateContext(found);
        CertFreeCertificateContext(found);
    } else if (error != nullptr) {
        *error = GetLastError();
    }
    CertCloseStore(store, 0);
    return true;
}

bool HashCAdESCTimeStampData(CCryptoDll*, const CRYPT_DATA_BLOB* signatureValue,
                             const CRYPT_DATA_BLOB* timeStampAttribute,
                             const CRYPT_DATA_BLOB* certificateRefsAttribute,
                             const CRYPT_DATA_BLOB* revocationRefsAttribute, BYTE** hash,
                             DWORD* hashLength, DWORD* error) {
    if (signatureValue == nullptr || hash == nullptr || hashLength == nullptr) {
        return Fail(error, ERROR_INVALID_PARAMETER);
    }
    *hash = nullptr;
    *hashLength = 0;
    std::vector<BYTE> stamped(signatureValue->pbData,
                              signatureValue->pbData + signatureValue->cbData);
    for (const CRYPT_DATA_BLOB* attribute :
         {timeStampAttribute, certificateRefsAttribute, revocationRefsAttribute}) {
        if (attribute == nullptr || attribute->pbData == nullptr) {
            return Fail(error, ERROR_INVALID_PARAMETER);
        }
        DWORD length = ReadDerLength(attribute->pbData, attribute->cbData);
        if (length > attribute->cbData)
            return Fail(error, ERROR_INVALID_DATA);
        const BYTE* end = attribute->pbData + attribute->cbData;
        stamped.insert(stamped.end(), end - length, end);
    }
    std::vector<BYTE> digest;
    if (DWORD code = LibraryHash(stamped.data(), static_cast<DWORD>(stamped.size()), digest)) {
        return Fail(error, code);
    }
    *hash = new BYTE[digest.size()];
    std::memcpy(*hash, digest.data(), digest.size());
    *hashLength = static_cast<DWORD>(digest.size());
    return true;
}

bool ShowSignerInfoDialog(HWND parent, const CRYPT_DATA_BLOB* signature, DWORD* error) {
    if (signature == nullptr || signature->pbData == nullptr || signature->cbData == 0) {
        return false;
    }
    HMODULE cryptui = LoadLibraryW(L"cryptui.dll");
    if (cryptui == nullptr)
        return Fail(error, GetLastError());
    using PFN_View = BOOL (*)(PCCRYPTUI_VIEWSIGNERINFO_STRUCTW);
    auto view = reinterpret_cast<PFN_View>(GetProcAddress(cryptui, "CryptUIDlgViewSignerInfoW"));
    SSignedData data;
    HCRYPTMSG msg = nullptr;
    HCERTSTORE stores[2] = {};
    DWORD storeCount = 0;
    LocalPtr<CERT_ENHKEY_USAGE> usage;
    bool shown = false;
    do {
        if (view == nullptr) {
            Fail(error, GetLastError());
            break;
        }
        if (!DecodeSignedData(signature, data, error))
            break;
        msg = CryptMsgOpenToDecode(kEncoding, data.bDetached ? CMSG_DETACHED_FLAG : 0, 0, 0,
                                   nullptr, nullptr);
        if (msg == nullptr || !CryptMsgUpdate(msg, signature->pbData, signature->cbData, TRUE)) {
            Fail(error, GetLastError());
            break;
        }
        LPCSTR purpose = "1.3.6.1.5.5.7.3.2";
        if (data.pSignerCert != nullptr) {
            purpose = nullptr;
            DWORD size = 0;
            if (CertGetEnhancedKeyUsage(data.pSignerCert, 0, nullptr, &size) && size > 0) {
                usage.reset(static_cast<CERT_ENHKEY_USAGE*>(LocalAlloc(LMEM_ZEROINIT, size)));
                if (usage && CertGetEnhancedKeyUsage(data.pSignerCert, 0, usage.get(), &size) &&
                    usage->cUsageIdentifier > 0) {
                    purpose = usage->rgpszUsageIdentifier[0];
                }
            }
        }
        for (const wchar_t* name : {L"My", L"TRUST"}) {
            HCERTSTORE store =
                CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, name);
            if (store != nullptr)
                stores[storeCount++] = store;
        }
        CRYPTUI_VIEWSIGNERINFO_STRUCTW info{};
        info.dwSize = 48;
        info.hwndParent = parent;
        info.pSignerInfo = data.pSignerInfo;
        info.hMsg = msg;
        info.pszOID = purpose;
        info.cStores = storeCount;
        info.rghStores = stores;
        if (!view(&info)) {
            Fail(error, GetLastError());
            break;
        }
        shown = true;
    } while (false);
    FreeSignedData(data);
    for (DWORD i = 0; i < storeCount; ++i)
        CertCloseStore(stores[i], 0);
    if (msg != nullptr)
        CryptMsgClose(msg);
    FreeLibrary(cryptui);
    return shown;
}
