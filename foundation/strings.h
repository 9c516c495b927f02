// SPDX-License-Identifier: GPL-3.0-or-later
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

// One class template for both: Char is char (CStringA) or wchar_t (CStringW). OtherChar is the
// other kind of text, converted through the system ANSI code page. The members only one of the
// two has are constrained to it.
// The members' constraints, named outside the class: an out-of-line definition repeats them,
// and clang 14 does not look into the class there.
template <typename Char>
inline constexpr bool kNarrowText = std::is_same_v<Char, char>;
template <typename Char>
inline constexpr bool kWideText = std::is_same_v<Char, wchar_t>;

template <typename Char>
class CStringT {
    static constexpr bool kNarrow = std::is_same_v<Char, char>;
    static constexpr bool kWide = std::is_same_v<Char, wchar_t>;
    static_assert(kNarrow || kWide);

public:
    using OtherChar = std::conditional_t<kNarrow, wchar_t, char>;

    CStringT();
    CStringT(const CStringT& other);
    // Copy of count characters (-1: up to the NUL; NULL counts as empty).
    CStringT(const Char* text, int count = -1);
    // The other kind of text converted through the system ANSI code page; the output room is
    // the input's count, and a failed conversion gives the empty string.
    CStringT(const OtherChar* text, int count = -1);
    // Formatting constructor: the string Format makes of format and arguments.
    // A single integral argument is the count of the constructor above, as with a C variadic.
    template <typename First, typename... Rest>
    requires(kWide && (sizeof...(Rest) > 0 || !std::is_integral_v<First>))
        CStringT(const Char* format, First first, Rest... rest)
        : CStringT() {
        Format(format, first, rest...);
    }
    virtual ~CStringT();

    CStringT(CStringT&& other) noexcept;
    CStringT& operator=(const CStringT& other);
    CStringT& operator=(CStringT&& other) noexcept;
    CStringT& operator=(const Char* text);
    CStringT& operator=(const OtherChar* text);

    void Clear();
    // count 0 gives the empty string; a NULL text with count > 0 leaves the new buffer unset.
    void Assign(const Char* text, int count);
    // Assign with count -1 meaning up to the NUL.
    void AssignText(const Char* text, int count) requires kWideText<Char>;
    void AssignAnsiText(const char* text, int count) requires kWideText<Char>;
    void AssignNewline() requires kNarrowText<Char>;
    void Append(const Char* text, int count);
    void AppendChar(char ch) requires kNarrowText<Char>;
    // Drops the text; returns a writable buffer of n characters (terminator at n, length n).
    Char* AllocBuffer(int n);
    // After direct writes: -1 sets the length to the first NUL; a smaller n cuts the text.
    int UpdateLength(int n);
    CStringT Substring(int start, int count) const;
    CStringT MidToEnd(int start) const;
    CStringT Left(int n) const;
    void Trim() requires kNarrowText<Char>;
    int FindLastUnderscore() const requires kNarrowText<Char>;
    // Wide format: "%s" takes a wide text; "%hs" or "%S" an 8-bit one.
    int Format(const Char* format, ...);
    int FormatArgs(const Char* format, va_list args);
    static CStringT FromLong(LONG value) requires kWideText<Char>;

    int GetLength() const { return m_nLength; }
    bool IsEmpty() const { return m_nLength == 0; }
    const Char* GetString() const { return m_pszData; }
    // Writable text; only meaningful while the string owns a buffer (length > 0).
    Char* GetBuffer() { return m_pszData; }
    operator const Char*() const { return m_pszData; }

private:
    void ReplaceBuffer(Char* buffer, int length);
    void AssignConverted(const OtherChar* text, int count);

    // The one empty text of each class; never freed, never written through.
    static Char s_empty[1];

    int m_nLength;
    Char* m_pszData;
};

extern template class CStringT<char>;
extern template class CStringT<wchar_t>;

using CStringA = CStringT<char>;
using CStringW = CStringT<wchar_t>;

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
