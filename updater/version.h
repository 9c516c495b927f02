// SPDX-License-Identifier: GPL-3.0-or-later
// The installed signing plug-in's version and the comparison of version texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/strings.h"

// The signing plug-in's COM registration under HKEY_CURRENT_USER, named by its class identifier.
std::wstring SigningPluginServerKey();
// The registered path is read into 260 bytes of UTF-16 text: 129 characters and a terminator.
inline constexpr int kSigningPluginPathUnits = 130;

// True with the registered path of the signing plug-in; false when it is not registered or the
// path does not fit.
bool ReadSigningPluginPath(CStringW& path);
// True with "a.b.c.d", the module's fixed file version; false without a readable resource.
bool GetFileVersionText(const wchar_t* path, std::string& text);

// The components between the dots: "1..2." gives "1", "", "2"; the empty text gives none.
std::vector<std::string> SplitVersion(const std::string& text);

enum : int {
    kVersionNumberOk = 0,
    kVersionNumberOverflow = 1,
    kVersionNumberUnderflow = 2,
    kVersionNumberInvalid = 3,
};
// One component as C's strtol reads it with base 0 (sign, 0x hexadecimal, leading 0 octal),
// held to the 32-bit range whatever the width of long.
int ParseVersionNumber(const std::string& component, std::int32_t& value);

// 1 when the offered version is newer than the installed one (an update is wanted), 0 when
// they count as equal, -1 otherwise.
int CompareVersions(const std::string& installed, const std::string& offered);
