#include "plugin/velloc.h"

#include "plugin/bridge/plugin_identity.h"
#include "plugin/bridge/version_resource.h"

KV_VERSION_RESOURCE(
    "fixed 2.2.0.0\n"
    "translation 0409 04E4\n"
    "MIMEType=application/ostrelsorvia-plugin\n"
    "ProductName=Kelvane Velloc\n"
    "FileDescription=Браузерный плагин Kelvane Velloc\n"
    "InternalName=Mirelk\n"
    "OriginalFilename=Mirelk.dll\n"
    "FileVersion=2.1.0.0\n"
    "ProductVersion=2.1.0.0\n"
    "PrivateBuild=106\n");

const PluginIdentity& GetPluginIdentity() {
    static const PluginIdentity identity{"Kelvane Velloc", "Браузерный плагин Kelvane Velloc",
                                         "application/ostrelsorvia-plugin"};
    return identity;
}

juce::BrowserPluginComponent* CreatePluginComponent() {
    return new Velloc();
}

Velloc::Velloc() {
    m_object = juce::var(new VellocBrowserObject());
}

Velloc::~Velloc() {
    m_object = juce::var();
}

juce::var Velloc::GetScriptObject() {
    return m_object;
}
