// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/large_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool Aligned(const void* p) {
    return (reinterpret_cast<std::uintptr_t>(p) & (kHugePage - 1)) == 0;
}

TEST(LargeMemoryTest, LargeBlocksAreAlignedWholeAndReusedBySize) {
    void* a = AllocateMemory(10u << 20);
    void* b = AllocateMemory(14u << 20);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Aligned(a));
    EXPECT_TRUE(Aligned(b));
    // Every byte of the block is usable, up to the end of its last huge page.
    std::memset(a, 0xA5, 10u << 20);
    std::memset(b, 0x5A, 14u << 20);
    ReleaseMemory(a);
    ReleaseMemory(b);
    // The next request of the same sizes gets the same pages back, each the one that fits.
    void* b2 = AllocateMemory(14u << 20);
    void* a2 = AllocateMemory(10u << 20);
    EXPECT_EQ(b2, b);
    EXPECT_EQ(a2, a);
    ReleaseMemory(a2);
    ReleaseMemory(b2);
}

TEST(LargeMemoryTest, SmallAndForeignBlocksGoToMalloc) {
    void* small = AllocateMemory(100);
    ASSERT_NE(small, nullptr);
    std::memset(small, 1, 100);
    ReleaseMemory(small);
    ReleaseMemory(nullptr);
    // A malloc block that happens to sit on a huge-page boundary is no mapping of ours.
    void* foreign = nullptr;
    ASSERT_EQ(posix_memalign(&foreign, kHugePage, 4096), 0);
    ReleaseMemory(foreign);
}

TEST(LargeMemoryTest, KeptBytesAreBounded) {
    // More released than is kept: every block still works, and a block over the bound is
    // never kept.
    std::vector<void*> blocks;
    for (int i = 0; i < 6; ++i)
        blocks.push_back(AllocateMemory(16u << 20));
    for (void* p : blocks) {
        ASSERT_NE(p, nullptr);
        std::memset(p, 7, 16u << 20);
    }
    for (void* p : blocks)
        ReleaseMemory(p);
    void* huge = AllocateMemory(kKeptLargeBytes + 1);
    ASSERT_NE(huge, nullptr);
    static_cast<char*>(huge)[kKeptLargeBytes] = 1;
    ReleaseMemory(huge);
    void* again = AllocateMemory(kKeptLargeBytes + 1);
    ASSERT_NE(again, nullptr);
    ReleaseMemory(again);
}

// Whether any page of [block, block + size) is resident (an unmapped range is not).
bool AnyResident(void* block, std::size_t size) {
    std::vector<unsigned char> pages((size + 4095) / 4096);
    if (mincore(block, size, pages.data()) != 0)
        return false;
    for (unsigned char page : pages) {
        if (page & 1)
            return true;
    }
    return false;
}

// Leaves nothing kept: a block over the bound takes the kept ones along and is not kept.
void DropKeptBlocks() {
    void* over = AllocateMemory(kKeptLargeBytes + 1);
    ASSERT_NE(over, nullptr);
    ReleaseMemory(over);
}

TEST(LargeMemoryTest, KeptBlocksThatFitNoRequestGoBackToTheKernel) {
    DropKeptBlocks();  // whatever tests ran before
    void* a = AllocateMemory(10u << 20);
    ASSERT_NE(a, nullptr);
    std::memset(a, 3, 10u << 20);
    ReleaseMemory(a);
    EXPECT_TRUE(AnyResident(a, 10u << 20));  // kept, its pages still backed
    // A larger block cannot use it: it is unmapped rather than left beside the new one.
    void* b = AllocateMemory(20u << 20);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(AnyResident(a, 10u << 20));
    ReleaseMemory(b);
}

TEST(LargeMemoryTest, ALargerBlockBeginsWithTheKeptPages) {
    DropKeptBlocks();
    // Larger than any block the tests before keep, and both kept within the bound.
    const std::size_t smallSize = 24u << 20, keptSize = 30u << 20, largerSize = 40u << 20;
    void* small = AllocateMemory(smallSize);
    void* a = AllocateMemory(keptSize);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(a, nullptr);
    std::memset(small, 1, smallSize);
    std::memset(a, 7, keptSize);
    ReleaseMemory(small);
    ReleaseMemory(a);
    // The largest kept block's pages are moved to the start of the new one, still backed and
    // with what they held, and its old place is no longer mapped.
    void* b = AllocateMemory(largerSize);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Aligned(b));
    EXPECT_TRUE(AnyResident(b, keptSize));
    if (a != b) {
        EXPECT_FALSE(AnyResident(a, keptSize));
    }
    const auto* bytes = static_cast<const unsigned char*>(b);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(bytes[keptSize - 1], 7);
    std::memset(b, 9, largerSize);  // the whole block is usable
    ReleaseMemory(b);
    DropKeptBlocks();
}

TEST(LargeMemoryTest, ManyThreadsAndMoreBlocksThanTheTableHolds) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int round = 0; round < 20; ++round) {
                std::vector<void*> held;
                for (int i = 0; i < 12; ++i) {
                    void* p = AllocateMemory(kLargeBlock + std::size_t(i) * 4096);
                    ASSERT_NE(p, nullptr);
                    static_cast<unsigned char*>(p)[0] = static_cast<unsigned char>(t);
                    static_cast<unsigned char*>(p)[kLargeBlock - 1] = static_cast<unsigned char>(i);
                    held.push_back(p);
                }
                for (int i = 0; i < 12; ++i) {
                    auto* p = static_cast<unsigned char*>(held[std::size_t(i)]);
                    ASSERT_EQ(p[0], t);
                    ASSERT_EQ(p[kLargeBlock - 1], i);
                    ReleaseMemory(p);
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
}

}  // namespace
