// SPDX-License-Identifier: GPL-3.0-or-later
// The browser's services, called through the copy of its function table that NP_Initialize
// keeps. An entry the browser's table does not reach (or left empty) answers as failed.
#pragma once

#include <cstddef>

#include "plugin/bridge/npapi.h"

// Clears the copy, then keeps the first min(size, sizeof) bytes of the browser's table.
void SetBrowserFuncs(const NPNetscapeFuncs* funcs, std::size_t size);

const char* NPN_UserAgent(NPP instance);
void* NPN_MemAlloc(std::uint32_t size);
void NPN_MemFree(void* memory);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP instance, NPClass* npClass);
NPObject* NPN_RetainObject(NPObject* object);
void NPN_ReleaseObject(NPObject* object);
bool NPN_Invoke(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* args,
                std::uint32_t count, NPVariant* result);
bool NPN_GetProperty(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result);
bool NPN_SetProperty(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* value);
bool NPN_RemoveProperty(NPP instance, NPObject* object, NPIdentifier name);
bool NPN_HasMethod(NPP instance, NPObject* object, NPIdentifier name);
void NPN_ReleaseVariantValue(NPVariant* value);
