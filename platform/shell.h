// SPDX-License-Identifier: GPL-3.0-or-later
// Starting programs the way ShellExecuteExW does, by argument vector and never through a shell.
//
// The verb "open" (or none) starts lpFile as a program: a path with a '/' as it stands, a bare
// name from $PATH (a name ending in ".exe" that is not found is tried without it, so
// "msiexec.exe" finds an msiexec program). lpParameters is split into arguments by the Windows
// command-line rules (white space separates; double quotes group; backslashes escape only
// before a quote). A regular file of the caller's own that lacks execute permission gets owner
// execute permission first: Windows starts a program by its type, not by a permission bit.
// The program runs detached in a session of its own; nobody waits for it.
#pragma once

#include <string>
#include <vector>

#include "platform/threads.h"
#include "platform/win_types.h"

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

// hInstApp codes below 33 on failure.
#define SE_ERR_FNF 2
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31

#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

struct HKEY__;

struct SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY__* hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;  // with SEE_MASK_NOCLOSEPROCESS: the started process (waitable), or NULL
};
using LPSHELLEXECUTEINFOW = SHELLEXECUTEINFOW*;

// TRUE once the program was started (its exec succeeded); FALSE with the reason in
// GetLastError (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_NO_ASSOCIATION for another
// verb, ERROR_INVALID_PARAMETER for a bad structure) and in hInstApp.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);

namespace kv::platform {
// The arguments of a Windows command-line text (CommandLineToArgvW's rules for arguments).
std::vector<std::wstring> SplitCommandLine(const wchar_t* text);
}  // namespace kv::platform
