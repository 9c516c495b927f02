// SPDX-License-Identifier: GPL-3.0-or-later
// CryptEncodeObject(Ex): the attribute encoders, DER with SET OF sorted.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypt_decode.h"
#include "platform/crypt_decoders.h"
#include "platform/memory.h"

using namespace kv::platform;
using namespace kv::platform::crypt;

namespace {

// A SET OF in DER: the encodings sorted as octet strings.
void PutSetOf(std::vector<BYTE>& out, std::vector<std::vector<BYTE>> items) {
    // Byte vectors compare lexicographically, so the encodings are ordered byte by byte, and an
    // encoding that is a prefix of another sorts first.
    std::sort(items.begin(), items.end());
    std::vector<BYTE> content;
    for (const auto& item : items)
        content.insert(content.end(), item.begin(), item.end());
    der::AppendElement(out, 0x31, content.data(), content.size());
}

// Writes SEQUENCE { OID, SET OF values }; an identifier that AppendOid rejects fails before any
// value is checked.
DWORD EncodeAttribute(const CRYPT_ATTRIBUTE& attribute, std::vector<BYTE>& out) {
    std::vector<BYTE> content;
    if (!der::AppendOid(content, attribute.pszObjId))
        return CRYPT_E_BAD_ENCODE;
    std::vector<std::vector<BYTE>> values;
    for (DWORD i = 0; i < attribute.cValue; ++i) {
        const CRYPT_ATTR_BLOB& value = attribute.rgValue[i];
        // Each value must be non-empty and exactly one complete DER element with nothing after it;
        // otherwise encoding fails with CRYPT_E_BAD_ENCODE.
        if (value.cbData == 0 || value.pbData == nullptr)
            return CRYPT_E_BAD_ENCODE;
        Der check;
        if (ReadOnly(value.pbData, value.cbData, check) != 0)
            return CRYPT_E_BAD_ENCODE;
        values.emplace_back(value.pbData, value.pbData + value.cbData);
    }
    PutSetOf(content, std::move(values));
    der::AppendElement(out, 0x30, content.data(), content.size());
    return 0;
}

DWORD Encode(LPCSTR type, const void* info, std::vector<BYTE>& out) {
    if (info == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Types are matched by pointer identity with the predefined constants; any other type gives
    // ERROR_FILE_NOT_FOUND.
    if (type == PKCS_ATTRIBUTE) {
        return EncodeAttribute(*static_cast<const CRYPT_ATTRIBUTE*>(info), out);
    }
    if (type == PKCS_ATTRIBUTES) {
        const auto& attrs = *static_cast<const CRYPT_ATTRIBUTES*>(info);
        std::vector<std::vector<BYTE>> items;
        // Each attribute is encoded on its own and the list is then sorted as a SET OF, so the
        // output order need not follow rgAttr.
        for (DWORD i = 0; i < attrs.cAttr; ++i) {
            std::vector<BYTE> item;
            if (DWORD code = EncodeAttribute(attrs.rgAttr[i], item))
                return code;
            items.push_back(std::move(item));
        }
        PutSetOf(out, std::move(items));
        return 0;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace

BOOL CryptEncodeObject(DWORD, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded) {
    if (pcbEncoded == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> out;
    if (DWORD code = Encode(lpszStructType, pvStructInfo, out))
        return Fail(code);
    // The required size is written before the buffer is checked, so both a size query (null
    // buffer) and an ERROR_MORE_DATA failure leave the needed count in *pcbEncoded.
    DWORD available = *pcbEncoded;
    *pcbEncoded = static_cast<DWORD>(out.size());
    if (pbEncoded == nullptr)
        return TRUE;
    if (available < out.size())
        return Fail(ERROR_MORE_DATA);
    std::memcpy(pbEncoded, out.data(), out.size());
    return TRUE;
}

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                         DWORD dwFlags, CRYPT_ENCODE_PARA*, void* pvEncoded, DWORD* pcbEncoded) {
    // Without the allocation flag the call goes to CryptEncodeObject, and pvEncoded is the
    // caller's buffer itself.
    if (!(dwFlags & CRYPT_ENCODE_ALLOC_FLAG)) {
        return CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo,
                                 static_cast<BYTE*>(pvEncoded), pcbEncoded);
    }
    if (pvEncoded == nullptr || pcbEncoded == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *static_cast<BYTE**>(pvEncoded) = nullptr;
    std::vector<BYTE> out;
    if (DWORD code = Encode(lpszStructType, pvStructInfo, out))
        return Fail(code);
    auto* block = static_cast<BYTE*>(LocalAlloc(0, out.size()));
    if (block == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(block, out.data(), out.size());
    *static_cast<BYTE**>(pvEncoded) = block;
    *pcbEncoded = static_cast<DWORD>(out.size());
    return TRUE;
}
