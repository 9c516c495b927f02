/*
 * Returns one identity, built on first call and kept for the process.
 */
#include "plugin/bridge/activex_identity.h"

const ActiveXIdentity& GetActiveXIdentity() {
    static const ActiveXIdentity identity{"6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4", "Kelvane.Velloc",
                                          "2.2.0"};
    return identity;
}
