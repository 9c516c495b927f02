// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/host_program.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/json_value.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "host/host_text.h"
#include "host/message_io.h"
#include "host/request_parser.h"
#include "host/request_row_test.h"
#include "platform/codepage.h"
#include "signing/velloc_impl.h"
#include "testing/env_guard.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

// The bodies of the frames in bytes.
std::vector<std::string> Bodies(const std::string& bytes) {
    std::vector<std::string> bodies;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        size_t n = 0;
        for (int i = 0; i < 4; ++i)
            n |= size_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        bodies.push_back(bytes.substr(at + 4, n));
        at += 4 + n;
    }
    EXPECT_EQ(at, bytes.size()) << "stray bytes after the frames";
    return bodies;
}

using JsonPtr = std::unique_ptr<CJsonValue, void (*)(CJsonValue*)>;

JsonPtr ParseUtf8(const std::string& body) {
    return JsonPtr(ParseJsonAnsiText(Utf8ToAnsi(body.data(), body.size()).c_str()),
                   CJsonValue::Release);
}

std::wstring MemberText(const CJsonValue& object, const wchar_t* key) {
    auto it = object.GetMembers().find(key);
    return it == object.GetMembers().end() ? L"<missing>" : it->second->GetText();
}

// The answer joined from its part frames; checks every frame's size, numbering and id.
std::string JoinParts(const std::vector<std::string>& bodies, size_t limit,
                      const std::wstring& id) {
    std::string joined;
    for (size_t k = 0; k < bodies.size(); ++k) {
        EXPECT_LE(bodies[k].size() + 4, limit) << "part " << k + 1;
        JsonPtr part = ParseUtf8(bodies[k]);
        if (!part)
            return "<part " + std::to_string(k + 1) + " is not JSON>";
        const CJsonObjectMap& m = part->GetMembers();
        EXPECT_EQ(MemberText(*part, L"id"), id);
        EXPECT_EQ(m.at(L"part")->GetNumber(), double(k + 1));
        EXPECT_EQ(m.at(L"parts")->GetNumber(), double(bodies.size()));
        // A part cut inside a character would read as a replacement character here.
        joined += StdWideToAnsi(MemberText(*part, L"data"), CP_UTF8);
    }
    return joined;
}

std::string Frame(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return out + body;
}

// The serving loop in this process, over in-memory files, with the library beside the test
// and an empty certificate store in a fresh state root; logging to a fresh folder.
class ServeTest : public RequestRowTest {
protected:
    // Serves input; answers the output bytes and how much of the input was consumed.
    std::pair<std::string, off_t> Serve(const std::string& input) {
        int in = memfd_create("in", 0), out = memfd_create("out", 0);
        EXPECT_EQ(write(in, input.data(), input.size()), ssize_t(input.size()));
        lseek(in, 0, SEEK_SET);
        ServeRequests(log_.get(), service_.get(), in, out);
        off_t consumed = lseek(in, 0, SEEK_CUR);
        off_t size = lseek(out, 0, SEEK_END);
        std::string bytes(static_cast<size_t>(size), '\0');
        EXPECT_EQ(pread(out, bytes.data(), bytes.size(), 0), ssize_t(size));
        close(in);
        close(out);
        return {bytes, consumed};
    }
};

TEST_F(ServeTest, AnswersInOrderAndStopsReadingAfterTheStopRequest) {
    const std::string stop = Frame(R"({"text":"#STOP#"})");
    const std::string before = Frame(R"({"id":"1","function":"GetCertificateCount"})") +
                               Frame(R"({"id":"2","function":"getcertificatelist"})") + stop;
    auto [out, consumed] = Serve(before + Frame(R"({"id":"3","function":"GetCertificateCount"})"));
    const std::string answers[] = {
        "{\n\"id\":\"1\", \"result\":{\"Count\":\"0\"}}",
        "{\n\"id\":\"2\", \"result\":{\"count\":\"0\",\"message\":\"\",\"success\":\"1\"}}",
        "{\"text\":\"Stopping programm\"}",
    };
    std::string expected;
    for (const std::string& a : answers)
        expected += Frame(a);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(consumed, off_t(before.size()));
    EXPECT_EQ(out.substr(out.size() - 32, 4), std::string("\x1c\0\0\0", 4));
}

TEST_F(ServeTest, FramingEdgesEndServingWithoutAnAnswer) {
    const std::string valid = Frame(R"({"id":"1","function":"GetCertificateCount"})");
    const std::string streams[] = {
        "",
        std::string("\x05\x00", 2),
        std::string(4, '\0') + valid,
        "\xff\xff\xff\xff" + valid,
        std::string("\x01\x00\x00\x04", 4) + valid,  // 64 MiB + 1 announced
        std::string("\x64\x00\x00\x00", 4) + "{\"id\"",
    };
    for (const std::string& input : streams)
        EXPECT_EQ(Serve(input).first, "") << input.size();
    // A whole request of the largest size is read and answered, and serving goes on; one
    // byte more is not read, let alone answered.
    const std::string next = Frame(R"({"id":"2","function":"GetCertificateCount"})");
    const struct Case {
        size_t size;
        std::string answers;
    } sizes[] = {
        {kMaxMessageSize, Frame("{\n\"id\":\"1\", \"result\":{\"Count\":\"0\"}}") +
                              Frame("{\n\"id\":\"2\", \"result\":{\"Count\":\"0\"}}")},
        {kMaxMessageSize + 1, ""},
    };
    for (const Case& c : sizes) {
        std::string request = R"({"id":"1","function":"GetCertificateCount","x":")";
        request.resize(c.size - 2, 'A');
        request += "\"}";
        EXPECT_EQ(Serve(Frame(request) + next).first, c.answers) << c.size;
    }
}

// An answer over a browser's 1 MiB: in parts when asked for, else the request's error; the
// session goes on either way.
TEST_F(ServeTest, AnswersOverTheBrowserLimitComeInPartsOrAsAnError) {
    // The invalid-argument message names the argument: a 1.5 MB name makes a 1.5 MB answer.
    const std::string name(1536 * 1024, 'n');
    const std::string big = R"({"params":{")" + name + R"(":true},"function":"GetCertificate",)";
    const std::string next = Frame(R"({"id":"9","function":"GetCertificateCount"})");
    const std::string full =
        "{\n\"id\":\"7\", \"result\":{ \"success\":\"0\", \"message\":\"Argument '" + name +
        "' has unsupported data type. Only string and array args allowed.\"}}";
    struct Case {
        std::string members;
        bool inParts;
    } cases[] = {
        {R"("id":"7","Parts":1})", true},
        {R"("id":"7","Parts":"1"})", true},
        {R"("id":"7"})", false},
        {R"("id":"7","Parts":0})", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> bodies = Bodies(Serve(Frame(big + c.members) + next).first);
        ASSERT_GE(bodies.size(), 2u) << c.members;
        EXPECT_EQ(bodies.back(), "{\n\"id\":\"9\", \"result\":{\"Count\":\"0\"}}") << c.members;
        bodies.pop_back();
        if (c.inParts) {
            EXPECT_EQ(bodies.size(), 2u) << c.members;
            EXPECT_EQ(JoinParts(bodies, kMaxBrowserFrame, L"7"), full) << c.members;
        } else {
            ASSERT_EQ(bodies.size(), 1u) << c.members;
            EXPECT_EQ(
                bodies[0],
                "{\n\"id\":\"7\", \"result\":{ \"success\":\"0\", \"message\":\"The answer is " +
                    std::to_string(full.size()) +
                    " bytes, more than a browser takes in one message (1048572 bytes); send "
                    "the request with \\\"Parts\\\": 1 to receive it in parts\"}}")
                << c.members;
        }
    }
}

// Splitting itself, at small limits: escapes, non-ASCII text never cut inside a character,
// every frame within the limit, and ids too long to fit.
TEST(WriteAnswerTest, PartsJoinToTheAnswerAndEachFitsTheLimit) {
    std::string cyrillic;
    for (int i = 0; i < 300; ++i)
        cyrillic += "\xC6\xE0\"\\\n\t\x01";  // Жа, a quote, a backslash, controls
    // Every ASCII byte after a plain run of a length that moves it through a 16-byte block.
    std::string runs;
    for (int c = 1; c < 0x80; ++c)
        runs += std::string(static_cast<size_t>(c % 37), 'x') + static_cast<char>(c);
    struct Case {
        std::string answer, id;
        size_t limit;
        size_t frames;  // 0: any number above 1
        bool error;
    } cases[] = {
        {"{\"a\":\"" + std::string(100, 'x') + "\"}", "1", 112, 1, false},  // fits: as it is
        {"{\"a\":\"" + std::string(100, 'x') + "\"}", "1", 111, 0, false},
        {cyrillic, "\xC6-id", 150, 0, false},
        {cyrillic, "\xC6-id", 1000, 0, false},
        {runs, "1", 150, 0, false},
        {runs, "1", 1000, 0, false},
        {std::string(500, 'x'), std::string(200, 'i'), 240, 1, true},  // no room for parts
    };
    for (const Case& c : cases) {
        int fd = memfd_create("out", 0);
        WriteAnswer(c.answer, c.id, true, nullptr, fd, c.limit);
        off_t size = lseek(fd, 0, SEEK_END);
        std::string bytes(static_cast<size_t>(size), '\0');
        ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(size));
        close(fd);
        std::vector<std::string> bodies = Bodies(bytes);
        if (c.frames != 0)
            EXPECT_EQ(bodies.size(), c.frames) << c.limit;
        else
            EXPECT_GT(bodies.size(), 1u) << c.limit;
        if (c.error) {
            EXPECT_NE(bodies[0].find("\"success\":\"0\""), std::string::npos) << bodies[0];
            EXPECT_NE(bodies[0].find("\"id\":\"\""), std::string::npos) << bodies[0];
        } else if (bodies.size() == 1) {
            EXPECT_EQ(bodies[0], AnsiToUtf8(c.answer));
        } else {
            EXPECT_EQ(JoinParts(bodies, c.limit, StdAnsiToWide(c.id)), AnsiToUtf8(c.answer))
                << c.limit;
        }
    }
}

// The frames of an answer in parts as the byte-wise writer made them (a part's data escaped
// byte by byte, each part as long as its budget allows, never ended inside a UTF-8 sequence).
std::string BytewiseParts(const std::string& utf8, const std::string& id, size_t limit) {
    auto escapedSize = [](unsigned char c) -> size_t {
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t')
            return 2;
        return c < 0x20 ? 6 : 1;
    };
    auto frameOf = [](const std::string& body) {
        std::string frame;
        for (int i = 0; i < 4; ++i)
            frame += static_cast<char>((body.size() >> (8 * i)) & 0xFF);
        return frame + body;
    };
    if (utf8.size() + 4 <= limit)
        return frameOf(utf8);  // fits: as it is
    const std::string escapedId = EscapeAnswerText(id);
    const size_t overhead = 4 + std::strlen("{\"id\":\"\",\"part\":,\"parts\":,\"data\":\"\"}") +
                            escapedId.size() + 2 * std::to_string(utf8.size()).size();
    const size_t budget = limit - overhead;
    std::vector<size_t> ends;
    for (size_t start = 0; start < utf8.size();) {
        size_t at = start, used = 0;
        while (at < utf8.size() && used + escapedSize(utf8[at]) <= budget)
            used += escapedSize(utf8[at++]);
        while (at < utf8.size() && at > start + 1 &&
               (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80)
            --at;
        ends.push_back(at);
        start = at;
    }
    std::string out;
    size_t start = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
        std::string frame = "{\"id\":\"" + escapedId + "\",\"part\":" + std::to_string(k + 1) +
                            ",\"parts\":" + std::to_string(ends.size()) + ",\"data\":\"";
        for (size_t i = start; i < ends[k]; ++i) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            if (c == '"' || c == '\\')
                frame += std::string("\\") + static_cast<char>(c);
            else if (c == '\n')
                frame += "\\n";
            else if (c == '\r')
                frame += "\\r";
            else if (c == '\t')
                frame += "\\t";
            else if (c < 0x20)
                frame += FormatStdString("\\u%04x", c);
            else
                frame += static_cast<char>(c);
        }
        frame += "\"}";
        out += frameOf(frame);
        start = ends[k];
    }
    return out;
}

// The table-driven split and escapes write the byte-wise writer's frames, byte for byte: every
// byte value after plain runs that move it through a 16-byte block, dense escapes (UTF-8 text
// carried as escaped ANSI text), multi-byte characters at the part edges, at many limits.
TEST(WriteAnswerTest, PartsAreTheBytewiseWritersFrames) {
    std::string every;
    for (int c = 1; c < 0x100; ++c)
        every += std::string(static_cast<size_t>(c % 19), 'x') + static_cast<char>(c);
    std::string escaped;
    for (int i = 0; i < 400; ++i)
        escaped += "<n a=\\\"1\\\">\\u0420\\u2014\\n";
    std::string cyrillic;
    for (int i = 0; i < 500; ++i)
        cyrillic += i % 3 ? "\xC6\xE0" : "\xB9\"";  // Жа, №
    for (const std::string& answer : {every, escaped, cyrillic, every + escaped + cyrillic}) {
        for (size_t limit : {150, 151, 163, 200, 257, 1000, 4099}) {
            int fd = memfd_create("out", 0);
            WriteAnswer(answer, "\xC6-id", true, nullptr, fd, limit);
            off_t size = lseek(fd, 0, SEEK_END);
            std::string bytes(static_cast<size_t>(size), '\0');
            ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), ssize_t(size));
            close(fd);
            ASSERT_EQ(bytes, BytewiseParts(AnsiToUtf8(answer), "\xC6-id", limit)) << limit;
        }
    }
}

TEST_F(ServeTest, PinNeverReachesTheLog) {
    Serve(Frame(R"({"id":"1","function":"SetPINCode","params":{"PIN":"pin-0815"}})") +
          Frame(R"({"id":"2","function":"SetPINCode","params":{"PIN":"pin-0815")") +
          Frame(R"({"id":"3","function":"SetPINCode","params":{"PIN":"pin-0815","b":true}})"));
    std::string text = LogText();
    EXPECT_NE(text.find("SetPINCode"), std::string::npos);  // the requests were logged
    EXPECT_EQ(text.find("pin-0815"), std::string::npos);
}

// An array argument is a list of numbers: one whose text passes the bound is refused before
// its text is made (escaped Cyrillic would be six times the request), and the host goes on.
TEST_F(ServeTest, OversizedArrayArgumentGetsTheErrorAndTheNextRequestIsServed) {
    std::string cyrillic;  // 350 K letters Zhe in UTF-8: 2 MiB of escapes in the array's text
    for (int i = 0; i < 350 * 1024; ++i)
        cyrillic += "\xD0\x96";
    const std::string small = "[\"" + std::string(1000, 'a') + "\",\"\xD0\x96\"]";
    const std::string out =
        Serve(Frame(R"({"id":"1","function":"GetCertificateCount","params":{"L":[")" + cyrillic +
                    R"("]}})") +
              Frame(R"({"id":"2","function":"GetCertificateCount","params":{"L":)" + small + "}}") +
              Frame(R"({"id":"3","function":"GetCertificateCount"})"))
            .first;
    const std::string generic =
        "{\n\"id\":\"1\", \"result\":{ \"success\":\"0\", \"message\":\"Error while processing "
        "function call\"}}";
    EXPECT_EQ(out, Frame(generic) + Frame("{\n\"id\":\"2\", \"result\":{\"Count\":\"0\"}}") +
                       Frame("{\n\"id\":\"3\", \"result\":{\"Count\":\"0\"}}"));
}

// A text the ANSI code page cannot carry as written is refused by the rows that sign or
// canonicalise it, whether it came as UTF-8 or as an escape; other rows still answer.
TEST_F(ServeTest, TextWithoutAnExactAnsiFormIsNeverCanonicalisedOrSigned) {
    const std::string refused =
        "\", \"result\":{ \"success\":\"0\", \"message\":\"Text argument holds characters that "
        "windows-1251 cannot represent: it would not be signed as given\"}}";
    struct Case {
        const char* xml;  // the B64Xml member as written in the request's JSON
        bool accepted;
    } cases[] = {
        {"<a>\xd0\x96</a>", true},            // Cyrillic: windows-1251 has it
        {"<a>\\u0416</a>", true},             // the same as an escape
        {"<a>1000 \xe2\x82\xbd</a>", false},  // U+20BD, no form at all
        {"<a>1000 \\u20BD</a>", false},
        {"<a>caf\xc3\xa9</a>", false},     // only a best fit ("cafe")
        {"<a>e\xcc\x81</a>", false},       // a composition changes the text
        {"<a>\\ud83d\\ude00</a>", false},  // beyond the first plane
    };
    std::string input;
    for (size_t i = 0; i < std::size(cases); ++i)
        input += Frame("{\"id\":\"" + std::to_string(i) +
                       "\",\"function\":\"CanonicalXML\",\"params\":{\"B64Xml\":\"" + cases[i].xml +
                       "\"}}");
    input += Frame("{\"id\":\"\xe2\x82\xbd\",\"function\":\"GetCertificateCount\"}");
    const std::vector<std::string> bodies = Bodies(Serve(input).first);
    ASSERT_EQ(bodies.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].xml);
        const std::string no = "{\n\"id\":\"" + std::to_string(i) + refused;
        if (cases[i].accepted)
            EXPECT_NE(bodies[i].find("\"success\":\"1\""), std::string::npos) << bodies[i];
        else
            EXPECT_EQ(bodies[i], no);
    }
    EXPECT_EQ(bodies.back(), "{\n\"id\":\"?\", \"result\":{\"Count\":\"0\"}}");
}

TEST(CommandLineTest, ArgumentsJoinedIntoOneAnsiText) {
    std::wstring args[] = {L"/opt/Tarvel", L"--chromeid=abc def", L"\x0416"};
    wchar_t* argv[] = {args[0].data(), args[1].data(), args[2].data()};
    EXPECT_EQ(CommandLineText(3, argv), "/opt/Tarvel --chromeid=abc def \xC6");
}

}  // namespace
