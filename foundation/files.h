// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-file reading and writing, and paths of files beside the module holding this code.
#pragma once

#include "foundation/strings.h"
#include "platform/win_types.h"

// The path of name.extension in the folder of the module that holds this code (the executable
// or the shared object it is linked into). A NULL or empty name stands for the module's own
// base name. The out string is emptied when the module path cannot be read.
void MakeModuleFilePath(const wchar_t* name, const wchar_t* extension, CStringW& path);

// 0 on success with a new[] buffer of the file's bytes (NULL with size 0 for an empty file);
// ERROR_OUTOFMEMORY (14) when the buffer cannot be allocated; otherwise the system error code
// (ERROR_FILE_NOT_FOUND for a missing file ...), or 1 when the system reports none. Files of
// 4 GB or more are refused without reading, and so are files larger than maxSize
// (ERROR_FILE_TOO_LARGE). Only regular files are read: a FIFO, device or socket at the path
// gives ERROR_ACCESS_DENIED at once, as a folder does. A buffer handed out belongs to the
// caller whatever the result.
DWORD ReadWholeFile(const wchar_t* path, BYTE** buffer, DWORD* size, DWORD maxSize = 0xFFFFFFFFu);
// ReadWholeFile's reading and checks on a file opened already (left open). The buffer has
// spare bytes more than the file, for what its reader appends in place.
DWORD ReadWholeFileFrom(HANDLE file, BYTE** buffer, DWORD* size, DWORD maxSize = 0xFFFFFFFFu,
                        DWORD spare = 0);
// Creates or replaces the file with exactly these bytes; 0 when every byte was written,
// otherwise the system error code or 1. Other readers may open the file meanwhile, writers not.
DWORD WriteWholeFile(const wchar_t* path, DWORD size, const BYTE* bytes);
