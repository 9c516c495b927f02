// SPDX-License-Identifier: GPL-3.0-or-later
// The registry file as the state root holds it, with arbitrary content, and the journal of
// changes that follows a file: reading never crashes, and a registry that reads is written back
// in a form that reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry.h"

namespace {

std::string Setup() {
    static std::string file = [] {
        std::string root = (std::filesystem::temp_directory_path() / "kv-registry-fuzz").string();
        ::setenv("KELVANE_HOME", root.c_str(), 1);
        std::filesystem::create_directories(root + "/registry");
        return root + "/registry/registry.dat";
    }();
    return file;
}

// Walks a few levels of keys and values.
void Walk(HKEY key, int depth) {
    for (DWORD i = 0; i < 64; ++i) {
        wchar_t name[300];
        DWORD cch = 300, type = 0, size = 0;
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
    }
    if (depth == 0)
        return;
    for (DWORD i = 0; i < 64; ++i) {
        wchar_t name[300];
        DWORD cch = 300;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            Walk(sub, depth - 1);
            RegCloseKey(sub);
        }
    }
}

// Replaced as a writer replaces it (a new file renamed over the old one), so that the registry
// sees a changed file even when the input's size and first line are the same.
void Replace(const std::string& file, const std::string& text) {
    std::ofstream(file + ".new", std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    std::filesystem::rename(file + ".new", file);
}

// Reads the registry the files hold and writes a key; false when it does not read.
bool ReadAndWrite() {
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return false;
    Walk(root, 3);
    RegCloseKey(root);
    HKEY added = nullptr;
    if (RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Fuzz", &added) != ERROR_SUCCESS)
        std::abort();
    RegCloseKey(added);
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Fuzz", 0, KEY_READ, &added) != ERROR_SUCCESS)
        std::abort();  // what was written must read again
    RegCloseKey(added);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = Setup();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::filesystem::remove(file.substr(0, file.size() - 4) + ".jnl");
    Replace(file, input);
    ReadAndWrite();
    // The input as the records of a journal that follows a file of its mark.
    const std::string mark = "0123456789abcdef";
    Replace(file, "KVREG\t2\t" + mark + "\nK\tHKCU\nK\tHKCU\\Software\nK\tHKLM\n");
    Replace(file.substr(0, file.size() - 4) + ".jnl", "KVJNL\t1\t" + mark + "\n" + input);
    ReadAndWrite();
    return 0;
}
