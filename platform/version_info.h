// SPDX-License-Identifier: GPL-3.0-or-later
// Version resources of modules, read from the file by path without loading it. A module carries
// its resource as text in the ELF section ".kvversion" (plugin/bridge/version_resource.h):
// "KVVERSION 1", "fixed a.b.c.d", "translation LLLL CCCC", then "Key=Value" lines in UTF-8.
// GetFileVersionInfoW turns it into a block that VerQueryValueW reads with the Windows paths
// "\", "\VarFileInfo\Translation" and "\StringFileInfo\LLLLCCCC\Key".
#pragma once

#include "platform/win_types.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

// 0 (ERROR_RESOURCE_TYPE_NOT_FOUND or ERROR_FILE_NOT_FOUND in GetLastError) when the file has
// no readable resource.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// *buffer points into block; *length counts bytes for "\" and the translation, characters
// with the terminator for strings.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

// The resource text of an ELF image in memory (for tests and fuzzing); false when there is none.
bool FindVersionResourceText(const BYTE* image, SIZE_T size, const char** text, SIZE_T* length);
