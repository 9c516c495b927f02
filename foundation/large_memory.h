// Memory for large buffers (request frames, payloads, decoded data). Touching fresh memory costs
// one page fault per 4 KiB page, which dominates the handling of a large request; a block of
// kLargeBlock bytes or more is therefore aligned to the huge-page size and the kernel is asked
// to back it with huge pages, one fault per 2 MiB. Where the kernel has no transparent huge
// pages the block is plain memory.
#pragma once

#include <cstddef>

constexpr std::size_t kLargeBlock = 1u << 20;
constexpr std::size_t kHugePage = 2u << 20;

// Memory that free() releases; null when none is left. Not zero-filled.
void* AllocateMemory(std::size_t size);
