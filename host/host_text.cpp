#include "host/host_text.h"

#include <climits>
#include <vector>

#include "platform/codepage.h"

namespace {

bool IsAscii(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (static_cast<unsigned char>(bytes[i]) >= 0x80)
            return false;
    return true;
}

}  // namespace

std::string Utf8ToAnsi(const char* bytes, size_t count) {
    if (count == 0 || count > static_cast<size_t>(INT_MAX))
        return {};
    // ASCII is the same in UTF-8 and in the ANSI code page: skip the wide buffer, which is
    // by far the largest copy of a big request.
    if (IsAscii(bytes, count))
        return std::string(bytes, count);
    int n = static_cast<int>(count);
    int wide = MultiByteToWideChar(CP_UTF8, 0, bytes, n, nullptr, 0);
    if (wide <= 0)
        return {};
    std::vector<wchar_t> units(static_cast<size_t>(wide));
    wide = MultiByteToWideChar(CP_UTF8, 0, bytes, n, units.data(), wide);
    if (wide <= 0)
        return {};
    const DWORD flags = WC_COMPOSITECHECK | WC_DEFAULTCHAR;
    int ansi = WideCharToMultiByte(CP_ACP, flags, units.data(), wide, nullptr, 0, nullptr, nullptr);
    if (ansi <= 0)
        return {};
    std::string out(static_cast<size_t>(ansi), '\0');
    ansi =
        WideCharToMultiByte(CP_ACP, flags, units.data(), wide, out.data(), ansi, nullptr, nullptr);
    if (ansi <= 0)
        return {};
    out.resize(static_cast<size_t>(ansi));
    return out;
}

std::string Utf8ToAnsi(std::string&& bytes) {
    if (!bytes.empty() && bytes.size() <= static_cast<size_t>(INT_MAX) &&
        IsAscii(bytes.data(), bytes.size()))
        return std::move(bytes);
    return Utf8ToAnsi(bytes.data(), bytes.size());
}

std::string AnsiToUtf8(const std::string& text) {
    size_t end = text.find('\0');
    size_t count = end == std::string::npos ? text.size() : end;
    if (count == 0 || count > static_cast<size_t>(INT_MAX) / 3)
        return {};
    if (IsAscii(text.data(), count))
        return text.substr(0, count);
    int n = static_cast<int>(count);
    int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), n, nullptr, 0);
    if (wide <= 0)
        return {};
    std::vector<wchar_t> units(static_cast<size_t>(wide));
    wide = MultiByteToWideChar(CP_ACP, 0, text.data(), n, units.data(), wide);
    if (wide <= 0)
        return {};
    int utf8 = WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, nullptr, 0, nullptr, nullptr);
    if (utf8 <= 0)
        return {};
    std::string out(static_cast<size_t>(utf8), '\0');
    utf8 = WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, out.data(), utf8, nullptr, nullptr);
    if (utf8 <= 0)
        return {};
    out.resize(static_cast<size_t>(utf8));
    return out;
}

std::string ReplaceAllText(const std::string& text, const std::string& what,
                           const std::string& with) {
    if (what.empty())
        return text;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
        out.append(text, from, at - from);
        out += with;
    }
    out.append(text, from, std::string::npos);
    return out;
}

bool TextEqualsInsensitive(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

std::string TrimText(const std::string& text, const std::string& set) {
    size_t first = text.find_first_not_of(set);
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

std::string AnsiFromUtf8Literal(const char* utf8) {
    std::string text(utf8);
    return Utf8ToAnsi(text.data(), text.size());
}
