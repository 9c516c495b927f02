// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/paths.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/last_error.h"
#include "testing/temp_dir.h"

namespace {

// On failure GetTempPathW answers 0, and the string is then empty.
std::wstring TempPath() {
    wchar_t buffer[300];
    DWORD n = GetTempPathW(300, buffer);
    return std::wstring(buffer, n);
}

TEST(PathsTest, TempPathFromTheEnvironment) {
    const char* saved = getenv("TMPDIR");
    std::string keep = saved ? saved : "";
    const char* savedRuntime = getenv("XDG_RUNTIME_DIR");
    std::string keepRuntime = savedRuntime ? savedRuntime : "";
    // With $XDG_RUNTIME_DIR unset, leaving out $TMPDIR falls back to the per-uid folder in /tmp.
    unsetenv("XDG_RUNTIME_DIR");
    // Without TMPDIR each user has a folder of their own, never the shared /tmp.
    std::wstring own = L"/tmp/kelvane-" + std::to_wstring(geteuid()) + L"/";
    struct Case {
        const char* tmpdir;
        std::wstring expected;
    } cases[] = {
        {nullptr, own},
        {"", own},
        {"/kv/none", L"/kv/none/"},
        {"/x/y/", L"/x/y/"},
        {"/t/\xD0\x96", std::wstring(L"/t/") + wchar_t(0x0416) + L"/"},
    };
    for (const Case& c : cases) {
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        EXPECT_EQ(TempPath(), c.expected);
    }
    setenv("TMPDIR", "/kv/none", 1);
    wchar_t small[4];
    // "/kv/none/" has 9 characters, so 4 is too small and the answer is 9 plus the terminator.
    EXPECT_EQ(GetTempPathW(4, small), 10u);  // size needed, terminator included
    // A null buffer with a length of 0 is a plain size query.
    EXPECT_EQ(GetTempPathW(0, nullptr), 10u);
    char ansi[16];
    // The A form answers the length without the terminator, just like the W form.
    EXPECT_EQ(GetTempPathA(16, ansi), 9u);
    EXPECT_STREQ(ansi, "/kv/none/");
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
    if (savedRuntime)
        setenv("XDG_RUNTIME_DIR", keepRuntime.c_str(), 1);
}

// A $TMPDIR everyone may write to is shared: the user's folder is a private one inside it,
// refused when it is a link or someone else's.
TEST(PathsTest, SharedTmpdirGetsAFolderOfTheUser) {
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    const std::string shared = kvtest::MakeTempDir("kvshared");
    // Making the folder world-writable is what causes a private subfolder to be made inside it.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string own = shared + "/kelvane-" + std::to_string(geteuid());
    // The trailing slash is stripped first, so both spellings lead to the same subfolder.
    for (const std::string& spelled : {shared, shared + "/"}) {
        setenv("TMPDIR", spelled.c_str(), 1);
        EXPECT_EQ(TempPath(), std::wstring(own.begin(), own.end()) + L"/");
    }
    struct stat st {};
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A private $TMPDIR is the folder itself.
    ASSERT_EQ(chmod(shared.c_str(), 0700), 0);
    EXPECT_EQ(TempPath(), std::wstring(shared.begin(), shared.end()) + L"/");
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);

    wchar_t buffer[300];
    std::filesystem::remove(own);
    // A link in the subfolder's place is refused because lstat sees the link itself.
    std::filesystem::create_directory_symlink("/tmp", own);
    SetLastError(0);
    EXPECT_EQ(GetTempPathW(300, buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::filesystem::remove(own);
    // Only root can give the folder to another uid, so this check runs only as root.
    if (geteuid() == 0) {
        std::filesystem::create_directory(own);
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
        EXPECT_EQ(GetTempPathW(300, buffer), 0u);  // not root's own
    }
    std::filesystem::remove_all(shared);
    if (!saved.empty())
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// The per-user folder without TMPDIR: made owner-only, and refused when it is a link or
// someone else's (then there is no temporary folder rather than a shared one).
TEST(PathsTest, TempFolderOfTheUserWithoutTmpdir) {
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    std::string savedRuntime = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";
    std::string runtime = kvtest::MakeTempDir("kvpaths");
    unsetenv("TMPDIR");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // The private folder is "kelvane" inside the runtime folder, made owner-only.
    EXPECT_EQ(TempPath(), std::wstring(runtime.begin(), runtime.end()) + L"/kelvane/");
    struct stat st {};
    ASSERT_EQ(lstat((runtime + "/kelvane").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::filesystem::remove(runtime + "/kelvane");
    // A link in place of the runtime subfolder is refused just like one in $TMPDIR.
    std::filesystem::create_directory_symlink("/tmp", runtime + "/kelvane");
    SetLastError(0);
    wchar_t buffer[300];
    EXPECT_EQ(GetTempPathW(300, buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::filesystem::remove(runtime + "/kelvane");

    // Two users, two folders: a child as another user gets its own.
    if (geteuid() == 0) {
        std::filesystem::create_directory(runtime + "/kelvane");
        ASSERT_EQ(chown((runtime + "/kelvane").c_str(), 65534, 65534), 0);
        // Mode 0711 lets the other uid pass through the runtime folder to reach its own subfolder.
        ASSERT_EQ(chmod(runtime.c_str(), 0711), 0);
        EXPECT_EQ(GetTempPathW(300, buffer), 0u);  // not root's own
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // After setuid the child owns the folder, so OwnFolder accepts it. Exit 100 means setuid
        // failed, and 1 means the path did not match.
        if (pid == 0) {
            if (setuid(65534) != 0)
                _exit(100);
            _exit(TempPath() == std::wstring(runtime.begin(), runtime.end()) + L"/kelvane/" ? 0
                                                                                            : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::filesystem::remove_all(runtime);
    if (!saved.empty())
        setenv("TMPDIR", saved.c_str(), 1);
    if (!savedRuntime.empty())
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// The answer's length is taken as it stands, so a cut-short path shows as its first 4095
// characters.
std::wstring ModulePath(HMODULE module) {
    wchar_t buffer[4096];
    DWORD n = GetModuleFileNameW(module, buffer, 4096);
    return std::wstring(buffer, n);
}

// The string is widened byte by byte, which is right only for ASCII paths.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

TEST(PathsTest, ModuleOfAnAddressAndItsPath) {
    const std::wstring exe = Wide(std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(ModulePath(nullptr), exe);

    // Code of the executable and code of the platform library name their own files.
    MEMORY_BASIC_INFORMATION info{};
    // A function in the test binary lies in the executable, so the AllocationBase that
    // VirtualQuery reports maps back to the executable's path.
    ASSERT_EQ(VirtualQuery(reinterpret_cast<LPCVOID>(&ModulePath), &info, sizeof info),
              sizeof info);
    EXPECT_EQ(ModulePath(static_cast<HMODULE>(info.AllocationBase)), exe);
    ASSERT_NE(VirtualQuery(reinterpret_cast<LPCVOID>(&GetTempPathW), &info, sizeof info), 0u);
    std::wstring platform = ModulePath(static_cast<HMODULE>(info.AllocationBase));
    EXPECT_NE(platform.find(L"libkvplatform.so"), std::wstring::npos);

    // A loader handle works too.
    void* handle = dlopen("libkvplatform.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(ModulePath(static_cast<HMODULE>(handle)), platform);
    dlclose(handle);

    int onStack = 0;
    // A stack address lies in no loaded module, so VirtualQuery refuses it.
    EXPECT_EQ(VirtualQuery(&onStack, &info, sizeof info), 0u);
    wchar_t buffer[8];
    // Used as a module handle, the stack address matches no base address and no loader handle.
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&onStack), buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A path that does not fit is cut and terminated.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 8), 8u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(buffer), exe.substr(0, 7));
}

}  // namespace
