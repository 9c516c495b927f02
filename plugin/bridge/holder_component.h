// SPDX-License-Identifier: GPL-3.0-or-later
// The component the bridge places in the browser's window: it owns the deliverable's component
// as its only child and follows the window's size. Shared by the NPAPI and ActiveX bridges.
#pragma once

#include <memory>

#include "platform/window.h"
#include "plugin/bridge/browser_plugin_component.h"

class BrowserPluginHolderComponent : public juce::Component {
public:
    // instance: the NPP (or the control) the holder serves; the child is created here.
    explicit BrowserPluginHolderComponent(void* instance);
    ~BrowserPluginHolderComponent() override;

    // Attaches to the browser's window, or detaches for null; the same window does nothing.
    void SetWindow(HWND window, int width, int height);
    void ResizeToParentWindow(int width, int height);

    juce::BrowserPluginComponent* GetChild() const { return m_child.get(); }
    HWND GetWindow() const { return m_window; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void Detach();

    void* m_instance;
    std::unique_ptr<juce::BrowserPluginComponent> m_child;
    HWND m_window = nullptr;
    LONG_PTR m_savedProcedure = 0;
};

LRESULT HolderWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
