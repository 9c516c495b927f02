// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/version.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/memory.h"
#include "platform/registry.h"
#include "platform/version_info.h"
#include "plugin/bridge/plugin_identity.h"

// Each char of the class identifier widens to one wchar_t unchanged, so the key names the
// identifier only while it is ASCII.
std::wstring SigningPluginServerKey() {
    std::string clsid = kMirelkIdentity.clsid;
    return L"Software\\Classes\\CLSID\\{" + std::wstring(clsid.begin(), clsid.end()) +
           L"}\\InProcServer32";
}

bool ReadSigningPluginPath(CStringW& path) {
    HKEY key = nullptr;
    if (RegOpenKeyW(HKEY_CURRENT_USER, SigningPluginServerKey().c_str(), &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // The first query passes no buffer and only learns the value's size in bytes; a size past
    // kSigningPluginPathUnits units is refused before any read, leaving path as it was: 129
    // characters and a terminator make 260 bytes and pass, while 130 and a terminator make 262 and
    // fail.
    bool found =
        RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS &&
        size <= kSigningPluginPathUnits * sizeof(wchar_t);
    if (found) {
        // One unit more than the value may fill, so the text is always terminated.
        std::vector<wchar_t> buffer(kSigningPluginPathUnits + 1, L'\0');
        found = RegQueryValueExW(key, nullptr, nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(buffer.data()), &size) == ERROR_SUCCESS;
        if (found)
            path = buffer.data();
    }
    RegCloseKey(key);
    return found;
}

bool GetFileVersionText(const wchar_t* path, std::string& text) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0)
        return false;
    HLOCAL block = LocalAlloc(LPTR, size);
    if (block == nullptr)
        return false;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root query "\\" points info into block; the length check keeps a shorter answer from
    // being read as a whole VS_FIXEDFILEINFO.
    bool ok = GetFileVersionInfoW(path, 0, size, block) &&
              VerQueryValueW(block, L"\\", reinterpret_cast<LPVOID*>(&info), &length) &&
              info != nullptr && length >= sizeof(VS_FIXEDFILEINFO);
    if (ok) {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%d.%d.%d.%d",
                      static_cast<int>(info->dwFileVersionMS >> 16),
                      static_cast<int>(info->dwFileVersionMS & 0xFFFF),
                      static_cast<int>(info->dwFileVersionLS >> 16),
                      static_cast<int>(info->dwFileVersionLS & 0xFFFF));
        text = buffer;
    }
    LocalFree(block);
    return ok;
}

std::vector<std::string> SplitVersion(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    // getline yields no empty part after a final dot, so "2.2." gives two parts and "" none, while
    // leading and inner empty parts stay.
    while (std::getline(in, part, '.'))
        parts.push_back(part);
    return parts;
}

int ParseVersionNumber(const std::string& component, std::int32_t& value) {
    const char* start = component.c_str();
    char* end = nullptr;
    // Cleared first because strtoll sets errno only on a range error, and a leftover ERANGE would
    // turn a good number into a range failure.
    errno = 0;
    long long parsed = std::strtoll(start, &end, 0);
    // strtoll's own range errors and everything past 32 bits count alike.
    if ((errno == ERANGE && parsed == LLONG_MAX) || (errno != ERANGE && parsed > INT32_MAX))
        return kVersionNumberOverflow;
    if ((errno == ERANGE && parsed == LLONG_MIN) || (errno != ERANGE && parsed < INT32_MIN))
        return kVersionNumberUnderflow;
    // The range checks run first, so an overlong run of digits reports overflow rather than
    // invalid; strtoll skips leading blanks, but nothing parsed or any trailing character is
    // invalid, and value stays untouched on every failure.
    if (component.empty() || end == start || *end != '\0')
        return kVersionNumberInvalid;
    value = static_cast<std::int32_t>(parsed);
    return kVersionNumberOk;
}

int CompareVersions(const std::string& installed, const std::string& offered) {
    // Checked before the offered text, so "" against "" asks for an update.
    if (installed.empty())
        return 1;
    if (offered.empty())
        return -1;
    std::vector<std::string> mine = SplitVersion(installed);
    std::vector<std::string> theirs = SplitVersion(offered);
    const size_t n = mine.size() < theirs.size() ? mine.size() : theirs.size();
    for (size_t i = 0; i < n; ++i) {
        std::int32_t a = 0, b = 0;
        // The installed component is parsed first, so when both are unreadable the answer is 1.
        if (ParseVersionNumber(mine[i], a) != kVersionNumberOk)
            return 1;
        if (ParseVersionNumber(theirs[i], b) != kVersionNumberOk)
            return -1;
        if (a < b)
            return 1;
        if (a > b)
            return -1;
    }
    // Equal components: the longer text wins, whatever the number of components.
    if (offered.size() > installed.size())
        return 1;
    if (offered.size() < installed.size())
        return -1;
    return 0;
}
