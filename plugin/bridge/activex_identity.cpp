#include "plugin/bridge/activex_identity.h"

#include <cstring>

#include "plugin/bridge/plugin_identity.h"

// The two deliverables' rows of the identity table, told apart by the plug-in's name. Weak, so a
// test module with an identity of its own can define it.
__attribute__((weak)) const ActiveXIdentity& GetActiveXIdentity() {
    static const ActiveXIdentity kSigning{"6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4", "Kelvane.Velloc",
                                          "2.2.0"};
    static const ActiveXIdentity kUpdater{"2F8D4B61-7C90-4E3A-A5B7-19D6E0C4F382",
                                          "Kelvane.Velloc_Updater", "1.0.9"};
    return std::strcmp(GetPluginIdentity().name, "Kelvane Velloc Updater") == 0 ? kUpdater
                                                                                : kSigning;
}
