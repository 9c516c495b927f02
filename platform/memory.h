// SPDX-License-Identifier: GPL-3.0-or-later
// Global and local memory. A handle is the address of its block (GMEM_FIXED and GMEM_MOVEABLE
// alike); GlobalLock answers that address. The blocks live in this one shared object, so a
// handle allocated in one module (crypto.so) is sized, locked and freed in another. Unknown
// handles fail with ERROR_INVALID_HANDLE instead of corrupting the heap.
#pragma once

#include "platform/win_types.h"

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

extern "C" {

// Null and ERROR_NOT_ENOUGH_MEMORY when the block cannot be had.
__attribute__((visibility("default"))) HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
__attribute__((visibility("default"))) LPVOID GlobalLock(HGLOBAL hMem);
// TRUE while the block is still locked, FALSE (last error NO_ERROR) when the count reached 0.
__attribute__((visibility("default"))) BOOL GlobalUnlock(HGLOBAL hMem);
__attribute__((visibility("default"))) SIZE_T GlobalSize(HGLOBAL hMem);
// Null on success, the handle on failure.
__attribute__((visibility("default"))) HGLOBAL GlobalFree(HGLOBAL hMem);

// Always zero-filled.
__attribute__((visibility("default"))) HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
__attribute__((visibility("default"))) SIZE_T LocalSize(HLOCAL hMem);
// Null on success (also for a null handle), the handle on failure.
__attribute__((visibility("default"))) HLOCAL LocalFree(HLOCAL hMem);

}  // extern "C"
