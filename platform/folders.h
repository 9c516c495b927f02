// SPDX-License-Identifier: GPL-3.0-or-later
// Folders and the C run-time's wide file functions, with Windows call shapes. Paths are UTF-16
// with '/' separators and reach the file system as UTF-8. Nothing here follows a symbolic link
// at the end of a path: a link is reported and removed as the link itself.
#pragma once

#include <cstdio>

#include "platform/win_types.h"

struct SECURITY_ATTRIBUTES;

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#ifndef FILE_ATTRIBUTE_NORMAL
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#endif
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// A symbolic link answers FILE_ATTRIBUTE_REPARSE_POINT, with FILE_ATTRIBUTE_DIRECTORY when it
// points at a folder (as a Windows folder link does); a folder FILE_ATTRIBUTE_DIRECTORY; a file
// FILE_ATTRIBUTE_NORMAL, or FILE_ATTRIBUTE_READONLY without write permission.
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when missing.
DWORD GetFileAttributesW(LPCWSTR lpFileName);
// Folders are made owner-only (0700). ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND on failure.
BOOL CreateDirectoryW(LPCWSTR lpPathName, SECURITY_ATTRIBUTES* lpSecurityAttributes);

// Lists the entries of "folder/pattern" ('*' and '?' wildcards in the last component):
// "." and ".." first (when the pattern matches them), then the folder's entries by name.
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches, ERROR_PATH_NOT_FOUND
// when the folder cannot be listed. Entries whose names do not fit cFileName are left out.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);

#ifndef ERROR_NO_MORE_FILES
#define ERROR_NO_MORE_FILES 18L
#endif

using errno_t = int;
// Removes a file or a link itself, never a folder (-1 with errno EACCES then).
int _wremove(const wchar_t* path);
// Removes an empty folder.
int _wrmdir(const wchar_t* path);
// fopen with a wide path and mode; "x" (with "w") creates exclusively and fails on an existing
// entry, a symbolic link included. Answers 0 or the errno; *file is NULL on failure.
errno_t _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);

// Removes the folder at path with what is in it, never following a link: every folder is
// opened with O_NOFOLLOW|O_DIRECTORY and its entries are removed relative to it (a link is
// removed as the link itself). A folder whose name keepContent accepts keeps what is in it;
// a folder that is not empty afterwards stays.
void KvRemoveFolderTree(LPCWSTR path, bool (*keepContent)(LPCWSTR name));

// Makes sure path is a folder of the current user's own, not a link, and restricts it to the
// owner (0700). 0 or a system error code (ERROR_ACCESS_DENIED for a link or another owner's).
DWORD KvMakeFolderPrivate(LPCWSTR path);
