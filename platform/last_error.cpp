// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/last_error.h"

#include <cerrno>

#include "platform/file_io.h"  // the file functions' codes

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

struct ErrnoRow {
    int err;
    DWORD file;   // ErrnoUse::File
    DWORD store;  // ErrnoUse::Store
};

constexpr ErrnoRow kErrnoRows[] = {
    {0, ERROR_SUCCESS, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {EEXIST, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_INVALID_FUNCTION},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_INVALID_FUNCTION},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {EBADF, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL, ERROR_INVALID_FUNCTION},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_FUNCTION},
    {EROFS, ERROR_WRITE_PROTECT, ERROR_ACCESS_DENIED},
    {EBUSY, ERROR_SHARING_VIOLATION, ERROR_INVALID_FUNCTION},
    {ETXTBSY, ERROR_SHARING_VIOLATION, ERROR_INVALID_FUNCTION},
    {EAGAIN, ERROR_SHARING_VIOLATION, ERROR_INVALID_FUNCTION},
    {ELOOP, ERROR_PATH_NOT_FOUND, ERROR_INVALID_FUNCTION},
};

}  // namespace

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD code) {
    t_lastError = code;
}

namespace kv::platform {

DWORD ErrnoToWin32(int err, ErrnoUse use) {
    for (const ErrnoRow& row : kErrnoRows)
        if (row.err == err)
            return use == ErrnoUse::File ? row.file : row.store;
    return use == ErrnoUse::File ? ERROR_GEN_FAILURE : ERROR_INVALID_FUNCTION;
}

}  // namespace kv::platform
