// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/host_text.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/codepage.h"

namespace {

constexpr size_t kChunk = 16 * 1024;

// Where a run of UTF-8 can be cut without changing its conversion: before a byte that is no
// continuation byte (so no sequence, valid or not, spans the cut) and does not start a
// combining mark U+0300..U+036F (CC xx, CD xx), which the composite check joins to the
// character before it.
bool IsCutPoint(unsigned char b) {
    return b < 0x80 || (b >= 0xC0 && b != 0xCC && b != 0xCD);
}

// The end of the ASCII run that starts at from, eight bytes at a time.
size_t AsciiEnd(const char* bytes, size_t from, size_t count) {
    size_t i = from;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if (word & 0x8080808080808080ull)
            break;
    }
    while (i < count && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}

// The ANSI text reads back as the units it was made from.
bool CarriedAsIs(const wchar_t* units, int count, const char* ansi, int length) {
    if (length != count)
        return false;  // a composition (or a failed step) joined or dropped units
    wchar_t back[kChunk];
    for (int at = 0; at < length; at += static_cast<int>(kChunk)) {
        const int n = std::min(length - at, static_cast<int>(kChunk));
        if (MultiByteToWideChar(CP_ACP, 0, ansi + at, n, back, n) != n ||
            !std::equal(back, back + n, units + at))
            return false;
    }
    return true;
}

// The byte of each unit that the code page holds exactly (it reads back as that unit, and the
// conversion below gives it on its own), 0 for the others; combining marks and surrogates never
// have one here.
struct ExactBytes {
    unsigned char of[0x10000] = {};
    ExactBytes() {
        for (int b = 0x80; b < 0x100; ++b) {
            const char c = static_cast<char>(b);
            wchar_t unit = 0;
            if (MultiByteToWideChar(CP_ACP, 0, &c, 1, &unit, 1) != 1)
                continue;
            const auto u = static_cast<unsigned>(unit) & 0xFFFF;
            char back = 0;
            if (u < 0x80 || (u >= 0x0300 && u <= 0x036F) || (u >= 0xD800 && u <= 0xDFFF) ||
                WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK | WC_DEFAULTCHAR, &unit, 1, &back, 1,
                                    nullptr, nullptr) != 1 ||
                back != c)
                continue;
            of[u] = static_cast<unsigned char>(b);
        }
    }
};

// The characters at bytes[at, count) written one by one while each is a two- or three-byte
// sequence of a unit the code page holds exactly and a cut point follows it: what the
// conversion of the piece would give, without its wide copy. Answers the bytes read.
size_t ConvertExactRun(const char* bytes, size_t at, size_t count, char* out, size_t& written) {
    static const ExactBytes exact;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes);
    const size_t from = at;
    while (at + 1 < count) {
        const unsigned b0 = in[at];
        unsigned u = 0;
        size_t length = 0;
        if (b0 >= 0xC2 && b0 < 0xE0 && (in[at + 1] & 0xC0) == 0x80) {
            u = ((b0 & 0x1F) << 6) | (in[at + 1] & 0x3F);
            length = 2;
        } else if (b0 >= 0xE0 && b0 < 0xF0 && at + 2 < count && (in[at + 1] & 0xC0) == 0x80 &&
                   (in[at + 2] & 0xC0) == 0x80) {
            u = ((b0 & 0x0F) << 12) | ((in[at + 1] & 0x3F) << 6) | (in[at + 2] & 0x3F);
            length = 3;  // overlong forms and surrogates have no exact byte
            if (u < 0x800)
                break;
        } else {
            break;
        }
        const unsigned char byte = exact.of[u];
        if (byte == 0 || (at + length < count && !IsCutPoint(in[at + length])))
            break;
        out[written++] = static_cast<char>(byte);
        at += length;
    }
    return at - from;
}

// UTF-8 -> ANSI code page of bytes[0, count) into out (which may be bytes itself: no piece
// gives more bytes than it reads). Answers the bytes written, or -1 when a step failed.
long ConvertUtf8ToAnsi(const char* bytes, size_t count, char* out, bool* lost,
                       bool exactRuns = true) {
    const DWORD flags = WC_COMPOSITECHECK | WC_DEFAULTCHAR;
    std::vector<wchar_t> units;
    size_t written = 0;
    size_t at = 0;
    while (at < count) {
        // ASCII is the same in UTF-8 and in the ANSI code page.
        size_t ascii = AsciiEnd(bytes, at, count);
        // The last ASCII byte stays with what follows when a combining mark comes next.
        if (ascii < count && ascii > at && !IsCutPoint(static_cast<unsigned char>(bytes[ascii])))
            --ascii;
        if (ascii > at) {
            if (out + written != bytes + at)
                std::memmove(out + written, bytes + at, ascii - at);
            written += ascii - at;
            at = ascii;
            continue;
        }
        // Characters the code page holds exactly, one by one (nearly all of a large text).
        if (const size_t exact = exactRuns ? ConvertExactRun(bytes, at, count, out, written) : 0;
            exact > 0) {
            at += exact;
            continue;
        }
        size_t end = std::min(count, at + kChunk);
        while (end < count && !IsCutPoint(static_cast<unsigned char>(bytes[end])))
            ++end;
        const int n = static_cast<int>(end - at);
        if (units.size() < static_cast<size_t>(n))
            units.resize(static_cast<size_t>(n));
        int wide = MultiByteToWideChar(CP_UTF8, 0, bytes + at, n, units.data(), n);
        if (wide <= 0)
            return -1;
        // Read before written: the piece's bytes are all in units now.
        int ansi = WideCharToMultiByte(CP_ACP, flags, units.data(), wide, out + written, n, nullptr,
                                       nullptr);
        if (ansi <= 0)
            return -1;
        if (lost != nullptr && !*lost)
            *lost = !CarriedAsIs(units.data(), wide, out + written, ansi);
        written += static_cast<size_t>(ansi);
        at = end;
    }
    return static_cast<long>(written);
}

}  // namespace

std::string Utf8ToAnsi(const char* bytes, size_t count) {
    if (count == 0 || count > static_cast<size_t>(INT_MAX))
        return {};
    std::string out(bytes, count);
    return Utf8ToAnsi(std::move(out));
}

namespace {

std::string ConvertInPlace(std::string&& bytes, bool* lost, bool exactRuns) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX))
        return {};
    // Converted where it lies: a large request is never held twice.
    long written = ConvertUtf8ToAnsi(bytes.data(), bytes.size(), bytes.data(), lost, exactRuns);
    if (written <= 0)
        return {};
    bytes.resize(static_cast<size_t>(written));
    return std::move(bytes);
}

}  // namespace

std::string Utf8ToAnsi(std::string&& bytes, bool* lost) {
    return ConvertInPlace(std::move(bytes), lost, true);
}

std::string Utf8ToAnsiThroughWide(std::string&& bytes, bool* lost) {
    return ConvertInPlace(std::move(bytes), lost, false);
}

bool AnsiCarries(std::wstring_view text) {
    for (size_t at = 0; at < text.size(); at += kChunk) {
        const int n = static_cast<int>(std::min(text.size() - at, kChunk));
        char ansi[kChunk];
        BOOL usedDefault = FALSE;
        const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data() + at, n,
                                               ansi, n, nullptr, &usedDefault);
        if (usedDefault || !CarriedAsIs(text.data() + at, n, ansi, length))
            return false;
    }
    return true;
}

bool IsAsciiText(const std::string& text) {
    return AsciiEnd(text.data(), 0, text.size()) == text.size();
}

std::string AnsiToUtf8(const std::string& text) {
    size_t end = text.find('\0');
    size_t count = end == std::string::npos ? text.size() : end;
    if (count == 0 || count > static_cast<size_t>(INT_MAX) / 3)
        return {};
    std::string out;
    out.reserve(count);
    wchar_t units[kChunk];
    char utf8[kChunk * 3];
    size_t at = 0;
    while (at < count) {
        size_t ascii = at;
        while (ascii < count && static_cast<unsigned char>(text[ascii]) < 0x80)
            ++ascii;
        if (ascii > at) {
            out.append(text, at, ascii - at);
            at = ascii;
            continue;
        }
        // windows-1251 has one unit per byte, and no unit of it is a surrogate.
        size_t piece = std::min(count, at + kChunk) - at;
        int wide = MultiByteToWideChar(CP_ACP, 0, text.data() + at, static_cast<int>(piece), units,
                                       static_cast<int>(kChunk));
        if (wide <= 0)
            return {};
        int bytes = WideCharToMultiByte(CP_UTF8, 0, units, wide, utf8,
                                        static_cast<int>(sizeof utf8), nullptr, nullptr);
        if (bytes <= 0)
            return {};
        out.append(utf8, static_cast<size_t>(bytes));
        at += piece;
    }
    return out;
}

std::string ReplaceAllText(const std::string& text, const std::string& what,
                           const std::string& with) {
    if (what.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
        out.append(text, from, at - from);
        out += with;
    }
    out.append(text, from, std::string::npos);
    return out;
}

bool TextEqualsInsensitive(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

std::string TrimText(const std::string& text, const std::string& set) {
    size_t first = text.find_first_not_of(set);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

std::string AnsiFromUtf8Literal(const char* utf8) {
    std::string text(utf8);
    return Utf8ToAnsi(text.data(), text.size());
}
