// What the bridge needs of the deliverable it is compiled into: the identity it answers to the
// browser and the component it creates per instance. Each plug-in defines both functions.
#pragma once

namespace juce {
class BrowserPluginComponent;
}

struct PluginIdentity {
    const char* name;         // UTF-8; the browser receives it in code page 1251
    const char* description;  // likewise
    const char* mimeType;
};

const PluginIdentity& GetPluginIdentity();
// A new component owned by the caller; it creates its scriptable object.
juce::BrowserPluginComponent* CreatePluginComponent();
