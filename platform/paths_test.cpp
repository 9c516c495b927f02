#include "platform/paths.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/last_error.h"

namespace {

std::wstring TempPath() {
    wchar_t buffer[300];
    DWORD n = GetTempPathW(300, buffer);
    return std::wstring(buffer, n);
}

TEST(PathsTest, TempPathFromTheEnvironment) {
    const char* saved = getenv("TMPDIR");
    std::string keep = saved ? saved : "";
    struct Case {
        const char* tmpdir;
        std::wstring expected;
    } cases[] = {
        {nullptr, L"/tmp/"},
        {"", L"/tmp/"},
        {"/var/tmp", L"/var/tmp/"},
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
    setenv("TMPDIR", "/var/tmp", 1);
    wchar_t small[4];
    EXPECT_EQ(GetTempPathW(4, small), 10u);  // size needed, terminator included
    EXPECT_EQ(GetTempPathW(0, nullptr), 10u);
    char ansi[16];
    EXPECT_EQ(GetTempPathA(16, ansi), 9u);
    EXPECT_STREQ(ansi, "/var/tmp/");
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

std::wstring ModulePath(HMODULE module) {
    wchar_t buffer[4096];
    DWORD n = GetModuleFileNameW(module, buffer, 4096);
    return std::wstring(buffer, n);
}

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

TEST(PathsTest, ModuleOfAnAddressAndItsPath) {
    const std::wstring exe = Wide(std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_EQ(ModulePath(nullptr), exe);

    // Code of the executable and code of the platform library name their own files.
    MEMORY_BASIC_INFORMATION info{};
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
    EXPECT_EQ(VirtualQuery(&onStack, &info, sizeof info), 0u);
    wchar_t buffer[8];
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&onStack), buffer, 8), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A path that does not fit is cut and terminated.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 8), 8u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::wstring(buffer), exe.substr(0, 7));
}

}  // namespace
