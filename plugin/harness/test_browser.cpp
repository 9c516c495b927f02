// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/harness/test_browser.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace kvtest::browser {

State& Browser() {
    static State state;
    return state;
}

// Equal names share one node of the identifier set, so each name maps to one stable pointer, the
// address of its std::string, which later insertions never move. A null name gives a null
// identifier.
NPIdentifier GetStringIdentifier(const NPUTF8* name) {
    if (!name)
        return nullptr;
    auto inserted = Browser().identifiers.insert(name);
    return const_cast<std::string*>(&*inserted.first);
}

// Each call counts one block, and MemFree takes it back off, so a nonzero count after a test shows
// leaked browser memory. A zero size still allocates one byte, so the pointer can be freed and
// counted.
void* MemAlloc(std::uint32_t size) {
    ++Browser().memoryBlocks;
    return std::malloc(size ? size : 1);
}

// Null is ignored and leaves the count unchanged.
void MemFree(void* memory) {
    if (!memory)
        return;
    --Browser().memoryBlocks;
    std::free(memory);
}

// The copy carries its terminator and counts as a block; the plug-in owns it and hands it back
// through MemFree.
NPUTF8* UTF8FromIdentifier(NPIdentifier identifier) {
    if (!identifier)
        return nullptr;
    const std::string& name = *static_cast<std::string*>(identifier);
    auto* copy = static_cast<char*>(MemAlloc(static_cast<std::uint32_t>(name.size() + 1)));
    std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

// Unlike UTF8FromIdentifier this allocates nothing, so browser-side code can compare names without
// touching the block count. Null reads as the empty name.
std::string Name(NPIdentifier identifier) {
    return identifier ? *static_cast<std::string*>(identifier) : std::string();
}

// Without an allocate callback only a bare NPObject is allocated. Every object starts with one
// reference, held by the caller, and counts as live until ReleaseObject drops the last one.
NPObject* CreateObject(NPP instance, NPClass* npClass) {
    NPObject* object = npClass->allocate ? npClass->allocate(instance, npClass)
                                         : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (!object)
        return nullptr;
    object->_class = npClass;
    object->referenceCount = 1;
    ++Browser().liveObjects;
    return object;
}

NPObject* RetainObject(NPObject* object) {
    if (object)
        ++object->referenceCount;
    return object;
}

// Only the release that brings the count to zero frees the object, through the class's deallocate
// if it has one.
void ReleaseObject(NPObject* object) {
    if (!object || --object->referenceCount != 0)
        return;
    --Browser().liveObjects;
    if (object->_class->deallocate)
        object->_class->deallocate(object);
    else
        std::free(object);
}

// A string's characters are freed through MemFree, so they must come from MemAlloc; variants made
// by VString point at caller text and must not pass through here. Afterwards the variant is void,
// so a second release does nothing.
void ReleaseVariantValue(NPVariant* value) {
    if (value->type == NPVariantType_String)
        MemFree(const_cast<NPUTF8*>(value->value.stringValue.UTF8Characters));
    else if (value->type == NPVariantType_Object)
        ReleaseObject(value->value.objectValue);
    value->type = NPVariantType_Void;
    value->value.objectValue = nullptr;
}

// A class lacking the callback makes the call fail with false instead of calling a null pointer;
// the same holds for the five wrappers below. The object itself must not be null.
bool Invoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, std::uint32_t count,
            NPVariant* result) {
    return object->_class->invoke && object->_class->invoke(object, name, args, count, result);
}
bool GetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result) {
    return object->_class->getProperty && object->_class->getProperty(object, name, result);
}
bool SetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value) {
    return object->_class->setProperty && object->_class->setProperty(object, name, value);
}
bool RemoveProperty(NPP, NPObject* object, NPIdentifier name) {
    return object->_class->removeProperty && object->_class->removeProperty(object, name);
}
bool HasProperty(NPP, NPObject* object, NPIdentifier name) {
    return object->_class->hasProperty && object->_class->hasProperty(object, name);
}
bool HasMethod(NPP, NPObject* object, NPIdentifier name) {
    return object->_class->hasMethod && object->_class->hasMethod(object, name);
}
const char* UserAgent(NPP) {
    return Browser().userAgent.c_str();
}

// Value-initialization leaves every entry not set below null, and size lets the plug-in tell which
// entries the table carries.
NPNetscapeFuncs Funcs() {
    NPNetscapeFuncs funcs{};
    funcs.size = sizeof funcs;
    funcs.version = 27;
    funcs.uagent = UserAgent;
    funcs.memalloc = MemAlloc;
    funcs.memfree = MemFree;
    funcs.getstringidentifier = GetStringIdentifier;
    funcs.utf8fromidentifier = UTF8FromIdentifier;
    funcs.createobject = CreateObject;
    funcs.retainobject = RetainObject;
    funcs.releaseobject = ReleaseObject;
    funcs.invoke = Invoke;
    funcs.getproperty = GetProperty;
    funcs.setproperty = SetProperty;
    funcs.removeproperty = RemoveProperty;
    funcs.hasproperty = HasProperty;
    funcs.hasmethod = HasMethod;
    funcs.releasevariantvalue = ReleaseVariantValue;
    return funcs;
}

// Each maker value-initializes the variant first, so the union's unused bytes are zero.
NPVariant VVoid() {
    NPVariant v{};
    v.type = NPVariantType_Void;
    return v;
}
NPVariant VNull() {
    NPVariant v{};
    v.type = NPVariantType_Null;
    return v;
}
NPVariant VBool(bool b) {
    NPVariant v{};
    v.type = NPVariantType_Bool;
    v.value.boolValue = b;
    return v;
}
NPVariant VInt(std::int32_t i) {
    NPVariant v{};
    v.type = NPVariantType_Int32;
    v.value.intValue = i;
    return v;
}
NPVariant VDouble(double d) {
    NPVariant v{};
    v.type = NPVariantType_Double;
    v.value.doubleValue = d;
    return v;
}
// The length excludes the terminator because NPString carries a count instead of relying on one.
// The text must outlive the variant.
NPVariant VString(const char* text) {
    NPVariant v{};
    v.type = NPVariantType_String;
    v.value.stringValue = NPString{text, static_cast<std::uint32_t>(std::strlen(text))};
    return v;
}
NPVariant VString(const std::string& text) {
    NPVariant v{};
    v.type = NPVariantType_String;
    v.value.stringValue = NPString{text.data(), static_cast<std::uint32_t>(text.size())};
    return v;
}
NPVariant VObject(NPObject* object) {
    NPVariant v{};
    v.type = NPVariantType_Object;
    v.value.objectValue = object;
    return v;
}
// Built from the counted length, so a string without a terminator reads correctly; any other type
// gives the empty text.
std::string Text(const NPVariant& v) {
    return v.type == NPVariantType_String
               ? std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length)
               : std::string();
}

// Built once, on the first call. The page's methods and properties answer with copies from
// MemAlloc, which the caller releases with ReleaseVariantValue so the block count returns to zero.
NPClass* PageClass() {
    static NPClass page = [] {
        NPClass c{};
        c.structVersion = 2;
        // allocate uses new, so deallocate must delete through PageObject to run the map and
        // vector destructors.
        c.allocate = [](NPP, NPClass*) -> NPObject* { return new PageObject(); };
        c.deallocate = [](NPObject* o) { delete static_cast<PageObject*>(o); };
        c.hasMethod = [](NPObject*, NPIdentifier name) {
            return Name(name) == "callback" || Name(name) == "toString";
        };
        c.invoke = [](NPObject* o, NPIdentifier name, const NPVariant* args, std::uint32_t count,
                      NPVariant* result) {
            if (Name(name) == "toString") {
                static const char kText[] = "[object Page]";
                // The copy has no terminator; readers use the length carried in the NPString.
                auto* copy = static_cast<char*>(MemAlloc(sizeof kText - 1));
                std::memcpy(copy, kText, sizeof kText - 1);
                result->type = NPVariantType_String;
                result->value.stringValue = NPString{copy, sizeof kText - 1};
                return true;
            }
            if (Name(name) != "callback")
                return false;
            auto* page = static_cast<PageObject*>(o);
            std::string joined;
            // Non-string arguments are written as their variant type's number. For callback("a",
            // "b"), calls gets "a,b" and the answer is "called:a,b".
            for (std::uint32_t i = 0; i < count; ++i)
                joined += (i ? "," : "") + (args[i].type == NPVariantType_String
                                                ? Text(args[i])
                                                : std::to_string(args[i].type));
            page->calls.push_back(joined);
            std::string answer = "called:" + joined;
            auto* copy = static_cast<char*>(MemAlloc(static_cast<std::uint32_t>(answer.size())));
            std::memcpy(copy, answer.data(), answer.size());
            result->type = NPVariantType_String;
            result->value.stringValue = NPString{copy, static_cast<std::uint32_t>(answer.size())};
            return true;
        };
        c.hasProperty = [](NPObject* o, NPIdentifier name) {
            return static_cast<PageObject*>(o)->properties.count(Name(name)) != 0;
        };
        c.getProperty = [](NPObject* o, NPIdentifier name, NPVariant* result) {
            auto* page = static_cast<PageObject*>(o);
            auto found = page->properties.find(Name(name));
            if (found == page->properties.end())
                return false;
            // An empty property still allocates one block, since MemAlloc turns a zero size into
            // one byte.
            auto* copy =
                static_cast<char*>(MemAlloc(static_cast<std::uint32_t>(found->second.size())));
            std::memcpy(copy, found->second.data(), found->second.size());
            result->type = NPVariantType_String;
            result->value.stringValue =
                NPString{copy, static_cast<std::uint32_t>(found->second.size())};
            return true;
        };
        c.setProperty = [](NPObject* o, NPIdentifier name, const NPVariant* value) {
            // A non-string value is stored as "type " and its type number, so the property still
            // reads back as a string. Setting a name again overwrites it.
            static_cast<PageObject*>(o)->properties[Name(name)] =
                value->type == NPVariantType_String ? Text(*value)
                                                    : "type " + std::to_string(value->type);
            return true;
        };
        c.removeProperty = [](NPObject* o, NPIdentifier name) {
            // False when the name was never set.
            return static_cast<PageObject*>(o)->properties.erase(Name(name)) != 0;
        };
        return c;
    }();
    return &page;
}

// RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text in
// Error(). RTLD_LOCAL keeps the plug-in's symbols out of lookups by modules loaded later.
Module::Module(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!m_handle) {
        m_error = dlerror();
        return;
    }
    // An entry point the module lacks stays null, so callers check each one before calling it.
    GetEntryPoints =
        reinterpret_cast<decltype(GetEntryPoints)>(dlsym(m_handle, "NP_GetEntryPoints"));
    Initialize = reinterpret_cast<decltype(Initialize)>(dlsym(m_handle, "NP_Initialize"));
    Shutdown = reinterpret_cast<decltype(Shutdown)>(dlsym(m_handle, "NP_Shutdown"));
}

// Only a loaded module is closed; the entry points are invalid afterwards.
Module::~Module() {
    if (m_handle)
        dlclose(m_handle);
}

void* Module::Symbol(const char* name) const {
    return dlsym(m_handle, name);
}

}  // namespace kvtest::browser
