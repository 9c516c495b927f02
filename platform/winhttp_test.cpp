// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/winhttp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/last_error.h"
#include "platform/library.h"
#include "platform/memory.h"

namespace {

// Values for http_proxy, https_proxy, all_proxy and no_proxy in that order; null leaves the
// variable unset.
struct Env {
    const char* http;
    const char* https;
    const char* all;
    const char* none;
};

// Frees a returned text and turns null into "(none)", so a missing value compares like any string.
std::wstring Take(LPWSTR text) {
    std::wstring out = text != nullptr ? text : L"(none)";
    if (text != nullptr)
        GlobalFree(text);
    return out;
}

TEST(WinHttpGetIEProxyConfigForCurrentUser, TheEnvironmentsProxies) {
    struct Case {
        Env env;
        const wchar_t* proxy;
        const wchar_t* bypass;
    };
    // The cases cover credentials and paths being cut, commas becoming ';', equal and different
    // per-scheme proxies, the SOCKS forms and a rejected scheme.
    const Case cases[] = {
        {{nullptr, nullptr, nullptr, nullptr}, L"(none)", L"(none)"},
        {{"http://p:3128", nullptr, nullptr, nullptr}, L"p:3128", L"(none)"},
        {{"http://user:pw@p:3128/", nullptr, nullptr, nullptr}, L"p:3128", L"(none)"},
        {{nullptr, "p:8080", nullptr, "localhost,127.0.0.1"}, L"p:8080", L"localhost;127.0.0.1"},
        {{"p:1", "p:1", nullptr, nullptr}, L"p:1", L"(none)"},
        {{"p:1", "q:2", nullptr, nullptr}, L"http=p:1;https=q:2", L"(none)"},
        {{"socks5://s:1080", nullptr, nullptr, nullptr}, L"socks://s:1080", L"(none)"},
        {{"socks5h://s:9050", nullptr, nullptr, nullptr}, L"socks://s:9050", L"(none)"},
        {{nullptr, nullptr, "socks://s:1", nullptr}, L"socks://s:1", L"(none)"},
        {{"ftp://p:21", nullptr, nullptr, nullptr}, L"(none)", L"(none)"},
    };
    // Both spellings are cleared before each case, since Env falls back to the upper-case name.
    const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    for (const Case& c : cases) {
        for (const char* n : names)
            ::unsetenv(n);
        // Only lower-case names are set here; the upper-case fallback is checked after the loop.
        const char* values[] = {c.env.http, c.env.https, c.env.all, c.env.none};
        const char* lower[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"};
        for (int i = 0; i < 4; ++i)
            if (values[i] != nullptr)
                ::setenv(lower[i], values[i], 1);
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
        EXPECT_FALSE(config.fAutoDetect);
        EXPECT_EQ(config.lpszAutoConfigUrl, nullptr);
        EXPECT_EQ(Take(config.lpszProxy), c.proxy);
        EXPECT_EQ(Take(config.lpszProxyBypass), c.bypass);
    }
    // With every other variable unset, HTTP_PROXY alone must supply the proxy.
    for (const char* n : names)
        ::unsetenv(n);
    ::setenv("HTTP_PROXY", "upper:1", 1);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config));
    EXPECT_EQ(Take(config.lpszProxy), L"upper:1");
    // The bypass is expected to be null but is passed through Take so any text would still be
    // freed.
    Take(config.lpszProxyBypass);
    ::unsetenv("HTTP_PROXY");
}

TEST(WinHttp, LoadedByNameAutoDetectionFindsNothing) {
    // The mixed-case name is expected to load this module, whose five exports are then looked up.
    HMODULE module = LoadLibraryW(L"WinHttp.dll");
    ASSERT_NE(module, nullptr);
    for (const char* name :
         {"WinHttpOpen", "WinHttpCloseHandle", "WinHttpGetIEProxyConfigForCurrentUser",
          "WinHttpGetProxyForUrl", "WinHttpGetDefaultProxyConfiguration"})
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    // The module is released before the calls below, which use the functions linked into the test.
    FreeLibrary(module);

    HINTERNET session = WinHttpOpen(L"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // Auto-detect without a configuration URL, so the error must be
    // ERROR_WINHTTP_AUTODETECTION_FAILED.
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    WINHTTP_PROXY_INFO info{};
    EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"http://h/", &options, &info));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_AUTODETECTION_FAILED));
    // The same info is reused; the default configuration overwrites all three fields.
    ASSERT_TRUE(WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(info.dwAccessType, static_cast<DWORD>(WINHTTP_ACCESS_TYPE_NO_PROXY));
    EXPECT_EQ(info.lpszProxy, nullptr);
    EXPECT_TRUE(WinHttpCloseHandle(session));
}

}  // namespace
