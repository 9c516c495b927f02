// Memory for large buffers (request frames, payloads, decoded data). Touching fresh memory costs
// one page fault per 4 KiB page, which dominates the handling of a large request; a block of
// kLargeBlock bytes or more is therefore a mapping of whole huge pages that the kernel is asked
// to back with huge pages (one fault per 2 MiB where it has them, plain pages where not), and a
// released one is kept for the next request of its size, whose pages are then already backed.
#pragma once

#include <cstddef>

constexpr std::size_t kLargeBlock = 1u << 20;
constexpr std::size_t kHugePage = 2u << 20;
// Released large blocks kept at most, in bytes; a larger block goes back to the kernel at once.
constexpr std::size_t kKeptLargeBytes = 64u << 20;

// Not zero-filled; null when none is left. Thread-safe.
void* AllocateMemory(std::size_t size);
// Releases what AllocateMemory gave (or null).
void ReleaseMemory(void* block) noexcept;
