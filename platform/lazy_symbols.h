// SPDX-License-Identifier: GPL-3.0-or-later
// Functions of a shared library opened on first use instead of linked at start: each bound by
// name into a pointer of the function's own type.
#pragma once

#include <dlfcn.h>

template <typename F>
bool BindSymbol(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, name));
    return out != nullptr;
}
