// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/codecs.h"

#include <cctype>
#include <climits>

#include "platform/char_codes.h"
#include "platform/codepage.h"

namespace {

// Exact equality decides first; only when case does not matter are both sides put through
// WideToUpper and compared.
bool SameChar(wchar_t a, wchar_t b, bool caseSensitive) {
    if (a == b)
        return true;
    return !caseSensitive && WideToUpper(a) == WideToUpper(b);
}

// Literal characters and '?' are matched in step while both pattern and text remain. At a '*' the
// rest is settled by recursion, so the function never returns to this loop after a star.
int Match(const wchar_t* p, int pn, const wchar_t* t, int tn, bool caseSensitive) {
    int i = 0;
    int j = 0;
    while (i < pn && j < tn) {
        if (p[i] == L'*') {
            int k = i + 1;
            while (k < pn && (p[k] == L'*' || p[k] == L'?'))
                ++k;
            // The loop only runs while text remains, so a star that ends the pattern here always
            // has at least one character to take.
            if (k == pn)
                return 1;
            // Each text position whose character matches the first literal after the star is tried
            // as the start of the rest of the pattern. Example: "*c" against "abc" tries m = 2 and
            // answers Match("c", "c") = 1.
            for (int m = j; m < tn; ++m) {
                if (SameChar(p[k], t[m], caseSensitive) &&
                    Match(p + k, pn - k, t + m, tn - m, caseSensitive))
                    return 1;
            }
            return 0;
        }
        if (p[i] != L'?' && !SameChar(p[i], t[j], caseSensitive))
            return 0;
        ++i;
        ++j;
    }
    // Both must run out together: "a*" against "a" stops with the star unread and fails, and an
    // empty pattern matches only empty text.
    return i == pn && j == tn ? 1 : 0;
}

}  // namespace

// Continuation bytes are masked to their low six bits. Example: C3 A9 gives (0x03 << 6) | 0x29 =
// 0xE9.
int DecodeUtf8(const BYTE* bytes, wchar_t* destination, int byteCount, int room) {
    int produced = 0;
    int i = 0;
    while (i < byteCount) {
        const unsigned b0 = bytes[i];
        unsigned unit;
        int length;
        if (b0 < 0x80) {
            unit = b0;
            length = 1;
        } else if (b0 >= 0xC0 && b0 <= 0xDF) {
            length = 2;
            // A cut-off sequence can only sit at the end, so leaving the loop loses no later unit.
            if (i + length > byteCount)
                break;  // cut off by the end: skipped
            unit = ((b0 & 0x1F) << 6) | (bytes[i + 1] & 0x3F);
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (i + length > byteCount)
                break;
            unit = ((b0 & 0x0F) << 12) | ((bytes[i + 1] & 0x3Fu) << 6) | (bytes[i + 2] & 0x3F);
        } else {
            // This branch takes bytes 0x80..0xBF and 0xF0..0xFF.
            ++i;  // stray continuation byte or four-byte lead: no output
            continue;
        }
        if (destination != nullptr) {
            // The partial count is dropped and 0 is answered. With no destination, room is never
            // looked at.
            if (produced >= room)
                return 0;
            destination[produced] = static_cast<wchar_t>(unit);
        }
        ++produced;
        i += length;
    }
    return produced;
}

int EncodeUtf8(BYTE* destination, const wchar_t* units, int unitCount, int room) {
    if (unitCount <= 0)
        return 0;
    int written = 0;
    for (int i = 0; i < unitCount; ++i) {
        // Only the low 16 bits count. Example: 0x20AC takes three bytes, E2 82 AC.
        const unsigned u = static_cast<unsigned>(units[i]) & 0xFFFF;
        const int length = u < 0x80 ? 1 : (u < 0x800 ? 2 : 3);
        if (destination != nullptr) {
            // The room is checked before a sequence is written, so no sequence is split at the
            // room's end. Earlier sequences stay written even when 0 is answered.
            if (written + length > room)
                return 0;
            BYTE* out = destination + written;
            if (length == 1) {
                out[0] = static_cast<BYTE>(u);
            } else if (length == 2) {
                out[0] = static_cast<BYTE>(0xC0 | (u >> 6));
                out[1] = static_cast<BYTE>(0x80 | (u & 0x3F));
            } else {
                out[0] = static_cast<BYTE>(0xE0 | (u >> 12));
                out[1] = static_cast<BYTE>(0x80 | ((u >> 6) & 0x3F));
                out[2] = static_cast<BYTE>(0x80 | (u & 0x3F));
            }
        }
        written += length;
    }
    return written;
}

BYTE* HexToBytes(const wchar_t* text, int count, DWORD* size) {
    const int n = LengthOf(text, count);
    if (size != nullptr)
        *size = 0;
    if (n < 2)
        return nullptr;
    // Example: "ABC" gives n = 3 and one byte read from pos 1, "BC" = 0xBC.
    const int bytesOut = n / 2;
    BYTE* bytes = new BYTE[static_cast<std::size_t>(bytesOut)];
    // Pairs are read from the end, so an odd leading digit is the one left out.
    for (int k = bytesOut - 1, pos = n - 2; k >= 0; --k, pos -= 2)
        bytes[k] = static_cast<BYTE>((kv::platform::HexDigitOrZero(text[pos]) << 4) |
                                     kv::platform::HexDigitOrZero(text[pos + 1]));
    if (size != nullptr)
        *size = static_cast<DWORD>(bytesOut);
    return bytes;
}

int SplitString(const wchar_t* text, int count, const wchar_t* separators, int separatorCount,
                CStringList& list) {
    const int n = LengthOf(text, count);
    const int s = LengthOf(separators, separatorCount);
    if (s == 0)
        return 0;
    int pieces = 0;
    int start = 0;
    // The pass runs to i == n, so the end of the text closes the last piece. "a,,b" split on ","
    // gives "a", "", "b" (3), and an empty text gives one empty piece.
    for (int i = 0; i <= n; ++i) {
        bool close = i == n;
        for (int k = 0; !close && k < s; ++k)
            close = text[i] == separators[k];
        if (!close)
            continue;
        list.Append(new CStringW(text + start, i - start));
        ++pieces;
        start = i + 1;
    }
    return pieces;
}

void ParseKeyValueList(const wchar_t* text, int count, CHashMap<CStringW, CStringW>& map) {
    constexpr wchar_t kEntrySeparator = L'|';
    constexpr wchar_t kValueSeparator = 0x00BB;
    const int n = LengthOf(text, count);
    int entry = 0;
    // The loop runs while entry <= n, so a text ending in '|' also visits an empty last entry,
    // which is skipped below.
    while (entry <= n) {
        int entryEnd = entry;
        while (entryEnd < n && text[entryEnd] != kEntrySeparator)
            ++entryEnd;
        int comment = entryEnd;
        // Only a "//" inside the current entry counts; one in a later entry does not cut this one.
        for (int i = entry; i + 1 < entryEnd; ++i) {
            if (text[i] == L'/' && text[i + 1] == L'/') {
                comment = i;
                break;
            }
        }
        int first = entry;
        while (first < comment && WideIsSpace(text[first]))
            ++first;
        // Entries holding only white space or a comment add nothing. Leading white space is
        // dropped, but the key keeps trailing white space and the value keeps all of its white
        // space. Example: "a»1 // x|b" gives a → "1 " and b → "".
        if (first < comment) {
            int separator = first;
            while (separator < comment && text[separator] != kValueSeparator)
                ++separator;
            CStringW key(text + first, separator - first);
            CStringW value;
            if (separator < comment)
                value.Assign(text + separator + 1, comment - separator - 1);
            map.Set(key.GetString(), value);
        }
        entry = entryEnd + 1;
    }
}

void TrimChar(const wchar_t* text, int count, wchar_t ch, CStringW& out) {
    const int n = LengthOf(text, count);
    int begin = 0;
    while (begin < n && text[begin] == ch)
        ++begin;
    int end = n;
    // Stopping at begin makes a text made only of ch come out empty.
    while (end > begin && text[end - 1] == ch)
        --end;
    out.Assign(text + begin, end - begin);
}

int WildcardMatch(const wchar_t* pattern, int patternCount, const wchar_t* text, int textCount,
                  BOOL caseSensitive) {
    return Match(pattern, LengthOf(pattern, patternCount), text, LengthOf(text, textCount),
                 caseSensitive != FALSE);
}

namespace {

template <typename Text, typename IsSpace>
int SaturatedDecimal(const Text& text, IsSpace isSpace) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping at INT_MAX + 1 on every digit keeps the long long from overflowing. It still
        // lets "-2147483648" reach INT_MIN, while "+2147483648" saturates to INT_MAX. No digits
        // read gives 0.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    return SaturatedInt(value, negative);
}

}  // namespace

int ReadSaturatedInt(const std::wstring& text) {
    return SaturatedDecimal(text, [](wchar_t ch) { return WideIsSpace(ch); });
}

int ReadSaturatedInt(const std::string& text) {
    // The unsigned char cast keeps std::isspace defined for bytes of 0x80 and above.
    return SaturatedDecimal(
        text, [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; });
}
