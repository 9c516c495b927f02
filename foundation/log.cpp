// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/wide_format.h"

std::string FormatStdString(const char* format, ...) {
    if (format == nullptr)
        return "Invalid string";
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = _vscprintf(format, args);
    va_end(args);
    std::string out;
    if (length < 0) {
        out = "Invalid string";
    } else {
        out.resize(static_cast<std::size_t>(length));
        // The terminator goes into the string's own terminator slot.
        _vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

std::string ShortenedForLog(const char* text, std::size_t length) {
    if (text == nullptr)
        return std::string();
    if (length <= kLogTextLimit)
        return std::string(text, length);
    return std::string(text, kLogTextStart) + FormatStdString("... (%zu bytes)", length);
}

CCritSection::CCritSection() {
    InitializeCriticalSection(&m_section);
}

CCritSection::~CCritSection() {
    DeleteCriticalSection(&m_section);
}

void CCritSection::Enter() {
    EnterCriticalSection(&m_section);
    m_ownerId.store(GetCurrentThreadId());
}

void CCritSection::Leave() {
    m_ownerId.store(0);
    LeaveCriticalSection(&m_section);
}

WorkThread::~WorkThread() {
    m_noStart.exchange(1);
    m_stop.exchange(1);
    Join();
}

void WorkThread::Start() {
    if (m_noStart.load() != 0)
        return;
    if (m_thread != INVALID_HANDLE_VALUE) {
        m_stop.exchange(1);
        OnStopRequested();
        Join();
    }
    m_stop.exchange(0);
    // Set before the thread exists, so a thread that ends at once cannot leave it at 1.
    m_running.exchange(1);
    HANDLE thread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
    if (thread == nullptr) {
        m_running.exchange(0);
        return;
    }
    m_thread = thread;
}

void WorkThread::Join() {
    if (m_thread == INVALID_HANDLE_VALUE) {
        m_running.exchange(0);
        return;
    }
    if (WaitForSingleObject(m_thread, kJoinTimeoutMs) != WAIT_OBJECT_0)
        TerminateThread(m_thread, 1);
    CloseHandle(m_thread);
    m_thread = INVALID_HANDLE_VALUE;
    m_running.exchange(0);
}

void WorkThread::Stop() {
    m_stop.exchange(1);
    OnStopRequested();
    Join();
}

DWORD WINAPI WorkThread::ThreadProc(void* object) {
    auto* self = static_cast<WorkThread*>(object);
    self->OnStart();
    if (self->m_noStart.load() != 0)
        return 0;
    DWORD result = 0;
    try {
        result = self->Run();
    } catch (abi::__forced_unwind&) {
        throw;  // a terminating thread must unwind
    } catch (...) {
        result = 0;
    }
    self->OnExit();
    self->m_running.exchange(0);
    return result;
}

namespace {

// The log folder holds whatever the trace writes (documents included): it must be ours alone.
// A folder that another user made, or a link planted in its place, is not used.
bool PrepareFolder(const std::string& folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    mkdir(path.c_str(), 0700);  // it may exist already
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

// Opens for appending with other writers denied: a writer that finds the file held by another
// gets nothing and keeps its lines, unless it waits for the other to finish (the last flush of
// a log does: its lines have no later flush). Readers are not hindered.
int OpenLogFile(const std::string& path, bool wait) {
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The offset just after the first line end at or after from (the whole text when none).
std::size_t NextLineStart(const std::string& text, std::size_t from) {
    std::size_t end = text.find('\n', from);
    return end == std::string::npos ? text.size() : end + 1;
}

// Appends batch (whole lines) to the locked file fd so that the file stays within limit: when
// it would not, the oldest lines go first, down to half the limit, so that trimming is rare.
void AppendWithin(int fd, std::string& batch, std::size_t limit) {
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size + batch.size() > limit) {
        const std::size_t room = limit / 2;
        std::string kept;
        if (batch.size() < room && size > 0) {
            std::size_t keep = std::min(size, room - batch.size());
            kept.resize(keep + 1);
            // One byte more, so that a kept part starting right after a line end is seen whole.
            std::size_t from = size - keep - (size > keep ? 1 : 0);
            ssize_t n = pread(fd, kept.data(), kept.size(), static_cast<off_t>(from));
            kept.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            kept.erase(0, from == 0 ? 0 : NextLineStart(kept, 0));
        } else if (batch.size() > limit) {
            batch.erase(0, NextLineStart(batch, batch.size() - limit));
        }
        if (ftruncate(fd, 0) != 0)
            return;
        WriteAll(fd, kept.data(), kept.size());
    }
    WriteAll(fd, batch.data(), batch.size());
}

// Whether name is a log file name: "Log" + eight digits + "." + application + ".log".
bool IsLogFileName(const char* name) {
    std::size_t length = std::strlen(name);
    if (length < 16 || std::strncmp(name, "Log", 3) != 0 || name[11] != '.' ||
        std::strcmp(name + length - 4, ".log") != 0)
        return false;
    for (int i = 3; i < 11; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

// Removes the oldest days' log files of the folder until all of them together are within
// limit; the file being written (keep) is never removed, it has its own bound.
void KeepFolderWithin(const std::string& folder, const std::string& keep, std::size_t limit) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    struct Entry {
        std::string name;
        std::size_t size;
    };
    std::vector<Entry> files;
    std::size_t total = 0;
    while (dirent* e = readdir(dir)) {
        struct stat st {};
        if (!IsLogFileName(e->d_name) ||
            fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        files.push_back({e->d_name, static_cast<std::size_t>(st.st_size)});
        total += static_cast<std::size_t>(st.st_size);
    }
    // By date first: "Log" + yyyymmdd sorts by day.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        return a.name.compare(0, 11, b.name, 0, 11) < 0;
    });
    for (const Entry& f : files) {
        if (total <= limit)
            break;
        if (folder + f.name == keep)
            continue;
        if (unlinkat(dirfd(dir), f.name.c_str(), 0) == 0)
            total -= f.size;
    }
    closedir(dir);
}

// The user's temporary folder as a native (UTF-8) path with its trailing '/', so that any
// character of it works; empty when the system reports none. A path longer than the 260
// characters of an 8-bit path buffer is still used whole.
std::string TemporaryFolder() {
    DWORD size = GetTempPathW(0, nullptr);
    if (size == 0)
        return std::string();
    std::vector<wchar_t> wide(size + 1);
    DWORD length = GetTempPathW(static_cast<DWORD>(wide.size()), wide.data());
    if (length == 0 || length >= wide.size())
        return std::string();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
    if (bytes <= 0)
        return std::string();
    std::string native(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(length), native.data(), bytes,
                        nullptr, nullptr);
    return native;
}

const char* LevelLetter(int level) {
    switch (level) {
        case kLogError:
            return "E";
        case kLogInfo:
            return "I";
        case kLogTrace:
            return "T";
        default:
            return "";
    }
}

}  // namespace

CLog::CLog(const char* applicationName)
    : m_application(applicationName != nullptr ? applicationName : "") {
    m_wakeUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // No temporary folder (the user's own was refused): the lines stay queued rather than
    // going to a folder relative to wherever the process was started.
    std::string temporary = TemporaryFolder();
    m_folder = temporary + "Sorvia/";
    m_folderUsable = !temporary.empty() && PrepareFolder(m_folder);
}

CLog::~CLog() {
    m_stop.exchange(1);
    OnStopRequested();
    Join();
    // Another host or plug-in instance writing the same day's file holds it only for one
    // batch: the last flush waits for it rather than losing the lines.
    FlushQueue(true);
    if (m_wakeUp != nullptr)
        CloseHandle(m_wakeUp);
}

std::string CLog::GetFileName() const {
    SYSTEMTIME today{};
    GetLocalTime(&today);
    return m_folder + FormatStdString("Log%04d%02d%02d.%s.log", today.wYear, today.wMonth,
                                      today.wDay, m_application.c_str());
}

void CLog::Write(int level, const char* source, const char* text) {
    // With tracing off the line would only be dropped by the next flush: no clock, no
    // formatting, no wake-up of the worker.
    if ((level & m_levelMask) == 0 || !IsOn())
        return;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::string line = FormatStdString(
        "[%02d.%02d.%04d %02d:%02d:%02d] %s;%s;%s", now.wDay, now.wMonth, now.wYear, now.wHour,
        now.wMinute, now.wSecond, LevelLetter(level), source != nullptr ? source : "",
        ShortenedForLog(text, text != nullptr ? std::strlen(text) : 0).c_str());
    CCritSectionGuard guard(m_lock);
    m_queue.push_back(std::move(line));
    SetEvent(m_wakeUp);
}

// Waking the worker lets a stop end at once instead of after the rest of its 10-second wait:
// a host the browser kills two seconds after its last answer must not lose its final lines.
void CLog::OnStopRequested() {
    if (m_wakeUp != nullptr)
        SetEvent(m_wakeUp);
}

DWORD CLog::Run() {
    while (!IsStopRequested()) {
        DWORD result = WaitForSingleObject(m_wakeUp, kWaitMs);
        if (result == WAIT_OBJECT_0) {
            // Reset before the flush: a line queued while it runs signals again instead of
            // waiting for the next line or the end of the log.
            ResetEvent(m_wakeUp);
            Flush();
        } else if (result == WAIT_TIMEOUT) {
            // Lines kept because another writer held the file are tried again.
            bool queued;
            {
                CCritSectionGuard guard(m_lock);
                queued = !m_queue.empty();
            }
            if (queued)
                Flush();
        } else {
            Sleep(kWaitMs);  // no event: keep the pace of the time-outs instead of spinning
        }
    }
    return 0;
}

void CLog::Flush() {
    FlushQueue(false);
}

void CLog::FlushQueue(bool waitForFile) {
    // One flush at a time: a flush that finds the worker's under way waits for it, so that
    // when it returns the lines queued before it are in the file (or still queued, the file
    // held by another writer).
    std::lock_guard<std::mutex> flushing(m_flushLock);
    std::string path = GetFileName();
    if (m_trace.load() == 0) {
        CCritSectionGuard guard(m_lock);
        m_queue.clear();
        return;
    }
    // Opened before the lock is taken, so producers wait only for the writing.
    int fd = m_folderUsable ? OpenLogFile(path, waitForFile) : -1;
    if (fd < 0)
        return;  // the lines stay queued for the next flush
    {
        CCritSectionGuard guard(m_lock);
        std::string batch;
        for (const std::string& line : m_queue) {
            batch += line;
            batch += "\r\n";
        }
        AppendWithin(fd, batch, m_dayFileLimit.load());
        close(fd);
        m_queue.clear();
    }
    KeepFolderWithin(m_folder, path, m_folderLimit.load());
}

void CLog::SetFileLimits(std::size_t dayFile, std::size_t folder) {
    m_dayFileLimit = dayFile;
    m_folderLimit = folder;
}
