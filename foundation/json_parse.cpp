// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON parser: one recursive-descent reader over wide text or over the 8-bit text itself.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>

#include "foundation/codecs.h"
#include "foundation/json_scan.h"
#include "foundation/json_scan_marks.h"
#include "foundation/json_value.h"
#include "foundation/json_value_access.h"
#include "foundation/strings.h"
#include "platform/char_codes.h"
#include "platform/codepage.h"

namespace {

using json_detail::Unit;

using ValuePtr = std::unique_ptr<CJsonValue>;

// Where the scan of 8-bit string bodies stops: the text's end, and the marks on it if any.
struct StringScan {
    const char* base = nullptr;
    const char* end = nullptr;
    const CJsonScanMarks* marks = nullptr;
    const char* Next(const char* p) const {
        return json_detail::FindSpecialByteMarked(base, p, end, marks);
    }
};

// The body of a string with escapes, after its opening quote, unescaped into 8-bit text in the
// ANSI code page: each escaped unit becomes the one byte the code page gives it back from, so
// the text is the one the wide path would convert to. False (cursor untouched) for a unit
// without such a byte (or NUL), and for anything the wide path refuses; the caller reads the
// string that way then.
struct UnescapeTable {
    unsigned char byteOf[0x10000] = {};  // 0: no byte gives the unit back
    bool plain[256] = {};                // copied as it is: no quote, escape or control character
    UnescapeTable() {
        for (int b = 1; b < 0x100; ++b) {
            const auto u = Unit(AnsiCharToWide(static_cast<char>(b)));
            plain[b] = b != '"' && b != '\\' && (b >= 0x80 ? u >= 0x20 : (b >= 0x20 || b == '\t'));
        }
        for (int b = 1; b < 0x80; ++b)
            byteOf[b] = static_cast<unsigned char>(b);
        for (int b = 0x80; b < 0x100; ++b) {
            const wchar_t unit = AnsiCharToWide(static_cast<char>(b));
            const std::string back = StdWideToAnsi(std::wstring(1, unit));
            const auto u = static_cast<std::uint32_t>(unit);
            if (u >= 0x80 && u < 0x10000 && back.size() == 1 &&
                static_cast<unsigned char>(back[0]) == b)
                byteOf[u] = static_cast<unsigned char>(b);
        }
    }
};

const UnescapeTable& Unescapes() {
    static const UnescapeTable table;
    return table;
}

// The byte an escape after its backslash stands for (p at the letter; advanced past a \u
// escape's digits), or 0 when the wide path must read it.
char EscapedByte(const UnescapeTable& table, const char*& p) {
    switch (*p) {
        case '"':
        case '\\':
        case '/':
            return *p;
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        case 'u': {
            std::uint32_t unit = 0;
            for (int i = 1; i <= 4; ++i) {
                const int digit = kv::platform::HexDigitValue(p[i]);
                if (digit < 0)
                    return 0;
                unit = unit * 16 + static_cast<std::uint32_t>(digit);
            }
            const char c = static_cast<char>(table.byteOf[unit]);
            if (c != 0)
                p += 4;
            return c;
        }
        default:
            return 0;
    }
}

// The same unescaping written over the body itself (its text is never longer than its
// escapes), from start to the closing quote at most: true with [start, *written) the text and
// cursor past the quote. False with [start, *written) the text of the body before stop, where
// a unit without a byte of its own, a NUL or a fault lies; the text after stop is untouched, so
// the wide path can go on from there.
bool UnescapeAnsiInPlace(char* start, const StringScan& scan, const char*& cursor,
                         const char*& stop, char*& written, bool& ascii) {
    const UnescapeTable& table = Unescapes();
    ascii = true;
    char* w = start;
    const char* p = start;
    for (;;) {
        const char* run = p;
        unsigned char high = 0;
        for (;;) {
            // ASCII a block at a time; a tab, and a byte of 0x80 and above whose unit is no
            // control character, are plain too.
            p = scan.Next(p);
            const auto b = static_cast<unsigned char>(*p);
            if (!table.plain[b])
                break;
            high |= b;
            ++p;
        }
        ascii = ascii && high < 0x80;
        if (w != run)
            std::memmove(w, run, static_cast<std::size_t>(p - run));
        w += p - run;
        if (*p == '"') {
            written = w;
            cursor = p + 1;
            return true;
        }
        if (*p != '\\' || p[1] == 0) {
            written = w;
            stop = p;  // the end of the text or a control character
            return false;
        }
        const char* letter = p + 1;
        const char c = EscapedByte(table, letter);
        if (c == 0) {
            written = w;
            stop = p;
            return false;
        }
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        *w++ = c;
        p = letter + 1;
    }
}

bool UnescapeAnsiString(const char*& cursor, std::string& out, bool& ascii) {
    const UnescapeTable& table = Unescapes();
    out.clear();
    ascii = true;
    const char* p = cursor;
    for (;;) {
        const char* run = p;
        unsigned char high = 0;
        while (table.plain[static_cast<unsigned char>(*p)]) {
            high |= static_cast<unsigned char>(*p);
            ++p;
        }
        ascii = ascii && high < 0x80;
        out.append(run, p);
        if (*p == '"') {
            cursor = p + 1;
            return true;
        }
        if (*p != '\\')
            return false;  // the end of the text or a control character
        ++p;
        const char c = EscapedByte(table, p);
        if (c == 0)
            return false;
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        out.push_back(c);
        ++p;
    }
}

// Where the parser reads from: wide text as it is, or 8-bit text in the ANSI code page whose
// bytes are mapped to their UTF-16 units one by one (windows-1251 is a single-byte code page).
struct WideSource {
    using Char = wchar_t;
    static constexpr bool kViews = false;
    static wchar_t UnitOf(wchar_t c) { return c; }
};

struct AnsiSource {
    using Char = char;
    static constexpr bool kViews = true;
    static wchar_t UnitOf(char c) { return AnsiCharToWide(c); }
};

// One parse: the value budget (every value counts, so one text cannot make more of them than
// the caller allows) and, for 8-bit text, whether plain ASCII strings stay views of it.
template <typename Source>
class Parser {
public:
    using Char = typename Source::Char;

    explicit Parser(std::size_t maxValues, bool inPlace = false)
        : m_valuesLeft(maxValues), m_inPlace(inPlace) {}

    static wchar_t U(Char c) { return Source::UnitOf(c); }

    static bool SkipWhitespace(const Char*& cursor) {
        while (*cursor == '\t' || *cursor == '\n' || *cursor == '\r' || *cursor == ' ')
            ++cursor;
        return *cursor != 0;
    }

    // The literal at the cursor ignoring ASCII capitalisation; stops at the first mismatch, so
    // the terminating NUL is never passed.
    static bool MatchLiteral(const Char* cursor, const char* literal) {
        for (; *literal != 0; ++literal, ++cursor) {
            wchar_t c = U(*cursor);
            if (c >= L'A' && c <= L'Z')
                c = static_cast<wchar_t>(c - L'A' + L'a');
            if (c != static_cast<wchar_t>(*literal))
                return false;
        }
        return true;
    }

    static double ReadInteger(const Char*& cursor) {
        double value = 0;
        while (*cursor >= '0' && *cursor <= '9') {
            value = value * 10 + (*cursor - '0');
            ++cursor;
        }
        return value;
    }

    static double ReadFraction(const Char*& cursor) {
        double sum = 0;
        double f = 0.1;
        while (*cursor >= '0' && *cursor <= '9') {
            sum += (*cursor - '0') * f;
            f *= 0.1;
            ++cursor;
        }
        return sum;
    }

    // The body of a string after its opening quote. With views, a body without escapes is not
    // copied: *view points at it, viewLength holds its length and *ascii tells whether every
    // byte is below 0x80.
    static bool ReadString(const Char*& cursor, std::wstring& out, const char** view = nullptr,
                           std::size_t* viewLength = nullptr, const StringScan* scan = nullptr,
                           bool* ascii = nullptr, std::string* unescaped = nullptr,
                           bool inPlace = false) {
        out.clear();
        const Char* p = cursor;
        if constexpr (Source::kViews) {
            if (view != nullptr && scan != nullptr) {
                bool plain = true;
                for (;;) {
                    // Up to the next quote, backslash, control character or non-ASCII byte,
                    // a block at a time; never past the end of the text (its NUL stops below).
                    p = scan->Next(p);
                    const auto b = static_cast<unsigned char>(*p);
                    if (b == '"' || b == '\\')
                        break;
                    if (b >= 0x80) {
                        if (Unit(U(*p)) < 0x20)
                            break;
                        plain = false;
                    } else if (b < 0x20 && b != '\t') {
                        break;  // the end of the text or a control character
                    }
                    ++p;
                }
                if (*p == '"') {
                    *view = cursor;
                    *viewLength = static_cast<std::size_t>(p - cursor);
                    if (ascii != nullptr)
                        *ascii = plain;
                    cursor = p + 1;
                    return true;
                }
                // Escapes: 8-bit text of its own where the code page holds every unit, over
                // the escapes themselves when the text may be written.
                const bool escaped = *p == '\\' && unescaped != nullptr && ascii != nullptr;
                p = cursor;
                if (escaped && inPlace) {
                    char* start = const_cast<char*>(cursor);
                    const char* stop = nullptr;
                    char* written = nullptr;
                    if (UnescapeAnsiInPlace(start, *scan, cursor, stop, written, *ascii)) {
                        *view = start;
                        *viewLength = static_cast<std::size_t>(written - start);
                        return true;
                    }
                    // The text so far is the wide path's, unit for unit: it goes on from stop.
                    for (const char* q = start; q < written; ++q)
                        out.push_back(U(*q));
                    p = stop;
                } else if (escaped) {
                    if (UnescapeAnsiString(cursor, *unescaped, *ascii))
                        return true;
                    unescaped->clear();
                }
            }
        }
        for (;;) {
            // Plain characters are copied a run at a time.
            const Char* run = p;
            while (*p != '"' && *p != '\\' && (Unit(U(*p)) >= 0x20 || *p == '\t'))
                ++p;
            if constexpr (std::is_same_v<Char, wchar_t>) {
                out.append(run, p);
            } else {
                for (const Char* q = run; q < p; ++q)
                    out.push_back(U(*q));
            }
            if (*p == '"') {
                cursor = p + 1;
                return true;
            }
            if (*p != '\\') {
                cursor = p;  // the end of the text or a control character
                return false;
            }
            ++p;
            switch (*p) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(static_cast<wchar_t>(*p));
                    break;
                case 'b':
                    out.push_back(L'\b');
                    break;
                case 'f':
                    out.push_back(L'\f');
                    break;
                case 'n':
                    out.push_back(L'\n');
                    break;
                case 'r':
                    out.push_back(L'\r');
                    break;
                case 't':
                    out.push_back(L'\t');
                    break;
                case 'u': {
                    std::uint32_t unit = 0;
                    for (int i = 1; i <= 4; ++i) {
                        int digit = kv::platform::HexDigitValue(
                            U(p[i]));  // a NUL is no digit: p[i] stays in the text
                        if (digit < 0) {
                            cursor = p + i;
                            return false;
                        }
                        unit = unit * 16 + static_cast<std::uint32_t>(digit);
                    }
                    out.push_back(static_cast<wchar_t>(unit));
                    p += 4;
                    break;
                }
                default:
                    cursor = p;
                    return false;
            }
            ++p;
        }
    }

    CJsonValue* ParseValue(const Char*& cursor, int depth) {
        if (m_valuesLeft == 0)
            return nullptr;
        --m_valuesLeft;
        Char c = *cursor;
        if (c == '"') {
            ++cursor;
            ValuePtr value(new CJsonValue(std::wstring()));
            const char* view = nullptr;
            std::size_t viewLength = 0;
            bool ascii = false;
            std::string unescaped;
            // Views leave the text empty: a value gets a text of its own only when it has one.
            std::wstring text;
            if (!ReadString(cursor, text, &view, &viewLength, Source::kViews ? &m_scan : nullptr,
                            &ascii, &unescaped, m_inPlace))
                return nullptr;
            if (!text.empty())
                JsonValueAccess::Text(*value) = std::move(text);
            if (view != nullptr)
                JsonValueAccess::SetView(*value, view, viewLength, ascii);
            else if (!unescaped.empty())
                JsonValueAccess::SetOwnBytes(*value, std::move(unescaped), ascii);
            return value.release();
        }
        if (MatchLiteral(cursor, "true")) {
            cursor += 4;
            return new CJsonValue(true);
        }
        if (MatchLiteral(cursor, "false")) {
            cursor += 5;
            return new CJsonValue(false);
        }
        if (MatchLiteral(cursor, "null")) {
            cursor += 4;
            return new CJsonValue();
        }
        if (c == '-' || (c >= '0' && c <= '9'))
            return ParseNumber(cursor);
        if ((c == '{' || c == '[') && depth >= CJsonValue::kMaxDepth)
            return nullptr;
        if (c == '{') {
            ++cursor;
            return ParseObject(cursor, depth);
        }
        if (c == '[') {
            ++cursor;
            return ParseArray(cursor, depth);
        }
        return nullptr;
    }

    // Exactly one value surrounded by optional whitespace.
    CJsonValue* ParseWhole(const Char* text) {
        if (text == nullptr)
            return nullptr;
        return ParseWhole(text, std::char_traits<Char>::length(text), nullptr);
    }

    // The same over length characters with a NUL after them; marks (8-bit text only) when they
    // describe exactly these bytes.
    CJsonValue* ParseWhole(const Char* text, std::size_t length, const CJsonScanMarks* marks) {
        if constexpr (Source::kViews) {
            m_scan.base = text;
            m_scan.end = text + length;
            m_scan.marks = marks != nullptr && marks->Length() == length ? marks : nullptr;
        }
        const Char* cursor = text;
        if (!SkipWhitespace(cursor))
            return nullptr;
        ValuePtr value(ParseValue(cursor, 0));
        if (!value)
            return nullptr;
        if (SkipWhitespace(cursor))
            return nullptr;
        return value.release();
    }

private:
    static CJsonValue* ParseNumber(const Char*& cursor) {
        bool negative = false;
        if (*cursor == '-') {
            negative = true;
            ++cursor;
        }
        double value;
        if (*cursor == '0') {
            value = 0;
            ++cursor;
        } else if (*cursor >= '1' && *cursor <= '9') {
            value = ReadInteger(cursor);
        } else {
            return nullptr;
        }
        if (*cursor == '.') {
            ++cursor;
            if (!(*cursor >= '0' && *cursor <= '9'))
                return nullptr;
            value += ReadFraction(cursor);
        }
        if (*cursor == 'e' || *cursor == 'E') {
            ++cursor;
            bool negativeExponent = false;
            if (*cursor == '+') {
                ++cursor;
            } else if (*cursor == '-') {
                negativeExponent = true;
                ++cursor;
            }
            if (!(*cursor >= '0' && *cursor <= '9'))
                return nullptr;
            double steps = ReadInteger(cursor);
            // One step of ten per unit of the exponent. Zero and infinity are fixed points of
            // these steps, and any other double reaches one of them within about 650 steps, so
            // stopping there gives the same value in bounded time.
            for (double i = 0; i < steps && value != 0 && !std::isinf(value); i += 1)
                value = negativeExponent ? value / 10 : value * 10;
        }
        if (negative)
            value *= -1;
        return new CJsonValue(value);
    }

    CJsonValue* ParseArray(const Char*& cursor, int depth) {
        ValuePtr array(new CJsonValue(CJsonArray{}));
        CJsonArray& elements = array->GetElements();
        for (;;) {
            if (!SkipWhitespace(cursor))
                return nullptr;
            if (elements.empty() && *cursor == ']') {
                ++cursor;
                return array.release();
            }
            ValuePtr element(ParseValue(cursor, depth + 1));
            if (!element)
                return nullptr;
            elements.push_back(element.get());
            element.release();
            if (!SkipWhitespace(cursor))
                return nullptr;
            if (*cursor == ']') {
                ++cursor;
                return array.release();
            }
            if (*cursor != ',')
                return nullptr;
            ++cursor;
        }
    }

    CJsonValue* ParseObject(const Char*& cursor, int depth) {
        ValuePtr object(new CJsonValue(CJsonObjectMap{}));
        CJsonObjectMap& members = object->GetMembers();
        std::wstring name;
        for (bool first = true;; first = false) {
            if (!SkipWhitespace(cursor))
                return nullptr;
            if (first && *cursor == '}') {
                ++cursor;
                return object.release();
            }
            if (*cursor != '"')
                return nullptr;
            ++cursor;
            if (!ReadString(cursor, name))
                return nullptr;
            if (!SkipWhitespace(cursor) || *cursor != ':')
                return nullptr;
            ++cursor;
            if (!SkipWhitespace(cursor))
                return nullptr;
            ValuePtr value(ParseValue(cursor, depth + 1));
            if (!value)
                return nullptr;
            auto [it, inserted] = members.try_emplace(name, value.get());
            if (!inserted) {
                // The last of duplicate names wins.
                CJsonValue::Release(it->second);
                it->second = value.get();
            }
            value.release();
            if (!SkipWhitespace(cursor))
                return nullptr;
            if (*cursor == '}') {
                ++cursor;
                return object.release();
            }
            if (*cursor != ',')
                return nullptr;
            ++cursor;
        }
    }

    std::size_t m_valuesLeft;
    bool m_inPlace;  // the text may be written: escaped strings are unescaped where they lie
    StringScan m_scan;
};

using WideParser = Parser<WideSource>;
using AnsiParser = Parser<AnsiSource>;

}  // namespace

CJsonValue* CJsonValue::ParseValue(const wchar_t*& cursor, int depth) {
    return WideParser(SIZE_MAX).ParseValue(cursor, depth);
}

bool SkipJsonWhitespace(const wchar_t*& cursor) {
    return WideParser::SkipWhitespace(cursor);
}

bool ReadJsonString(const wchar_t*& cursor, std::wstring& out) {
    return WideParser::ReadString(cursor, out);
}

double ReadJsonInteger(const wchar_t*& cursor) {
    return WideParser::ReadInteger(cursor);
}

double ReadJsonFraction(const wchar_t*& cursor) {
    return WideParser::ReadFraction(cursor);
}

CJsonValue* ParseJsonText(const wchar_t* text) {
    return WideParser(SIZE_MAX).ParseWhole(text);
}

CJsonValue* ParseJsonAnsiText(const char* text, std::size_t maxValues) {
    if (text == nullptr)
        return nullptr;
    std::size_t length = std::char_traits<char>::length(text);
    if (length + 1 > static_cast<std::size_t>(INT32_MAX))
        return nullptr;
    int count = static_cast<int>(length + 1);
    std::unique_ptr<wchar_t[]> wide(new wchar_t[length + 1]);  // filled by the conversion
    if (MultiByteToWideChar(CP_ACP, 0, text, count, wide.get(), count) == 0)
        return nullptr;
    return WideParser(maxValues).ParseWhole(wide.get());
}

CJsonValue* ParseJsonAnsiView(const char* text, std::size_t maxValues) {
    return AnsiParser(maxValues).ParseWhole(text);
}

CJsonValue* ParseJsonAnsiInPlace(char* text, std::size_t maxValues) {
    return AnsiParser(maxValues, true).ParseWhole(text);
}

CJsonValue* ParseJsonAnsiView(const char* text, std::size_t length, std::size_t maxValues,
                              const CJsonScanMarks* marks) {
    if (text == nullptr)
        return nullptr;
    return AnsiParser(maxValues).ParseWhole(text, length, marks);
}

CJsonValue* ParseJsonAnsiInPlace(char* text, std::size_t length, std::size_t maxValues,
                                 const CJsonScanMarks* marks) {
    if (text == nullptr)
        return nullptr;
    return AnsiParser(maxValues, true).ParseWhole(text, length, marks);
}
