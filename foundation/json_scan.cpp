// SPDX-License-Identifier: GPL-3.0-or-later
// The scan of JSON string bodies for the bytes that end a plain run, and the marks that let it
// pass whole blocks.
#include "foundation/json_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/byte_escapes.h"
#include "foundation/json_scan_marks.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Only x86-64 builds get the SSE2 and AVX2 scans; SSE2 is part of that architecture, so only AVX2
// needs the run-time check in StringScanHasAvx2.
#define KV_JSON_SCAN_SIMD 1
#endif

namespace {

// Whether a byte of the word equals c; whether one is below 0x20 or above 0x7F.
inline bool HasByte(std::uint64_t word, char c) {
    // The XOR turns each byte equal to c into zero; subtracting 0x01 from a zero byte borrows into
    // its bit 7, and & ~x drops bytes whose bit 7 was already set. For c = '"' (0x22), a byte 0x22
    // becomes 0x00 and then 0xFF, so the result is nonzero.
    std::uint64_t x = word ^ (0x0101010101010101ull * static_cast<unsigned char>(c));
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}
inline bool HasByteBelow0x20OrHigh(std::uint64_t word) {
    // Subtracting 0x20 sets bit 7 of a byte below 0x20 (0x0A gives 0xEA), and OR-ing the word
    // itself adds bytes of 0x80 and above; 0x41 gives 0x21 and stays clear.
    return (((word - 0x2020202020202020ull) | word) & 0x8080808080808080ull) != 0;
}

inline bool IsSpecialByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '"' || b == '\\' || b < 0x20 || b >= 0x80;
}

// Words of eight bytes while none is special, then byte by byte.
const char* FindSpecialByteInWords(const char* p, const char* end) {
    // A word holding any special byte ends this loop, and the byte loop below finds which one, so
    // the result is the first special byte or end.
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (HasByteBelow0x20OrHigh(word) || HasByte(word, '"') || HasByte(word, '\\'))
            break;
        p += 8;
    }
    while (p < end && !IsSpecialByte(*p))
        ++p;
    return p;
}

#if KV_JSON_SCAN_SIMD
// A signed comparison with 0x20 takes the control bytes and, being negative, every byte of 0x80
// and above.
const char* FindSpecialByteSse2(const char* p, const char* end) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // _mm_cmplt_epi8 compares signed bytes, which is what folds the high bytes into the below-0x20
    // test.
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmplt_epi8(v, space));
        // The mask holds one bit per byte lane in memory order, so its lowest set bit is the first
        // special byte: a mask of 0b100 gives p + 2.
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    // A tail shorter than 16 bytes goes to the word scan.
    return FindSpecialByteInWords(p, end);
}

// The target attribute allows AVX2 in this function alone; it is reached only after
// StringScanHasAvx2 confirms the CPU has it.
__attribute__((target("avx2"))) const char* FindSpecialByteAvx2(const char* p, const char* end) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i below = _mm256_set1_epi8(0x20);
    while (end - p >= 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i special = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
            _mm256_cmpgt_epi8(below, v));
        const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 32;
    }
    return FindSpecialByteSse2(p, end);
}
#endif

}  // namespace

namespace json_detail {

bool StringScanHasAvx2() {
#if KV_JSON_SCAN_SIMD
    // The function-local static runs the CPU check once, with thread-safe initialisation.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

// Every width gives the same pointer, the first special byte in [p, end) or end; width only caps
// how wide the scan may go.
const char* FindSpecialByteWith(const char* p, const char* end, int width) {
#if KV_JSON_SCAN_SIMD
    if (width >= 32 && StringScanHasAvx2())
        return FindSpecialByteAvx2(p, end);
    if (width >= 16)
        return FindSpecialByteSse2(p, end);
#endif
    if (width >= 8)
        return FindSpecialByteInWords(p, end);
    while (p < end && !IsSpecialByte(*p))
        ++p;
    return p;
}

const char* FindSpecialByte(const char* p, const char* end) {
    return FindSpecialByteWith(p, end, 32);
}

const char* FindSpecialByteMarked(const char* base, const char* p, const char* end,
                                  const CJsonScanMarks* marks) {
    if (marks == nullptr)
        return FindSpecialByte(p, end);
    // Add marks every block that holds a special byte, so an unmarked block can be skipped whole.
    constexpr std::size_t kBlock = CJsonScanMarks::kBlock;
    for (;;) {
        if (p >= end)
            return end;
        std::size_t block = static_cast<std::size_t>(p - base) / kBlock;
        if (!marks->Marked(block)) {
            block = marks->NextMarked(block + 1);
            // When NextMarked finds nothing it returns at least the number of blocks, and this
            // test against the count of blocks covering the text (rounded up) turns that into end.
            if (block >= (static_cast<std::size_t>(end - base) + kBlock - 1) / kBlock)
                return end;
            p = base + block * kBlock;
        }
        const std::size_t blockEnd = (block + 1) * kBlock;
        // The last block may be partial, so stop is clipped to end.
        const char* stop = blockEnd < static_cast<std::size_t>(end - base) ? base + blockEnd : end;
        p = FindSpecialByte(p, stop);
        // A marked block with no special byte left after p goes round again, moving to the next
        // block.
        if (p < stop || stop == end)
            return p;
    }
}

}  // namespace json_detail

bool CJsonScanMarks::Add(const char* bytes, std::size_t count) {
    bool ascii = true;
    const char* const end = bytes + count;
    while (bytes < end) {
        const std::size_t block = m_length / kBlock;
        const std::size_t take = std::min<std::size_t>(kBlock - m_length % kBlock,
                                                       static_cast<std::size_t>(end - bytes));
        // Each pass covers at most one block, so at most one new word of 64 bits is ever needed.
        if (block / 64 >= m_bits.size())
            m_bits.push_back(0);
        // Every NUL and high byte is a special byte too: only marked blocks can hold one.
        if (json_detail::FindSpecialByte(bytes, bytes + take) != bytes + take) {
            m_bits[block / 64] |= std::uint64_t(1) << (block % 64);
            // Only marked blocks are checked, because NUL and high bytes count as special and so
            // never lie in an unmarked block.
            ascii = ascii && FirstNulOrHighByte(bytes, bytes + take) == bytes + take;
        }
        bytes += take;
        m_length += take;
    }
    return ascii;
}

void CJsonScanMarks::Clear() {
    m_bits.clear();
    m_length = 0;
}

std::size_t CJsonScanMarks::NextMarked(std::size_t block) const {
    std::size_t word = block / 64;
    if (word >= m_bits.size())
        return m_bits.size() * 64;
    // The shift clears the bits below block in its word: block 70 keeps bits 6 and up of word 1.
    std::uint64_t bits = m_bits[word] & (~std::uint64_t(0) << (block % 64));
    while (bits == 0) {
        if (++word == m_bits.size())
            return m_bits.size() * 64;
        bits = m_bits[word];
    }
    return word * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
}
