// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/result_object.h"

#include <cstdint>

#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "platform/codepage.h"

namespace {

// A null key is treated as the empty key, so every store and lookup has one. The key is widened
// through the ANSI code page because the member map is keyed by wide text.
std::wstring WideKey(const char* key) {
    return StdAnsiToWide(key != nullptr ? key : "");
}

// The empty text counts as ASCII. Any byte at 0x80 or above needs the code page to read.
bool IsAscii(const std::string& text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// A text of the ANSI code page as a String, kept as its bytes (a single-byte code page: each
// byte is one unit of its text).
CJsonValue* AnsiTextValue(std::string text) {
    // Text that is all ASCII takes the AsciiString kind. Text with any byte at 0x80 or above takes
    // the AnsiString kind.
    if (IsAscii(text))
        return CJsonValue::AsciiString(std::move(text));
    return CJsonValue::AnsiString(std::move(text));
}

// An Object holding its own reference to each of the result's values.
CJsonValue* SharedObject(const CJsonObjectMap& members) {
    // Each non-null value gets one more reference before the new Object holds it. When the source
    // result later releases its own reference in its destructor, the value stays alive for this
    // Object.
    for (const auto& member : members) {
        if (member.second != nullptr)
            member.second->AddRef();
    }
    return new CJsonValue(members);
}

}  // namespace

// A new result has no members and serialises as "{}".
CResultObject::CResultObject() : m_members(std::make_unique<CJsonObjectMap>()) {}

// Each value held by this result loses this result's one reference. Values shared into other
// Objects live on until those holders release them too.
CResultObject::~CResultObject() {
    for (auto& member : *m_members)
        CJsonValue::Release(member.second);
}

void CResultObject::SetMember(const char* key, CJsonValue* value) {
    // The value is owned from the start, so if the key conversion or the map insertion throws, the
    // value is deleted rather than lost.
    std::unique_ptr<CJsonValue> owned(value);
    std::wstring wideKey = WideKey(key);
    auto it = m_members->find(wideKey);
    if (it == m_members->end()) {
        // A new key stores the value as this result's single reference to it.
        m_members->emplace(std::move(wideKey), owned.get());
    } else {
        // A repeated key releases the old value and keeps one member. In the tests,
        // SetBool("success") twice leaves a single "success".
        CJsonValue::Release(it->second);
        it->second = owned.get();
    }
    // Ownership passes to the map only once the store has succeeded.
    owned.release();
}

void CResultObject::SetValue(const char* key, const std::string& text) {
    SetMember(key, AnsiTextValue(text));
}

void CResultObject::SetValue(const char* key, const char* text) {
    // A null text stores the empty String.
    SetValue(key, std::string(text != nullptr ? text : ""));
}

void CResultObject::SetAnsiString(const char* key, const std::string& text) {
    SetValue(key, text);
}

void CResultObject::SetAnsiString(const char* key, std::string&& text) {
    // The moved text reaches AnsiTextValue without a copy.
    SetMember(key, AnsiTextValue(std::move(text)));
}

void CResultObject::SetAnsiString(const char* key, const char* text) {
    SetValue(key, text);
}

void CResultObject::SetBool(const char* key, bool value) {
    // Booleans are stored as the texts "1" and "0". GetBool accepts only exactly "1".
    SetValue(key, value ? "1" : "0");
}

void CResultObject::SetInt(const char* key, int value) {
    // INT_MIN is stored as "-2147483648" and reads back unchanged through GetInt.
    SetValue(key, FormatStdString("%d", value));
}

void CResultObject::SetString(const char* key, const wchar_t* text) {
    if (text == nullptr)
        text = L"";
    // Plain ASCII reads back as it is: it is kept as its bytes, without the round trip.
    std::string ascii;
    const wchar_t* p = text;
    // The scan stops at the terminator or at the first unit at or above 0x80. Reaching the
    // terminator means the whole text is ASCII.
    for (; *p != 0 && static_cast<std::uint32_t>(*p) < 0x80; ++p) {
    }
    if (*p == 0) {
        // Each unit narrows to one byte, so L"ok" is stored as "ok".
        ascii.assign(text, p);
        SetMember(key, CJsonValue::AsciiString(std::move(ascii)));
        return;
    }
    // Any other text goes through the ANSI code page as a whole. In the tests, U+4E2D reads back
    // as "?".
    SetMember(key, CJsonValue::AnsiString(StdWideToAnsi(std::wstring(text))));
}

void CResultObject::SetBase64(const char* key, std::unique_ptr<unsigned char[]> bytes,
                              std::size_t size, bool lines) {
    SetMember(key, CJsonValue::Base64String(std::move(bytes), size, lines));
}

void CResultObject::SetSharedBase64(const char* key, std::shared_ptr<const unsigned char> bytes,
                                    std::size_t size, bool lines) {
    SetMember(key, CJsonValue::SharedBase64String(std::move(bytes), size, lines));
}

void CResultObject::SetAlgorithm(int algorithm) {
    // This is the only Number member. GetString on it answers empty, so GetInt gives 0 and GetBool
    // gives false.
    SetMember("algorithm", new CJsonValue(static_cast<double>(algorithm)));
}

void CResultObject::SetObject(const CResultObject* other, const char* key) {
    // A null other stores nothing and leaves any member under key as it was.
    if (other == nullptr)
        return;
    // The Object shares other's current values. A later Set on other replaces other's map entry
    // and leaves this Object as it was.
    SetMember(key, SharedObject(*other->m_members));
}

void CResultObject::SetProviders(const std::list<CResultObject*>& providers) {
    std::unique_ptr<CJsonValue> array(new CJsonValue(CJsonArray{}));
    for (const CResultObject* provider : providers) {
        // Null providers are skipped, so the Array can be shorter than the list.
        if (provider == nullptr)
            continue;
        std::unique_ptr<CJsonValue> object(SharedObject(*provider->m_members));
        // The Object is released from its guard only after push_back succeeded.
        array->GetElements().push_back(object.get());
        object.release();
    }
    SetMember("providers", array.release());
}

void CResultObject::SetMessages(const std::list<std::string>& messages) {
    std::unique_ptr<CJsonValue> array(new CJsonValue(CJsonArray{}));
    for (const std::string& message : messages) {
        // Each message is widened at once into a wide String, unlike the ANSI kinds above.
        std::unique_ptr<CJsonValue> text(new CJsonValue(StdAnsiToWide(message)));
        array->GetElements().push_back(text.get());
        text.release();
    }
    SetMember("messages", array.release());
}

void CResultObject::SetCount(int count) {
    // The key is spelled "Count" with a capital letter, and the value is stored as decimal text as
    // in SetInt.
    SetValue("Count", FormatStdString("%d", count));
}

std::wstring CResultObject::GetString(const char* key) const {
    try {
        // Any exception from the lookup gives the empty text. In the tests, a missing key and the
        // Number "algorithm" both answer empty.
        return GetJsonStringMember(*m_members, WideKey(key).c_str());
    } catch (...) {
        return std::wstring();
    }
}

int CResultObject::GetInt(const char* key) const {
    // In the tests, "12abc" gives 12, " \t-42x" gives -42, "abc" gives 0, and
    // "99999999999999999999" gives INT_MAX.
    return ReadSaturatedInt(GetString(key));
}

bool CResultObject::GetBool(const char* key) const {
    // Only the exact text "1" is true. In the tests, "01" and "true" are false.
    return GetString(key) == L"1";
}

bool CResultObject::IsSuccess() const {
    return GetBool("success");
}

CJsonArray CResultObject::GetProviders() const {
    CJsonArray providers;
    try {
        // A failed lookup of "providers" gives an empty Array rather than an exception.
        providers = GetJsonArrayMember(*m_members, L"providers");
    } catch (...) {
        return CJsonArray();
    }
    for (CJsonValue* provider : providers) {
        // The extra reference belongs to the caller. Destroying the returned elements then leaves
        // this result's own references intact.
        if (provider != nullptr)
            provider->AddRef();
    }
    return providers;
}

std::string CResultObject::ToText() const {
    // The text is plain ASCII, the same in the ANSI code page: written as 8-bit text at once.
    CJsonValue view(*m_members, CJsonValue::ObjectView);
    return view.ToAnsiText();
}

void CResultObject::AppendText(std::string& out) const {
    CJsonValue view(*m_members, CJsonValue::ObjectView);
    // When out already has TextRoom() spare capacity, the tests see the text written without
    // reallocation.
    view.AppendText(out);
}

std::size_t CResultObject::TextRoom() const {
    CJsonValue view(*m_members, CJsonValue::ObjectView);
    return view.TextRoom();
}
