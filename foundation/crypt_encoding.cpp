// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/crypt_encoding.h"

#include <cstring>

#include "cryptolib/crypto_api.h"
#include "platform/der_reader.h"
#include "platform/last_error.h"
#include "platform/library.h"
#include "platform/memory.h"

namespace {

// Both certificate and message encodings are passed to every two-pass decode and encode below, so
// either kind of input is accepted.
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Stores the error code only when the caller asked for one and always answers false, so a failing
// check can end its function in one statement.
bool Fail(DWORD* pdwError, DWORD code) {
    if (pdwError != nullptr)
        *pdwError = code;
    return false;
}

// Copies a library output block into a new local buffer and frees the block.
bool TakeGlobal(HGLOBAL block, BYTE** out, DWORD* length) {
    *out = nullptr;
    *length = 0;
    if (block == nullptr)
        return false;
    SIZE_T size = GlobalSize(block);
    void* bytes = GlobalLock(block);
    bool ok = false;
    // A block that is empty, cannot be locked, or is larger than a DWORD can count yields no copy,
    // and the function reports failure.
    if (bytes != nullptr && size > 0 && size <= 0xFFFFFFFFu) {
        *out = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size));
        if (*out != nullptr) {
            std::memcpy(*out, bytes, size);
            *length = static_cast<DWORD>(size);
            ok = true;
        }
    }
    if (bytes != nullptr)
        GlobalUnlock(block);
    // The library block is released on every path past the null check, whether or not the copy
    // succeeded, so the caller owns only *out.
    GlobalFree(block);
    return ok;
}

}  // namespace

// Decodes in two passes, first asking for the needed size and then filling a zeroed LocalAlloc
// block. On success the caller owns *ppStruct and releases it with LocalFree. On any failure
// *ppStruct is null and *pcbStruct is zero.
bool DecodeObjectLocal(DWORD cbEncoded, const BYTE* pbEncoded, LPCSTR structType, DWORD* pcbStruct,
                       void** ppStruct, DWORD* pdwError) {
    if (ppStruct != nullptr)
        *ppStruct = nullptr;
    if (pcbStruct != nullptr)
        *pcbStruct = 0;
    if (pbEncoded == nullptr || cbEncoded == 0 || ppStruct == nullptr) {
        return Fail(pdwError, ERROR_INVALID_PARAMETER);
    }
    DWORD size = 0;
    if (!CryptDecodeObject(kEncoding, structType, pbEncoded, cbEncoded, 0, nullptr, &size)) {
        return Fail(pdwError, GetLastError());
    }
    // A size of zero from a successful query would mean an empty allocation, so it is reported as
    // invalid data.
    if (size == 0)
        return Fail(pdwError, ERROR_INVALID_DATA);
    void* block = LocalAlloc(LMEM_ZEROINIT, size);
    if (block == nullptr)
        return Fail(pdwError, GetLastError());
    // The second pass may lower size to the bytes actually written, and that value is the one
    // handed back in *pcbStruct.
    if (!CryptDecodeObject(kEncoding, structType, pbEncoded, cbEncoded, 0, block, &size)) {
        DWORD code = GetLastError();
        LocalFree(block);
        return Fail(pdwError, code);
    }
    *ppStruct = block;
    if (pcbStruct != nullptr)
        *pcbStruct = size;
    return true;
}

// Unlike DecodeObjectLocal, the library allocates the structure itself, and only the certificate
// encoding is passed. The byte count is not returned to the caller.
bool DecodeObjectAlloc(const CRYPT_DATA_BLOB* blob, void** ppStruct, DWORD* pdwError,
                       LPCSTR structType) {
    if (ppStruct != nullptr)
        *ppStruct = nullptr;
    if (blob == nullptr || ppStruct == nullptr)
        return Fail(pdwError, ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, structType, blob->pbData, blob->cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, ppStruct, &size)) {
        return Fail(pdwError, GetLastError());
    }
    return true;
}

// On success out holds a LocalAlloc block with the DER form of one PKCS attribute. The output blob
// is emptied before the attribute is checked, so a failed call never leaves stale data in it.
bool EncodeAttributeLocal(const CRYPT_ATTRIBUTE* attribute, CRYPT_DATA_BLOB* out, DWORD* pdwError) {
    if (out == nullptr)
        return Fail(pdwError, ERROR_INVALID_PARAMETER);
    out->cbData = 0;
    out->pbData = nullptr;
    if (attribute == nullptr)
        return Fail(pdwError, ERROR_INVALID_PARAMETER);
    DWORD size = 0;
    if (!CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, attribute, nullptr, &size)) {
        return Fail(pdwError, GetLastError());
    }
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, size));
    if (block == nullptr)
        return Fail(pdwError, GetLastError());
    if (!CryptEncodeObject(kEncoding, PKCS_ATTRIBUTE, attribute, block, &size)) {
        DWORD code = GetLastError();
        LocalFree(block);
        return Fail(pdwError, code);
    }
    out->cbData = size;
    out->pbData = block;
    return true;
}

// Zero length counts as an invalid parameter, so a successful copy always has at least one byte.
bool CopyToLocalBlob(const BYTE* data, DWORD length, CRYPT_DATA_BLOB* out, DWORD* pdwError) {
    if (out == nullptr)
        return Fail(pdwError, ERROR_INVALID_PARAMETER);
    out->cbData = 0;
    out->pbData = nullptr;
    if (data == nullptr || length == 0)
        return Fail(pdwError, ERROR_INVALID_PARAMETER);
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, length));
    if (block == nullptr)
        return Fail(pdwError, GetLastError());
    std::memcpy(block, data, length);
    out->cbData = length;
    out->pbData = block;
    return true;
}

bool DuplicateLocalBlob(const CRYPT_DATA_BLOB* blob, CRYPT_DATA_BLOB* out, DWORD* pdwError) {
    if (blob == nullptr)
        return Fail(pdwError, ERROR_INVALID_PARAMETER);
    return CopyToLocalBlob(blob->pbData, blob->cbData, out, pdwError);
}

// Two zero-length blobs are equal whatever their pointers are, while a missing blob never equals
// anything, not even another missing one.
bool BlobsEqual(const CRYPT_DATA_BLOB* a, const CRYPT_DATA_BLOB* b) {
    if (a == nullptr || b == nullptr || a->cbData != b->cbData)
        return false;
    if (a->cbData == 0)
        return true;
    if (a->pbData == nullptr || b->pbData == nullptr)
        return false;
    return std::memcmp(a->pbData, b->pbData, a->cbData) == 0;
}

// Accepts a first byte that has both the context-specific class bit and the constructed bit set,
// and yields the low five bits as the number. For example, 0xA3 gives 3. Blobs shorter than two
// bytes are refused.
bool GetContextTagNumber(const CRYPT_DATA_BLOB* blob, DWORD* number) {
    if (blob == nullptr || blob->pbData == nullptr || blob->cbData < 2)
        return false;
    BYTE tag = blob->pbData[0];
    if ((tag & 0xA0) != 0xA0)
        return false;
    if (number != nullptr)
        *number = tag & 0x1F;
    return true;
}

// Overwrites only the identifier byte with the universal SEQUENCE tag and leaves the length and
// content as they are, so a constructed context-tagged value can be decoded as a plain sequence.
void RetagAsSequence(CRYPT_DATA_BLOB* blob) {
    if (blob != nullptr && blob->pbData != nullptr && blob->cbData >= 2)
        blob->pbData[0] = 0x30;
}

// Answers 0 both for a null or unreadable header and for a real zero length, so callers cannot
// tell those cases apart.
DWORD ReadDerLength(const BYTE* pbEncoded, DWORD cbEncoded) {
    kv::platform::der::Frame frame;
    if (pbEncoded == nullptr ||
        kv::platform::der::ReadHeader(pbEncoded, cbEncoded, frame) != kv::platform::der::Status::Ok)
        return 0;
    return static_cast<DWORD>(frame.length);
}

// Reads the outer sequence positionally: element 0 as an integer, element 2 as the hash algorithm
// and digest pair, and element 4 as the time. The digest is copied into hash as a new local blob,
// and time receives the generation time when the caller provides it.
bool DecodeTimeStampInfo(DWORD* pdwError, const BYTE* pbTstInfo, DWORD cbTstInfo,
                         CRYPT_DATA_BLOB* hash, FILETIME* time) {
    if (pbTstInfo == nullptr || cbTstInfo == 0 || hash == nullptr)
        return false;
    CRYPT_SEQUENCE_OF_ANY* info = nullptr;
    CRYPT_SEQUENCE_OF_ANY* imprint = nullptr;
    CRYPT_ALGORITHM_IDENTIFIER* algorithm = nullptr;
    CRYPT_DATA_BLOB* digest = nullptr;
    int* version = nullptr;
    FILETIME* genTime = nullptr;
    bool ok = false;
    DWORD size = 0;
    // The single-pass loop lets each failed step break out to the shared cleanup below, which
    // frees whatever was decoded so far.
    do {
        if (!DecodeObjectLocal(cbTstInfo, pbTstInfo, X509_SEQUENCE_OF_ANY, &size,
                               reinterpret_cast<void**>(&info), pdwError)) {
            break;
        }
        // At least five elements must exist, because element 4 is read below. This check, the size
        // check on the imprint and the algorithm comparison leave *pdwError as it was.
        if (info->cValue < 5)
            break;
        const CRYPT_DER_BLOB* v = info->rgValue;
        if (!DecodeObjectLocal(v[0].cbData, v[0].pbData, X509_INTEGER, &size,
                               reinterpret_cast<void**>(&version), pdwError)) {
            break;
        }
        if (!DecodeObjectLocal(v[2].cbData, v[2].pbData, X509_SEQUENCE_OF_ANY, &size,
                               reinterpret_cast<void**>(&imprint), pdwError)) {
            break;
        }
        if (imprint->cValue < 2)
            break;
        if (!DecodeObjectLocal(imprint->rgValue[0].cbData, imprint->rgValue[0].pbData,
                               X509_ALGORITHM_IDENTIFIER, &size,
                               reinterpret_cast<void**>(&algorithm), pdwError)) {
            break;
        }
        // Only this one algorithm identifier is accepted, so an imprint made with any other hash
        // gives failure.
        if (algorithm->pszObjId == nullptr ||
            std::strcmp(algorithm->pszObjId, "1.2.643.2.2.9") != 0) {
            break;
        }
        if (!DecodeObjectLocal(imprint->rgValue[1].cbData, imprint->rgValue[1].pbData,
                               X509_OCTET_STRING, &size, reinterpret_cast<void**>(&digest),
                               pdwError)) {
            break;
        }
        if (!DecodeObjectLocal(v[4].cbData, v[4].pbData, X509_CHOICE_OF_TIME, &size,
                               reinterpret_cast<void**>(&genTime), pdwError)) {
            break;
        }
        if (!DuplicateLocalBlob(digest, hash, pdwError))
            break;
        if (time != nullptr)
            *time = *genTime;
        ok = true;
    } while (false);
    // Runs on success and on every failure path, freeing each decoded structure; pointers that
    // were never set are still null.
    LocalFree(genTime);
    LocalFree(digest);
    LocalFree(algorithm);
    LocalFree(imprint);
    LocalFree(version);
    LocalFree(info);
    return ok;
}

// Hashes the data, then signs that hash with the certificate, each through a function loaded from
// the crypto library. Both outputs are copied into local buffers. If signing fails after hashing
// succeeded, *hash keeps its buffer, so the caller frees it in either case.
bool HashAndSign(const BYTE* data, DWORD length, PCCERT_CONTEXT cert, BYTE** hash,
                 DWORD* hashLength, BYTE** signature, DWORD* signatureLength, DWORD* code) {
    if (data == nullptr || hash == nullptr || hashLength == nullptr || signature == nullptr ||
        signatureLength == nullptr) {
        return false;
    }
    *hash = nullptr;
    *signature = nullptr;
    *hashLength = 0;
    *signatureLength = 0;
    // Starting at a nonzero result makes a missing library function count as failure.
    DWORD result = 1;
    auto hashFn = kv::platform::CryptoFunction<PFN_Hash>("Hash");
    if (hashFn != nullptr) {
        HGLOBAL block = nullptr;
        result = hashFn(data, length, &block);
        // A zero result whose block cannot be copied becomes an out-of-memory error. A block left
        // behind by a failing call is still freed.
        if (result == 0 && !TakeGlobal(block, hash, hashLength)) {
            result = ERROR_NOT_ENOUGH_MEMORY;
        } else if (result != 0 && block != nullptr) {
            GlobalFree(block);
        }
    }
    // Signing is attempted only after hashing succeeded, because it takes *hash and *hashLength as
    // its input.
    if (result == 0) {
        auto signFn = kv::platform::CryptoFunction<PFN_Sign>("Sign");
        result = 1;
        if (signFn != nullptr) {
            HGLOBAL block = nullptr;
            result = signFn(cert, *hash, *hashLength, FALSE, &block);
            if (result == 0 && !TakeGlobal(block, signature, signatureLength)) {
                result = ERROR_NOT_ENOUGH_MEMORY;
            } else if (result != 0 && block != nullptr) {
                GlobalFree(block);
            }
        }
    }
    if (code != nullptr)
        *code = result;
    return result == 0;
}
