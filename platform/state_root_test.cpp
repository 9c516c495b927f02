#include "platform/state_root.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/registry.h"

namespace {

using namespace kv::platform;
using kv::platform::testing::FreshStateRoot;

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
    for (const std::string& d : {fresh.root(), fresh.root() + "/stores", dir})
        EXPECT_EQ(std::filesystem::status(d).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << d;
}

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
        EXPECT_EQ(std::count(read.begin(), read.end(), read[0]), static_cast<long>(size)) << round;
    }
    RegCloseKey(key);
}

}  // namespace
