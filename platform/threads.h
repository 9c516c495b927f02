// SPDX-License-Identifier: GPL-3.0-or-later
// Threads, events, critical sections, sleeping and the local time, with the Windows names and
// argument shapes the system's code calls.
//
// A HANDLE returned here points at a waitable object of this layer; CloseHandle releases it.
// A thread handle may be closed while the thread runs: the thread keeps its own reference.
#pragma once

#include <pthread.h>

#include "platform/win_types.h"

// What every kernel-object HANDLE of this layer points at. Other handle kinds of the layer derive
// from it too, so that the one CloseHandle below releases them all.
class KvHandleObject {
public:
    virtual ~KvHandleObject() = default;
    // WAIT_OBJECT_0 once signalled, WAIT_TIMEOUT; objects that cannot be waited on answer
    // WAIT_FAILED.
    virtual DWORD Wait(DWORD milliseconds);
};

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);

// dwStackSize 0 is the default stack; dwCreationFlags must be 0 (the thread runs at once).
// Failure answers NULL with the reason in GetLastError.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
// Cancels the thread at its next cancellation point (every wait of this layer is one) and waits
// a short while for it to end; its exit code becomes dwExitCode.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
DWORD GetCurrentThreadId();

// Events: manual-reset events stay signalled until ResetEvent; auto-reset events release one
// waiter and reset themselves. Names are not supported (every event is private).
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// A thread handle is signalled once the thread has ended. Answers WAIT_OBJECT_0, WAIT_TIMEOUT,
// or WAIT_FAILED (with ERROR_INVALID_HANDLE) for a NULL or INVALID_HANDLE_VALUE handle.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);

void Sleep(DWORD dwMilliseconds);
// The local time as the TZ environment variable (or the system's zone) gives it right now.
void GetLocalTime(LPSYSTEMTIME lpSystemTime);

// Recursive like its Windows namesake: the owning thread may enter again.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
