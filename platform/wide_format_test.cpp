// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wide_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The va_list is copied before measuring because a va_list can be walked only once; the copy is
// spent on _vscwprintf and the original on _vsnwprintf. A rejected format (-1) becomes the marker
// "<rejected>", so tests can compare rejections as plain text.
std::wstring WideFormat(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list measure;
    va_copy(measure, ap);
    int n = _vscwprintf(format, measure);
    va_end(measure);
    std::wstring out;
    if (n >= 0) {
        // One extra unit is allocated because _vsnwprintf writes at most count - 1 units plus a
        // terminator; sizing the buffer to n would lose the last unit.
        out.resize(static_cast<std::size_t>(n) + 1);
        int written = _vsnwprintf(out.data(), out.size(), format, ap);
        EXPECT_EQ(written, n);
        // Trims the terminator slot so the string's length equals the measured length.
        out.resize(static_cast<std::size_t>(n));
    } else {
        out = L"<rejected>";
    }
    va_end(ap);
    return out;
}

// The 8-bit twin of WideFormat, with the same measure-then-write order and the same rejection
// marker.
std::string NarrowFormat(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list measure;
    va_copy(measure, ap);
    int n = _vscprintf(format, measure);
    va_end(measure);
    std::string out;
    if (n >= 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        int written = _vsnprintf(out.data(), out.size(), format, ap);
        EXPECT_EQ(written, n);
        out.resize(static_cast<std::size_t>(n));
    } else {
        out = "<rejected>";
    }
    va_end(ap);
    return out;
}

const wchar_t kCyrillic[] = {0x0416, 0x0401, 0};  // ЖЁ

TEST(WideFormatTest, TextArgumentsFollowTheSystemConvention) {
    EXPECT_EQ(WideFormat(L"[%s|%ls]", kCyrillic, L"ab"), std::wstring(L"[") + kCyrillic + L"|ab]");
    EXPECT_EQ(WideFormat(L"%hs/%S", "\xC6", "x"), (std::wstring{0x0416, L'/', L'x'}));
    EXPECT_EQ(WideFormat(L"%c%hc%C", 0x0416, 'a', '\xA8'), (std::wstring{0x0416, L'a', 0x0401}));
    // "%5s" pads "ab" on the left with 3 spaces to width 5, "%-4s" pads "c" on the right to width
    // 4, and "%.1s" keeps only the first unit of kCyrillic.
    EXPECT_EQ(WideFormat(L"%5s|%-4s|%.1s", L"ab", L"c", kCyrillic),
              std::wstring(L"   ab|c   |") + wchar_t(0x0416));
    EXPECT_EQ(WideFormat(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)");
    // A surrogate pair passes through as two units.
    const wchar_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(WideFormat(L"%s", pair), std::wstring(pair));

    EXPECT_EQ(NarrowFormat("[%s|%hs]", "a", "b"), "[a|b]");
    EXPECT_EQ(NarrowFormat("%ls %S %ws", kCyrillic, kCyrillic, L"x"), "\xC6\xA8 \xC6\xA8 x");
    // The test expects the unit given to "%C" to come out as '?' in the 8-bit text.
    EXPECT_EQ(NarrowFormat("%lc%C%c", 0x0416, 0x4E2D, 'z'), "\xC6?z");
    EXPECT_EQ(NarrowFormat("%s", static_cast<const char*>(nullptr)), "(null)");
}

// Small sizes truncate as in C: "%hd" of 70000 gives 70000 - 65536 = 4464, and "%hhu" of 257 gives
// 257 - 256 = 1. "%.*d" with 3 and 5 pads the digits to precision 3, giving "005".
TEST(WideFormatTest, NumbersUseWindowsSizes) {
    struct Case {
        std::string got, expected;
    } cases[] = {
        {NarrowFormat("%ld", static_cast<std::int32_t>(-5)), "-5"},
        {NarrowFormat("%lu", static_cast<std::uint32_t>(4000000000u)), "4000000000"},
        {NarrowFormat("%lld %I64d", -1LL, 1LL << 40), "-1 1099511627776"},
        {NarrowFormat("%I64u %I32u %Iu", ~0ULL, 7u, static_cast<std::size_t>(9)),
         "18446744073709551615 7 9"},
        {NarrowFormat("%zu %hd %hhu", static_cast<std::size_t>(12), 70000, 257), "12 4464 1"},
        {NarrowFormat("%08X|%x|%#o|%+d|% d", 0xBEEFu, 255u, 8u, 3, 4), "0000BEEF|ff|010|+3| 4"},
        {NarrowFormat("%*d|%-*d|%.*d", 4, 1, 3, 2, 3, 5), "   1|2  |005"},
        {NarrowFormat("%.2f %e %g", 3.14159, 1000.0, 0.5), "3.14 1.000000e+03 0.5"},
        {NarrowFormat("%p", reinterpret_cast<void*>(0xABC)), "0000000000000ABC"},
        {NarrowFormat("100%%"), "100%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
    EXPECT_EQ(WideFormat(L"%d-%lu-%I64d", -7, static_cast<std::uint32_t>(8), 9LL), L"-7-8-9");
}

TEST(WideFormatTest, RejectedFormats) {
    int sink = 0;
    // "abc%" ends on a bare percent sign; "%l" and "%I64" have a size but no conversion; the huge
    // width is rejected as well.
    for (const char* bad : {"%n", "%y", "abc%", "%l", "%I64", "%99999999999d"})
        EXPECT_EQ(NarrowFormat(bad, &sink), "<rejected>") << bad;
    EXPECT_EQ(WideFormat(L"%n", &sink), L"<rejected>");
    // A conversion character outside ASCII is unknown and is rejected.
    EXPECT_EQ(WideFormat(L"%\x0416"), L"<rejected>");
    // The sink still being 0 shows that "%n" is rejected without ever writing through its pointer.
    EXPECT_EQ(sink, 0);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(_snprintf(buffer, sizeof buffer, "%q"), -1);
    // After a rejection with count > 0, the buffer must hold an empty text.
    EXPECT_EQ(buffer[0], '\0');
}

TEST(WideFormatTest, BoundedOutputTruncatesAndTerminates) {
    char small[4];
    // The answer is the full length, 6, while only 3 characters and a terminator fit in the 4-byte
    // buffer.
    EXPECT_EQ(_snprintf(small, sizeof small, "%s", "abcdef"), 6);
    EXPECT_STREQ(small, "abc");
    wchar_t wide[3];
    EXPECT_EQ(_snwprintf(wide, 3, L"%d", 12345), 5);
    EXPECT_EQ(std::wstring(wide), L"12");
    // A null buffer with count 0 only measures.
    EXPECT_EQ(_snprintf(nullptr, 0, "%d", 42), 2);
    EXPECT_EQ(_scprintf("%s%s", "ab", "c"), 3);
    EXPECT_EQ(_scwprintf(L"%s", L"abcd"), 4);
}

}  // namespace
