// SPDX-License-Identifier: GPL-3.0-or-later
// Files with Windows call shapes and error codes. Paths are UTF-16 and reach the file system as
// UTF-8. Share modes are kept between all openers, in this and other processes, by open-file
// locks: an opener that does not share writing keeps others from opening for writing, and so on.
// The handles are closed with CloseHandle (platform/threads.h).
#pragma once

#include <string>

#include "platform/threads.h"
#include "platform/win_types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001  // a regular file
#define FILE_TYPE_CHAR 0x0002  // a character or block device
#define FILE_TYPE_PIPE 0x0003  // a FIFO or a socket

#ifndef ERROR_TOO_MANY_OPEN_FILES
#define ERROR_TOO_MANY_OPEN_FILES 4L
#endif
#ifndef ERROR_WRITE_PROTECT
#define ERROR_WRITE_PROTECT 19L
#endif
#ifndef ERROR_GEN_FAILURE
#define ERROR_GEN_FAILURE 31L
#endif
#ifndef ERROR_DISK_FULL
#define ERROR_DISK_FULL 112L
#endif
#ifndef ERROR_FILENAME_EXCED_RANGE
#define ERROR_FILENAME_EXCED_RANGE 206L
#endif
#ifndef ERROR_FILE_TOO_LARGE
#define ERROR_FILE_TOO_LARGE 223L
#endif
#ifndef ERROR_DIRECTORY
#define ERROR_DIRECTORY 267L
#endif

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    };
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// INVALID_HANDLE_VALUE on failure with the reason in GetLastError: ERROR_FILE_NOT_FOUND (2) for
// a missing file, ERROR_PATH_NOT_FOUND (3) for a missing folder, ERROR_ACCESS_DENIED (5),
// ERROR_SHARING_VIOLATION (32) when an opener's share mode forbids this access, ERROR_FILE_EXISTS
// (80) for CREATE_NEW. CREATE_ALWAYS and OPEN_ALWAYS on an existing file succeed with
// ERROR_ALREADY_EXISTS (183) as the last error. Opening never blocks: a FIFO without a writer
// opens at once (without a reader it is refused), and what is not a regular file keeps
// non-blocking reads and writes; callers that need a file check GetFileType.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// What the opened handle is, decided on the descriptor itself: FILE_TYPE_DISK for a regular
// file only; FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE for a handle that is not a file.
DWORD GetFileType(HANDLE hFile);
// Reads until nNumberOfBytesToRead bytes or the end of the file; lpOverlapped must be NULL.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
// Writes all bytes unless the system fails; lpOverlapped must be NULL.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// The path with every link, "." and ".." resolved, as the file system spells it (UTF-8); empty
// when it names nothing.
std::string KvResolvePath(LPCWSTR path);
// Opens for reading (sharing reading and writing, as ReadWholeFile does) the file at a resolved
// absolute path without following a link at any of its components: a link swapped in since the
// path was resolved is refused (ERROR_ACCESS_DENIED). INVALID_HANDLE_VALUE with the reason in
// GetLastError, as CreateFileW.
HANDLE KvOpenResolvedFile(const std::string& resolved);
// Writes exactly these bytes as the file name in the folder at a resolved absolute path, that
// folder opened as KvOpenResolvedFile opens its files. They go to a new temporary file there
// (unguessable, created exclusively, owner-only while written), flushed, then renamed: over the
// file name when replace is set (a regular file, whose mode the new one keeps; a link there is
// replaced, not followed), else onto a name nobody took (ERROR_FILE_EXISTS otherwise). Temporary
// files of writers that no longer run are removed first. 0, or the Windows code; on failure no
// temporary file remains.
DWORD KvWriteFileInFolder(const std::string& folder, const std::string& name, const void* bytes,
                          DWORD size, bool replace);

// A UTF-16 path as the file system spells it (UTF-8).
std::string KvNativePath(LPCWSTR path);
