// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/state_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/char_codes.h"

namespace kv::platform {

namespace {

// mkdir -p with owner-only folders; existing folders are left as they are.
bool MakeDirs(const std::string& path) {
    // An empty path fails at once. Otherwise each prefix ending before a '/' is made in turn:
    // "/a/b" tries "/a", then "/a/b". The empty prefix before a leading '/' is skipped.
    if (path.empty())
        return false;
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos)
            next = path.size();
        partial = path.substr(0, next);
        pos = next + 1;
        if (partial.empty())
            continue;
        // EEXIST is accepted for an entry of any kind and leaves existing folders with their
        // modes. The stat after the loop is what makes sure the whole path ends in a folder.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

// A non-empty $KELVANE_HOME wins over $HOME. Trailing slashes are trimmed but a lone "/" is kept,
// so "/x//" becomes "/x".
std::string StateRoot() {
    const char* home = std::getenv("KELVANE_HOME");
    std::string root;
    if (home != nullptr && *home != '\0') {
        root = home;
    } else {
        const char* user = std::getenv("HOME");
        if (user == nullptr || *user == '\0')
            return {};
        root = std::string(user) + "/.local/share/kelvane";
    }
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::string EnsureStateDir(std::string_view relative) {
    std::string root = StateRoot();
    if (root.empty()) {
        errno = ENOENT;
        return {};
    }
    // Noted before MakeDirs runs, so only a root this call created gets the chmod; an existing
    // root keeps its mode.
    bool existed = ::access(root.c_str(), F_OK) == 0;
    if (!MakeDirs(root))
        return {};
    // The root holds keys: owner-only even when it was made by someone else's mkdir -p.
    if (!existed)
        ::chmod(root.c_str(), 0700);
    // The root itself may be reached through a link the user made; it must still be theirs.
    struct stat st {};
    // stat follows a link at the root, so the user must own whatever the root resolves to; failure
    // answers an empty text with EACCES.
    if (::stat(root.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
        errno = EACCES;
        return {};
    }
    // An empty relative part answers the checked root itself.
    if (relative.empty())
        return root;
    std::string path = root + "/" + std::string(relative);
    if (!MakeDirs(path))
        return {};
    // Checked with lstat, so a link at the state folder's place is refused even when it points to
    // a folder of the user's own.
    if (!IsOwnFolder(path)) {
        errno = EACCES;
        return {};
    }
    return path;
}

bool IsOwnFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Signal 0 only probes. Only ESRCH counts as gone, so a process of another user (EPERM) counts as
// running and its entries are kept. Ids of 0 or below never count as running.
bool ProcessRuns(long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

namespace {

// The writer's process id in a name made by WriteFileAtomic or a folder writer; 0 for a name
// of neither kind.
long WriterOf(const std::string& name) {
    // Accepts 1 to 10 decimal digits and nothing else; any other text answers 0.
    auto number = [](const std::string& text) -> long {
        if (text.empty() || text.size() > 10 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::strtol(text.c_str(), nullptr, 10);
    };
    // For "x.cer.tmp.4242.7", rest is "4242.7" and the counter "7" is all digits, so the answer is
    // 4242. A missing counter, an empty one or one with non-digits answers 0.
    size_t tmp = name.rfind(".tmp.");
    if (tmp != std::string::npos) {
        std::string rest = name.substr(tmp + 5);
        size_t dot = rest.find('.');
        if (dot == std::string::npos || number(rest.substr(dot + 1)) < 0 ||
            rest.find_first_not_of("0123456789", dot + 1) != std::string::npos ||
            dot + 1 == rest.size())
            return 0;
        return number(rest.substr(0, dot));
    }
    // The process id follows the last '-'. dash > 4 refuses the dash of the ".new-" or ".old-"
    // prefix itself, so ".new-4242" answers 0.
    if (name.rfind(".new-", 0) == 0 || name.rfind(".old-", 0) == 0) {
        size_t dash = name.rfind('-');
        return dash > 4 ? number(name.substr(dash + 1)) : 0;
    }
    return 0;
}

}  // namespace

// Lists through a duplicate so that closedir leaves the caller's dirFd open. rewinddir is needed
// because the duplicate shares its offset with dirFd, which may already have been read. Names are
// gathered first and unlinked only after the listing closes.
void RemoveStaleTemporaryFiles(int dirFd) {
    const int listed = ::dup(dirFd);
    if (listed < 0)
        return;
    DIR* d = ::fdopendir(listed);
    if (d == nullptr) {
        ::close(listed);
        return;
    }
    ::rewinddir(d);
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Only names beginning with '.' and longer than one character can be such temporaries.
        if (name.size() < 2 || name[0] != '.')
            continue;
        const long pid = WriterOf(name);
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes a link report as a link, so it fails S_ISREG and is never
        // followed. Only regular files of the effective user are removed.
        if (pid > 0 && !ProcessRuns(pid) &&
            ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid())
            stale.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : stale)
        ::unlinkat(dirFd, name.c_str(), 0);
}

// A match must end at a '/' boundary, so root "/a/b" holds "/a/b/c" but not "/a/bc"; a root of "/"
// holds everything. The second try compares against the root as realpath resolves it, for paths
// spelled through a linked root.
bool IsUnderStateRoot(const std::string& path) {
    auto within = [&path](const std::string& root) {
        if (root.empty())
            return false;
        if (root == "/")
            return true;
        return path.compare(0, root.size(), root) == 0 &&
               (path.size() == root.size() || path[root.size()] == '/');
    };
    const std::string root = StateRoot();
    if (within(root))
        return true;
    char resolved[PATH_MAX];
    return !root.empty() && ::realpath(root.c_str(), resolved) != nullptr && within(resolved);
}

// lstat makes a link unlink as a link rather than follow it. A folder loses only the files
// directly inside it before rmdir.
void RemoveTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..")
                    ::unlink((path + "/" + name).c_str());
            }
            ::closedir(d);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Unlike RemoveStaleTemporaryFiles, this takes entries of any kind, folders included, and clears
// them through RemoveTree. Paths are gathered before any removal so that the listing is not
// disturbed.
void RemoveStaleEntries(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        long pid = WriterOf(e->d_name);
        if (pid > 0 && !ProcessRuns(pid))
            stale.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
    for (const std::string& path : stale)
        RemoveTree(path);
}

// The temporary name is path.tmp.<pid>.<counter>. The counter is process-wide and atomic, so
// threads writing the same path get distinct names. O_CREAT with O_EXCL fails on any existing
// name, a link included, so nothing is written through a planted link.
int WriteFileAtomic(const std::string& path, const void* data, size_t size) {
    static std::atomic<unsigned> counter{0};
    std::string tmp =
        path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    int err = 0;
    // Loops because write may take fewer bytes than asked; EINTR retries the same write.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // fsync before rename puts the data on disk before the name points to it. rename then replaces
    // the target at once, so readers see either the old file or the new one.
    if (err == 0 && ::fsync(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    // On any failure the temporary is unlinked and the target keeps its old content.
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Syncing the folder makes the rename itself durable. "/x" gives "/" and "x" gives "."; a
    // failure here is ignored because the file is already in place.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return 0;
}

// On a read error, data keeps the bytes read before the failure.
int ReadFileBytes(const std::string& path, std::vector<BYTE>& data) {
    data.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    BYTE buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0)
            break;
        data.insert(data.end(), buffer, buffer + n);
    }
    ::close(fd);
    return 0;
}

// "a\nb" gives "a" and "b"; "a\n" gives only "a"; "a\n\nb" keeps the empty middle line; no bytes
// give no lines.
std::vector<std::string> TextLines(const std::vector<BYTE>& bytes) {
    std::vector<std::string> out;
    std::string text(bytes.begin(), bytes.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

FileLock::FileLock(const std::string& path, bool exclusive) {
    // A link planted in the lock's place must not make us create or truncate its target.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return;
    // EINTR retries the lock; any other failure closes the file and leaves fd_ at -1, so locked()
    // answers false.
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR)
            continue;
        ::close(fd_);
        fd_ = -1;
        return;
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0)
        ::close(fd_);  // closing drops the lock
}

// Each unit is masked to 16 bits. A high surrogate followed by a low one combines, so D83D DE00
// becomes 0x1F600 and four bytes. A high surrogate followed by anything else becomes U+FFFD, and
// the next unit is then read on its own.
std::string Utf16ToUtf8(const wchar_t* text, size_t count) {
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = static_cast<uint32_t>(text[i]) & 0xFFFF;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            uint32_t low = static_cast<uint32_t>(text[i + 1]) & 0xFFFF;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A null text answers an empty one; otherwise the length is counted up to the terminating zero.
std::string Utf16ToUtf8(const wchar_t* text) {
    if (text == nullptr)
        return {};
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return Utf16ToUtf8(text, n);
}

// A byte that starts no complete sequence takes one position and becomes U+FFFD. "\xE2\x82" lacks
// its third byte, so it gives two U+FFFD. Overlong forms, encoded surrogates and values above
// 0x10FFFF use their full length but are replaced.
std::wstring Utf8ToUtf16(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    auto cont = [&](size_t k) {
        return k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
    };
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        uint32_t c = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
            c = ((b & 0x1Fu) << 6) | (text[i + 1] & 0x3F);
            len = 2;
            if (c < 0x80)
                c = 0xFFFD;
        } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            c = ((b & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3F);
            len = 3;
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))
                c = 0xFFFD;
        } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
            c = ((b & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
                (text[i + 3] & 0x3F);
            len = 4;
            if (c < 0x10000 || c > 0x10FFFF)
                c = 0xFFFD;
        }
        i += len;
        AppendUtf16(out, c);
    }
    return out;
}

}  // namespace kv::platform
