#include "host/message_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/log.h"
#include "host/host_log.h"
#include "host/host_text.h"
#include "host/large_answer.h"
#include "host/request_parser.h"
#include "platform/char_codes.h"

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
    WriteLog(log, level, kSource, text.c_str());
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

std::string ReadMessage(CLog* log, int fd, bool* outOfMemory, bool* lost) {
    if (outOfMemory != nullptr)
        *outOfMemory = false;
    if (lost != nullptr)
        *lost = false;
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
        return Utf8ToAnsi(std::move(body), lost);
    } catch (const std::bad_alloc&) {
        // The frame was read whole: the next one is still in step.
        if (outOfMemory != nullptr)
            *outOfMemory = true;
        return {};
    }
}

namespace {

// One frame: the length bytes, then the body.
void WriteFrame(const char* data, size_t n, int fd) {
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

// The answer's UTF-8 bytes: the answer itself when it is ASCII (every answer whose texts were
// escaped), else its conversion in converted.
std::string_view Utf8Of(const std::string& answer, std::string& converted) {
    if (IsAsciiText(answer))
        return std::string_view(answer.c_str(), std::strlen(answer.c_str()));
    converted = AnsiToUtf8(answer);
    return converted;
}

void LogAnswer(CLog* log, const std::string& answer) {
    if (LogsToFile(log))
        Log(log, kLogInfo,
            FormatStdString(AnsiFromUtf8Literal("Передача ответа. Текст \"%s\"").c_str(),
                            answer.c_str()));
}

// A part's data is escaped from the UTF-8 bytes as they are written, a part at a time: no wide
// copy of the answer is made.
// How many bytes a byte of the answer takes inside a JSON string.
size_t EscapedSize(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t')
        return 2;
    return c < 0x20 ? 6 : 1;
}

// Whether a byte of the word is below 0x20, or is c. Only a hint to leave the fast loop: a
// borrow may also flag a later byte, which the byte loop then looks at.
inline bool HasByteBelow0x20(uint64_t word) {
    return ((word - 0x2020202020202020ull) & ~word & 0x8080808080808080ull) != 0;
}
inline bool HasByte(uint64_t word, char c) {
    const uint64_t x = word ^ (0x0101010101010101ull * static_cast<unsigned char>(c));
    return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0;
}

// The length of the run at the start of bytes that is written as it is.
size_t PlainRun(std::string_view bytes) {
    size_t n = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a large answer's Base64 has an escaped solidus every few dozen
    // bytes, so most runs are short and the scan of each must be cheap.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    for (; n + 16 <= bytes.size(); n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + n));
        const __m128i below0x20 = _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);
        const __m128i hit = _mm_or_si128(
            below0x20, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(hit); mask != 0)
            return n + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (uint64_t word; n + 8 <= bytes.size(); n += 8) {
        std::memcpy(&word, bytes.data() + n, 8);
        if (HasByteBelow0x20(word) || HasByte(word, '"') || HasByte(word, '\\'))
            break;
    }
    while (n < bytes.size() && EscapedSize(static_cast<unsigned char>(bytes[n])) == 1)
        ++n;
    return n;
}

void AppendEscaped(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        // Plain bytes (nearly all of a large answer) are copied a run at a time.
        const size_t plain = PlainRun(bytes);
        out.append(bytes.data(), plain);
        bytes.remove_prefix(plain);
        if (bytes.empty())
            break;
        const auto c = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                kv::platform::AppendHexByte(out, c, true);
        }
    }
}

// Where the parts of text end, each escaped into at most budget bytes and never inside a UTF-8
// sequence (every part is valid UTF-8 on its own).
std::vector<size_t> PartEnds(std::string_view text, size_t budget) {
    std::vector<size_t> ends;
    size_t start = 0;
    while (start < text.size()) {
        size_t at = start, used = 0;
        while (at < text.size()) {
            const size_t plain = std::min(PlainRun(text.substr(at, budget - used)), budget - used);
            at += plain;
            used += plain;
            if (at >= text.size())
                break;
            const size_t size = EscapedSize(static_cast<unsigned char>(text[at]));
            if (used + size > budget)
                break;
            used += size;
            ++at;
        }
        while (at < text.size() && at > start + 1 &&
               (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            --at;
        ends.push_back(at);
        start = at;
    }
    return ends;
}

// The cuts PartEnds makes, over a text that comes in pieces: each part takes the bytes that fit
// its budget once escaped. Counted only, or with each part's data escaped into frame and
// handed to cut when the part is full.
struct SPartStream {
    explicit SPartStream(size_t room) : budget(room) {}
    size_t budget;
    size_t used = 0;
    size_t cuts = 0;
    size_t total = 0;
    std::string* frame = nullptr;
    std::function<void()> cut;

    void Feed(std::string_view text) {
        total += text.size();
        while (!text.empty()) {
            const size_t room = budget - used;
            const size_t plain = std::min(PlainRun(text.substr(0, room)), room);
            if (frame != nullptr)
                frame->append(text.data(), plain);
            used += plain;
            text.remove_prefix(plain);
            if (text.empty())
                break;
            const size_t size = EscapedSize(static_cast<unsigned char>(text.front()));
            if (used + size > budget) {
                ++cuts;
                used = 0;
                if (frame != nullptr)
                    cut();
                continue;
            }
            if (frame != nullptr)
                AppendEscaped(*frame, text.substr(0, 1));
            used += size;
            text.remove_prefix(1);
        }
    }
};

// A slice of the value's Base64 (solidi not escaped) as part data: each solidus stands as "\/"
// in the answer, whose backslash a part escapes again.
void AppendBase64Data(std::string& out, std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    while (const char* solidus = static_cast<const char*>(std::memchr(p, '/', end - p))) {
        out.append(p, solidus);
        out.append("\\\\/", 3);
        p = solidus + 1;
    }
    out.append(p, end);
}

// The solidi of a slice of Base64, sixteen characters at a time.
size_t CountSolidi(std::string_view text) {
    size_t count = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i solidus = _mm_set1_epi8('/');
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        count += static_cast<size_t>(__builtin_popcount(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, solidus)))));
    }
#endif
    for (; i < text.size(); ++i)
        count += text[i] == '/' ? 1 : 0;
    return count;
}

// The answer's parts over its text: a slice of the value that fits the part whole is taken at
// once; one the part's end falls into goes byte by byte.
void FeedAnswer(SPartStream& stream, const CLargeAnswer& answer) {
    stream.Feed(answer.Head());
    answer.ForEachBase64Slice([&stream](std::string_view text) {
        const size_t solidi = CountSolidi(text);
        const size_t escaped = text.size() + 2 * solidi;  // "\\/" for each solidus
        if (stream.used + escaped <= stream.budget) {
            stream.total += text.size() + solidi;
            stream.used += escaped;
            if (stream.frame != nullptr)
                AppendBase64Data(*stream.frame, text);
            return;
        }
        std::string inAnswer;
        inAnswer.reserve(text.size() + solidi);
        for (const char c : text) {
            if (c == '/')
                inAnswer += '\\';
            inAnswer += c;
        }
        stream.Feed(inAnswer);
    });
    stream.Feed(answer.Tail());
}

size_t Digits(size_t n) {
    return std::to_string(n).size();
}

}  // namespace

void WriteLargeAnswer(const CLargeAnswer& answer, const std::string& id, bool parts, CLog* log,
                      int fd, size_t limit) {
    // Logged answers, and answers not sent in parts, go the way of every answer.
    if (LogsToFile(log) || !parts) {
        WriteAnswer(answer.Text(), id, parts, log, fd, limit);
        return;
    }
    const std::string escapedId = EscapeAnswerText(id);
    const size_t frameText =
        4 + std::strlen("{\"id\":\"\",\"part\":,\"parts\":,\"data\":\"\"}") + escapedId.size();
    // The room for the part numbers follows from the answer's length, which the count finds:
    // counted again in the rare case that its digits were guessed wrong.
    size_t digits = 0;
    SPartStream count(0);
    for (size_t guess = Digits(answer.SizeBeforeEscapes()); digits != guess;) {
        digits = guess;
        if (frameText + 2 * digits + 64 > limit)
            break;
        count = SPartStream(limit - frameText - 2 * digits);
        FeedAnswer(count, answer);
        guess = Digits(count.total);
    }
    if (frameText + 2 * digits + 64 > limit || count.total + 4 <= limit) {
        WriteAnswer(answer.Text(), id, parts, log, fd, limit);
        return;
    }
    const std::string partCount = std::to_string(count.cuts + 1);
    std::string frame;
    size_t part = 0;
    auto begin = [&] {
        frame.assign("{\"id\":\"").append(escapedId).append("\",\"part\":");
        frame.append(std::to_string(++part)).append(",\"parts\":");
        frame.append(partCount).append(",\"data\":\"");
    };
    auto end = [&] {
        frame.append("\"}");
        WriteFrame(frame.data(), frame.size(), fd);
    };
    SPartStream write(count.budget);
    write.frame = &frame;
    write.cut = [&] {
        end();
        begin();
    };
    begin();
    FeedAnswer(write, answer);
    end();
}

void WriteMessage(const std::string& answer, CLog* log, int fd) {
    std::string converted;
    std::string_view body = Utf8Of(answer, converted);
    if (body.empty())
        return;
    LogAnswer(log, answer);
    WriteFrame(body.data(), body.size(), fd);
}

void WriteAnswer(const std::string& answer, const std::string& id, bool parts, CLog* log, int fd,
                 size_t limit) {
    std::string converted;
    std::string_view body = Utf8Of(answer, converted);
    if (body.empty())
        return;
    if (body.size() + 4 <= limit) {
        LogAnswer(log, answer);
        WriteFrame(body.data(), body.size(), fd);
        return;
    }
    const std::string escapedId = EscapeAnswerText(id);
    // The frame around a part's data, with room for the largest part numbers.
    const size_t overhead = 4 + std::strlen("{\"id\":\"\",\"part\":,\"parts\":,\"data\":\"\"}") +
                            escapedId.size() + 2 * std::to_string(body.size()).size();
    if (parts && overhead + 64 <= limit) {
        std::vector<size_t> ends = PartEnds(body, limit - overhead);
        LogAnswer(log, answer);
        if (LogsToFile(log))
            Log(log, kLogInfo,
                FormatStdString(AnsiFromUtf8Literal("Передача ответа частями: %zu").c_str(),
                                ends.size()));
        std::string frame;
        size_t start = 0;
        for (size_t k = 0; k < ends.size(); ++k) {
            frame.assign("{\"id\":\"").append(escapedId).append("\",\"part\":");
            frame.append(std::to_string(k + 1)).append(",\"parts\":");
            frame.append(std::to_string(ends.size())).append(",\"data\":\"");
            AppendEscaped(frame, body.substr(start, ends[k] - start));
            frame.append("\"}");
            WriteFrame(frame.data(), frame.size(), fd);
            start = ends[k];
        }
        return;
    }
    std::string message = FormatStdString(
        "The answer is %zu bytes, more than a browser takes in one message (%zu bytes); send "
        "the request with \"Parts\": 1 to receive it in parts",
        body.size(), limit - 4);
    std::string error = MessageErrorAnswer(id, message);
    // An id too long to be echoed within the limit is left out.
    if (error.size() + 4 > limit)
        error = MessageErrorAnswer(std::string(), message);
    WriteMessage(error, log, fd);
}
