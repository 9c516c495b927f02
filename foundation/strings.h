// The signing core's own strings: CStringA (8-bit) and CStringW (UTF-16, one unit per wchar_t).
//
// A string is a length and an exactly sized, NUL-terminated buffer: no spare capacity, and no
// sharing except the one static empty buffer of each class. Every operation that sets or extends
// the text allocates the exact new size; long texts are built by sizing the buffer once with
// AllocBuffer, writing into it and finishing with UpdateLength.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/win_types.h"

class CStringA {
public:
    CStringA();
    CStringA(const CStringA& other);
    // Copy of count bytes (-1: up to the NUL; NULL counts as empty).
    CStringA(const char* text, int count = -1);
    // UTF-16 text converted to the system ANSI code page.
    CStringA(const wchar_t* text, int count = -1);
    virtual ~CStringA();

    CStringA(CStringA&& other) noexcept;
    CStringA& operator=(const CStringA& other);
    CStringA& operator=(CStringA&& other) noexcept;
    CStringA& operator=(const wchar_t* text);

    void Clear();
    // count 0 gives the empty string; a NULL text with count > 0 leaves the new buffer unset.
    void Assign(const char* text, int count);
    void AssignNewline();
    void Append(const char* text, int count);
    void AppendChar(char ch);
    // Drops the text; returns a writable buffer of n characters (terminator at n, length n).
    char* AllocBuffer(int n);
    // After direct writes: -1 sets the length to the first NUL; a smaller n cuts the text.
    int UpdateLength(int n);
    CStringA Substring(int start, int count) const;
    CStringA MidToEnd(int start) const;
    CStringA Left(int n) const;
    void Trim();
    int FindLastUnderscore() const;
    int Format(const char* format, ...);
    int FormatArgs(const char* format, va_list args);

    int GetLength() const { return m_nLength; }
    bool IsEmpty() const { return m_nLength == 0; }
    const char* GetString() const { return m_pszData; }
    // Writable text; only meaningful while the string owns a buffer (length > 0).
    char* GetBuffer() { return m_pszData; }
    operator const char*() const { return m_pszData; }

private:
    void ReplaceBuffer(char* buffer, int length);
    void ConvertFrom(const wchar_t* text, int count);

    int m_nLength;
    char* m_pszData;
};

class CStringW {
public:
    CStringW();
    CStringW(const CStringW& other);
    // Copy of count units (-1: up to the NUL; NULL counts as empty).
    CStringW(const wchar_t* text, int count = -1);
    // 8-bit text converted from the system ANSI code page.
    CStringW(const char* text, int count = -1);
    // Formatting constructor: the string CStringW::Format makes of format and arguments.
    // A single integral argument is the count of the constructor above, as with a C variadic.
    template <typename First, typename... Rest>
    requires(sizeof...(Rest) > 0 || !std::is_integral_v<First>)
        CStringW(const wchar_t* format, First first, Rest... rest)
        : CStringW() {
        Format(format, first, rest...);
    }
    virtual ~CStringW();

    CStringW(CStringW&& other) noexcept;
    CStringW& operator=(const CStringW& other);
    CStringW& operator=(CStringW&& other) noexcept;
    CStringW& operator=(const wchar_t* text);
    CStringW& operator=(const char* text);

    void Clear();
    void Assign(const wchar_t* text, int count);
    // Assign with count -1 meaning up to the NUL.
    void AssignText(const wchar_t* text, int count);
    void AssignAnsiText(const char* text, int count);
    void Append(const wchar_t* text, int count);
    wchar_t* AllocBuffer(int n);
    int UpdateLength(int n);
    CStringW Substring(int start, int count) const;
    CStringW MidToEnd(int start) const;
    CStringW Left(int n) const;
    // Wide format: "%s" takes a wide text; "%hs" or "%S" an 8-bit one.
    int Format(const wchar_t* format, ...);
    int FormatArgs(const wchar_t* format, va_list args);
    static CStringW FromLong(LONG value);

    int GetLength() const { return m_nLength; }
    bool IsEmpty() const { return m_nLength == 0; }
    const wchar_t* GetString() const { return m_pszData; }
    wchar_t* GetBuffer() { return m_pszData; }
    operator const wchar_t*() const { return m_pszData; }

private:
    void ReplaceBuffer(wchar_t* buffer, int length);

    int m_nLength;
    wchar_t* m_pszData;
};

// The length a (text, count) pair stands for: count itself, or the length up to the terminator
// when count is -1 (at most INT_MAX); 0 for a null text or any other negative count.
int LengthOf(const char* text, int count);
int LengthOf(const wchar_t* text, int count);

// Standard strings <-> the system ANSI code page (StdWideToAnsi also takes CP_UTF8 for the
// host's frames). Embedded NULs are converted too; failures give the empty string. One pass
// over the text, ASCII copied as it is, through a small buffer: no measuring pass and no
// zero-filled result.
std::string StdWideToAnsi(std::wstring_view text, UINT codePage = 0 /* CP_ACP */);
std::wstring StdAnsiToWide(std::string_view text);
// The UTF-16 unit of one character of the ANSI code page (a single-byte code page).
wchar_t AnsiCharToWide(char c);
bool IsDigitString(const std::string& text);

// Path functions on UTF-16 paths; '\' and '/' are both separators.
int SplitFilePath(const wchar_t* path, int count, int* nameStart, int* dotIndex);
int ExtractFileExtension(const wchar_t* path, CStringW& extension);
CStringW GetFileExtension(const wchar_t* path);
int ExtractFileNamePart(const wchar_t* path, int count, CStringW& name);
int ExtractDirectoryPart(CStringW& directory, const wchar_t* path, int count);
CStringW GetDirectoryPart(const wchar_t* path, int count);
