// SPDX-License-Identifier: GPL-3.0-or-later
// Fresh temporary folders for tests, fuzz targets and benchmarks.
#pragma once

#include <filesystem>
#include <string>

namespace kvtest {

// A fresh folder "<prefix>-XXXXXX" under the temporary folder ($TMPDIR or /tmp); empty when
// none could be made.
std::string MakeTempDir(const std::string& prefix);
// The same under parent: for what outlives a test that points $TMPDIR at its own folder.
std::string MakeTempDir(const std::string& prefix, const std::filesystem::path& parent);

// A fresh folder removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace kvtest
