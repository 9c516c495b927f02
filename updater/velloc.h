// The updater's component and its scriptable object: one per plug-in instance of Dunvar. The
// object carries getVersion, canUpdate and doIt; every call answers a new script object.
#pragma once

#include "plugin/bridge/browser_plugin_component.h"

class Velloc : public juce::BrowserPluginComponent {
public:
    class VellocBrowserObject;

    Velloc();
    ~Velloc() override;

    juce::var GetScriptObject() override;

private:
    juce::var m_object;
};

class Velloc::VellocBrowserObject : public juce::DynamicObject {
public:
    explicit VellocBrowserObject(Velloc& owner);

private:
    using Args = juce::var::NativeFunctionArgs;

    juce::var getVersion(const Args& args);
    juce::var canUpdate(const Args& args);
    juce::var doIt(const Args& args);

    Velloc& m_owner;
};
