// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/files.h"

#include <fstream>
#include <iterator>

namespace kvtest {

// Reads and writes whole files in binary mode, so bytes pass through unchanged with no newline
// translation. A file that cannot be opened reads as empty, and write failures are not reported.
// WriteFile truncates first, so the file holds exactly the given bytes afterwards. The byte-vector
// forms convert through std::string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& path) {
    const std::string bytes = ReadFile(path);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace kvtest
