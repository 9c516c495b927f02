// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/com.h"

#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, while GCC defines __SANITIZE_ADDRESS__
// instead, which the #elif branch handles.
#define KV_ASAN 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#endif
#ifdef KV_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <cstring>
#include <set>
#include <string>

namespace {

// Bytes the allocator has handed out and not had back (the sanitizers keep their own count).
std::size_t AllocatedBytes() {
#ifdef KV_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    // glibc's uordblks counts bytes in use in the arenas and hblkhd counts bytes in separately
    // mapped blocks, so both are summed to count a block however glibc served it.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// Formats guid in braced form. 39 is the 38 characters of {8-4-4-4-12} (32 hex digits, four
// hyphens, two braces) plus the terminator, which StringFromGUID2 counts in its return value.
std::wstring Text(REFGUID guid) {
    OLECHAR buf[39];
    EXPECT_EQ(StringFromGUID2(guid, buf, 39), 39);
    return buf;
}

TEST(ComGuid, TextFormsRoundTripAndRejectMalformedTexts) {
    const GUID clsid = {
        0x6A1C2E90, 0x3B47, 0x4D85, {0x9E, 0x12, 0xC0, 0x7F, 0x5B, 0x38, 0xD2, 0xA4}};
    EXPECT_EQ(Text(clsid), L"{6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4}");
    EXPECT_EQ(Text(IID_IObjectSafety), L"{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
    EXPECT_EQ(Text(IID_IUnknown), L"{00000000-0000-0000-C000-000000000046}");

    GUID back{};
    EXPECT_EQ(CLSIDFromString(L"{6a1c2e90-3b47-4d85-9e12-c07f5b38d2a4}", &back), NOERROR);
    EXPECT_TRUE(IsEqualCLSID(back, clsid));

    LPOLESTR allocated = nullptr;
    // StringFromIID allocates the text itself, so it must be given back with CoTaskMemFree.
    ASSERT_EQ(StringFromIID(IID_IDispatch, &allocated), S_OK);
    EXPECT_STREQ(allocated, L"{00020400-0000-0000-C000-000000000046}");
    CoTaskMemFree(allocated);

    OLECHAR small[38];
    // 38 elements leave no room for the terminator, so formatting fails with 0 instead of
    // truncating.
    EXPECT_EQ(StringFromGUID2(clsid, small, 38), 0);

    const wchar_t* malformed[] = {
        L"",
        L"6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4",
        L"{6A1C2E90-3B47-4D85-9E12-C07F5B38D2A}",
        L"{6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4}x",
        L"{6A1C2E90-3B47-4D85-9E12-C07F5B38D2AG}",
        L"{6A1C2E90+3B47-4D85-9E12-C07F5B38D2A4}",
        L"{6A1C2E9",
    };
    for (const wchar_t* text : malformed) {
        // Starting from a non-null GUID shows that a failed parse overwrites the output with
        // IID_NULL rather than leaving it as it was.
        GUID guid = clsid;
        EXPECT_EQ(CLSIDFromString(text, &guid), CO_E_CLASSSTRING) << text;
        EXPECT_TRUE(IsEqualGUID(guid, IID_NULL)) << text;
    }
    EXPECT_EQ(CLSIDFromString(nullptr, &back), CO_E_CLASSSTRING);
}

TEST(ComGuid, CoCreateGuidMakesDistinctVersion4Identifiers) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 200; ++i) {
        GUID guid{};
        ASSERT_EQ(CoCreateGuid(&guid), S_OK);
        // The top nibble of Data3 is the version (4, random), and the two top bits of Data4[0]
        // must be 10, the RFC 4122 variant.
        EXPECT_EQ(guid.Data3 >> 12, 4);
        EXPECT_EQ(guid.Data4[0] & 0xC0, 0x80);
        std::wstring text = Text(guid);
        // Index 15 is the first hex digit of Data3: the brace is at 0, eight digits at 1 to 8, a
        // hyphen at 9, four digits at 10 to 13 and a hyphen at 14.
        EXPECT_EQ(text[15], L'4');
        GUID back{};
        ASSERT_EQ(CLSIDFromString(text.c_str(), &back), NOERROR);
        EXPECT_TRUE(back == guid);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(ComBstr, LengthPrefixInBytesPrecedesTheText) {
    BSTR text = SysAllocString(L"Подпись");
    ASSERT_NE(text, nullptr);
    std::uint32_t prefix = 0;
    // The 32-bit prefix sits in the four bytes before the returned pointer, and memcpy reads it
    // without assuming alignment.
    std::memcpy(&prefix, reinterpret_cast<BYTE*>(text) - 4, 4);
    // The prefix counts bytes, not characters, so 7 characters give 7 * sizeof(OLECHAR).
    EXPECT_EQ(prefix, 7 * sizeof(OLECHAR));
    EXPECT_EQ(SysStringLen(text), 7u);
    EXPECT_EQ(SysStringByteLen(text), 7 * sizeof(OLECHAR));
    EXPECT_EQ(text[7], L'\0');
    EXPECT_STREQ(text, L"Подпись");

    // The length, not a null character, ends the text.
    const OLECHAR withNull[] = {L'a', L'\0', L'b'};
    BSTR counted = SysAllocStringLen(withNull, 3);
    EXPECT_EQ(SysStringLen(counted), 3u);
    EXPECT_EQ(counted[2], L'b');
    // Index 3 is the terminator that AllocBytes appends after every counted text.
    EXPECT_EQ(counted[3], L'\0');

    // Reallocating from a part of itself copies before it frees.
    ASSERT_TRUE(SysReAllocString(&text, text + 3));
    EXPECT_STREQ(text, L"пись");
    EXPECT_EQ(SysStringLen(text), 4u);
    // A null source with length 2 gives two zeroed characters, so text[0] is L'\0' while the
    // length stays 2.
    ASSERT_TRUE(SysReAllocStringLen(&text, nullptr, 2));
    EXPECT_EQ(SysStringLen(text), 2u);
    EXPECT_EQ(text[0], L'\0');

    BSTR bytes = SysAllocStringByteLen("abc", 3);
    // A byte-length string keeps its exact byte count even when that is not a whole number of
    // OLECHARs.
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);

    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);

    // A length whose byte count does not fit the 32-bit prefix is refused, not wrapped.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
    // A zero length still yields a real, non-null BSTR that holds only its terminator.
    BSTR empty = SysAllocStringLen(nullptr, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);

    for (BSTR b : {text, counted, bytes, empty})
        SysFreeString(b);
}

// A stub whose Release only decrements, so it can live on the stack and the test can read refs
// after each clear.
class CountedDispatch : public IDispatch {
public:
    int refs = 1;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
};

TEST(ComVariant, ClearReleasesWhatTheValueOwnsAndNothingItReferences) {
    static_assert(sizeof(VARIANT) == 24);
    CountedDispatch object;
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(v.vt, VT_EMPTY);

    v.vt = VT_DISPATCH;
    v.pdispVal = &object;
    // This raises refs to 2, and clearing an owned VT_DISPATCH must bring it back to 1.
    object.AddRef();
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(v.vt, VT_EMPTY);

    IDispatch* referenced = &object;
    v.vt = VT_BYREF | VT_DISPATCH;
    // A by-reference dispatch is only borrowed, so clearing it must leave refs at 1.
    v.ppdispVal = &referenced;
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(object.refs, 1);

    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"owned");  // freed by the clear (the leak checker sees it)
    EXPECT_EQ(VariantClear(&v), S_OK);
    EXPECT_EQ(v.vt, VT_EMPTY);
    // A large text, so that its release shows in the allocator's count here too.
    constexpr UINT kChars = 4u << 20;
    const std::size_t before = AllocatedBytes();
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(nullptr, kChars);
    ASSERT_NE(v.bstrVal, nullptr);
    // GE rather than EQ, because the allocator adds its own overhead to the block.
    EXPECT_GE(AllocatedBytes(), before + kChars * sizeof(OLECHAR));
    EXPECT_EQ(VariantClear(&v), S_OK);
    // kChars is 4,194,304, so the bound before + kChars is at most half the bytes just freed when
    // OLECHAR is two or more bytes wide; this leaves room for unrelated allocations while still
    // proving the release.
    EXPECT_LT(AllocatedBytes(), before + kChars);

    v.vt = VT_ARRAY | VT_I4;
    v.parray = nullptr;
    // Arrays are refused before anything is freed, so a null parray is enough to reach that check.
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

}  // namespace
