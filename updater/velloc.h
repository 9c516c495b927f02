// SPDX-License-Identifier: GPL-3.0-or-later
// The updater's component and its scriptable object: one per plug-in instance of Dunvar. The
// object carries getVersion, canUpdate and doIt, one per row of its method table (velloc.cpp);
// every call answers a new script object.
#pragma once

#include "plugin/bridge/browser_plugin_component.h"

class Velloc : public ScriptObjectComponent {
public:
    class VellocBrowserObject;

    Velloc();
};

class Velloc::VellocBrowserObject : public juce::DynamicObject {
public:
    explicit VellocBrowserObject(Velloc& owner);

private:
    [[maybe_unused]] Velloc& m_owner;
};
