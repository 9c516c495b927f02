// SPDX-License-Identifier: GPL-3.0-or-later
// Memory for large buffers (request frames, payloads, decoded data). Touching fresh memory
// dominates the handling of a large request; a block of kLargeBlock bytes or more is therefore a
// mapping of its own, aligned to and rounded up to whole huge pages, and a released one is kept
// for the next request of its size, whose pages are then already backed. A request larger than
// every kept block begins with the largest one's pages.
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
