#include "foundation/json_value.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "platform/codepage.h"

// The parser's access to the text of a String value.
struct JsonValueAccess {
    static std::wstring& Text(CJsonValue& value) { return value.m_text; }
    static void SetView(CJsonValue& value, const char* view, std::size_t length) {
        value.m_view = view;
        value.m_viewLength = length;
    }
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

// Where the parser reads from: wide text as it is, or 8-bit text in the ANSI code page whose
// bytes are mapped to their UTF-16 units one by one (windows-1251 is a single-byte code page).
struct WideSource {
    using Char = wchar_t;
    static constexpr bool kViews = false;
    static wchar_t UnitOf(wchar_t c) { return c; }
};

struct AnsiUnitTable {
    wchar_t unit[256];
    AnsiUnitTable() {
        for (unsigned b = 0; b < 256; ++b) {
            char c = static_cast<char>(b);
            wchar_t w = 0;
            unit[b] =
                MultiByteToWideChar(CP_ACP, 0, &c, 1, &w, 1) == 1 ? w : static_cast<wchar_t>(b);
        }
    }
};

const AnsiUnitTable& AnsiUnits() {
    static const AnsiUnitTable table;
    return table;
}

struct AnsiSource {
    using Char = char;
    static constexpr bool kViews = true;
    static wchar_t UnitOf(char c) { return AnsiUnits().unit[static_cast<unsigned char>(c)]; }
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

    // The body of a string after its opening quote. With views, a body of plain ASCII without
    // escapes is not copied: *view points at it and viewLength holds its length.
    static bool ReadString(const Char*& cursor, std::wstring& out, const char** view = nullptr,
                           std::size_t* viewLength = nullptr) {
        out.clear();
        const Char* p = cursor;
        if constexpr (Source::kViews) {
            if (view != nullptr) {
                while (*p != '"' && *p != '\\' &&
                       ((*p >= 0x20 && static_cast<unsigned char>(*p) < 0x80) || *p == '\t'))
                    ++p;
                if (*p == '"') {
                    *view = cursor;
                    *viewLength = static_cast<std::size_t>(p - cursor);
                    cursor = p + 1;
                    return true;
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
            if (!ReadString(cursor, JsonValueAccess::Text(*value), &view, &viewLength))
                return nullptr;
            if (view != nullptr)
                JsonValueAccess::SetView(*value, view, viewLength);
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
};

using WideParser = Parser<WideSource>;
using AnsiParser = Parser<AnsiSource>;

void AppendHexEscape(std::uint32_t unit, std::wstring& out) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    wchar_t escape[6] = {L'\\',
                         L'u',
                         kHex[(unit >> 12) & 0xF],
                         kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
    out.append(escape, 6);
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

// Length of the escaped text of one string, quotes included.
std::size_t EscapedLength(const std::wstring& text) {
    std::size_t length = 2;
    for (wchar_t c : text)
        length += EscapedUnitLength(Unit(c));
    return length;
}

std::size_t NumberLength(double value) {
    if (std::isnan(value) || std::isinf(value))
        return 4;
    char buffer[32];
    return static_cast<std::size_t>(std::snprintf(buffer, sizeof buffer, "%.15g", value));
}

// The exact length of the compact text, so that it is built in one allocation.
std::size_t TextLength(const CJsonValue* value) {
    if (value == nullptr)
        return 4;
    switch (value->GetType()) {
        case CJsonValue::String:
            return EscapedLength(value->GetText());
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

void AppendNumber(double value, std::wstring& out) {
    if (std::isnan(value) || std::isinf(value)) {
        out.append(L"null");
        return;
    }
    char buffer[32];
    int n = std::snprintf(buffer, sizeof buffer, "%.15g", value);
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<wchar_t>(buffer[i]));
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

const std::wstring& CJsonValue::GetText() const {
    // ASCII units are the bytes themselves.
    if (m_view != nullptr && m_text.size() != m_viewLength)
        m_text.assign(m_view, m_view + m_viewLength);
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
    switch (m_type) {
        case Null:
            out.append(L"null");
            break;
        case String:
            EscapeJsonString(GetText(), out);
            break;
        case Bool:
            out.append(m_bool ? L"true" : L"false");
            break;
        case Number:
            AppendNumber(m_number, out);
            break;
        case Array: {
            out.push_back(L'[');
            bool first = true;
            for (const CJsonValue* element : m_elements) {
                if (!first)
                    out.push_back(L',');
                first = false;
                if (element != nullptr)
                    element->AppendText(out);
                else
                    out.append(L"null");
            }
            out.push_back(L']');
            break;
        }
        case Object: {
            out.push_back(L'{');
            bool first = true;
            for (const auto& [key, value] : m_members) {
                if (!first)
                    out.push_back(L',');
                first = false;
                EscapeJsonString(key, out);
                out.push_back(L':');
                if (value != nullptr)
                    value->AppendText(out);
                else
                    out.append(L"null");
            }
            out.push_back(L'}');
            break;
        }
    }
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
    const wchar_t* p = text.data();
    const wchar_t* end = p + text.size();
    while (p < end) {
        // Printable ASCII that needs no backslash is copied a run at a time.
        const wchar_t* run = p;
        while (p < end && Unit(*p) < 128 && kEscape.length[Unit(*p)] == 1)
            ++p;
        out.append(run, p);
        if (p == end)
            break;
        std::uint32_t unit = Unit(*p++);
        switch (unit) {
            case L'"':
            case L'\\':
            case L'/':
                out.push_back(L'\\');
                out.push_back(static_cast<wchar_t>(unit));
                break;
            case 0x08:
                out.append(L"\\b");
                break;
            case 0x09:
                out.append(L"\\t");
                break;
            case 0x0A:
                out.append(L"\\n");
                break;
            case 0x0C:
                out.append(L"\\f");
                break;
            case 0x0D:
                out.append(L"\\r");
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
    return FindMember(members, key, CJsonValue::String)->GetText();
}

CJsonArray GetJsonArrayMember(CJsonObjectMap members, const wchar_t* key) {
    return FindMember(members, key, CJsonValue::Array)->GetElements();
}
