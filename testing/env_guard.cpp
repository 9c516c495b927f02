// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/env_guard.h"

#include <cstdlib>

namespace kvtest {

// Saves each named variable's value, or the fact that it is unset, when an EnvGuard is made, and
// restores it in the destructor. The destructor walks saved_ backwards, so a name listed twice
// ends with its earliest saved state. ScopedEnv builds guard_ before its body calls setenv, so the
// old value is saved first. InCi is true only when CI is exactly "true".
EnvGuard::EnvGuard(const std::vector<const char*>& names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved_.emplace_back(name,
                            value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
}

EnvGuard::~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : guard_{name} {
    ::setenv(name, value.c_str(), 1);
}

bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

}  // namespace kvtest
