#include "foundation/json_value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "foundation/codecs.h"
#include "foundation/strings.h"
#include "platform/codepage.h"

// The parser's access to the text of a String value.
struct JsonValueAccess {
    static std::wstring& Text(CJsonValue& value) { return value.m_text; }
    static void SetView(CJsonValue& value, const char* view, std::size_t length, bool ascii) {
        value.m_view = view;
        value.m_viewLength = length;
        value.m_viewAscii = ascii;
    }
    // The unescaped 8-bit text of a String, kept by the value and viewed like parsed text.
    static void SetOwnBytes(CJsonValue& value, std::string bytes, bool ascii) {
        value.m_bytes = std::move(bytes);
        SetView(value, value.m_bytes.data(), value.m_bytes.size(), ascii);
    }
    static const char* View(const CJsonValue& value) { return value.m_view; }
    static std::size_t ViewLength(const CJsonValue& value) { return value.m_viewLength; }
    static bool ViewAscii(const CJsonValue& value) { return value.m_viewAscii; }
    static bool Base64Lines(const CJsonValue& value) { return value.m_base64Lines; }
    static const std::wstring& OwnText(const CJsonValue& value) { return value.m_text; }
};

namespace {

// "Параметр не найден" and "Параметр имеет неверный формат" in windows-1251.
const char kMemberMissing[] = "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED";
const char kMemberBadFormat[] =
    "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 \xE8\xEC\xE5\xE5\xF2 \xED\xE5\xE2\xE5\xF0\xED\xFB\xE9 "
    "\xF4\xEE\xF0\xEC\xE0\xF2";

// Code units as unsigned numbers: wchar_t may be signed.
inline std::uint32_t Unit(wchar_t c) {
    return static_cast<std::uint32_t>(c);
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

using ValuePtr = std::unique_ptr<CJsonValue>;

// Whether a byte of the word equals c; whether one is below 0x20 or above 0x7F.
inline bool HasByte(std::uint64_t word, char c) {
    std::uint64_t x = word ^ (0x0101010101010101ull * static_cast<unsigned char>(c));
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}
inline bool HasByteBelow0x20OrHigh(std::uint64_t word) {
    return (((word - 0x2020202020202020ull) | word) & 0x8080808080808080ull) != 0;
}

// The body of a string with escapes, after its opening quote, unescaped into 8-bit text in the
// ANSI code page: each escaped unit becomes the one byte the code page gives it back from, so
// the text is the one the wide path would convert to. False (cursor untouched) for a unit
// without such a byte (or NUL), and for anything the wide path refuses; the caller reads the
// string that way then.
bool UnescapeAnsiString(const char*& cursor, std::string& out, bool& ascii) {
    struct Table {
        unsigned char byteOf[0x10000] = {};  // 0: no byte gives the unit back
        bool plain[256] = {};  // copied as it is: no quote, escape or control character
        Table() {
            for (int b = 1; b < 0x100; ++b) {
                const auto u = Unit(AnsiCharToWide(static_cast<char>(b)));
                plain[b] =
                    b != '"' && b != '\\' && (b >= 0x80 ? u >= 0x20 : (b >= 0x20 || b == '\t'));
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
    static const Table table;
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
        char c = 0;
        switch (*p) {
            case '"':
            case '\\':
            case '/':
                c = *p;
                break;
            case 'b':
                c = '\b';
                break;
            case 'f':
                c = '\f';
                break;
            case 'n':
                c = '\n';
                break;
            case 'r':
                c = '\r';
                break;
            case 't':
                c = '\t';
                break;
            case 'u': {
                std::uint32_t unit = 0;
                for (int i = 1; i <= 4; ++i) {
                    const int digit =
                        HexValue(static_cast<wchar_t>(static_cast<unsigned char>(p[i])));
                    if (digit < 0)
                        return false;
                    unit = unit * 16 + static_cast<std::uint32_t>(digit);
                }
                c = static_cast<char>(table.byteOf[unit]);
                if (c == 0)
                    return false;
                p += 4;
                break;
            }
            default:
                return false;
        }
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

    explicit Parser(std::size_t maxValues) : m_valuesLeft(maxValues) {}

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
                           std::size_t* viewLength = nullptr, const Char* end = nullptr,
                           bool* ascii = nullptr, std::string* unescaped = nullptr) {
        out.clear();
        const Char* p = cursor;
        if constexpr (Source::kViews) {
            if (view != nullptr && end != nullptr) {
                bool plain = true;
                for (;;) {
                    // Eight bytes at a time while none is a quote, a backslash, a control
                    // character or non-ASCII; never past the end of the text.
                    while (end - p >= 8) {
                        std::uint64_t word;
                        std::memcpy(&word, p, 8);
                        if (HasByteBelow0x20OrHigh(word) || HasByte(word, '"') ||
                            HasByte(word, '\\'))
                            break;
                        p += 8;
                    }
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
                // Escapes: 8-bit text of its own where the code page holds every unit.
                if (*p == '\\' && unescaped != nullptr && ascii != nullptr) {
                    if (UnescapeAnsiString(cursor, *unescaped, *ascii))
                        return true;
                    unescaped->clear();
                }
                p = cursor;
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
                        int digit = HexValue(U(p[i]));  // a NUL is no digit: p[i] stays in the text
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
            if (!ReadString(cursor, JsonValueAccess::Text(*value), &view, &viewLength, m_end,
                            &ascii, &unescaped))
                return nullptr;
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
        m_end = text + std::char_traits<Char>::length(text);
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
    const Char* m_end = nullptr;
};

using WideParser = Parser<WideSource>;
using AnsiParser = Parser<AnsiSource>;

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
    static const char kHex[] = "0123456789ABCDEF";
    const char escape[7] = {'\\',
                            'u',
                            kHex[(unit >> 12) & 0xF],
                            kHex[(unit >> 8) & 0xF],
                            kHex[(unit >> 4) & 0xF],
                            kHex[unit & 0xF],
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
                if (unit <= 0xFFFF) {
                    AppendHexEscape(unit, out);
                } else if (unit <= 0x10FFFF) {
                    // Only a 32-bit wchar_t can hold this: write its UTF-16 pair.
                    unit -= 0x10000;
                    AppendHexEscape(0xD800 + (unit >> 10), out);
                    AppendHexEscape(0xDC00 + (unit & 0x3FF), out);
                } else {
                    AppendHexEscape(0xFFFD, out);
                }
                break;
        }
    }
}

// How many solidi (the 63rd character) the Base64 of the bytes has, a 12-bit half of a group
// at a time.
std::size_t Base64Solidi(const unsigned char* bytes, std::size_t size) {
    struct Table {
        std::uint8_t count[4096];
        Table() : count() {
            for (unsigned v = 0; v < 4096; ++v)
                count[v] = static_cast<std::uint8_t>(((v >> 6) == 63) + ((v & 63) == 63));
        }
    };
    static const Table table;
    std::size_t solidi = 0;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned bits =
            (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        solidi += table.count[bits >> 12] + table.count[bits & 0xFFF];
    }
    if (i < size) {
        // The last group: padding is no solidus, and the third character exists only for
        // two bytes.
        const bool two = i + 1 < size;
        const unsigned bits = (unsigned(bytes[i]) << 16) | (two ? unsigned(bytes[i + 1]) << 8 : 0);
        solidi += table.count[bits >> 12] + (two && ((bits >> 6) & 63) == 63 ? 1 : 0);
    }
    return solidi;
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
        if (JsonValueAccess::ViewAscii(value))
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
        return 2 + length + 2 * breaks + Base64Solidi(value.GetBase64Bytes(), size);
    }
    if (const char* view = JsonValueAccess::View(value)) {
        const char* end = view + JsonValueAccess::ViewLength(value);
        return 2 + (JsonValueAccess::ViewAscii(value) ? EscapedBodyLength(view, end, AsciiUnits())
                                                      : EscapedBodyLength(view, end, AnsiUnits()));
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

CJsonValue::CJsonValue() = default;

CJsonValue::CJsonValue(const std::wstring& text) : m_type(String), m_text(text) {}

CJsonValue::CJsonValue(const wchar_t* text)
    : m_type(String), m_text(text != nullptr ? text : L"") {}

CJsonValue::CJsonValue(bool value) : m_type(Bool), m_bool(value) {}

CJsonValue::CJsonValue(double value) : m_type(Number), m_number(value) {}

CJsonValue::CJsonValue(const CJsonArray& elements) : m_type(Array), m_elements(elements) {}

CJsonValue::CJsonValue(const CJsonObjectMap& members) : m_type(Object), m_members(members) {}

CJsonValue::CJsonValue(const CJsonObjectMap& members, ObjectViewTag)
    : m_borrowed(true), m_type(Object), m_members(members) {}

CJsonValue* CJsonValue::AsciiString(std::string bytes) {
    auto value = std::make_unique<CJsonValue>(std::wstring());
    value->m_bytes = std::move(bytes);
    value->m_view = value->m_bytes.data();
    value->m_viewLength = value->m_bytes.size();
    value->m_viewAscii = true;
    return value.release();
}

CJsonValue* CJsonValue::AnsiString(std::string bytes) {
    auto value = std::make_unique<CJsonValue>(std::wstring());
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    JsonValueAccess::SetOwnBytes(*value, std::move(bytes), ascii);
    return value.release();
}

CJsonValue* CJsonValue::Base64String(std::unique_ptr<unsigned char[]> bytes, std::size_t size,
                                     bool lines) {
    auto value = std::make_unique<CJsonValue>(std::wstring());
    if (size > 0 && bytes) {
        value->m_base64 = std::move(bytes);
        value->m_base64Size = size;
        value->m_base64Lines = lines;
    }
    return value.release();
}

bool CJsonValue::Widened() const {
    if (m_base64 != nullptr)
        return !m_text.empty();
    return m_view == nullptr || m_text.size() == m_viewLength;
}

void CJsonValue::Widen(std::wstring& out) const {
    if (m_base64 != nullptr) {
        std::string text(Base64EncodedLength(m_base64Size, m_base64Lines), '\0');
        text.resize(Base64EncodeBody(m_base64.get(), m_base64Size, m_base64Lines, text.data()));
        out.assign(text.begin(), text.end());
    } else if (m_viewAscii) {
        out.assign(m_view, m_view + m_viewLength);  // ASCII units are the bytes
    } else {
        out.resize(m_viewLength);
        for (std::size_t i = 0; i < m_viewLength; ++i)
            out[i] = AnsiCharToWide(m_view[i]);
    }
}

std::wstring CJsonValue::CopyText() const {
    if (Widened())
        return m_text;
    std::wstring text;
    Widen(text);
    return text;
}

const std::wstring& CJsonValue::GetText() const {
    if (!Widened())
        Widen(m_text);
    return m_text;
}

CJsonValue::~CJsonValue() {
    for (CJsonValue* element : m_elements)
        Release(element);
    if (!m_borrowed) {
        for (auto& member : m_members)
            Release(member.second);
    }
}

void CJsonValue::Release(CJsonValue* value) {
    if (value != nullptr && --value->m_refs == 0)
        delete value;
}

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

void EscapeJsonString(const std::wstring& text, std::wstring& out) {
    out.push_back(L'"');
    EscapeBody(text.data(), text.data() + text.size(), WideUnits(), out);
    out.push_back(L'"');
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

namespace {

const CJsonValue* FindMember(const CJsonObjectMap& members, const wchar_t* key,
                             CJsonValue::Type type) {
    auto it = members.find(key != nullptr ? key : L"");
    if (it == members.end())
        throw std::runtime_error(kMemberMissing);
    if (it->second == nullptr || it->second->GetType() != type)
        throw std::runtime_error(kMemberBadFormat);
    return it->second;
}

}  // namespace

std::wstring GetJsonStringMember(CJsonObjectMap members, const wchar_t* key) {
    return FindMember(members, key, CJsonValue::String)->CopyText();
}

CJsonArray GetJsonArrayMember(CJsonObjectMap members, const wchar_t* key) {
    return FindMember(members, key, CJsonValue::Array)->GetElements();
}
