// SPDX-License-Identifier: GPL-3.0-or-later
// What the bridge needs of the deliverable it is compiled into: the identity it answers to the
// browser, registers and writes into its version resource, and the component it creates per
// instance. Each plug-in defines both functions.
#pragma once

namespace juce {
class BrowserPluginComponent;
}

struct PluginIdentity {
    const char* name;         // UTF-8; the browser receives it in code page 1251; ProductName
    const char* description;  // likewise; FileDescription
    const char* mimeType;
    const char* clsid = nullptr;              // without braces, capitals
    const char* progId = nullptr;             // registered with ".1" for the versioned ProgID
    const char* registeredVersion = nullptr;  // the version the registration writes
    const char* module = nullptr;             // InternalName, and with ".dll" OriginalFilename
    const char* fixedVersion = nullptr;       // a.b.c.d of the fixed file version
    const char* fileVersion = nullptr;
    const char* productVersion = nullptr;
    const char* privateBuild = nullptr;
};

// The two deliverables. The updater also reads the signing plug-in's registration.
inline constexpr PluginIdentity kMirelkIdentity{"Kelvane Velloc",
                                                "Браузерный плагин Kelvane Velloc",
                                                "application/ostrelsorvia-plugin",
                                                "6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4",
                                                "Kelvane.Velloc",
                                                "2.2.0",
                                                "Mirelk",
                                                "2.2.0.0",
                                                "2.1.0.0",
                                                "2.1.0.0",
                                                "106"};
inline constexpr PluginIdentity kDunvarIdentity{"Kelvane Velloc Updater",
                                                "Браузерный плагин обновления Sorvia",
                                                "application/ostrelupdater",
                                                "2F8D4B61-7C90-4E3A-A5B7-19D6E0C4F382",
                                                "Kelvane.Velloc_Updater",
                                                "1.0.9",
                                                "Dunvar",
                                                "1.0.9.19",
                                                "1.0.9.19",
                                                "1.0.9",
                                                "19"};

const PluginIdentity& GetPluginIdentity();
// A new component owned by the caller; it creates its scriptable object.
juce::BrowserPluginComponent* CreatePluginComponent();
