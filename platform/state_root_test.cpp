// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/state_root.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/wincrypt.h"
#include "testing/files.h"
#include "testing/state_root.h"

namespace {

using namespace kv::platform;
using kvtest::FreshStateRoot;
using kvtest::ReadFile;

// StateRoot reads the environment on each call, so switching HOME and KELVANE_HOME between calls
// shows each rule. HOME is restored before the folders are made.
TEST(StateRootTest, FromTheEnvironment) {
    FreshStateRoot fresh;
    EXPECT_EQ(StateRoot(), fresh.root());
    std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", "/home/someone", 1);
    ::unsetenv("KELVANE_HOME");
    EXPECT_EQ(StateRoot(), "/home/someone/.local/share/kelvane");
    ::setenv("KELVANE_HOME", (fresh.root() + "//").c_str(), 1);
    EXPECT_EQ(StateRoot(), fresh.root());
    ::setenv("HOME", home.c_str(), 1);

    std::string dir = EnsureStateDir("stores/MY");
    EXPECT_EQ(dir, fresh.root() + "/stores/MY");
    // Every level made, the intermediate "stores" included, must be exactly 0700.
    for (const std::string& d : {fresh.root(), fresh.root() + "/stores", dir})
        EXPECT_EQ(std::filesystem::status(d).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << d;
}

// Each pair must convert both ways.
TEST(StateRootTest, Utf16AndUtf8) {
    struct Case {
        std::wstring utf16;
        std::string utf8;
    } cases[] = {
        {L"abc", "abc"},
        {L"Привет", "Привет"},
        {std::wstring{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // a surrogate pair
        {std::wstring{0x20AC}, "\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.utf16.c_str()), c.utf8);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    }
    // A lone high surrogate becomes U+FFFD while the 'a' after it is kept.
    EXPECT_EQ(Utf16ToUtf8(std::wstring{0xD800, L'a'}.c_str()),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), std::wstring{0xFFFD});            // overlong
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), (std::wstring{0xFFFD, 0xFFFD}));  // cut short
}

// A writer killed at any moment leaves the registry readable with a value it wrote.
TEST(StateRootTest, KilledWriterLeavesOldOrNewState) {
    FreshStateRoot fresh;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Kill", &key), ERROR_SUCCESS);
    std::vector<BYTE> big(64 * 1024, 0);
    ASSERT_EQ(RegSetValueExW(key, L"v", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
              ERROR_SUCCESS);
    // Each round forks a child that keeps rewriting the 64 KiB value, each time filled with a new
    // byte. The child is killed after a delay that grows from 3 ms to 20.5 ms in round 7, so the
    // kill lands at different points of a write.
    for (int round = 0; round < 8; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (BYTE n = 1;; ++n) {
                std::vector<BYTE> value(64 * 1024, n);
                RegSetValueExW(key, L"v", 0, REG_BINARY, value.data(),
                               static_cast<DWORD>(value.size()));
            }
        }
        ::usleep(3000 + round * 2500);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        DWORD size = static_cast<DWORD>(big.size());
        std::vector<BYTE> read(size);
        ASSERT_EQ(RegQueryValueExW(key, L"v", nullptr, nullptr, read.data(), &size), ERROR_SUCCESS)
            << round;
        ASSERT_EQ(size, big.size());
        // Every byte equals the first, so the value read is one whole write and never a mix of
        // two.
        EXPECT_EQ(std::count(read.begin(), read.end(), read[0]), static_cast<long>(size)) << round;
    }
    RegCloseKey(key);
}

// Links planted in the state root never decide where the layer writes or what it trusts.
TEST(StateRootTest, LinksAndForeignFoldersAreRefused) {
    FreshStateRoot fresh;
    std::string stores = EnsureStateDir("stores");
    ASSERT_FALSE(stores.empty());
    std::string elsewhere = fresh.scratch() + "/elsewhere";
    // Mode 0777 makes it a folder anyone may write.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);

    // A dangling lock link: the lock fails and its target is not created.
    ASSERT_EQ(::symlink((elsewhere + "/made").c_str(), (stores + "/.lock").c_str()), 0);
    EXPECT_FALSE(FileLock(stores + "/.lock", true).locked());
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/made"));

    // A store or a state folder that is a link into a folder anyone may write.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (stores + "/ROOT").c_str()), 0);
    // Cleared first, so the error checked next can only come from CertOpenStore.
    SetLastError(0);
    EXPECT_EQ(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT"),
        nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(::symlink(elsewhere.c_str(), (fresh.root() + "/containers").c_str()), 0);
    EXPECT_EQ(EnsureStateDir("containers"), "");
    EXPECT_TRUE(IsOwnFolder(stores));
    EXPECT_FALSE(IsOwnFolder(stores + "/ROOT"));

    // Links planted at the names of the atomic write's temporaries are never written through.
    const std::string victim = fresh.scratch() + "/victim";
    std::ofstream(victim) << "precious";
    const std::string state = stores + "/state.bin";
    // Links occupy the temporary names with counters 0 to 999 for this process. Whatever
    // WriteFileAtomic answers, the victim must keep its content.
    for (int n = 0; n < 1000; ++n) {
        const std::string tmp =
            state + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(n);
        ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
    }
    WriteFileAtomic(state, "new", 3);
    EXPECT_EQ(ReadFile(victim), "precious");

    // Another user's folder (root can make one by handing it over), and another user's root.
    if (::geteuid() == 0) {
        const std::string root = fresh.root();
        ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
        EXPECT_EQ(EnsureStateDir("keys"), "");
        EXPECT_FALSE(std::filesystem::exists(root + "/keys"));
        // The root's owner is restored before the CA case, so the refusal that follows comes from
        // the store folder alone.
        ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
        ASSERT_EQ(::mkdir((stores + "/CA").c_str(), 0700), 0);
        ASSERT_EQ(::chown((stores + "/CA").c_str(), 65534, 65534), 0);
        EXPECT_EQ(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA"),
            nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

// What a killed writer left is removed; what a running one is making stays.
TEST(StateRootTest, StaleEntriesOfDeadWritersAreRemoved) {
    FreshStateRoot fresh;
    std::string dir = EnsureStateDir("stores/MY");
    // A child that exits at once and is reaped supplies the id of a writer that no longer runs.
    pid_t dead = fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        _exit(0);
    ::waitpid(dead, nullptr, 0);
    std::string me = std::to_string(::getpid()), gone = std::to_string(dead);
    // Stale entries are made as folders, and the first gets a file inside, so removal has to
    // handle both folders and their contents.
    const std::vector<std::string> stale = {"00000000000000000001.cer.tmp." + gone + ".0",
                                            ".seq.tmp." + gone + ".12", ".new-kv-00ff-" + gone,
                                            ".old-kv-00ff-" + gone};
    // Kept are entries of the running process, a finished certificate, a name whose id part is not
    // digits and the lock file.
    const std::vector<std::string> kept = {"00000000000000000002.cer.tmp." + me + ".0",
                                           ".new-kv-00ff-" + me, "00000000000000000001.cer",
                                           "notes.tmp.x.1", ".lock"};
    for (const std::string& name : stale)
        ASSERT_EQ(::mkdir((dir + "/" + name).c_str(), 0700), 0);
    for (const std::string& name : kept)
        std::ofstream(dir + "/" + name) << "x";
    std::ofstream(dir + "/" + stale[0] + "/inner") << "x";  // a folder with a file in it
    RemoveStaleEntries(dir);
    for (const std::string& name : stale)
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;
    for (const std::string& name : kept)
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
}

}  // namespace
