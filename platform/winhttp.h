// SPDX-License-Identifier: GPL-3.0-or-later
// WinHTTP's proxy discovery, over the environment. The module name "winhttp.dll" loads this
// shared object (platform/library.h), whose exports are these functions.
//
// The current user's settings are the environment's proxies in place of the browser settings:
// http_proxy and https_proxy (or their upper-case forms; all_proxy when neither is set). One
// proxy for both schemes is answered as "host:port" (an HTTP proxy) or "socks://host:port" (a
// SOCKS 5 proxy, from socks5://, socks5h:// or socks://); two different ones as the per-scheme
// list "http=...;https=...". no_proxy is the bypass list (';'-separated). Automatic detection
// is never configured and, when asked for, finds nothing (ERROR_WINHTTP_AUTODETECTION_FAILED);
// the default configuration is "no proxy". Texts are GlobalAlloc blocks released with
// GlobalFree.
#pragma once

#include "platform/win_types.h"

using HINTERNET = void*;

#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3

#define WINHTTP_AUTOPROXY_AUTO_DETECT 0x00000001
#define WINHTTP_AUTOPROXY_CONFIG_URL 0x00000002
#define WINHTTP_AUTO_DETECT_TYPE_DHCP 0x00000001
#define WINHTTP_AUTO_DETECT_TYPE_DNS_A 0x00000002

#define ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT 12167L
#define ERROR_WINHTTP_AUTODETECTION_FAILED 12180L

struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
    BOOL fAutoDetect;
    LPWSTR lpszAutoConfigUrl;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    LPCWSTR lpszAutoConfigUrl;
    LPVOID lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
};

struct WINHTTP_PROXY_INFO {
    DWORD dwAccessType;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
};

extern "C" {

__attribute__((visibility("default"))) HINTERNET WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType,
                                                             LPCWSTR pszProxyW,
                                                             LPCWSTR pszProxyBypassW,
                                                             DWORD dwFlags);
__attribute__((visibility("default"))) BOOL WinHttpCloseHandle(HINTERNET hInternet);
__attribute__((visibility("default"))) BOOL WinHttpGetIEProxyConfigForCurrentUser(
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* pProxyConfig);
__attribute__((visibility("default"))) BOOL WinHttpGetProxyForUrl(
    HINTERNET hSession, LPCWSTR lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS* pAutoProxyOptions,
    WINHTTP_PROXY_INFO* pProxyInfo);
__attribute__((visibility("default"))) BOOL WinHttpGetDefaultProxyConfiguration(
    WINHTTP_PROXY_INFO* pProxyInfo);

}  // extern "C"
