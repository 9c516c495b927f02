// SPDX-License-Identifier: GPL-3.0-or-later
// Single characters and code points as every layer reads and writes them: hexadecimal digits
// both ways, and the UTF-16 units of a code point. Header only, so that the crypto
// library and the parsers above the layer share the one definition without a call.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace kv::platform {

// The value of a hexadecimal digit in either case, or -1 for any other character (a byte above
// 0x7F and a unit outside ASCII included, whatever the signedness of Char).
template <class Char>
constexpr int HexDigitValue(Char c) {
    const auto u = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
    if (u >= '0' && u <= '9')
        return static_cast<int>(u - '0');
    if (u >= 'A' && u <= 'F')
        return static_cast<int>(u - 'A' + 10);
    if (u >= 'a' && u <= 'f')
        return static_cast<int>(u - 'a' + 10);
    return -1;
}

// The same for readers that take any other character as the digit 0.
template <class Char>
constexpr int HexDigitOrZero(Char c) {
    const int value = HexDigitValue(c);
    return value < 0 ? 0 : value;
}

// The digit of the low four bits of value: a capital letter, or a small one when lower.
constexpr char HexDigitChar(unsigned value, bool lower = false) {
    return (lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}

// Appends the two digits of a byte, high digit first, to a standard string of either width.
template <class Out>
void AppendHexByte(Out& out, unsigned byte, bool lower = false) {
    out += HexDigitChar(byte >> 4, lower);
    out += HexDigitChar(byte, lower);
}

// Hands the UTF-16 units of a code point (at most 0x10FFFF) to put: the unit itself below
// 0x10000, else the surrogate pair, high unit first.
template <class Put>
void PutUtf16(std::uint32_t codePoint, Put&& put) {
    if (codePoint >= 0x10000) {
        codePoint -= 0x10000;
        put(static_cast<wchar_t>(0xD800 + (codePoint >> 10)));
        put(static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
        put(static_cast<wchar_t>(codePoint));
    }
}

inline void AppendUtf16(std::wstring& out, std::uint32_t codePoint) {
    PutUtf16(codePoint, [&out](wchar_t unit) { out += unit; });
}

}  // namespace kv::platform
