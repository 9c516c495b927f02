// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/holder_component.h"

#include "plugin/bridge/plugin_identity.h"

BrowserPluginHolderComponent::BrowserPluginHolderComponent(void* instance)
    : m_instance(instance), m_child(CreatePluginComponent()) {
    setOpaque(true);
    setWantsKeyboardFocus(false);
    addAndMakeVisible(m_child.get());
}

BrowserPluginHolderComponent::~BrowserPluginHolderComponent() {
    // Detaching first restores the window's own procedure and clears its user-data slot, so no
    // later message reaches HolderWindowProc with a pointer to this deleted holder.
    SetWindow(nullptr, 0, 0);
    removeChildComponent(m_child.get());
    m_child.reset();
}

void BrowserPluginHolderComponent::SetWindow(HWND window, int width, int height) {
    if (window == m_window)
        return;
    // Detach always runs before the new window is stored, so at most one window carries this
    // holder's procedure; a null window stops here, already detached.
    Detach();
    m_window = window;
    if (!window)
        return;
    // With no display there is no window to join; scripting works all the same.
    if (!IsWindow(window))
        return;
    addToDesktop(0, reinterpret_cast<void*>(XWindowFromHwnd(window)));
    setVisible(true);
    // The saved procedure is what Detach puts back later, and the user-data slot set next is what
    // HolderWindowProc reads to find this holder.
    m_savedProcedure =
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&HolderWindowProc));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ResizeToParentWindow(width, height);
}

void BrowserPluginHolderComponent::Detach() {
    if (!m_window)
        return;
    if (isOnDesktop())
        removeFromDesktop();
    setVisible(false);
    // The slots are the layer's, not the window's: clear them even for a window that is gone,
    // so a later window with the same id never reaches this holder.
    if (GetWindowLongPtrW(m_window, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this)) {
        SetWindowLongPtrW(m_window, GWLP_WNDPROC, m_savedProcedure);
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    }
    m_savedProcedure = 0;
    m_window = nullptr;
}

void BrowserPluginHolderComponent::ResizeToParentWindow(int width, int height) {
    RECT rect{};
    if (!m_window || !GetWindowRect(m_window, &rect))
        return;
    // A window with no width or height yet is sized to the values given: an empty rect with 300 by
    // 200 moves the window to 300 by 200. Otherwise the window's own size wins and the arguments
    // are ignored. The window procedure passes 0, 0, so there only a window that already has a
    // size changes the bounds.
    if (rect.right - rect.left == 0 || rect.bottom - rect.top == 0) {
        MoveWindow(m_window, rect.left, rect.top, width, height, TRUE);
    } else {
        width = rect.right - rect.left;
        height = rect.bottom - rect.top;
    }
    setBounds(0, 0, width, height);
}

void BrowserPluginHolderComponent::paint(juce::Graphics& g) {
    // An opaque child covers the whole holder once resized has run, so filling behind it is
    // skipped; otherwise the area is filled opaque white.
    if (m_child && m_child->isOpaque())
        return;
    g.fillAll(juce::Colour(0xFFFFFFFFu));
}

void BrowserPluginHolderComponent::resized() {
    if (m_child)
        m_child->setBounds(getLocalBounds());
}

LRESULT HolderWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // Beginning and ending the paint validates the update region without drawing anything, so
        // the message is not sent again for the same region.
        case WM_PAINT: {
            PAINTSTRUCT paint;
            BeginPaint(hwnd, &paint);
            EndPaint(hwnd, &paint);
            return 0;
        }
        case WM_ERASEBKGND:
            // Returning nonzero reports the background as erased, so nothing is painted over the
            // component.
            return 1;
        case WM_WINDOWPOSCHANGING:
        case WM_WINDOWPOSCHANGED:
            // Each move or resize of the window resizes the holder found through the user-data
            // slot; a zero slot skips the resize, and the message still goes on to the default
            // procedure.
            if (auto* holder = reinterpret_cast<BrowserPluginHolderComponent*>(
                    GetWindowLongPtrW(hwnd, GWLP_USERDATA)))
                holder->ResizeToParentWindow(0, 0);
            return DefWindowProcW(hwnd, message, wParam, lParam);
        default:
            return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}
