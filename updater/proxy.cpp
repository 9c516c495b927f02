// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/proxy.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "platform/last_error.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "platform/winhttp.h"

namespace {

// Bounds what SplitUrl accepts after the scheme prefix, host, port and path together; a longer
// remainder makes it fail.
constexpr size_t kUrlPartMax = 255;

using WinHttpOpenFn = HINTERNET (*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using WinHttpCloseHandleFn = BOOL (*)(HINTERNET);
using WinHttpGetIEProxyConfigFn = BOOL (*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);
using WinHttpGetProxyForUrlFn = BOOL (*)(HINTERNET, LPCWSTR, WINHTTP_AUTOPROXY_OPTIONS*,
                                         WINHTTP_PROXY_INFO*);
using WinHttpGetDefaultProxyFn = BOOL (*)(WINHTTP_PROXY_INFO*);

// Resolves the five WinHTTP entry points at run time. The destructor frees the module, so the
// pointers are usable only while the struct lives, which SetupProxy ensures by keeping it on its
// stack for the whole call.
struct WinHttp {
    HMODULE module = nullptr;
    WinHttpOpenFn open = nullptr;
    WinHttpCloseHandleFn close = nullptr;
    WinHttpGetIEProxyConfigFn ieConfig = nullptr;
    WinHttpGetProxyForUrlFn forUrl = nullptr;
    WinHttpGetDefaultProxyFn defaults = nullptr;

    ~WinHttp() {
        if (module != nullptr)
            FreeLibrary(module);
    }

    // Fails if the library or any one of the five entry points is missing. A module loaded before
    // a missing entry point is still freed by the destructor.
    bool Load() {
        module = LoadLibraryW(L"winhttp.dll");
        if (module == nullptr)
            return false;
        open = reinterpret_cast<WinHttpOpenFn>(GetProcAddress(module, "WinHttpOpen"));
        close =
            reinterpret_cast<WinHttpCloseHandleFn>(GetProcAddress(module, "WinHttpCloseHandle"));
        ieConfig = reinterpret_cast<WinHttpGetIEProxyConfigFn>(
            GetProcAddress(module, "WinHttpGetIEProxyConfigForCurrentUser"));
        forUrl = reinterpret_cast<WinHttpGetProxyForUrlFn>(
            GetProcAddress(module, "WinHttpGetProxyForUrl"));
        defaults = reinterpret_cast<WinHttpGetDefaultProxyFn>(
            GetProcAddress(module, "WinHttpGetDefaultProxyConfiguration"));
        return open != nullptr && close != nullptr && ieConfig != nullptr && forUrl != nullptr &&
               defaults != nullptr;
    }
};

// The strings WinHTTP's proxy calls return are released with GlobalFree; null is skipped, so
// fields handed on elsewhere can be nulled and freed safely.
void FreeText(LPWSTR text) {
    if (text != nullptr)
        GlobalFree(text);
}

std::string LowBytes(const wchar_t* text) {
    return text != nullptr ? UrlToBytes(text) : std::string();
}

// The entry of a proxy list for the URL's scheme. A per-scheme list ("http=a:1;https=b:2")
// names its entries; the entry for the URL's scheme is taken, else an entry without a scheme.
// A plain list keeps its first entry. Each entry ends at its first ' '.
std::string ProxyForScheme(const std::string& list, const std::string& url) {
    std::string scheme = url.substr(0, url.find("://"));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::string plain;
    size_t start = 0;
    bool first = true;
    // Using <= lets an empty list or a trailing ';' still yield one empty entry, so an empty list
    // returns "".
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(start, end - start);
        entry = entry.substr(0, entry.find(' '));
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (first)
                return entry;
            if (plain.empty())
                plain = entry;
        } else if (entry.compare(0, eq, scheme) == 0 && eq == scheme.size()) {
            return entry.substr(eq + 1);
        }
        first = false;
        start = end + 1;
    }
    return plain;
}

}  // namespace

// A null URL gives an empty string. Each unit keeps only its low byte, so 0x012F becomes '/'.
std::string UrlToBytes(const wchar_t* url) {
    std::string out;
    for (const wchar_t* p = url; p != nullptr && *p != L'\0'; ++p)
        out += static_cast<char>(static_cast<unsigned>(*p) & 0xFF);
    return out;
}

std::wstring UrlFromBytes(const std::string& bytes) {
    std::wstring out;
    // Going through unsigned char maps bytes of 0x80 and above to U+0080 to U+00FF rather than to
    // negative values.
    for (char c : bytes)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

bool SplitUrl(const std::string& text, int& scheme, long& port, std::string& host,
              std::string* path) {
    struct Prefix {
        const char* text;
        int scheme;
    };
    constexpr Prefix kPrefixes[] = {
        {"http://", kSchemeHttp}, {"https://", kSchemeHttps}, {"socks://", kSchemeSocks}};
    scheme = kSchemeNone;
    std::string rest = text;
    for (const Prefix& p : kPrefixes) {
        if (text.compare(0, std::strlen(p.text), p.text) == 0) {
            scheme = p.scheme;
            rest = text.substr(std::strlen(p.text));
            break;
        }
    }
    host.clear();
    if (path != nullptr)
        path->clear();
    // The default port is set before any check, so "example.org" comes back with no scheme and
    // port 80.
    port = scheme == kSchemeHttps ? 443 : scheme == kSchemeSocks ? 1080 : 80;
    // On failure the port is zeroed while host and path are already cleared, so no stale output
    // remains.
    if (rest.size() > kUrlPartMax) {
        port = 0;
        return false;
    }
    size_t slash = rest.find('/');
    std::string hostPart = rest.substr(0, slash);
    if (path != nullptr && slash != std::string::npos)
        *path = rest.substr(slash + 1);
    size_t colon = hostPart.find(':');
    host = hostPart.substr(0, colon);
    if (colon != std::string::npos)
        port = std::atol(hostPart.c_str() + colon + 1);
    return true;
}

// Returns false only when WinHTTP cannot be loaded. Otherwise it returns true even when no proxy
// is found, leaving curl's proxy options as they were.
bool SetupProxy(CURL* curl, const wchar_t* url) {
    WinHttp api;
    if (!api.Load())
        return false;
    // The session is needed only for the per-URL lookup. When it is null that lookup is skipped.
    HINTERNET session =
        api.open(L"mirelkostrelupdater", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    LPWSTR scriptUrl = nullptr;

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    if (api.ieConfig(&ie)) {
        if (ie.fAutoDetect) {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        } else if (ie.lpszAutoConfigUrl != nullptr) {
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            scriptUrl = ie.lpszAutoConfigUrl;
            ie.lpszAutoConfigUrl = nullptr;
            options.lpszAutoConfigUrl = scriptUrl;
        } else {
            // A manual proxy moves its strings into info and nulls them in ie, so the proxy list
            // survives for the parsing below.
            info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            info.lpszProxy = ie.lpszProxy;
            info.lpszProxyBypass = ie.lpszProxyBypass;
            ie.lpszProxy = ie.lpszProxyBypass = nullptr;
        }
        FreeText(ie.lpszAutoConfigUrl);
        FreeText(ie.lpszProxy);
        FreeText(ie.lpszProxyBypass);
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }

    // The lookup runs only for auto-detect or a script. When auto-detection fails it falls back to
    // the default configuration; other errors leave info as it was.
    if (options.dwFlags != 0 && session != nullptr && !api.forUrl(session, url, &options, &info) &&
        GetLastError() == ERROR_WINHTTP_AUTODETECTION_FAILED)
        api.defaults(&info);
    FreeText(scriptUrl);

    std::string proxy;
    if (info.dwAccessType != 0 && info.lpszProxy != nullptr)
        proxy = LowBytes(info.lpszProxy);
    FreeText(info.lpszProxy);
    FreeText(info.lpszProxyBypass);

    // The list is narrowed to the URL's scheme entry before it is split into host and port.
    proxy = ProxyForScheme(proxy, LowBytes(url));
    if (!proxy.empty()) {
        int scheme = kSchemeNone;
        long port = 0;
        std::string host;
        if (SplitUrl(proxy, scheme, port, host, nullptr)) {
            curl_easy_setopt(curl, CURLOPT_PROXYTYPE,
                             scheme == kSchemeSocks ? static_cast<long>(CURLPROXY_SOCKS5)
                                                    : static_cast<long>(CURLPROXY_HTTP));
            curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
            curl_easy_setopt(curl, CURLOPT_PROXY, host.c_str());
        }
    }
    if (session != nullptr)
        api.close(session);
    return true;
}
