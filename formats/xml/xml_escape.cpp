// SPDX-License-Identifier: GPL-3.0-or-later
// Escaping and unescaping of XML text, and attribute values read from their written form.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "formats/xml/xml_tree.h"
#include "foundation/strings.h"
#include "platform/char_codes.h"
#include "platform/codepage.h"

namespace {

// The name is stored without its '&' but with its ';', and length counts it, so "amp;" has length
// 4.
struct SEscape {
    const wchar_t* name;
    int length;
    wchar_t character;
};
// Each character appears once, so a search finds at most one entry.
constexpr SEscape kEscapes[] = {
    {L"lt;", 3, '<'}, {L"gt;", 3, '>'}, {L"quot;", 5, '"'}, {L"apos;", 5, '\''}, {L"amp;", 4, '&'},
};

// A null destination only counts, so one routine both measures the output and writes it; n ends as
// the units written or needed.
void Emit(wchar_t* destination, int& n, wchar_t c) {
    if (destination != nullptr)
        destination[n] = c;
    ++n;
}

// A digit of the radix: decimal, or hexadecimal in either case.
bool IsDigitOf(wchar_t c, bool hex) {
    const int digit = kv::platform::HexDigitValue(c);
    return digit >= 0 && (hex || digit < 10);
}

// Used only for a malformed reference. It reads the leading digits, stops at the first other
// character and keeps the value modulo 65536, so "&#12a;" reads 12.
int ReadNumber(const wchar_t* p, int count, bool hex) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
        if (!IsDigitOf(p[i], hex))
            break;
        const auto digit = static_cast<unsigned>(kv::platform::HexDigitValue(p[i]));
        value = (value * (hex ? 16 : 10) + digit) & 0xFFFF;
    }
    return static_cast<int>(value);
}

// The ';' of a character reference whose digits start at from (only digits before it, a value
// of a Unicode character), or -1.
int CharacterReference(const wchar_t* p, int from, int count, bool hex) {
    // Returns -1 as soon as the value passes 0x10FFFF, so it cannot overflow. It also returns -1
    // for no digits, no ';' right after them, or a value of zero. "&#x41;" with from 3 gives 5.
    unsigned value = 0;
    int i = from;
    for (; i < count && IsDigitOf(p[i], hex); ++i) {
        const auto digit = static_cast<unsigned>(kv::platform::HexDigitValue(p[i]));
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF)
            return -1;
    }
    if (i == from || i >= count || p[i] != ';' || value == 0)
        return -1;
    return i;
}

// No digit check: callers pass only digits that CharacterReference has accepted.
unsigned ReadCodePoint(const wchar_t* p, int count, bool hex) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i)
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(kv::platform::HexDigitValue(p[i]));
    return value;
}

bool HasDigit(const wchar_t* p, bool hex) {
    return IsDigitOf(*p, hex);
}

}  // namespace

// Returns the units written, or the units needed when destination is null, with no terminator. A
// negative count reads up to the source's zero.
int EscapeXMLText(const wchar_t* source, wchar_t* destination, int count) {
    if (source == nullptr)
        return 0;
    if (count < 0)
        count = static_cast<int>(std::wcslen(source));
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const wchar_t c = source[i];
        const SEscape* named = nullptr;
        for (const SEscape& e : kEscapes)
            if (e.character == c)
                named = &e;
        if (named != nullptr) {
            Emit(destination, n, '&');
            for (int k = 0; k < named->length; ++k)
                Emit(destination, n, named->name[k]);
        } else if (c < 32 || (c >= 128 && c <= 255)) {
            wchar_t digits[8];
            int d = 0;
            unsigned v = static_cast<unsigned>(c);
            do {
                digits[d++] = static_cast<wchar_t>('0' + v % 10);
                v /= 10;
            } while (v != 0);
            Emit(destination, n, '&');
            Emit(destination, n, '#');
            while (d > 0)
                Emit(destination, n, digits[--d]);
            Emit(destination, n, ';');
        } else {
            Emit(destination, n, c);
        }
    }
    return n;
}

int UnescapeXMLText(const wchar_t* source, wchar_t* destination, int count) {
    if (source == nullptr)
        return 0;
    if (count < 0)
        count = static_cast<int>(std::wcslen(source));
    int n = 0;
    int i = 0;
    while (i < count) {
        const wchar_t c = source[i];
        if (c != '&') {
            Emit(destination, n, c);
            ++i;
            continue;
        }
        if (i + 1 < count && source[i + 1] == '#') {
            // 'x' or 'X' makes the reference hexadecimal; digits indexes the first digit.
            const bool hex = i + 2 < count && (source[i + 2] == 'x' || source[i + 2] == 'X');
            const int digits = i + (hex ? 3 : 2);
            // A reference to any character, also beyond the first plane: its UTF-16 units.
            const int whole = CharacterReference(source, digits, count, hex);
            // A valid reference is consumed through its ';'; "&#x1F600;" yields two units.
            if (whole >= 0) {
                const unsigned value = ReadCodePoint(source + digits, whole - digits, hex);
                kv::platform::PutUtf16(value, [&](wchar_t unit) { Emit(destination, n, unit); });
                i = whole + 1;
                continue;
            }
            // The ';' is looked for from the first digit on, seven positions at most.
            int semicolon = -1;
            for (int k = digits; k < count && k < digits + 7; ++k) {
                if (source[k] == ';') {
                    semicolon = k;
                    break;
                }
            }
            // No ';' nearby: the '&', '#' and any 'x' are dropped and the digits are read on as
            // text, so "&#12" gives "12".
            if (semicolon < 0) {
                i = digits;
                continue;
            }
            // A rejected reference with a ';' is consumed whole. It gives the number its leading
            // digits read, or nothing when it starts with no digit: "&#12a;" gives character 12.
            if (semicolon > digits && HasDigit(source + digits, hex))
                Emit(destination, n,
                     static_cast<wchar_t>(ReadNumber(source + digits, semicolon - digits, hex)));
            i = semicolon + 1;
            continue;
        }
        // Named escapes compare through WideToLower with the ';' included, so "&LT;" gives '<' but
        // "&lt" without ';' is not matched.
        const SEscape* named = nullptr;
        for (const SEscape& e : kEscapes) {
            if (i + 1 + e.length <= count) {
                bool same = true;
                for (int k = 0; k < e.length && same; ++k)
                    same = WideToLower(source[i + 1 + k]) == e.name[k];
                if (same) {
                    named = &e;
                    break;
                }
            }
        }
        if (named != nullptr) {
            Emit(destination, n, named->character);
            i += 1 + named->length;
        } else {
            ++i;  // a lone '&' is dropped
        }
    }
    return n;
}

namespace {

// Measures, allocates, writes.
void Transform(int (*convert)(const wchar_t*, wchar_t*, int), const CStringW& source,
               CStringW& out) {
    // A zero length clears out without allocating. The second call gets the same source and count,
    // so it writes exactly n units.
    const int n = convert(source.GetString(), nullptr, source.GetLength());
    if (n == 0) {
        out.Clear();
        return;
    }
    CStringW result;
    convert(source.GetString(), result.AllocBuffer(n), source.GetLength());
    out = std::move(result);
}

}  // namespace

namespace {

// Walks an attribute value as written: each character written plainly goes to plain, the
// character of each reference to referenced. False at a '<' or at a reference that is none of
// the five escapes nor a character reference.
template <typename Plain, typename Referenced>
bool ReadWrittenValue(const wchar_t* raw, int count, Plain plain, Referenced referenced) {
    // Stricter than UnescapeXMLText: only a lowercase 'x' marks hexadecimal, names compare
    // exactly, and a reference that does not parse fails the whole value.
    for (int i = 0; i < count; ++i) {
        const wchar_t c = raw[i];
        if (c == '<')
            return false;
        if (c != '&') {
            plain(c);
            continue;
        }
        if (i + 1 < count && raw[i + 1] == '#') {
            const bool hex = i + 2 < count && raw[i + 2] == 'x';
            const int digits = i + (hex ? 3 : 2);
            const int semicolon = CharacterReference(raw, digits, count, hex);
            if (semicolon < 0)
                return false;
            referenced(ReadCodePoint(raw + digits, semicolon - digits, hex));
            // i lands on the ';', which the loop's increment steps past; the i += length below
            // likewise stops on the name's ';'.
            i = semicolon;
            continue;
        }
        const SEscape* named = nullptr;
        // i + length < count keeps the name's characters after the '&' within the value.
        for (const SEscape& e : kEscapes)
            if (i + e.length < count &&
                std::wmemcmp(raw + i + 1, e.name, static_cast<size_t>(e.length)) == 0)
                named = &e;
        if (named == nullptr)
            return false;
        referenced(named->character);
        i += named->length;
    }
    return true;
}

// A character as UTF-16: beyond the first plane, its surrogate pair.
template <typename Text>
void AppendUnits(Text& text, unsigned v) {
    kv::platform::PutUtf16(v, [&text](wchar_t unit) { text.push_back(unit); });
}

// The characters a double-quoted attribute of a template keeps as references.
struct SKeptReference {
    wchar_t character;
    const wchar_t* reference;
};
// '&' and '<' would start markup, '"' would close the attribute, and a plainly written tab or line
// end would be read back as a space.
constexpr SKeptReference kKeptReferences[] = {
    {'&', L"&amp;"}, {'<', L"&lt;"},   {'"', L"&quot;"},
    {'\t', L"&#9;"}, {'\n', L"&#10;"}, {'\r', L"&#13;"},
};

// The reference the character must stay as in a double-quoted template attribute, or null.
const wchar_t* KeptReference(unsigned v) {
    // A code point beyond the first plane never matches; AppendForTemplate then writes its
    // surrogate pair.
    for (const SKeptReference& k : kKeptReferences) {
        if (v == static_cast<unsigned>(k.character))
            return k.reference;
    }
    return nullptr;
}

void AppendForTemplate(std::wstring& text, unsigned v) {
    if (const wchar_t* reference = KeptReference(v))
        text += reference;
    else
        AppendUnits(text, v);
}

}  // namespace

// Plain tabs and line ends become spaces, while referenced ones keep their characters: "a\tb"
// reads "a b", and "a&#9;b" keeps its tab. On failure, out stays empty.
bool ReadAttributeValue(const wchar_t* raw, int count, CStringW& out) {
    out.Clear();
    std::vector<wchar_t> value;
    value.reserve(static_cast<size_t>(count > 0 ? count : 0));
    const bool read = ReadWrittenValue(
        raw, count,
        [&value](wchar_t c) { value.push_back(c == '\t' || c == '\n' || c == '\r' ? L' ' : c); },
        [&value](unsigned v) { AppendUnits(value, v); });
    if (!read)
        return false;
    out.Assign(value.data(), static_cast<int>(value.size()));
    return true;
}

bool AttributeTextForTemplate(const wchar_t* raw, int count, CStringW& out) {
    out.Clear();
    std::wstring text;
    text.reserve(static_cast<size_t>(count > 0 ? count : 0));
    // Referenced characters go back through AppendForTemplate: "&amp;" stays "&amp;", "&#x41;"
    // becomes "A" and "&gt;" becomes ">".
    const bool read = ReadWrittenValue(
        raw, count,
        [&text](wchar_t c) {
            // A plain quote ends the template's attribute; a plain tab or line end is read as
            // the source's was and keeps its bytes.
            if (c == '"')
                AppendForTemplate(text, static_cast<unsigned>(c));
            else
                text += c;
        },
        [&text](unsigned v) { AppendForTemplate(text, v); });
    if (!read)
        return false;
    out.Assign(text.data(), static_cast<int>(text.size()));
    return true;
}

// Each kept character of a value already read becomes its reference, tabs and line ends included,
// so "a\tb" gives "a&#9;b". Surrogate units pass unchanged.
CStringW TemplateAttributeText(const CStringW& text) {
    std::wstring out;
    out.reserve(static_cast<size_t>(text.GetLength()));
    for (int i = 0; i < text.GetLength(); ++i) {
        const wchar_t c = text.GetString()[i];
        if (const wchar_t* reference = KeptReference(static_cast<unsigned>(c)))
            out += reference;
        else
            out += c;
    }
    return CStringW(out.c_str(), static_cast<int>(out.size()));
}

void EscapeString(const CStringW& source, CStringW& out) {
    Transform(EscapeXMLText, source, out);
}

// Runs UnescapeXMLText through Transform, so an input that reads to nothing, such as "&", leaves
// out empty.
void UnescapeString(const CStringW& source, CStringW& out) {
    Transform(UnescapeXMLText, source, out);
}
