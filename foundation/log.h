// SPDX-License-Identifier: GPL-3.0-or-later
// The queued log with its writer thread, the thread base class, the lock record and
// printf-style formatting into standard strings.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>

#include "platform/threads.h"
#include "platform/win_types.h"

// Levels of CLog::Write, with the letter each line carries.
constexpr int kLogError = 2;  // "E"
constexpr int kLogInfo = 4;   // "I"
constexpr int kLogTrace = 8;  // "T"

// printf-style formatting into a new 8-bit string with the conventions of platform/wide_format.h
// ("%ls" takes a wide text); "Invalid string" when the format cannot be measured.
std::string FormatStdString(const char* format, ...);

// A text longer than kLogTextLimit bytes is logged as its first kLogTextStart bytes and its
// length: a request or an answer may carry a document of many megabytes.
constexpr std::size_t kLogTextLimit = 4096;
constexpr std::size_t kLogTextStart = 1024;
// The text as it is, or its start followed by "... (<length> bytes)".
std::string ShortenedForLog(const char* text, std::size_t length);

// A critical section with the id of the thread that holds it (0 when free).
class CCritSection {
public:
    CCritSection();
    ~CCritSection();
    CCritSection(const CCritSection&) = delete;
    CCritSection& operator=(const CCritSection&) = delete;

    void Enter();
    void Leave();
    DWORD OwnerId() const { return m_ownerId.load(); }

private:
    CRITICAL_SECTION m_section;
    std::atomic<DWORD> m_ownerId{0};
};

class CCritSectionGuard {
public:
    explicit CCritSectionGuard(CCritSection& section) : m_section(section) { m_section.Enter(); }
    ~CCritSectionGuard() { m_section.Leave(); }
    CCritSectionGuard(const CCritSectionGuard&) = delete;
    CCritSectionGuard& operator=(const CCritSectionGuard&) = delete;

private:
    CCritSection& m_section;
};

// A thread started and stopped by its owner. A derived class must stop the thread in its own
// destructor, since Run belongs to it.
class WorkThread {
public:
    WorkThread() = default;
    virtual ~WorkThread();
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;

    // Starts the thread (after stopping a running one); does nothing once destruction has begun.
    void Start();
    // Waits for the thread to end, at most ten minutes, then terminates it with exit code 1.
    void Join();
    // Asks Run to return, then joins.
    void Stop();

    bool IsRunning() const { return m_running.load() != 0; }

    static DWORD WINAPI ThreadProc(void* object);

protected:
    virtual void OnStart() {}
    // The thread's work; its result is the exit code. Returns once the stop flag is set.
    virtual DWORD Run() = 0;
    virtual void OnExit() {}
    // Called right after the stop flag is set, so a worker asleep in a wait can leave it now.
    virtual void OnStopRequested() {}

    bool IsStopRequested() const { return m_stop.load() != 0; }

    static constexpr DWORD kJoinTimeoutMs = 600000;

    HANDLE m_thread = INVALID_HANDLE_VALUE;
    std::atomic<LONG> m_stop{0};
    std::atomic<LONG> m_noStart{0};
    std::atomic<LONG> m_running{0};
};

// One log per deliverable instance. Write queues a line from any thread; the writer thread (or
// the destructor) appends the queued lines to <temp>/Sorvia/Log<yyyymmdd>.<application>.log,
// or drops them while the trace flag is 0.
class CLog : public WorkThread {
public:
    // applicationName is part of the file name: "Tarvel" in the host, "Mirelk" in the plug-in.
    explicit CLog(const char* applicationName);
    ~CLog() override;

    // Levels: kLogError, kLogInfo, kLogTrace; others within the mask (1, 16) get no letter,
    // others outside it nothing. Source ("Class::Method") and text are 8-bit texts in the
    // system ANSI code page.
    void Write(int level, const char* source, const char* text);
    // Whether a line written now can reach the file: the trace flag is set, or the worker has
    // not started yet (until then the flag's value at the flush decides). While it is false a
    // line is dropped at once, unformatted, so callers test it before they build a costly text.
    bool IsOn() const { return m_trace.load(std::memory_order_relaxed) != 0 || !IsRunning(); }
    // Writes (trace flag set) or drops every queued line. Callable from any thread: it waits
    // for a flush under way, so on return the lines queued before the call are in the file,
    // unless another writer holds it (then they stay queued for the next flush).
    void Flush();

    // Non-zero: flushed lines go to the file. Written by the log's owners.
    std::atomic<int> m_trace{0};

    // The most one day's file holds and the most all log files of the folder hold together
    // (every application's, every day's); past them the oldest lines go first.
    static constexpr std::size_t kDayFileLimit = 16u << 20;
    static constexpr std::size_t kFolderLimit = 64u << 20;
    void SetFileLimits(std::size_t dayFile, std::size_t folder);

    const std::string& GetFolder() const { return m_folder; }
    std::string GetFileName() const;  // today's full path

protected:
    DWORD Run() override;
    void OnStopRequested() override;

private:
    // Flush; waitForFile waits for another writer of the file instead of keeping the lines.
    void FlushQueue(bool waitForFile);

    static constexpr int kLevelMask = 31;
    static constexpr DWORD kWaitMs = 10000;

    std::list<std::string> m_queue;
    CCritSection m_lock;
    std::mutex m_flushLock;  // taken before m_lock
    HANDLE m_wakeUp = nullptr;
    const int m_levelMask = kLevelMask;
    std::string m_folder;
    std::string m_application;
    bool m_folderUsable = false;
    std::atomic<std::size_t> m_dayFileLimit{kDayFileLimit};
    std::atomic<std::size_t> m_folderLimit{kFolderLimit};
};

// CLog::Write through a log that may be absent: with no log the line goes nowhere.
inline void WriteLog(CLog* log, int level, const char* source, const char* text) {
    if (log != nullptr)
        log->Write(level, source, text);
}
