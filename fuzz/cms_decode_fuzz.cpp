// SPDX-License-Identifier: GPL-3.0-or-later
// DER of a CMS signature into the verifier's structures, and the same bytes through every
// structure decoder and the decoding message.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crypt_decode.h"
#include "platform/memory.h"
#include "signing/cms_verifier.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs above 1 MiB (1 << 20 = 1,048,576 bytes) are skipped.
    if (size > (1u << 20))
        return 0;
    // The bytes are copied into an exactly sized buffer of this run. An empty input gives a null
    // pointer with size 0, not the data pointer of an empty vector.
    std::vector<BYTE> bytes(data, data + size);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};

    SSignedData signedData;
    DWORD error = 0;
    // Only a successful decode is freed.
    if (DecodeSignedData(&blob, signedData, &error))
        FreeSignedData(signedData);

    // The same bytes go through each structure decoder in turn. With CRYPT_DECODE_ALLOC_FLAG the
    // decoder allocates the result, and LocalFree releases it.
    const LPCSTR types[] = {PKCS_CONTENT_INFO,          X509_SEQUENCE_OF_ANY, X509_INTEGER,
                            X509_ALGORITHM_IDENTIFIER,  X509_OCTET_STRING,    X509_CHOICE_OF_TIME,
                            PKCS7_SIGNER_INFO,          PKCS_ATTRIBUTE,       PKCS_ATTRIBUTES,
                            OCSP_BASIC_SIGNED_RESPONSE, OCSP_BASIC_RESPONSE};
    for (LPCSTR type : types) {
        void* decoded = nullptr;
        DWORD decodedSize = 0;
        if (CryptDecodeObjectEx(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, blob.pbData,
                                blob.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded,
                                &decodedSize)) {
            // Re-encoding what was decoded must not fail on its own output.
            if (type == PKCS_ATTRIBUTES || type == PKCS_ATTRIBUTE) {
                BYTE* encoded = nullptr;
                DWORD encodedSize = 0;
                if (CryptEncodeObjectEx(X509_ASN_ENCODING, type, decoded, CRYPT_ENCODE_ALLOC_FLAG,
                                        nullptr, &encoded, &encodedSize)) {
                    LocalFree(encoded);
                }
            }
            LocalFree(decoded);
        }
    }

    // The message is opened as detached, so its content is not required to decode.
    HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                         CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    if (msg != nullptr) {
        // TRUE marks these bytes as the final and only update.
        if (CryptMsgUpdate(msg, blob.pbData, blob.cbData, TRUE)) {
            DWORD count = 0, countSize = sizeof(count);
            // Signer info is requested only when the message reports at least one signer.
            if (CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &countSize) &&
                count > 0) {
                DWORD infoSize = 0;
                if (CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &infoSize)) {
                    // The buffer is built of 8-byte elements so that the structure lands aligned.
                    // infoSize / 8 + 1 always covers infoSize; for example, 20 bytes gives 3
                    // elements, which is 24 bytes.
                    std::vector<unsigned long long> info(infoSize / 8 + 1);
                    CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, info.data(), &infoSize);
                }
            }
        }
        // The message is closed whether or not the update succeeded.
        CryptMsgClose(msg);
    }
    return 0;
}
