// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/message_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "foundation/byte_escapes.h"
#include "foundation/codecs.h"
#include "foundation/json_scan_marks.h"
#include "foundation/log.h"
#include "host/host_log.h"
#include "host/host_text.h"
#include "host/large_answer.h"
#include "host/payload_stream.h"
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

std::string ReadMessage(CLog* log, int fd, bool* outOfMemory, bool* lost, CJsonScanMarks* marks,
                        CPayloadStream* stream) {
    if (outOfMemory != nullptr)
        *outOfMemory = false;
    if (lost != nullptr)
        *lost = false;
    CJsonScanMarks ownMarks;
    if (marks == nullptr)
        marks = &ownMarks;
    marks->Clear();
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
    // Whether the body is ASCII (a Base64 payload), and where its JSON strings may end, seen in
    // each piece while it is at hand: such a body is its own text in the ANSI code page, and
    // the parse reads only the marked blocks of it.
    bool ascii = true;
    marks->Reserve(n);
    if (stream != nullptr)
        stream->Start(n);
    for (size_t left = n; left > 0;) {
        size_t want = std::min<size_t>(left, sizeof chunk);
        size_t read = ReadFull(fd, chunk, want);
        left -= read;
        if (stream != nullptr) {
            // What the stream took is ASCII and no part of the text: the marks describe the rest.
            const size_t before = body.size();
            stream->Feed(chunk, read, body);
            ascii = marks->Add(body.data() + before, body.size() - before) && ascii;
        } else {
            ascii = marks->Add(chunk, read) && ascii;
            body.append(chunk, read);
        }
        if (read < want) {
            marks->Clear();
            if (stream != nullptr)
                stream->Start(0);
            return {};
        }
    }
    if (stream != nullptr)
        stream->End(body);
    LogLine(log, kLogTrace, "Данные приняты");
    if (ascii)
        return body;
    // The conversion moves the bytes: the marks describe no text of it.
    marks->Clear();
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
    // One look for the usual answer: ASCII without a NUL is its own UTF-8, whole.
    if (FirstNulOrHighByte(answer.data(), answer.data() + answer.size()) ==
        answer.data() + answer.size())
        return answer;
    if (IsAsciiText(answer))
        return std::string_view(answer.c_str(), std::strlen(answer.c_str()));
    converted = AnsiToUtf8(answer);
    return converted;
}

void LogAnswer(CLog* log, const std::string& answer) {
    if (LogsToFile(log))
        Log(log, kLogInfo,
            FormatStdString(AnsiFromUtf8Literal("Передача ответа. Текст \"%s\"").c_str(),
                            ShortenedForLog(answer.data(), answer.size()).c_str()));
}

// A part's data is escaped from the UTF-8 bytes as they are written, a part at a time: no wide
// copy of the answer is made.
// What a byte of the answer becomes inside a JSON string.
const ByteEscapes& DataEscapes() {
    struct Table : ByteEscapes {
        Table() {
            plain = PlainBytes::NoControl;
            for (int b = 0; b < 256; ++b) {
                const auto c = static_cast<unsigned char>(b);
                std::string escaped;
                switch (c) {
                    case '"':
                        escaped = "\\\"";
                        break;
                    case '\\':
                        escaped = "\\\\";
                        break;
                    case '\n':
                        escaped = "\\n";
                        break;
                    case '\r':
                        escaped = "\\r";
                        break;
                    case '\t':
                        escaped = "\\t";
                        break;
                    default:
                        if (c < 0x20) {
                            escaped = "\\u00";
                            kv::platform::AppendHexByte(escaped, c, true);
                        } else {
                            escaped.assign(1, static_cast<char>(c));
                        }
                }
                length[b] = static_cast<std::uint8_t>(escaped.size());
                std::memcpy(text[b], escaped.data(), escaped.size());
            }
        }
    };
    static const Table table;
    return table;
}

// Where the parts of text end, each escaped into at most budget bytes and never inside a UTF-8
// sequence (every part is valid UTF-8 on its own).
std::vector<size_t> PartEnds(std::string_view text, size_t budget) {
    const ByteEscapes& escapes = DataEscapes();
    std::vector<size_t> ends;
    size_t start = 0;
    while (start < text.size()) {
        size_t used = 0;
        size_t at = start + FitByTable(escapes, text.data() + start, text.data() + text.size(),
                                       budget, &used);
        while (at < text.size() && at > start + 1 &&
               (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            --at;
        ends.push_back(at);
        start = at;
    }
    return ends;
}

// A part's frame, made in place in one block of the largest frame's size that serves every
// part: the value's Base64 is encoded straight into it, and nothing is zero-filled first.
class CPartFrame {
public:
    explicit CPartFrame(size_t room) : m_data(new char[room]), m_room(room) {}
    const char* Data() const { return m_data.get(); }
    size_t Size() const { return m_size; }
    void Clear() { m_size = 0; }
    void Append(std::string_view text) {
        Reserve(text.size());
        std::memcpy(m_data.get() + m_size, text.data(), text.size());
        m_size += text.size();
    }
    // The Base64 of count bytes with each solidus as "\\/" (its escape in the answer, "\/",
    // escaped again as part data), which takes escaped characters.
    void AppendBase64(const unsigned char* bytes, size_t count, size_t escaped) {
        Reserve(escaped);
        m_size += Base64EncodeBodyEscaped(bytes, count, "\\\\/", 3, m_data.get() + m_size);
    }

private:
    // The cuts keep every frame within the block: past it is a fault of the count.
    void Reserve(size_t n) const {
        if (n > m_room - m_size)
            std::abort();
    }
    std::unique_ptr<char[]> m_data;
    size_t m_room;
    size_t m_size = 0;
};

// Writes the numbered parts of one answer, each when it is full.
struct SPartWriter {
    SPartWriter(const std::string& id, std::string parts, int out, size_t room)
        : escapedId(id), partCount(std::move(parts)), fd(out), frame(room) {}
    std::string escapedId;
    std::string partCount;
    int fd = 1;
    CPartFrame frame;
    size_t part = 0;
    std::string escapedText;

    void Begin() {
        frame.Clear();
        frame.Append("{\"id\":\"");
        frame.Append(escapedId);
        frame.Append("\",\"part\":");
        frame.Append(std::to_string(++part));
        frame.Append(",\"parts\":");
        frame.Append(partCount);
        frame.Append(",\"data\":\"");
    }
    void End() {
        frame.Append("\"}");
        WriteFrame(frame.Data(), frame.Size(), fd);
    }
    void AppendEscaped(const char* p, const char* end) {
        escapedText.clear();
        AppendByTable(DataEscapes(), p, end, escapedText);
        frame.Append(escapedText);
    }
};

// The cuts PartEnds makes, over a text that comes in pieces: each part takes the bytes that fit
// its budget once escaped. Counted only, or with each part's data escaped into the writer's
// frame, which is written when the part is full.
struct SPartStream {
    explicit SPartStream(size_t room) : budget(room) {}
    size_t budget;
    size_t used = 0;
    size_t cuts = 0;
    size_t total = 0;
    SPartWriter* writer = nullptr;

    void Feed(std::string_view text) {
        const ByteEscapes& escapes = DataEscapes();
        total += text.size();
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            const size_t fit = FitByTable(escapes, p, end, budget, &used);
            if (writer != nullptr)
                writer->AppendEscaped(p, p + fit);
            p += fit;
            if (p == end)
                break;
            // The next byte does not fit: the part is full.
            ++cuts;
            used = 0;
            if (writer != nullptr) {
                writer->End();
                writer->Begin();
            }
        }
    }
};

// The solidi of each slice of the answer's value, counted once over its bytes: a slice's
// length in the answer follows from them without its text.
std::vector<uint32_t> SliceSolidi(const CLargeAnswer& answer) {
    constexpr size_t kSlice = CLargeAnswer::kSliceBytes;
    const unsigned char* bytes = answer.Bytes();
    const size_t size = answer.ByteCount();
    std::vector<uint32_t> solidi;
    solidi.reserve(size / kSlice + 1);
    for (size_t at = 0; at < size; at += kSlice)
        solidi.push_back(
            static_cast<uint32_t>(Base64SolidiOf(bytes + at, std::min(kSlice, size - at))));
    return solidi;
}

// The answer's parts over its text: a slice of the value that fits the part whole is taken at
// once (encoded straight into the frame when it is written); one the part's end falls into
// goes byte by byte.
void FeedAnswer(SPartStream& stream, const CLargeAnswer& answer,
                const std::vector<uint32_t>& solidi) {
    constexpr size_t kSlice = CLargeAnswer::kSliceBytes;
    stream.Feed(answer.Head());
    const unsigned char* bytes = answer.Bytes();
    const size_t size = answer.ByteCount();
    for (size_t at = 0, k = 0; at < size; at += kSlice, ++k) {
        const size_t n = std::min(kSlice, size - at);
        const size_t text = Base64EncodedLength(n, false) + solidi[k];  // "\/" for a solidus
        const size_t escaped = text + solidi[k];  // and its backslash escaped in the part
        if (stream.used + escaped <= stream.budget) {
            stream.total += text;
            stream.used += escaped;
            if (stream.writer != nullptr)
                stream.writer->frame.AppendBase64(bytes + at, n, escaped);
            continue;
        }
        char inAnswer[kSlice / 3 * 8 + 8];  // every character a solidus at most
        stream.Feed(
            std::string_view(inAnswer, Base64EncodeBodyEscaped(bytes + at, n, "\\/", 2, inAnswer)));
    }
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
    const std::vector<uint32_t> solidi = SliceSolidi(answer);
    size_t digits = 0;
    SPartStream count(0);
    for (size_t guess = Digits(answer.SizeBeforeEscapes()); digits != guess;) {
        digits = guess;
        if (frameText + 2 * digits + 64 > limit)
            break;
        count = SPartStream(limit - frameText - 2 * digits);
        FeedAnswer(count, answer, solidi);
        guess = Digits(count.total);
    }
    if (frameText + 2 * digits + 64 > limit || count.total + 4 <= limit) {
        WriteAnswer(answer.Text(), id, parts, log, fd, limit);
        return;
    }
    // A frame's body is at most limit - 4 bytes: below the large blocks, so the block comes
    // from malloc's heap, whose pages the last answer's frame already touched.
    SPartWriter writer(escapedId, std::to_string(count.cuts + 1), fd, limit - 4);
    SPartStream write(count.budget);
    write.writer = &writer;
    writer.Begin();
    FeedAnswer(write, answer, solidi);
    writer.End();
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
            AppendByTable(DataEscapes(), body.data() + start, body.data() + ends[k], frame);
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
