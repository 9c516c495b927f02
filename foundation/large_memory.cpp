#include "foundation/large_memory.h"

#include <sys/mman.h>

#include <cstdlib>

void* AllocateMemory(std::size_t size) {
    if (size < kLargeBlock)
        return std::malloc(size == 0 ? 1 : size);
    // Whole huge pages: the tail of the block gets one too.
    std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* block = nullptr;
    if (rounded < size || posix_memalign(&block, kHugePage, rounded) != 0)
        return std::malloc(size);
#ifdef MADV_HUGEPAGE
    // Only advice: a kernel without huge pages leaves the block as it is.
    madvise(block, rounded, MADV_HUGEPAGE);
#endif
    return block;
}
