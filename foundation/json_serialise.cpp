// SPDX-License-Identifier: GPL-3.0-or-later
// The compact JSON text of a value: its exact length first, then the text in one pass, to wide
// or 8-bit text alike.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "foundation/byte_escapes.h"
#include "foundation/codecs.h"
#include "foundation/json_value.h"
#include "foundation/json_value_access.h"
#include "foundation/strings.h"
#include "platform/char_codes.h"

namespace {

using json_detail::Unit;

// The characters of the compact text go to wide or 8-bit text alike: they are all ASCII.
inline void Put(std::wstring& out, char c) {
    out.push_back(static_cast<wchar_t>(c));
}
inline void Put(std::string& out, char c) {
    out.push_back(c);
}
inline void PutAscii(std::wstring& out, const char* text) {
    for (; *text != 0; ++text)
        out.push_back(static_cast<wchar_t>(*text));
}
inline void PutAscii(std::string& out, const char* text) {
    out.append(text);
}
// A run of printable ASCII units.
template <typename Out, typename Char>
inline void PutRun(Out& out, const Char* begin, const Char* end) {
    if constexpr (sizeof(typename Out::value_type) == sizeof(Char)) {
        out.append(reinterpret_cast<const typename Out::value_type*>(begin),
                   static_cast<std::size_t>(end - begin));
    } else {
        for (; begin < end; ++begin)
            out.push_back(static_cast<typename Out::value_type>(*begin));
    }
}

template <typename Out>
void AppendHexEscape(std::uint32_t unit, Out& out) {
    using kv::platform::HexDigitChar;
    const char escape[7] = {'\\',
                            'u',
                            HexDigitChar(unit >> 12),
                            HexDigitChar(unit >> 8),
                            HexDigitChar(unit >> 4),
                            HexDigitChar(unit),
                            0};
    PutAscii(out, escape);
}

// Escaped length of each ASCII unit: 1 printed as itself, 2 for a backslash pair, 6 for \uXXXX.
struct EscapeTable {
    std::uint8_t length[128];
    constexpr EscapeTable() : length() {
        for (int c = 0; c < 128; ++c)
            length[c] = (c >= 0x20 && c <= 0x7E) ? 1 : 6;
        for (int c : {0x22, 0x5C, 0x2F, 0x08, 0x09, 0x0A, 0x0C, 0x0D})  // " \ / b t n f r
            length[c] = 2;
    }
};
constexpr EscapeTable kEscape;

inline std::size_t EscapedUnitLength(std::uint32_t unit) {
    if (unit < 128)
        return kEscape.length[unit];
    return unit > 0xFFFF && unit <= 0x10FFFF ? 12 : 6;
}

// The units of a text: wide text as it is, ASCII bytes as they are, other 8-bit text through
// the ANSI code page.
struct WideUnits {
    std::uint32_t operator()(wchar_t c) const { return Unit(c); }
};
struct AsciiUnits {
    std::uint32_t operator()(char c) const { return static_cast<unsigned char>(c); }
};
// The units of the ANSI code page's bytes, looked up once per text rather than per byte.
const std::uint32_t* AnsiUnitTable() {
    struct Table {
        std::uint32_t unit[256];
        Table() {
            for (int b = 0; b < 256; ++b)
                unit[b] = Unit(AnsiCharToWide(static_cast<char>(b)));
        }
    };
    static const Table table;
    return table.unit;
}
struct AnsiUnits {
    const std::uint32_t* table = AnsiUnitTable();
    std::uint32_t operator()(char c) const { return table[static_cast<unsigned char>(c)]; }
};

template <typename Out, typename Char, typename Units>
void EscapeBody(const Char* p, const Char* end, Units units, Out& out);

// What each byte of 8-bit text becomes in a string, as EscapeBody writes it: ASCII text (each
// byte its own unit) and text in the ANSI code page.
template <typename Units>
void FillEscapes(ByteEscapes& table, Units units) {
    table.plain = PlainBytes::PrintableAscii;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string escaped;
        EscapeBody(&c, &c + 1, units, escaped);
        table.length[b] = static_cast<std::uint8_t>(escaped.size());
        std::memcpy(table.text[b], escaped.data(), escaped.size());
    }
}

const ByteEscapes& EightBitEscapes(bool ascii) {
    struct Tables {
        ByteEscapes ascii, ansi;
        Tables() {
            FillEscapes(ascii, AsciiUnits());
            FillEscapes(ansi, AnsiUnits());
        }
    };
    static const Tables tables;
    return ascii ? tables.ascii : tables.ansi;
}

template <typename Char, typename Units>
std::size_t EscapedBodyLength(const Char* p, const Char* end, Units units) {
    std::size_t length = 0;
    for (; p < end; ++p)
        length += EscapedUnitLength(units(*p));
    return length;
}

// The escaped units of [p, end), without the quotes.
template <typename Out, typename Char, typename Units>
void EscapeBody(const Char* p, const Char* end, Units units, Out& out) {
    while (p < end) {
        // Printable ASCII that needs no backslash is copied a run at a time.
        const Char* run = p;
        while (p < end && units(*p) < 128 && kEscape.length[units(*p)] == 1)
            ++p;
        PutRun(out, run, p);
        if (p == end)
            break;
        std::uint32_t unit = units(*p++);
        switch (unit) {
            case '"':
            case '\\':
            case '/':
                Put(out, '\\');
                Put(out, static_cast<char>(unit));
                break;
            case 0x08:
                PutAscii(out, "\\b");
                break;
            case 0x09:
                PutAscii(out, "\\t");
                break;
            case 0x0A:
                PutAscii(out, "\\n");
                break;
            case 0x0C:
                PutAscii(out, "\\f");
                break;
            case 0x0D:
                PutAscii(out, "\\r");
                break;
            default:
                // Above 0xFFFF only a 32-bit wchar_t can hold it: its UTF-16 pair is written.
                kv::platform::PutUtf16(unit <= 0x10FFFF ? unit : 0xFFFD, [&out](wchar_t half) {
                    AppendHexEscape(static_cast<std::uint32_t>(half), out);
                });
                break;
        }
    }
}

// Base64 is encoded a slice at a time into a small buffer, then escaped from there; a slice of
// whole lines (48 bytes each) joins the next without a seam.
constexpr std::size_t kBase64Slice = 48 * 256;

template <typename Out>
void EscapeBase64(const unsigned char* bytes, std::size_t size, bool lines, Out& out) {
    char text[kBase64Slice / 3 * 4 + kBase64Slice / 48 * 2 + 8];
    for (std::size_t at = 0; at < size; at += kBase64Slice) {
        const std::size_t n = size - at < kBase64Slice ? size - at : kBase64Slice;
        const std::size_t written = Base64EncodeBody(bytes + at, n, lines, text);
        if constexpr (std::is_same_v<Out, std::string>) {
            if (!lines) {
                // Only the solidus of the alphabet needs an escape: runs between them are
                // found with memchr.
                const char* p = text;
                const char* end = text + written;
                while (const char* solidus =
                           static_cast<const char*>(std::memchr(p, '/', end - p))) {
                    out.append(p, solidus);
                    out.append("\\/", 2);
                    p = solidus + 1;
                }
                out.append(p, end);
                continue;
            }
        }
        EscapeBody(text, text + written, AsciiUnits(), out);
    }
}

// The escaped text of a String, quotes included, from wherever it keeps its text.
template <typename Out>
void EscapeString(const CJsonValue& value, Out& out) {
    Put(out, '"');
    if (const unsigned char* bytes = value.GetBase64Bytes()) {
        EscapeBase64(bytes, value.GetBase64Size(), JsonValueAccess::Base64Lines(value), out);
    } else if (const char* view = JsonValueAccess::View(value)) {
        const char* end = view + JsonValueAccess::ViewLength(value);
        if constexpr (std::is_same_v<Out, std::string>)
            AppendByTable(EightBitEscapes(JsonValueAccess::ViewAscii(value)), view, end, out);
        else if (JsonValueAccess::ViewAscii(value))
            EscapeBody(view, end, AsciiUnits(), out);
        else
            EscapeBody(view, end, AnsiUnits(), out);
    } else {
        const std::wstring& text = JsonValueAccess::OwnText(value);
        EscapeBody(text.data(), text.data() + text.size(), WideUnits(), out);
    }
    Put(out, '"');
}

std::size_t StringRoom(const CJsonValue& value) {
    if (value.GetBase64Bytes() != nullptr) {
        // A CR LF pair is escaped as four characters, a solidus as two.
        const std::size_t size = value.GetBase64Size();
        const bool lines = JsonValueAccess::Base64Lines(value);
        const std::size_t length = Base64EncodedLength(size, lines);
        const std::size_t breaks = lines ? (length - (size + 2) / 3 * 4) / 2 : 0;
        return 2 + length + 2 * breaks + Base64SolidiOf(value.GetBase64Bytes(), size);
    }
    if (const char* view = JsonValueAccess::View(value)) {
        const char* end = view + JsonValueAccess::ViewLength(value);
        return 2 +
               EscapedLengthByTable(EightBitEscapes(JsonValueAccess::ViewAscii(value)), view, end);
    }
    const std::wstring& text = JsonValueAccess::OwnText(value);
    return 2 + EscapedBodyLength(text.data(), text.data() + text.size(), WideUnits());
}

std::size_t EscapedLength(const std::wstring& text) {
    return 2 + EscapedBodyLength(text.data(), text.data() + text.size(), WideUnits());
}

std::size_t NumberLength(double value) {
    if (std::isnan(value) || std::isinf(value))
        return 4;
    char buffer[32];
    return static_cast<std::size_t>(std::snprintf(buffer, sizeof buffer, "%.15g", value));
}

// The length of the compact text (see TextRoom), so that it is built in one allocation.
std::size_t TextLength(const CJsonValue* value) {
    if (value == nullptr)
        return 4;
    switch (value->GetType()) {
        case CJsonValue::String:
            return StringRoom(*value);
        case CJsonValue::Bool:
            return value->GetBool() ? 4 : 5;
        case CJsonValue::Number:
            return NumberLength(value->GetNumber());
        case CJsonValue::Array: {
            std::size_t length = 2;
            for (const CJsonValue* element : value->GetElements())
                length += TextLength(element) + 1;
            return value->GetElements().empty() ? length : length - 1;
        }
        case CJsonValue::Object: {
            std::size_t length = 2;
            for (const auto& [key, member] : value->GetMembers())
                length += EscapedLength(key) + 1 + TextLength(member) + 1;
            return value->GetMembers().empty() ? length : length - 1;
        }
        default:
            return 4;
    }
}

template <typename Out>
void AppendNumber(double value, Out& out) {
    if (std::isnan(value) || std::isinf(value)) {
        PutAscii(out, "null");
        return;
    }
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    PutAscii(out, buffer);
}

template <typename Out>
void AppendValue(const CJsonValue* value, Out& out) {
    if (value == nullptr) {
        PutAscii(out, "null");
        return;
    }
    switch (value->GetType()) {
        case CJsonValue::Null:
            PutAscii(out, "null");
            break;
        case CJsonValue::String:
            EscapeString(*value, out);
            break;
        case CJsonValue::Bool:
            PutAscii(out, value->GetBool() ? "true" : "false");
            break;
        case CJsonValue::Number:
            AppendNumber(value->GetNumber(), out);
            break;
        case CJsonValue::Array: {
            Put(out, '[');
            bool first = true;
            for (const CJsonValue* element : value->GetElements()) {
                if (!first)
                    Put(out, ',');
                first = false;
                AppendValue(element, out);
            }
            Put(out, ']');
            break;
        }
        case CJsonValue::Object: {
            Put(out, '{');
            bool first = true;
            for (const auto& [key, member] : value->GetMembers()) {
                if (!first)
                    Put(out, ',');
                first = false;
                Put(out, '"');
                EscapeBody(key.data(), key.data() + key.size(), WideUnits(), out);
                Put(out, '"');
                Put(out, ':');
                AppendValue(member, out);
            }
            Put(out, '}');
            break;
        }
    }
}
}  // namespace

std::wstring CJsonValue::ToText() const {
    std::wstring out;
    out.reserve(TextLength(this));
    AppendText(out);
    return out;
}

void CJsonValue::AppendText(std::wstring& out) const {
    AppendValue(this, out);
}

std::string CJsonValue::ToAnsiText() const {
    std::string out;
    out.reserve(TextLength(this));
    AppendText(out);
    return out;
}

void CJsonValue::AppendText(std::string& out) const {
    AppendValue(this, out);
}

std::size_t CJsonValue::TextRoom() const {
    return TextLength(this);
}

void EscapeJsonString(const std::wstring& text, std::wstring& out) {
    out.push_back(L'"');
    EscapeBody(text.data(), text.data() + text.size(), WideUnits(), out);
    out.push_back(L'"');
}

std::wstring JsonValueToText(const CJsonValue* value) {
    if (value == nullptr)
        return std::wstring();
    return value->ToText();
}

std::string JsonValueToAnsiText(const CJsonValue* value) {
    if (value == nullptr)
        return std::string();
    return value->ToAnsiText();
}
