// SPDX-License-Identifier: GPL-3.0-or-later
// Module-wide state of the ActiveX side: the module's own handle, the count of COM objects and
// server locks that DllCanUnloadNow answers from, and the exports' declarations.
#pragma once

#include "platform/com.h"

#define KV_COM_EXPORT extern "C" __attribute__((visibility("default"))) HRESULT

// The module that holds the bridge (found from one of its own functions, not at load time).
HMODULE ActiveXModuleHandle();

// Every COM object the module hands out counts while it lives; so does every LockServer(TRUE).
void ModuleObjectCreated();
void ModuleObjectDestroyed();
void ModuleLock(bool lock);
bool ModuleInUse();

KV_COM_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
KV_COM_EXPORT DllCanUnloadNow();
KV_COM_EXPORT DllRegisterServer();
KV_COM_EXPORT DllUnregisterServer();
