// SPDX-License-Identifier: GPL-3.0-or-later
// A payload hashed as its frame is read answers as the frame held whole: the same answer
// bytes and the same log lines, request by request, logged and quiet.
#include "host/payload_stream.h"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/codecs.h"
#include "host/host_program.h"
#include "host/request_row_test.h"

namespace {

std::string Frame(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return out + body;
}

// Base64 of count random bytes: one line, or lines of 64 characters each ended by CR LF.
std::string Payload(size_t count, bool lines, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<BYTE> bytes(count);
    for (BYTE& b : bytes)
        b = static_cast<BYTE>(random());
    std::string text(Base64EncodedLength(count, lines), '\0');
    text.resize(Base64EncodeBody(bytes.data(), count, lines, text.data()));
    return text;
}

// As a JSON string's contents.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The log's lines without their time.
std::string WithoutTimes(const std::string& log) {
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) {
        const size_t at = line.find("] ");
        out += (line.size() > 0 && line[0] == '[' && at != std::string::npos ? line.substr(at + 2)
                                                                             : line) +
               "\n";
    }
    return out;
}

struct SCase {
    const char* name;
    std::string body;
    bool streams;  // the payload goes into the hash as it is read
};

std::vector<SCase> Cases() {
    const std::string p = Payload(300 * 1024, false, 1);
    const std::string lines = Escaped(Payload(300 * 1024, true, 2));
    const std::string half = p.substr(0, p.size() / 2), rest = p.substr(p.size() / 2);
    auto hash = [](const std::string& params) {
        return R"({"id":"h1","function":"HashData","params":{)" + params + "}}";
    };
    auto data = [](const std::string& text) { return R"("B64Data":")" + text + "\""; };
    return {
        {"GOST R 34.11-2012 256, the page library's order", hash(R"("AlgId":32801,)" + data(p)),
         true},
        {"default id", hash(R"("AlgId":1,)" + data(p)), true},
        {"GOST R 34.11-94", hash(R"("AlgId":32798,)" + data(p)), true},
        {"512 as a string", hash(R"("AlgId":"32802",)" + data(p)), true},
        {"a fraction", hash(R"("AlgId":32801.9,)" + data(p)), true},
        {"-1 reads as the default", hash(R"("AlgId":-1,)" + data(p)), true},
        {"SHA-256", hash(R"("AlgId":32780,)" + data(p)), true},
        {"lower-case function",
         R"({"id":"h","function":"hashdata","params":{"AlgId":1,)" + data(p) + "}}", true},
        {"an id the library lacks", hash(R"("AlgId":5,)" + data(p)), false},
        {"AlgId after the payload", hash(data(p) + R"(,"AlgId":32801)"), false},
        {"no AlgId", hash(data(p)), false},
        {"payload before function",
         R"({"id":"h","params":{"AlgId":1,)" + data(p) + R"(},"function":"HashData"})", false},
        {"bad Base64 in the first block", hash(R"("AlgId":1,)" + data("*" + p)), true},
        {"bad Base64 in a middle block", hash(R"("AlgId":1,)" + data(half + "*" + rest)), true},
        {"bad Base64 in the last block", hash(R"("AlgId":1,)" + data(p + "*")), true},
        {"data after the padding", hash(R"("AlgId":1,)" + data(p + "==QUJD")), true},
        {"lines broken by escapes", hash(R"("AlgId":32801,)" + data(lines)), true},
        {"armour lines",
         hash(R"("AlgId":32801,)" +
              data("-----BEGIN DATA-----\\r\\n" + lines + "-----END DATA-----\\r\\n")),
         true},
        {"a last line cut as armour", hash(R"("AlgId":1,)" + data(lines + "QUJD-")), true},
        {"one long line cut as armour", hash(R"("AlgId":1,)" + data("QUJD\\n" + p + "-")), true},
        {"escaped solidi", hash(R"("AlgId":1,)" + data(ReplaceAllText(p, "/", "\\/"))), true},
        {"escaped letters", hash(R"("AlgId":1,)" + data(half + "\\u0041\\u0042" + rest)), true},
        {"a raw letter outside ASCII", hash(R"("AlgId":1,)" + data(half + "\xc3\xa9" + rest)),
         true},
        {"an escaped letter outside ASCII", hash(R"("AlgId":1,)" + data(half + "\\u00e9" + rest)),
         true},
        {"an escaped NUL", hash(R"("AlgId":1,)" + data(half + "\\u0000" + rest)), true},
        {"a combining mark after a letter", hash(R"("AlgId":1,)" + data(half + "A\xcc\x81" + rest)),
         true},
        {"an emoji", hash(R"("AlgId":1,)" + data(half + "\xf0\x9f\x98\x80" + rest)), true},
        {"a DEL", hash(R"("AlgId":1,)" + data(half + "\x7f" + rest)), true},
        {"a raw control character", hash(R"("AlgId":1,)" + data(half + "\x01" + rest)), true},
        {"a bad escape", hash(R"("AlgId":1,)" + data(half + "\\x41" + rest)), true},
        {"a short \\u escape", hash(R"("AlgId":1,)" + data(p + "\\u12\"")), true},
        {"no closing brace", hash(R"("AlgId":1,)" + data(p)).substr(0, p.size() + 60), true},
        {"no id", R"({"function":"HashData","params":{"AlgId":1,)" + data(p) + "}}", true},
        {"id after the payload",
         R"({"function":"HashData","params":{"AlgId":1,)" + data(p) + R"(},"id":"late"})", true},
        {"a later payload replaces it", hash(R"("AlgId":1,)" + data(p) + "," + data("QUJD")), true},
        {"a later params replaces it",
         R"({"id":"h","function":"HashData","params":{"AlgId":1,)" + data(p) +
             R"(},"params":{"AlgId":1,"B64Data":"QUJD"}})",
         true},
        {"the same AlgId again", hash(R"("AlgId":1,)" + data(p) + R"(,"AlgId":1)"), true},
        {"the same function again",
         R"({"id":"h","function":"HashData","params":{"AlgId":1,)" + data(p) +
             R"(},"function":"HashData"})",
         true},
        {"a PIN before the payload", hash(R"("PIN":"1234","AlgId":1,)" + data(p)), true},
        {"Cyrillic before the payload", hash(R"("Note":"привет","AlgId":1,)" + data(p)), false},
        {"Cyrillic after the payload", hash(R"("AlgId":1,)" + data(p) + R"(,"Note":"привет")"),
         true},
        {"a payload that is a number", hash(R"("AlgId":1,"B64Data":12,"X":")" + p + "\""), false},
        {"nested params member", hash(R"("AlgId":1,"X":{"B64Data":")" + p + "\"}"), false},
        {"nesting deeper than the parser reads",
         hash(R"("AlgId":1,)" + data(p) + R"(,"X":)" + std::string(300000, '[')), true},
        {"a small frame", hash(R"("AlgId":1,)" + data(p.substr(0, 4000))), false},
        {"another row", R"({"id":"h","function":"SignPDF","params":{"AlgId":1,)" + data(p) + "}}",
         false},
    };
}

class PayloadStreamTest : public RequestRowTest {
protected:
    // The answers to input and the log lines they wrote.
    std::pair<std::string, std::string> Serve(const std::string& input, bool stream) {
        int in = memfd_create("in", 0), out = memfd_create("out", 0);
        EXPECT_EQ(write(in, input.data(), input.size()), ssize_t(input.size()));
        lseek(in, 0, SEEK_SET);
        const std::string before = LogText();
        ServeRequests(log_.get(), service_.get(), in, out, stream);
        off_t size = lseek(out, 0, SEEK_END);
        std::string bytes(static_cast<size_t>(size), '\0');
        EXPECT_EQ(pread(out, bytes.data(), bytes.size(), 0), ssize_t(size));
        close(in);
        close(out);
        return {bytes, WithoutTimes(LogText().substr(before.size()))};
    }
};

}  // namespace

TEST_F(PayloadStreamTest, AnswersAndLogLinesAsTheWholeFrame) {
    for (int logged = 0; logged < 2; ++logged) {
        log_->m_trace = logged;
        for (const SCase& c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + (logged ? ", logged" : ", quiet"));
            const std::string input = Frame(c.body);
            const auto whole = Serve(input, false);
            const auto streamed = Serve(input, true);
            EXPECT_EQ(streamed.first, whole.first);
            EXPECT_EQ(streamed.second, whole.second);
            EXPECT_NE(whole.first, "");
        }
        // The hashing rows of the table are answered, not refused.
        const auto first = Serve(Frame(Cases()[0].body), true);
        EXPECT_NE(first.first.find("\"success\":\"1\""), std::string::npos) << first.first;
    }
}

// The table's cases do take the stream where they say: the comparison above is not one of the
// whole path with itself.
TEST_F(PayloadStreamTest, TakesThePayloadOnlyInAnOrderThatDecidesItsHash) {
    for (const SCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {size_t(1000), size_t(65536)}) {
            CPayloadStream stream(CPayloadStream::LoadedLibrary());
            stream.Start(c.body.size());
            std::string body;
            for (size_t at = 0; at < c.body.size(); at += piece)
                stream.Feed(c.body.data() + at, std::min(piece, c.body.size() - at), body);
            stream.End(body);
            EXPECT_EQ(stream.Engaged(), c.streams);
            EXPECT_EQ(body.size() + stream.Consumed(), c.body.size());
            if (c.streams) {
                EXPECT_LT(body.size(), c.body.size() / 2 + 100);
            }
        }
    }
}

// A member repeated after the payload with another value would need the payload again: the
// request is refused rather than answered from a hash it did not ask for.
TEST_F(PayloadStreamTest, ARepeatedDecidingMemberAfterThePayloadIsRefused) {
    const std::string p = Payload(300 * 1024, false, 3);
    const std::string bodies[] = {
        R"({"id":"h","function":"HashData","params":{"AlgId":1,"B64Data":")" + p +
            R"(","AlgId":32801}})",
        R"({"id":"h","function":"HashData","params":{"AlgId":1,"B64Sign":"QUJD","B64Data":")" + p +
            R"("},"function":"verifySign"})",
    };
    for (const std::string& body : bodies) {
        const auto streamed = Serve(Frame(body), true);
        EXPECT_EQ(
            streamed.first,
            Frame("{\n\"id\":\"h\", \"result\":{ \"success\":\"0\", \"message\":\"Error while "
                  "processing function call\"}}"));
    }
}
