// SPDX-License-Identifier: GPL-3.0-or-later
// A fresh state root ($KELVANE_HOME) per test, with a scratch folder for the test's own files.
#pragma once

#include <string>

#include "testing/env_guard.h"

namespace kvtest {

// Points $KELVANE_HOME at a new empty folder for the object's lifetime.
class FreshStateRoot {
public:
    FreshStateRoot();
    ~FreshStateRoot();
    FreshStateRoot(const FreshStateRoot&) = delete;
    FreshStateRoot& operator=(const FreshStateRoot&) = delete;

    const std::string& root() const { return root_; }    // $KELVANE_HOME (not made yet)
    const std::string& scratch() const { return dir_; }  // a folder for the test's own files

private:
    std::string dir_, root_;
    EnvGuard env_{"KELVANE_HOME"};
};

}  // namespace kvtest
