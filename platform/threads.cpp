// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/threads.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/last_error.h"

// An object that cannot be waited on fails with ERROR_INVALID_HANDLE.
DWORD KvHandleObject::Wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

namespace {

// Waits on cv until ready() holds or the time-out passes; INFINITE waits for good.
template <typename Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD milliseconds,
             Ready ready) {
    // wait_for answers the predicate's final value, so a signal arriving right at the time-out
    // still counts as success.
    if (milliseconds == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
}

class EventObject : public KvHandleObject {
public:
    EventObject(bool manualReset, bool signalled) : m_manual(manualReset), m_signalled(signalled) {}

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(m_mutex);
        if (!WaitFor(m_cv, lock, milliseconds, [this] { return m_signalled; }))
            return WAIT_TIMEOUT;
        // An auto-reset event is cleared under the mutex by the waiter that saw it set, so each
        // Set lets one waiter through.
        if (!m_manual)
            m_signalled = false;
        return WAIT_OBJECT_0;
    }

    void Set() {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
        // A manual event stays set, so every waiter may pass; an auto-reset one lets only one
        // waiter through, so waking one is enough.
        if (m_manual)
            m_cv.notify_all();
        else
            m_cv.notify_one();
    }

    void Reset() {
        std::lock_guard lock(m_mutex);
        m_signalled = false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_manual;
    bool m_signalled;
};

// Shared by the handle and the running thread, so either may go first.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    DWORD exitCode = 0;
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;

    // Only the first End counts. A later call, such as the guard's after TerminateThread, leaves
    // the recorded code alone.
    void End(DWORD code) {
        std::lock_guard lock(mutex);
        if (ended)
            return;
        ended = true;
        exitCode = code;
        cv.notify_all();
    }
};

class ThreadObject : public KvHandleObject {
public:
    explicit ThreadObject(std::shared_ptr<ThreadState> state) : m_state(std::move(state)) {}

    ~ThreadObject() override {
        bool ended;
        {
            std::lock_guard lock(m_state->mutex);
            ended = m_state->ended;
        }
        // An ended thread is only returning from its start routine: join it so that nothing of
        // it outlives the handle. One still running cleans up after itself.
        if (ended)
            pthread_join(m_thread, nullptr);
        else
            pthread_detach(m_thread);
    }

    // Waiting does not consume the end, so every wait after it returns WAIT_OBJECT_0 at once.
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(m_state->mutex);
        if (!WaitFor(m_state->cv, lock, milliseconds, [this] { return m_state->ended; }))
            return WAIT_TIMEOUT;
        return WAIT_OBJECT_0;
    }

    pthread_t m_thread{};
    std::shared_ptr<ThreadState> m_state;
};

// Marks the thread ended however it leaves: by returning, or unwound by a cancellation.
struct EndGuard {
    ThreadState* state;
    DWORD code = 0;
    ~EndGuard() { state->End(code); }
};

// CreateThread passes a heap copy of the shared pointer. The thread takes its own reference and
// frees the copy, so the state lives as long as either side needs it.
void* ThreadStart(void* arg) {
    std::shared_ptr<ThreadState> state(*static_cast<std::shared_ptr<ThreadState>*>(arg));
    delete static_cast<std::shared_ptr<ThreadState>*>(arg);
    // Cancellation (TerminateThread) is acted on only at cancellation points.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    // The guard is built before the routine runs, so End happens on return and also during
    // cancellation unwinding; unwound early, its code stays 0.
    EndGuard guard{state.get()};
    guard.code = state->routine(state->parameter);
    return nullptr;
}

// Null and INVALID_HANDLE_VALUE are refused; any other value is taken as a KvHandleObject.
KvHandleObject* AsObject(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<KvHandleObject*>(handle);
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    // Any creation flag is refused, so threads always start running at once.
    if (lpStartAddress == nullptr || dwCreationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    state->routine = lpStartAddress;
    state->parameter = lpParameter;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (dwStackSize != 0)
        pthread_attr_setstacksize(&attr, dwStackSize);
    auto* arg = new std::shared_ptr<ThreadState>(state);
    pthread_t thread{};
    int rc = pthread_create(&thread, &attr, ThreadStart, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        // EAGAIN, a lack of resources, becomes ERROR_NOT_ENOUGH_MEMORY; any other failure becomes
        // ERROR_INVALID_PARAMETER.
        SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* object = new ThreadObject(std::move(state));
    object->m_thread = thread;
    if (lpThreadId != nullptr)
        *lpThreadId = 0;  // the id is known only to the new thread (GetCurrentThreadId)
    return object;
}

// A thread that has already ended answers TRUE and keeps its exit code. Otherwise it is cancelled
// and waited for up to 5 seconds, then marked ended with dwExitCode either way.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    auto* thread = dynamic_cast<ThreadObject*>(AsObject(hThread));
    if (thread == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard lock(thread->m_state->mutex);
        if (thread->m_state->ended)
            return TRUE;
    }
    pthread_cancel(thread->m_thread);
    thread->Wait(5000);
    // The exit code is the one asked for, whatever the unwinding recorded.
    std::lock_guard lock(thread->m_state->mutex);
    thread->m_state->ended = true;
    thread->m_state->exitCode = dwExitCode;
    thread->m_state->cv.notify_all();
    return TRUE;
}

DWORD GetCurrentThreadId() {
    // The kernel's thread id, read through the gettid system call.
    return static_cast<DWORD>(syscall(SYS_gettid));
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    // Named events are refused; an empty name counts as no name.
    if (lpName != nullptr && lpName[0] != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // nothrow makes allocation failure answer null without setting an error.
    return new (std::nothrow) EventObject(bManualReset != FALSE, bInitialState != FALSE);
}

BOOL SetEvent(HANDLE hEvent) {
    auto* event = dynamic_cast<EventObject*>(AsObject(hEvent));
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto* event = dynamic_cast<EventObject*>(AsObject(hEvent));
    if (event == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->Reset();
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    KvHandleObject* object = AsObject(hHandle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return object->Wait(dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
    KvHandleObject* object = AsObject(hObject);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The handle must not be used after this call; a thread's own cleanup happens in its object's
    // destructor.
    delete object;
    return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

void GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r need not look at TZ again; Windows always answers the current zone.
    tzset();
    tm local{};
    localtime_r(&now.tv_sec, &local);
    lpSystemTime->wYear = static_cast<WORD>(local.tm_year + 1900);
    lpSystemTime->wMonth = static_cast<WORD>(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    lpSystemTime->wDay = static_cast<WORD>(local.tm_mday);
    lpSystemTime->wHour = static_cast<WORD>(local.tm_hour);
    lpSystemTime->wMinute = static_cast<WORD>(local.tm_min);
    lpSystemTime->wSecond = static_cast<WORD>(local.tm_sec);
    // Milliseconds come from the nanoseconds, so 123456789 ns gives 123.
    lpSystemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread may enter again while it holds the lock, and must leave as many times
    // as it entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&lpCriticalSection->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_lock(&lpCriticalSection->mutex);
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_unlock(&lpCriticalSection->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    pthread_mutex_destroy(&lpCriticalSection->mutex);
}
