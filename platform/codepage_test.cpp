// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/last_error.h"

namespace {

// Measures with an output size of 0, then converts into a buffer of exactly that size; a result of
// 0 (failure or empty input) skips the second call, so used then reflects the measuring call only.
std::string ToAnsi(const std::wstring& w, DWORD flags = 0, BOOL* used = nullptr,
                   const char* defaultChar = nullptr) {
    int n = WideCharToMultiByte(CP_ACP, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                defaultChar, used);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, flags, w.data(), static_cast<int>(w.size()), out.data(), n,
                            defaultChar, used);
    return out;
}

std::wstring FromCodePage(UINT cp, const std::string& s, DWORD flags = 0) {
    int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (n > 0)
        MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// UTF-8 requires both default-character arguments to be null, so this helper takes none.
std::string ToUtf8(const std::wstring& w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

// Bytes 1 to 255 go in, so a byte b lands at index b - 1: 0xC0 is at 0xBF.
TEST(CodePageTest, Windows1251RoundTripsEveryByte) {
    EXPECT_EQ(GetACP(), 1251u);
    std::string all;
    for (int b = 1; b < 256; ++b)
        all += static_cast<char>(b);
    std::wstring wide = FromCodePage(CP_ACP, all);
    ASSERT_EQ(wide.size(), all.size());
    EXPECT_EQ(wide[0xC0 - 1], 0x0410);  // А
    EXPECT_EQ(wide[0xFF - 1], 0x044F);  // я
    EXPECT_EQ(wide[0xA8 - 1], 0x0401);  // Ё
    EXPECT_EQ(wide[0xB9 - 1], 0x2116);  // №
    EXPECT_EQ(wide[0x88 - 1], 0x20AC);  // €
    // Starts TRUE so the check proves the conversion cleared the flag rather than left it alone.
    BOOL used = TRUE;
    EXPECT_EQ(ToAnsi(wide, 0, &used), all);
    EXPECT_FALSE(used);
}

TEST(CodePageTest, BestFitAndDefaultCharacter) {
    struct Case {
        std::wstring in;
        DWORD flags;
        const char* defaultChar;
        std::string out;
        bool usedDefault;
    } cases[] = {
        {{0x00E9, 0x00C7, 0x0141}, 0, nullptr, "eCL", false},  // Latin best fit
        {{0x00E9}, WC_NO_BEST_FIT_CHARS, nullptr, "?", true},  // best fit off
        {{0x4E2D, L'x'}, 0, nullptr, "?x", true},              // no stand-in
        {{0x4E2D}, 0, "*", "*", true},                         // caller's default char
        {{0xD83D, 0xDE00}, 0, nullptr, "?", true},             // one pair, one '?'
        {{0xFF21, 0x2003}, 0, nullptr, "A ", false},           // full-width, em space
        {{0x0418, 0x0306}, 0, nullptr, "\xC8?", true},         // no composite check
        {{0x0418, 0x0306, 0x0435, 0x0308}, WC_COMPOSITECHECK, nullptr, "\xC9\xB8", false},
        {{0x0065, 0x0301}, WC_COMPOSITECHECK, nullptr, "e", false},  // é, then best fit
        {{L'q', 0x0301}, WC_COMPOSITECHECK | WC_DEFAULTCHAR, nullptr, "?", true},
        {{L'q', 0x0301}, WC_COMPOSITECHECK | WC_DISCARDNS, nullptr, "q", false},
        {{L'q', 0x0301}, WC_COMPOSITECHECK, nullptr, "q?", true},
    };
    for (const Case& c : cases) {
        // Starts at 7, neither TRUE nor FALSE, so the test sees whether the call wrote the flag;
        // it compares against FALSE because any nonzero BOOL counts as true. In the table, a
        // surrogate pair is one character and gets one '?'; И with a breve composes to Й (C9) and
        // е with a diaeresis to ё (B8); é composes but is absent from the code page, so best fit
        // gives e.
        BOOL used = 7;
        EXPECT_EQ(ToAnsi(c.in, c.flags, &used, c.defaultChar), c.out) << c.out;
        EXPECT_EQ(used != FALSE, c.usedDefault) << c.out;
    }
}

TEST(CodePageTest, Utf8BothDirections) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    } valid[] = {
        {"a", {L'a'}},
        {"\xD0\x9F", {0x041F}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {std::string("x\0y", 3), {L'x', 0, L'y'}},
    };
    for (const Case& c : valid) {
        // The embedded NUL survives both ways because the length is explicit rather than -1.
        EXPECT_EQ(FromCodePage(CP_UTF8, c.utf8), c.wide);
        EXPECT_EQ(ToUtf8(c.wide), c.utf8);
    }
    // Ill-formed input does not fail: each bad piece becomes U+FFFD.
    struct Bad {
        std::string utf8;
        std::wstring wide;
    } bad[] = {
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"a\xE2\x82", {L'a', 0xFFFD}},
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xFF", {0xFFFD}},
    };
    // An overlong C0 AF gives two replacements, a truncated E2 82 one, an encoded surrogate ED A0
    // 80 three, a byte FF one.
    for (const Bad& c : bad)
        EXPECT_EQ(FromCodePage(CP_UTF8, c.utf8), c.wide);
    // With MB_ERR_INVALID_CHARS the measuring call answers 0, so the helper returns empty and the
    // reason is left in GetLastError.
    EXPECT_EQ(FromCodePage(CP_UTF8, "\xFF", MB_ERR_INVALID_CHARS), L"");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // A lone low surrogate is written as the three UTF-8 bytes of U+FFFD.
    EXPECT_EQ(ToUtf8(std::wstring{0xDC00}), "\xEF\xBF\xBD");
}

TEST(CodePageTest, WindowsCallShape) {
    // -1 converts and counts the terminator.
    wchar_t wide[8];
    // With -1 the NUL is converted and counted: "ab" answers 3.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "ab", -1, wide, 8), 3);
    EXPECT_EQ(wide[2], L'\0');
    char narrow[8];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ab", -1, narrow, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(narrow, "ab");

    // Each entry must answer 0 and leave its specific error: output too small, count 0, null
    // input, MB_PRECOMPOSED or WC_COMPOSITECHECK with UTF-8, an unsupported code page (437), a
    // default character with UTF-8.
    struct Failure {
        std::function<int()> call;
        DWORD error;
    } failures[] = {
        {[&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 3, wide, 2); },
         ERROR_INSUFFICIENT_BUFFER},
        {[&] { return MultiByteToWideChar(CP_ACP, 0, "abc", 0, wide, 8); },
         ERROR_INVALID_PARAMETER},
        {[&] { return MultiByteToWideChar(CP_ACP, 0, nullptr, 3, wide, 8); },
         ERROR_INVALID_PARAMETER},
        {[&] { return MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 8); },
         ERROR_INVALID_FLAGS},
        {[&] { return MultiByteToWideChar(437, 0, "a", 1, wide, 8); }, ERROR_INVALID_PARAMETER},
        {[&] { return WideCharToMultiByte(CP_ACP, 0, L"abc", 3, narrow, 2, nullptr, nullptr); },
         ERROR_INSUFFICIENT_BUFFER},
        {[&] { return WideCharToMultiByte(CP_ACP, 0, L"abc", 0, narrow, 8, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {[&] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 8, "?", nullptr); },
         ERROR_INVALID_PARAMETER},
        {[&] {
             return WideCharToMultiByte(CP_UTF8, WC_COMPOSITECHECK, L"a", 1, narrow, 8, nullptr,
                                        nullptr);
         },
         ERROR_INVALID_FLAGS},
    };
    for (const Failure& f : failures) {
        // Clears the error first so a value left by an earlier call cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(f.call(), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(f.error));
    }
}

TEST(CodePageTest, CaseAndSpaceIgnoreTheLocale) {
    struct Case {
        wchar_t lower, upper;
    } pairs[] = {
        {L'a', L'A'},     {L'z', L'Z'},     {0x00E9, 0x00C9}, {0x00FF, 0x0178}, {0x0101, 0x0100},
        {0x0142, 0x0141}, {0x017E, 0x017D}, {0x03B1, 0x0391}, {0x0430, 0x0410}, {0x044F, 0x042F},
        {0x0451, 0x0401}, {0x045F, 0x040F}, {0x0491, 0x0490}, {0x04E9, 0x04E8},
    };
    // Each pair must map both ways and be a fixed point in its own case; ÿ maps to Ÿ at 0x0178,
    // outside Latin-1.
    for (const Case& c : pairs) {
        EXPECT_EQ(WideToUpper(c.lower), c.upper) << std::hex << static_cast<unsigned>(c.lower);
        EXPECT_EQ(WideToLower(c.upper), c.lower) << std::hex << static_cast<unsigned>(c.upper);
        EXPECT_EQ(WideToUpper(c.upper), c.upper);
        EXPECT_EQ(WideToLower(c.lower), c.lower);
    }
    // ß and ÷ have no single-unit counterpart, and 0x4E2D is outside the mapped scripts.
    for (wchar_t same : {L'1', L'_', wchar_t(0x00DF), wchar_t(0x00F7), wchar_t(0x4E2D)}) {
        EXPECT_EQ(WideToUpper(same), same);
        EXPECT_EQ(WideToLower(same), same);
    }
    for (wchar_t sp : {L' ', L'\t', L'\n', L'\r', L'\v', L'\f', wchar_t(0xA0), wchar_t(0x3000)})
        EXPECT_TRUE(WideIsSpace(sp));
    // The zero-width space is not white space here.
    for (wchar_t no : {L'a', L'0', wchar_t(0), wchar_t(0x200B), wchar_t(0x0410)})
        EXPECT_FALSE(WideIsSpace(no));
    EXPECT_TRUE(WideIsDigit(L'7'));
    // Only ASCII digits count; the Arabic-Indic digit three does not.
    EXPECT_FALSE(WideIsDigit(wchar_t(0x0663)));
    EXPECT_EQ(WideLength(L"abc"), 3);
    EXPECT_EQ(WideLength(nullptr), 0);
}

}  // namespace
