// SPDX-License-Identifier: GPL-3.0-or-later
// The revocation evidence of CAdES-X Long: the OCSP response that the references name, its
// responder and the signer's status in it, and the certificate values the references hash.
#include <algorithm>
#include <vector>

#include "signing/cms_verifier_parts.h"

namespace cms_verifier_detail {

namespace {

// A SEQUENCE OF of at least count elements.
bool DecodeAtLeast(const CRYPT_DER_BLOB& blob, DWORD count, LocalPtr<CRYPT_SEQUENCE_OF_ANY>& out,
                   DWORD* error) {
    if (!Decode(blob, X509_SEQUENCE_OF_ANY, out, error))
        return false;
    // Callers index the first count elements right after this, so a shorter sequence fails as
    // CRYPT_E_BAD_ENCODE instead of being read past its end.
    return out->cValue >= count || Fail(error, CRYPT_E_BAD_ENCODE);
}

// The responder name, production time and response hash of the first OCSP reference.
struct OcspReference {
    // The responder name's DER bytes, copied whole from the ResponderID.
    std::vector<BYTE> responder;
    FILETIME producedAt{};
    // The hash value that a revocation value's response must match.
    std::vector<BYTE> hash;
};

bool ReadOcspReference(const CRYPT_DATA_BLOB& revocationRefs, OcspReference& out, DWORD* error) {
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> refs;
    if (!Decode(revocationRefs, X509_SEQUENCE_OF_ANY, refs, error))
        return false;
    // The references must hold exactly three elements; only the first is read further.
    if (refs->cValue != 3)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> first;
    if (!Decode(refs->rgValue[0], X509_SEQUENCE_OF_ANY, first, error))
        return false;
    CRYPT_DER_BLOB* ocspIds = nullptr;
    // The first element of the first reference tagged [1] holds the OCSP identifiers; other tagged
    // elements are skipped, and when none is tagged [1] the read fails.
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
    // Each decode step below takes element 0 of the previous one, so a reference listing several
    // OCSP responses yields the first alone.
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> wrapper, listId, responses, responseId, identifier, responderId,
        otherHash;
    // OcspResponsesID { OcspIdentifier { ResponderID, producedAt }, OtherHashAlgAndValue }
    if (!DecodeAtLeast(*ocspIds, 1, wrapper, error) ||
        !DecodeAtLeast(wrapper->rgValue[0], 1, listId, error) ||
        !DecodeAtLeast(listId->rgValue[0], 1, responses, error) ||
        !DecodeAtLeast(responses->rgValue[0], 2, responseId, error) ||
        !DecodeAtLeast(responseId->rgValue[0], 2, identifier, error)) {
        return false;
    }
    DWORD tag = 0;
    // The ResponderID must be the byName choice [1]; a byKey choice fails the read.
    if (!GetContextTagNumber(&identifier->rgValue[0], &tag) || tag != 1) {
        return Fail(error, CRYPT_E_BAD_ENCODE);
    }
    RetagAsSequence(&identifier->rgValue[0]);
    if (!Decode(identifier->rgValue[0], X509_SEQUENCE_OF_ANY, responderId, error))
        return false;
    // The retagged choice must hold exactly the one Name, whose DER is kept as the responder.
    if (responderId->cValue != 1)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    out.responder.assign(responderId->rgValue[0].pbData,
                         responderId->rgValue[0].pbData + responderId->rgValue[0].cbData);
    LocalPtr<FILETIME> producedAt;
    // producedAt is decoded as either time form into a FILETIME.
    if (!Decode(identifier->rgValue[1], X509_CHOICE_OF_TIME, producedAt, error))
        return false;
    out.producedAt = *producedAt;
    // OtherHashAlgAndValue { hashAlgorithm, hashValue }
    if (!DecodeAtLeast(responseId->rgValue[1], 2, otherHash, error))
        return false;
    LocalPtr<CRYPT_ALGORITHM_IDENTIFIER> algorithm;
    if (!Decode(otherHash->rgValue[0], X509_ALGORITHM_IDENTIFIER, algorithm, error))
        return false;
    // Only the kOidGost3411 hash is accepted; any other algorithm fails as CRYPT_E_UNKNOWN_ALGO
    // before its value is read.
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
    // The response's own certificates come first, so on a name shared with a certificate value the
    // response's certificate wins.
    std::vector<CRYPT_DER_BLOB> candidates(
        response.SignatureInfo.rgCertEncoded,
        response.SignatureInfo.rgCertEncoded + response.SignatureInfo.cCertEncoded);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> values;
    // Certificate values that are absent or fail to decode add no candidates, and their error is
    // not reported.
    if (data.CertificateValues.cbData > 0 &&
        Decode(data.CertificateValues, X509_SEQUENCE_OF_ANY, values, nullptr)) {
        candidates.insert(candidates.end(), values->rgValue, values->rgValue + values->cValue);
    }
    CERT_NAME_BLOB wanted = name;
    for (const CRYPT_DER_BLOB& der : candidates) {
        // A candidate that does not parse as a certificate is skipped; the first whose subject
        // compares equal to the responder name is returned.
        CertPtr cert(CertCreateCertificateContext(kEncoding, der.pbData, der.cbData));
        if (cert && CertCompareCertificateName(kEncoding, &cert->pCertInfo->Subject, &wanted))
            return cert;
    }
    return nullptr;
}

// A responder may speak for the signer's certificate when it is its trusted issuer, or a trusted
// OCSP signer that the same issuer certified.
bool SpeaksFor(PCCERT_CONTEXT responder, PCCERT_CONTEXT signer) {
    // An untrusted responder never speaks; a trusted one does when its subject is the signer's
    // issuer, or when it carries the OCSP signing usage and that same issuer certified it.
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
    // The responses list is the first field beginning with the SEQUENCE tag 0x30; the [0] version,
    // the tagged responderID and the producedAt time begin with other tags.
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
        // A single response needs both its CertID and its status; fewer than two elements is a bad
        // encoding.
        if (single->cValue < 2 || !Decode(single->rgValue[0], X509_SEQUENCE_OF_ANY, certId, error))
            return single->cValue < 2 ? Fail(error, CRYPT_E_BAD_ENCODE) : false;
        if (certId->cValue < 4)
            return Fail(error, CRYPT_E_BAD_ENCODE);
        const CRYPT_DER_BLOB& serialDer = certId->rgValue[3];
        // The serial's content is the last length bytes of its DER: for 02 02 01 2C the content 01
        // 2C is reversed to 2C 01 to compare with the certificate's own serial.
        DWORD length = ReadDerLength(serialDer.pbData, serialDer.cbData);
        if (length == 0 || length > serialDer.cbData)
            return Fail(error, CRYPT_E_BAD_ENCODE);
        // CryptoAPI keeps integers least significant byte first.
        std::vector<BYTE> serial(serialDer.pbData + serialDer.cbData - length,
                                 serialDer.pbData + serialDer.cbData);
        std::reverse(serial.begin(), serial.end());
        CRYPT_INTEGER_BLOB serialBlob = BlobOf(serial);
        CRYPT_INTEGER_BLOB own = signer->pCertInfo->SerialNumber;
        // A response for another certificate is passed over; the first one for the signer's serial
        // decides.
        if (!CertCompareIntegerBlob(&own, &serialBlob))
            continue;
        // The status's first byte is its tag: 0x80 is the primitive [0] good, 0xA1 the constructed
        // [1] revoked, and anything else, unknown or empty, counts as revocation offline.
        const BYTE status = single->rgValue[1].cbData > 0 ? single->rgValue[1].pbData[0] : 0;
        if (status == 0x80)
            return true;
        return Fail(error, status == 0xA1 ? kCryptRevoked : kCryptRevocationOffline);
    }
    // A response that names no certificate with the signer's serial leaves its status unknown,
    // reported as revocation offline.
    return Fail(error, kCryptRevocationOffline);
}

// The matched OCSP response must be signed by a responder that speaks for the signer, and it
// must say "good" for the signer's certificate.
bool CheckOcspResponse(CCryptoDll* dll, const SSignedData& data,
                       const OCSP_BASIC_SIGNED_RESPONSE_INFO& response,
                       const OCSP_BASIC_RESPONSE_INFO& basic, PCCERT_CONTEXT signer, DWORD* error) {
    // The steps run in order: a responder that speaks for the signer, a valid signature by it over
    // the response data, and only then the signer's status.
    CertPtr responder = FindResponder(response, data, basic.ByNameResponderId);
    if (!responder || !SpeaksFor(responder.get(), signer))
        return Fail(error, kCertUntrustedRoot);
    std::vector<BYTE> hash;
    if (DWORD code = HashBlob(response.ToBeSigned, hash))
        return Fail(error, code);
    const CRYPT_BIT_BLOB& signature = response.SignatureInfo.Signature;
    if (!CheckSignatureBy(dll, responder.get(), signature.pbData, signature.cbData, hash, error))
        return false;
    return SignerStatusIsGood(response.ToBeSigned, signer, error);
}

}  // namespace

// Every certificate value must be one that the certificate references name by its hash.
bool CheckCertificateValues(const SSignedData& data, DWORD* error) {
    // Without certificate values there is nothing to match, so the check passes.
    if (data.CertificateValues.cbData == 0)
        return true;
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> refs, values;
    // Values without any references cannot be matched and fail as a hash mismatch.
    if (data.CertificateRefs.cbData == 0)
        return Fail(error, CRYPT_E_HASH_VALUE);
    if (!Decode(data.CertificateRefs, X509_SEQUENCE_OF_ANY, refs, error) ||
        !Decode(data.CertificateValues, X509_SEQUENCE_OF_ANY, values, error)) {
        return false;
    }
    // The counts must be equal, since each reference claims one value and each value one
    // reference.
    if (refs->cValue != values->cValue)
        return Fail(error, CRYPT_E_HASH_VALUE);
    // A value matched once is not offered again, so two references carrying the same hash need two
    // equal values: with one such value the second reference fails.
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
        // The hash OID must map to a CryptoAPI algorithm id; an unmapped one fails as an unknown
        // algorithm.
        ALG_ID algId = CertOIDToAlgId(algorithm->pszObjId);
        if (algId == 0)
            return Fail(error, CRYPT_E_UNKNOWN_ALGO);
        bool found = false;
        for (DWORD v = 0; v < values->cValue && !found; ++v) {
            std::vector<BYTE> hash;
            if (matched[v])
                continue;
            // Each reference hashes every value not yet matched with its own algorithm, as
            // references may name different algorithms; a hashing error stops the whole check.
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
    // The reference is read first; it gives the hash and the responder that a revocation value
    // must carry.
    if (!ReadOcspReference(data.RevocationRefs, reference, error))
        return false;
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> values;
    if (!Decode(data.RevocationValues, X509_SEQUENCE_OF_ANY, values, error))
        return false;
    CRYPT_DATA_BLOB referencedHash = BlobOf(reference.hash);
    CRYPT_DATA_BLOB referencedResponder = BlobOf(reference.responder);
    for (DWORD i = 0; i < values->cValue; ++i) {
        DWORD tag = 0;
        // Only values tagged [1], the OCSP values, are searched; CRL values and other tags are
        // skipped.
        if (!GetContextTagNumber(&values->rgValue[i], &tag) || tag != 1)
            continue;
        RetagAsSequence(&values->rgValue[i]);
        LocalPtr<CRYPT_SEQUENCE_OF_ANY> wrapper, list;
        if (!Decode(values->rgValue[i], X509_SEQUENCE_OF_ANY, wrapper, error))
            return false;
        // Empty wrappers and lists are skipped rather than failed.
        if (wrapper->cValue < 1)
            continue;
        if (!Decode(wrapper->rgValue[0], X509_SEQUENCE_OF_ANY, list, error))
            return false;
        if (list->cValue < 1)
            continue;
        // Only the first response of each OCSP list is considered.
        const CRYPT_DER_BLOB& response = list->rgValue[0];
        std::vector<BYTE> hash;
        if (DWORD code = HashBlob(response, hash))
            return Fail(error, code);
        CRYPT_DATA_BLOB hashBlob = BlobOf(hash);
        // The first OCSP response found must hash to the referenced value; a mismatch fails at
        // once rather than moving on to the next value.
        if (!BlobsEqual(&hashBlob, &referencedHash))
            return Fail(error, CRYPT_E_HASH_VALUE);
        LocalPtr<OCSP_BASIC_SIGNED_RESPONSE_INFO> signedResponse;
        LocalPtr<OCSP_BASIC_RESPONSE_INFO> basic;
        DWORD ignored = 0;
        // Decoding errors are discarded into ignored, and every failure here, including a
        // signature algorithm other than kOidGost3411With2001, is reported as ERROR_INVALID_DATA.
        if (!Decode(response, OCSP_BASIC_SIGNED_RESPONSE, signedResponse, &ignored) ||
            !OidIs(signedResponse->SignatureInfo.SignatureAlgorithm.pszObjId,
                   kOidGost3411With2001) ||
            !Decode(signedResponse->ToBeSigned, OCSP_BASIC_RESPONSE, basic, &ignored)) {
            return Fail(error, ERROR_INVALID_DATA);
        }
        // The response's byName responder must equal the referenced responder's DER; a byKey
        // responder or another name leaves the loop searching.
        if (basic->dwResponderIdChoice == OCSP_BASIC_BY_NAME_RESPONDER_ID &&
            BlobsEqual(&basic->ByNameResponderId, &referencedResponder)) {
            return CheckOcspResponse(dll, data, *signedResponse, *basic, signer, error);
        }
    }
    // No OCSP value carried the referenced response, which counts as a bad encoding.
    return Fail(error, CRYPT_E_BAD_ENCODE);
}

}  // namespace cms_verifier_detail
