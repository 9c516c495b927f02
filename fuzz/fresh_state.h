// SPDX-License-Identifier: GPL-3.0-or-later
// Test support for the fuzz targets that run the signing service with crypto.so loaded: a
// fresh folder of this run becomes the working directory, the state root, HOME and TMPDIR;
// without a display every dialog answers as cancelled. The service is made once and lives for
// the whole run, as in Tarvel.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "foundation/log.h"
#include "signing/crypto_dll.h"
#include "signing/velloc_impl.h"
#include "testing/temp_dir.h"

namespace kvtest {

// A fresh folder "<prefix>-XXXXXX" in the temporary folder; aborts when none results.
inline void UseFreshState(const std::string& prefix) {
    const std::string made = MakeTempDir(prefix);
    const char* dir = made.c_str();
    if (made.empty() || chdir(dir) != 0)
        std::abort();
    setenv("KELVANE_HOME", (std::string(dir) + "/state").c_str(), 1);
    setenv("HOME", dir, 1);
    setenv("TMPDIR", dir, 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("OPENSSL_CONF");
}

// Aborts unless the service that was just built found crypto.so beside the fuzz target.
inline void RequireLibrary() {
    if (CCryptoDll::Module() == nullptr) {
        std::fprintf(stderr, "crypto.so did not load from beside the fuzz target\n");
        std::abort();
    }
}

// The service of the run, with its log.
struct FuzzService {
    CLog log{"Tarvel"};
    CVellocImpl impl{&log};
};

inline FuzzService& TheService() {
    static FuzzService* service = new FuzzService();  // lives for the whole run
    return *service;
}

// LLVMFuzzerInitialize of every target that runs the service: the fresh state, then the service,
// which must have loaded crypto.so.
inline void StartService(const std::string& prefix) {
    UseFreshState(prefix);
    TheService();
    RequireLibrary();
}

}  // namespace kvtest
