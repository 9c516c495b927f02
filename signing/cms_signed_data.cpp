// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding a SignedData with one signer into SSignedData: the content, the certificates, the
// signer and the CAdES attributes it carries unsigned.
#include <vector>

#include "signing/cms_verifier_parts.h"

using namespace cms_verifier_detail;

namespace {

// The certificate of the list that the signer names, or null.
PCCERT_CONTEXT SignerAmong(const CRYPT_SEQUENCE_OF_ANY& certificates,
                           const CMSG_SIGNER_INFO* signer) {
    // Each encoded certificate is turned into a context in turn; the first that the signer names
    // is released from its CertPtr and handed to the caller, who then owns it, while the others
    // stay with their CertPtr.
    for (DWORD i = 0; i < certificates.cValue; ++i) {
        CertPtr cert(CertCreateCertificateContext(kEncoding, certificates.rgValue[i].pbData,
                                                  certificates.rgValue[i].cbData));
        if (NamesSigner(cert.get(), signer))
            return cert.release();
    }
    // No certificate in the list names the signer, which includes an empty list.
    return nullptr;
}

// Pairs an unsigned attribute's OID with the SSignedData blob that receives its first value;
// CollectUnsigned fills these through the pointer-to-member and FreeSignedData releases the same
// blobs.
struct UnsignedSlot {
    const char* oid;
    CRYPT_DATA_BLOB SSignedData::*member;
};
// The six CAdES unsigned attributes; CollectUnsigned's completeness check compares its match count
// with the fixed numbers 6 and 4, so adding an entry changes what those numbers mean.
const UnsignedSlot kSlots[] = {
    {kOidRevocationRefs, &SSignedData::RevocationRefs},
    {kOidCertificateRefs, &SSignedData::CertificateRefs},
    {kOidRevocationValues, &SSignedData::RevocationValues},
    {kOidSignatureTimeStamp, &SSignedData::SignatureTimeStamp},
    {kOidCertificateValues, &SSignedData::CertificateValues},
    {kOidCAdESCTimeStamp, &SSignedData::CAdESCTimeStamp},
};

// The SignedData's fields (at least four) of a ContentInfo of type signed data.
bool DecodeBody(const CRYPT_DATA_BLOB* signature, LocalPtr<CRYPT_SEQUENCE_OF_ANY>& body,
                DWORD* error) {
    // An absent or empty signature is rejected with ERROR_INVALID_PARAMETER before anything is
    // decoded.
    if (signature == nullptr || signature->pbData == nullptr || signature->cbData == 0) {
        return Fail(error, ERROR_INVALID_PARAMETER);
    }
    LocalPtr<CRYPT_CONTENT_INFO> info;
    if (!Decode(*signature, PKCS_CONTENT_INFO, info, error))
        return false;
    // The outer ContentInfo must be of type signed data; its Content is then split into the
    // SignedData's top-level elements.
    if (!OidIs(info->pszObjId, kOidSignedData))
        return Fail(error, CRYPT_E_BAD_ENCODE);
    if (!Decode(info->Content, X509_SEQUENCE_OF_ANY, body, error))
        return false;
    // Version, digest algorithms, encapsulated content and signer infos are the four required
    // elements, with optional certificates and CRLs between the last two, so callers may index
    // parts[0] to parts[3] without a bounds check.
    if (body->cValue < 4)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    return true;
}

// The version (1, or 3 for a time-stamp token) and a readable first digest algorithm.
bool DecodeVersion(CRYPT_DER_BLOB* parts, int& version, DWORD* error) {
    LocalPtr<int> value;
    if (!Decode(parts[0], X509_INTEGER, value, error))
        return false;
    version = *value;
    // Any other version is rejected; the caller later treats 3 as a time-stamp token, which
    // changes the expected content type and allows several certificates.
    if (version != 1 && version != 3)
        return Fail(error, CRYPT_E_BAD_ENCODE);

    // The digest algorithms are a SET; retagging lets them decode as X509_SEQUENCE_OF_ANY, and it
    // rewrites the element inside the caller's parts array.
    RetagAsSequence(&parts[1]);
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> digestAlgorithms;
    if (!Decode(parts[1], X509_SEQUENCE_OF_ANY, digestAlgorithms, error))
        return false;
    if (digestAlgorithms->cValue > 0) {
        LocalPtr<CRYPT_ALGORITHM_IDENTIFIER> first;
        DWORD code = 0;
        // The first algorithm is decoded into a local code: a failure reported as
        // ERROR_FILE_NOT_FOUND is tolerated, any other is passed on. The decoded algorithm itself
        // is not kept.
        if (!Decode(digestAlgorithms->rgValue[0], X509_ALGORITHM_IDENTIFIER, first, &code) &&
            code != ERROR_FILE_NOT_FOUND) {
            return Fail(error, code);
        }
    }
    return true;
}

// The encapsulated content: data (or TSTInfo in a token), embedded or detached.
bool DecodeContent(const CRYPT_DER_BLOB& part, int version, SSignedData& data, DWORD* error) {
    LocalPtr<CRYPT_CONTENT_INFO> encapsulated;
    if (!Decode(part, PKCS_CONTENT_INFO, encapsulated, error))
        return false;
    // Version 1 must carry plain data, version 3 a TSTInfo.
    if (!OidIs(encapsulated->pszObjId, version == 1 ? kOidData : kOidTstInfo)) {
        return Fail(error, CRYPT_E_BAD_ENCODE);
    }
    // No content at all: the signature is detached, data.Content stays empty and the caller has to
    // supply the content.
    if (encapsulated->Content.cbData == 0) {
        data.bDetached = true;
        return true;
    }
    LocalPtr<CRYPT_DATA_BLOB> octets;
    if (!Decode(encapsulated->Content, X509_OCTET_STRING, octets, error))
        return false;
    // An embedded but empty octet string leaves Content empty with bDetached still false;
    // otherwise the octets are copied into data.Content for FreeSignedData to release.
    return octets->cbData == 0 || DuplicateLocalBlob(octets.get(), &data.Content, error);
}

// The certificates [0] at parts[index], when present: advances index past them and the CRLs
// [1]. A time-stamp authority commonly sends its chain with its token; the signer's own
// certificate is picked from it once the signer is known.
bool DecodeCertificates(CRYPT_DER_BLOB* parts, DWORD count, bool timeStampToken, DWORD& index,
                        LocalPtr<CRYPT_SEQUENCE_OF_ANY>& certificates, SSignedData& data,
                        DWORD* error) {
    DWORD tag = 0;
    // Only context tag 0 marks the certificate set; anything else leaves index at 3 and
    // certificates null.
    if (GetContextTagNumber(&parts[index], &tag) && tag == 0) {
        RetagAsSequence(&parts[index]);
        if (!Decode(parts[index], X509_SEQUENCE_OF_ANY, certificates, error))
            return false;
        // A normal signature may embed at most one certificate; a time-stamp token may bring a
        // whole chain.
        if (certificates->cValue > 1 && !timeStampToken)
            return Fail(error, CRYPT_E_INVALID_MSG_TYPE);
        // A single certificate is taken as the signer's for now, and PickSignerCertificate drops
        // it later if the signer does not name it; with several, pSignerCert stays null until
        // then.
        if (certificates->cValue == 1) {
            data.pSignerCert = CertCreateCertificateContext(
                kEncoding, certificates->rgValue[0].pbData, certificates->rgValue[0].cbData);
            if (data.pSignerCert == nullptr)
                return Fail(error, GetLastError());
        }
        ++index;
    }
    // CRLs under tag 1 are skipped, never decoded.
    if (index < count && GetContextTagNumber(&parts[index], &tag) && tag == 1)
        ++index;
    // Example: six elements with both [0] and [1] leave index 5, four elements with neither leave
    // index 3; either way an element must remain for the signer infos.
    if (index >= count)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    return true;
}

// The SET of signer infos, which must hold exactly one.
bool DecodeSigner(CRYPT_DER_BLOB& part, SSignedData& data, DWORD* error) {
    // The signer infos are a SET too, retagged in place like the digest algorithms.
    RetagAsSequence(&part);
    void* block = nullptr;
    DWORD size = 0;
    if (!DecodeObjectLocal(part.cbData, part.pbData, X509_SEQUENCE_OF_ANY, &size, &block, error)) {
        return false;
    }
    // The list is stored in data before its count is checked, so FreeSignedData releases it also
    // when the count is wrong.
    data.pSignerInfos = static_cast<CRYPT_SEQUENCE_OF_ANY*>(block);
    // Only single-signer messages are accepted: several signers give CRYPT_E_INVALID_MSG_TYPE,
    // none gives CRYPT_E_BAD_ENCODE.
    if (data.pSignerInfos->cValue > 1)
        return Fail(error, CRYPT_E_INVALID_MSG_TYPE);
    if (data.pSignerInfos->cValue == 0)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    const CRYPT_DER_BLOB& signer = data.pSignerInfos->rgValue[0];
    block = nullptr;
    if (!DecodeObjectLocal(signer.cbData, signer.pbData, PKCS7_SIGNER_INFO, &size, &block, error)) {
        return false;
    }
    // Owned by data from here on and released by FreeSignedData with LocalFree.
    data.pSignerInfo = static_cast<CMSG_SIGNER_INFO*>(block);
    return true;
}

// The first value of each recognised unsigned attribute; the complete sets (all six, or the
// four references and values) must have every value.
bool CollectUnsigned(SSignedData& data, DWORD* error) {
    // Counts every attribute whose OID is in kSlots, repeats included, so two copies of one
    // attribute count twice.
    int recognised = 0;
    const CRYPT_ATTRIBUTES& unauth = data.pSignerInfo->UnauthAttrs;
    for (DWORD i = 0; i < unauth.cAttr; ++i) {
        for (const UnsignedSlot& slot : kSlots) {
            if (!OidIs(unauth.rgAttr[i].pszObjId, slot.oid))
                continue;
            ++recognised;
            CRYPT_DATA_BLOB& target = data.*slot.member;
            // The first occurrence that has at least one value fills the slot; later repeats leave
            // it as it is.
            if (target.pbData == nullptr && unauth.rgAttr[i].cValue > 0 &&
                !DuplicateLocalBlob(&unauth.rgAttr[i].rgValue[0], &target, error)) {
                return false;
            }
        }
    }
    // Present means a non-empty copied value.
    auto present = [&data](CRYPT_DATA_BLOB SSignedData::*member) {
        return (data.*member).cbData > 0;
    };
    // Example: six matches must fill all six slots; four matches must fill the references and
    // values, so two time stamps plus two references fail. Other counts, such as a lone signature
    // time stamp, pass unchecked.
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
    return true;
}

// The signer's certificate: the embedded one when the signer names it, else one of a token's
// chain or of the certificate values.
void PickSignerCertificate(const LocalPtr<CRYPT_SEQUENCE_OF_ANY>& certificates, SSignedData& data) {
    // An embedded certificate that the signer does not name is freed rather than kept.
    if (data.pSignerCert != nullptr && !NamesSigner(data.pSignerCert, data.pSignerInfo)) {
        CertFreeCertificateContext(data.pSignerCert);
        data.pSignerCert = nullptr;
    }
    // A list of one was already tried in DecodeCertificates, so only a chain is searched here.
    if (data.pSignerCert == nullptr && certificates && certificates->cValue > 1)
        data.pSignerCert = SignerAmong(*certificates, data.pSignerInfo);
    // Last resort is the certificate-values attribute; a decode failure is ignored and leaves
    // pSignerCert null, which callers must expect.
    if (data.pSignerCert == nullptr && data.CertificateValues.cbData > 0) {
        LocalPtr<CRYPT_SEQUENCE_OF_ANY> values;
        if (Decode(data.CertificateValues, X509_SEQUENCE_OF_ANY, values, nullptr))
            data.pSignerCert = SignerAmong(*values, data.pSignerInfo);
    }
}

// Order matters: the version selects the content type, the index after certificates and CRLs
// locates the signer infos, unsigned attributes need the decoded signer, and picking the
// certificate needs the signer and the certificate values.
bool DecodeSignedDataInner(const CRYPT_DATA_BLOB* signature, SSignedData& data, DWORD* error) {
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> body;
    if (!DecodeBody(signature, body, error))
        return false;
    CRYPT_DER_BLOB* parts = body->rgValue;
    int version = 0;
    if (!DecodeVersion(parts, version, error) || !DecodeContent(parts[2], version, data, error))
        return false;
    LocalPtr<CRYPT_SEQUENCE_OF_ANY> certificates;
    // Elements 0 to 2 are fixed; the optional [0] and [1] start at 3.
    DWORD index = 3;
    if (!DecodeCertificates(parts, body->cValue, version == 3, index, certificates, data, error) ||
        !DecodeSigner(parts[index], data, error) || !CollectUnsigned(data, error)) {
        return false;
    }
    // PickSignerCertificate cannot fail; a null pSignerCert is a valid outcome.
    PickSignerCertificate(certificates, data);
    return true;
}

}  // namespace

// On failure everything decoded so far is released here before false is returned.
bool DecodeSignedData(const CRYPT_DATA_BLOB* signature, SSignedData& data, DWORD* error) {
    if (DecodeSignedDataInner(signature, data, error))
        return true;
    FreeSignedData(data);
    return false;
}

// Frees the certificate, signer info, signer-info list and blobs and resets the pointers and the
// detached flag; the unsigned-attribute blobs are found through the same kSlots table that
// CollectUnsigned filled.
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
