// The component each plug-in deliverable places in the browser's window; Debian's JUCE has no
// BrowserPluginComponent, so the bridge declares it.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace juce {

class BrowserPluginComponent : public Component {
public:
    BrowserPluginComponent() = default;
    ~BrowserPluginComponent() override = default;

    // The scriptable object (a DynamicObject) that the browser's scripts call.
    virtual var GetScriptObject() = 0;
};

}  // namespace juce
