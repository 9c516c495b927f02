// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/last_error.h"
#include "platform/state_root.h"

using kv::platform::ErrnoToWin32;
using kv::platform::ErrnoUse;

namespace {

// Lock bytes far beyond any real file end stand for the access and share modes of the openers:
// an opener holds a shared lock on the byte of each access it has and an exclusive lock on the
// byte of each access it does not share; two openers then conflict exactly when one's access
// is what the other does not share.
constexpr off_t kReadLockByte = 0x7FFFFFFFFFFFFF00;
constexpr off_t kWriteLockByte = kReadLockByte + 1;

class FileHandle : public KvHandleObject {
public:
    FileHandle(int fd, int lockFd) : m_fd(fd), m_lockFd(lockFd) {}
    ~FileHandle() override {
        if (m_lockFd >= 0)
            close(m_lockFd);
        close(m_fd);
    }
    int Fd() const { return m_fd; }

private:
    int m_fd;
    int m_lockFd;  // a read-write descriptor for locks the access mode cannot take, or -1
};

FileHandle* AsFile(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return dynamic_cast<FileHandle*>(static_cast<KvHandleObject*>(handle));
}

bool LockByte(int fd, off_t byte, bool exclusive) {
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Takes the locks of an opener; false when another opener's mode forbids it. A shared lock
// needs a readable descriptor and an exclusive one a writable descriptor: when the access mode
// gives neither, a second read-write descriptor holds the locks (none when that is refused).
bool TakeShareLocks(int fd, const std::string& path, bool read, bool write, DWORD share,
                    int& lockFd) {
    const bool denyRead = (share & FILE_SHARE_READ) == 0;
    const bool denyWrite = (share & FILE_SHARE_WRITE) == 0;
    const bool needShared = read || write;  // on the byte of an access not denied
    const bool needExclusive = denyRead || denyWrite;
    lockFd = -1;
    int use = fd;
    if ((needShared && !read && !(write && denyWrite)) || (needExclusive && !write)) {
        lockFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (lockFd < 0)
            return true;
        use = lockFd;
    }
    if ((read || denyRead) && !LockByte(use, kReadLockByte, denyRead))
        return false;
    if ((write || denyWrite) && !LockByte(use, kWriteLockByte, denyWrite))
        return false;
    return true;
}

bool ParentExists(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return true;
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string KvNativePath(LPCWSTR path) {
    std::string out;
    const int n = WideLength(path);
    if (n == 0)
        return out;
    int size = WideCharToMultiByte(CP_UTF8, 0, path, n, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return out;
    out.resize(static_cast<std::size_t>(size));
    WideCharToMultiByte(CP_UTF8, 0, path, n, out.data(), size, nullptr, nullptr);
    return out;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD, HANDLE) {
    const std::string path = KvNativePath(lpFileName);
    if (path.empty()) {
        SetLastError(lpFileName == nullptr ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool read = (dwDesiredAccess & GENERIC_READ) != 0;
    const bool write = (dwDesiredAccess & GENERIC_WRITE) != 0;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY));
    bool truncate = false;
    switch (dwCreationDisposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            flags |= O_CREAT;
            truncate = true;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            truncate = true;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    const bool existed = access(path.c_str(), F_OK) == 0;
    // Non-blocking, so that a FIFO (or a device) at the path cannot hold the caller in open.
    int fd = open(path.c_str(), flags | O_NONBLOCK, 0666);
    if (fd < 0) {
        int error = errno;
        SetLastError(error == ENOENT && !ParentExists(path) ? ERROR_PATH_NOT_FOUND
                     : error == ENXIO                       ? ERROR_ACCESS_DENIED
                                                            : ErrnoToWin32(error, ErrnoUse::File));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISREG(st.st_mode))
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int lockFd = -1;
    if (!TakeShareLocks(fd, path, read, write, dwShareMode, lockFd)) {
        if (lockFd >= 0)
            close(lockFd);
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Truncated only once the share check passed, so a refused writer never destroys content.
    if (truncate && ftruncate(fd, 0) != 0) {
        int error = errno;
        close(fd);
        SetLastError(ErrnoToWin32(error, ErrnoUse::File));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(
        existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)
            ? ERROR_ALREADY_EXISTS
            : ERROR_SUCCESS);
    return static_cast<KvHandleObject*>(new FileHandle(fd, lockFd));
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    FileHandle* file = AsFile(hFile);
    if (file == nullptr || lpFileSize == nullptr) {
        SetLastError(file == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st {};
    if (fstat(file->Fd(), &st) != 0) {
        SetLastError(ErrnoToWin32(errno, ErrnoUse::File));
        return FALSE;
    }
    lpFileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
    return TRUE;
}

DWORD GetFileType(HANDLE hFile) {
    FileHandle* file = AsFile(hFile);
    struct stat st {};
    if (file == nullptr || fstat(file->Fd(), &st) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FILE_TYPE_UNKNOWN;
    }
    SetLastError(ERROR_SUCCESS);
    if (S_ISREG(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    FileHandle* file = AsFile(hFile);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* out = static_cast<char*>(lpBuffer);
    DWORD total = 0;
    while (total < nNumberOfBytesToRead) {
        ssize_t n = read(file->Fd(), out + total, nNumberOfBytesToRead - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED
                                         : ErrnoToWin32(errno, ErrnoUse::File));
            if (lpNumberOfBytesRead != nullptr)
                *lpNumberOfBytesRead = total;
            return FALSE;
        }
        if (n == 0)
            break;
        total += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = total;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    FileHandle* file = AsFile(hFile);
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* in = static_cast<const char*>(lpBuffer);
    DWORD total = 0;
    while (total < nNumberOfBytesToWrite) {
        ssize_t n = write(file->Fd(), in + total, nNumberOfBytesToWrite - total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrnoToWin32(errno, ErrnoUse::File));
            if (lpNumberOfBytesWritten != nullptr)
                *lpNumberOfBytesWritten = total;
            return FALSE;
        }
        total += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = total;
    return TRUE;
}

namespace {

// Closes a descriptor when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

bool IsLinkAt(int dirFd, const char* name) {
    struct stat st {};
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder at an absolute resolved path, each component opened relative to the one before
// and none followed when it is a link (EACCES then). The last one is opened readable when
// readable is set (to list it or flush it), else for lookups only. -1 with errno on failure.
int OpenFolderWithoutLinks(const std::string& path, bool readable) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> parts;
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    Fd folder(open("/", (readable && parts.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < parts.size() && folder.get() >= 0; ++i) {
        const std::string& part = parts[i];
        if (part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
        const int mode = readable && i + 1 == parts.size() ? O_RDONLY : O_PATH;
        const int next =
            openat(folder.get(), part.c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        if (next < 0 && IsLinkAt(folder.get(), part.c_str()))
            error = EACCES;
        folder.reset(next);
        errno = error;
    }
    return folder.release();
}

bool SplitResolved(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return false;
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    return name != "." && name != "..";
}

// A new owner-only file in the folder whose name nobody can guess and whose writer's process
// id it carries, so that what a killed writer leaves can be told and removed later. O_EXCL never
// opens what is there already, a planted link included.
int CreateTemporaryIn(int dirFd, std::string& created) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[16];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        std::string name = ".";
        for (unsigned char r : random)
            name += kDigits[r % 36];
        name += ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
        const int fd =
            openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

// Large contents are written past the page cache: the file is flushed to the disk before it is
// renamed anyway, and through the cache its bytes would first be copied into as many fresh
// pages. They go through one small aligned buffer, whole blocks at a time (every logical block
// size met in practice divides kDirectBlock); what is left, or all of it where the file system
// takes no direct writes, goes the usual way. How much was written.
constexpr size_t kDirectFrom = size_t{4} << 20;
constexpr size_t kDirectBlock = 4096;
constexpr size_t kDirectChunk = size_t{1} << 20;

size_t WriteDirect(int fd, const char* in, size_t size) {
    if (size < kDirectFrom)
        return 0;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_DIRECT) != 0)
        return 0;
    std::unique_ptr<char, decltype(&std::free)> chunk(
        static_cast<char*>(std::aligned_alloc(kDirectBlock, kDirectChunk)), &std::free);
    const size_t whole = size / kDirectBlock * kDirectBlock;
    size_t written = 0;
    while (chunk != nullptr && written < whole) {
        const size_t length = std::min(kDirectChunk, whole - written);
        std::memcpy(chunk.get(), in + written, length);
        const ssize_t n = write(fd, chunk.get(), length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the usual writes go on from here, and meet a lasting error themselves
        written += static_cast<size_t>(n);
        if (static_cast<size_t>(n) != length)
            break;  // a short write leaves the offset off the blocks
    }
    fcntl(fd, F_SETFL, flags);
    return written;
}

// The mode a new file gets: what open gives 0666 under the process's umask (read from the
// system, since setting the umask to learn it would race with other threads).
mode_t NewFileMode() {
    mode_t mask = 022;
    if (FILE* status = fopen("/proc/self/status", "re")) {
        char line[128];
        while (fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        fclose(status);
    }
    return 0666 & ~mask;
}

DWORD CodeOf(int error) {
    const DWORD code = ErrnoToWin32(error, ErrnoUse::File);
    return code != ERROR_SUCCESS ? code : 1;
}

}  // namespace

std::string KvResolvePath(LPCWSTR path) {
    const std::string native = KvNativePath(path);
    char resolved[PATH_MAX];
    if (native.empty() || realpath(native.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

HANDLE KvOpenResolvedFile(const std::string& resolved) {
    std::string folderPath, name;
    if (!SplitResolved(resolved, folderPath, name)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Fd folder(OpenFolderWithoutLinks(folderPath, false));
    if (folder.get() < 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno, ErrnoUse::File));
        return INVALID_HANDLE_VALUE;
    }
    // Non-blocking, so that a FIFO (or a device) there cannot hold the caller in open.
    Fd fd(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        SetLastError(IsLinkAt(folder.get(), name.c_str()) || error == ENXIO
                         ? ERROR_ACCESS_DENIED
                         : ErrnoToWin32(error, ErrnoUse::File));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISREG(st.st_mode))
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    int lockFd = -1;
    if (!TakeShareLocks(fd.get(), resolved, true, false, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        lockFd)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<KvHandleObject*>(new FileHandle(fd.release(), lockFd));
}

DWORD KvWriteFileInFolder(const std::string& folderPath, const std::string& name, const void* bytes,
                          DWORD size, bool replace) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    Fd folder(OpenFolderWithoutLinks(folderPath, true));
    if (folder.get() < 0)
        return errno == ENOENT ? ERROR_PATH_NOT_FOUND : CodeOf(errno);
    kv::platform::RemoveStaleTemporaryFiles(folder.get());

    mode_t mode = 0;
    if (replace) {
        struct stat st {};
        if (fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return CodeOf(errno);
        if (!S_ISREG(st.st_mode))
            return ERROR_ACCESS_DENIED;
        mode = st.st_mode & 07777;
    } else {
        mode = NewFileMode();
    }
    std::string temporary;
    Fd fd(CreateTemporaryIn(folder.get(), temporary));
    if (fd.get() < 0)
        return CodeOf(errno);
    const auto* in = static_cast<const char*>(bytes);
    size_t written = WriteDirect(fd.get(), in, size);
    int error = 0;
    while (written < size) {
        const ssize_t n = write(fd.get(), in + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (error == 0 && fchmod(fd.get(), mode) != 0)
        error = errno;
    if (error == 0 && fsync(fd.get()) != 0)
        error = errno;
    if (close(fd.release()) != 0 && error == 0)
        error = errno;
    if (error == 0) {
        if (replace) {
            if (renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0)
                error = errno;
        } else if (renameat2(folder.get(), temporary.c_str(), folder.get(), name.c_str(),
                             RENAME_NOREPLACE) != 0) {
            error = errno;
            // A file system without the flag: a hard link is just as exclusive.
            if (error == EINVAL &&
                linkat(folder.get(), temporary.c_str(), folder.get(), name.c_str(), 0) == 0)
                error = 0;
        }
    }
    unlinkat(folder.get(), temporary.c_str(), 0);  // gone already once renamed
    if (error != 0)
        return CodeOf(error);
    fsync(folder.get());
    return 0;
}
