// SPDX-License-Identifier: GPL-3.0-or-later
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

// The component of both deliverables: it shows nothing of its own and holds one scriptable
// object, which the deriving class creates in its constructor.
class ScriptObjectComponent : public juce::BrowserPluginComponent {
public:
    juce::var GetScriptObject() override { return m_object; }

protected:
    juce::var m_object;
};
