// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/state_root.h"

#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.h"

namespace kvtest {

FreshStateRoot::FreshStateRoot() : dir_(MakeTempDir("kvps")), root_(dir_ + "/home") {
    ::setenv("KELVANE_HOME", root_.c_str(), 1);
}

FreshStateRoot::~FreshStateRoot() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace kvtest
