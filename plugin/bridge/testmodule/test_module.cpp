// SPDX-License-Identifier: GPL-3.0-or-later
// A plug-in module with the bridge compiled in and a small test component, so the ActiveX tests
// can load a module by path as a container does.
#include "plugin/bridge/browser_plugin_component.h"
#include "plugin/bridge/plugin_identity.h"

namespace {

class ModuleObject : public juce::DynamicObject {
public:
    ModuleObject() {
        setMethod("echo", [](const juce::var::NativeFunctionArgs& a) {
            return a.numArguments > 0 ? a.arguments[0] : juce::var();
        });
    }
};

class ModuleComponent : public juce::BrowserPluginComponent {
public:
    juce::var GetScriptObject() override { return m_object; }

private:
    juce::var m_object{new ModuleObject()};
};

}  // namespace

const PluginIdentity& GetPluginIdentity() {
    static const PluginIdentity identity{.name = "Test Module",
                                         .description = "Test Module",
                                         .mimeType = "application/x-test-module",
                                         .clsid = "5C3E7A21-94D0-4B8F-A6E2-0D1B7C9F4E38",
                                         .progId = "Kelvane.Module",
                                         .registeredVersion = "1.2.3"};
    return identity;
}

juce::BrowserPluginComponent* CreatePluginComponent() {
    return new ModuleComponent();
}
