// SPDX-License-Identifier: GPL-3.0-or-later
// Byte-range helpers of the PDF reader and writer: every scan stops at the given end.
#pragma once

#include <climits>
#include <cstring>

#include "formats/pdf/pdf.h"
#include "foundation/codecs.h"

namespace pdfutil {

inline bool IsDigit(BYTE c) {
    return c >= '0' && c <= '9';
}

inline int SkipWhite(const BYTE* data, int end, int pos) {
    while (pos < end && CPDF::IsWhite(data[pos]))
        ++pos;
    return pos;
}

// Past whitespace and comments: a comment runs from '%' to the end of its line and counts as
// whitespace wherever the format allows whitespace.
inline int SkipWhiteAndComments(const BYTE* data, int end, int pos) {
    for (;;) {
        pos = SkipWhite(data, end, pos);
        if (pos >= end || data[pos] != '%')
            return pos;
        while (pos < end && data[pos] != '\r' && data[pos] != '\n')
            ++pos;
    }
}

inline int SkipToWhite(const BYTE* data, int end, int pos) {
    while (pos < end && !CPDF::IsWhite(data[pos]))
        ++pos;
    return pos;
}

// atoi of the text at pos that never reads at or past end; saturates instead of overflowing.
inline int Atoi(const BYTE* data, int end, int pos) {
    pos = SkipWhite(data, end, pos);
    bool negative = false;
    if (pos < end && (data[pos] == '+' || data[pos] == '-')) {
        negative = data[pos] == '-';
        ++pos;
    }
    long long value = 0;
    while (pos < end && IsDigit(data[pos])) {
        if (value <= INT_MAX)
            value = value * 10 + (data[pos] - '0');
        ++pos;
    }
    return SaturatedInt(value, negative);
}

// Position of the keyword at or after pos, or -1.
inline int FindKeyword(const BYTE* data, int end, int pos, const char* keyword) {
    const BYTE first = static_cast<BYTE>(keyword[0]);
    while (pos < end) {
        const void* hit = std::memchr(data + pos, first, static_cast<size_t>(end - pos));
        if (hit == nullptr)
            return -1;
        pos = static_cast<int>(static_cast<const BYTE*>(hit) - data);
        if (CPDF::MatchKeyword(data, end, pos, keyword))
            return pos;
        ++pos;
    }
    return -1;
}

}  // namespace pdfutil
