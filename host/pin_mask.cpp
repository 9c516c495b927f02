#include "host/pin_mask.h"

#include <cctype>

namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// End of the quoted token that starts at from (the quote), and its decoded content as far
// as ASCII goes; an unterminated token runs to the end of the text.
size_t ScanQuoted(const std::string& text, size_t from, std::string* decoded) {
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
                    int h = HexValue(text[k]);
                    if (h < 0)
                        hex = false;
                    v = v * 16 + (h < 0 ? 0 : h);
                }
                if (hex) {
                    if (decoded)
                        *decoded += v < 0x80 ? static_cast<char>(v) : '?';
                    i += 6;
                    continue;
                }
            }
            if (decoded)
                *decoded += e;
            i += 2;
            continue;
        }
        if (decoded)
            *decoded += c;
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

bool IsPinName(const std::string& name) {
    return name.size() == 3 && (name[0] == 'P' || name[0] == 'p') &&
           (name[1] == 'I' || name[1] == 'i') && (name[2] == 'N' || name[2] == 'n');
}

}  // namespace

std::string HidePinValues(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        size_t end;
        std::string name;
        if (c == '"' || c == '\'') {
            end = ScanQuoted(text, i, nullptr);
            // Only a short token can spell PIN (with escapes at most 3 * 6 + 2 characters).
            if (end - i <= 20)
                ScanQuoted(text, i, &name);
        } else if (IsWordChar(c)) {
            end = i;
            while (end < text.size() && IsWordChar(text[end]))
                ++end;
            name = text.substr(i, end - i);
        } else {
            size_t run = i + 1;
            while (run < text.size() && text[run] != '"' && text[run] != '\'' &&
                   !IsWordChar(text[run]))
                ++run;
            out.append(text, i, run - i);
            i = run;
            continue;
        }
        out.append(text, i, end - i);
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
        out.append(text, i, value - i);
        size_t valueEnd = ScanValue(text, value);
        bool quoted = value < text.size() && (text[value] == '"' || text[value] == '\'');
        out += quoted ? "\"***\"" : "***";
        i = valueEnd;
    }
    return out;
}
