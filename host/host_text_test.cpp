#include "host/host_text.h"

#include <gtest/gtest.h>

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
