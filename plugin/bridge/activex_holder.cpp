// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/activex_holder.h"

#include "plugin/bridge/plugin_identity.h"

AXBrowserPluginHolderComponent::AXBrowserPluginHolderComponent()
    : m_child(CreatePluginComponent()) {
    setOpaque(true);
    setWantsKeyboardFocus(false);
    addAndMakeVisible(m_child.get());
}

AXBrowserPluginHolderComponent::~AXBrowserPluginHolderComponent() {
    AttachToSite(nullptr);
    removeChildComponent(m_child.get());
    m_child.reset();
}

void AXBrowserPluginHolderComponent::AttachToSite(IOleInPlaceSite* site) {
    HWND window = nullptr;
    if (site && FAILED(site->GetWindow(&window)))
        window = nullptr;
    if (window != m_window) {
        if (isOnDesktop())
            removeFromDesktop();
        setVisible(false);
        m_window = window;
        // On X11 the holder's window is made as a child of the site's window at once, which
        // is what re-parenting a top-level window and making it a child achieves elsewhere.
        // With no display there is no window to join; scripting works all the same.
        if (window && IsWindow(window)) {
            addToDesktop(0, reinterpret_cast<void*>(XWindowFromHwnd(window)));
            setVisible(true);
        }
    }
    if (site)
        site->OnInPlaceActivate();
}

void AXBrowserPluginHolderComponent::paint(juce::Graphics& g) {
    if (m_child && m_child->isOpaque())
        return;
    g.fillAll(juce::Colour(0xFFFFFFFFu));
}

void AXBrowserPluginHolderComponent::resized() {
    if (m_child)
        m_child->setBounds(getLocalBounds());
}
