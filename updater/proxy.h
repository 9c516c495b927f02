// SPDX-License-Identifier: GPL-3.0-or-later
// The proxy for a transfer, found the way the user's browser settings give it (WinHTTP), and
// the updater's address splitter.
#pragma once

#include <string>

typedef void CURL;

enum : int {
    kSchemeNone = 0,
    kSchemeHttp = 80,
    kSchemeHttps = 443,
    kSchemeSocks = 1080,
};

// Splits "scheme://host:port/path". The scheme value is 80 for "http://", 443 for "https://",
// 1080 for "socks://" and 0 otherwise (the whole text is then host, port and path); the port is
// the number after a ':' in the host part (0 when it is none), else 443, 1080 or 80 by scheme;
// the path is what follows the first '/'. False, with empty host and path, when the text after
// the scheme is longer than 255 characters.
bool SplitUrl(const std::string& text, int& scheme, long& port, std::string& host,
              std::string* path);

// Sets the proxy of the transfer handle for the URL, when the settings name one. False only when
// WinHTTP or one of its functions is missing.
bool SetupProxy(CURL* curl, const wchar_t* url);

// The 8-bit form of a wide URL: the low 8 bits of every unit; and back, one unit per byte.
std::string UrlToBytes(const wchar_t* url);
std::wstring UrlFromBytes(const std::string& bytes);
