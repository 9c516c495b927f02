// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/char_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kv::platform::AppendHexByte;
using kv::platform::AppendUtf16;
using kv::platform::HexDigitChar;
using kv::platform::HexDigitOrZero;
using kv::platform::HexDigitValue;

// The readers that shared this helper took 8-bit bytes (signed char), wide units and code
// points: a byte above 0x7F, a unit outside ASCII and a unit whose low 16 bits are a digit are no
// digit for any of them; the zero readers (HexToBytes, the PDF hex filter) read them as 0.
TEST(CharCodesTest, HexDigitOfEveryKindOfCharacter) {
    struct Case {
        std::uint32_t unit;
        int value;
    } cases[] = {
        {'0', 0},  {'9', 9},   {'A', 10},    {'F', 15},     {'a', 10},     {'f', 15},
        {'/', -1}, {':', -1},  {'@', -1},    {'G', -1},     {'`', -1},     {'g', -1},
        {0, -1},   {0xB0, -1}, {0xFF10, -1}, {0x10030, -1}, {0x10041, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(HexDigitValue(c.unit), c.value);
        EXPECT_EQ(HexDigitValue(static_cast<wchar_t>(c.unit)), c.value);
        EXPECT_EQ(HexDigitOrZero(static_cast<wchar_t>(c.unit)), c.value < 0 ? 0 : c.value);
        if (c.unit <= 0xFF) {
            const char byte = static_cast<char>(c.unit);  // signed on this target
            EXPECT_EQ(HexDigitValue(byte), c.value);
            EXPECT_EQ(HexDigitValue(static_cast<unsigned char>(c.unit)), c.value);
            EXPECT_EQ(HexDigitOrZero(byte), c.value < 0 ? 0 : c.value);
        }
    }
    static_assert(HexDigitValue('e') == 14 && HexDigitValue(L'E') == 14);
}

// The writers that share the digits differ in case only (the registry file's bytes and the
// host's \u00XX escapes in small letters, the rest in capitals); only the low four bits count.
TEST(CharCodesTest, HexDigitsWrittenInEitherCase) {
    EXPECT_EQ(HexDigitChar(0), '0');
    EXPECT_EQ(HexDigitChar(9), '9');
    EXPECT_EQ(HexDigitChar(10), 'A');
    EXPECT_EQ(HexDigitChar(15, true), 'f');
    EXPECT_EQ(HexDigitChar(0x1234), '4');
    std::string narrow;
    std::wstring wide;
    for (unsigned byte : {0x00u, 0x0Au, 0x7Fu, 0xE9u, 0xFFu}) {
        AppendHexByte(narrow, byte);
        AppendHexByte(wide, byte, true);
    }
    EXPECT_EQ(narrow, "000A7FE9FF");
    EXPECT_EQ(wide, L"000a7fe9ff");
}

TEST(CharCodesTest, CodePointsAsUtf16Units) {
    struct Case {
        std::uint32_t codePoint;
        std::wstring units;
    } cases[] = {
        {0x41, L"A"},
        {0x0, std::wstring(1, L'\0')},
        {0xFFFF, std::wstring(1, static_cast<wchar_t>(0xFFFF))},
        {0x10000, {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDC00)}},
        {0x1F600, {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}},
        {0x10FFFF, {static_cast<wchar_t>(0xDBFF), static_cast<wchar_t>(0xDFFF)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePoint);
        std::wstring out = L"x";
        AppendUtf16(out, c.codePoint);
        EXPECT_EQ(out, L"x" + c.units);
    }
}

}  // namespace
