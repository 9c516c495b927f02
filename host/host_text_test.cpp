// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/host_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HostTextTest, Utf8ToAnsiMapsToCodePage1251) {
    struct Case {
        std::string utf8;
        std::string ansi;
    } cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xCF\xF0\xE8\xE2\xE5\xF2"},  // Привет
        {"\xE2\x82\xAC", "\x88"},      // the euro sign is in the code page
        {"\xE4\xB8\xAD", "?"},         // a CJK character is not: default character
        {"\xD0\xB5\xCC\x88", "\xB8"},  // е + combining diaeresis -> ё
        {std::string("a\0b", 3), std::string("a\0b", 3)},  // every converted byte is kept
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToAnsi(c.utf8.data(), c.utf8.size()), c.ansi) << c.utf8;
    EXPECT_EQ(Utf8ToAnsi("", 0), "");
}

// The shortcut for characters the code page holds exactly gives the text and the lost flag of
// the conversion through the wide text, for every unit alone and for texts mixing every kind of
// piece: ASCII runs around the word and chunk sizes, exact characters, characters without a
// byte, compositions, invalid UTF-8 (stray, cut and overlong sequences, surrogates), NUL.
TEST(HostTextTest, ExactCharactersConvertLikeTheWidePath) {
    auto both = [](const std::string& utf8) {
        bool fastLost = false, wideLost = false;
        std::string fast = Utf8ToAnsi(std::string(utf8), &fastLost);
        std::string wide = Utf8ToAnsiThroughWide(std::string(utf8), &wideLost);
        EXPECT_EQ(fast, wide) << testing::PrintToString(utf8.substr(0, 64));
        EXPECT_EQ(fastLost, wideLost) << testing::PrintToString(utf8.substr(0, 64));
        return fast;
    };
    auto utf8Of = [](unsigned u) {
        std::string out;
        if (u < 0x80) {
            out += static_cast<char>(u);
        } else if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
        return out;
    };
    std::vector<std::string> pieces;
    for (unsigned b = 0; b < 0x100; ++b)
        pieces.push_back(std::string(1, static_cast<char>(b)));  // every byte value alone
    std::string everyUnit;
    for (unsigned u = 1; u < 0x10000; ++u) {
        // Surrogates too: encoded as three bytes, they are no valid UTF-8.
        const std::string one = utf8Of(u);
        both(one);
        both("a" + one + "b");
        everyUnit += one;
        if (u >= 0x80 && (u < 0x0500 || (u >= 0x2010 && u < 0x2130)))
            pieces.push_back(one);  // the code page's units and their neighbours
    }
    both(everyUnit);
    for (const char* odd : {"\x80",
                            "\xBF",
                            "\xC0\x80",
                            "\xC1\xBF",
                            "\xE0\x80\x80",
                            "\xED\xA0\x80",
                            "\xED\xBF\xBF",
                            "\xF0\x9F\x98\x80",
                            "\xF4\x90\x80\x80",
                            "\xFE",
                            "\xFF",
                            "\xD0",
                            "\xE2\x84",
                            "\xCC\x88",
                            "\xCD\x81",
                            "\xD0\xB5\xCC\x88",
                            "\xD0\x98\xCC\x86",
                            "e\xCC\x81",
                            "q\xCC\x81",
                            "\xD0\x96\x80"})
        pieces.push_back(odd);
    pieces.push_back(std::string(7, 'x'));
    pieces.push_back(std::string(8, 'y'));
    pieces.push_back(std::string(9, 'z'));
    pieces.push_back(std::string(16 * 1024 - 1, 'A'));  // around the conversion's chunk
    pieces.push_back(std::string(16 * 1024 + 1, 'B'));
    pieces.push_back(std::string("\0", 1));
    unsigned seed = 2026;
    for (int text = 0; text < 400; ++text) {
        std::string utf8;
        const int count = 1 + text % 40;
        for (int i = 0; i < count; ++i) {
            seed = seed * 1103515245u + 12345u;
            utf8 += pieces[(seed >> 8) % pieces.size()];
        }
        both(utf8);
    }
    // A long text of exact characters with an ASCII byte between some: all through the shortcut.
    std::string cyrillic;
    for (int i = 0; i < 100000; ++i)
        cyrillic += i % 7 == 0 ? std::string("<") : utf8Of(0x0410 + i % 64);
    EXPECT_EQ(both(cyrillic).size(), 100000u);
}

TEST(HostTextTest, AnsiToUtf8RoundTripsAndStopsAtNul) {
    EXPECT_EQ(AnsiToUtf8("\xCF\xF0\xE8\xE2\xE5\xF2"),
              "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82");
    EXPECT_EQ(AnsiToUtf8(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(AnsiToUtf8(""), "");
}

TEST(HostTextTest, ReplaceAllTextDoesNotReplaceInsertedText) {
    struct Case {
        const char *text, *what, *with, *expected;
    } cases[] = {
        {"a\\b", "\\", "\\\\", "a\\\\b"}, {"--x--y", "--", "", "xy"}, {"aaa", "a", "aa", "aaaaaa"},
        {"abc", "", "z", "abc"},          {"", "a", "b", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceAllText(c.text, c.what, c.with), c.expected);
}

TEST(HostTextTest, TextEqualsInsensitiveFoldsAsciiLettersOnly) {
    EXPECT_TRUE(TextEqualsInsensitive("SignHash", "SIGNHASH"));
    EXPECT_TRUE(TextEqualsInsensitive("signdatacades_bes", "SignDataCAdES_BES"));
    EXPECT_FALSE(TextEqualsInsensitive("SignHash", "SignHash2"));
    EXPECT_FALSE(TextEqualsInsensitive("\xC0", "\xE0"));  // Cyrillic А and а are not folded
    EXPECT_FALSE(TextEqualsInsensitive("[", "{"));        // nor neighbours of the letters
}

TEST(HostTextTest, TrimTextRemovesTheSetAtBothEnds) {
    const std::string blanks = " \r\n\t";
    EXPECT_EQ(TrimText("  abc def\r\n", blanks), "abc def");
    EXPECT_EQ(TrimText(" \r\n\t ", blanks), "");
    EXPECT_EQ(TrimText("", blanks), "");
    EXPECT_EQ(TrimText("x", blanks), "x");
}

}  // namespace
