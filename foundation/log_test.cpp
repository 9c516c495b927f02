// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/env_guard.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(FormatStdStringTest, FormatsOrSaysInvalid) {
    EXPECT_EQ(FormatStdString(""), "");
    EXPECT_EQ(FormatStdString("%d;%s;%05.1f", -3, "x", 2.5), "-3;x;002.5");
    EXPECT_EQ(FormatStdString("%ls", L"\x0416"), "\xC6");  // wide text into the ANSI code page
    std::string big(100000, 'a');
    EXPECT_EQ(FormatStdString("[%s]", big.c_str()), "[" + big + "]");
    EXPECT_EQ(FormatStdString("%n", nullptr), "Invalid string");
    EXPECT_EQ(FormatStdString(nullptr), "Invalid string");
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last line end";
    return lines;
}

// Points TMPDIR at a fresh folder for each test.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        m_temp = kvtest::MakeTempDir("kv-log");
        ASSERT_FALSE(m_temp.empty());
        m_tmpEnv = std::make_unique<kvtest::ScopedEnv>("TMPDIR", m_temp.string());
    }
    void TearDown() override {
        m_tmpEnv.reset();
        std::error_code ignored;
        fs::remove_all(m_temp, ignored);
    }

    fs::path Folder() const { return m_temp / "Sorvia"; }

    static std::string Today(const char* application) {
        SYSTEMTIME t{};
        GetLocalTime(&t);
        return FormatStdString("Log%04d%02d%02d.%s.log", t.wYear, t.wMonth, t.wDay, application);
    }

    fs::path m_temp;
    std::unique_ptr<kvtest::ScopedEnv> m_tmpEnv;
};

TEST_F(LogTest, LinesCarryTimeLetterSourceAndText) {
    auto* log = new CLog("Mirelk");
    EXPECT_EQ(log->GetFolder(), m_temp.string() + "/Sorvia/");
    EXPECT_EQ(log->GetFileName(), log->GetFolder() + Today("Mirelk"));
    log->m_trace = 1;
    const struct {
        int level;
        const char* letter;  // nullptr: no line
    } cases[] = {
        {2, "E"}, {4, "I"}, {8, "T"}, {1, ""}, {16, ""}, {32, nullptr}, {64, nullptr},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        std::string text = "level " + std::to_string(c.level);
        log->Write(c.level, "CRequestParser::execute", text.c_str());
        if (c.letter != nullptr)
            expected.push_back(std::string(" ") + c.letter + ";CRequestParser::execute;" + text);
    }
    delete log;  // never started: the destructor writes the queue

    std::vector<std::string> lines = Lines(ReadFile(Folder() / Today("Mirelk")));
    ASSERT_EQ(lines.size(), expected.size());
    const std::regex stamp(R"(^\[(\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d)\])");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[i], m, stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(m.length()), expected[i]);
        SYSTEMTIME t{};
        GetLocalTime(&t);
        EXPECT_EQ(std::stoi(m[3]), t.wYear);
    }
}

TEST_F(LogTest, TraceOffDropsLinesAndWritesNoFile) {
    {
        CLog log("Tarvel");
        log.Write(2, "A::B", "dropped");
        log.Flush();
        log.Write(2, "A::B", "dropped by the destructor");
    }
    ASSERT_TRUE(fs::is_directory(Folder()));
    EXPECT_TRUE(fs::is_empty(Folder()));
    struct stat st {};
    ASSERT_EQ(stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // trace logs may hold documents

    {
        CLog log("Tarvel");
        log.Write(2, "A::B", "dropped");
        log.Flush();
        log.m_trace = 1;  // what was dropped stays dropped
        log.Write(2, "A::B", "kept");
    }
    std::vector<std::string> lines = Lines(ReadFile(Folder() / Today("Tarvel")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("E;A::B;kept"), std::string::npos);
    struct stat file {};
    ASSERT_EQ(stat((Folder() / Today("Tarvel")).c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(LogTest, TemporaryFolderWithNonAnsiCharacters) {
    // Cyrillic and a character windows-1251 lacks, as the file system spells them (UTF-8).
    fs::path temp = m_temp / "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82-\xE4\xB8\xAD";
    fs::create_directory(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    {
        CLog log("Tarvel");
        log.m_trace = 1;
        log.Write(4, "A::B", "here");
    }
    std::vector<std::string> lines = Lines(ReadFile(temp / "Sorvia" / Today("Tarvel")));
    ASSERT_EQ(lines.size(), 1u);
}

TEST_F(LogTest, ExistingFolderIsMadeOwnerOnly) {
    fs::create_directory(Folder());
    chmod(Folder().c_str(), 0755);
    CLog log("Tarvel");
    struct stat st {};
    ASSERT_EQ(stat(Folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogTest, PlantedLinkIsNotFollowed) {
    fs::path elsewhere = m_temp / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, Folder());
    {
        CLog log("Tarvel");
        log.m_trace = 1;
        log.Write(4, "A::B", "secret");
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// What another user may have put in the log's place: a link as the day's file, the folder or
// the file made over to someone else (only root can stage those). Nothing is written there.
TEST_F(LogTest, ForeignFilesAndFoldersAreNotWritten) {
    const fs::path victim = m_temp / "victim";
    std::ofstream(victim) << "precious";
    fs::create_directory(Folder());
    chmod(Folder().c_str(), 0700);
    const fs::path file = Folder() / Today("Tarvel");
    struct Case {
        const char* name;
        bool link;         // the file is a link to the victim
        bool foreignFile;  // the file belongs to another user
        bool foreignDir;   // the folder belongs to another user
    } cases[] = {{"a link as the file", true, false, false},
                 {"another user's file", false, true, false},
                 {"another user's folder", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if ((c.foreignFile || c.foreignDir) && geteuid() != 0)
            continue;
        fs::remove(file);
        if (c.link)
            fs::create_symlink(victim, file);
        if (c.foreignFile) {
            std::ofstream(file) << "";
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(chown(Folder().c_str(), c.foreignDir ? 65534 : geteuid(), static_cast<gid_t>(-1)),
                  0);
        {
            CLog log("Tarvel");
            log.m_trace = 1;
            log.Write(4, "A::B", "secret");
        }
        ASSERT_EQ(chown(Folder().c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(kvtest::ReadFile(victim), "precious");
        if (!c.link) {
            EXPECT_EQ(kvtest::ReadFile(file), "");
        }
    }
}

// Without TMPDIR the log goes to the user's own folder; when that is refused (a link planted
// there), nothing is written, neither there nor beside wherever the process started.
TEST_F(LogTest, UsersOwnFolderWithoutTmpdir) {
    unsetenv("TMPDIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string oldRuntime = runtime != nullptr ? runtime : "";
    setenv("XDG_RUNTIME_DIR", m_temp.c_str(), 1);
    fs::path cwd = fs::current_path();
    fs::create_directory(m_temp / "start");
    fs::current_path(m_temp / "start");
    {
        CLog log("Tarvel");
        log.m_trace = 1;
        log.Write(4, "A::B", "mine");
    }
    EXPECT_EQ(Lines(ReadFile(m_temp / "kelvane" / "Sorvia" / Today("Tarvel"))).size(), 1u);
    fs::remove_all(m_temp / "kelvane");
    fs::path elsewhere = m_temp / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_directory_symlink(elsewhere, m_temp / "kelvane");
    {
        CLog log("Tarvel");
        log.m_trace = 1;
        log.Write(4, "A::B", "secret");
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_TRUE(fs::is_empty(m_temp / "start"));
    fs::current_path(cwd);
    if (runtime != nullptr)
        setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(LogTest, FileHeldByAnotherWriterKeepsLinesQueued) {
    auto* log = new CLog("Mirelk");
    log->m_trace = 1;
    fs::path file = Folder() / Today("Mirelk");
    int other = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);

    log->Write(4, "A::B", "first");
    log->Flush();
    EXPECT_EQ(ReadFile(file), "");
    close(other);  // the other writer is done
    log->Write(4, "A::B", "second");
    log->Flush();
    std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("I;A::B;first"), std::string::npos);
    EXPECT_NE(lines[1].find("I;A::B;second"), std::string::npos);
    delete log;
    EXPECT_EQ(Lines(ReadFile(file)).size(), 2u);  // nothing written twice
}

// Hosts run side by side write one file: the last flush of a log that finds the file held by
// another writer waits for it, since no later flush would write its lines.
TEST_F(LogTest, LastFlushWaitsForAnotherWriter) {
    auto* log = new CLog("Tarvel");
    log->m_trace = 1;
    fs::path file = Folder() / Today("Tarvel");
    int other = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    log->Write(4, "A::B", "last words");
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(other);  // the other writer is done
    });
    delete log;
    release.join();
    std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("I;A::B;last words"), std::string::npos);
}

// A line stamped before midnight goes to the file of the day it is flushed on.
TEST_F(LogTest, FileDateIsTheFlushDate) {
    const char* oldTz = std::getenv("TZ");
    std::string savedTz = oldTz != nullptr ? oldTz : "";
    // Twenty-six hours apart: the local dates always differ.
    setenv("TZ", "XXX-14", 1);
    tzset();
    SYSTEMTIME written{};
    GetLocalTime(&written);
    auto* log = new CLog("Tarvel");
    log->m_trace = 1;
    log->Write(8, "A::B", "late");
    setenv("TZ", "YYY+12", 1);
    tzset();
    SYSTEMTIME flushed{};
    GetLocalTime(&flushed);
    delete log;
    if (oldTz != nullptr)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();

    std::string name =
        FormatStdString("Log%04d%02d%02d.Tarvel.log", flushed.wYear, flushed.wMonth, flushed.wDay);
    std::vector<std::string> lines = Lines(ReadFile(Folder() / name));
    ASSERT_EQ(lines.size(), 1u);
    std::string stamp =
        FormatStdString("[%02d.%02d.%04d ", written.wDay, written.wMonth, written.wYear);
    EXPECT_EQ(lines[0].substr(0, stamp.size()), stamp);
    EXPECT_EQ(fs::directory_iterator(Folder())->path().filename(), name);
}

// Lets a test end the worker without its ten-second wait.
// A running log with tracing off drops a line at once; switching tracing on in the middle of
// the session logs from that line on.
TEST_F(LogTest, TracingSwitchedOnMidSessionLogsFromThen) {
    auto* log = new CLog("Tarvel");
    log->Start();
    EXPECT_TRUE(log->IsRunning());
    EXPECT_FALSE(log->IsOn());
    log->Write(4, "A::B", "while off");
    log->m_trace = 1;  // what the library parameter does
    EXPECT_TRUE(log->IsOn());
    log->Write(4, "A::B", "after the switch");
    delete log;
    std::vector<std::string> lines = Lines(ReadFile(Folder() / Today("Tarvel")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("I;A::B;after the switch"), std::string::npos);
    // Before its worker runs, a log keeps its lines for the flag's value at the flush.
    CLog idle("Tarvel");
    EXPECT_TRUE(idle.IsOn());
}

class PromptLog : public CLog {
public:
    using CLog::CLog;
    void AskToStop() { m_stop.exchange(1); }
};

TEST_F(LogTest, WorkerWritesQueuedLinesAndStopDrainsTheRest) {
    auto* log = new PromptLog("Mirelk");
    log->m_trace = 1;
    log->Write(4, "A::B", "before start");
    log->Start();
    EXPECT_TRUE(log->IsRunning());
    fs::path file = Folder() / Today("Mirelk");
    // The worker flushes at the signal of the first line written after it started (or before).
    log->Write(4, "A::B", "running");
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && lines.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = Lines(ReadFile(file));
    }
    ASSERT_EQ(lines.size(), 2u);

    // Many producers at once; the worker and the destructor between them write every line once.
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([log, t] {
            for (int i = 0; i < 250; ++i)
                log->Write(8, "P::Q", FormatStdString("%d-%d", t, i).c_str());
        });
    }
    for (std::thread& p : producers)
        p.join();
    log->AskToStop();
    log->Write(2, "A::B", "last");  // wakes the worker, which then sees the stop flag
    delete log;

    lines = Lines(ReadFile(file));
    ASSERT_EQ(lines.size(), 2u + 1000u + 1u);
    EXPECT_NE(lines.back().find("E;A::B;last"), std::string::npos);
    std::vector<int> next(4, 0);  // each producer's lines in its own order
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
        int t = 0, n = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str() + lines[i].find("P::Q;") + 5, "%d-%d", &t, &n), 2);
        EXPECT_EQ(n, next[t]++);
    }
}

// A reader of the log (the host's tests read it after each request script) flushes first: a
// flush the worker runs at the same moment must not make that flush return before the lines
// are in the file.
TEST_F(LogTest, FlushReturnsOnceTheQueuedLinesAreWritten) {
    CLog log("Tarvel");
    log.m_trace = 1;
    log.Start();
    fs::path file = Folder() / Today("Tarvel");
    int missing = 0;
    for (int i = 0; i < 400; ++i) {
        std::string text = "line " + std::to_string(i);
        log.Write(4, "A::B", text.c_str());  // wakes the worker, whose flush meets this one
        log.Flush();
        if (ReadFile(file).find(";A::B;" + text + "\r\n") == std::string::npos)
            ++missing;
    }
    EXPECT_EQ(missing, 0);
}

// A host is killed two seconds after its last answer: stopping an idle worker must not sit out
// its ten-second wait.
TEST_F(LogTest, StoppingAnIdleWorkerWakesItAtOnce) {
    auto* log = new CLog("Tarvel");
    log->m_trace = 1;
    log->Start();
    log->Write(4, "A::B", "one");
    fs::path file = Folder() / Today("Tarvel");
    for (int i = 0; i < 500 && Lines(ReadFile(file)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker is back in its wait
    auto started = std::chrono::steady_clock::now();
    delete log;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(Lines(ReadFile(file)).size(), 1u);
}

// A thread whose Run counts its runs and returns at the stop flag, or throws.
class Worker : public WorkThread {
public:
    ~Worker() override { Stop(); }
    std::atomic<int> runs{0};
    std::atomic<int> exits{0};
    bool throwInRun = false;

protected:
    DWORD Run() override {
        ++runs;
        if (throwInRun)
            throw 7;
        while (!IsStopRequested())
            Sleep(1);
        return 5;
    }
    void OnExit() override { ++exits; }
};

// A long text (a document in a request) is logged as its start and its length.
TEST_F(LogTest, LongTextIsLoggedAsItsStartAndLength) {
    const std::string limit(kLogTextLimit, 'a'),
        longer = std::string(kLogTextLimit + 1, 'b'),
        huge = "{\"B64Data\":\"" + std::string(20u << 20, 'c') + "\"}";
    {
        CLog log("Tarvel");
        log.m_trace = 1;
        for (const std::string* text : {&limit, &longer, &huge})
            log.Write(kLogTrace, "A::B", text->c_str());
    }
    std::string file = ReadFile(Folder() / Today("Tarvel"));
    std::vector<std::string> lines = Lines(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("T;A::B;" + limit), std::string::npos);
    EXPECT_NE(lines[1].find("T;A::B;" + longer.substr(0, kLogTextStart) + "... (4097 bytes)"),
              std::string::npos);
    EXPECT_NE(lines[2].find(";" + huge.substr(0, kLogTextStart) + "... (" +
                            std::to_string(huge.size()) + " bytes)"),
              std::string::npos);
    EXPECT_LT(file.size(), 4 * kLogTextLimit);
}

// One day's file keeps within its bound: the oldest lines go first, whole lines are kept, the
// newest are always there.
TEST_F(LogTest, DayFileKeepsItsNewestLinesWithinTheBound) {
    const std::size_t bound = 8192;
    const fs::path file = Folder() / Today("Tarvel");
    int written = 0;
    for (int session = 0; session < 3; ++session) {  // later logs meet the file already full
        CLog log("Tarvel");
        log.SetFileLimits(bound, 1u << 20);
        log.m_trace = 1;
        for (int batch = 0; batch < 20; ++batch) {
            for (int i = 0; i < 10; ++i, ++written)
                log.Write(kLogInfo, "A::B", ("line " + std::to_string(written)).c_str());
            log.Flush();
            ASSERT_LE(fs::file_size(file), bound);
        }
        // A single batch larger than the bound keeps its newest lines.
        for (int i = 0; i < 400; ++i, ++written)
            log.Write(kLogInfo, "A::B", ("line " + std::to_string(written)).c_str());
    }
    ASSERT_LE(fs::file_size(file), bound);
    std::vector<std::string> lines = Lines(ReadFile(file));
    ASSERT_GT(lines.size(), 50u);
    int previous = -1;
    for (const std::string& line : lines) {
        std::size_t at = line.find("I;A::B;line ");
        ASSERT_NE(at, std::string::npos) << line;
        ASSERT_EQ(line[0], '[') << line;  // a whole line, never the tail of one
        int number = std::stoi(line.substr(at + 12));
        EXPECT_GT(number, previous);
        previous = number;
    }
    EXPECT_EQ(previous, written - 1);
    EXPECT_GT(std::stoi(lines.front().substr(lines.front().find("line ") + 5)), 0);
}

// All log files of the folder together keep within their bound: the oldest days go first,
// whichever application wrote them; files that are not logs are left alone.
TEST_F(LogTest, FolderKeepsItsNewestDaysWithinTheBound) {
    ASSERT_TRUE(fs::create_directories(Folder()) || fs::is_directory(Folder()));
    auto put = [this](const std::string& name, std::size_t size) {
        std::ofstream(Folder() / name, std::ios::binary) << std::string(size, 'x');
    };
    put("Log20200101.Tarvel.log", 4000);
    put("Log20200102.Mirelk.log", 4000);
    put("Log20200103.Tarvel.log", 4000);
    put("notes.txt", 50000);
    {
        CLog log("Tarvel");
        log.SetFileLimits(1u << 20, 6000);
        log.m_trace = 1;
        log.Write(kLogInfo, "A::B", std::string(1000, 'n').c_str());
    }
    EXPECT_FALSE(fs::exists(Folder() / "Log20200101.Tarvel.log"));
    EXPECT_FALSE(fs::exists(Folder() / "Log20200102.Mirelk.log"));
    EXPECT_TRUE(fs::exists(Folder() / "Log20200103.Tarvel.log"));
    EXPECT_TRUE(fs::exists(Folder() / "notes.txt"));
    EXPECT_TRUE(fs::exists(Folder() / Today("Tarvel")));
}

TEST(WorkThreadTest, StartingAgainStopsTheRunningThreadFirst) {
    Worker worker;
    worker.Start();
    while (worker.runs < 1)
        Sleep(1);
    worker.Start();
    while (worker.runs < 2)
        Sleep(1);
    EXPECT_EQ(worker.exits, 1);  // the first run ended before the second began
    EXPECT_TRUE(worker.IsRunning());
    worker.Stop();
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.exits, 2);
    worker.Stop();  // stopping a stopped thread is harmless
}

TEST(WorkThreadTest, ExceptionInRunEndsOnlyTheThread) {
    Worker worker;
    worker.throwInRun = true;
    worker.Start();
    while (worker.exits < 1)
        Sleep(1);
    while (worker.IsRunning())
        Sleep(1);
    worker.Join();
    EXPECT_EQ(worker.runs, 1);
}

}  // namespace
