#include "foundation/strings.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/codepage.h"
#include "platform/wide_format.h"

namespace {

// The one empty text of each class; never freed, never written through.
char s_emptyA[1] = {'\0'};
wchar_t s_emptyW[1] = {L'\0'};

bool IsSeparator(wchar_t ch) {
    return ch == L'\\' || ch == L'/';
}

}  // namespace

int LengthOf(const char* text, int count) {
    if (text == nullptr)
        return 0;
    if (count == -1) {
        std::size_t n = std::strlen(text);
        return n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    }
    return count < 0 ? 0 : count;
}

int LengthOf(const wchar_t* text, int count) {
    if (text == nullptr)
        return 0;
    if (count == -1)
        return WideLength(text);
    return count < 0 ? 0 : count;
}

// ---- CStringA ----

CStringA::CStringA() : m_nLength(0), m_pszData(s_emptyA) {}

CStringA::CStringA(const CStringA& other) : CStringA() {
    Assign(other.m_pszData, other.m_nLength);
}

CStringA::CStringA(CStringA&& other) noexcept
    : m_nLength(other.m_nLength), m_pszData(other.m_pszData) {
    other.m_nLength = 0;
    other.m_pszData = s_emptyA;
}

CStringA::CStringA(const char* text, int count) : CStringA() {
    Assign(text, LengthOf(text, count));
}

CStringA::CStringA(const wchar_t* text, int count) : CStringA() {
    ConvertFrom(text, count);
}

CStringA::~CStringA() {
    if (m_pszData != s_emptyA)
        delete[] m_pszData;
}

CStringA& CStringA::operator=(const CStringA& other) {
    if (this != &other)
        Assign(other.m_pszData, other.m_nLength);
    return *this;
}

CStringA& CStringA::operator=(CStringA&& other) noexcept {
    if (this != &other) {
        ReplaceBuffer(other.m_pszData, other.m_nLength);
        other.m_nLength = 0;
        other.m_pszData = s_emptyA;
    }
    return *this;
}

CStringA& CStringA::operator=(const wchar_t* text) {
    ConvertFrom(text, -1);
    return *this;
}

void CStringA::ConvertFrom(const wchar_t* text, int count) {
    int n = LengthOf(text, count);
    if (n == 0) {
        Clear();
        return;
    }
    // The output room is the input's unit count: one byte per unit in windows-1251.
    char* buffer = new char[static_cast<std::size_t>(n) + 1];
    int written = WideCharToMultiByte(CP_ACP, 0, text, n, buffer, n, nullptr, nullptr);
    if (written <= 0) {
        delete[] buffer;
        Clear();
        return;
    }
    buffer[written] = '\0';
    ReplaceBuffer(buffer, written);
}

void CStringA::ReplaceBuffer(char* buffer, int length) {
    if (m_pszData != s_emptyA)
        delete[] m_pszData;
    m_pszData = buffer;
    m_nLength = length;
}

void CStringA::Clear() {
    ReplaceBuffer(s_emptyA, 0);
}

void CStringA::Assign(const char* text, int count) {
    int n = count == -1 ? LengthOf(text, -1) : (count < 0 ? 0 : count);
    if (n == 0) {
        Clear();
        return;
    }
    char* buffer = new char[static_cast<std::size_t>(n) + 1];
    if (text != nullptr)
        std::memcpy(buffer, text, static_cast<std::size_t>(n));
    buffer[n] = '\0';
    ReplaceBuffer(buffer, n);
}

void CStringA::AssignNewline() {
    Assign("\n", 1);
}

void CStringA::Append(const char* text, int count) {
    int n = LengthOf(text, count);
    if (n == 0)
        return;
    std::size_t total = static_cast<std::size_t>(m_nLength) + static_cast<std::size_t>(n);
    char* buffer = new char[total + 1];
    std::memcpy(buffer, m_pszData, static_cast<std::size_t>(m_nLength));
    std::memcpy(buffer + m_nLength, text, static_cast<std::size_t>(n));
    buffer[total] = '\0';
    ReplaceBuffer(buffer, static_cast<int>(total));
}

void CStringA::AppendChar(char ch) {
    Append(&ch, 1);
}

char* CStringA::AllocBuffer(int n) {
    if (n <= 0) {
        Clear();
        return m_pszData;
    }
    char* buffer = new char[static_cast<std::size_t>(n) + 1];
    buffer[n] = '\0';
    ReplaceBuffer(buffer, n);
    return m_pszData;
}

int CStringA::UpdateLength(int n) {
    if (m_pszData == s_emptyA)
        return m_nLength;
    if (n == -1) {
        int i = 0;
        while (i < m_nLength && m_pszData[i] != '\0')
            ++i;
        m_nLength = i;
    } else if (n < m_nLength) {
        m_nLength = n < 0 ? 0 : n;
    }
    m_pszData[m_nLength] = '\0';
    return m_nLength;
}

CStringA CStringA::Substring(int start, int count) const {
    if (start < 0)
        start = 0;
    if (count < 0)
        count = 0;
    CStringA result;
    if (start >= m_nLength)
        return result;
    if (count > m_nLength - start)
        count = m_nLength - start;
    result.Assign(m_pszData + start, count);
    return result;
}

CStringA CStringA::MidToEnd(int start) const {
    return Substring(start, m_nLength - start);
}

CStringA CStringA::Left(int n) const {
    return Substring(0, n);
}

void CStringA::Trim() {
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

int CStringA::FindLastUnderscore() const {
    for (int i = m_nLength - 1; i >= 0; --i) {
        if (m_pszData[i] == '_')
            return i;
    }
    return -1;
}

int CStringA::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatArgs(format, args);
    va_end(args);
    return n;
}

int CStringA::FormatArgs(const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int m = _vscprintf(format, measure);
    va_end(measure);
    if (m < 0 || m == INT_MAX) {
        Clear();
        return 0;
    }
    char* buffer = AllocBuffer(m + 1);
    va_list write;
    va_copy(write, args);
    _vsnprintf(buffer, static_cast<std::size_t>(m) + 1, format, write);
    va_end(write);
    return UpdateLength(-1);
}

// ---- CStringW ----

CStringW::CStringW() : m_nLength(0), m_pszData(s_emptyW) {}

CStringW::CStringW(const CStringW& other) : CStringW() {
    Assign(other.m_pszData, other.m_nLength);
}

CStringW::CStringW(CStringW&& other) noexcept
    : m_nLength(other.m_nLength), m_pszData(other.m_pszData) {
    other.m_nLength = 0;
    other.m_pszData = s_emptyW;
}

CStringW::CStringW(const wchar_t* text, int count) : CStringW() {
    Assign(text, LengthOf(text, count));
}

CStringW::CStringW(const char* text, int count) : CStringW() {
    AssignAnsiText(text, count);
}

CStringW::~CStringW() {
    if (m_pszData != s_emptyW)
        delete[] m_pszData;
}

CStringW& CStringW::operator=(const CStringW& other) {
    if (this != &other)
        Assign(other.m_pszData, other.m_nLength);
    return *this;
}

CStringW& CStringW::operator=(CStringW&& other) noexcept {
    if (this != &other) {
        ReplaceBuffer(other.m_pszData, other.m_nLength);
        other.m_nLength = 0;
        other.m_pszData = s_emptyW;
    }
    return *this;
}

CStringW& CStringW::operator=(const wchar_t* text) {
    AssignText(text, -1);
    return *this;
}

CStringW& CStringW::operator=(const char* text) {
    AssignAnsiText(text, -1);
    return *this;
}

void CStringW::ReplaceBuffer(wchar_t* buffer, int length) {
    if (m_pszData != s_emptyW)
        delete[] m_pszData;
    m_pszData = buffer;
    m_nLength = length;
}

void CStringW::Clear() {
    ReplaceBuffer(s_emptyW, 0);
}

void CStringW::Assign(const wchar_t* text, int count) {
    int n = count == -1 ? LengthOf(text, -1) : (count < 0 ? 0 : count);
    if (n == 0) {
        Clear();
        return;
    }
    wchar_t* buffer = new wchar_t[static_cast<std::size_t>(n) + 1];
    if (text != nullptr)
        std::memcpy(buffer, text, static_cast<std::size_t>(n) * sizeof(wchar_t));
    buffer[n] = L'\0';
    ReplaceBuffer(buffer, n);
}

void CStringW::AssignText(const wchar_t* text, int count) {
    Assign(text, LengthOf(text, count));
}

void CStringW::AssignAnsiText(const char* text, int count) {
    int n = LengthOf(text, count);
    if (n == 0) {
        Clear();
        return;
    }
    // Output room = input byte count in units: one unit per byte in windows-1251.
    wchar_t* buffer = new wchar_t[static_cast<std::size_t>(n) + 1];
    int written = MultiByteToWideChar(CP_ACP, 0, text, n, buffer, n);
    if (written <= 0) {
        delete[] buffer;
        Clear();
        return;
    }
    buffer[written] = L'\0';
    ReplaceBuffer(buffer, written);
}

void CStringW::Append(const wchar_t* text, int count) {
    int n = LengthOf(text, count);
    if (n == 0)
        return;
    std::size_t total = static_cast<std::size_t>(m_nLength) + static_cast<std::size_t>(n);
    wchar_t* buffer = new wchar_t[total + 1];
    std::memcpy(buffer, m_pszData, static_cast<std::size_t>(m_nLength) * sizeof(wchar_t));
    std::memcpy(buffer + m_nLength, text, static_cast<std::size_t>(n) * sizeof(wchar_t));
    buffer[total] = L'\0';
    ReplaceBuffer(buffer, static_cast<int>(total));
}

wchar_t* CStringW::AllocBuffer(int n) {
    if (n <= 0) {
        Clear();
        return m_pszData;
    }
    wchar_t* buffer = new wchar_t[static_cast<std::size_t>(n) + 1];
    buffer[n] = L'\0';
    ReplaceBuffer(buffer, n);
    return m_pszData;
}

int CStringW::UpdateLength(int n) {
    if (m_pszData == s_emptyW)
        return m_nLength;
    if (n == -1) {
        int i = 0;
        while (i < m_nLength && m_pszData[i] != L'\0')
            ++i;
        m_nLength = i;
    } else if (n < m_nLength) {
        m_nLength = n < 0 ? 0 : n;
    }
    m_pszData[m_nLength] = L'\0';
    return m_nLength;
}

CStringW CStringW::Substring(int start, int count) const {
    if (start < 0)
        start = 0;
    if (count < 0)
        count = 0;
    CStringW result;
    if (start >= m_nLength)
        return result;
    if (count > m_nLength - start)
        count = m_nLength - start;
    result.Assign(m_pszData + start, count);
    return result;
}

CStringW CStringW::MidToEnd(int start) const {
    return Substring(start, m_nLength - start);
}

CStringW CStringW::Left(int n) const {
    return Substring(0, n);
}

int CStringW::Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = FormatArgs(format, args);
    va_end(args);
    return n;
}

int CStringW::FormatArgs(const wchar_t* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int m = _vscwprintf(format, measure);
    va_end(measure);
    if (m < 0 || m == INT_MAX) {
        Clear();
        return 0;
    }
    wchar_t* buffer = AllocBuffer(m + 1);
    va_list write;
    va_copy(write, args);
    _vsnwprintf(buffer, static_cast<std::size_t>(m) + 1, format, write);
    va_end(write);
    return UpdateLength(-1);
}

CStringW CStringW::FromLong(LONG value) {
    CStringW result;
    result.Format(L"%ld", value);
    return result;
}

// ---- standard strings ----

namespace {

// Units converted per call of the code-page functions: small enough for the stack.
constexpr std::size_t kChunk = 4096;

bool IsHighSurrogate(wchar_t unit) {
    return (static_cast<unsigned>(unit) & 0xFFFF) >= 0xD800 &&
           (static_cast<unsigned>(unit) & 0xFFFF) <= 0xDBFF;
}

}  // namespace

std::string StdWideToAnsi(std::wstring_view text, UINT codePage) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX))
        return std::string();
    std::string out;
    out.reserve(text.size());
    char bytes[kChunk * 3];
    std::size_t at = 0;
    while (at < text.size()) {
        // ASCII is the same in every code page that is asked for here.
        std::size_t ascii = 0;
        const std::size_t room = std::min(text.size() - at, sizeof bytes);
        while (ascii < room && static_cast<unsigned>(text[at + ascii]) < 0x80) {
            bytes[ascii] = static_cast<char>(text[at + ascii]);
            ++ascii;
        }
        if (ascii > 0) {
            out.append(bytes, ascii);
            at += ascii;
            continue;
        }
        std::size_t end = std::min(text.size(), at + kChunk);
        // A surrogate pair is one character: it stays in one piece.
        if (end < text.size() && end - at > 1 && IsHighSurrogate(text[end - 1]))
            --end;
        const int n = static_cast<int>(end - at);
        int written = WideCharToMultiByte(codePage, 0, text.data() + at, n, bytes,
                                          static_cast<int>(sizeof bytes), nullptr, nullptr);
        if (written <= 0)
            return std::string();
        out.append(bytes, static_cast<std::size_t>(written));
        at = end;
    }
    return out;
}

wchar_t AnsiCharToWide(char c) {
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
    name.Assign(path + start, length - start);
    return 1;
}

int ExtractDirectoryPart(CStringW& directory, const wchar_t* path, int count) {
    int length = LengthOf(path, count);
    if (length == 0)
        return 0;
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
