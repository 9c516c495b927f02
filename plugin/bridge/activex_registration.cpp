// SPDX-License-Identifier: GPL-3.0-or-later
// Per-user registration of the control under HKEY_CURRENT_USER\Software\Classes\.
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/paths.h"
#include "platform/state_root.h"
#include "plugin/bridge/activex_module.h"
#include "plugin/bridge/plugin_identity.h"
#include "plugin/bridge/windows_registry.h"

namespace {

// Every path starts here. Under juce::WindowsRegistry a path that ends in a backslash names the
// key's default value; any other path names a value.
const juce::String kRoot = "HKEY_CURRENT_USER\\Software\\Classes\\";

struct Entry {
    juce::String path;
    juce::String value;
};

juce::String ClassKey() {
    // The class key is the identity's clsid wrapped in braces.
    return kRoot + "CLSID\\{" + GetPluginIdentity().clsid + "}";
}

// The entries in the order they are written.
std::vector<Entry> RegistrationEntries(const juce::String& modulePath) {
    const juce::String p = GetPluginIdentity().progId;
    const juce::String c = juce::String("{") + GetPluginIdentity().clsid + "}";
    const juce::String n = juce::String::fromUTF8(GetPluginIdentity().name);
    const juce::String cr = ClassKey();
    // Both the versioned ProgID p.1 and the version-independent p point to the class, and CurVer
    // links p to p.1.
    return {
        {kRoot + p + ".1\\", n},
        {kRoot + p + ".1\\CLSID\\", c},
        {kRoot + p + "\\", n},
        {kRoot + p + "\\CLSID\\", c},
        {kRoot + p + "\\CurVer\\", p + ".1"},
        {cr + "\\", n},
        {cr + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}\\", ""},
        {cr + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}\\", ""},
        {cr + "\\ProgID\\", p + ".1"},
        {cr + "\\VersionIndependentProgID\\", p},
        {cr + "\\Programmable\\", ""},
        {cr + "\\InProcServer32\\", modulePath},
        {cr + "\\InProcServer32\\ThreadingModel", "Apartment"},
        {cr + "\\Control\\", ""},
        {cr + "\\Insertable\\", ""},
        {cr + "\\ToolboxBitmap32\\", modulePath + ", 101"},
        {cr + "\\TypeLib\\", ""},
        {cr + "\\Version\\", GetPluginIdentity().registeredVersion},
    };
}

juce::String ModulePath() {
    std::wstring path(4096, L'\0');
    DWORD length =
        GetModuleFileNameW(ActiveXModuleHandle(), path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size())
        return {};
    return juce::String::fromUTF8(kv::platform::Utf16ToUtf8(path.data(), length).c_str());
}

}  // namespace

KV_COM_EXPORT DllRegisterServer() {
    try {
        const juce::String module = ModulePath();
        if (module.isEmpty())
            return SELFREG_E_CLASS;
        // The class key is deleted first, so subkeys left by an earlier registration do not
        // survive the rewrite.
        juce::WindowsRegistry::deleteKey(ClassKey());
        for (const Entry& entry : RegistrationEntries(module))
            juce::WindowsRegistry::setValue(entry.path, entry.value);
        // Success means the server path reads back as it was written.
        juce::String written = juce::WindowsRegistry::getValue(ClassKey() + "\\InProcServer32\\");
        return written == module ? S_OK : SELFREG_E_CLASS;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}

KV_COM_EXPORT DllUnregisterServer() {
    try {
        // The module path is empty because deletion uses only the entry paths.
        for (const Entry& entry : RegistrationEntries(juce::String()))
            juce::WindowsRegistry::deleteValue(entry.path);
        const juce::String p = GetPluginIdentity().progId;
        // Values go first, then the keys; the versioned ProgID key goes before the
        // version-independent one, and the class key goes last.
        juce::WindowsRegistry::deleteKey(kRoot + p + ".1");
        juce::WindowsRegistry::deleteKey(kRoot + p);
        juce::WindowsRegistry::deleteKey(ClassKey());
        // Removed means the class key is gone with its server entry.
        return juce::WindowsRegistry::keyExists(ClassKey()) ? SELFREG_E_CLASS : S_OK;
    } catch (...) {
        return SELFREG_E_CLASS;
    }
}
