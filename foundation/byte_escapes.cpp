// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/byte_escapes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_BYTE_ESCAPES_SSE2 1
#endif

namespace {

// Escaped text is gathered here and appended a span at a time: no byte of the output is
// written twice into the (large, cold) target.
constexpr std::size_t kSpan = 16 * 1024;

#if KV_BYTE_ESCAPES_SSE2
// A bit for each of the sixteen bytes that is not plain.
inline unsigned SpecialMask(PlainBytes plain, __m128i v) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    if (plain == PlainBytes::PrintableAscii) {
        // Signed: the bytes of 0x80 and above are below 0x20 too.
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
        special = _mm_or_si128(special, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        special = _mm_or_si128(special, _mm_cmpgt_epi8(v, _mm_set1_epi8(0x7E)));
    } else {
        const __m128i control = _mm_set1_epi8(0x1F);
        special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

inline std::uint8_t LengthOf(const ByteEscapes& table, char c) {
    return table.length[static_cast<unsigned char>(c)];
}

#if KV_BYTE_ESCAPES_SSE2
// The set bits of a 16-bit mask, without a library call where the CPU's instruction is not
// assumed.
inline unsigned Bits16(unsigned mask) {
    mask = mask - ((mask >> 1) & 0x5555u);
    mask = (mask & 0x3333u) + ((mask >> 2) & 0x3333u);
    mask = (mask + (mask >> 4)) & 0x0F0Fu;
    return (mask + (mask >> 8)) & 0x1Fu;
}

// The escaped length of a block counted from its masks where the table allows: every quotation
// mark, backslash, line feed (and, printable ASCII only, solidus) takes two bytes, every byte of
// 0x80 and above the same number; any other special byte sends the block to the byte count.
struct BlockCount {
    bool pairs = false;     // the two-byte escapes are as said
    std::uint8_t high = 0;  // what a byte of 0x80 and above takes (0: not all the same)
    explicit BlockCount(const ByteEscapes& table) {
        pairs = table.length['"'] == 2 && table.length['\\'] == 2 && table.length['\n'] == 2 &&
                (table.plain != PlainBytes::PrintableAscii || table.length['/'] == 2);
        high = table.length[0x80];
        for (int b = 0x81; b < 0x100; ++b) {
            if (table.length[b] != high)
                high = 0;
        }
    }
    // The block's length, or 0 when it must be counted byte by byte.
    std::size_t Length(const ByteEscapes& table, __m128i v, unsigned mask) const {
        if (!pairs)
            return 0;
        __m128i two = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        unsigned highs = 0;
        if (table.plain == PlainBytes::PrintableAscii) {
            two = _mm_or_si128(two, _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
            if (high != 0)
                highs = static_cast<unsigned>(_mm_movemask_epi8(v));
        }
        const auto pairMask = static_cast<unsigned>(_mm_movemask_epi8(two));
        if ((mask & ~(pairMask | highs)) != 0)
            return 0;
        return 16 + static_cast<std::size_t>(Bits16(pairMask)) +
               static_cast<std::size_t>(Bits16(highs)) * (high - 1u);
    }
};
#endif

}  // namespace

void AppendByTable(const ByteEscapes& table, const char* p, const char* end, std::string& out) {
    // A step writes at most sixteen bytes of a block and then one entry of eight after them.
    char buffer[kSpan + 32];
    while (p < end) {
        char* w = buffer;
        while (p < end && w < buffer + kSpan) {
#if KV_BYTE_ESCAPES_SSE2
            if (end - p >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
                const unsigned mask = SpecialMask(table.plain, v);
                if (mask == 0) {
                    p += 16;
                    w += 16;
                    continue;
                }
                const unsigned plain = static_cast<unsigned>(__builtin_ctz(mask));
                p += plain;
                w += plain;
            }
#endif
            const auto b = static_cast<unsigned char>(*p++);
            std::memcpy(w, table.text[b], 8);
            w += table.length[b];
        }
        out.append(buffer, static_cast<std::size_t>(w - buffer));
    }
}

void AppendByTableBytewise(const ByteEscapes& table, const char* p, const char* end,
                           std::string& out) {
    for (; p < end; ++p) {
        const auto b = static_cast<unsigned char>(*p);
        out.append(table.text[b], table.length[b]);
    }
}

std::size_t EscapedLengthByTable(const ByteEscapes& table, const char* p, const char* end) {
    std::size_t length = 0;
#if KV_BYTE_ESCAPES_SSE2
    const BlockCount count(table);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned mask = SpecialMask(table.plain, v);
        if (mask == 0) {
            length += 16;
            continue;
        }
        if (const std::size_t block = count.Length(table, v, mask); block != 0) {
            length += block;
            continue;
        }
        for (int i = 0; i < 16; ++i)
            length += LengthOf(table, p[i]);
    }
#endif
    for (; p < end; ++p)
        length += LengthOf(table, *p);
    return length;
}

std::size_t FitByTable(const ByteEscapes& table, const char* p, const char* end, std::size_t budget,
                       std::size_t* used) {
    const char* start = p;
    std::size_t sum = *used;
#if KV_BYTE_ESCAPES_SSE2
    const BlockCount count(table);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        std::size_t block = 16;
        if (const unsigned mask = SpecialMask(table.plain, v); mask != 0) {
            block = count.Length(table, v, mask);
            if (block == 0) {
                for (int i = 0; i < 16; ++i)
                    block += LengthOf(table, p[i]);
            }
        }
        if (sum + block > budget)
            break;
        sum += block;
        p += 16;
    }
#endif
    for (; p < end && sum + LengthOf(table, *p) <= budget; ++p)
        sum += LengthOf(table, *p);
    *used = sum;
    return static_cast<std::size_t>(p - start);
}

const char* FirstNulOrHighByte(const char* p, const char* end) {
#if KV_BYTE_ESCAPES_SSE2
    // Signed: the bytes of 0x80 and above are below 1 too.
    const __m128i one = _mm_set1_epi8(1);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (const int mask = _mm_movemask_epi8(_mm_cmplt_epi8(v, one)); mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && static_cast<signed char>(*p) >= 1)
        ++p;
    return p;
}
