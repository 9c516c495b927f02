// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/named_mutex.h"
#include "updater/updater_test_support.h"

namespace {

namespace fs = std::filesystem;
using kvtest::ReadFile;
using kvtest::ScopedEnv;
using kvtest::UpdaterWorld;
using kvtest::WaitForFile;
using kvtest::Wide;
using kvtest::WriteFile;

TEST(InstallerFileName, LastPathComponentWhenItIsAPlainName) {
    struct Case {
        const char* path;
        const wchar_t* name;
    };
    // "%D0%9F" stays as written, since nothing is percent-decoded. Forbidden characters in earlier
    // components do not matter, since only the last one is checked, and a backslash separates
    // components too.
    const Case cases[] = {
        {"dl/setup.exe", L"setup.exe"},
        {"setup.msi", L"setup.msi"},
        {"a/b/SETUP.EXE", L"SETUP.EXE"},
        {"dl/%D0%9F.exe", L"%D0%9F.exe"},
        {"dl/\xcf.exe", L"П.exe"},  // through the ANSI code page
        {"dl/", L""},
        {"dl/.", L""},
        {"dl/..", L""},
        {"..", L""},
        {"dl\\..\\x.exe", L"x.exe"},
        {"dl/se|t/../x.exe", L"x.exe"},
        {"dl/a|b.exe", L""},
        {"dl/x.exe?v=1", L""},
        {"dl/a\"b.msi", L""},
        {"dl/a:b.exe", L""},
        {"dl/a\tb.exe", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::wstring(InstallerFileName(c.path)), c.name) << c.path;
    // Every control character, wherever it stands in the name.
    for (int control = 1; control <= 0x7F; control = control == 0x1F ? 0x7F : control + 1) {
        const char c = static_cast<char>(control);
        for (const std::string& path :
             {std::string("dl/a") + c + "b.exe", std::string("dl/") + c + "x.exe",
              std::string("dl/x.exe") + c}) {
            EXPECT_EQ(std::wstring(InstallerFileName(path)), L"") << "control " << control;
        }
    }
}

TEST(CreateDirTree, MakesTheMissingLevelsBelowTheRoot) {
    UpdaterWorld world;
    const std::string root = world.scratch() + "/root/";
    fs::create_directories(root);
    // A path that already is a directory, the root itself included, returns 0 at once.
    EXPECT_EQ(CreateDirTree(Wide(root).c_str(), Wide(root).c_str()), 0u);
    // Both missing levels a and b are made, parent first, and end up owner-only.
    EXPECT_EQ(CreateDirTree(Wide(root + "a/b/").c_str(), Wide(root).c_str()), 0u);
    EXPECT_TRUE(fs::is_directory(root + "a/b"));
    EXPECT_EQ(fs::status(root + "a/b").permissions() & fs::perms::all, fs::perms::owner_all);
    // Case is ignored in the root comparison, as on Windows.
    EXPECT_EQ(CreateDirTree(Wide(root + "c").c_str(), Wide(world.scratch() + "/ROOT/").c_str()),
              0u);
    EXPECT_TRUE(fs::is_directory(root + "c"));
    // Nothing is made outside the root or without one.
    EXPECT_EQ(CreateDirTree(Wide(world.scratch() + "/other/x").c_str(), Wide(root).c_str()),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The outside path above fails with ERROR_FILE_NOT_FOUND, the error its attribute query left.
    // With a null root, only a nonzero result is checked.
    EXPECT_NE(CreateDirTree(Wide(root + "d").c_str(), nullptr), 0u);
    EXPECT_FALSE(fs::exists(root + "d"));
    WriteFile(root + "file", "x");
    // A file at the path: the parent exists, CreateDirectoryW fails, and its ERROR_ALREADY_EXISTS
    // is returned.
    EXPECT_EQ(CreateDirTree(Wide(root + "file").c_str(), Wide(root).c_str()),
              static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

TEST(CleanFolder, DeletesFilesAndEmptiedFoldersButKeepsInclude) {
    UpdaterWorld world;
    const std::string top = world.scratch() + "/clean";
    fs::create_directories(top + "/sub/deeper");
    // keep/include keeps keep, and through it top: neither becomes empty, so neither is removed.
    fs::create_directories(top + "/keep/include/inner");
    WriteFile(top + "/setup.exe", "x");
    WriteFile(top + "/sub/a.msi", "x");
    WriteFile(top + "/sub/deeper/b", "x");
    WriteFile(top + "/keep/include/inner/c", "x");
    WriteFile(top + "/keep/d", "x");
    // Links are removed as links; what they point at stays.
    const std::string outside = world.scratch() + "/outside";
    fs::create_directories(outside + "/dir");
    WriteFile(outside + "/file", "precious");
    WriteFile(outside + "/dir/file", "precious");
    // There are three links: one to a file outside, one to a folder outside placed in sub, and one
    // to nothing.
    fs::create_symlink(outside + "/file", top + "/link-to-file");
    fs::create_directory_symlink(outside + "/dir", top + "/sub/link-to-dir");
    fs::create_symlink(top + "/nowhere", top + "/dangling");

    EXPECT_FALSE(IsFolderEmpty(Wide(top).c_str()));
    CleanFolder(Wide(top).c_str());
    EXPECT_FALSE(fs::exists(top + "/setup.exe"));
    EXPECT_FALSE(fs::exists(top + "/sub"));
    EXPECT_FALSE(fs::exists(top + "/keep/d"));
    EXPECT_TRUE(fs::exists(top + "/keep/include/inner/c"));
    // symlink_status looks at the link itself, so these checks show that the links are gone
    // whether or not their targets exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top + "/link-to-file")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(top + "/dangling")));
    EXPECT_EQ(ReadFile(outside + "/file"), "precious");
    EXPECT_EQ(ReadFile(outside + "/dir/file"), "precious");
    EXPECT_TRUE(fs::exists(top)) << "its include folder keeps it";

    // With keep gone nothing holds top, so the second clean removes it.
    fs::remove_all(top + "/keep");
    CleanFolder(Wide(top).c_str());
    EXPECT_FALSE(fs::exists(top));
    // A missing folder cannot be listed and so counts as empty. Cleaning it again does nothing.
    EXPECT_TRUE(IsFolderEmpty(Wide(top).c_str())) << "a folder that cannot be listed";
    CleanFolder(Wide(top).c_str());  // nothing there: nothing happens
}

TEST(CleanFolder, PathsLongerThanWindowsBuffers) {
    UpdaterWorld world;
    std::string top = world.scratch() + "/long";
    std::string deep = top;
    // Eight levels of 60 characters plus a 200-character file name put the deepest path above 500
    // characters, well past MAX_PATH.
    for (int i = 0; i < 8; ++i)
        deep += "/" + std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    WriteFile(deep + "/" + std::string(200, 'f'), "x");
    ASSERT_GT(deep.size(), 500u);
    CleanFolder(Wide(top).c_str());
    EXPECT_FALSE(fs::exists(top));
}

TEST(CleanDownloadFolder, EmptiesDunvardataUnderTheTemporaryFolder) {
    UpdaterWorld world;
    // Other files in the temporary folder stay; only the dunvardata tree goes.
    fs::create_directories(world.downloads() + "/old");
    WriteFile(world.downloads() + "/setup.exe", "x");
    WriteFile(world.downloads() + "/old/setup.msi", "x");
    WriteFile(world.tmp() + "other", "x");
    CleanDownloadFolder();
    EXPECT_FALSE(fs::exists(world.downloads()));
    EXPECT_TRUE(fs::exists(world.tmp() + "other"));
}

// Another local user plants the download folder's name in a shared temporary folder as a link
// to the victim's documents: creating the updater's object must not empty them. The folder is
// the user's own one inside the shared folder, and a link or a folder of someone else's there
// is refused.
TEST(CleanDownloadFolder, NeverFollowsALinkInASharedTemporaryFolder) {
    UpdaterWorld world;
    const std::string shared = world.scratch() + "/shared";
    const std::string documents = world.scratch() + "/Documents";
    fs::create_directories(shared);
    // World-writable with the sticky bit, as a shared temporary folder is.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    fs::create_directories(documents + "/sub");
    WriteFile(documents + "/thesis.odt", "years");
    WriteFile(documents + "/sub/notes", "more");
    // One link at dunvardata directly in the shared folder and one in the user's own folder there
    // both point at the documents.
    fs::create_directory_symlink(documents, shared + "/dunvardata");
    const std::string own = shared + "/kelvane-" + std::to_string(geteuid());
    fs::create_directories(own);
    fs::create_directory_symlink(documents, own + "/dunvardata");
    {
        // With TMPDIR at the shared folder, the temporary folder the updater finds is the user's
        // own folder inside it.
        ScopedEnv tmpdir("TMPDIR", shared);
        CleanDownloadFolder();
        EXPECT_EQ(ReadFile(documents + "/thesis.odt"), "years");
        EXPECT_EQ(ReadFile(documents + "/sub/notes"), "more");
        // The link at the folder's own name, not followed either.
        CleanFolder(Wide(shared + "/dunvardata").c_str());
        EXPECT_EQ(ReadFile(documents + "/thesis.odt"), "years");
        EXPECT_TRUE(fs::is_symlink(shared + "/dunvardata"));

        struct stat st {};
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        // The test made this folder with create_directories, yet expects it owner-only (0700)
        // after the clean.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        fs::remove_all(own);
        // The user's own folder is replaced by a link to the documents, which the clean must leave
        // as they were.
        fs::create_directory_symlink(documents, own);
        CleanDownloadFolder();
        EXPECT_EQ(ReadFile(documents + "/thesis.odt"), "years");
    }
}

// Holds a named mutex in a child process until the returned pipe is closed.
struct MutexHolder {
    // Child pid, -1 until forked.
    pid_t pid = -1;
    // Write end of the done pipe. Closing it releases the child.
    int release = -1;

    explicit MutexHolder(const wchar_t* name) {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0)
            return;
        pid = ::fork();
        // The child creates the mutex, reports '1' or '0' through ready, then blocks on read until
        // the parent's end of done is closed.
        if (pid == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            HANDLE h = CreateMutexW(nullptr, FALSE, name);
            char ok = h != nullptr ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        release = done[1];
        // Reading the report waits until the child has created the mutex, so it exists when the
        // constructor returns.
        char ok = '0';
        (void)!::read(ready[0], &ok, 1);
        ::close(ready[0]);
        EXPECT_EQ(ok, '1');
    }
    // Closing release ends the child's read at end of file. The child exits and waitpid reaps it,
    // and the test expects the mutex to be gone after that.
    ~MutexHolder() {
        ::close(release);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

TEST(IsUpdateAllowed, RefusedWhileAnotherProcessHoldsABlockingMutex) {
    UpdaterWorld world;
    EXPECT_TRUE(IsUpdateAllowed());
    for (const wchar_t* name :
         {L"SorviaUpdGC", L"Global\\SorviaUpdGC", L"SorviaGC", L"Global\\SorviaGC"}) {
        {
            MutexHolder holder(name);
            // The name's length tells which of the four names failed.
            EXPECT_FALSE(IsUpdateAllowed()) << std::wstring(name).size();
        }
        EXPECT_TRUE(IsUpdateAllowed()) << "released with its process";
    }
    // A name that only begins with a blocking name does not block.
    MutexHolder other(L"Global\\SorviaGCX");
    EXPECT_TRUE(IsUpdateAllowed());
}

TEST(StartInstaller, StartsTheFileOrMsiexecByArgumentVector) {
    UpdaterWorld world;
    const std::string marker = world.scratch() + "/marker";
    // The path holds "; touch pwned.exe", which must not act as a command: no shell takes the text
    // apart, as the absent pwned.exe shows.
    const std::string installer = world.scratch() + "/setup; touch pwned.exe";
    WriteFile(installer, "#!/bin/sh\necho \"started $*\" > '" + marker + "'\n");
    ::chmod(installer.c_str(), 0600);  // as downloaded
    // The file has mode 0600, as a downloaded file does, and the test expects it to start all the
    // same.
    ASSERT_TRUE(StartInstaller(Wide(installer).c_str()));
    ASSERT_TRUE(WaitForFile(marker));
    EXPECT_EQ(ReadFile(marker), "started \n");
    EXPECT_FALSE(fs::exists("pwned.exe"));

    // msiexec.exe is found on PATH as msiexec and gets "/i" and the path.
    const std::string bin = world.scratch() + "/bin";
    fs::create_directories(bin);
    WriteFile(bin + "/msiexec",
              "#!/bin/sh\nline=$(printf '%s|' \"$@\")\necho \"$line\" > '" + marker + ".msi'\n");
    ::chmod((bin + "/msiexec").c_str(), 0755);
    ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    const std::string package = world.scratch() + "/my setup.msi";
    WriteFile(package, "msi");
    ASSERT_TRUE(StartMsiInstaller(Wide(package).c_str()));
    ASSERT_TRUE(WaitForFile(marker + ".msi"));
    // "my setup.msi" holds a space and still arrives as one argument after "/i".
    EXPECT_EQ(ReadFile(marker + ".msi"), "/i|" + package + "|\n");

    // A quote in the path is refused before anything starts.
    EXPECT_FALSE(StartMsiInstaller(Wide(world.scratch() + "/a\" /q \"b.msi").c_str()));
    // The path has 260 characters, so the parameter text has 265, above 259.
    EXPECT_FALSE(StartMsiInstaller((L"/" + std::wstring(255, L'x') + L".msi").c_str()))
        << "longer than msiexec's parameter text";
    // A missing file cannot be started, so the call is false.
    EXPECT_FALSE(StartInstaller(Wide(world.scratch() + "/missing.exe").c_str()));
}

}  // namespace
