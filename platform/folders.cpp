// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/state_root.h"

using kv::platform::ErrnoToWin32;
using kv::platform::ErrnoUse;

namespace {

FILETIME ToFileTime(const timespec& t) {
    // 100-ns intervals between 1601-01-01 and 1970-01-01.
    constexpr ULONGLONG kEpoch = 116444736000000000ULL;
    ULONGLONG v = kEpoch + static_cast<ULONGLONG>(t.tv_sec) * 10000000ULL +
                  static_cast<ULONGLONG>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

DWORD AttributesOf(const struct stat& st, int dirfd, const char* name) {
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        bool folder = ::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        return FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

struct FindState {
    std::vector<WIN32_FIND_DATAW> entries;
    size_t next = 0;
};

bool Fill(WIN32_FIND_DATAW& data, const std::string& name, const struct stat& st,
          DWORD attributes) {
    std::memset(&data, 0, sizeof data);
    std::wstring wide = kv::platform::Utf8ToUtf16(name);
    if (wide.size() >= MAX_PATH)
        return false;
    std::copy(wide.begin(), wide.end(), data.cFileName);
    data.dwFileAttributes = attributes;
    data.ftCreationTime = ToFileTime(st.st_ctim);
    data.ftLastAccessTime = ToFileTime(st.st_atim);
    data.ftLastWriteTime = ToFileTime(st.st_mtim);
    ULONGLONG size = S_ISREG(st.st_mode) ? static_cast<ULONGLONG>(st.st_size) : 0;
    data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data.nFileSizeLow = static_cast<DWORD>(size);
    return true;
}

int SetErrno(int result) {
    if (result != 0)
        SetLastError(ErrnoToWin32(errno, ErrnoUse::File));
    return result;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    std::string path = KvNativePath(lpFileName);
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) {
        SetLastError(path.empty() || errno == ENOENT ? ERROR_FILE_NOT_FOUND
                                                     : ErrnoToWin32(errno, ErrnoUse::File));
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st, AT_FDCWD, path.c_str());
}

BOOL CreateDirectoryW(LPCWSTR lpPathName, SECURITY_ATTRIBUTES*) {
    std::string path = KvNativePath(lpPathName);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        SetLastError(errno == EEXIST   ? ERROR_ALREADY_EXISTS
                     : errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                       : ErrnoToWin32(errno, ErrnoUse::File));
        return FALSE;
    }
    return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    std::string spec = KvNativePath(lpFileName);
    if (spec.empty() || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    size_t slash = spec.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? std::string(".")
                         : slash == 0               ? std::string("/")
                                                    : spec.substr(0, slash);
    std::string pattern = slash == std::string::npos ? spec : spec.substr(slash + 1);
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = dirfd >= 0 ? ::fdopendir(dirfd) : nullptr;
    if (dir == nullptr) {
        if (dirfd >= 0)
            ::close(dirfd);
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    names.insert(names.begin(), {".", ".."});
    auto* state = new FindState;
    for (const std::string& name : names) {
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) != 0)
            continue;
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        WIN32_FIND_DATAW data;
        if (Fill(data, name, st, AttributesOf(st, dirfd, name.c_str())))
            state->entries.push_back(data);
    }
    ::closedir(dir);
    if (state->entries.empty()) {
        delete state;
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = state->entries[0];
    state->next = 1;
    return state;
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto* state = static_cast<FindState*>(hFindFile);
    if (state == nullptr || hFindFile == INVALID_HANDLE_VALUE || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (state->next >= state->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *lpFindFileData = state->entries[state->next++];
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    if (hFindFile == nullptr || hFindFile == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete static_cast<FindState*>(hFindFile);
    return TRUE;
}

int _wremove(const wchar_t* path) {
    std::string p = KvNativePath(path);
    struct stat st {};
    if (!p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EACCES;
        return SetErrno(-1);
    }
    return SetErrno(::unlink(p.c_str()));
}

int _wrmdir(const wchar_t* path) {
    return SetErrno(::rmdir(KvNativePath(path).c_str()));
}

errno_t _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode) {
    if (file == nullptr || path == nullptr || mode == nullptr)
        return EINVAL;
    *file = nullptr;
    std::string m;
    for (const wchar_t* c = mode; *c != L'\0'; ++c) {
        if (*c > 0x7F)
            return EINVAL;
        m += static_cast<char>(*c);
    }
    m += 'e';  // close-on-exec: an installer started later inherits no download
    std::string p = KvNativePath(path);
    if (p.empty())
        return ENOENT;
    FILE* f = std::fopen(p.c_str(), m.c_str());
    if (f == nullptr)
        return errno;
    *file = f;
    return 0;
}

DWORD KvMakeFolderPrivate(LPCWSTR path) {
    std::string p = KvNativePath(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR ? ERROR_ACCESS_DENIED
                                                  : ErrnoToWin32(errno, ErrnoUse::File);
    struct stat st {};
    DWORD result = ERROR_SUCCESS;
    if (::fstat(fd, &st) != 0)
        result = ErrnoToWin32(errno, ErrnoUse::File);
    else if (st.st_uid != ::geteuid())
        result = ERROR_ACCESS_DENIED;
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        result = ErrnoToWin32(errno, ErrnoUse::File);
    ::close(fd);
    return result;
}

namespace {

// Empties the open folder dirFd (unless keepContent accepts its name), each sub-folder opened
// relative to it without following a link, and removes what it emptied.
void RemoveEntriesAt(int dirFd, const std::string& ownName, bool (*keepContent)(LPCWSTR)) {
    if (keepContent != nullptr && keepContent(kv::platform::Utf8ToUtf16(ownName).c_str()))
        return;
    const int listed = ::dup(dirFd);
    DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (d == nullptr) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
        const int sub =
            ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            RemoveEntriesAt(sub, name, keepContent);
            ::close(sub);
            ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);  // stays when not empty
        } else {
            ::unlinkat(dirFd, name.c_str(), 0);  // a file or a link; a folder is refused
        }
    }
}

}  // namespace

void KvRemoveFolderTree(LPCWSTR path, bool (*keepContent)(LPCWSTR name)) {
    std::string p = KvNativePath(path);
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (p.empty())
        return;
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    const std::size_t slash = p.find_last_of('/');
    RemoveEntriesAt(fd, slash == std::string::npos ? p : p.substr(slash + 1), keepContent);
    ::close(fd);
    ::rmdir(p.c_str());  // a link there is not a folder: it stays
}
