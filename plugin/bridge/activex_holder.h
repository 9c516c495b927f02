// SPDX-License-Identifier: GPL-3.0-or-later
// The component the control places in the in-place site's window: it owns the deliverable's
// component as its only child.
#pragma once

#include <memory>

#include "platform/com.h"
#include "platform/window.h"
#include "plugin/bridge/browser_plugin_component.h"

class AXBrowserPluginHolderComponent : public juce::Component {
public:
    AXBrowserPluginHolderComponent();  // creates the child, which may throw
    ~AXBrowserPluginHolderComponent() override;

    // Moves into the site's window (null detaches) and tells the site it is active.
    void AttachToSite(IOleInPlaceSite* site);

    juce::BrowserPluginComponent* GetChild() const { return m_child.get(); }
    HWND GetWindow() const { return m_window; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    std::unique_ptr<juce::BrowserPluginComponent> m_child;
    HWND m_window = nullptr;
};
