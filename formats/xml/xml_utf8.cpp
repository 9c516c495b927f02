// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_utf8.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "platform/char_codes.h"

namespace {

// Keeps the low 16 bits, so each unit is judged as a UTF-16 unit even where wchar_t is wider.
inline unsigned Unit(wchar_t c) {
    return static_cast<unsigned>(c) & 0xFFFF;
}

// The multi-byte sequence at bytes[i] (a lead byte of 0x80 or more): its code point and length,
// or 0 for a malformed one (stray or missing continuation bytes, overlong forms, encoded
// surrogates, values above U+10FFFF).
size_t DecodeSequence(const BYTE* bytes, size_t count, size_t i, unsigned& cp) {
    // A lead byte from 0x80 to 0xBF, or from 0xF8 up, matches none of the patterns and is refused.
    const BYTE b = bytes[i];
    size_t extra;
    unsigned min;
    if ((b & 0xE0) == 0xC0) {
        extra = 1;
        cp = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        extra = 2;
        cp = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        extra = 3;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // Every continuation byte must lie inside count: with two bytes left, a three-byte lead is cut
    // off and refused.
    if (count - i <= extra)
        return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const BYTE c = bytes[i + k];
        if ((c & 0xC0) != 0x80)
            return 0;
        // For C3 A9, cp starts at 3, and (3 << 6) | 0x29 gives 0xE9, which is é, two bytes long.
        cp = (cp << 6) | (c & 0x3F);
    }
    // The minimums reject overlong forms: C0 80 decodes to 0, which is below 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return extra + 1;
}

// Walks strict UTF-8: runs of ASCII go to ascii(bytes, n), every other character's code point to
// wide(cp). False at the first malformed sequence.
template <typename Ascii, typename Wide>
bool WalkUtf8(const BYTE* bytes, size_t count, Ascii ascii, Wide wide) {
    size_t i = 0;
    while (i < count) {
        // Whole words of ASCII at a time: most of a document is ASCII.
        size_t run = i;
        // Eight bytes are tested at once; memcpy avoids an unaligned read, and a word with any
        // high bit set stops the scan.
        while (run + 8 <= count) {
            std::uint64_t word;
            std::memcpy(&word, bytes + run, 8);
            if (word & 0x8080808080808080ull)
                break;
            run += 8;
        }
        // Byte by byte for the tail, and for the ASCII ahead of the first high byte in a stopped
        // word.
        while (run < count && bytes[run] < 0x80)
            ++run;
        if (run > i) {
            ascii(bytes + i, run - i);
            i = run;
            // Input that ends in ASCII stops here, with no sequence left to decode.
            if (i >= count)
                break;
        }
        unsigned cp = 0;
        const size_t length = DecodeSequence(bytes, count, i, cp);
        if (length == 0)
            return false;
        wide(cp);
        i += length;
    }
    return true;
}

}  // namespace

bool DecodeUtf8Strict(const BYTE* bytes, DWORD count, CStringW& out) {
    // Units never outnumber bytes.
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[count > 0 ? count : 1]);
    // A size of at least 1 keeps count 0 valid. A failed allocation answers false with out
    // unchanged.
    if (!buffer)
        return false;
    wchar_t* w = buffer.get();
    const bool strict = WalkUtf8(
        bytes, count,
        [&w](const BYTE* run, size_t n) {
            for (size_t k = 0; k < n; ++k)
                *w++ = run[k];
        },
        [&w](unsigned cp) { kv::platform::PutUtf16(cp, [&w](wchar_t unit) { *w++ = unit; }); });
    // Malformed input leaves out as it was, since out is assigned only after the whole walk
    // succeeds.
    if (!strict)
        return false;
    out.Assign(buffer.get(), static_cast<int>(w - buffer.get()));
    return true;
}

// The caller's buffer must hold 3 bytes per unit; a pair's 4 bytes stay within the 6 its two units
// allow.
size_t EncodeUtf8Proper(const wchar_t* units, int count, BYTE* out) {
    BYTE* o = out;
    for (int i = 0; i < count; ++i) {
        unsigned cp = Unit(units[i]);
        if (cp < 0x80) {
            *o++ = static_cast<BYTE>(cp);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < count && Unit(units[i + 1]) >= 0xDC00 &&
            Unit(units[i + 1]) <= 0xDFFF) {
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Unit(units[i + 1]) - 0xDC00);
            ++i;
            *o++ = static_cast<BYTE>(0xF0 | (cp >> 18));
            *o++ = static_cast<BYTE>(0x80 | ((cp >> 12) & 0x3F));
            *o++ = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
            *o++ = static_cast<BYTE>(0x80 | (cp & 0x3F));
            continue;
        }
        // A lone surrogate, whether a high without a low or a stray low, goes out as EF BF BD.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x800) {
            *o++ = static_cast<BYTE>(0xC0 | (cp >> 6));
        } else {
            *o++ = static_cast<BYTE>(0xE0 | (cp >> 12));
            *o++ = static_cast<BYTE>(0x80 | ((cp >> 6) & 0x3F));
        }
        *o++ = static_cast<BYTE>(0x80 | (cp & 0x3F));
    }
    return static_cast<size_t>(o - out);
}

// A high surrogate consumes the low one after it. A high at the end, a high followed by anything
// else, or a low on its own fails.
bool IsWellFormedUtf16(const wchar_t* units, int count) {
    for (int i = 0; i < count; ++i) {
        const unsigned u = Unit(units[i]);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= count || Unit(units[i + 1]) < 0xDC00 || Unit(units[i + 1]) > 0xDFFF)
                return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

bool IsStrictUtf8(const BYTE* bytes, size_t count) {
    // The callbacks do nothing and no buffer is needed, so unlike DecodeUtf8Strict this check
    // cannot fail on allocation.
    return WalkUtf8(
        bytes, count, [](const BYTE*, size_t) {}, [](unsigned) {});
}
