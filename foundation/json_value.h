// SPDX-License-Identifier: GPL-3.0-or-later
// The in-memory JSON value over wide (UTF-16) strings, its parser and its compact serialiser.
//
// Values live on the heap and are handled by pointer. Arrays own their elements and Objects their
// member values; an object view (ObjectView) only borrows them. A value may be shared by several
// containers through AddRef: each owner then drops its reference with Release, and the last one
// destroys it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CJsonValue;

using CJsonArray = std::vector<CJsonValue*>;
// Keys in UTF-16 code-unit order (wchar_t holds one unit, 0 to 0xFFFF, so std::less gives it):
// capital letters before small ones.
using CJsonObjectMap = std::map<std::wstring, CJsonValue*>;

class CJsonValue {
public:
    enum Type : std::int32_t { Null = 0, String = 1, Bool = 2, Number = 3, Array = 4, Object = 5 };

    struct ObjectViewTag {};
    static constexpr ObjectViewTag ObjectView{};

    // Deeper nesting fails like any other bad input, so the recursive parser stays within the
    // stack of any thread.
    static constexpr int kMaxDepth = 256;

    CJsonValue();
    explicit CJsonValue(const std::wstring& text);
    explicit CJsonValue(const wchar_t* text);  // NUL-terminated; without it L"x" would be a Bool
    explicit CJsonValue(bool value);
    explicit CJsonValue(double value);
    // Takes ownership of the pointed values.
    explicit CJsonValue(const CJsonArray& elements);
    explicit CJsonValue(const CJsonObjectMap& members);
    // A String of plain ASCII bytes (every byte below 0x80), kept as they are: it is widened
    // only when its text is asked for, and written out from the bytes.
    static CJsonValue* AsciiString(std::string bytes);
    // A String of 8-bit text in the ANSI code page, ASCII or not, kept as its bytes: the same
    // value as its widened text, without the wide copy.
    static CJsonValue* AnsiString(std::string bytes);
    // A String whose text is the Base64 of the bytes (one unbroken line, or lines of 64
    // characters each ended by CR LF): the bytes are kept and encoded only when written out
    // or asked for, so a large result reaches the answer without a text copy of its own.
    static CJsonValue* Base64String(std::unique_ptr<unsigned char[]> bytes, std::size_t size,
                                    bool lines);
    // The same over bytes that lie in storage shared with their maker (a request's frame the
    // result was written into): the storage lives until the last owner lets go.
    static CJsonValue* SharedBase64String(std::shared_ptr<const unsigned char> bytes,
                                          std::size_t size, bool lines);
    // Borrows the member values: destroying the view leaves them alone.
    CJsonValue(const CJsonObjectMap& members, ObjectViewTag);
    ~CJsonValue();

    CJsonValue(const CJsonValue&) = delete;
    CJsonValue& operator=(const CJsonValue&) = delete;

    // One more owner of this value.
    void AddRef() { ++m_refs; }
    // Drops one owner's reference; destroys the value when it was the last. Null is ignored.
    static void Release(CJsonValue* value);

    Type GetType() const { return m_type; }
    bool IsBorrowed() const { return m_borrowed; }
    // A String parsed by ParseJsonAnsiView without escapes, and the Strings made by
    // AsciiString and Base64String, are widened only here, when asked.
    const std::wstring& GetText() const;
    // The same text as a copy, without keeping a wide text in the value.
    std::wstring CopyText() const;
    // True for a String of plain ASCII kept as bytes (in the parsed text or its own).
    bool HasAsciiView() const { return m_view != nullptr && m_viewAscii; }
    std::string_view GetAsciiView() const { return {m_view, m_viewLength}; }
    // True for any String kept as 8-bit text in the ANSI code page, ASCII or not.
    bool HasAnsiView() const { return m_view != nullptr; }
    std::string_view GetAnsiView() const { return {m_view, m_viewLength}; }
    // The bytes of a Base64String (null for any other value) and their count.
    const unsigned char* GetBase64Bytes() const { return m_own ? m_own->base64.get() : nullptr; }
    std::size_t GetBase64Size() const { return m_own ? m_own->base64Size : 0; }
    bool GetBase64Lines() const { return m_base64Lines; }
    bool GetBool() const { return m_bool; }
    double GetNumber() const { return m_number; }
    const CJsonArray& GetElements() const;
    CJsonArray& GetElements() { return Items().elements; }
    const CJsonObjectMap& GetMembers() const;
    CJsonObjectMap& GetMembers() { return Items().members; }

    // Compact JSON text: plain ASCII, non-ASCII units as \u escapes with capital hex digits.
    std::wstring ToText() const;
    // Appends the compact text to out.
    void AppendText(std::wstring& out) const;
    // The same text in 8-bit characters (it is plain ASCII), made without a wide copy.
    std::string ToAnsiText() const;
    void AppendText(std::string& out) const;
    // The exact length of the compact text, found without making it.
    std::size_t TextRoom() const;

    // One value at the cursor, which advances past it; null on bad input (nothing leaks).
    static CJsonValue* ParseValue(const wchar_t*& cursor, int depth = 0);

private:
    friend struct JsonValueAccess;
    // What only some Strings hold: a wide text, 8-bit bytes or Base64 bytes of their own.
    struct SOwn {
        std::wstring text;
        std::string bytes;
        std::shared_ptr<const unsigned char> base64;
        std::size_t base64Size = 0;
    };
    // The elements and members of an Array or Object.
    struct SItems {
        CJsonArray elements;
        CJsonObjectMap members;
    };
    // Made when first written: a request holds a value for each of its tens of thousands of
    // strings and numbers, most of them views, so a value is small and holds only what it has.
    SOwn& Own() const;
    SItems& Items();
    // Whether the own text holds the text; the text made from the kept bytes.
    bool Widened() const;
    void Widen(std::wstring& out) const;

    Type m_type = Null;
    bool m_borrowed = false;
    bool m_viewAscii = false;
    bool m_base64Lines = false;
    bool m_bool = false;
    std::size_t m_refs = 1;
    // A String kept as 8-bit text in the ANSI code page: in the parsed text or in its own bytes.
    const char* m_view = nullptr;
    std::size_t m_viewLength = 0;
    double m_number = 0;
    mutable std::unique_ptr<SOwn> m_own;
    std::unique_ptr<SItems> m_items;
};

// Exactly one JSON value surrounded by optional whitespace, else null. The caller owns the result.
CJsonValue* ParseJsonText(const wchar_t* text);
// The same for NUL-terminated text in the system ANSI code page.
CJsonValue* ParseJsonAnsiText(const char* text, std::size_t maxValues = SIZE_MAX);
// The same value as ParseJsonAnsiText, read from the 8-bit text itself instead of a wide copy of
// it: a string without escapes keeps a view of its bytes (so text must outlive the value) and
// is widened only when its text is asked for. A text that holds more than
// maxValues values (every scalar, array and object counts) gives null like bad input.
CJsonValue* ParseJsonAnsiView(const char* text, std::size_t maxValues = SIZE_MAX);
// The same value again, but a string with escapes that the code page holds is unescaped over
// its own bytes and kept as a view of them too: the text is changed where such strings lie.
CJsonValue* ParseJsonAnsiInPlace(char* text, std::size_t maxValues = SIZE_MAX);
// Compact text of a value; the empty text for a null pointer.
std::wstring JsonValueToText(const CJsonValue* value);
// The same text in 8-bit characters (plain ASCII), made without a wide copy.
std::string JsonValueToAnsiText(const CJsonValue* value);

// The text of the String member of that key (the map copy shares the values). Throws
// std::runtime_error "Параметр не найден" (missing) or "Параметр имеет неверный формат" (another
// kind), both in the system ANSI code page.
std::wstring GetJsonStringMember(CJsonObjectMap members, const wchar_t* key);
// The element vector (the pointers, not the values) of the Array member of that key; throws
// like GetJsonStringMember.
CJsonArray GetJsonArrayMember(CJsonObjectMap members, const wchar_t* key);

// Parser building blocks; each advances its cursor.
// Skips TAB, LF, CR and SPACE; true when a character other than NUL remains.
bool SkipJsonWhitespace(const wchar_t*& cursor);
// The body of a string after its opening quote, through the closing quote, into out.
bool ReadJsonString(const wchar_t*& cursor, std::wstring& out);
// A run of decimal digits as value = value * 10 + digit, starting from 0.
double ReadJsonInteger(const wchar_t*& cursor);
// A run of decimal digits after the point: the sum of digit * f, f = 0.1, 0.01, ...
double ReadJsonFraction(const wchar_t*& cursor);

// Appends the quoted, escaped text to out.
void EscapeJsonString(const std::wstring& text, std::wstring& out);
