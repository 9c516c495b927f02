#include "platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "platform/codepage.h"
#include "platform/last_error.h"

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

DWORD KvErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EROFS:
            return ERROR_WRITE_PROTECT;
        case EBUSY:
        case ETXTBSY:
        case EAGAIN:
            return ERROR_SHARING_VIOLATION;
        case ELOOP:
            return ERROR_PATH_NOT_FOUND;
        default:
            return ERROR_GEN_FAILURE;
    }
}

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
                                                            : KvErrorFromErrno(error));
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
        SetLastError(KvErrorFromErrno(error));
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
        SetLastError(KvErrorFromErrno(errno));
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
            SetLastError(errno == EISDIR ? ERROR_ACCESS_DENIED : KvErrorFromErrno(errno));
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
            SetLastError(KvErrorFromErrno(errno));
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

// A new file in target's folder whose name nobody can guess: O_EXCL never opens what is there
// already, a planted link included. The name is short, so any target name leaves room for it.
int CreateUniqueBeside(const std::string& target, std::string& created) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    const std::size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[16];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return -1;
        std::string name = folder + "/.";
        for (unsigned char r : random)
            name += kDigits[r % 36];
        name += ".tmp";
        const int fd =
            open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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

}  // namespace

DWORD KvWriteFileReplacing(LPCWSTR path, const void* bytes, DWORD size) {
    const std::string target = KvNativePath(path);
    if (target.empty() || target.back() == '/')
        return ERROR_INVALID_PARAMETER;
    std::string temporary;
    const int fd = CreateUniqueBeside(target, temporary);
    if (fd < 0) {
        const int error = errno;
        return error == ENOENT && !ParentExists(target) ? ERROR_PATH_NOT_FOUND
                                                        : KvErrorFromErrno(error);
    }
    const auto* in = static_cast<const char*>(bytes);
    DWORD written = 0;
    int error = 0;
    while (written < size) {
        const ssize_t n = write(fd, in + written, size - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        written += static_cast<DWORD>(n);
    }
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        const DWORD code = KvErrorFromErrno(error);
        return code != ERROR_SUCCESS ? code : 1;
    }
    return 0;
}
