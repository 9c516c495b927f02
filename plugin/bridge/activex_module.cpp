// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/activex_module.h"

#include <atomic>

#include "platform/paths.h"

namespace {

// Live COM objects handed out by the module; together with g_locks, this is all that
// DllCanUnloadNow reads.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

}  // namespace

HMODULE ActiveXModuleHandle() {
    MEMORY_BASIC_INFORMATION info{};
    // VirtualQuery on one of this module's own functions yields its allocation base, which serves
    // as the handle.
    if (VirtualQuery(reinterpret_cast<LPCVOID>(&ActiveXModuleHandle), &info, sizeof info) == 0)
        return nullptr;
    return static_cast<HMODULE>(info.AllocationBase);
}

void ModuleObjectCreated() {
    ++g_objects;
}

void ModuleObjectDestroyed() {
    --g_objects;
}

void ModuleLock(bool lock) {
    if (lock) {
        ++g_locks;
        return;
    }
    // An unlock without a lock never takes the count below zero.
    long now = g_locks.load();
    // The count is decremented only while it is positive; a failed exchange reloads now and tries
    // again.
    while (now > 0 && !g_locks.compare_exchange_weak(now, now - 1)) {
    }
}

bool ModuleInUse() {
    return g_objects.load() > 0 || g_locks.load() > 0;
}

KV_COM_EXPORT DllCanUnloadNow() {
    return ModuleInUse() ? S_FALSE : S_OK;
}
