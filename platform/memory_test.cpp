// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/last_error.h"
#include "platform/library.h"
#include "platform/state_root.h"

namespace {

// One lock followed by one unlock brings the count back to 0. That is why GlobalUnlock answers
// FALSE here while the last error stays NO_ERROR: it is the normal end of a lock, not a failure.
TEST(MemoryTest, GlobalBlockSizeLockUnlockFree) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    auto* p = static_cast<BYTE*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 100);
    EXPECT_FALSE(GlobalUnlock(h));  // count back at 0
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(MemoryTest, ZeroFilledBlocksIncludingEmptyOnes) {
    // A size of 0 is included on purpose: LocalAlloc still answers a non-null handle, and
    // LocalSize reports 0 for it.
    for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{4096}}) {
        HLOCAL l = LocalAlloc(LMEM_FIXED, size);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(LocalSize(l), size);
        for (SIZE_T i = 0; i < size; ++i)
            ASSERT_EQ(static_cast<BYTE*>(l)[i], 0);
        EXPECT_EQ(LocalFree(l), nullptr);
        // GPTR is GMEM_FIXED with zero fill, and a handle is its block's address, so the bytes are
        // read through the handle without GlobalLock.
        HGLOBAL g = GlobalAlloc(GPTR, size);
        for (SIZE_T i = 0; i < size; ++i)
            ASSERT_EQ(static_cast<BYTE*>(g)[i], 0);
        EXPECT_EQ(GlobalFree(g), nullptr);
    }
}

TEST(MemoryTest, ForeignAndFreedHandlesAreRefused) {
    HGLOBAL h = GlobalAlloc(GMEM_FIXED, 8);
    ASSERT_EQ(GlobalFree(h), nullptr);
    // The last error is cleared first, so the check below sees only what the refused second free
    // set.
    SetLastError(0);
    EXPECT_EQ(GlobalFree(h), h);  // a second free is refused, not a double free
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A stack address never came from GlobalAlloc or LocalAlloc, so each call refuses it:
    // GlobalLock answers null, GlobalSize answers 0 and LocalFree hands the handle back.
    int local = 0;
    EXPECT_EQ(GlobalLock(&local), nullptr);
    EXPECT_EQ(GlobalSize(&local), 0u);
    EXPECT_EQ(LocalFree(&local), &local);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

// A module that loads the layer by path gets the same instance: a block it allocates is freed
// here, as the signing core frees what crypto.so allocates.
TEST(MemoryTest, HandlesCrossModules) {
    // GlobalAlloc is looked up in the layer loaded by path, and the block it makes is sized and
    // freed through this module's functions; both checks pass only when the two lookups reach the
    // same block table.
    std::wstring path = kv::platform::Utf8ToUtf16(std::string(KV_BIN_DIR) + "/libkvplatform.so");
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    auto alloc = reinterpret_cast<HGLOBAL (*)(UINT, SIZE_T)>(GetProcAddress(module, "GlobalAlloc"));
    ASSERT_NE(alloc, nullptr);
    HGLOBAL h = alloc(GMEM_MOVEABLE, 16);
    EXPECT_EQ(GlobalSize(h), 16u);
    EXPECT_EQ(GlobalFree(h), nullptr);
    FreeLibrary(module);
}

}  // namespace
