#include "platform/file_io.h"

#include <errno.h>
#include <fcntl.h>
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
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
        int error = errno;
        SetLastError(error == ENOENT && !ParentExists(path) ? ERROR_PATH_NOT_FOUND
                                                            : KvErrorFromErrno(error));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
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
