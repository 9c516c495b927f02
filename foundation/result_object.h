// SPDX-License-Identifier: GPL-3.0-or-later
// The result every operation answers: a JSON object keyed by 8-bit (ANSI) keys whose values are
// texts ("1"/"0" for booleans, "%d" for integers), except the Number "algorithm" and the nested
// Objects and Arrays. Serialised members come in UTF-16 code-unit order of their keys.
//
// Member values may be shared with other results (SetObject, SetProviders); each holder keeps a
// reference, so a value lives until its last holder is destroyed and is never destroyed twice.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "foundation/json_value.h"

class CResultObject {
public:
    CResultObject();
    ~CResultObject();
    CResultObject(const CResultObject&) = delete;
    CResultObject& operator=(const CResultObject&) = delete;

    // Texts in the system ANSI code page; a failed conversion stores the empty text.
    void SetValue(const char* key, const std::string& text);
    void SetValue(const char* key, const char* text);
    void SetAnsiString(const char* key, const std::string& text);
    // The same, taking the text over: a large result is not copied.
    void SetAnsiString(const char* key, std::string&& text);
    void SetAnsiString(const char* key, const char* text);
    void SetBool(const char* key, bool value);
    void SetInt(const char* key, int value);
    // Stored as it reads back through the ANSI code page: characters it lacks become their
    // best-fit or default character.
    void SetString(const char* key, const wchar_t* text);
    // The Base64 text of the bytes (one unbroken line, or lines of 64 characters ended by CR
    // LF), kept as the bytes until it is written out: a large result takes no text copy.
    void SetBase64(const char* key, std::unique_ptr<unsigned char[]> bytes, std::size_t size,
                   bool lines);
    // The same over bytes in shared storage (see CJsonValue::SharedBase64String).
    void SetSharedBase64(const char* key, std::shared_ptr<const unsigned char> bytes,
                         std::size_t size, bool lines);
    // "algorithm" as a Number.
    void SetAlgorithm(int algorithm);
    // An Object sharing the other result's values.
    void SetObject(const CResultObject* other, const char* key);
    // "providers": an Array with one Object per result, in order, each sharing its values.
    void SetProviders(const std::list<CResultObject*>& providers);
    // "messages": an Array of Strings.
    void SetMessages(const std::list<std::string>& messages);
    // "Count" as decimal text.
    void SetCount(int count);

    // None of the getters throws: missing keys and members of another kind give empty answers.
    std::wstring GetString(const char* key) const;
    int GetInt(const char* key) const;
    bool GetBool(const char* key) const;
    bool IsSuccess() const;
    // The provider Objects. Each returned pointer carries a reference of its own for the caller,
    // who may wrap them in an owning Array and destroy it.
    CJsonArray GetProviders() const;
    // The compact JSON text, in the ANSI code page (plain ASCII).
    std::string ToText() const;
    // The same text appended to out, and room for it (see CJsonValue::TextRoom).
    void AppendText(std::string& out) const;
    std::size_t TextRoom() const;

    const CJsonObjectMap& GetMembers() const { return *m_members; }

private:
    void SetMember(const char* key, CJsonValue* value);

    std::unique_ptr<CJsonObjectMap> m_members;
};
