// SPDX-License-Identifier: GPL-3.0-or-later
// A program of the test's own (a shell script, e.g. a scripted zenity) found first on PATH.
#pragma once

#include <string>

#include "testing/env_guard.h"

namespace kvtest {

// Writes `script` as the executable folder/name and puts folder first on PATH, with DISPLAY
// set so that the system starts its dialog program; PATH and DISPLAY are as before once the
// object goes.
class ScriptOnPath {
public:
    ScriptOnPath(const std::string& folder, const std::string& name, const std::string& script,
                 const std::string& display);
    ScriptOnPath(const ScriptOnPath&) = delete;
    ScriptOnPath& operator=(const ScriptOnPath&) = delete;

    const std::string& file() const { return file_; }

private:
    EnvGuard env_{"PATH", "DISPLAY"};
    std::string file_;
};

}  // namespace kvtest
