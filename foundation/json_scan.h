// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON parser's scan of string bodies. Internal to foundation/json_*.cpp and its tests.
#pragma once

class CJsonScanMarks;

namespace json_detail {

// The first byte of [p, end) that ends a plain run of a string body: a quote, a backslash, a
// control character (tab included) or a byte of 0x80 and above; end when there is none. Reads
// nothing at or past end.
const char* FindSpecialByte(const char* p, const char* end);
// The same with blocks of width bytes (32: AVX2, only where the CPU has it; 16: SSE2; 8: one
// word; 1: byte by byte), so a test can hold every path to the byte-wise answer.
const char* FindSpecialByteWith(const char* p, const char* end, int width);
bool StringScanHasAvx2();
// FindSpecialByte(p, end) over the text [base, end) that marks describe (null: none), reading
// only the blocks they mark and the rest of p's own.
const char* FindSpecialByteMarked(const char* base, const char* p, const char* end,
                                  const CJsonScanMarks* marks);

}  // namespace json_detail
