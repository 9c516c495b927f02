// SPDX-License-Identifier: GPL-3.0-or-later
// The decoding message calls: a signed message fed whole or in pieces, then read by parameter.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/crypt_decode.h"
#include "platform/crypt_decoders.h"

using namespace kv::platform::crypt;

// The decoding message: the bytes fed so far and, once final, the parsed SignedData.
struct KV_CRYPTMSG {
    // Only CMSG_DETACHED_FLAG is consulted in these flags, and only when the parsed message
    // carries no content of its own.
    DWORD flags = 0;
    // Each chunk given to CryptMsgUpdate is appended here, and parsing waits for the final call,
    // so a message split at any byte decodes the same as one fed whole.
    std::vector<BYTE> bytes;
    // Set only by a successful final update; after that, further updates are refused and
    // CryptMsgGetParam is allowed.
    bool decoded = false;
    // A copy of the encapsulated OCTET STRING's content; it stays empty for a detached message.
    std::vector<BYTE> content;
    // These pointers remain valid because bytes is never appended to once decoded is set.
    std::vector<Der> certificates;  // point into bytes
    // Each whole SignerInfo element, also pointing into bytes; every one was trial-decoded during
    // parsing.
    std::vector<Der> signers;
};

namespace {

// Walks ContentInfo, then the [0] SignedData: version, digest algorithms, encapsulated content, an
// optional [0] certificate set, an optional [1] CRL set and the signer set, which must come last.
DWORD ParseSignedMessage(KV_CRYPTMSG& msg) {
    Der contentInfo;
    if (DWORD code =
            ReadOnly(msg.bytes.data(), static_cast<DWORD>(msg.bytes.size()), contentInfo)) {
        return code;
    }
    std::vector<Der> outer;
    if (contentInfo.tag != 0x30 || ReadChildren(contentInfo, outer) != 0 || outer.size() != 2 ||
        outer[1].tag != 0xA0) {
        return CRYPT_E_BAD_MSG;
    }
    std::string type;
    // The content type must be the PKCS #7 signed-data object identifier; any other type fails
    // with CRYPT_E_INVALID_MSG_TYPE.
    if (!OidText(outer[0], type) || type != "1.2.840.113549.1.7.2") {
        return CRYPT_E_INVALID_MSG_TYPE;
    }
    Der signedData;
    std::vector<Der> parts;
    if (ReadOnly(outer[1].content, outer[1].length, signedData) != 0 || signedData.tag != 0x30 ||
        ReadChildren(signedData, parts) != 0 || parts.size() < 4 || parts[0].tag != 0x02 ||
        parts[1].tag != 0x31 || parts[2].tag != 0x30) {
        return CRYPT_E_BAD_MSG;
    }
    std::vector<Der> encap;
    if (ReadChildren(parts[2], encap) != 0 || encap.empty() || encap[0].tag != 0x06 ||
        encap.size() > 2) {
        return CRYPT_E_BAD_MSG;
    }
    bool attached = encap.size() == 2;
    if (attached) {
        Der octets;
        if (encap[1].tag != 0xA0 || ReadOnly(encap[1].content, encap[1].length, octets) != 0 ||
            octets.tag != 0x04) {
            return CRYPT_E_BAD_MSG;
        }
        msg.content.assign(octets.content, octets.content + octets.length);
    }
    // A message without content is accepted only if it was opened with CMSG_DETACHED_FLAG.
    if (!attached && !(msg.flags & CMSG_DETACHED_FLAG))
        return CRYPT_E_BAD_MSG;
    // The first three parts are fixed, so the optional sets are looked for from index 3.
    size_t i = 3;
    if (i < parts.size() && parts[i].tag == 0xA0) {
        if (ReadChildren(parts[i], msg.certificates) != 0)
            return CRYPT_E_BAD_MSG;
        ++i;
    }
    // CRLs are stepped over and not kept.
    if (i < parts.size() && parts[i].tag == 0xA1)
        ++i;
    // The signer set must be the last part. With both optional sets present, i reaches 5 and parts
    // must number exactly 6.
    if (i + 1 != parts.size() || parts[i].tag != 0x31)
        return CRYPT_E_BAD_MSG;
    if (ReadChildren(parts[i], msg.signers) != 0)
        return CRYPT_E_BAD_MSG;
    // Each signer is decoded into a Flat with a null base, which measures without writing. A
    // signer DecodeSignerInfo refuses therefore fails the final update rather than a later
    // request.
    for (const Der& signer : msg.signers) {
        Flat measure(nullptr, 0);
        if (DecodeSignerInfo(signer, measure) != 0)
            return CRYPT_E_BAD_MSG;
    }
    return 0;
}

// Stores the needed size in *outSize in every case. A null out only asks for that size. A buffer
// too small fails with ERROR_MORE_DATA and copies nothing; for example, 300 content bytes against
// *outSize 100 leaves *outSize at 300.
BOOL PutParam(const BYTE* data, size_t size, void* out, DWORD* outSize) {
    DWORD available = *outSize;
    *outSize = static_cast<DWORD>(size);
    if (out == nullptr)
        return TRUE;
    if (available < size)
        return Fail(ERROR_MORE_DATA);
    if (size > 0)
        std::memcpy(out, data, size);
    return TRUE;
}

// Reports a DWORD through the same size convention, so it needs four bytes of room.
BOOL PutDword(DWORD value, void* out, DWORD* outSize) {
    return PutParam(reinterpret_cast<const BYTE*>(&value), sizeof(value), out, outSize);
}

}  // namespace

// Only non-streamed decoding is supported, with message type 0 or CMSG_SIGNED. The encoding type,
// provider and recipient arguments are not used. The handle lives until CryptMsgClose deletes it.
HCRYPTMSG CryptMsgOpenToDecode(DWORD, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY, CERT_INFO*,
                               CMSG_STREAM_INFO* pStreamInfo) {
    if (pStreamInfo != nullptr || (dwMsgType != 0 && dwMsgType != CMSG_SIGNED)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    auto* msg = new (std::nothrow) KV_CRYPTMSG;
    if (msg == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    msg->flags = dwFlags;
    return msg;
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    if (hCryptMsg == nullptr || (pbData == nullptr && cbData != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Refusing data after decoding keeps bytes from reallocating under the pointers held in
    // certificates and signers.
    if (hCryptMsg->decoded)
        return Fail(CRYPT_E_MSG_ERROR);
    if (cbData > 0)
        hCryptMsg->bytes.insert(hCryptMsg->bytes.end(), pbData, pbData + cbData);
    if (!fFinal)
        return TRUE;
    // On failure, the partly filled vectors are emptied and decoded stays false, so every
    // CryptMsgGetParam keeps failing.
    if (DWORD code = ParseSignedMessage(*hCryptMsg)) {
        hCryptMsg->certificates.clear();
        hCryptMsg->signers.clear();
        hCryptMsg->content.clear();
        return Fail(code);
    }
    hCryptMsg->decoded = true;
    return TRUE;
}

// Every answer follows the size convention of PutParam, except signer info. Signer info is decoded
// anew on each call by CryptDecodeObject from the stored element.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData) {
    if (hCryptMsg == nullptr || pcbData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!hCryptMsg->decoded)
        return Fail(CRYPT_E_MSG_ERROR);
    const KV_CRYPTMSG& msg = *hCryptMsg;
    switch (dwParamType) {
        case CMSG_TYPE_PARAM:
            return PutDword(CMSG_SIGNED, pvData, pcbData);
        case CMSG_CONTENT_PARAM:
            return PutParam(msg.content.data(), msg.content.size(), pvData, pcbData);
        case CMSG_SIGNER_COUNT_PARAM:
            return PutDword(static_cast<DWORD>(msg.signers.size()), pvData, pcbData);
        case CMSG_CERT_COUNT_PARAM:
            return PutDword(static_cast<DWORD>(msg.certificates.size()), pvData, pcbData);
        case CMSG_CERT_PARAM:
            if (dwIndex >= msg.certificates.size())
                return Fail(CRYPT_E_INVALID_INDEX);
            // A certificate is returned as its whole encoding: header and content.
            return PutParam(msg.certificates[dwIndex].start, msg.certificates[dwIndex].size, pvData,
                            pcbData);
        case CMSG_SIGNER_INFO_PARAM: {
            if (dwIndex >= msg.signers.size())
                return Fail(CRYPT_E_INVALID_INDEX);
            const Der& signer = msg.signers[dwIndex];
            return CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS7_SIGNER_INFO,
                                     signer.start, signer.size, 0, pvData, pcbData);
        }
        // Parameter types not listed here fail with CRYPT_E_INVALID_INDEX.
        default:
            return Fail(CRYPT_E_INVALID_INDEX);
    }
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
    // Deleting a null handle does nothing, so closing null also returns TRUE.
    delete hCryptMsg;
    return TRUE;
}
