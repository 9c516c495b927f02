// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/last_error.h"
#include "testing/state_root.h"

namespace {

TEST(NamedMutex, ExistsWhileAHandleIsOpen) {
    kvtest::FreshStateRoot state;
    ::setenv("KELVANE_GLOBAL", (state.scratch() + "/global").c_str(), 1);
    for (const wchar_t* name : {L"Updater", L"Global\\Updater", L"Local\\Odd name\\x"}) {
        // Nothing exists at the start; the third name is refused outright because of the backslash
        // after its prefix.
        EXPECT_EQ(OpenMutexW(READ_CONTROL, FALSE, name), nullptr);
    }
    HANDLE first = CreateMutexW(nullptr, FALSE, L"Updater");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    // Stripping "Local\\" maps this name to the same Updater file, and the first handle's lock
    // makes this call answer ERROR_ALREADY_EXISTS.
    HANDLE second = CreateMutexW(nullptr, FALSE, L"Local\\Updater");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "Local\\ is the same";
    EXPECT_EQ(OpenMutexW(READ_CONTROL, FALSE, L"updater"), nullptr) << "names keep their case";
    // A "Global\\" name resolves to the global folder, so it does not find the local Updater.
    EXPECT_EQ(OpenMutexW(READ_CONTROL, FALSE, L"Global\\Updater"), nullptr) << "another place";
    HANDLE opened = OpenMutexW(READ_CONTROL, FALSE, L"Updater");
    ASSERT_NE(opened, nullptr);
    // Closing both creating handles still leaves the lock held by the opened handle, so the mutex
    // survives.
    CloseHandle(first);
    CloseHandle(second);
    HANDLE still = OpenMutexW(READ_CONTROL, FALSE, L"Updater");
    EXPECT_NE(still, nullptr) << "the opened handle keeps it";
    CloseHandle(still);
    CloseHandle(opened);
    // Once the last handle is closed the file is still there but unlocked, so OpenMutexW fails.
    EXPECT_EQ(OpenMutexW(READ_CONTROL, FALSE, L"Updater"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The '/' and '.' characters are escaped, so this name is one file in the global folder and
    // does not walk out of it.
    HANDLE global = CreateMutexW(nullptr, FALSE, L"Global\\Sorvia GC/../x");
    ASSERT_NE(global, nullptr);
    HANDLE again = OpenMutexW(READ_CONTROL, FALSE, L"Global\\Sorvia GC/../x");
    EXPECT_NE(again, nullptr);
    CloseHandle(again);
    CloseHandle(global);
    // A backslash after the prefix is refused.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, L"Global\\a\\b"), nullptr);
    ::unsetenv("KELVANE_GLOBAL");
}

// A link in a mutex file's place is never followed: it neither creates its target nor stands
// for the mutex it points at.
TEST(NamedMutex, LinksInTheMutexFolderAreNotFollowed) {
    kvtest::FreshStateRoot state;
    HANDLE real = CreateMutexW(nullptr, FALSE, L"Real");
    ASSERT_NE(real, nullptr);
    // Local mutexes sit in a mutexes folder under the state root, with the encoded name plus
    // ".mutex".
    const std::string folder = state.root() + "/mutexes";
    ASSERT_TRUE(std::filesystem::exists(folder + "/Real.mutex"));
    std::filesystem::create_symlink(folder + "/Real.mutex", folder + "/Alias.mutex");
    // The link points at a held mutex file, yet O_NOFOLLOW makes opening it fail.
    EXPECT_EQ(OpenMutexW(READ_CONTROL, FALSE, L"Alias"), nullptr);
    const std::string made = state.scratch() + "/made";
    std::filesystem::create_symlink(made, folder + "/Dangling.mutex");
    // O_CREAT together with O_NOFOLLOW fails on the dangling link, so the "made" target is never
    // created.
    HANDLE dangling = CreateMutexW(nullptr, FALSE, L"Dangling");
    EXPECT_EQ(dangling, nullptr);
    if (dangling != nullptr)
        CloseHandle(dangling);
    EXPECT_FALSE(std::filesystem::exists(made));
    CloseHandle(real);
}

}  // namespace
