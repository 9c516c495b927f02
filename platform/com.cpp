// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/com.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/char_codes.h"

// Equal when all four fields match, Data4 byte by byte.
bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

namespace {

// StringFromGUID2 needs one more unit than this for the terminator, so buffers are 39 units.
constexpr int kGuidTextLength = 38;  // braces, 32 digits, 4 dashes

// Writes the most significant digit first and advances out; HexDigitChar keeps the low four bits
// of each shift, so 0x1A with 2 digits writes '1' then 'A'.
void PutHex(LPOLESTR& out, unsigned long value, int digits) {
    for (int i = digits - 1; i >= 0; --i)
        *out++ = static_cast<OLECHAR>(kv::platform::HexDigitChar(value >> (4 * i)));
}

// Reads `digits` hexadecimal digits at `at`; false on anything else.
bool ReadHex(LPCOLESTR text, int at, int digits, unsigned long& value) {
    // Eight digits fit, since unsigned long holds at least 32 bits; a NUL stops the read like any
    // non-digit.
    value = 0;
    for (int i = 0; i < digits; ++i) {
        int d = kv::platform::HexDigitValue(text[at + i]);
        if (d < 0)
            return false;
        value = (value << 4) | static_cast<unsigned long>(d);
    }
    return true;
}

// Allocates exactly 39 units, so StringFromGUID2's size check always passes; the caller frees the
// text with CoTaskMemFree.
HRESULT AllocGuidText(REFGUID guid, LPOLESTR* out) {
    if (!out)
        return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidTextLength + 1) * sizeof(OLECHAR)));
    if (!*out)
        return E_OUTOFMEMORY;
    StringFromGUID2(guid, *out, kGuidTextLength + 1);
    return S_OK;
}

}  // namespace

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (!lpsz || cchMax < kGuidTextLength + 1)
        return 0;
    LPOLESTR out = lpsz;
    *out++ = L'{';
    PutHex(out, rguid.Data1, 8);
    *out++ = L'-';
    PutHex(out, rguid.Data2, 4);
    *out++ = L'-';
    PutHex(out, rguid.Data3, 4);
    *out++ = L'-';
    // The first two Data4 bytes form the fourth group; a dash comes before byte 2, which starts
    // the last group of twelve digits.
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            *out++ = L'-';
        PutHex(out, rguid.Data4[i], 2);
    }
    *out++ = L'}';
    *out = L'\0';
    return kGuidTextLength + 1;
}

HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz) {
    return AllocGuidText(rclsid, lplpsz);
}

HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) {
    return AllocGuidText(rclsid, lplpsz);
}

// Zeroes the output first, so every failure below leaves it zero.
HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (!pclsid)
        return E_INVALIDARG;
    *pclsid = GUID{};
    if (!lpsz)
        return CO_E_CLASSSTRING;
    // Finds a terminator inside the first 38 units before index 38 is read, so a short text is not
    // read past its end.
    for (int i = 0; i < kGuidTextLength; ++i)
        if (lpsz[i] == L'\0')
            return CO_E_CLASSSTRING;
    // Braces at 0 and 37, dashes at 9, 14, 19 and 24, and the terminator at 38, so trailing text
    // is rejected.
    if (lpsz[0] != L'{' || lpsz[9] != L'-' || lpsz[14] != L'-' || lpsz[19] != L'-' ||
        lpsz[24] != L'-' || lpsz[37] != L'}' || lpsz[38] != L'\0')
        return CO_E_CLASSSTRING;
    GUID guid{};
    unsigned long value = 0;
    if (!ReadHex(lpsz, 1, 8, value))
        return CO_E_CLASSSTRING;
    guid.Data1 = static_cast<DWORD>(value);
    if (!ReadHex(lpsz, 10, 4, value))
        return CO_E_CLASSSTRING;
    guid.Data2 = static_cast<WORD>(value);
    if (!ReadHex(lpsz, 15, 4, value))
        return CO_E_CLASSSTRING;
    guid.Data3 = static_cast<WORD>(value);
    // Start of each Data4 byte: 20 and 22, then past the dash at 24 every two units from 25.
    static const int kByteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(lpsz, kByteAt[i], 2, value))
            return CO_E_CLASSSTRING;
        guid.Data4[i] = static_cast<BYTE>(value);
    }
    *pclsid = guid;
    return NOERROR;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) {
    return CLSIDFromString(lpsz, lpiid);
}

// Loops until all 16 bytes arrive, since getrandom may return fewer; it retries on EINTR and fails
// on any other error.
HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid)
        return E_INVALIDARG;
    BYTE bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return E_FAIL;
        }
        got += static_cast<std::size_t>(n);
    }
    GUID guid{};
    guid.Data1 = static_cast<DWORD>(bytes[0]) << 24 | static_cast<DWORD>(bytes[1]) << 16 |
                 static_cast<DWORD>(bytes[2]) << 8 | bytes[3];
    guid.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
    // Sets the top four bits of Data3 to 4 (version 4) and keeps the rest random.
    guid.Data3 = static_cast<WORD>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
    std::memcpy(guid.Data4, bytes + 8, 8);
    // Sets the top two bits of the first Data4 byte to 10, the RFC 4122 variant.
    guid.Data4[0] = static_cast<BYTE>((guid.Data4[0] & 0x3F) | 0x80);
    *pguid = guid;
    return S_OK;
}

// A request of 0 asks malloc for 1 byte, so a zero-size request gets a real block rather than
// possibly null.
LPVOID CoTaskMemAlloc(SIZE_T cb) {
    return std::malloc(cb ? cb : 1);
}

void CoTaskMemFree(LPVOID pv) {
    std::free(pv);
}
