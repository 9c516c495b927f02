// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/pin_mask.h"

#include <cctype>
#include <vector>

#include "foundation/strings.h"
#include "platform/char_codes.h"
#include "platform/codepage.h"

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// The UTF-16 unit of one byte of the ANSI request text.
wchar_t UnitOf(char c) {
    wchar_t unit = 0;
    return MultiByteToWideChar(CP_ACP, 0, &c, 1, &unit, 1) == 1 ? unit : static_cast<wchar_t>(c);
}

// End of the quoted token that starts at from (the quote), and its content as the JSON parser
// reads it (escapes resolved into UTF-16 units); an unterminated token runs to the end of the
// text.
size_t ScanQuoted(const std::string& text, size_t from, std::wstring* decoded) {
    char quote = text[from];
    size_t i = from + 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == quote)
            return i + 1;
        if (c == '\\' && i + 1 < text.size()) {
            char e = text[i + 1];
            if (e == 'u' && i + 5 < text.size()) {
                int v = 0;
                bool hex = true;
                for (size_t k = i + 2; k < i + 6; ++k) {
                    int h = kv::platform::HexDigitValue(text[k]);
                    if (h < 0)
                        hex = false;
                    v = v * 16 + (h < 0 ? 0 : h);
                }
                if (hex) {
                    if (decoded)
                        *decoded += static_cast<wchar_t>(v);
                    i += 6;
                    continue;
                }
            }
            if (decoded)
                *decoded += UnitOf(e);
            i += 2;
            continue;
        }
        if (decoded)
            *decoded += UnitOf(c);
        ++i;
    }
    return text.size();
}

// End of the value that starts at from: a quoted token, a bracketed structure (brackets
// inside quoted tokens do not count), or a bare scalar.
size_t ScanValue(const std::string& text, size_t from) {
    if (from >= text.size())
        return from;
    char c = text[from];
    if (c == '"' || c == '\'')
        return ScanQuoted(text, from, nullptr);
    if (c == '{' || c == '[') {
        int depth = 0;
        size_t i = from;
        while (i < text.size()) {
            char d = text[i];
            if (d == '"' || d == '\'') {
                i = ScanQuoted(text, i, nullptr);
                continue;
            }
            if (d == '{' || d == '[')
                ++depth;
            if (d == '}' || d == ']') {
                if (--depth == 0)
                    return i + 1;
            }
            ++i;
        }
        return text.size();
    }
    size_t i = from;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !IsSpace(text[i]))
        ++i;
    return i;
}

// The name as the parser finally sees it: converted to the ANSI code page as the argument
// names are, best fit included, so that "P\u00cdN" and full-width letters count as PIN.
bool IsPinName(const std::wstring& name) {
    if (name.size() != 3)
        return false;
    std::string ansi = StdWideToAnsi(name);
    return ansi.size() == 3 && (ansi[0] == 'P' || ansi[0] == 'p') &&
           (ansi[1] == 'I' || ansi[1] == 'i') && (ansi[2] == 'N' || ansi[2] == 'n');
}

}  // namespace

bool HidePinValues(const std::string& text, std::string& out) {
    // The values to hide, found before anything is copied: most requests have none.
    struct Hidden {
        size_t begin, end;
        bool quoted;
    };
    std::vector<Hidden> hidden;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        size_t end;
        std::wstring name;
        if (c == '"' || c == '\'') {
            end = ScanQuoted(text, i, nullptr);
            // Only a short token can spell PIN (with escapes at most 3 * 6 + 2 characters).
            if (end - i <= 20)
                ScanQuoted(text, i, &name);
        } else if (IsWordChar(c)) {
            end = i;
            while (end < text.size() && IsWordChar(text[end]))
                ++end;
            for (size_t k = i; k < end && k - i <= 3; ++k)
                name += UnitOf(text[k]);
        } else {
            ++i;
            while (i < text.size() && text[i] != '"' && text[i] != '\'' && !IsWordChar(text[i]))
                ++i;
            continue;
        }
        i = end;
        if (!IsPinName(name))
            continue;
        size_t colon = i;
        while (colon < text.size() && IsSpace(text[colon]))
            ++colon;
        if (colon >= text.size() || text[colon] != ':')
            continue;
        size_t value = colon + 1;
        while (value < text.size() && IsSpace(text[value]))
            ++value;
        size_t valueEnd = ScanValue(text, value);
        bool quoted = value < text.size() && (text[value] == '"' || text[value] == '\'');
        hidden.push_back({value, valueEnd, quoted});
        i = valueEnd;
    }
    if (hidden.empty())
        return false;
    out.clear();
    size_t from = 0;
    for (const Hidden& h : hidden) {
        out.append(text, from, h.begin - from);
        out += h.quoted ? "\"***\"" : "***";
        from = h.end;
    }
    out.append(text, from, std::string::npos);
    return true;
}

std::string HidePinValues(const std::string& text) {
    std::string out;
    return HidePinValues(text, out) ? out : text;
}
