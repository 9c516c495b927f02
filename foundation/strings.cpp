// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/strings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/codepage.h"
#include "platform/wide_format.h"

namespace {

bool IsSeparator(wchar_t ch) {
    // Both backslash and slash end a path part.
    return ch == L'\\' || ch == L'/';
}

}  // namespace

// A count of -1 measures up to the terminator, clamped to INT_MAX. Other negative counts give 0,
// and a null text always gives 0. For example, ("abc", -1) gives 3 and ("abc", -5) gives 0.
int LengthOf(const char* text, int count) {
    if (text == nullptr)
        return 0;
    if (count == -1) {
        std::size_t n = std::strlen(text);
        return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    }
    return count < 0 ? 0 : count;
}

// Wide text follows the same rules, with the measuring done by WideLength.
int LengthOf(const wchar_t* text, int count) {
    if (text == nullptr)
        return 0;
    if (count == -1)
        return WideLength(text);
    return count < 0 ? 0 : count;
}

// ---- CStringA, CStringW ----

namespace {

// The platform calls of each kind of text, so that the template reads as one class.
int ConvertText(const wchar_t* text, int n, char* out, int room) {
    // The conversion uses the ANSI code page with no default-character override, so the platform's
    // own default fills characters the code page lacks.
    return WideCharToMultiByte(CP_ACP, 0, text, n, out, room, nullptr, nullptr);
}
int ConvertText(const char* text, int n, wchar_t* out, int room) {
    return MultiByteToWideChar(CP_ACP, 0, text, n, out, room);
}
// The count excludes the terminator; FormatArgs adds one for it.
int MeasureFormat(const char* format, va_list args) {
    return _vscprintf(format, args);
}
int MeasureFormat(const wchar_t* format, va_list args) {
    return _vscwprintf(format, args);
}
// At most count units are written, terminator included when it fits.
void WriteFormat(char* buffer, std::size_t count, const char* format, va_list args) {
    _vsnprintf(buffer, count, format, args);
}
void WriteFormat(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) {
    _vsnwprintf(buffer, count, format, args);
}

}  // namespace

template <typename Char>
Char CStringT<Char>::s_empty[1] = {Char(0)};

template <typename Char>
CStringT<Char>::CStringT() : m_nLength(0), m_pszData(s_empty) {}

template <typename Char>
CStringT<Char>::CStringT(const CStringT& other) : CStringT() {
    Assign(other.m_pszData, other.m_nLength);
}

template <typename Char>
CStringT<Char>::CStringT(CStringT&& other) noexcept
    : m_nLength(other.m_nLength), m_pszData(other.m_pszData) {
    // The moved-from string is left empty on s_empty, so its destructor frees nothing.
    other.m_nLength = 0;
    other.m_pszData = s_empty;
}

template <typename Char>
CStringT<Char>::CStringT(const Char* text, int count) : CStringT() {
    Assign(text, LengthOf(text, count));
}

template <typename Char>
CStringT<Char>::CStringT(const OtherChar* text, int count) : CStringT() {
    AssignConverted(text, count);
}

template <typename Char>
CStringT<Char>::~CStringT() {
    if (m_pszData != s_empty)
        delete[] m_pszData;
}

template <typename Char>
CStringT<Char>& CStringT<Char>::operator=(const CStringT& other) {
    // Without this check, Assign would free the very buffer it is copying from.
    if (this != &other)
        Assign(other.m_pszData, other.m_nLength);
    return *this;
}

template <typename Char>
CStringT<Char>& CStringT<Char>::operator=(CStringT&& other) noexcept {
    if (this != &other) {
        // This string's old buffer is freed before it takes over other's buffer.
        ReplaceBuffer(other.m_pszData, other.m_nLength);
        other.m_nLength = 0;
        other.m_pszData = s_empty;
    }
    return *this;
}

template <typename Char>
CStringT<Char>& CStringT<Char>::operator=(const Char* text) {
    Assign(text, LengthOf(text, -1));
    return *this;
}

template <typename Char>
CStringT<Char>& CStringT<Char>::operator=(const OtherChar* text) {
    AssignConverted(text, -1);
    return *this;
}

template <typename Char>
void CStringT<Char>::AssignConverted(const OtherChar* text, int count) {
    int n = LengthOf(text, count);
    // Empty input gives the empty string without calling the platform.
    if (n == 0) {
        Clear();
        return;
    }
    // The output room is the input's count: one byte per unit in windows-1251.
    Char* buffer = new Char[static_cast<std::size_t>(n) + 1];
    // n excludes the terminator and the buffer holds n+1, so buffer[written] always fits. A failed
    // conversion returns 0 and leaves the string empty.
    int written = ConvertText(text, n, buffer, n);
    if (written <= 0) {
        delete[] buffer;
        Clear();
        return;
    }
    buffer[written] = Char(0);
    ReplaceBuffer(buffer, written);
}

template <typename Char>
void CStringT<Char>::ReplaceBuffer(Char* buffer, int length) {
    // Every buffer change passes through here, so the old buffer is freed once and s_empty never.
    if (m_pszData != s_empty)
        delete[] m_pszData;
    m_pszData = buffer;
    m_nLength = length;
}

template <typename Char>
void CStringT<Char>::Clear() {
    ReplaceBuffer(s_empty, 0);
}

template <typename Char>
void CStringT<Char>::Assign(const Char* text, int count) {
    // A count of -1 measures the text; any other negative count acts as zero.
    int n = count == -1 ? LengthOf(text, -1) : (count < 0 ? 0 : count);
    if (n == 0) {
        Clear();
        return;
    }
    Char* buffer = new Char[static_cast<std::size_t>(n) + 1];
    if (text != nullptr)
        std::memcpy(buffer, text, static_cast<std::size_t>(n) * sizeof(Char));
    buffer[n] = Char(0);
    ReplaceBuffer(buffer, n);
}

template <typename Char>
void CStringT<Char>::AssignText(const Char* text, int count) requires kWideText<Char> {
    Assign(text, LengthOf(text, count));
}

template <typename Char>
void CStringT<Char>::AssignAnsiText(const char* text, int count) requires kWideText<Char> {
    if constexpr (kWideText<Char>)
        AssignConverted(text, count);
}

template <typename Char>
void CStringT<Char>::AssignNewline() requires kNarrowText<Char> {
    if constexpr (kNarrowText<Char>)
        Assign("\n", 1);
}

template <typename Char>
void CStringT<Char>::Append(const Char* text, int count) {
    int n = LengthOf(text, count);
    if (n == 0)
        return;
    // The lengths are added in size_t, so the sum of two int lengths is formed without int
    // overflow before allocating.
    std::size_t total = static_cast<std::size_t>(m_nLength) + static_cast<std::size_t>(n);
    Char* buffer = new Char[total + 1];
    // The old contents are copied before ReplaceBuffer frees them, so text may point into this
    // string's own buffer.
    std::memcpy(buffer, m_pszData, static_cast<std::size_t>(m_nLength) * sizeof(Char));
    std::memcpy(buffer + m_nLength, text, static_cast<std::size_t>(n) * sizeof(Char));
    buffer[total] = Char(0);
    ReplaceBuffer(buffer, static_cast<int>(total));
}

template <typename Char>
void CStringT<Char>::AppendChar(char ch) requires kNarrowText<Char> {
    if constexpr (kNarrowText<Char>)
        Append(&ch, 1);
}

template <typename Char>
Char* CStringT<Char>::AllocBuffer(int n) {
    // A non-positive size empties the string and returns s_empty, which callers must not write
    // into.
    if (n <= 0) {
        Clear();
        return m_pszData;
    }
    // Only the terminator is set here. The caller fills the units and then calls UpdateLength.
    Char* buffer = new Char[static_cast<std::size_t>(n) + 1];
    buffer[n] = Char(0);
    ReplaceBuffer(buffer, n);
    return m_pszData;
}

template <typename Char>
int CStringT<Char>::UpdateLength(int n) {
    // The shared empty buffer is never written, so its length stays 0.
    if (m_pszData == s_empty)
        return m_nLength;
    if (n == -1) {
        // Length -1 finds the first terminator the caller wrote. A buffer of 6 holding "abc" then
        // a terminator ends with length 3.
        int i = 0;
        while (i < m_nLength && m_pszData[i] != Char(0))
            ++i;
        m_nLength = i;
    } else if (n < m_nLength) {
        m_nLength = n < 0 ? 0 : n;
    }
    m_pszData[m_nLength] = Char(0);
    return m_nLength;
}

template <typename Char>
CStringT<Char> CStringT<Char>::Substring(int start, int count) const {
    // Negative start and count clamp to zero, a start past the end gives empty, and count is cut
    // to what remains. For example, "abcdef" with start 4 and count 10 gives "ef".
    if (start < 0)
        start = 0;
    if (count < 0)
        count = 0;
    CStringT result;
    if (start >= m_nLength)
        return result;
    if (count > m_nLength - start)
        count = m_nLength - start;
    result.Assign(m_pszData + start, count);
    return result;
}

template <typename Char>
CStringT<Char> CStringT<Char>::MidToEnd(int start) const {
    // A start beyond the length makes the count negative, which Substring clamps to zero.
    return Substring(start, m_nLength - start);
}

template <typename Char>
CStringT<Char> CStringT<Char>::Left(int n) const {
    return Substring(0, n);
}

// Trim removes the characters std::isspace accepts from both ends and moves the rest to the front
// of the same buffer. Text made only of spaces ends empty.
template <typename Char>
void CStringT<Char>::Trim() requires kNarrowText<Char> {
    if (m_nLength == 0)
        return;
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    int begin = 0;
    while (begin < m_nLength && space(m_pszData[begin]))
        ++begin;
    int end = m_nLength;
    while (end > begin && space(m_pszData[end - 1]))
        --end;
    if (begin > 0)
        std::memmove(m_pszData, m_pszData + begin, static_cast<std::size_t>(end - begin));
    m_nLength = end - begin;
    m_pszData[m_nLength] = '\0';
}

// The answer is the index of the last '_', or -1 when there is none.
template <typename Char>
int CStringT<Char>::FindLastUnderscore() const requires kNarrowText<Char> {
    for (int i = m_nLength - 1; i >= 0; --i) {
        if (m_pszData[i] == '_')
            return i;
    }
    return -1;
}

template <typename Char>
int CStringT<Char>::Format(const Char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatArgs(format, args);
    va_end(args);
    return n;
}

template <typename Char>
int CStringT<Char>::FormatArgs(const Char* format, va_list args) {
    va_list measure;
    // Each of the two passes reads from its own copy of the arguments, because reading a va_list
    // uses it up.
    va_copy(measure, args);
    int m = MeasureFormat(format, measure);
    va_end(measure);
    // A measuring failure, or a length that leaves no room for the terminator, gives the empty
    // string and 0.
    if (m < 0 || m == INT_MAX) {
        Clear();
        return 0;
    }
    // AllocBuffer sets the length to m+1, and UpdateLength(-1) cuts it back to the written text.
    // For example, "%d" with 42 measures 2, allocates 3, and ends with length 2.
    Char* buffer = AllocBuffer(m + 1);
    va_list write;
    va_copy(write, args);
    WriteFormat(buffer, static_cast<std::size_t>(m) + 1, format, write);
    va_end(write);
    return UpdateLength(-1);
}

template <typename Char>
CStringT<Char> CStringT<Char>::FromLong(LONG value) requires kWideText<Char> {
    CStringT result;
    if constexpr (kWideText<Char>)
        result.Format(L"%ld", value);
    return result;
}

// clang 14 instantiates the members of the other kind too, whatever their constraints: their
// bodies compile for both kinds (if constexpr), and the constraints keep callers to their own.
template class CStringT<char>;
template class CStringT<wchar_t>;

// ---- standard strings ----

namespace {

// Units converted per call of the code-page functions: small enough for the stack.
constexpr std::size_t kChunk = 4096;

// The unit is masked to 16 bits, so the D800 to DBFF test holds even where wchar_t is wider.
bool IsHighSurrogate(wchar_t unit) {
    return (static_cast<unsigned>(unit) & 0xFFFF) >= 0xD800 &&
           (static_cast<unsigned>(unit) & 0xFFFF) <= 0xDBFF;
}

}  // namespace

std::string StdWideToAnsi(std::wstring_view text, UINT codePage) {
    // Empty input, and input longer than INT_MAX units, give the empty text, just as any failed
    // conversion does.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return std::string();
    std::string out;
    out.reserve(text.size());
    // The buffer has room for three bytes per unit of a kChunk-unit call.
    char bytes[kChunk * 3];
    std::size_t at = 0;
    while (at < text.size()) {
        // ASCII is the same in every code page that is asked for here.
        std::size_t ascii = 0;
        const std::size_t room = std::min(text.size() - at, sizeof bytes);
        // A run of ASCII is copied straight across, bounded by the buffer. Only the text from the
        // first non-ASCII unit on reaches the platform call.
        while (ascii < room && static_cast<unsigned>(text[at + ascii]) < 0x80) {
            bytes[ascii] = static_cast<char>(text[at + ascii]);
            ++ascii;
        }
        if (ascii > 0) {
            out.append(bytes, ascii);
            at += ascii;
            continue;
        }
        // Each non-ASCII call converts at most kChunk units, including any ASCII that follows
        // within that span.
        std::size_t end = std::min(text.size(), at + kChunk);
        // A surrogate pair is one character: it stays in one piece.
        if (end < text.size() && end - at > 1 && IsHighSurrogate(text[end - 1]))
            --end;
        // If the span ended on a high surrogate, end was moved back one unit, so that pair is
        // converted whole in the next call.
        const int n = static_cast<int>(end - at);
        int written = WideCharToMultiByte(codePage, 0, text.data() + at, n, bytes,
                                          static_cast<int>(sizeof bytes), nullptr, nullptr);
        // One failed call empties the whole answer rather than returning a partial text.
        if (written <= 0)
            return std::string();
        out.append(bytes, static_cast<std::size_t>(written));
        at = end;
    }
    return out;
}

wchar_t AnsiCharToWide(char c) {
    // The table is built on the first call by a function-local static. Bytes the code page cannot
    // map keep their own value as the unit.
    struct Table {
        wchar_t unit[256];
        Table() {
            for (unsigned b = 0; b < 256; ++b) {
                char byte = static_cast<char>(b);
                wchar_t w = 0;
                unit[b] = MultiByteToWideChar(CP_ACP, 0, &byte, 1, &w, 1) == 1
                              ? w
                              : static_cast<wchar_t>(b);
            }
        }
    };
    static const Table table;
    return table.unit[static_cast<unsigned char>(c)];
}

// Empty input, input longer than INT_MAX bytes, and any failed call give the empty text. The ANSI
// code page is always used.
std::wstring StdAnsiToWide(std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return std::wstring();
    // windows-1251 is a single-byte code page: one unit per byte.
    std::wstring out;
    out.reserve(text.size());
    wchar_t units[kChunk];
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t ascii = 0;
        const std::size_t room = std::min(text.size() - at, kChunk);
        while (ascii < room && static_cast<unsigned char>(text[at + ascii]) < 0x80) {
            units[ascii] = static_cast<wchar_t>(text[at + ascii]);
            ++ascii;
        }
        if (ascii > 0) {
            out.append(units, ascii);
            at += ascii;
            continue;
        }
        std::size_t end = std::min(text.size(), at + kChunk);
        // Each call reads at most kChunk bytes into room for kChunk units.
        int written = MultiByteToWideChar(CP_ACP, 0, text.data() + at, static_cast<int>(end - at),
                                          units, static_cast<int>(kChunk));
        if (written <= 0)
            return std::wstring();
        out.append(units, static_cast<std::size_t>(written));
        at = end;
    }
    return out;
}

bool IsDigitString(const std::string& text) {
    // The empty text does not count as digits; every byte must pass std::isdigit.
    if (text.empty())
        return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// ---- paths ----

int SplitFilePath(const wchar_t* path, int count, int* nameStart, int* dotIndex) {
    int length = LengthOf(path, count);
    if (length == 0)
        return 0;
    int start = 0;
    int dot = length;
    bool dotSeen = false;
    // The scan runs backwards, so the last dot before the last separator marks the extension. A
    // control character or one of " < > | stops the scan with the name starting at 0. For
    // L"C:\\dir\\a.tar.gz" this gives start 7 and dot 12.
    for (int i = length - 1; i >= 0; --i) {
        wchar_t c = path[i];
        if (c == L'.') {
            if (!dotSeen) {
                dot = i;
                dotSeen = true;
            }
        } else if (IsSeparator(c)) {
            start = i + 1;
            break;
        } else if (static_cast<unsigned>(c) < 0x20 || c == L'"' || c == L'<' || c == L'>' ||
                   c == L'|') {
            break;
        }
    }
    // Null out-pointers are skipped, so callers may ask for only one of the two positions.
    if (nameStart != nullptr)
        *nameStart = start;
    if (dotIndex != nullptr)
        *dotIndex = dot;
    return 1;
}

int ExtractFileExtension(const wchar_t* path, CStringW& extension) {
    int start = 0;
    int dot = 0;
    if (!SplitFilePath(path, -1, &start, &dot))
        return 0;
    int length = WideLength(path);
    // With no dot, dot equals the length and the extension is empty. In the example above, the
    // extension is "gz".
    if (dot < length)
        ++dot;  // the '.' itself
    extension.Assign(path + dot, length - dot);
    return 1;
}

CStringW GetFileExtension(const wchar_t* path) {
    CStringW extension;
    ExtractFileExtension(path, extension);
    return extension;
}

int ExtractFileNamePart(const wchar_t* path, int count, CStringW& name) {
    int start = 0;
    int dot = 0;
    if (!SplitFilePath(path, count, &start, &dot))
        return 0;
    int length = LengthOf(path, count);
    // The name keeps its extension, so the example above gives "a.tar.gz".
    name.Assign(path + start, length - start);
    return 1;
}

int ExtractDirectoryPart(CStringW& directory, const wchar_t* path, int count) {
    int length = LengthOf(path, count);
    if (length == 0)
        return 0;
    // One trailing separator is ignored, so "C:\\dir\\" gives "C:\\". The directory keeps its own
    // trailing separator, and a path without any separator gives the empty text.
    if (IsSeparator(path[length - 1]))
        --length;
    int i = length - 1;
    while (i >= 0 && !IsSeparator(path[i]))
        --i;
    directory.Assign(path, i + 1);
    return 1;
}

CStringW GetDirectoryPart(const wchar_t* path, int count) {
    CStringW directory;
    ExtractDirectoryPart(directory, path, count);
    return directory;
}
