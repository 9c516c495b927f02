// SPDX-License-Identifier: GPL-3.0-or-later
// The verdict on a CMS signature: the content it covers, its signer, the signature value over
// the content or the signed attributes, then the CAdES evidence it carries.
#include "signing/cms_verifier.h"

#include <vector>

#include "platform/memory.h"
#include "signing/cms_verifier_parts.h"

using namespace cms_verifier_detail;

namespace {

// The content handed back: the embedded one, or for a detached signature the external one
// (which it needs).
bool TakeContent(const SSignedData& data, const CRYPT_DATA_BLOB* external, bool haveExternal,
                 CRYPT_DATA_BLOB* content, DWORD* error) {
    // Embedded content is copied even when an external blob is also given; an empty embedded
    // content leaves content empty.
    if (!data.bDetached)
        return data.Content.cbData == 0 || DuplicateLocalBlob(&data.Content, content, error);
    // A detached signature cannot be verified without external data.
    if (!haveExternal)
        return Fail(error, ERROR_INVALID_PARAMETER);
    return DuplicateLocalBlob(external, content, error);
}

// GOST R 34.10-2001 signatures over GOST R 34.11-94 or a digest the platform knows.
bool CheckAlgorithms(const CMSG_SIGNER_INFO* signer, DWORD* error) {
    // Only this signature algorithm is accepted; the digest may be the GOST one or any OID the
    // platform maps to an algorithm id.
    if (!OidIs(signer->HashEncryptionAlgorithm.pszObjId, kOidGost2001)) {
        return Fail(error, CRYPT_E_UNKNOWN_ALGO);
    }
    if (!OidIs(signer->HashAlgorithm.pszObjId, kOidGost3411) &&
        CertOIDToAlgId(signer->HashAlgorithm.pszObjId) == 0) {
        return Fail(error, CRYPT_E_UNKNOWN_ALGO);
    }
    return true;
}

// The signer's certificate: the message's own, else the one of "My" that the signer names.
bool FindSigner(const SSignedData& data, CertPtr& signerCert, DWORD* error) {
    const CMSG_SIGNER_INFO* signer = data.pSignerInfo;
    // The message's own certificate is duplicated so signerCert holds its own reference while data
    // frees its copy.
    if (data.pSignerCert != nullptr) {
        signerCert.reset(CertDuplicateCertificateContext(data.pSignerCert));
    } else {
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer = signer->Issuer;
        id.IssuerSerialNumber.SerialNumber = signer->SerialNumber;
        PCCERT_CONTEXT found = nullptr;
        DWORD ignored = 0;
        // Errors of the store search are discarded; a miss shows up as a null found and ends in
        // CRYPT_E_SIGNER_NOT_FOUND below.
        FindSignerCertificate(&id, &found, &ignored);
        signerCert.reset(found);
    }
    // Even a certificate taken from the message must be one the signer names.
    if (!signerCert || !NamesSigner(signerCert.get(), signer)) {
        return Fail(error, CRYPT_E_SIGNER_NOT_FOUND);
    }
    return true;
}

// The message digest the signed attributes hold, and the hash of their DER encoding.
bool HashSignedAttributes(SSignedData& data, DWORD* error) {
    const CMSG_SIGNER_INFO* signer = data.pSignerInfo;
    const CRYPT_ATTRIBUTE* digest = nullptr;
    // The first messageDigest attribute is used; later ones are ignored.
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
    // The whole signed-attribute set is re-encoded, since the signature value covers the DER
    // encoding of the set rather than the attributes one by one.
    if (!CryptEncodeObjectEx(kEncoding, PKCS_ATTRIBUTES, &signer->AuthAttrs,
                             CRYPT_ENCODE_ALLOC_FLAG, nullptr, &encoded, &encodedSize)) {
        return Fail(error, GetLastError());
    }
    std::vector<BYTE> hash;
    // The encoding is freed before the result is checked, so a hash failure does not leak it.
    DWORD code = LibraryHash(encoded, encodedSize, hash);
    LocalFree(encoded);
    if (code != 0)
        return Fail(error, code);
    return CopyToLocalBlob(hash.data(), static_cast<DWORD>(hash.size()), &data.AttributesHash,
                           error);
}

// The hash the signature value covers: of the signed attributes, whose message digest must be
// that of the content, or of the content itself. The external data, hashed or given as its
// hash, must match too.
bool CoveredHash(const SSignedData& data, const CRYPT_DATA_BLOB* external, bool haveExternal,
                 bool externalIsHash, std::vector<BYTE>& covered, DWORD* error) {
    // With externalIsHash the external bytes are taken as the digest itself; otherwise they are
    // hashed here.
    std::vector<BYTE> externalDigest;
    if (haveExternal) {
        if (externalIsHash) {
            externalDigest.assign(external->pbData, external->pbData + external->cbData);
        } else if (DWORD code = HashBlob(*external, externalDigest)) {
            return Fail(error, code);
        }
    }
    // Without signed attributes the signature covers the content's hash directly, and an external
    // digest must equal it.
    if (data.pSignerInfo->AuthAttrs.cAttr == 0) {
        if (DWORD code = HashBlob(data.Content, covered))
            return Fail(error, code);
        if (haveExternal && externalDigest != covered)
            return Fail(error, CRYPT_E_HASH_VALUE);
        return true;
    }
    // Only embedded content can be compared with the message digest; detached content is matched
    // through the external digest below.
    if (!data.bDetached) {
        std::vector<BYTE> contentHash;
        if (DWORD code = HashBlob(data.Content, contentHash))
            return Fail(error, code);
        CRYPT_DATA_BLOB contentBlob = BlobOf(contentHash);
        if (!BlobsEqual(&contentBlob, &data.MessageDigest)) {
            return Fail(error, CRYPT_E_HASH_VALUE);
        }
    }
    // External data, when given, must match the message digest as well, even after embedded
    // content already did.
    if (haveExternal) {
        CRYPT_DATA_BLOB externalBlob = BlobOf(externalDigest);
        if (!BlobsEqual(&externalBlob, &data.MessageDigest)) {
            return Fail(error, CRYPT_E_HASH_VALUE);
        }
    }
    // With signed attributes the signature value covers the hash of their encoding, computed by
    // HashSignedAttributes.
    covered.assign(data.AttributesHash.pbData,
                   data.AttributesHash.pbData + data.AttributesHash.cbData);
    return true;
}

// The CAdES evidence, each part when the signature carries it.
bool CheckEvidence(int depth, CCryptoDll* dll, const SSignedData& data, PCCERT_CONTEXT signer,
                   DWORD* error) {
    // The signature time stamp must cover the hash of the signature value itself.
    if (data.SignatureTimeStamp.cbData > 0) {
        std::vector<BYTE> signatureHash;
        if (DWORD rc = HashBlob(data.pSignerInfo->EncryptedHash, signatureHash))
            return Fail(error, rc);
        if (!CheckTimeStamp(depth, dll, data.SignatureTimeStamp, signatureHash, error)) {
            return false;
        }
    }
    // Revocation values are checked only when longer than two bytes, whereas the
    // certificate-values check always runs.
    if (data.RevocationValues.cbData > 2 && !CheckRevocationValues(dll, data, signer, error)) {
        return false;
    }
    if (!CheckCertificateValues(data, error))
        return false;
    // The CAdES-C time stamp is checked last, and only when present.
    return data.CAdESCTimeStamp.cbData == 0 || CheckCAdESCTimeStamp(depth, dll, data, error);
}

bool VerifyDecoded(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
                   const CRYPT_DATA_BLOB* external, CRYPT_DATA_BLOB* content, DWORD* error,
                   bool externalIsHash, SSignedData& data, CertPtr* signerOut) {
    // data belongs to VerifyAt, which frees it however this ends.
    if (!DecodeSignedData(signature, data, error))
        return false;
    const bool haveExternal =
        external != nullptr && external->pbData != nullptr && external->cbData > 0;
    CertPtr signerCert;
    if (!TakeContent(data, external, haveExternal, content, error) ||
        !CheckAlgorithms(data.pSignerInfo, error) || !FindSigner(data, signerCert, error)) {
        return false;
    }
    // Signed attributes are hashed before the detached check, so a detached message without them
    // fails with CRYPT_E_AUTH_ATTR_MISSING and never reaches CoveredHash.
    const bool signedAttributes = data.pSignerInfo->AuthAttrs.cAttr > 0;
    if (signedAttributes && !HashSignedAttributes(data, error))
        return false;
    if (data.bDetached && !signedAttributes)
        return Fail(error, CRYPT_E_AUTH_ATTR_MISSING);
    std::vector<BYTE> covered;
    const CRYPT_DATA_BLOB& value = data.pSignerInfo->EncryptedHash;
    // The signature value is checked before the CAdES evidence, so a bad signature is reported
    // without running the time-stamp checks.
    if (!CoveredHash(data, external, haveExternal, externalIsHash, covered, error) ||
        !CheckSignatureBy(dll, signerCert.get(), value.pbData, value.cbData, covered, error) ||
        !CheckEvidence(depth, dll, data, signerCert.get(), error)) {
        return false;
    }
    // The signer certificate is handed out only after every check passed.
    if (signerOut != nullptr)
        *signerOut = std::move(signerCert);
    return true;
}

}  // namespace

namespace cms_verifier_detail {

bool VerifyAt(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
              const CRYPT_DATA_BLOB* external, BYTE* verified, CRYPT_DATA_BLOB* content,
              DWORD* error, bool externalIsHash, CertPtr* signerOut) {
    // verified is cleared first so it reads 0 on every failure, including the null-argument return
    // that leaves error untouched.
    if (verified != nullptr)
        *verified = 0;
    if (signature == nullptr || content == nullptr || dll == nullptr)
        return false;
    content->cbData = 0;
    content->pbData = nullptr;
    DWORD localError = 0;
    // A caller without an error slot gets a local one, so the helpers can always write through
    // error.
    if (error == nullptr)
        error = &localError;
    *error = 0;
    SSignedData data;
    bool ok = VerifyDecoded(depth, dll, signature, external, content, error, externalIsHash, data,
                            signerOut);
    // The decoded structure is freed on every path; the content is released only on failure,
    // otherwise the caller owns it.
    FreeSignedData(data);
    if (!ok) {
        ReleaseBlob(*content);
        return false;
    }
    if (verified != nullptr)
        *verified = 1;
    return true;
}

}  // namespace cms_verifier_detail

// True only for these six codes; any other code, including 0, gives false.
bool IsSignatureMismatch(DWORD error) {
    for (DWORD verdict :
         {static_cast<DWORD>(NTE_BAD_SIGNATURE), static_cast<DWORD>(CRYPT_E_HASH_VALUE),
          kCertUntrustedRoot, kCertWrongUsage, kCryptRevoked, kCryptRevocationOffline}) {
        if (error == verdict)
            return true;
    }
    return false;
}

// Entry point at nesting depth 0; time-stamp tokens are verified through VerifyAt at greater
// depths.
bool VerifyCmsSignature(CCryptoDll* dll, const CRYPT_DATA_BLOB* signature,
                        const CRYPT_DATA_BLOB* external, BYTE* verified, CRYPT_DATA_BLOB* content,
                        DWORD* error, bool externalIsHash) {
    return VerifyAt(0, dll, signature, external, verified, content, error, externalIsHash);
}
