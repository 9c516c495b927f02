// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/codecs.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "platform/char_codes.h"
#include "platform/codepage.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KV_BASE64_AVX2 1
#endif

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so an encoded group of three bytes is two
// table reads and two stores.
template <typename Char>
struct EncodePairs {
    std::array<std::uint64_t, 4096> pairs;
    EncodePairs() {
        for (unsigned v = 0; v < 4096; ++v) {
            Char two[2] = {static_cast<Char>(kBase64Alphabet[v >> 6]),
                           static_cast<Char>(kBase64Alphabet[v & 63])};
            static_assert(sizeof(two) <= sizeof(std::uint64_t));
            std::uint64_t packed = 0;
            std::memcpy(&packed, two, sizeof(two));
            pairs[v] = packed;
        }
    }
};

template <typename Char>
const EncodePairs<Char>& Pairs() {
    static const EncodePairs<Char> table;
    return table;
}

// Writes the four characters of the group b0 b1 b2.
template <typename Char>
inline void EncodeGroup(const EncodePairs<Char>& t, Char* out, unsigned b0, unsigned b1,
                        unsigned b2) {
    const unsigned bits = (b0 << 16) | (b1 << 8) | b2;
    std::memcpy(out, &t.pairs[bits >> 12], 2 * sizeof(Char));
    std::memcpy(out + 2, &t.pairs[bits & 0xFFF], 2 * sizeof(Char));
}

// Writes the body of count bytes, breaking after every 64 characters when lines is set; answers
// the characters written.
template <typename Char>
std::size_t EncodeBody(const BYTE* bytes, std::size_t count, bool lines, Char* out) {
    const EncodePairs<Char>& t = Pairs<Char>();
    Char* const start = out;
    std::size_t i = 0;
    const std::size_t whole = count / 3 * 3;
    if (lines) {
        // 48 bytes make one full line of 64 characters.
        while (i + 48 <= whole) {
            for (int g = 0; g < 16; ++g, i += 3, out += 4)
                EncodeGroup(t, out, bytes[i], bytes[i + 1], bytes[i + 2]);
            *out++ = '\r';
            *out++ = '\n';
        }
    }
    for (; i < whole; i += 3, out += 4)
        EncodeGroup(t, out, bytes[i], bytes[i + 1], bytes[i + 2]);
    const std::size_t rest = count - whole;
    if (rest > 0) {
        unsigned b0 = bytes[i];
        unsigned b1 = rest > 1 ? bytes[i + 1] : 0;
        EncodeGroup(t, out, b0, b1, 0);
        out[3] = '=';
        if (rest == 1)
            out[2] = '=';
        out += 4;
    }
    if (lines && count > 0 && count % 48 != 0) {
        *out++ = '\r';
        *out++ = '\n';
    }
    return static_cast<std::size_t>(out - start);
}

// Per-unit class of Base64 input: 0..63 alphabet, '=' padding, white space, anything else.
constexpr std::uint8_t kPad = 64;
constexpr std::uint8_t kSpace = 65;
constexpr std::uint8_t kOther = 66;

struct DecodeTable {
    std::array<std::uint8_t, 256> value;
    DecodeTable() {
        value.fill(kOther);
        for (unsigned i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
        value['='] = kPad;
        for (unsigned c = 0; c < 256; ++c) {
            if (WideIsSpace(static_cast<wchar_t>(c)))
                value[c] = kSpace;
        }
    }
};

// The value of each alphabet character pre-shifted to its place in a group; anything else has
// kNotAlphabet set, which sends the group to the careful path.
constexpr std::uint32_t kNotAlphabet = 0x80000000u;

struct FastTables {
    std::array<std::uint32_t, 256> d0, d1, d2, d3;
    FastTables() {
        d0.fill(kNotAlphabet);
        d1.fill(kNotAlphabet);
        d2.fill(kNotAlphabet);
        d3.fill(kNotAlphabet);
        for (std::uint32_t v = 0; v < 64; ++v) {
            const auto c = static_cast<unsigned char>(kBase64Alphabet[v]);
            d0[c] = v << 18;
            d1[c] = v << 12;
            d2[c] = v << 6;
            d3[c] = v;
        }
    }
};

const FastTables& Fast() {
    static const FastTables tables;
    return tables;
}

}  // namespace

std::size_t Base64EncodedLength(std::size_t count, bool lines) {
    const std::size_t body = (count + 2) / 3 * 4;
    return lines ? body + (body + 63) / 64 * 2 : body;
}

#if KV_BASE64_AVX2
namespace {

bool HasAvx2();

// The 6-bit values of the eight groups of 24 bytes at p, one a byte, while 28 bytes can be
// read (each lane loads 16 and uses 12). The shuffle puts each group's bytes as b a c b in a
// 32-bit unit, the two multiplies move the four 6-bit values into their bytes.
__attribute__((target("avx2"))) inline __m256i SixBitValuesAvx2(const BYTE* p) {
    const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                           2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    const __m256i in =
        _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), order);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    return _mm256_or_si256(ac, bd);
}

// The alphabet's characters of 6-bit values: a table on the value's range adds the offset.
__attribute__((target("avx2"))) inline __m256i AlphabetAvx2(__m256i values) {
    const __m256i offsets =
        _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                         -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
    // 0..25 -> 0, 26..51 -> 1, 52..61 -> 2..11, 62 -> 12, 63 -> 13.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// 24 bytes to 32 characters at a time, while 28 bytes can be read. Answers the bytes encoded.
__attribute__((target("avx2"))) std::size_t EncodeBlocksAvx2(const BYTE* bytes, std::size_t count,
                                                             char* out) {
    std::size_t i = 0;
    for (; i + 28 <= count; i += 24, out += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            AlphabetAvx2(SixBitValuesAvx2(bytes + i)));
    return i;
}

// The solidi (values of 63) of the same blocks into *solidi: each byte lane subtracts its
// compare result, summed before it can wrap. Answers the bytes counted.
__attribute__((target("avx2"))) std::size_t CountSolidiAvx2(const BYTE* bytes, std::size_t count,
                                                            std::size_t* solidi) {
    const __m256i top = _mm256_set1_epi8(63);
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = 0;
    std::size_t total = 0;
    while (i + 28 <= count) {
        __m256i lanes = zero;
        for (int k = 0; k < 255 && i + 28 <= count; ++k, i += 24)
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(SixBitValuesAvx2(bytes + i), top));
        const __m256i sums = _mm256_sad_epu8(lanes, zero);
        total += static_cast<std::size_t>(_mm256_extract_epi64(sums, 0)) +
                 static_cast<std::size_t>(_mm256_extract_epi64(sums, 1)) +
                 static_cast<std::size_t>(_mm256_extract_epi64(sums, 2)) +
                 static_cast<std::size_t>(_mm256_extract_epi64(sums, 3));
    }
    *solidi = total;
    return i;
}

// For escapes of two and three characters: the shuffle that writes eight characters with the
// solidi among them (a mask) as escapes, from a register of the eight and the escape after
// them, and how long that is.
struct SExpandTable {
    alignas(16) std::uint8_t shuffle[256][32];
    std::uint8_t length[256];
    explicit SExpandTable(unsigned escape) : shuffle(), length() {
        for (unsigned mask = 0; mask < 256; ++mask) {
            unsigned n = 0;
            for (unsigned k = 0; k < 8; ++k) {
                if ((mask >> k & 1) == 0) {
                    shuffle[mask][n++] = static_cast<std::uint8_t>(k);
                    continue;
                }
                for (unsigned e = 0; e < escape; ++e)
                    shuffle[mask][n++] = static_cast<std::uint8_t>(8 + e);
            }
            length[mask] = static_cast<std::uint8_t>(n);
        }
    }
};

const SExpandTable* ExpandTable(std::size_t escape) {
    static const SExpandTable two(2), three(3);
    return escape == 2 ? &two : escape == 3 ? &three : nullptr;
}

// The blocks with each solidus written as its escape: a block without one is stored whole.
// While the next block follows, its 32 characters at least are still to be written: a block
// with solidi is then written eight characters at a time by a table's shuffles, 32 bytes a
// store, each overwritten by the next. Answers the bytes encoded; *out moves past what was
// written.
__attribute__((target("avx2"))) std::size_t EncodeEscapedBlocksAvx2(
    const BYTE* bytes, std::size_t count, const char* solidus, std::size_t length, char** out) {
    const __m256i top = _mm256_set1_epi8(63);
    const SExpandTable* table = ExpandTable(length);
    char escape[16] = {};
    if (table != nullptr) {
        std::memcpy(escape, solidus, length);
        std::memcpy(escape + 8, solidus, length);
    }
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(escape));
    char* w = *out;
    std::size_t i = 0;
    for (; i + 28 <= count; i += 24) {
        const __m256i values = SixBitValuesAvx2(bytes + i);
        const __m256i chars = AlphabetAvx2(values);
        auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(values, top)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(w), chars);
        if (mask == 0) {
            w += 32;
            continue;
        }
        if (table != nullptr && i + 24 + 28 <= count) {
            const __m128i halves[2] = {_mm256_castsi256_si128(chars),
                                       _mm256_extracti128_si256(chars, 1)};
            for (int g = 0; g < 4; ++g, mask >>= 8) {
                const __m128i source = (g & 1) == 0 ? _mm_unpacklo_epi64(halves[g >> 1], tail)
                                                    : _mm_unpackhi_epi64(halves[g >> 1], tail);
                const std::uint8_t* shuffle = table->shuffle[mask & 0xFF];
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(w),
                    _mm_shuffle_epi8(source,
                                     _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle))));
                _mm_storeu_si128(
                    reinterpret_cast<__m128i*>(w + 16),
                    _mm_shuffle_epi8(
                        source, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle + 16))));
                w += table->length[mask & 0xFF];
            }
            continue;
        }
        alignas(32) char block[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(block), chars);
        unsigned from = 0;
        do {
            const auto at = static_cast<unsigned>(__builtin_ctz(mask));
            std::memcpy(w, block + from, at - from);
            w += at - from;
            std::memcpy(w, solidus, length);
            w += length;
            from = at + 1;
            mask &= mask - 1;
        } while (mask != 0);
        std::memcpy(w, block + from, 32 - from);
        w += 32 - from;
    }
    *out = w;
    return i;
}

}  // namespace
#endif

std::size_t Base64EncodeBody(const BYTE* bytes, std::size_t count, bool lines, char* out) {
#if KV_BASE64_AVX2
    if (!lines && HasAvx2()) {
        const std::size_t done = EncodeBlocksAvx2(bytes, count, out);
        return done / 3 * 4 + EncodeBody(bytes + done, count - done, false, out + done / 3 * 4);
    }
#endif
    return EncodeBody(bytes, count, lines, out);
}

std::size_t Base64SolidiOf(const BYTE* bytes, std::size_t count) {
    std::size_t solidi = 0;
    std::size_t i = 0;
#if KV_BASE64_AVX2
    if (HasAvx2())
        i = CountSolidiAvx2(bytes, count, &solidi);
#endif
    for (; i + 3 <= count; i += 3) {
        const unsigned bits =
            (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift = 0; shift <= 18; shift += 6)
            solidi += ((bits >> shift) & 63) == 63 ? 1 : 0;
    }
    if (i < count) {
        // The last group: padding is no solidus, and the third character exists only for two
        // bytes (its low two bits are zero then, so it is never 63 either).
        const unsigned bits =
            (unsigned(bytes[i]) << 16) | (i + 1 < count ? unsigned(bytes[i + 1]) << 8 : 0);
        solidi += ((bits >> 18) & 63) == 63 ? 1 : 0;
        solidi += ((bits >> 12) & 63) == 63 ? 1 : 0;
    }
    return solidi;
}

std::size_t Base64EncodeBodyEscaped(const BYTE* bytes, std::size_t count, const char* solidus,
                                    std::size_t length, char* out) {
    char* const start = out;
    std::size_t i = 0;
#if KV_BASE64_AVX2
    if (HasAvx2())
        i = EncodeEscapedBlocksAvx2(bytes, count, solidus, length, &out);
#endif
    // The rest a few lines at a time through a small buffer (whole groups, so they join).
    char text[48 * 4 / 3];
    while (i < count) {
        const std::size_t n = count - i < 48 ? count - i : 48;
        const std::size_t written = EncodeBody(bytes + i, n, false, text);
        for (std::size_t k = 0; k < written; ++k) {
            if (text[k] == '/') {
                std::memcpy(out, solidus, length);
                out += length;
            } else {
                *out++ = text[k];
            }
        }
        i += n;
    }
    return static_cast<std::size_t>(out - start);
}

void Base64Encode(const BYTE* bytes, DWORD count, const wchar_t* header, const wchar_t* footer,
                  CStringW& out) {
    const bool lines = header != nullptr || footer != nullptr;
    const std::size_t headerLength = static_cast<std::size_t>(LengthOf(header, -1));
    const std::size_t footerLength = static_cast<std::size_t>(LengthOf(footer, -1));
    if (bytes == nullptr)
        count = 0;
    const std::size_t body = (static_cast<std::size_t>(count) + 2) / 3 * 4;
    std::size_t total = body;
    if (lines) {
        total += (body + 63) / 64 * 2;
        if (headerLength > 0)
            total += headerLength + 2;
        if (footerLength > 0)
            total += footerLength + 2;
    }
    if (total == 0 || total > 0x7FFFFFF0u) {
        out.Clear();
        return;
    }
    // Sized once, then the length is set to what was written.
    wchar_t* text = out.AllocBuffer(static_cast<int>(total));
    std::size_t pos = 0;
    if (lines && headerLength > 0) {
        std::memcpy(text, header, headerLength * sizeof(wchar_t));
        pos = headerLength;
        text[pos++] = L'\r';
        text[pos++] = L'\n';
    }
    pos += EncodeBody(bytes, count, lines, text + pos);
    if (lines && footerLength > 0) {
        std::memcpy(text + pos, footer, footerLength * sizeof(wchar_t));
        pos += footerLength;
        text[pos++] = L'\r';
        text[pos++] = L'\n';
    }
    out.UpdateLength(static_cast<int>(pos));
}

namespace {

// The units of wide text as they are; a byte of ANSI text as the unit windows-1251 gives it.
struct WideUnits {
    unsigned operator()(wchar_t c) const { return static_cast<unsigned>(c) & 0xFFFF; }
};

struct AnsiUnits {
    unsigned operator()(char c) const { return static_cast<unsigned>(AnsiCharToWide(c)) & 0xFFFF; }
};

// The unit the fast path looks up. Every alphabet character is ASCII, which windows-1251 keeps
// as it is, so a byte is its own unit there; any other byte or unit finds kNotAlphabet and
// goes to the careful path, which converts it.
inline unsigned RawUnit(char c) {
    return static_cast<unsigned char>(c);
}
inline unsigned RawUnit(wchar_t c) {
    const auto u = static_cast<std::uint32_t>(c);
    return u < 256 ? u : 0xFF;  // 0xFF is no alphabet byte
}

inline std::uint8_t ClassOfUnit(const DecodeTable& t, unsigned u) {
    if (u < 256)
        return t.value[u];
    return WideIsSpace(static_cast<wchar_t>(u)) ? kSpace : kOther;
}

#if KV_BASE64_AVX2
// 32 characters of a block as bytes: 8-bit text as it is; wide units packed with saturation, so
// a unit above 0xFF becomes 0xFF (no alphabet byte) and the block stops the fast path.
__attribute__((target("avx2"))) inline __m256i LoadBlock(const char* text) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
}

__attribute__((target("avx2"))) inline __m256i LoadBlock(const wchar_t* text) {
    static_assert(sizeof(wchar_t) == 4, "wide units are 32-bit here");
    const auto* p = reinterpret_cast<const __m256i*>(text);
    const __m256i ab = _mm256_packus_epi32(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
    const __m256i cd = _mm256_packus_epi32(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3));
    // Per 128-bit lane the packs interleave groups of four; the permutation restores the order.
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd),
                                       _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 characters at a time while all of them are in the alphabet and out has 32 bytes of room
// (a block stores 32, of which 24 count). Classification by nibbles: the low nibble's table
// names the high nibbles that make a character invalid, so a block is good when no character
// finds its high nibble's bit in its low nibble's set. Answers the characters decoded.
template <typename Char>
__attribute__((target("avx2"))) std::size_t DecodeBlocksAvx2(const Char* text, std::size_t count,
                                                             BYTE* out, std::size_t room) {
    const __m256i lutLo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What each high nibble adds to a character to give its value; index 1 is '/'.
    const __m256i lutRoll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i pairs = _mm256_set1_epi32(0x01400140);
    const __m256i quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    std::size_t done = 0;
    while (count - done >= 32 && room >= 32) {
        const __m256i in = LoadBlock(text + done);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i lo = _mm256_and_si256(in, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi)))
            break;
        const __m256i roll =
            _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hi));
        const __m256i values = _mm256_add_epi8(in, roll);
        // Four 6-bit values per 32-bit lane become one 24-bit group, then three bytes each.
        const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairs), quads);
        const __m256i packed =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
        out += 24;
        room -= 24;
        done += 32;
    }
    return done;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Decodes text[0, end). A character outside the alphabet (white space aside) or alphabet data
// after the padding makes the whole text undecodable: the page sent something that is not
// Base64, and signing zeros in its place would sign what it never sent. kInPlace: the bytes
// are written over the text itself, from where the Base64 starts; they never pass the next
// character to read (three bytes for four characters, a 32-byte block store for 32 read).
template <bool kInPlace = false, typename Char, typename Units>
BYTE* DecodeBase64Text(const Char* text, int end, const Units& unitOf, DWORD* size) {
    static_assert(!kInPlace || sizeof(Char) == 1, "only 8-bit text is decoded in place");
    static const DecodeTable table;
    if (size != nullptr)
        *size = 0;
    int begin = 0;
    auto isSpace = [&](int k) { return WideIsSpace(static_cast<wchar_t>(unitOf(text[k]))); };
    while (begin < end && isSpace(begin))
        ++begin;
    while (end > begin && isSpace(end - 1))
        --end;
    // Armour lines: a first line starting with '-' and a last line starting with '-' go.
    if (begin < end && unitOf(text[begin]) == '-') {
        while (begin < end && unitOf(text[begin]) != '\n')
            ++begin;
    }
    if (begin < end && unitOf(text[end - 1]) == '-') {
        int lf = end - 1;
        while (lf >= begin && unitOf(text[lf]) != '\n')
            --lf;
        end = lf >= begin ? lf + 1 : begin;
    }
    const std::size_t left = static_cast<std::size_t>(end - begin);
    const std::size_t room = (left + 3) / 4 * 3;
    if (room == 0)
        return nullptr;
    const std::size_t capacity = kInPlace ? left : room;
    std::unique_ptr<BYTE[]> owned(kInPlace ? nullptr : new BYTE[capacity]);
    BYTE* const start =
        kInPlace ? reinterpret_cast<BYTE*>(const_cast<Char*>(text + begin)) : owned.get();
    BYTE* out = start;
    int take = 3;  // every '=' so far lowers the bytes taken from each group
    int i = begin;
    while (i < end) {
        unsigned v[4];
        // Fast path: runs of four alphabet characters.
        if (take == 3) {
#if KV_BASE64_AVX2
            if (HasAvx2()) {
                const auto space = static_cast<std::size_t>(start + capacity - out);
                const std::size_t done =
                    DecodeBlocksAvx2(text + i, static_cast<std::size_t>(end - i), out, space);
                out += done / 4 * 3;
                i += static_cast<int>(done);
            }
#endif
            const FastTables& f = Fast();
            while (i + 4 <= end) {
                const std::uint32_t bits = f.d0[RawUnit(text[i])] | f.d1[RawUnit(text[i + 1])] |
                                           f.d2[RawUnit(text[i + 2])] | f.d3[RawUnit(text[i + 3])];
                if (bits & kNotAlphabet)
                    break;
                out[0] = static_cast<BYTE>(bits >> 16);
                out[1] = static_cast<BYTE>(bits >> 8);
                out[2] = static_cast<BYTE>(bits);
                out += 3;
                i += 4;
            }
            if (i >= end)
                break;
        }
        int got = 0;
        while (got < 4 && i < end) {
            const std::uint8_t c = ClassOfUnit(table, unitOf(text[i++]));
            if (c == kSpace)
                continue;
            if (c == kPad) {
                if (take > 0)
                    --take;
                v[got++] = 0;
            } else if (c < 64 && take == 3) {
                v[got++] = c;
            } else {
                return nullptr;  // not Base64, or data after the padding
            }
        }
        if (got == 0)
            break;                // only white space was left
        for (; got < 4; ++got) {  // the text ended inside the group: the rest counts as '='
            if (take > 0)
                --take;
            v[got] = 0;
        }
        const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        if (take > 0)
            out[0] = static_cast<BYTE>(bits >> 16);
        if (take > 1)
            out[1] = static_cast<BYTE>(bits >> 8);
        if (take > 2)
            out[2] = static_cast<BYTE>(bits);
        out += take;
    }
    const std::size_t produced = static_cast<std::size_t>(out - start);
    if (produced == 0)
        return nullptr;
    if (size != nullptr)
        *size = static_cast<DWORD>(produced);
    return kInPlace ? start : owned.release();
}

}  // namespace

BYTE* Base64Decode(const wchar_t* text, int count, DWORD* size) {
    return DecodeBase64Text(text, LengthOf(text, count), WideUnits(), size);
}

BYTE* Base64Decode(const char* text, int count, DWORD* size) {
    return DecodeBase64Text(text, LengthOf(text, count), AnsiUnits(), size);
}

BYTE* Base64DecodeInPlace(char* text, int count, DWORD* size) {
    return DecodeBase64Text<true>(text, text != nullptr && count > 0 ? count : 0, AnsiUnits(),
                                  size);
}

BYTE* CBase64Text::Decode(DWORD* size) const {
    // The rest of a hashed payload is not the payload: decoding it alone would answer wrongly.
    if (m_streamed != nullptr)
        throw std::logic_error("the payload was hashed as it was read");
    if (m_ansi != nullptr) {
        if (m_length > static_cast<std::size_t>(INT_MAX)) {
            if (size != nullptr)
                *size = 0;
            return nullptr;
        }
        return Base64Decode(m_ansi, static_cast<int>(m_length), size);
    }
    return Base64Decode(m_wide, -1, size);
}

void CBase64Text::DecodeInPlace(CDecodedBytes& bytes, DWORD* size) {
    if (m_streamed != nullptr)
        throw std::logic_error("the payload was hashed as it was read");
    if (m_writable == nullptr || m_length > static_cast<std::size_t>(INT_MAX)) {
        bytes.Own(Decode(size));
        return;
    }
    BYTE* decoded = Base64DecodeInPlace(m_writable, static_cast<int>(m_length), size);
    const std::size_t room =
        decoded != nullptr
            ? static_cast<std::size_t>(m_writable + m_length - reinterpret_cast<char*>(decoded))
            : 0;
    bytes.Borrow(decoded, room);
    // The holder still owns the bytes; only the text is gone.
    m_ansi = nullptr;
    m_writable = nullptr;
    m_length = 0;
}

// The hold has room for a vector store past its bound.
CBase64Stream::CBase64Stream(CBase64Sink& sink) : m_sink(sink), m_hold(new BYTE[kHold + 64]) {}

CBase64Stream::~CBase64Stream() = default;

void CBase64Stream::Flush() {
    if (m_held > 0 && !m_sinkFailed && !m_sink.Write(m_hold.get(), m_held))
        m_sinkFailed = true;
    m_held = 0;
}

void CBase64Stream::Emit(const BYTE* bytes, int count) {
    std::memcpy(m_hold.get() + m_held, bytes, static_cast<std::size_t>(count));
    Held(static_cast<std::size_t>(count));
}

void CBase64Stream::Held(std::size_t count) {
    m_held += count;
    m_state.produced += count;
    if (m_held < kHold)
        return;
    // A long line: its bytes go out now, the state at its start kept by a mark (before any
    // line break a cut leaves nothing, so nothing needs keeping).
    if (m_hasLine && !m_marked && !m_sinkFailed) {
        m_marked = true;
        if (!m_sink.Mark())
            m_sinkFailed = true;
    }
    Flush();
}

void CBase64Stream::Group() {
    const SState& s = m_state;
    const unsigned bits = (s.v[0] << 18) | (s.v[1] << 12) | (s.v[2] << 6) | s.v[3];
    const BYTE bytes[3] = {static_cast<BYTE>(bits >> 16), static_cast<BYTE>(bits >> 8),
                           static_cast<BYTE>(bits)};
    m_state.got = 0;
    if (m_state.take > 0)
        Emit(bytes, m_state.take);
}

void CBase64Stream::LineBreak() {
    // Every byte so far lies before the break: a cut at the end goes back to here.
    Flush();
    m_atLine = m_state;
    m_hasLine = true;
    m_marked = false;
}

void CBase64Stream::Unit(unsigned unit) {
    static const DecodeTable table;
    const std::uint8_t c = ClassOfUnit(table, unit);
    if (m_phase == Phase::Leading) {
        if (c == kSpace)
            return;
        if (unit == '-') {
            m_phase = Phase::Armour;
            m_lastNonSpace = unit;
            return;
        }
        m_phase = Phase::Body;
    }
    if (m_phase == Phase::Armour) {
        if (unit == '\n') {
            m_phase = Phase::Body;
            m_lfPending = true;
        } else if (c != kSpace) {
            m_lastNonSpace = unit;
        }
        return;
    }
    if (c == kSpace) {
        if (unit == '\n')
            m_lfPending = true;
        return;
    }
    if (m_lfPending) {
        m_lfPending = false;
        LineBreak();
    }
    m_lastNonSpace = unit;
    if (m_state.failed)
        return;
    if (c == kPad) {
        if (m_state.take > 0)
            --m_state.take;
        m_state.v[m_state.got++] = 0;
    } else if (c < 64 && m_state.take == 3) {
        m_state.v[m_state.got++] = c;
    } else {
        m_state.failed = true;  // not Base64, or data after the padding
        return;
    }
    if (m_state.got == 4)
        Group();
}

template <typename Char, typename Units>
void CBase64Stream::FeedUnits(const Char* text, std::size_t count, const Units& unitOf) {
    const FastTables& f = Fast();
    std::size_t i = 0;
    while (i < count) {
        // Whole groups of alphabet characters, as the whole decoder's fast path takes them.
        if (m_phase == Phase::Body && !m_lfPending && m_state.got == 0 && m_state.take == 3 &&
            !m_state.failed) {
            std::size_t at = i;
#if KV_BASE64_AVX2
            if (HasAvx2()) {
                while (count - at >= 32) {
                    // Up to the hold's bound at a time: a full hold goes out between blocks.
                    const std::size_t room = kHold + 32 - m_held;
                    const std::size_t done =
                        DecodeBlocksAvx2(text + at, count - at, m_hold.get() + m_held, room);
                    if (done == 0)
                        break;
                    at += done;
                    Held(done / 4 * 3);
                }
            }
#endif
            while (at + 4 <= count) {
                const std::uint32_t bits = f.d0[RawUnit(text[at])] | f.d1[RawUnit(text[at + 1])] |
                                           f.d2[RawUnit(text[at + 2])] |
                                           f.d3[RawUnit(text[at + 3])];
                if (bits & kNotAlphabet)
                    break;
                const BYTE bytes[3] = {static_cast<BYTE>(bits >> 16), static_cast<BYTE>(bits >> 8),
                                       static_cast<BYTE>(bits)};
                Emit(bytes, 3);
                at += 4;
            }
            if (at > i) {
                m_lastNonSpace = static_cast<unsigned char>(text[at - 1]);
                i = at;
                continue;
            }
        }
        Unit(unitOf(text[i]));
        ++i;
    }
}

void CBase64Stream::Feed(const char* text, std::size_t count) {
    FeedUnits(text, count, AnsiUnits());
}

void CBase64Stream::Feed(const wchar_t* text, std::size_t count) {
    FeedUnits(text, count, WideUnits());
}

std::size_t CBase64Stream::Finish() {
    if (m_phase != Phase::Body)
        return 0;
    // A last line that ends in '-' is armour: the text ends at the line break before it.
    if (m_lastNonSpace == '-') {
        if (!m_hasLine)
            return 0;
        m_held = 0;
        if (m_marked && !m_sinkFailed && !m_sink.Rewind())
            m_sinkFailed = true;
        m_state = m_atLine;
    }
    if (!m_state.failed && m_state.got > 0) {
        // The text ended inside a group: the rest counts as '='.
        for (; m_state.got < 4; ++m_state.got) {
            if (m_state.take > 0)
                --m_state.take;
            m_state.v[m_state.got] = 0;
        }
        Group();
    }
    Flush();
    if (m_state.failed || m_sinkFailed)
        return 0;
    return m_state.produced;
}
