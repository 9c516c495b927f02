// SPDX-License-Identifier: GPL-3.0-or-later
// CryptDecodeObject(Ex): the structure measured, then written into the caller's buffer or a
// LocalAlloc block.
#include "platform/crypt_decode.h"

#include <algorithm>

#include "platform/crypt_decoders.h"
#include "platform/memory.h"

using namespace kv::platform::crypt;

namespace {

// Measures, then writes the structure into buffer when it is large enough.
DWORD DecodeInto(LPCSTR type, const BYTE* encoded, DWORD size, void* buffer, DWORD* bufferSize) {
    // An unknown structure type fails before the input is looked at.
    Decoder decoder = FindDecoder(type);
    if (decoder == nullptr)
        return ERROR_FILE_NOT_FOUND;
    if (encoded == nullptr || size == 0)
        return CRYPT_E_ASN1_EOD;
    Der top;
    // The top element is parsed once, and both decoder passes below reuse it.
    if (DWORD code = ReadOnly(encoded, size, top))
        return code;
    // The first pass runs over a Flat with no buffer, whose Used() gives the bytes the structure
    // needs.
    Flat measure(nullptr, 0);
    if (DWORD code = decoder(top, measure))
        return code;
    // At least one byte is reported, so CryptDecodeObjectEx never asks LocalAlloc for an empty
    // block.
    size_t needed = std::max<size_t>(measure.Used(), 1);
    if (needed > 0xFFFFFFFFu)
        return CRYPT_E_ASN1_LARGE;
    DWORD available = *bufferSize;
    *bufferSize = static_cast<DWORD>(needed);
    if (buffer == nullptr)
        return 0;
    if (available < needed)
        return ERROR_MORE_DATA;
    Flat write(static_cast<BYTE*>(buffer), needed);
    return decoder(top, write);
}

}  // namespace

BOOL CryptDecodeObject(DWORD, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, DWORD,
                       void* pvStructInfo, DWORD* pcbStructInfo) {
    if (pcbStructInfo == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD code = DecodeInto(lpszStructType, pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
    if (code != 0)
        return Fail(code);
    return TRUE;
}

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, CRYPT_DECODE_PARA*, void* pvStructInfo,
                         DWORD* pcbStructInfo) {
    // Without the flag, pvStructInfo is the buffer itself, and the plain call handles it.
    if (!(dwFlags & CRYPT_DECODE_ALLOC_FLAG)) {
        return CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags,
                                 pvStructInfo, pcbStructInfo);
    }
    if (pvStructInfo == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *static_cast<void**>(pvStructInfo) = nullptr;
    DWORD size = 0;
    // A size query, then an exact allocation, then a second full decode into that block.
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags,
                           nullptr, &size)) {
        return FALSE;
    }
    void* block = LocalAlloc(LMEM_ZEROINIT, size);
    if (block == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, block,
                           &size)) {
        // Read before LocalFree, so the code reported is the decoder's.
        DWORD code = GetLastError();
        LocalFree(block);
        return Fail(code);
    }
    *static_cast<void**>(pvStructInfo) = block;
    // The size pointer is optional on this path.
    if (pcbStructInfo != nullptr)
        *pcbStructInfo = size;
    return TRUE;
}
