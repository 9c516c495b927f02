// SPDX-License-Identifier: GPL-3.0-or-later
// The updater tests' world: a fresh state root, temporary folder and machine-wide folder per
// test, no proxy from the caller's environment, the test servers of testdata/servers.py on
// free ports of 127.0.0.1, and a publisher PKI made with the openssl command.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/wincrypt.h"
#include "testing/env_guard.h"
#include "testing/files.h"
#include "testing/publisher_pki.h"
#include "testing/state_root.h"
#include "testing/temp_dir.h"
#include "testing/text.h"
#include "updater/version.h"

extern char** environ;

namespace kvtest {

inline const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                              "no_proxy",    "NO_PROXY"};

// State root, TMPDIR and KELVANE_GLOBAL in one fresh folder; proxies cleared.
class UpdaterWorld {
public:
    UpdaterWorld()
        : tmp_(state_.scratch() + "/tmp/"),
          tmpEnv_("TMPDIR", tmp_),
          globalEnv_("KELVANE_GLOBAL", state_.scratch() + "/global") {
        std::filesystem::create_directories(tmp_);
        ::chmod(tmp_.c_str(), 0700);
        for (const char* name : kProxyVariables)
            ::unsetenv(name);
    }
    const std::string& scratch() const { return state_.scratch(); }
    const std::string& tmp() const { return tmp_; }  // with its trailing '/'
    std::string downloads() const { return tmp_ + "dunvardata"; }

private:
    FreshStateRoot state_;
    std::string tmp_;
    ScopedEnv tmpEnv_, globalEnv_;
    EnvGuard proxies_{kProxyVariables};
};

// One of the test servers; it ends when this object closes its standard input.
class TestServer {
public:
    TestServer(const std::string& kind, const std::string& logFile, const std::string& root = ".") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(KV_SOURCE_DIR) + "/updater/testdata/servers.py";
        // The system's interpreter when there is one: wrappers on PATH can take seconds to start.
        const char* python =
            ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
        std::vector<std::string> args{python, script, kind, "--log", logFile, "--root", root};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, python, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~TestServer() {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::wstring wurl(const std::string& path) const {
        std::string u = url(path);
        return std::wstring(u.begin(), u.end());
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

// Registers path as the signing plug-in's COM server of the current user.
inline void RegisterSigningPlugin(const std::wstring& path) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, SigningPluginServerKey().c_str(), &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Polls until a file that a detached program writes holds a whole line: the file exists as
// soon as the shell opens it, before the line is in it.
inline bool WaitForFile(const std::string& path, int milliseconds = 10000) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        const std::string content = ReadFile(path);
        if (!content.empty() && content.back() == '\n')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace kvtest
