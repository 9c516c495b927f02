// SPDX-License-Identifier: GPL-3.0-or-later
// The signing plug-in's component and its scriptable object: one per plug-in instance. The
// object owns the instance's log and signing service and carries the script methods, one per
// row of the method table (plugin/script_methods.h).
#pragma once

#include "plugin/bridge/browser_plugin_component.h"

class CLog;
class CVellocImpl;

class Velloc : public ScriptObjectComponent {
public:
    class VellocBrowserObject;

    Velloc();
};

class Velloc::VellocBrowserObject : public juce::DynamicObject {
public:
    VellocBrowserObject();
    ~VellocBrowserObject() override;

private:
    CVellocImpl* m_pImpl = nullptr;  // owned
    CLog* m_pLog = nullptr;          // owned
};
