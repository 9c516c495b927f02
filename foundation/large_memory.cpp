// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/large_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

struct Mapping {
    void* block = nullptr;
    std::size_t length = 0;
};

// Live large blocks, and released ones kept for reuse (oldest first). A handful is plenty: a
// request holds two or three large buffers at a time; when the table is full, malloc serves.
constexpr std::size_t kSlots = 32;

struct LargeBlocks {
    std::mutex lock;
    Mapping live[kSlots];
    Mapping kept[kSlots];
    std::size_t keptCount = 0;
    std::size_t keptBytes = 0;
};

LargeBlocks& Blocks() {
    // Never destroyed: operator delete may run after static destructors.
    static LargeBlocks* blocks = new LargeBlocks();
    return *blocks;
}

void* MapAligned(std::size_t length) {
    // One huge page more than asked, then the ends are cut so the block starts on a boundary.
    const std::size_t span = length + kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t(kHugePage) - 1);
    if (aligned > start)
        munmap(raw, aligned - start);
    const std::uintptr_t end = start + span;
    if (end > aligned + length)
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // No huge-page advice: right after another process gave back much memory, fresh huge pages
    // took two to three times as long to touch as small ones (the first large request of a
    // session then ran at twice the time of the next), and later requests gained nothing.
    return reinterpret_cast<void*>(aligned);
}

bool IsHugePageAligned(const void* block) {
    return (reinterpret_cast<std::uintptr_t>(block) & (kHugePage - 1)) == 0;
}

// The smallest kept mapping that holds length bytes, taken out of the kept list.
Mapping TakeKept(LargeBlocks& b, std::size_t length) {
    std::size_t best = kSlots;
    for (std::size_t i = 0; i < b.keptCount; ++i) {
        if (b.kept[i].length >= length &&
            (best == kSlots || b.kept[i].length < b.kept[best].length))
            best = i;
    }
    if (best == kSlots)
        return {};
    Mapping m = b.kept[best];
    for (std::size_t i = best + 1; i < b.keptCount; ++i)
        b.kept[i - 1] = b.kept[i];
    --b.keptCount;
    b.keptBytes -= m.length;
    return m;
}

// A new block of length bytes that begins with the pages of a kept mapping, moved (not copied)
// to its start: a request larger than any kept block touches fresh pages only past them. Null
// when the move fails (the kept mapping is then still where it was).
void* GrowKept(const Mapping& kept, std::size_t length) {
    void* target = MapAligned(length);
    if (target == nullptr)
        return nullptr;
    void* moved = mremap(kept.block, kept.length, length, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
        munmap(target, length);
        return nullptr;
    }
    return moved;
}

bool AddLive(LargeBlocks& b, const Mapping& m) {
    for (Mapping& slot : b.live) {
        if (slot.block == nullptr) {
            slot = m;
            return true;
        }
    }
    return false;
}

}  // namespace

void* AllocateMemory(std::size_t size) {
    if (size < kLargeBlock)
        return std::malloc(size == 0 ? 1 : size);
    const std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    if (length < size)
        return nullptr;
    LargeBlocks& b = Blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    Mapping m = TakeKept(b, length);
    if (m.block == nullptr) {
        // None fits: the kept blocks are of other sizes than this request needs, and would
        // only add their pages to its peak. The largest becomes the start of the new block,
        // the others go back to the kernel first.
        std::size_t largest = b.keptCount;
        for (std::size_t i = 0; i < b.keptCount; ++i) {
            if (largest == b.keptCount || b.kept[i].length > b.kept[largest].length)
                largest = i;
        }
        for (std::size_t i = 0; i < b.keptCount; ++i) {
            if (i != largest)
                munmap(b.kept[i].block, b.kept[i].length);
        }
        if (largest < b.keptCount) {
            m.block = GrowKept(b.kept[largest], length);
            if (m.block == nullptr)
                munmap(b.kept[largest].block, b.kept[largest].length);
        }
        b.keptCount = 0;
        b.keptBytes = 0;
        if (m.block == nullptr)
            m.block = MapAligned(length);
        m.length = length;
        if (m.block == nullptr)
            return nullptr;
    }
    if (!AddLive(b, m)) {
        munmap(m.block, m.length);
        return std::malloc(size);
    }
    return m.block;
}

void ReleaseMemory(void* block) noexcept {
    // Only a huge-page-aligned address can be a mapping; anything else came from malloc.
    if (block == nullptr || !IsHugePageAligned(block)) {
        std::free(block);
        return;
    }
    LargeBlocks& b = Blocks();
    std::lock_guard<std::mutex> guard(b.lock);
    Mapping m;
    for (Mapping& slot : b.live) {
        if (slot.block == block) {
            m = slot;
            slot = Mapping();
            break;
        }
    }
    if (m.block == nullptr) {
        std::free(block);
        return;
    }
    if (m.length > kKeptLargeBytes) {
        munmap(m.block, m.length);
        return;
    }
    // Room for it: the oldest kept mappings go back to the kernel first.
    while (b.keptCount > 0 && (b.keptCount == kSlots || b.keptBytes + m.length > kKeptLargeBytes)) {
        munmap(b.kept[0].block, b.kept[0].length);
        b.keptBytes -= b.kept[0].length;
        for (std::size_t i = 1; i < b.keptCount; ++i)
            b.kept[i - 1] = b.kept[i];
        --b.keptCount;
    }
    b.kept[b.keptCount++] = m;
    b.keptBytes += m.length;
}
