// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kvtest {

std::string MakeTempDir(const std::string& prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    return MakeTempDir(prefix, base);
}

std::string MakeTempDir(const std::string& prefix, const std::filesystem::path& parent) {
    const std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    const char* made = ::mkdtemp(buffer.data());
    return made != nullptr ? std::string(made) : std::string();
}

TempDir::TempDir(const std::string& prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

}  // namespace kvtest
