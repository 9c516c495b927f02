// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/winhttp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/state_root.h"

namespace {

// Marks a handle as made by WinHttpOpen; it carries no settings, and WinHttpCloseHandle checks the
// marker before deleting.
struct Session {
    int magic = 0x57485454;  // "WHTT"
};

// The lower-case variable wins; an empty lower-case value counts as unset, so the upper-case one
// is then used.
std::string Env(const char* lower, const char* upper) {
    const char* v = std::getenv(lower);
    if (v == nullptr || v[0] == '\0')
        v = std::getenv(upper);
    return v != nullptr ? v : "";
}

// "scheme://user@host:port/..." as WinINet writes a proxy: "host:port" for an HTTP proxy,
// "socks://host:port" for SOCKS 5; empty for a scheme nobody here speaks.
std::string ProxyEntry(const std::string& value) {
    std::string scheme, rest = value;
    size_t sep = value.find("://");
    if (sep != std::string::npos) {
        scheme = value.substr(0, sep);
        for (char& c : scheme)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        rest = value.substr(sep + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    size_t at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    if (rest.empty())
        return {};
    // A value without "://" is taken as an HTTP proxy as it stands.
    if (scheme.empty() || scheme == "http" || scheme == "https")
        return rest;
    if (scheme == "socks" || scheme == "socks5" || scheme == "socks5h")
        return "socks://" + rest;
    return {};
}

// Empty text gives a null pointer, not an empty string; a non-null result is the caller's to
// GlobalFree.
LPWSTR GlobalText(const std::string& text) {
    if (text.empty())
        return nullptr;
    std::wstring wide = kv::platform::Utf8ToUtf16(text);
    // The size counts the terminating wide null, which memcpy copies too.
    auto* out = static_cast<LPWSTR>(GlobalAlloc(GPTR, (wide.size() + 1) * sizeof(wchar_t)));
    if (out != nullptr)
        std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    return out;
}

}  // namespace

// Every argument is ignored; each call allocates a new Session for WinHttpCloseHandle to delete.
HINTERNET WinHttpOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
    return new Session;
}

BOOL WinHttpCloseHandle(HINTERNET hInternet) {
    auto* session = static_cast<Session*>(hInternet);
    if (session == nullptr || session->magic != 0x57485454) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete session;
    return TRUE;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    if (config == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string http = ProxyEntry(Env("http_proxy", "HTTP_PROXY"));
    std::string https = ProxyEntry(Env("https_proxy", "HTTPS_PROXY"));
    // all_proxy is read only when neither per-scheme variable gives a usable entry, and then fills
    // both.
    if (http.empty() && https.empty())
        http = https = ProxyEntry(Env("all_proxy", "ALL_PROXY"));
    std::string proxy;
    // Example: http "p:1" and https "q:2" give "http=p:1;https=q:2"; when only one is set, or both
    // match, that entry alone is used.
    if (http.empty() || https.empty() || http == https)
        proxy = http.empty() ? https : http;
    else
        proxy = "http=" + http + ";https=" + https;
    std::string bypass = Env("no_proxy", "NO_PROXY");
    // Commas in no_proxy become the ';' separators of the bypass list; nothing else is changed.
    for (char& c : bypass)
        if (c == ',')
            c = ';';
    config->fAutoDetect = FALSE;
    config->lpszAutoConfigUrl = nullptr;
    config->lpszProxy = GlobalText(proxy);
    config->lpszProxyBypass = GlobalText(bypass);
    return TRUE;
}

BOOL WinHttpGetProxyForUrl(HINTERNET, LPCWSTR lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS* options,
                           WINHTTP_PROXY_INFO* info) {
    if (lpcwszUrl == nullptr || options == nullptr || info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Nothing is downloaded or detected, so this always fails, with the error chosen by whether a
    // configuration URL was asked for.
    SetLastError((options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0
                     ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
                     : ERROR_WINHTTP_AUTODETECTION_FAILED);
    return FALSE;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO* info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    info->lpszProxy = nullptr;
    info->lpszProxyBypass = nullptr;
    return TRUE;
}
