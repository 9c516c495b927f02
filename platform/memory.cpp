// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/last_error.h"

namespace {

struct Block {
    SIZE_T size;
    UINT locks;
};

// Every live block by address: a stale or foreign handle is refused rather than freed twice.
struct Blocks {
    std::mutex mutex;
    std::unordered_map<void*, Block> map;
};

Blocks& Live() {
    static Blocks* blocks = new Blocks;  // never destroyed: blocks may be freed during exit
    return *blocks;
}

void* Allocate(SIZE_T bytes, bool zero) {
    // malloc(0) may answer null; a zero-sized block is still a valid handle.
    void* p = zero ? std::calloc(bytes == 0 ? 1 : bytes, 1) : std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Blocks& b = Live();
    std::lock_guard lock(b.mutex);
    b.map[p] = Block{bytes, 0};
    return p;
}

bool Release(void* p) {
    Blocks& b = Live();
    {
        std::lock_guard lock(b.mutex);
        auto it = b.map.find(p);
        if (it == b.map.end())
            return false;
        b.map.erase(it);
    }
    std::free(p);
    return true;
}

// GlobalFree and LocalFree: null for a freed block (or null itself), else the handle with
// ERROR_INVALID_HANDLE.
HANDLE Free(HANDLE hMem) {
    if (hMem == nullptr)
        return nullptr;
    if (Release(hMem))
        return nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
}

SIZE_T SizeOf(void* p) {
    Blocks& b = Live();
    std::lock_guard lock(b.mutex);
    auto it = b.map.find(p);
    if (it == b.map.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return it->second.size;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    return Allocate(dwBytes, (uFlags & GMEM_ZEROINIT) != 0);
}

LPVOID GlobalLock(HGLOBAL hMem) {
    Blocks& b = Live();
    std::lock_guard lock(b.mutex);
    auto it = b.map.find(hMem);
    if (it == b.map.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ++it->second.locks;
    return hMem;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
    Blocks& b = Live();
    std::lock_guard lock(b.mutex);
    auto it = b.map.find(hMem);
    if (it == b.map.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (it->second.locks == 0) {
        SetLastError(158L);  // ERROR_NOT_LOCKED
        return FALSE;
    }
    if (--it->second.locks > 0)
        return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
    return SizeOf(hMem);
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
    return Free(hMem);
}

HLOCAL LocalAlloc(UINT, SIZE_T uBytes) {
    return Allocate(uBytes, true);
}

SIZE_T LocalSize(HLOCAL hMem) {
    return SizeOf(hMem);
}

HLOCAL LocalFree(HLOCAL hMem) {
    return Free(hMem);
}
