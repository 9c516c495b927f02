// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/last_error.h"
#include "platform/state_root.h"

namespace {

// Each open handle holds a shared lock on the mutex's file: the mutex exists exactly while
// somebody holds one, whatever became of the processes that held it before.
class MutexObject : public KvHandleObject {
public:
    // A descriptor of -1 stands for an unnamed mutex that has no file, and the destructor then
    // closes nothing.
    explicit MutexObject(int fd) : m_fd(fd) {}
    ~MutexObject() override {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    // The descriptor carries the handle's shared flock. Closing it releases that lock, and when it
    // was the last one held the mutex stops existing, although its file stays on disk.
    int m_fd;
};

std::string GlobalFolder() {
    const char* dir = std::getenv("KELVANE_GLOBAL");
    std::string path = dir != nullptr && dir[0] != '\0' ? dir : "/tmp/kelvane-global";
    // Trailing slashes are stripped so that "/x/" becomes "/x/mutexes" and not "/x//mutexes", and
    // so that the rfind below finds the real parent.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    path += "/mutexes";
    // Every user creates mutexes here, as in a sticky /tmp.
    std::string parent = path.substr(0, path.rfind('/'));
    // mkdir applies the umask, so the chmod restores the sticky, world-writable mode. It runs only
    // when mkdir made the folder now; an existing folder keeps its mode.
    if (::mkdir(parent.c_str(), 01777) == 0)
        ::chmod(parent.c_str(), 01777);
    if (::mkdir(path.c_str(), 01777) == 0)
        ::chmod(path.c_str(), 01777);
    return path;
}

// The file that stands for the mutex; empty (with the last error set) for a bad name.
std::string MutexFile(LPCWSTR name, bool& global) {
    std::wstring_view text(name);
    constexpr std::wstring_view kGlobal = L"Global\\", kLocal = L"Local\\";
    // The prefixes match case-sensitively: "global\\x" keeps its prefix as part of the name, and
    // the backslash left in it makes the name fail below.
    global = text.substr(0, kGlobal.size()) == kGlobal;
    if (global)
        text.remove_prefix(kGlobal.size());
    else if (text.substr(0, kLocal.size()) == kLocal)
        text.remove_prefix(kLocal.size());
    // Any backslash left after the prefix fails with ERROR_PATH_NOT_FOUND, for example "Local\\Odd
    // name\\x". An empty remainder, such as a bare "Global\\", fails with ERROR_INVALID_PARAMETER.
    if (text.empty() || text.size() > MAX_PATH || text.find(L'\\') != std::wstring_view::npos) {
        SetLastError(text.empty() ? ERROR_INVALID_PARAMETER : ERROR_PATH_NOT_FOUND);
        return {};
    }
    std::string file;
    // Letters, digits, '_' and '-' are kept as they are, and every other character becomes '%'
    // with four hex digits. A space becomes "%0020" and '/' becomes "%002F", so "GC/../x" stays a
    // single file name inside the folder.
    for (wchar_t c : text) {
        if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
            c == L'_' || c == L'-') {
            file += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%%04X", static_cast<unsigned>(c) & 0xFFFF);
            file += hex;
        }
    }
    std::string folder = global ? GlobalFolder() : kv::platform::EnsureStateDir("mutexes");
    if (folder.empty()) {
        SetLastError(kv::platform::ErrnoToWin32(errno));
        return {};
    }
    return folder + "/" + file + ".mutex";
}

// True when some handle holds the file's lock (the probe's own lock is dropped again).
bool Held(int fd) {
    // The exclusive probe succeeds only when no descriptor holds a lock on the file. A failure
    // other than EWOULDBLOCK also counts as not held.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR lpName) {
    if (lpName == nullptr) {
        SetLastError(ERROR_SUCCESS);
        // An unnamed mutex has no file that others could share, so it never reports
        // ERROR_ALREADY_EXISTS.
        return static_cast<KvHandleObject*>(new MutexObject(-1));
    }
    bool global = false;
    std::string path = MutexFile(lpName, global);
    if (path.empty())
        return nullptr;
    // With O_NOFOLLOW, a link in the file's place makes open fail, so its target is never created.
    // Mode 0644 lets other users open a global mutex read-only, which is all OpenMutexW needs for
    // flock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, global ? 0644 : 0600);
    if (fd < 0) {
        SetLastError(kv::platform::ErrnoToWin32(errno));
        return nullptr;
    }
    // The probe comes before this handle's shared lock because the probe's LOCK_UN on the same
    // descriptor would also drop that lock.
    const bool existed = Held(fd);
    if (::flock(fd, LOCK_SH) != 0) {
        SetLastError(kv::platform::ErrnoToWin32(errno));
        ::close(fd);
        return nullptr;
    }
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return static_cast<KvHandleObject*>(new MutexObject(fd));
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR lpName) {
    if (lpName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool global = false;
    std::string path = MutexFile(lpName, global);
    if (path.empty())
        return nullptr;
    // Without O_CREAT a missing file fails here. A file that exists but that no handle locks, such
    // as one left after the last close, is treated as missing as well.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || !Held(fd) || ::flock(fd, LOCK_SH) != 0) {
        if (fd >= 0)
            ::close(fd);
        // Every failure here is reported as ERROR_FILE_NOT_FOUND, whatever the open or flock errno
        // was.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<KvHandleObject*>(new MutexObject(fd));
}
