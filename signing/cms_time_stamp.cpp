// SPDX-License-Identifier: GPL-3.0-or-later
// Time stamps of a CAdES signature: the signature time stamp and the CAdES-C time stamp over
// the signature value and the references, each a token from a trusted authority.
#include <cstring>
#include <vector>

#include "signing/cms_verifier_parts.h"

namespace cms_verifier_detail {

namespace {

// Time-stamp tokens nest signatures; a token inside a token is already unusual.
const int kMaxNesting = 4;

}  // namespace

// A time-stamp token checked like a signature, from a trusted time-stamping authority; its
// imprint must be the hash of the data.
bool CheckTimeStamp(int depth, CCryptoDll* dll, const CRYPT_DATA_BLOB& token,
                    const std::vector<BYTE>& hash, DWORD* error) {
    CRYPT_DATA_BLOB tstInfo{};
    BYTE verified = 0;
    CertPtr authority;
    // Each nested token raises depth by one; from depth 4 on it is refused, so tokens cannot
    // recurse without bound.
    if (depth >= kMaxNesting)
        return Fail(error, CRYPT_E_BAD_ENCODE);
    // The token is verified as a CMS signature with no external data; its content, the TSTInfo,
    // comes back in tstInfo and its signing certificate in authority.
    if (!VerifyAt(depth + 1, dll, &token, nullptr, &verified, &tstInfo, error, false, &authority)) {
        return false;
    }
    // Trust is tested first, so an untrusted authority reports kCertUntrustedRoot even when its
    // usage is also wrong.
    const bool trusted = IsTrusted(authority.get());
    if (!trusted || !HasUsage(authority.get(), kOidTimeStamping)) {
        ReleaseBlob(tstInfo);
        return Fail(error, trusted ? kCertWrongUsage : kCertUntrustedRoot);
    }
    CRYPT_DATA_BLOB imprint{};
    FILETIME time{};
    // tstInfo is released whether or not decoding succeeds; imprint and time are used only on
    // success.
    bool decoded = DecodeTimeStampInfo(error, tstInfo.pbData, tstInfo.cbData, &imprint, &time);
    ReleaseBlob(tstInfo);
    if (!decoded)
        return false;
    std::vector<BYTE> copy(hash);
    CRYPT_DATA_BLOB expected = BlobOf(copy);
    // The imprint must equal the given hash byte for byte, otherwise CRYPT_E_HASH_VALUE.
    bool equal = BlobsEqual(&expected, &imprint);
    ReleaseBlob(imprint);
    return equal ? true : Fail(error, CRYPT_E_HASH_VALUE);
}

// The CAdES-C token must cover the signature value followed by the signature time stamp,
// certificate references and revocation references, each re-encoded as a whole attribute.
bool CheckCAdESCTimeStamp(int depth, CCryptoDll* dll, const SSignedData& data, DWORD* error) {
    const CMSG_SIGNER_INFO* signer = data.pSignerInfo;
    CRYPT_ATTR_BLOB values[3] = {data.SignatureTimeStamp, data.CertificateRefs,
                                 data.RevocationRefs};
    // Writable copies of the OIDs, because CRYPT_ATTRIBUTE takes a non-const OID pointer.
    char oids[3][32] = {};
    std::strcpy(oids[0], kOidSignatureTimeStamp);
    std::strcpy(oids[1], kOidCertificateRefs);
    std::strcpy(oids[2], kOidRevocationRefs);
    CRYPT_DATA_BLOB encoded[3] = {};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
        // An empty slot becomes an attribute with no values instead of being left out.
        CRYPT_ATTRIBUTE attribute{oids[i], values[i].cbData > 0 ? 1u : 0u, &values[i]};
        ok = EncodeAttributeLocal(&attribute, &encoded[i], error);
    }
    BYTE* hash = nullptr;
    DWORD hashLength = 0;
    if (ok) {
        ok = HashCAdESCTimeStampData(dll, &signer->EncryptedHash, &encoded[0], &encoded[1],
                                     &encoded[2], &hash, &hashLength, error);
    }
    // The encoded attributes are released on success and failure alike.
    for (CRYPT_DATA_BLOB& blob : encoded)
        ReleaseBlob(blob);
    if (!ok)
        return false;
    std::vector<BYTE> stamped(hash, hash + hashLength);
    // The hash was allocated with new[] by HashCAdESCTimeStampData, so it is freed with delete[]
    // once copied.
    delete[] hash;
    return CheckTimeStamp(depth, dll, data.CAdESCTimeStamp, stamped, error);
}

}  // namespace cms_verifier_detail

using namespace cms_verifier_detail;

// Hashes the signature value followed by the three encoded attributes in this order; the result
// comes back in a new[] buffer that the caller frees with delete[].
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
        // From each attribute its last length bytes are appended, length being what ReadDerLength
        // reads from the attribute's start; a length beyond the blob is rejected. Example: a
        // 12-byte attribute for which ReadDerLength gives 10 contributes its last 10 bytes,
        // dropping the first 2.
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
