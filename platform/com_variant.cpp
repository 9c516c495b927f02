// SPDX-License-Identifier: GPL-3.0-or-later
// BSTR and VARIANT.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com.h"

namespace {

using Prefix = std::uint32_t;

// The block holds the prefix, the bytes and a null character; the text starts right after the
// prefix, which keeps it aligned for OLECHAR.
static_assert(sizeof(Prefix) % alignof(OLECHAR) == 0);

// The prefix sits just before the text, so this pointer is also the start of the malloc block that
// SysFreeString frees.
Prefix* PrefixOf(BSTR text) {
    return reinterpret_cast<Prefix*>(reinterpret_cast<BYTE*>(text) - sizeof(Prefix));
}

// A new BSTR of `bytes` bytes copied from `data` (zero when data is null).
BSTR AllocBytes(const void* data, std::size_t bytes) {
    constexpr std::size_t kOverhead = sizeof(Prefix) + sizeof(OLECHAR);
    // Subtracting from the maximum avoids the overflow that bytes + kOverhead could cause and
    // keeps the byte count within the 32-bit prefix; for example, 0xFFFFFFFF bytes are refused
    // here.
    if (bytes > std::numeric_limits<Prefix>::max() - kOverhead)
        return nullptr;
    auto* block = static_cast<BYTE*>(std::malloc(bytes + kOverhead));
    if (!block)
        return nullptr;
    Prefix length = static_cast<Prefix>(bytes);
    std::memcpy(block, &length, sizeof length);
    BYTE* text = block + sizeof(Prefix);
    if (data)
        std::memcpy(text, data, bytes);
    else
        std::memset(text, 0, bytes);
    // The terminator follows the counted bytes even when their number is odd, as it can be from
    // SysAllocStringByteLen.
    std::memset(text + bytes, 0, sizeof(OLECHAR));
    return reinterpret_cast<BSTR>(text);
}

BSTR AllocChars(const OLECHAR* text, std::size_t count) {
    // Dividing instead of multiplying catches overflow: with a two-byte OLECHAR, any count above
    // 0x7FFFFFFF is refused.
    if (count > std::numeric_limits<Prefix>::max() / sizeof(OLECHAR))
        return nullptr;
    return AllocBytes(text, count * sizeof(OLECHAR));
}

// Counts characters up to the terminator, so the text must be null-terminated.
std::size_t Length(const OLECHAR* text) {
    std::size_t n = 0;
    while (text[n] != L'\0')
        ++n;
    return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (!psz)
        return nullptr;
    return AllocChars(psz, Length(psz));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    return AllocChars(strIn, ui);
}

BSTR SysAllocStringByteLen(LPCSTR psz, UINT ui) {
    return AllocBytes(psz, ui);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
    if (!pbstr)
        return FALSE;
    // The new text may be part of the old one: copy before freeing.
    BSTR fresh = psz ? AllocChars(psz, Length(psz)) : AllocChars(nullptr, 0);
    // On allocation failure, *pbstr is left untouched and still belongs to the caller.
    if (!fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len) {
    if (!pbstr)
        return FALSE;
    BSTR fresh = AllocChars(psz, len);
    if (!fresh)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstrString) {
    if (bstrString)
        std::free(PrefixOf(bstrString));
}

UINT SysStringLen(BSTR pbstr) {
    // The byte count is divided by the character size, so an odd byte length rounds down.
    return pbstr ? *PrefixOf(pbstr) / sizeof(OLECHAR) : 0;
}

UINT SysStringByteLen(BSTR bstr) {
    return bstr ? *PrefixOf(bstr) : 0;
}

void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg)
        return;
    // Zeroing the whole union drops stale pointers, so a repeated VariantClear frees nothing.
    std::memset(pvarg, 0, sizeof *pvarg);
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg)
        return E_INVALIDARG;
    // The variant is returned unchanged with DISP_E_BADVARTYPE, before any member is released.
    if (pvarg->vt & VT_ARRAY)
        return DISP_E_BADVARTYPE;
    // By-reference values only point at storage owned elsewhere, so nothing is freed or released
    // for them.
    if (!(pvarg->vt & VT_BYREF)) {
        switch (pvarg->vt) {
            case VT_BSTR:
                SysFreeString(pvarg->bstrVal);
                break;
            case VT_DISPATCH:
                if (pvarg->pdispVal)
                    pvarg->pdispVal->Release();
                break;
            case VT_UNKNOWN:
                if (pvarg->punkVal)
                    pvarg->punkVal->Release();
                break;
            default:
                break;
        }
    }
    VariantInit(pvarg);
    return S_OK;
}
