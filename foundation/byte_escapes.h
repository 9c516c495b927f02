// SPDX-License-Identifier: GPL-3.0-or-later
// Escaping 8-bit text by a table of what each byte becomes: plain bytes are found and copied
// sixteen at a time, every other byte is written from its table entry. Serves the answer's JSON
// strings and the data of an answer sent in parts, which must stay byte for byte as their
// byte-wise writers give them. Also the look for text that needs no conversion at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Which bytes a table leaves as they are.
enum class PlainBytes {
    // 0x20..0x7E except the quotation mark, the backslash and the solidus (a JSON string whose
    // other units are all escaped).
    PrintableAscii,
    // 0x20 and above except the quotation mark and the backslash (UTF-8 goes as it is).
    NoControl,
};

struct ByteEscapes {
    PlainBytes plain = PlainBytes::PrintableAscii;
    std::uint8_t length[256] = {};  // 1 for a plain byte
    char text[256][8] = {};         // what each byte becomes (its first length bytes)
};

// Appends the escaped [p, end) to out.
void AppendByTable(const ByteEscapes& table, const char* p, const char* end, std::string& out);
// The escaped length of [p, end).
std::size_t EscapedLengthByTable(const ByteEscapes& table, const char* p, const char* end);
// How many bytes of [p, end) come first whose escaped length stays within budget, and that
// length in *used (added to what it held).
std::size_t FitByTable(const ByteEscapes& table, const char* p, const char* end, std::size_t budget,
                       std::size_t* used);
// The same without the sixteen-byte steps: the reference the tests hold them to.
void AppendByTableBytewise(const ByteEscapes& table, const char* p, const char* end,
                           std::string& out);

// The first NUL or byte of 0x80 and above in [p, end); end when there is none: text without
// one is its own UTF-8 and its own ANSI form.
const char* FirstNulOrHighByte(const char* p, const char* end);
