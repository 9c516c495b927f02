// SPDX-License-Identifier: GPL-3.0-or-later
// Environment variables that tests change, restored when the guard goes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Remembers the variables' values (or their absence) and puts them back at the end.
class EnvGuard {
public:
    explicit EnvGuard(const std::vector<const char*>& names);
    EnvGuard(std::initializer_list<const char*> names)
        : EnvGuard(std::vector<const char*>(names)) {}
    explicit EnvGuard(const char* name) : EnvGuard({name}) {}
    template <std::size_t N>
    explicit EnvGuard(const char* const (&names)[N])
        : EnvGuard(std::vector<const char*>(names, names + N)) {}
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);

private:
    EnvGuard guard_;
};

// CI runs with CI=true: there every tool and service a test needs is installed.
bool InCi();

}  // namespace kvtest

// Leaves a test whose tool or service is missing: a skip on a developer's machine, a failure
// in CI, where a skipped test would pass unseen. For a gtest test body.
#define KV_SKIP_UNLESS_CI(why)                                    \
    do {                                                          \
        if (kvtest::InCi())                                       \
            GTEST_FAIL() << "missing in CI (CI=true): " << (why); \
        else                                                      \
            GTEST_SKIP() << (why);                                \
    } while (false)
