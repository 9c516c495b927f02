// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "platform/file_io.h"
#include "platform/threads.h"
#include "testing/temp_dir.h"

namespace {

// Widens each byte to one wide character unchanged, which converts only ASCII text faithfully.
std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Each test gets a fresh temporary folder, removed with its contents in TearDown.
class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kvtest::MakeTempDir("kv-files");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    void Put(const char* name, const std::string& content) const {
        std::ofstream(Path(name), std::ios::binary) << content;
    }
    std::string Get(const char* name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string m_dir;
};

struct Read {
    DWORD code;
    std::string bytes;
    bool nullBuffer;
};

Read ReadAll(const std::string& path) {
    // The bogus buffer and size show whether ReadWholeFile resets its out-parameters even on
    // failure.
    BYTE* buffer = reinterpret_cast<BYTE*>(1);
    DWORD size = 99;
    Read r;
    r.code = ReadWholeFile(Wide(path).c_str(), &buffer, &size);
    // nullBuffer is recorded before unique_ptr<BYTE[]> takes the new[] buffer for deletion.
    r.nullBuffer = buffer == nullptr;
    std::unique_ptr<BYTE[]> owned(buffer);
    r.bytes.assign(reinterpret_cast<const char*>(buffer), size);
    return r;
}

// A missing file and a missing folder give different codes. The empty file succeeds with a NULL
// buffer. A folder is refused as not a disk file.
TEST_F(FilesTest, ReadWholeFileResults) {
    Put("data.bin", std::string("a\0b\xFF", 4));
    Put("empty", "");
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    struct Case {
        std::string path;
        DWORD code;
        std::string bytes;
        bool nullBuffer;
    } cases[] = {
        {Path("data.bin"), 0, std::string("a\0b\xFF", 4), false},
        {Path("empty"), 0, "", true},
        {Path("missing"), ERROR_FILE_NOT_FOUND, "", true},
        {Path("nofolder/x"), ERROR_PATH_NOT_FOUND, "", true},
        {Path("sub"), ERROR_ACCESS_DENIED, "", true},
    };
    for (const Case& c : cases) {
        Read r = ReadAll(c.path);
        EXPECT_EQ(r.code, c.code) << c.path;
        EXPECT_EQ(r.bytes, c.bytes) << c.path;
        EXPECT_EQ(r.nullBuffer, c.nullBuffer) << c.path;
    }
    if (geteuid() != 0) {  // root reads everything
        Put("secret", "x");
        // Mode 0 makes the open itself fail, which maps to ERROR_ACCESS_DENIED.
        chmod(Path("secret").c_str(), 0);
        EXPECT_EQ(ReadAll(Path("secret")).code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST_F(FilesTest, FilesOfFourGigabytesAreRefused) {
    FILE* f = std::fopen(Path("huge").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // 0x100000000 bytes is exactly 4 GB, so the size's high part is 1 and the file is refused.
    ASSERT_EQ(ftruncate(fileno(f), 0x100000000LL), 0);  // sparse: nothing is written
    std::fclose(f);
    Read r = ReadAll(Path("huge"));
    EXPECT_NE(r.code, 0u);
    EXPECT_TRUE(r.nullBuffer);
}

// Only regular files are read, decided on the opened descriptor: a FIFO without a writer never
// blocks the reader, a device is not read, and a size cap refuses a file before reading it.
TEST_F(FilesTest, OnlyRegularFilesWithinTheCapAreRead) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return ReadAll(Path("fifo")); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go on, so that the test fails instead of hanging.
        int writer = open(Path("fifo").c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
        ADD_FAILURE() << "reading a FIFO blocked";
    }
    // Waits for the read either way; if the writer open above unblocked it, the read still
    // finishes.
    Read fifo = pending.get();
    EXPECT_EQ(fifo.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fifo.nullBuffer);

    // A character device is refused before reading, so the endless /dev/zero is never read.
    Read device = ReadAll("/dev/zero");
    EXPECT_EQ(device.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(device.nullBuffer);

    Put("ten", "0123456789");
    const std::wstring ten = Wide(Path("ten"));
    struct Case {
        DWORD limit;
        DWORD code;
    } cases[] = {{9, ERROR_FILE_TOO_LARGE}, {10, 0}, {0xFFFFFFFFu, 0}};
    for (const Case& c : cases) {
        BYTE* buffer = nullptr;
        DWORD size = 0;
        EXPECT_EQ(ReadWholeFile(ten.c_str(), &buffer, &size, c.limit), c.code) << c.limit;
        std::unique_ptr<BYTE[]> owned(buffer);
        // A refused read leaves size at 0.
        EXPECT_EQ(size, c.code == 0 ? 10u : 0u) << c.limit;
    }
    // A link to a regular file is read as that file.
    ASSERT_EQ(symlink(Path("ten").c_str(), Path("link").c_str()), 0);
    // The symlink resolves to its target, which is a regular file.
    EXPECT_EQ(ReadAll(Path("link")).bytes, "0123456789");
}

TEST_F(FilesTest, WriteWholeFileReplacesContent) {
    const std::wstring path = Wide(Path("out.bin"));
    const BYTE longer[] = {1, 2, 3, 4, 5, 6};
    const BYTE shorter[] = {9, 8};
    EXPECT_EQ(WriteWholeFile(path.c_str(), sizeof longer, longer), 0u);
    // The second, shorter write leaves no trailing bytes 3 to 6 from the first.
    EXPECT_EQ(WriteWholeFile(path.c_str(), sizeof shorter, shorter), 0u);
    EXPECT_EQ(Get("out.bin"), "\x09\x08");
    EXPECT_EQ(WriteWholeFile(path.c_str(), 0, nullptr), 0u);
    EXPECT_EQ(Get("out.bin"), "");
    // A missing parent folder gives ERROR_PATH_NOT_FOUND, as for reading.
    EXPECT_EQ(WriteWholeFile(Wide(Path("no/such/dir")).c_str(), 2, shorter),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(FilesTest, SharingWhileAFileIsOpenForWriting) {
    Put("shared", "old");
    const std::wstring path = Wide(Path("shared"));
    // A writer that shares reading only, as WriteWholeFile opens the file.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    Read r = ReadAll(Path("shared"));  // readers share writing: allowed
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.bytes, "old");
    const BYTE other[] = {'n', 'e', 'w'};
    // The open writer did not share writing, so WriteWholeFile's own open is refused.
    EXPECT_EQ(WriteWholeFile(path.c_str(), 3, other), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(Get("shared"), "old");  // the refused writer truncated nothing
    // A reader that does not share writing is refused while a writer is open.
    HANDLE exclusive = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(writer));
    // Once the writer is closed, the same write succeeds and replaces the content.
    EXPECT_EQ(WriteWholeFile(path.c_str(), 3, other), 0u);
    EXPECT_EQ(Get("shared"), "new");
}

TEST(ModuleFileTest, PathsBesideTheModule) {
    // This code is linked into the test executable, bin/foundation_tests.
    const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
    // The folder keeps its trailing slash, and MakeModuleFilePath's result does the same.
    const std::string folder = exe.substr(0, exe.find_last_of('/') + 1);
    const std::string base = exe.substr(exe.find_last_of('/') + 1);
    struct Case {
        const wchar_t* name;
        const wchar_t* extension;
        std::string expected;
    } cases[] = {
        {L"crypto", L"so", folder + "crypto.so"},
        {nullptr, L"log", folder + base + ".log"},
        {L"", L"log", folder + base + ".log"},
    };
    for (const Case& c : cases) {
        CStringW path;
        MakeModuleFilePath(c.name, c.extension, path);
        EXPECT_EQ(std::wstring(path.GetString()), Wide(c.expected));
    }
}

}  // namespace
