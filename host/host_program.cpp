// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/host_program.h"

#include <csignal>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "foundation/json_scan_marks.h"
#include "foundation/large_memory.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "host/host_log.h"
#include "host/host_text.h"
#include "host/install.h"
#include "host/large_answer.h"
#include "host/message_io.h"
#include "host/payload_stream.h"
#include "host/request_parser.h"
#include "signing/velloc_impl.h"

const wchar_t kHostName[] = L"com.kelvane.tarvel";

namespace {

const char kSource[] = "Extension::main";
const char kStopAnswer[] = "{\"text\":\"Stopping programm\"}";
constexpr int kPipeSize = 1 << 20;
// From this size of request or answer on, the memory freed after it is given back at once.
constexpr std::size_t kLargeRequest = 1u << 20;

void Log(CLog* log, int level, const std::string& text) {
    log->Write(level, kSource, text.c_str());
}

// A fixed line: converted only when it can be written.
void LogLine(CLog* log, int level, const char* utf8) {
    if (log->IsOn())
        Log(log, level, AnsiFromUtf8Literal(utf8));
}

// One request from its text to its answer. Out of memory anywhere in it gives the generic
// error answer: the next request may well fit.
// id and parts: the request's id and whether it asked for an answer in parts, once known.
std::string Answer(CLog* log, CVellocImpl* service, std::string request, bool lost,
                   const CJsonScanMarks& marks, std::unique_ptr<CPayloadStream> stream, bool& stop,
                   std::string& id, bool& parts, CLargeAnswer& large) {
    try {
        // The parser takes the text over; building it logs nothing, so the line below
        // still comes first.
        CRequestParser parser(std::move(request), log);
        if (lost)
            parser.MarkLostText();
        parser.UseScanMarks(&marks);
        parser.UsePayloadStream(std::move(stream));
        if (LogsToFile(log))
            Log(log, kLogTrace,
                FormatStdString(AnsiFromUtf8Literal("Принято %s").c_str(),
                                parser.LoggableRequest().c_str()));
        bool valid = parser.IsValid();
        id = parser.Id();
        parts = parser.WantsParts();
        if (!valid) {
            LogLine(log, kLogError, "Принят некорректный запрос.");
            return parser.errorAnswer();
        }
        LogLine(log, kLogError, "Принят корректный запрос.");
        stop = parser.IsStop();
        if (stop) {
            LogLine(log, kLogInfo, "Получена команда завершения работы.");
            return kStopAnswer;
        }
        return parser.execute(service, &large);
    } catch (const std::bad_alloc&) {
        stop = false;
        return GenericErrorAnswer(id);
    }
}

// Frames go to a private copy of standard output, and descriptor 1 is pointed at standard
// error: whatever else prints (a library, a child process) cannot break the framing.
int TakeStdoutForFrames() {
    std::fflush(stdout);
    int frames = dup(STDOUT_FILENO);
    if (frames < 0)
        return STDOUT_FILENO;
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return frames;
}

}  // namespace

std::string CommandLineText(int argc, wchar_t* argv[]) {
    std::wstring line;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            line += L' ';
        line += argv[i];
    }
    return StdWideToAnsi(line);
}

void ServeRequests(CLog* log, CVellocImpl* service, int in, int out, bool streamPayloads) {
    CJsonScanMarks marks;  // of each request as it is read
    for (;;) {
        bool outOfMemory = false, lost = false;
        std::unique_ptr<CPayloadStream> stream;
        if (streamPayloads) {
            CPayloadStream::SLibrary library = CPayloadStream::LoadedLibrary();
            library.signingDigest = [service](int index) {
                return service->DetachedSigningDigest(index);
            };
            stream = std::make_unique<CPayloadStream>(std::move(library));
        }
        std::string request = ReadMessage(log, in, &outOfMemory, &lost, &marks, stream.get());
        if (request.empty() && !outOfMemory)
            break;
        bool stop = false, parts = false;
        std::string id;
        const std::size_t requestSize = request.size();
        // A large Base64 value is answered from its bytes (which may lie in the request's
        // frame), kept until its parts are written.
        auto largeAnswer = std::make_unique<CLargeAnswer>();
        std::string answer = outOfMemory ? GenericErrorAnswer(std::string())
                                         : Answer(log, service, std::move(request), lost, marks,
                                                  std::move(stream), stop, id, parts, *largeAnswer);
        if (largeAnswer->Empty())
            WriteAnswer(answer, id, parts, log, out);
        else
            WriteLargeAnswer(*largeAnswer, id, parts, log, out);
        const bool large =
            requestSize >= kLargeRequest || answer.size() >= kLargeRequest || !largeAnswer->Empty();
        answer = std::string();
        largeAnswer.reset();
        // What a large request took (its parse trees, tables and copies, freed in pieces that
        // malloc keeps for itself) goes back to the system before the session waits again,
        // past as much as the large blocks kept for the next request: a request of the same
        // size then finds its pages backed. A small request can be a large one too (a file to
        // sign, a document of many objects).
        if (outOfMemory || ((large || mallinfo2().fordblks >= kLargeRequest * 4) &&
                            mallinfo2().fordblks > kKeptLargeBytes))
            malloc_trim(0);
        if (stop)
            break;
    }
}

namespace {

const char kUsage[] =
    "usage: Tarvel --install [--chromeid=ID] [--firefoxid=ID] [--log]\n"
    "       Tarvel --uninstall\n"
    "       Tarvel --help | --version\n"
    "Registers the native-messaging host for this user's Chrome, Chromium and Firefox\n"
    "(--install; given one browser's id only, the other browser's registration stays) or\n"
    "removes that registration (--uninstall). Without an option Tarvel is the host itself: a\n"
    "browser starts it and sends framed requests on standard input. See Tarvel(1).\n";

bool HasArgument(int argc, wchar_t* argv[], const wchar_t* option) {
    for (int i = 1; i < argc; ++i)
        if (std::wcscmp(argv[i], option) == 0)
            return true;
    return false;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    // Exact arguments only: a browser starts the host with its origin or manifest path, which
    // can never be one of these.
    if (HasArgument(argc, argv, L"--help") || HasArgument(argc, argv, L"-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (HasArgument(argc, argv, L"--version")) {
        std::printf("Tarvel %s\n", KV_VERSION);
        return 0;
    }
    // A person at a terminal, not a browser: serving would only wait for a frame.
    if (argc <= 1 && isatty(STDIN_FILENO)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    CLog log("Tarvel");
    if (HasArgument(argc, argv, L"--uninstall"))
        return UninstallHost(kHostName) ? 0 : 1;
    std::string commandLine = CommandLineText(argc, argv);
    if (commandLine.find("--install") != std::string::npos) {
        // A failed registration has shown its box; the exit code tells scripts and installers.
        return Main::ExecureInstall(kHostName, &log, commandLine) ? 0 : 1;
    }
    // Binary mode is the only mode here; a browser that went away must end the host at its
    // next read, not by a signal on write.
    std::signal(SIGPIPE, SIG_IGN);
    int frames = TakeStdoutForFrames();
    // A larger pipe takes a large request in a few reads instead of one wake-up per 64 KiB;
    // not a pipe, or not allowed: the pipe stays as it is.
    fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeSize);
    // No fast bins: the millions of small blocks of a large document's tree are then merged as
    // they are freed, still in cache, instead of in one cold pass at the next large block, which
    // took as long as the canonicalisation itself.
    mallopt(M_MXFAST, 0);
    LogLine(&log, kLogTrace, "Начало работы расширения браузера");
    try {
        CVellocImpl service(&log);
        ServeRequests(&log, &service, STDIN_FILENO, frames);
        LogLine(&log, kLogInfo, "Завершение работы");
    } catch (const std::exception&) {
        // Out of memory outside a request's guard: the service and the log are still torn
        // down in order.
    }
    if (frames != STDOUT_FILENO)
        close(frames);
    return 0;
}
