// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/state_root.h"

extern char** environ;

namespace {

// Wraps a pidfd for a started process as a waitable handle; the descriptor is owned and closed on
// destruction.
class ProcessObject : public KvHandleObject {
public:
    explicit ProcessObject(int pidfd) : m_fd(pidfd) {}
    ~ProcessObject() override { ::close(m_fd); }

    // A pidfd polls readable once its process has exited, so a ready result maps to WAIT_OBJECT_0
    // and a poll timeout to WAIT_TIMEOUT. INFINITE becomes poll's -1 so the wait never times out.
    DWORD Wait(DWORD milliseconds) override {
        pollfd p{m_fd, POLLIN, 0};
        int timeout = milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds);
        int n;
        // Interrupted polls are retried with the full timeout again, not the time remaining.
        do
            n = ::poll(&p, 1, timeout);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            SetLastError(kv::platform::ErrnoToWin32(errno));
            return WAIT_FAILED;
        }
        return n == 0 ? WAIT_TIMEOUT : WAIT_OBJECT_0;
    }

private:
    int m_fd;
};

bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Tries each PATH entry in order and returns the first regular executable file, or empty if there
// is none. Without PATH it uses a fixed default list.
std::string SearchPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing colon yield one last empty entry: for "/bin:", start reaches 5,
    // which equals the size, and "./name" is tried.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // An empty entry stands for the current directory, so "/bin::/usr/bin" also tries
        // "./name".
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (IsExecutableFile(candidate))
            return candidate;
        start = end + 1;
    }
    return {};
}

// Compares the last four characters case-insensitively (ASCII only), so "Tool.EXE" matches.
bool EndsWithExe(const std::string& name) {
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

// The program to start, or empty with errno set.
std::string ResolveProgram(const std::string& file) {
    // A name containing a slash is used as a path as given, with no PATH search.
    if (file.find('/') != std::string::npos) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            return {};
        if (!S_ISREG(st.st_mode)) {
            errno = EACCES;
            return {};
        }
        // If the file is not executable but the caller owns it, the owner-execute bit is added
        // while the other mode bits are kept.
        if (::access(file.c_str(), X_OK) != 0 && st.st_uid == ::geteuid())
            ::chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR);
        return file;
    }
    std::string found = SearchPath(file);
    // A bare "tool.exe" not found on PATH is looked up again as "tool".
    if (found.empty() && EndsWithExe(file))
        found = SearchPath(file.substr(0, file.size() - 4));
    if (found.empty())
        errno = ENOENT;
    return found;
}

// Records a failure in both ShellExecute forms: the SE_ERR code in hInstApp and the Win32 code as
// the last error. Codes that are not listed map to SE_ERR_OOM.
void Fail(SHELLEXECUTEINFOW* info, DWORD code) {
    int inst = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? SE_ERR_FNF
               : code == ERROR_ACCESS_DENIED                                ? SE_ERR_ACCESSDENIED
               : code == ERROR_NO_ASSOCIATION                               ? SE_ERR_NOASSOC
                                                                            : SE_ERR_OOM;
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(inst));
    SetLastError(code);
}

// Loops until every byte is written and retries on EINTR. It returns false on any other error or
// on a zero-byte write.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

namespace kv::platform {

// Splits text into arguments the way Windows command lines are split. Whitespace outside quotes
// separates arguments, and a null text gives an empty list.
std::vector<std::wstring> SplitCommandLine(const wchar_t* text) {
    std::vector<std::wstring> args;
    if (text == nullptr)
        return args;
    const wchar_t* p = text;
    for (;;) {
        while (*p == L' ' || *p == L'\t' || *p == L'\n' || *p == L'\r')
            ++p;
        if (*p == L'\0')
            break;
        std::wstring arg;
        bool quoted = false;
        while (*p != L'\0' &&
               (quoted || (*p != L' ' && *p != L'\t' && *p != L'\n' && *p != L'\r'))) {
            // Backslashes are literal unless a quote follows them. Before a quote, each pair gives
            // one backslash, and an odd one escapes the quote. For example, three backslashes and
            // a quote give one backslash and a literal quote.
            if (*p == L'\\') {
                size_t slashes = 0;
                while (*p == L'\\')
                    ++slashes, ++p;
                if (*p == L'"') {
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        arg += L'"';
                        ++p;
                    }
                } else {
                    arg.append(slashes, L'\\');
                }
            } else if (*p == L'"') {
                // Inside quotes, two quotes in a row give one literal quote and keep the quoted
                // state.
                if (quoted && p[1] == L'"') {
                    arg += L'"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                arg += *p++;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace kv::platform

// Starts a program for the "open" verb (or no verb) and does not wait for it. A double fork
// detaches the program, and a close-on-exec pipe reports its pid and any exec failure back to this
// process.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW) || info->lpFile == nullptr ||
        info->lpFile[0] == L'\0') {
        if (info != nullptr)
            Fail(info, ERROR_INVALID_PARAMETER);
        else
            SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // hProcess is cleared first, so each failure path leaves it null.
    info->hProcess = nullptr;
    if (info->lpVerb != nullptr && info->lpVerb[0] != L'\0' &&
        std::wstring(info->lpVerb) != L"open") {
        Fail(info, ERROR_NO_ASSOCIATION);
        return FALSE;
    }
    std::string program = ResolveProgram(kv::platform::Utf16ToUtf8(info->lpFile));
    if (program.empty()) {
        Fail(info, kv::platform::ErrnoToWin32(errno));
        return FALSE;
    }
    std::string directory =
        info->lpDirectory != nullptr ? kv::platform::Utf16ToUtf8(info->lpDirectory) : "";

    // Everything the child needs is ready before fork: after it only async-signal-safe calls.
    std::vector<std::string> args{program};
    for (const std::wstring& a : kv::platform::SplitCommandLine(info->lpParameters))
        args.push_back(kv::platform::Utf16ToUtf8(a.c_str()));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2];  // the grandchild's pid, then its exec error (nothing on success)
    // O_CLOEXEC makes a successful execve close the write end, which the parent then reads as
    // end-of-file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        Fail(info, kv::platform::ErrnoToWin32(errno));
        return FALSE;
    }
    pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        Fail(info, kv::platform::ErrnoToWin32(errno));
        return FALSE;
    }
    if (child == 0) {
        // The intermediate child: a new session, then the program in a grandchild, so that
        // init reaps it and the caller never keeps a zombie.
        ::setsid();
        // The intermediate child exits at once after forking, so the waitpid below returns
        // promptly.
        pid_t grandchild = ::fork();
        if (grandchild < 0)
            ::_exit(1);
        if (grandchild == 0) {
            // Only stdin is redirected to /dev/null; stdout and stderr stay inherited.
            int fd = ::open("/dev/null", O_RDWR);
            if (fd >= 0) {
                ::dup2(fd, 0);
                if (fd > 2)
                    ::close(fd);
            }
            if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
                int e = errno;
                WriteAll(report[1], &e, sizeof e);
                ::_exit(127);
            }
            ::execve(program.c_str(), argv.data(), environ);
            int e = errno;
            WriteAll(report[1], &e, sizeof e);
            ::_exit(127);
        }
        // The grandchild's pid is sent first, ahead of anything the grandchild itself writes.
        WriteAll(report[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t grandchild = -1;
    int execError = 0;
    ssize_t got;
    do
        got = ::read(report[0], &grandchild, sizeof grandchild);
    while (got < 0 && errno == EINTR);
    // If the pid did not arrive in full, the intermediate child has failed, for example at its
    // second fork.
    if (got != static_cast<ssize_t>(sizeof grandchild)) {
        ::close(report[0]);
        Fail(info, ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The pipe closes at the exec (close-on-exec) or after the error is written.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    do
        got = ::read(report[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A full errno value means chdir or execve failed in the grandchild. A read of zero bytes
    // means the exec succeeded.
    if (got == static_cast<ssize_t>(sizeof execError)) {
        if (pidfd >= 0)
            ::close(pidfd);
        Fail(info, kv::platform::ErrnoToWin32(execError));
        return FALSE;
    }
    // The handle is returned only when SEE_MASK_NOCLOSEPROCESS asks for it; otherwise the pidfd is
    // closed.
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0 && pidfd >= 0)
        info->hProcess = static_cast<KvHandleObject*>(new ProcessObject(pidfd));
    else if (pidfd >= 0)
        ::close(pidfd);
    // ShellExecute treats an hInstApp greater than 32 as success.
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
