// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/np_objects.h"

#include <cstring>
#include <new>
#include <vector>

#include "plugin/bridge/np_browser.h"

namespace {

// The cast holds because every object of g_class comes from Allocate, which makes an
// NPObjectWrappingDynamicObject.
NPObjectWrappingDynamicObject* Wrapper(NPObject* object) {
    return static_cast<NPObjectWrappingDynamicObject*>(object);
}

juce::DynamicObject* ObjectOf(NPObject* object) {
    // getDynamicObject yields null when the stored var holds no DynamicObject, and each entry
    // below then answers false.
    return object ? Wrapper(object)->m_object.getDynamicObject() : nullptr;
}

juce::Identifier IdentifierToName(NPIdentifier identifier) {
    // The browser's text is copied into a juce::String and then freed with NPN_MemFree; a null
    // text gives an invalid Identifier.
    NPUTF8* text = NPN_UTF8FromIdentifier(identifier);
    if (!text)
        return {};
    juce::String name = juce::String::fromUTF8(text);
    NPN_MemFree(text);
    // An empty Identifier asserts in JUCE; an empty name matches nothing.
    return name.isEmpty() ? juce::Identifier() : juce::Identifier(name);
}

NPIdentifier NameToIdentifier(const juce::Identifier& name) {
    return NPN_GetStringIdentifier(name.toString().toRawUTF8());
}

// The browser's NPN_CreateObject calls this, then fills in the class and the reference count.
NPObject* Allocate(NPP instance, NPClass*) {
    return new (std::nothrow) NPObjectWrappingDynamicObject(instance);
}

void Deallocate(NPObject* object) {
    // Called by the browser when the last reference goes; deleting the wrapper drops its var and
    // with it the hold on the DynamicObject.
    delete Wrapper(object);
}

void Invalidate(NPObject*) {}

bool HasMethod(NPObject* object, NPIdentifier name) {
    auto* target = ObjectOf(object);
    auto id = IdentifierToName(name);
    return target && id.isValid() && target->hasMethod(id);
}

// No exception crosses into the browser: a call that throws answers false.
template <typename Body>
bool Guarded(Body body) {
    try {
        return body();
    } catch (...) {
        return false;
    }
}

bool InvokeUnguarded(NPObject* object, NPIdentifier name, const NPVariant* args,
                     std::uint32_t count, NPVariant* result) {
    auto* target = ObjectOf(object);
    auto id = IdentifierToName(name);
    // A missing object, an unnamed method or an unknown method gives false, so the browser reports
    // the script's call as failed.
    if (!target || !id.isValid() || !target->hasMethod(id))
        return false;
    NPP instance = Wrapper(object)->m_instance;
    juce::Array<juce::var> values;
    // A null args pointer means no arguments, whatever count says; each argument is converted with
    // the wrapper's instance so that objects among them can be wrapped.
    for (std::uint32_t i = 0; args && i < count; ++i)
        values.add(NPVariantToVar(args[i], instance));
    // The wrapper's own var is passed as the this-object of the call.
    juce::var answer = target->invokeMethod(
        id,
        juce::var::NativeFunctionArgs(Wrapper(object)->m_object, values.begin(), values.size()));
    // The answer is written only when the browser gave a place for it, and the call counts as done
    // even when the method returns void.
    if (result)
        VarToNPVariant(answer, instance, *result);
    return true;
}

bool Invoke(NPObject* object, NPIdentifier name, const NPVariant* args, std::uint32_t count,
            NPVariant* result) {
    return Guarded([&] { return InvokeUnguarded(object, name, args, count, result); });
}

// Calling the object itself as a function is refused, as is listing its properties in Enumerate.
bool InvokeDefault(NPObject*, const NPVariant*, std::uint32_t, NPVariant*) {
    return false;
}

bool HasProperty(NPObject* object, NPIdentifier name) {
    auto* target = ObjectOf(object);
    auto id = IdentifierToName(name);
    return target && id.isValid() && target->hasProperty(id);
}

bool GetProperty(NPObject* object, NPIdentifier name, NPVariant* result) {
    return Guarded([&] {
        auto* target = ObjectOf(object);
        auto id = IdentifierToName(name);
        if (!target || !id.isValid() || !target->hasProperty(id))
            return false;
        if (result)
            VarToNPVariant(target->getProperty(id), Wrapper(object)->m_instance, *result);
        return true;
    });
}

bool SetProperty(NPObject* object, NPIdentifier name, const NPVariant* value) {
    return Guarded([&] {
        auto* target = ObjectOf(object);
        auto id = IdentifierToName(name);
        // There is no hasProperty check, so setting an unknown name adds it to the object.
        if (!value || !target || !id.isValid())
            return false;
        target->setProperty(id, NPVariantToVar(*value, Wrapper(object)->m_instance));
        return true;
    });
}

bool RemoveProperty(NPObject* object, NPIdentifier name) {
    auto* target = ObjectOf(object);
    auto id = IdentifierToName(name);
    // Removing a name the object lacks answers false.
    if (!target || !id.isValid() || !target->hasProperty(id))
        return false;
    target->removeProperty(id);
    return true;
}

bool Enumerate(NPObject*, NPIdentifier**, std::uint32_t*) {
    return false;
}

// The class table that CreateNPObjectForVar hands to NPN_CreateObject.
NPClass g_class = {
    2,           Allocate,    Deallocate,  Invalidate,     HasMethod, Invoke,  InvokeDefault,
    HasProperty, GetProperty, SetProperty, RemoveProperty, Enumerate, nullptr,
};

void SetVoid(NPVariant& out) {
    out.type = NPVariantType_Void;
    // The pointer is cleared as well, so no stale value is left in the union of a variant that a
    // call leaves untouched.
    out.value.objectValue = nullptr;
}

}  // namespace

NPObjectWrappingDynamicObject::NPObjectWrappingDynamicObject(NPP instance)
    : NPObject{nullptr, 0}, m_instance(instance) {}

NPObjectWrappingDynamicObject::~NPObjectWrappingDynamicObject() = default;

NPObject* CreateNPObjectForVar(NPP instance, const juce::var& value) {
    NPObject* object = NPN_CreateObject(instance, &g_class);
    if (!object)
        return nullptr;
    // The var is stored only after creation, so ObjectOf yields null until this line runs.
    Wrapper(object)->m_object = value;
    return object;
}

DynamicObjectWrappingNPObject::DynamicObjectWrappingNPObject(NPP instance, NPObject* object)
    : m_instance(instance), m_object(NPN_RetainObject(object)) {}

DynamicObjectWrappingNPObject::~DynamicObjectWrappingNPObject() {
    NPN_ReleaseObject(m_object);
}

bool DynamicObjectWrappingNPObject::hasProperty(const juce::Identifier& name) const {
    // Presence is tested by reading the property: a successful read means the property exists, and
    // the value read is released at once.
    NPVariant value;
    SetVoid(value);
    if (!NPN_GetProperty(m_instance, m_object, NameToIdentifier(name), &value))
        return false;
    NPN_ReleaseVariantValue(&value);
    return true;
}

// A reference to m_lastRead is returned, so it stays valid only until the next getProperty on this
// wrapper; a failed read leaves the variant void and returns a void var.
const juce::var& DynamicObjectWrappingNPObject::getProperty(const juce::Identifier& name) const {
    NPVariant value;
    SetVoid(value);
    if (NPN_GetProperty(m_instance, m_object, NameToIdentifier(name), &value)) {
        m_lastRead = NPVariantToVar(value, m_instance);
        NPN_ReleaseVariantValue(&value);
    } else {
        m_lastRead = NPVariantToVar(value, m_instance);
    }
    return m_lastRead;
}

void DynamicObjectWrappingNPObject::setProperty(const juce::Identifier& name,
                                                const juce::var& value) {
    NPVariant converted;
    // The converted variant may hold browser memory, such as a string copy, or a new object
    // reference; it is released after the call whether or not the browser set the property.
    VarToNPVariant(value, m_instance, converted);
    NPN_SetProperty(m_instance, m_object, NameToIdentifier(name), &converted);
    NPN_ReleaseVariantValue(&converted);
}

void DynamicObjectWrappingNPObject::removeProperty(const juce::Identifier& name) {
    NPN_RemoveProperty(m_instance, m_object, NameToIdentifier(name));
}

bool DynamicObjectWrappingNPObject::hasMethod(const juce::Identifier& name) const {
    return NPN_HasMethod(m_instance, m_object, NameToIdentifier(name));
}

juce::var DynamicObjectWrappingNPObject::invokeMethod(juce::Identifier name,
                                                      const juce::var::NativeFunctionArgs& args) {
    // Arguments are converted into browser variants, passed as null and 0 when there are none, and
    // released after the call whatever its outcome.
    std::vector<NPVariant> converted;
    if (args.numArguments > 0) {
        converted.resize(static_cast<std::size_t>(args.numArguments));
        for (int i = 0; i < args.numArguments; ++i)
            VarToNPVariant(args.arguments[i], m_instance, converted[static_cast<std::size_t>(i)]);
    }
    NPVariant result;
    SetVoid(result);
    bool ok = NPN_Invoke(m_instance, m_object, NameToIdentifier(name),
                         converted.empty() ? nullptr : converted.data(),
                         static_cast<std::uint32_t>(converted.size()), &result);
    for (auto& value : converted)
        NPN_ReleaseVariantValue(&value);
    // A failed call gives a void var; a result is converted first and released after, so the
    // answer keeps nothing that refers to the browser's variant.
    if (!ok)
        return {};
    juce::var answer = NPVariantToVar(result, m_instance);
    NPN_ReleaseVariantValue(&result);
    return answer;
}

juce::var NPVariantToVar(const NPVariant& value, NPP instance) {
    switch (value.type) {
        case NPVariantType_Bool:
            return juce::var(value.value.boolValue);
        case NPVariantType_Int32:
            return juce::var(static_cast<int>(value.value.intValue));
        case NPVariantType_Double:
            return juce::var(value.value.doubleValue);
        case NPVariantType_String: {
            const NPString& text = value.value.stringValue;
            // A null or empty string gives an empty String. UTF8Length bounds the read because the
            // text needs no terminator, and it is clamped to the int range.
            if (!text.UTF8Characters || text.UTF8Length == 0)
                return juce::var(juce::String());
            return juce::var(juce::String::fromUTF8(
                text.UTF8Characters,
                static_cast<int>(std::min<std::uint32_t>(text.UTF8Length, 0x7FFFFFFF))));
        }
        case NPVariantType_Object:
            // An object becomes a DynamicObjectWrappingNPObject with its own reference; with no
            // instance or no object, and for null and void variants, the answer is a void var.
            if (!instance || !value.value.objectValue)
                return {};
            return juce::var(new DynamicObjectWrappingNPObject(instance, value.value.objectValue));
        default:
            return {};
    }
}

void VarToNPVariant(const juce::var& value, NPP instance, NPVariant& out) {
    // Starting from void means any value not matched below, including arrays, and any failed
    // string copy, reaches the browser as void.
    SetVoid(out);
    if (value.isInt()) {
        out.type = NPVariantType_Int32;
        out.value.intValue = static_cast<int>(value);
    } else if (value.isBool()) {
        out.type = NPVariantType_Bool;
        out.value.boolValue = static_cast<bool>(value);
    } else if (value.isDouble()) {
        out.type = NPVariantType_Double;
        out.value.doubleValue = static_cast<double>(value);
    } else if (value.isString()) {
        juce::String text = value.toString();
        const char* utf8 = text.toRawUTF8();
        // The length counts UTF-8 bytes, not characters; the copy lives in browser memory with its
        // terminator, so the browser can free it when the variant is released.
        std::size_t length = std::strlen(utf8);
        auto* copy = static_cast<char*>(NPN_MemAlloc(static_cast<std::uint32_t>(length + 1)));
        if (!copy)
            return;
        std::memcpy(copy, utf8, length + 1);
        out.type = NPVariantType_String;
        out.value.stringValue = NPString{copy, static_cast<std::uint32_t>(length)};
    } else if (value.isObject() && !value.isArray() && instance) {
        // Each call makes a new NPObject with one reference, and whoever receives the variant owns
        // that reference.
        if (NPObject* object = CreateNPObjectForVar(instance, value)) {
            out.type = NPVariantType_Object;
            out.value.objectValue = object;
        }
    }
}
