// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/velloc.h"

#include "plugin/bridge/plugin_identity.h"
#include "plugin/bridge/version_resource.h"

KV_IDENTITY_VERSION_RESOURCE(kMirelkIdentity);

const PluginIdentity& GetPluginIdentity() {
    return kMirelkIdentity;
}

juce::BrowserPluginComponent* CreatePluginComponent() {
    return new Velloc();
}

Velloc::Velloc() {
    // Wrapping the new object in a var hands it to the var's reference counting, which then keeps
    // it alive.
    m_object = juce::var(new VellocBrowserObject());
}
