// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/script_on_path.h"

#include <cstdlib>
#include <filesystem>

#include "testing/files.h"

namespace kvtest {

ScriptOnPath::ScriptOnPath(const std::string& folder, const std::string& name,
                           const std::string& script, const std::string& display)
    : file_(folder + "/" + name) {
    std::filesystem::create_directories(folder);
    WriteFile(file_, script);
    // owner_all gives the owner read, write and execute, so the shell can run the script.
    std::filesystem::permissions(file_, std::filesystem::perms::owner_all);
    // The folder goes first in PATH, so the script shadows any program of the same name.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (folder + ":" + (path != nullptr ? path : "")).c_str(), 1);
    ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace kvtest
