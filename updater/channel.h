// SPDX-License-Identifier: GPL-3.0-or-later
// The update channel: its query, its document and the installer's download, over libcurl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "foundation/strings.h"
#include "platform/win_types.h"

// Codes of the download.
enum : DWORD {
    kDownloadNoHandle = 0x11100001,
    kDownloadProxyFailed = 0x11100002,
    kDownloadTransferFailed = 0x11100003,  // also a body over the size limit
    kDownloadHttpStatus = 0x11100004,      // the server answered a status other than 2xx
    kDownloadOpenFailed = 0x01120000,      // OR the run-time library's error number
};

// The most a channel document and an installer may take.
inline constexpr std::uint64_t kChannelSizeLimit = 1u << 20;
inline constexpr std::uint64_t kDefaultDownloadSizeLimit = 256ull << 20;
// Tests lower the installer limit.
void SetDownloadSizeLimit(std::uint64_t bytes);

// True with the body when the server answered 200.
bool QueryUpdateChannel(const wchar_t* url, std::string& body);
// libcurl's write callback of the query: appends to the process-wide channel buffer.
size_t AppendChannelData(char* data, size_t size, size_t count, void* user);

// True when the body is a well-formed XML document; the outputs keep what was found.
bool ParseChannelDocument(std::string& installerUrl, CStringW& detail, const char* body,
                          size_t length, std::string& version);
// UTF-16 text of count bytes of UTF-8; null when the conversion gives nothing.
std::unique_ptr<wchar_t[]> Utf8ToWideAlloc(int count, const char* text);

// True when a 2xx answer's whole body, within the size limit, is in the target file, which is
// created anew (an existing entry of that name is removed first, never followed); false with
// the code.
bool DownloadToFile(DWORD& code, const wchar_t* url, const wchar_t* target);

// The open target of a download and what has been written to it.
struct DownloadSink {
    FILE* file = nullptr;
    std::uint64_t written = 0;
    std::uint64_t limit = 0;
};
// libcurl's write callback of the download: the elements written, 0 past the limit.
size_t WriteDownloadData(char* data, size_t size, size_t count, void* sink);
