// SPDX-License-Identifier: GPL-3.0-or-later
// Named mutexes that other processes see, with the Windows call shapes.
//
// A named mutex exists while some handle to it is open, in this or another process. Names
// starting with "Global\" live in one machine-wide folder ($KELVANE_GLOBAL, default
// /tmp/kelvane-global, open to every user); "Local\" names and names without a prefix live
// under the user's state root. Names compare case-sensitively, as on Windows. A handle only
// marks the mutex as existing: ownership and waiting are not modelled (waits answer WAIT_FAILED).
// Handles are closed with CloseHandle (platform/threads.h).
#pragma once

#include "platform/threads.h"
#include "platform/win_types.h"

#define SYNCHRONIZE 0x00100000L
#define READ_CONTROL 0x00020000L
#define MUTEX_ALL_ACCESS 0x001F0001L

// Creates the mutex or opens the existing one (then the last error is ERROR_ALREADY_EXISTS,
// else ERROR_SUCCESS). A NULL name makes a private mutex. NULL on failure.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// Opens an existing mutex; NULL with ERROR_FILE_NOT_FOUND when no handle to it is open anywhere.
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
