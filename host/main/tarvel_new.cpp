// SPDX-License-Identifier: GPL-3.0-or-later
// The program's allocation functions: every large block (a frame, a payload, its decoded bytes)
// comes from AllocateMemory, so from huge pages where the kernel has them, and is kept for the
// next request when released. Small blocks go to malloc.
//
// Not under AddressSanitizer, which brings allocation functions of its own.
#include <new>

#include "foundation/large_memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEL_OWN_ALLOCATOR 0
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVEL_OWN_ALLOCATOR 0
#endif
#ifndef TARVEL_OWN_ALLOCATOR
#define TARVEL_OWN_ALLOCATOR 1
#endif

#if TARVEL_OWN_ALLOCATOR

namespace {

void* Allocate(std::size_t size) {
    for (;;) {
        if (void* block = AllocateMemory(size))
            return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateMemory(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateMemory(size);
}
void operator delete(void* block) noexcept {
    ReleaseMemory(block);
}
void operator delete[](void* block) noexcept {
    ReleaseMemory(block);
}
void operator delete(void* block, std::size_t) noexcept {
    ReleaseMemory(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    ReleaseMemory(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    ReleaseMemory(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    ReleaseMemory(block);
}

#endif
