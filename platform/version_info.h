// A module's version resource read from its file by path, without loading it, as
// GetFileVersionInfoW does. The resource is the text block of the ELF section ".kvversion"
// (plugin/bridge/version_resource.h): "KVVERSION 1", "fixed a.b.c.d", "translation LLLL CCCC",
// then "Key=Value" lines in UTF-8.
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

// The size of the block GetFileVersionInfoW fills; 0 (ERROR_RESOURCE_TYPE_NOT_FOUND, or the
// file's error) when the file has no readable version resource.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// "\" gives the VS_FIXEDFILEINFO; "\VarFileInfo\Translation" the language and code page words;
// "\StringFileInfo\<llllcccc>\<key>" the value as a wide text (length in characters with the
// terminator). The pointer points into the block.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen);

#ifndef ERROR_RESOURCE_TYPE_NOT_FOUND
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#endif
