#include "foundation/json_value.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "platform/codepage.h"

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

inline bool IsDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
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

// The literal at the cursor ignoring ASCII capitalisation; stops at the first mismatch, so the
// terminating NUL is never passed.
bool MatchLiteral(const wchar_t* cursor, const char* literal) {
    for (; *literal != 0; ++literal, ++cursor) {
        wchar_t c = *cursor;
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != static_cast<wchar_t>(*literal))
            return false;
    }
    return true;
}

using ValuePtr = std::unique_ptr<CJsonValue>;

CJsonValue* ParseNumber(const wchar_t*& cursor) {
    bool negative = false;
    if (*cursor == L'-') {
        negative = true;
        ++cursor;
    }
    double value;
    if (*cursor == L'0') {
        value = 0;
        ++cursor;
    } else if (*cursor >= L'1' && *cursor <= L'9') {
        value = ReadJsonInteger(cursor);
    } else {
        return nullptr;
    }
    if (*cursor == L'.') {
        ++cursor;
        if (!IsDigit(*cursor))
            return nullptr;
        value += ReadJsonFraction(cursor);
    }
    if (*cursor == L'e' || *cursor == L'E') {
        ++cursor;
        bool negativeExponent = false;
        if (*cursor == L'+') {
            ++cursor;
        } else if (*cursor == L'-') {
            negativeExponent = true;
            ++cursor;
        }
        if (!IsDigit(*cursor))
            return nullptr;
        double steps = ReadJsonInteger(cursor);
        // One step of ten per unit of the exponent. Zero and infinity are fixed points of these
        // steps, and any other double reaches one of them within about 650 steps, so stopping
        // there gives the same value in bounded time.
        for (double i = 0; i < steps && value != 0 && !std::isinf(value); i += 1)
            value = negativeExponent ? value / 10 : value * 10;
    }
    if (negative)
        value *= -1;
    return new CJsonValue(value);
}

CJsonValue* ParseArray(const wchar_t*& cursor, int depth) {
    ValuePtr array(new CJsonValue(CJsonArray{}));
    CJsonArray& elements = array->GetElements();
    for (;;) {
        if (!SkipJsonWhitespace(cursor))
            return nullptr;
        if (elements.empty() && *cursor == L']') {
            ++cursor;
            return array.release();
        }
        ValuePtr element(CJsonValue::ParseValue(cursor, depth + 1));
        if (!element)
            return nullptr;
        elements.push_back(element.get());
        element.release();
        if (!SkipJsonWhitespace(cursor))
            return nullptr;
        if (*cursor == L']') {
            ++cursor;
            return array.release();
        }
        if (*cursor != L',')
            return nullptr;
        ++cursor;
    }
}

CJsonValue* ParseObject(const wchar_t*& cursor, int depth) {
    ValuePtr object(new CJsonValue(CJsonObjectMap{}));
    CJsonObjectMap& members = object->GetMembers();
    std::wstring name;
    for (bool first = true;; first = false) {
        if (!SkipJsonWhitespace(cursor))
            return nullptr;
        if (first && *cursor == L'}') {
            ++cursor;
            return object.release();
        }
        if (*cursor != L'"')
            return nullptr;
        ++cursor;
        if (!ReadJsonString(cursor, name))
            return nullptr;
        if (!SkipJsonWhitespace(cursor) || *cursor != L':')
            return nullptr;
        ++cursor;
        if (!SkipJsonWhitespace(cursor))
            return nullptr;
        ValuePtr value(CJsonValue::ParseValue(cursor, depth + 1));
        if (!value)
            return nullptr;
        auto [it, inserted] = members.try_emplace(name, value.get());
        if (!inserted) {
            // The last of duplicate names wins.
            CJsonValue::Release(it->second);
            it->second = value.get();
        }
        value.release();
        if (!SkipJsonWhitespace(cursor))
            return nullptr;
        if (*cursor == L'}') {
            ++cursor;
            return object.release();
        }
        if (*cursor != L',')
            return nullptr;
        ++cursor;
    }
}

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
            EscapeJsonString(m_text, out);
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
    wchar_t c = *cursor;
    if (c == L'"') {
        ++cursor;
        ValuePtr value(new CJsonValue(std::wstring()));
        if (!ReadJsonString(cursor, value->m_text))
            return nullptr;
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
    if (c == L'-' || IsDigit(c))
        return ParseNumber(cursor);
    if ((c == L'{' || c == L'[') && depth >= kMaxDepth)
        return nullptr;
    if (c == L'{') {
        ++cursor;
        return ParseObject(cursor, depth);
    }
    if (c == L'[') {
        ++cursor;
        return ParseArray(cursor, depth);
    }
    return nullptr;
}

bool SkipJsonWhitespace(const wchar_t*& cursor) {
    while (*cursor == L'\t' || *cursor == L'\n' || *cursor == L'\r' || *cursor == L' ')
        ++cursor;
    return *cursor != 0;
}

bool ReadJsonString(const wchar_t*& cursor, std::wstring& out) {
    out.clear();
    const wchar_t* p = cursor;
    for (;;) {
        // Plain characters are copied a run at a time.
        const wchar_t* run = p;
        while (*p != L'"' && *p != L'\\' && (Unit(*p) >= 0x20 || *p == L'\t'))
            ++p;
        out.append(run, p);
        if (*p == L'"') {
            cursor = p + 1;
            return true;
        }
        if (*p != L'\\') {
            cursor = p;  // the end of the text or a control character
            return false;
        }
        ++p;
        switch (*p) {
            case L'"':
            case L'\\':
            case L'/':
                out.push_back(*p);
                break;
            case L'b':
                out.push_back(L'\b');
                break;
            case L'f':
                out.push_back(L'\f');
                break;
            case L'n':
                out.push_back(L'\n');
                break;
            case L'r':
                out.push_back(L'\r');
                break;
            case L't':
                out.push_back(L'\t');
                break;
            case L'u': {
                std::uint32_t unit = 0;
                for (int i = 1; i <= 4; ++i) {
                    int digit = HexValue(p[i]);  // a NUL is no digit, so p[i] stays in the text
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

double ReadJsonInteger(const wchar_t*& cursor) {
    double value = 0;
    while (IsDigit(*cursor)) {
        value = value * 10 + (*cursor - L'0');
        ++cursor;
    }
    return value;
}

double ReadJsonFraction(const wchar_t*& cursor) {
    double sum = 0;
    double f = 0.1;
    while (IsDigit(*cursor)) {
        sum += (*cursor - L'0') * f;
        f *= 0.1;
        ++cursor;
    }
    return sum;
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
    if (text == nullptr)
        return nullptr;
    const wchar_t* cursor = text;
    if (!SkipJsonWhitespace(cursor))
        return nullptr;
    ValuePtr value(CJsonValue::ParseValue(cursor));
    if (!value)
        return nullptr;
    if (SkipJsonWhitespace(cursor))
        return nullptr;
    return value.release();
}

CJsonValue* ParseJsonAnsiText(const char* text) {
    if (text == nullptr)
        return nullptr;
    std::size_t length = std::char_traits<char>::length(text);
    if (length + 1 > static_cast<std::size_t>(INT32_MAX))
        return nullptr;
    int count = static_cast<int>(length + 1);
    std::unique_ptr<wchar_t[]> wide(new wchar_t[length + 1]);  // filled by the conversion
    if (MultiByteToWideChar(CP_ACP, 0, text, count, wide.get(), count) == 0)
        return nullptr;
    return ParseJsonText(wide.get());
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
