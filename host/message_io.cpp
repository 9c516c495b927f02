#include "host/message_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "foundation/log.h"
#include "host/host_log.h"
#include "host/host_text.h"

namespace {

const char kSource[] = "Extension::main";

// Reads exactly count bytes unless the input ends first; answers the bytes read.
size_t ReadFull(int fd, char* buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, buffer + got, count - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

void Log(CLog* log, int level, const std::string& text) {
    if (log != nullptr)
        log->Write(level, kSource, text.c_str());
}

bool Logs(const CLog* log) {
    return log != nullptr && log->IsOn();
}

// A fixed line: converted only when it can be written.
void LogLine(CLog* log, int level, const char* utf8) {
    if (Logs(log))
        Log(log, level, AnsiFromUtf8Literal(utf8));
}

// Reads and drops count bytes; false when the input ended first.
bool Skip(int fd, size_t count) {
    char chunk[64 * 1024];
    while (count > 0) {
        size_t want = std::min(count, sizeof chunk);
        if (ReadFull(fd, chunk, want) != want)
            return false;
        count -= want;
    }
    return true;
}

}  // namespace

bool LogsToFile(const CLog* log) {
    return log != nullptr && log->m_trace.load() != 0;
}

std::string ReadMessage(CLog* log, int fd, bool* outOfMemory) {
    if (outOfMemory != nullptr)
        *outOfMemory = false;
    LogLine(log, kLogTrace, "Ожидаем получения размера данных");
    unsigned char length[4];
    if (ReadFull(fd, reinterpret_cast<char*>(length), 4) != 4)
        return {};
    if (length[0] == 0xFF && length[1] == 0xFF && length[2] == 0xFF && length[3] == 0xFF)
        return {};
    uint32_t n = uint32_t(length[0]) | uint32_t(length[1]) << 8 | uint32_t(length[2]) << 16 |
                 uint32_t(length[3]) << 24;
    if (Logs(log))
        Log(log, kLogTrace,
            FormatStdString(AnsiFromUtf8Literal("Размер данных %d").c_str(), static_cast<int>(n)));
    LogLine(log, kLogTrace, "Читаем данные");
    if (n > kMaxMessageSize)
        return {};

    // Reserved, not touched: a length that promises more than the input holds costs address
    // space only, and the bytes that arrive are copied once.
    std::string body;
    try {
        body.reserve(n);  // large: from huge pages where the program's allocator has them
    } catch (const std::bad_alloc&) {
        if (outOfMemory != nullptr && Skip(fd, n))
            *outOfMemory = true;
        return {};
    }
    char chunk[64 * 1024];
    while (body.size() < n) {
        size_t want = std::min<size_t>(n - body.size(), sizeof chunk);
        size_t read = ReadFull(fd, chunk, want);
        body.append(chunk, read);
        if (read < want)
            return {};
    }
    LogLine(log, kLogTrace, "Данные приняты");
    try {
        return Utf8ToAnsi(std::move(body));
    } catch (const std::bad_alloc&) {
        // The frame was read whole: the next one is still in step.
        if (outOfMemory != nullptr)
            *outOfMemory = true;
        return {};
    }
}

void WriteMessage(const std::string& answer, CLog* log, int fd) {
    // An ASCII answer (every answer whose texts were escaped) is its own UTF-8: written as it
    // is, without a copy.
    std::string converted;
    const char* data = answer.c_str();
    size_t n = std::strlen(data);
    if (!IsAsciiText(answer)) {
        converted = AnsiToUtf8(answer);
        data = converted.data();
        n = converted.size();
    }
    if (n == 0)
        return;
    if (LogsToFile(log))
        Log(log, kLogInfo,
            FormatStdString(AnsiFromUtf8Literal("Передача ответа. Текст \"%s\"").c_str(),
                            answer.c_str()));
    unsigned char length[4] = {
        static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>((n >> 8) & 0xFF),
        static_cast<unsigned char>((n >> 16) & 0xFF), static_cast<unsigned char>((n >> 24) & 0xFF)};
    iovec parts[2] = {{length, 4}, {const_cast<char*>(data), n}};
    int count = 2;
    iovec* next = parts;
    while (count > 0) {
        ssize_t written = writev(fd, next, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        size_t left = static_cast<size_t>(written);
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
}
