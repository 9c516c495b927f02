// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/np_browser.h"

#include <algorithm>
#include <cstring>

namespace {

// All zero until SetBrowserFuncs runs, so each wrapper below answers as failed before
// NP_Initialize.
NPNetscapeFuncs g_funcs{};

}  // namespace

void SetBrowserFuncs(const NPNetscapeFuncs* funcs, std::size_t size) {
    // Clearing first leaves every entry past the copied bytes null. A table that ends before
    // invoke leaves invoke null, and NPN_Invoke then returns false without a call.
    std::memset(&g_funcs, 0, sizeof g_funcs);
    if (funcs)
        std::memcpy(&g_funcs, funcs, std::min(size, sizeof g_funcs));
}

const char* NPN_UserAgent(NPP instance) {
    return g_funcs.uagent ? g_funcs.uagent(instance) : nullptr;
}

void* NPN_MemAlloc(std::uint32_t size) {
    return g_funcs.memalloc ? g_funcs.memalloc(size) : nullptr;
}

void NPN_MemFree(void* memory) {
    // A null pointer is never passed on to the browser.
    if (g_funcs.memfree && memory)
        g_funcs.memfree(memory);
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
    return g_funcs.getstringidentifier ? g_funcs.getstringidentifier(name) : nullptr;
}

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
    return g_funcs.utf8fromidentifier ? g_funcs.utf8fromidentifier(identifier) : nullptr;
}

NPObject* NPN_CreateObject(NPP instance, NPClass* npClass) {
    return g_funcs.createobject ? g_funcs.createobject(instance, npClass) : nullptr;
}

NPObject* NPN_RetainObject(NPObject* object) {
    // With no retain entry, or for a null object, the object comes back unchanged and no reference
    // is added.
    return g_funcs.retainobject && object ? g_funcs.retainobject(object) : object;
}

void NPN_ReleaseObject(NPObject* object) {
    if (g_funcs.releaseobject && object)
        g_funcs.releaseobject(object);
}

bool NPN_Invoke(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* args,
                std::uint32_t count, NPVariant* result) {
    // The && stops at a null entry, so a missing service answers false without calling anything.
    return g_funcs.invoke && g_funcs.invoke(instance, object, name, args, count, result);
}

bool NPN_GetProperty(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result) {
    return g_funcs.getproperty && g_funcs.getproperty(instance, object, name, result);
}

bool NPN_SetProperty(NPP instance, NPObject* object, NPIdentifier name, const NPVariant* value) {
    return g_funcs.setproperty && g_funcs.setproperty(instance, object, name, value);
}

bool NPN_RemoveProperty(NPP instance, NPObject* object, NPIdentifier name) {
    return g_funcs.removeproperty && g_funcs.removeproperty(instance, object, name);
}

bool NPN_HasMethod(NPP instance, NPObject* object, NPIdentifier name) {
    return g_funcs.hasmethod && g_funcs.hasmethod(instance, object, name);
}

void NPN_ReleaseVariantValue(NPVariant* value) {
    if (g_funcs.releasevariantvalue && value)
        g_funcs.releasevariantvalue(value);
}
