// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/version.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "updater/updater_test_support.h"

namespace {

TEST(SplitVersion, ComponentsBetweenDots) {
    struct Case {
        const char* text;
        std::vector<std::string> parts;
    };
    // A final dot adds no part but a leading one does, so "." gives one empty part and ".." two.
    const Case cases[] = {
        {"", {}},
        {"2", {"2"}},
        {"2.2.0.0", {"2", "2", "0", "0"}},
        {"2.2.", {"2", "2"}},
        {"2..0", {"2", "", "0"}},
        {".", {""}},
        {"..", {"", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SplitVersion(c.text), c.parts) << '"' << c.text << '"';
}

TEST(ParseVersionNumber, BaseZeroWithinThirtyTwoBits) {
    struct Case {
        const char* text;
        int result;
        std::int32_t value;
    };
    // Results 0 to 3 are kVersionNumberOk, Overflow, Underflow and Invalid; "08" and "09" are
    // invalid because the leading 0 selects octal and strtoll stops before the 8 or 9, leaving a
    // trailing character.
    const Case cases[] = {
        {"0", 0, 0},
        {"17", 0, 17},
        {" 17", 0, 17},
        {"+5", 0, 5},
        {"-5", 0, -5},
        {"0x1F", 0, 31},
        {"0X1f", 0, 31},
        {"010", 0, 8},
        {"00", 0, 0},
        {"2147483647", 0, 2147483647},
        {"-2147483648", 0, INT32_MIN},
        {"0x7FFFFFFF", 0, 2147483647},
        // Past 32 bits, even where long is wider.
        {"2147483648", 1, 0},
        {"0xFFFFFFFF", 1, 0},
        {"99999999999999999999999", 1, 0},
        {"-2147483649", 2, 0},
        {"-99999999999999999999999", 2, 0},
        {"", 3, 0},
        {"08", 3, 0},
        {"09", 3, 0},
        {"1a", 3, 0},
        {"1 ", 3, 0},
        {"x", 3, 0},
        {"-", 3, 0},
        {"0x", 3, 0},
    };
    for (const Case& c : cases) {
        // A marker value, so each failing case can show that the output was left untouched.
        std::int32_t value = 12345;
        EXPECT_EQ(ParseVersionNumber(c.text, value), c.result) << '"' << c.text << '"';
        if (c.result == 0)
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        else
            EXPECT_EQ(value, 12345) << "value left alone for \"" << c.text << '"';
    }
}

TEST(CompareVersions, EveryTieBreak) {
    struct Case {
        const char* installed;
        const char* offered;
        int result;
    };
    // A result of 1 means the offered version is newer; "0x1" reads as 1 and beats 0, while "08"
    // makes the offered text unreadable and so refuses.
    const Case cases[] = {
        {"2.2.0.0", "2.2.0.1", 1},
        {"2.2.0.1", "2.2.0.0", -1},
        {"2.10.0.0", "2.9.0.0", -1},  // numbers, not texts
        {"2.9.0.0", "2.10.0.0", 1},
        {"2.2.0.0", "2.2.0.0", 0},
        {"2.2.0.0", "2.2.0", -1},    // offered text shorter
        {"2.2.0", "2.2.0.0", 1},     // offered text longer
        {"2.2.0.0", "2.2.0.00", 1},  // equal numbers, longer text
        {"2.2.0.00", "2.2.0.0", -1},
        {"2.2.0.0", "2.2.0.08", -1},  // 08 is no number in base 0
        {"2.2.0.0", "2.2.0.0x1", 1},  // hexadecimal 1
        {"2.2.0.0", "", -1},
        {"", "2.2.0.0", 1},
        {"", "", 1},
        {"2.2.x.0", "2.2.0.0", 1},            // unreadable installed component
        {"2.2.0.0", "2.2.x.0", -1},           // unreadable offered component
        {"2.2.0.0", "2.2.0.0.0", 1},          // the longer text wins past the shorter list
        {"1.0", "0x1.0", 1},                  // 0x1 == 1, longer text
        {"2.2.0.0", "2.2.0.4294967296", -1},  // overflow of the offered component
        {"2.2.0.4294967296", "2.2.0.0", 1},   // overflow of the installed one
        {"2.2.0.0", "2.2.0.-1", -1},
        {"2.2.0.0", "3", 1},
        {"3", "2.9.9.9", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareVersions(c.installed, c.offered), c.result)
            << c.installed << " vs " << c.offered;
}

TEST(ReadSigningPluginPath, RegisteredPathUpTo129Characters) {
    // Built before any registry call, so the test starts from a fresh state root where nothing is
    // registered yet.
    kvtest::UpdaterWorld world;
    CStringW path;
    EXPECT_FALSE(ReadSigningPluginPath(path)) << "nothing registered";

    // The 13 characters of "/opt/kelvane/" and the 9 of "Mirelk.so" leave 107 x's, for 129 in all:
    // the longest path whose terminator still fits in 260 bytes.
    const std::wstring fits = L"/opt/kelvane/" + std::wstring(129 - 13 - 9, L'x') + L"Mirelk.so";
    ASSERT_EQ(fits.size(), 129u);
    kvtest::RegisterSigningPlugin(fits);
    ASSERT_TRUE(ReadSigningPluginPath(path));
    EXPECT_EQ(std::wstring(path), fits);

    // 130 characters and the terminator are more than 260 bytes of UTF-16.
    kvtest::RegisterSigningPlugin(fits + L"o");
    // Starts with a marker text so the refused read can be shown to leave the output unchanged.
    CStringW longer(L"unchanged");
    EXPECT_FALSE(ReadSigningPluginPath(longer));
    EXPECT_EQ(std::wstring(longer), L"unchanged");
}

}  // namespace

namespace {

TEST(GetFileVersionText, TheFixedFileVersionOfTheModule) {
    std::string text = "unchanged";
    ASSERT_TRUE(GetFileVersionText(L"" KV_BIN_DIR "/FakeMirelk.so", text));
    EXPECT_EQ(text, "2.2.0.0");
    ASSERT_TRUE(GetFileVersionText(L"" KV_BIN_DIR "/Dunvar.so", text));
    EXPECT_EQ(text, "1.0.9.19");
    // Reset after the second success overwrote the first, so the three failing calls can be shown
    // to leave text alone.
    text = "unchanged";
    EXPECT_FALSE(GetFileVersionText(L"" KV_BIN_DIR "/libkvplatform.so", text));
    EXPECT_FALSE(GetFileVersionText(L"/nonexistent/Mirelk.so", text));
    EXPECT_FALSE(GetFileVersionText(L"" KV_SOURCE_DIR "/README.md", text));
    EXPECT_EQ(text, "unchanged");
}

}  // namespace
