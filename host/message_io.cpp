#include "host/message_io.h"

#include <algorithm>
#include <cerrno>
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

}  // namespace

bool LogsToFile(const CLog* log) {
    return log != nullptr && log->m_trace.load() != 0;
}

std::string ReadMessage(CLog* log, int fd) {
    Log(log, kLogTrace, AnsiFromUtf8Literal("Ожидаем получения размера данных"));
    unsigned char length[4];
    if (ReadFull(fd, reinterpret_cast<char*>(length), 4) != 4)
        return {};
    if (length[0] == 0xFF && length[1] == 0xFF && length[2] == 0xFF && length[3] == 0xFF)
        return {};
    uint32_t n = uint32_t(length[0]) | uint32_t(length[1]) << 8 | uint32_t(length[2]) << 16 |
                 uint32_t(length[3]) << 24;
    Log(log, kLogTrace,
        FormatStdString(AnsiFromUtf8Literal("Размер данных %d").c_str(), static_cast<int>(n)));
    Log(log, kLogTrace, AnsiFromUtf8Literal("Читаем данные"));
    if (n > kMaxMessageSize)
        return {};

    // Reserved, not touched: a length that promises more than the input holds costs address
    // space only, and the bytes that arrive are copied once.
    std::string body;
    body.reserve(n);
    char chunk[64 * 1024];
    while (body.size() < n) {
        size_t want = std::min<size_t>(n - body.size(), sizeof chunk);
        size_t read = ReadFull(fd, chunk, want);
        body.append(chunk, read);
        if (read < want)
            return {};
    }
    Log(log, kLogTrace, AnsiFromUtf8Literal("Данные приняты"));
    return Utf8ToAnsi(std::move(body));
}

void WriteMessage(const std::string& answer, CLog* log, int fd) {
    std::string body = AnsiToUtf8(answer);
    size_t n = body.size();
    if (n == 0)
        return;
    if (LogsToFile(log))
        Log(log, kLogInfo,
            FormatStdString(AnsiFromUtf8Literal("Передача ответа. Текст \"%s\"").c_str(),
                            answer.c_str()));
    unsigned char length[4] = {
        static_cast<unsigned char>(n & 0xFF), static_cast<unsigned char>((n >> 8) & 0xFF),
        static_cast<unsigned char>((n >> 16) & 0xFF), static_cast<unsigned char>((n >> 24) & 0xFF)};
    iovec parts[2] = {{length, 4}, {body.data(), n}};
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
