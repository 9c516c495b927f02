// SPDX-License-Identifier: GPL-3.0-or-later
// The two directions of scripting through NPAPI: the NPObject the browser receives for the
// plug-in's scriptable object, the DynamicObject the plug-in sees for a page's object, and the
// value conversions between NPVariant and juce::var.
#pragma once

#include <juce_core/juce_core.h>

#include "plugin/bridge/npapi.h"

class NPObjectWrappingDynamicObject : public NPObject {
public:
    explicit NPObjectWrappingDynamicObject(NPP instance);
    virtual ~NPObjectWrappingDynamicObject();

    NPP m_instance;
    juce::var m_object;
};

class DynamicObjectWrappingNPObject : public juce::DynamicObject {
public:
    // Retains the page's object for as long as the wrapper lives.
    DynamicObjectWrappingNPObject(NPP instance, NPObject* object);
    ~DynamicObjectWrappingNPObject() override;

    bool hasProperty(const juce::Identifier& name) const override;
    const juce::var& getProperty(const juce::Identifier& name) const override;
    void setProperty(const juce::Identifier& name, const juce::var& value) override;
    void removeProperty(const juce::Identifier& name) override;
    bool hasMethod(const juce::Identifier& name) const override;
    juce::var invokeMethod(juce::Identifier name,
                           const juce::var::NativeFunctionArgs& args) override;

    NPObject* GetNPObject() const { return m_object; }

private:
    NPP m_instance;
    NPObject* m_object;
    // getProperty answers a reference; the last value read lives here.
    mutable juce::var m_lastRead;
};

// A new NPObject (one reference, the caller's) for the value; null when the browser made none.
NPObject* CreateNPObjectForVar(NPP instance, const juce::var& value);

juce::var NPVariantToVar(const NPVariant& value, NPP instance);
// Strings land in NPN_MemAlloc memory and objects carry a reference: the receiver releases
// the variant with NPN_ReleaseVariantValue.
void VarToNPVariant(const juce::var& value, NPP instance, NPVariant& out);
