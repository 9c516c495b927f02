// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file_io.h"

namespace {

using kv::platform::ErrnoToWin32;
using kv::platform::ErrnoUse;

// One table serves the file functions and the stores; the rows where they part are pinned here
// (the file functions' mapping and the stores' one were separate copies before they shared it).
TEST(LastErrorTest, ErrnoToWindowsCodesForFilesAndStores) {
    struct Case {
        int err;
        DWORD file;
        DWORD store;
    } cases[] = {
        {0, ERROR_SUCCESS, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {EISDIR, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {EBADF, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {EINVAL, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
        // Where they differ.
        {EEXIST, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS},
        {EROFS, ERROR_WRITE_PROTECT, ERROR_ACCESS_DENIED},
        {EMFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_INVALID_FUNCTION},
        {ENFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_INVALID_FUNCTION},
        {EDQUOT, ERROR_DISK_FULL, ERROR_INVALID_FUNCTION},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_FUNCTION},
        {EBUSY, ERROR_SHARING_VIOLATION, ERROR_INVALID_FUNCTION},
        {ETXTBSY, ERROR_SHARING_VIOLATION, ERROR_INVALID_FUNCTION},
        {EAGAIN, ERROR_SHARING_VIOLATION, ERROR_INVALID_FUNCTION},
        {ELOOP, ERROR_PATH_NOT_FOUND, ERROR_INVALID_FUNCTION},
        {EXDEV, ERROR_GEN_FAILURE, ERROR_INVALID_FUNCTION},  // no row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(ErrnoToWin32(c.err, ErrnoUse::File), c.file);
        EXPECT_EQ(ErrnoToWin32(c.err, ErrnoUse::Store), c.store);
        EXPECT_EQ(ErrnoToWin32(c.err), c.store);
    }
}

}  // namespace
