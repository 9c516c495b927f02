// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "platform/last_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since the given point on the steady clock; duration_cast truncates, which is
// why the timing checks below accept a little less than the time asked for.
long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Each case checks two waits without SetEvent, then that SetEvent signals and ResetEvent clears
// the event in either mode.
TEST(EventTest, ManualAndAutoResetSemantics) {
    struct Case {
        BOOL manual;
        BOOL initial;
        DWORD first;
        DWORD second;  // a second wait right after the first, without SetEvent
    };
    const Case cases[] = {
        {TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},  // stays signalled
        {FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},  // one waiter resets it
        {TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
        {FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
        HANDLE event = CreateEventW(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(event, nullptr);
        // The first wait allows 20 ms so that an unset event shows a real time-out; the second
        // only polls.
        EXPECT_EQ(WaitForSingleObject(event, 20), c.first);
        EXPECT_EQ(WaitForSingleObject(event, 0), c.second);
        ASSERT_TRUE(SetEvent(event));
        // On an auto-reset event this successful wait already resets it, so the ResetEvent below
        // acts on an unset event; on a manual-reset event ResetEvent is what clears it.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        ASSERT_TRUE(ResetEvent(event));
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        EXPECT_TRUE(CloseHandle(event));
    }
}

TEST(EventTest, TimeOutIsHonoured) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 150), WAIT_TIMEOUT);
    EXPECT_GE(ElapsedMs(start), 140);
    CloseHandle(event);
}

TEST(HandleTest, BadHandlesFailWithInvalidHandle) {
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        // Cleared first so that the ERROR_INVALID_HANDLE checked below can only come from this
        // wait.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEvent(bad));
        EXPECT_FALSE(ResetEvent(bad));
        EXPECT_FALSE(CloseHandle(bad));
    }
}

// Shared by a test and WaitForGo; the id is atomic because the thread writes it while the test
// reads it.
struct Shared {
    HANDLE go = nullptr;
    std::atomic<DWORD> threadId{0};
};

// Stores its thread id before blocking on go, so the id is set by the time the thread is waiting.
DWORD WINAPI WaitForGo(LPVOID p) {
    auto* shared = static_cast<Shared*>(p);
    shared->threadId = GetCurrentThreadId();
    WaitForSingleObject(shared->go, INFINITE);
    return 42;
}

TEST(ThreadTest, HandleIsSignalledWhenTheThreadEnds) {
    Shared shared;
    shared.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForGo, &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // While go is unset the thread is blocked, so its handle stays unsignalled for the 50 ms.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    SetEvent(shared.go);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_NE(shared.threadId.load(), 0u);
    EXPECT_NE(shared.threadId.load(), GetCurrentThreadId());
    EXPECT_TRUE(CloseHandle(thread));
    CloseHandle(shared.go);
}

TEST(ThreadTest, HandleMayBeClosedWhileTheThreadRuns) {
    // Static because closing the handle leaves the thread running, and it may still read this
    // after the test function returns.
    static Shared shared;
    shared.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForGo, &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    SetEvent(shared.go);
    Sleep(50);  // the detached thread ends on its own
}

TEST(ThreadTest, TerminateEndsABlockedThread) {
    static Shared shared;  // the terminated thread never touches it again
    shared.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, WaitForGo, &shared, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Gives the thread time to reach its infinite wait, a cancellation point of this layer, before
    // it is cancelled.
    Sleep(20);
    EXPECT_TRUE(TerminateThread(thread, 1));
    // TerminateThread has already waited for the thread to end, so a zero wait finds the handle
    // signalled.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(ThreadTest, RejectsMissingRoutineAndSuspendedStart) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(CreateThread(nullptr, 0, WaitForGo, nullptr, 4 /* CREATE_SUSPENDED */, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

struct Counter {
    CRITICAL_SECTION lock;
    long value = 0;
};

// Entering twice per pass works only if the section is recursive, and the separate read and write
// of value lose counts whenever two threads interleave without exclusion.
DWORD WINAPI AddMany(LPVOID p) {
    auto* counter = static_cast<Counter*>(p);
    for (int i = 0; i < 100000; ++i) {
        EnterCriticalSection(&counter->lock);
        EnterCriticalSection(&counter->lock);  // the owner may enter again
        long v = counter->value;
        counter->value = v + 1;
        LeaveCriticalSection(&counter->lock);
        LeaveCriticalSection(&counter->lock);
    }
    return 0;
}

TEST(CriticalSectionTest, ExcludesOtherThreadsAndIsRecursive) {
    Counter counter;
    InitializeCriticalSection(&counter.lock);
    HANDLE threads[4];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, AddMany, &counter, 0, nullptr);
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    // Four threads of 100000 increments each give 400000 only when no update was lost.
    EXPECT_EQ(counter.value, 400000);
    DeleteCriticalSection(&counter.lock);
}

// Only the date fields are compared with the C library's local time, plus the range of the
// milliseconds.
TEST(LocalTimeTest, MatchesTheCurrentZone) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    EXPECT_EQ(st.wYear, local.tm_year + 1900);
    EXPECT_EQ(st.wMonth, local.tm_mon + 1);
    EXPECT_EQ(st.wDay, local.tm_mday);
    EXPECT_EQ(st.wDayOfWeek, local.tm_wday);
    EXPECT_LT(st.wMilliseconds, 1000);
}

TEST(SleepTest, SleepsAtLeastTheTime) {
    auto start = Clock::now();
    Sleep(60);
    EXPECT_GE(ElapsedMs(start), 59);
}

}  // namespace
