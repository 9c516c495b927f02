// SPDX-License-Identifier: GPL-3.0-or-later
// The user's temporary folder and the paths of loaded modules.
#pragma once

#include "platform/win_types.h"

// The user's own temporary folder, always with a trailing '/': $TMPDIR, or a private
// "kelvane-<uid>" folder in it when everyone may write to $TMPDIR; without $TMPDIR a private
// folder under $XDG_RUNTIME_DIR or /tmp. 0 (ERROR_ACCESS_DENIED) when that private folder is a
// link or another user's. Windows semantics: the answer is the length
// without the terminator when the text fits into nBufferLength characters (terminator
// included), otherwise the size needed including the terminator and nothing is written;
// 0 on failure. The A form answers the path in the system ANSI code page.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);

// Full path of a module: hModule is a module's base address (the allocation base VirtualQuery
// gives for an address inside it) or a handle from LoadLibraryW; NULL names the executable.
// Windows semantics: answers the characters copied without the terminator; a path that does
// not fit is cut to nSize - 1 characters and terminated, the answer is nSize and the last error
// ERROR_INSUFFICIENT_BUFFER; 0 with ERROR_MOD_NOT_FOUND for an unknown module.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

#define MEM_COMMIT 0x00001000
#define MEM_IMAGE 0x01000000

struct MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
using PMEMORY_BASIC_INFORMATION = MEMORY_BASIC_INFORMATION*;

// For an address inside a loaded module: its page as BaseAddress, the module's base address as
// AllocationBase (usable as the module's HMODULE), State MEM_COMMIT, Type MEM_IMAGE. Answers
// the bytes filled, 0 (ERROR_INVALID_PARAMETER) for an address that lies in no module.
SIZE_T VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);
