// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/last_error.h"
#include "platform/state_root.h"
#include "testing/files.h"
#include "testing/state_root.h"

namespace {

using kvtest::FreshStateRoot;
using kvtest::ReadFile;
using kvtest::WriteFile;

TEST(SplitCommandLine, WindowsArgumentRules) {
    struct Case {
        const wchar_t* text;
        std::vector<std::wstring> args;
    };
    const Case cases[] = {
        {L"", {}},
        {L"  a  b\tc ", {L"a", L"b", L"c"}},
        {L"/i \"C:\\my dir\\setup.msi\"", {L"/i", L"C:\\my dir\\setup.msi"}},
        {L"a\\\\b", {L"a\\\\b"}},
        {L"\"a\\\"b\"", {L"a\"b"}},
        {L"\"a\\\\\" b", {L"a\\", L"b"}},
        {L"\"a\"\"b\"", {L"a\"b"}},
        {L"x\"y z\"w", {L"xy zw"}},
        {L"\"\"", {L""}},
        {L"; rm -rf $HOME `id`", {L";", L"rm", L"-rf", L"$HOME", L"`id`"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::platform::SplitCommandLine(c.text), c.args) << "[" << c.args.size() << "]";
}

// Polls up to 500 times at 20 ms, about ten seconds in all. The started program runs detached, so
// the file it writes can appear only after ShellExecuteExW returns.
bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::exists(path);
}

TEST(ShellExecuteExW, StartsByArgumentVectorNeverThroughAShell) {
    FreshStateRoot state;
    const std::string dir = state.scratch();
    const std::string out = dir + "/out";
    // The name carries a $(...) substitution, and mode 0600 leaves it without execute permission.
    // The run therefore shows that no shell reads the name (no shell-ran file appears) and that
    // the caller's own file is still started.
    const std::string program = dir + "/prog $(touch shell-ran)";
    WriteFile(program, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out + "'\n");
    ::chmod(program.c_str(), 0600);
    std::wstring file = kv::platform::Utf8ToUtf16(program);

    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.lpParameters = L"a \"b c\" ; $HOME `id`";
    info.nShow = SW_SHOW;
    ASSERT_TRUE(ShellExecuteExW(&info));
    ASSERT_NE(info.hProcess, nullptr);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    ASSERT_TRUE(WaitForFile(out));
    EXPECT_EQ(ReadFile(out), "a|b c|;|$HOME|`id`|");
    EXPECT_FALSE(std::filesystem::exists("shell-ran"));
    // hInstApp above 32 marks success; the SE_ERR codes used on failure stay below 33.
    EXPECT_GT(reinterpret_cast<intptr_t>(info.hInstApp), 32);

    SHELLEXECUTEINFOW missing{};
    missing.cbSize = sizeof missing;
    std::wstring absent = kv::platform::Utf8ToUtf16(dir + "/absent");
    missing.lpFile = absent.c_str();
    EXPECT_FALSE(ShellExecuteExW(&missing));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(reinterpret_cast<intptr_t>(missing.hInstApp), SE_ERR_FNF);

    // Reuses the working call's fields with only the verb changed, and clears the handle already
    // closed above.
    SHELLEXECUTEINFOW print = info;
    print.lpVerb = L"print";
    print.hProcess = nullptr;
    EXPECT_FALSE(ShellExecuteExW(&print));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_ASSOCIATION));

    // A folder given as lpFile is not a program to start, so the call must fail.
    SHELLEXECUTEINFOW folder = missing;
    std::wstring folderPath = kv::platform::Utf8ToUtf16(dir);
    folder.lpFile = folderPath.c_str();
    EXPECT_FALSE(ShellExecuteExW(&folder));
}

}  // namespace
