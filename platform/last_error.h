// SPDX-License-Identifier: GPL-3.0-or-later
// The calling thread's last error code, as GetLastError/SetLastError keep it.
#pragma once

#include "platform/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace kv::platform {

// Which of the Windows codes an errno value reads as: the file functions' (CreateFileW and the
// like) or those of the layer's own stores (registry, certificate stores, key containers,
// processes). They differ where Windows differs: an existing file is ERROR_FILE_EXISTS to the
// file functions and ERROR_ALREADY_EXISTS to the stores; a read-only file system is
// ERROR_WRITE_PROTECT to the one and ERROR_ACCESS_DENIED to the other; an errno without a row is
// ERROR_GEN_FAILURE or ERROR_INVALID_FUNCTION.
enum class ErrnoUse { Store, File };

// The Windows code of an errno value.
DWORD ErrnoToWin32(int err, ErrnoUse use = ErrnoUse::Store);

}  // namespace kv::platform
