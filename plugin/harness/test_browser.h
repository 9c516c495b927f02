// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a browser's side of NPAPI for programs that play the browser. It keeps
// identifiers, counts memory blocks and live objects (so tests see leaks), offers page objects
// with properties and a method that calls back, and loads a plug-in module by path.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plugin/bridge/npapi.h"

namespace kvtest::browser {

struct State {
    std::set<std::string> identifiers;
    int memoryBlocks = 0;
    int liveObjects = 0;
    std::string userAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:52.0) Gecko/20100101 Firefox/52.0";
};

State& Browser();

// The browser's functions a plug-in calls.
NPIdentifier GetStringIdentifier(const NPUTF8* name);
void* MemAlloc(std::uint32_t size);
void MemFree(void* memory);
NPUTF8* UTF8FromIdentifier(NPIdentifier identifier);
std::string Name(NPIdentifier identifier);
NPObject* CreateObject(NPP instance, NPClass* npClass);
NPObject* RetainObject(NPObject* object);
void ReleaseObject(NPObject* object);
void ReleaseVariantValue(NPVariant* value);
bool Invoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, std::uint32_t count,
            NPVariant* result);
bool GetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result);
bool SetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value);
bool RemoveProperty(NPP, NPObject* object, NPIdentifier name);
bool HasProperty(NPP, NPObject* object, NPIdentifier name);
bool HasMethod(NPP, NPObject* object, NPIdentifier name);
const char* UserAgent(NPP);

NPNetscapeFuncs Funcs();

// Variants as a page script makes them.
NPVariant VVoid();
NPVariant VNull();
NPVariant VBool(bool b);
NPVariant VInt(std::int32_t i);
NPVariant VDouble(double d);
// Points at the caller's text (the page owns its arguments).
// A literal's variant points at the literal itself, never at a temporary copy.
NPVariant VString(const char* text);
NPVariant VString(const std::string& text);
NPVariant VObject(NPObject* object);
std::string Text(const NPVariant& v);

// A page object: named properties (copies of what was set), the method "callback", which
// records its arguments' texts and answers "called:" with the first of them, and "toString",
// which answers "[object Page]".
struct PageObject : NPObject {
    std::map<std::string, std::string> properties;
    std::vector<std::string> calls;
};

NPClass* PageClass();

// A plug-in module loaded by path, with its entry points.
class Module {
public:
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    bool Loaded() const { return m_handle != nullptr; }
    const std::string& Error() const { return m_error; }
    void* Symbol(const char* name) const;

    NPError (*GetEntryPoints)(NPPluginFuncs*) = nullptr;
    NPError (*Initialize)(NPNetscapeFuncs*, NPPluginFuncs*) = nullptr;
    NPError (*Shutdown)() = nullptr;

private:
    void* m_handle;
    std::string m_error;
};

}  // namespace kvtest::browser
