// SPDX-License-Identifier: GPL-3.0-or-later
// The file layer's safety checks as an attacker sharing the folder would meet them: what is
// planted where the replacing write puts its temporary, and folders of another owner.
#include "platform/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

// The next calls of getrandom answer zeros, so that the test knows the temporary's name.
std::atomic<int> g_zeroRandoms{0};

}  // namespace

// Takes the place of the C library's getrandom for the whole test program.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    if (g_zeroRandoms > 0) {
        --g_zeroRandoms;
        std::memset(buffer, 0, length);
        return static_cast<ssize_t>(length);
    }
    return syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

namespace fs = std::filesystem;
using kvtest::MakeTempDir;
using kvtest::ReadFile;
using kvtest::WriteFile;

std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

class FileIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir("kvfileio");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        g_zeroRandoms = 0;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The temporary's name when getrandom answers zeros: the writer's count of names it tried
    // so far ends it, so the test plants every count up to a bound.
    std::string ZeroName(int count) const {
        return dir_ + "/." + std::string(16, '0') + ".tmp." + std::to_string(::getpid()) + "." +
               std::to_string(count);
    }
    static constexpr int kCounts = 200;
    std::string dir_;
};

TEST_F(FileIoTest, ReplacingWriteNeverOpensWhatIsPlantedAtItsTemporaryName) {
    const std::string victim = dir_ + "/victim";
    const std::string target = dir_ + "/target.pdf";
    struct Case {
        const char* name;
        bool link;  // links to the victim, or files of the attacker's
    };
    for (const Case& c : {Case{"a link", true}, Case{"a file", false}}) {
        SCOPED_TRACE(c.name);
        WriteFile(victim, "victim");
        WriteFile(target, "old");
        for (int n = 0; n < kCounts; ++n) {
            fs::remove(ZeroName(n));
            if (c.link)
                fs::create_symlink(victim, ZeroName(n));
            else
                WriteFile(ZeroName(n), "planted");
        }
        g_zeroRandoms = 1;  // the first name is a planted one, the next is fresh
        EXPECT_EQ(KvWriteFileInFolder(dir_, "target.pdf", "new", 3, true), 0u);
        EXPECT_EQ(g_zeroRandoms, 0) << "the writer took no name of getrandom's";
        EXPECT_EQ(ReadFile(victim), "victim");
        EXPECT_EQ(ReadFile(target), "new");
        EXPECT_FALSE(fs::is_symlink(target));
        for (int n = 0; n < kCounts; ++n) {
            if (c.link)
                EXPECT_TRUE(fs::is_symlink(ZeroName(n))) << n;
            else
                EXPECT_EQ(ReadFile(ZeroName(n)), "planted") << n;
        }
    }
}

// Large files are written past the page cache in whole blocks, the rest the usual way: the file
// holds exactly the bytes, whatever their alignment in memory, on the test folder's file system
// and on tmpfs (which may take direct writes or refuse them).
TEST_F(FileIoTest, WrittenFileHoldsExactlyTheBytesAtEverySize) {
    constexpr size_t kMiB = size_t{1} << 20;
    std::string bytes(4 * kMiB + 3 * kMiB + 4097 + 1, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    std::vector<std::string> folders = {dir_};
    const std::string onTmpfs = "/dev/shm/kvfileio-" + std::to_string(::getpid());
    struct Gone {
        const std::string& path;
        ~Gone() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } gone{onTmpfs};
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && fs::create_directory(onTmpfs, ec))
        folders.push_back(onTmpfs);
    for (const std::string& folder : folders) {
        for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, 4 * kMiB - 1, 4 * kMiB,
                                  4 * kMiB + 1, 4 * kMiB + 4096, bytes.size() - 1}) {
            for (const size_t misaligned : {size_t{0}, size_t{1}}) {
                SCOPED_TRACE(folder + " " + std::to_string(size) + " +" +
                             std::to_string(misaligned));
                const char* data = bytes.data() + misaligned;
                ASSERT_EQ(KvWriteFileInFolder(folder, "new.pdf", data, DWORD(size), false), 0u);
                EXPECT_TRUE(ReadFile(folder + "/new.pdf") == std::string(data, size));
                // Replaced by a file one block shorter: nothing of the old one is left.
                const size_t shorter = size > 4096 ? size - 4096 : 0;
                ASSERT_EQ(KvWriteFileInFolder(folder, "new.pdf", data + 1, DWORD(shorter), true),
                          0u);
                EXPECT_TRUE(ReadFile(folder + "/new.pdf") == std::string(data + 1, shorter));
                fs::remove(folder + "/new.pdf");
            }
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0)
            << "no temporary file is left";
    }
}

TEST_F(FileIoTest, PrivateFolderIsRefusedToAnotherOwner) {
    const std::string own = dir_ + "/own";
    fs::create_directory(own);
    ::chmod(own.c_str(), 0755);
    EXPECT_EQ(KvMakeFolderPrivate(Wide(own).c_str()), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Root can give a folder away and still change its mode: only the owner check refuses it.
    // Others meet a folder of root's, whose mode they could not change anyway.
    std::string foreign = "/";
    if (::geteuid() == 0) {
        foreign = dir_ + "/foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0755);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(KvMakeFolderPrivate(Wide(foreign).c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0700u);

    const std::string link = dir_ + "/link";
    fs::create_directory_symlink(own, link);
    EXPECT_EQ(KvMakeFolderPrivate(Wide(link).c_str()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
