// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/json_value.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "foundation/codecs.h"
#include "foundation/json_value_access.h"
#include "foundation/strings.h"
#include "platform/codepage.h"

namespace {

// "Параметр не найден" and "Параметр имеет неверный формат" in windows-1251.
const char kMemberMissing[] = "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED";
const char kMemberBadFormat[] =
    "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 \xE8\xEC\xE5\xE5\xF2 \xED\xE5\xE2\xE5\xF0\xED\xFB\xE9 "
    "\xF4\xEE\xF0\xEC\xE0\xF2";

// Empty results shared by every value that lacks own text or items, so the const getters return a
// reference without allocating, and that reference stays valid for as long as the program runs.
const std::wstring kNoText;
const CJsonArray kNoElements;
const CJsonObjectMap kNoMembers;

}  // namespace

const std::wstring& JsonValueAccess::OwnText(const CJsonValue& value) {
    return value.m_own ? value.m_own->text : kNoText;
}

// m_own is mutable, so a const call such as GetText can create the SOwn on first use; later calls
// return the same one.
CJsonValue::SOwn& CJsonValue::Own() const {
    if (!m_own)
        m_own = std::make_unique<SOwn>();
    return *m_own;
}

CJsonValue::SItems& CJsonValue::Items() {
    if (!m_items)
        m_items = std::make_unique<SItems>();
    return *m_items;
}

// A value that has no SItems yields kNoElements here, while the non-const overload calls Items and
// allocates one.
const CJsonArray& CJsonValue::GetElements() const {
    return m_items ? m_items->elements : kNoElements;
}

const CJsonObjectMap& CJsonValue::GetMembers() const {
    return m_items ? m_items->members : kNoMembers;
}

CJsonValue::CJsonValue() = default;

// An empty text makes no SOwn: OwnText then gives kNoText, which is the same empty string.
CJsonValue::CJsonValue(const std::wstring& text) : m_type(String) {
    if (!text.empty())
        Own().text = text;
}

CJsonValue::CJsonValue(const wchar_t* text) : m_type(String) {
    if (text != nullptr && *text != 0)
        Own().text = text;
}

CJsonValue::CJsonValue(bool value) : m_type(Bool), m_bool(value) {}

CJsonValue::CJsonValue(double value) : m_type(Number), m_number(value) {}

CJsonValue::CJsonValue(const CJsonArray& elements) : m_type(Array) {
    Items().elements = elements;
}

CJsonValue::CJsonValue(const CJsonObjectMap& members) : m_type(Object) {
    Items().members = members;
}

// m_borrowed only stops the destructor from releasing the member values; any elements would still
// be released.
CJsonValue::CJsonValue(const CJsonObjectMap& members, ObjectViewTag)
    : m_type(Object), m_borrowed(true) {
    Items().members = members;
}

CJsonValue* CJsonValue::AsciiString(std::string bytes) {
    // The value starts as an empty String and SetOwnBytes then attaches the bytes; the unique_ptr
    // frees the value if that step throws.
    auto value = std::make_unique<CJsonValue>(std::wstring());
    JsonValueAccess::SetOwnBytes(*value, std::move(bytes), true);
    return value.release();
}

CJsonValue* CJsonValue::AnsiString(std::string bytes) {
    auto value = std::make_unique<CJsonValue>(std::wstring());
    // For "abc" this is true. A single byte of 0x80 or above makes it false, so Widen converts
    // each byte through AnsiCharToWide instead of copying it.
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    JsonValueAccess::SetOwnBytes(*value, std::move(bytes), ascii);
    return value.release();
}

CJsonValue* CJsonValue::Base64String(std::unique_ptr<unsigned char[]> bytes, std::size_t size,
                                     bool lines) {
    // The deleter comes along (delete[]); a failed control block frees the bytes.
    std::shared_ptr<const unsigned char> shared(bytes.release(),
                                                std::default_delete<unsigned char[]>());
    return SharedBase64String(std::move(shared), size, lines);
}

CJsonValue* CJsonValue::SharedBase64String(std::shared_ptr<const unsigned char> bytes,
                                           std::size_t size, bool lines) {
    auto value = std::make_unique<CJsonValue>(std::wstring());
    // With a size of 0 or null bytes, no SOwn is made: GetBase64Bytes then stays null and the
    // value reads as an empty String.
    if (size > 0 && bytes) {
        SOwn& own = value->Own();
        own.base64 = std::move(bytes);
        own.base64Size = size;
        value->m_base64Lines = lines;
    }
    return value.release();
}

bool CJsonValue::Widened() const {
    const std::wstring& text = JsonValueAccess::OwnText(*this);
    // A Base64 text counts as widened once the own text is filled, because encoding one or more
    // bytes never gives an empty text.
    if (GetBase64Bytes() != nullptr)
        return !text.empty();
    // With no view, the text is the own text. With a view, each byte widens to one unit, so equal
    // lengths mean Widen has already run: a 5-byte view is widened when the own text holds 5
    // units.
    return m_view == nullptr || text.size() == m_viewLength;
}

void CJsonValue::Widen(std::wstring& out) const {
    if (const unsigned char* base64 = GetBase64Bytes()) {
        const std::size_t size = GetBase64Size();
        // The buffer is sized for the full encoding, then cut to the count that Base64EncodeBody
        // reports.
        std::string text(Base64EncodedLength(size, m_base64Lines), '\0');
        text.resize(Base64EncodeBody(base64, size, m_base64Lines, text.data()));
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
        return JsonValueAccess::OwnText(*this);
    // Unlike GetText, the widened text goes into a local, so the value keeps no wide copy and
    // stays unchanged.
    std::wstring text;
    Widen(text);
    return text;
}

const std::wstring& CJsonValue::GetText() const {
    if (Widened())
        return JsonValueAccess::OwnText(*this);
    // The text is stored in the value, so every later call finds Widened true and returns it
    // without widening again.
    std::wstring& text = Own().text;
    Widen(text);
    return text;
}

CJsonValue::~CJsonValue() {
    if (!m_items)
        return;
    // Each element drops one reference. A value that two containers hold through AddRef survives
    // until the second one lets go.
    for (CJsonValue* element : m_items->elements)
        Release(element);
    if (!m_borrowed) {
        for (auto& member : m_items->members)
            Release(member.second);
    }
}

void CJsonValue::Release(CJsonValue* value) {
    if (value != nullptr && --value->m_refs == 0)
        delete value;
}

namespace {

const CJsonValue* FindMember(const CJsonObjectMap& members, const wchar_t* key,
                             CJsonValue::Type type) {
    // A null key is looked up as the empty key. A missing key and a member that is null or of
    // another type throw different messages.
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
