// SPDX-License-Identifier: GPL-3.0-or-later
// A payload hashed as its frame is read answers as the frame held whole: the same answer
// bytes and the same log lines, request by request, logged and quiet.
#include "host/payload_stream.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/codecs.h"
#include "foundation/result_object.h"
#include "host/host_program.h"
#include "host/request_row_test.h"
#include "testing/signing/service_fixture.h"

namespace {

// Prefixes the body with its length as four bytes, least significant first. For example, a
// 300-byte body (0x12C) gets the prefix 2C 01 00 00. Only the low 32 bits of the size are written.
std::string Frame(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return out + body;
}

// Base64 of count random bytes: one line, or lines of 64 characters each ended by CR LF.
std::string Payload(size_t count, bool lines, unsigned seed) {
    // A fixed seed gives the same bytes on every call with that seed. The whole and streamed runs
    // then read identical input, and cases built from different seeds carry different payloads.
    std::mt19937 random(seed);
    std::vector<BYTE> bytes(count);
    for (BYTE& b : bytes)
        b = static_cast<BYTE>(random());
    // The buffer is sized by Base64EncodedLength and then cut to the count Base64EncodeBody
    // returns.
    std::string text(Base64EncodedLength(count, lines), '\0');
    text.resize(Base64EncodeBody(bytes.data(), count, lines, text.data()));
    return text;
}

// As a JSON string's contents.
std::string Escaped(const std::string& text) {
    // Only CR and LF become JSON escapes, as \r and \n. Every other character is copied unchanged,
    // which is enough for Base64 text: its alphabet holds no quote, backslash or control
    // character.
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
    // A line that starts with '[' and holds "] " loses everything up to and including that "] ",
    // so "[t] call" becomes "call". Any other line is kept whole. Every output line ends in '\n',
    // so two logs that differ only in their times compare equal.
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

// One request body, and whether ExpectTaken must find the payload taken into the hash for it.
struct SCase {
    const char* name;
    std::string body;
    bool streams;  // the payload goes into the hash as it is read
};

std::vector<SCase> Cases() {
    // 300 KiB of bytes encode to about 400 KiB of Base64, above kMinFrame (256 KiB), so these
    // frames are eligible to stream. half and rest split p so that a character can be placed in
    // the middle of the payload.
    const std::string p = Payload(300 * 1024, false, 1);
    const std::string lines = Escaped(Payload(300 * 1024, true, 2));
    const std::string half = p.substr(0, p.size() / 2), rest = p.substr(p.size() / 2);
    // Members come in the order id, function, params, so "function" is known before the payload
    // arrives, as the stream requires.
    auto hash = [](const std::string& params) {
        return R"({"id":"h1","function":"HashData","params":{)" + params + "}}";
    };
    auto data = [](const std::string& text) { return R"("B64Data":")" + text + "\""; };
    // The third field is false where something that decides the hash is not known in time.
    // Examples are AlgId after the payload, "function" after "params", non-ASCII text before the
    // payload, a payload that is not a string at the top of params, a small frame, a row the
    // stream does not know, or an id whose Begin fails. Bad Base64 or an odd character still
    // streams, because whatever came before it was already hashed.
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

// The answers ServeRequests writes for input, and the log lines they wrote.
std::pair<std::string, std::string> Served(CLog* log, CVellocImpl* service,
                                           const std::string& input, bool stream) {
    // Flushing first makes the file hold every line written so far. Served reads the log once
    // before serving and once after, and keeps only the text past the first read's length.
    auto logText = [log] {
        log->Flush();
        return kvtest::ReadFile(log->GetFileName());
    };
    // Anonymous in-memory files give ServeRequests real descriptors to read and write. The input
    // is written and then rewound, so reading starts at the frame's first byte.
    int in = memfd_create("in", 0), out = memfd_create("out", 0);
    EXPECT_EQ(write(in, input.data(), input.size()), ssize_t(input.size()));
    lseek(in, 0, SEEK_SET);
    const std::string before = logText();
    // The last argument selects the streamed path or the whole-frame path. The two outputs are
    // compared by the callers.
    ServeRequests(log, service, in, out, stream);
    // Seeking to the end gives the answer's size. pread then reads it from offset 0 whatever the
    // file offset is.
    off_t size = lseek(out, 0, SEEK_END);
    std::string bytes(static_cast<size_t>(size), '\0');
    EXPECT_EQ(pread(out, bytes.data(), bytes.size(), 0), ssize_t(size));
    close(in);
    close(out);
    // Returns the answer bytes together with the log lines this call alone added, with their times
    // stripped.
    return {bytes, WithoutTimes(logText().substr(before.size()))};
}

// The stream's pieces as ReadMessage hands them over: whether it took the payload, and the
// body it left, in pieces of each size.
void ExpectTaken(const CPayloadStream::SLibrary& library, const SCase& c) {
    // Two piece sizes move the cut points between Feed calls, so a run, a held-back token or an
    // escape gets split across calls differently. Each size gets a fresh stream.
    for (size_t piece : {size_t(1000), size_t(65536)}) {
        CPayloadStream stream(library);
        // Start's length is what gets compared with kMinFrame. A body under 256 KiB is never
        // taken, whatever its members say.
        stream.Start(c.body.size());
        std::string body;
        // The last piece is shortened by the min, so no Feed reads past the body's end.
        for (size_t at = 0; at < c.body.size(); at += piece)
            stream.Feed(c.body.data() + at, std::min(piece, c.body.size() - at), body);
        // End must follow the last Feed. A payload cut off by the frame's end leaves held-back
        // bytes that only End appends to the body.
        stream.End(body);
        EXPECT_EQ(stream.Engaged(), c.streams);
        // Every frame byte lands in exactly one place, the body or the hash, so none is lost or
        // counted twice.
        EXPECT_EQ(body.size() + stream.Consumed(), c.body.size());
        if (c.streams) {
            // A streamed case keeps less than half the frame plus a little room for the request's
            // head and tail. Cases that stop in mid-value still pass, because the first half of p
            // was hashed before the stop.
            EXPECT_LT(body.size(), c.body.size() / 2 + 100);
        }
    }
}

// Serve binds Served to the fixture's log_ and service_.
class PayloadStreamTest : public RequestRowTest {
protected:
    std::pair<std::string, std::string> Serve(const std::string& input, bool stream) {
        return Served(log_.get(), service_.get(), input, stream);
    }
};

}  // namespace

// Each case is served twice in each logging mode, whole and streamed. The answer bytes and the log
// lines must then match exactly.
TEST_F(PayloadStreamTest, AnswersAndLogLinesAsTheWholeFrame) {
    // m_trace switches logging off (0) and on (1), so both the quiet output and the logged lines
    // are compared.
    for (int logged = 0; logged < 2; ++logged) {
        log_->m_trace = logged;
        for (const SCase& c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + (logged ? ", logged" : ", quiet"));
            // Both paths read the same framed input, so any difference comes from the stream
            // alone.
            const std::string input = Frame(c.body);
            const auto whole = Serve(input, false);
            const auto streamed = Serve(input, true);
            EXPECT_EQ(streamed.first, whole.first);
            EXPECT_EQ(streamed.second, whole.second);
            // A non-empty answer means the equality above is not between two empty outputs.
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
    // LoadedLibrary carries no signingDigest. That is enough here: every row in Cases is HashData
    // or a row the stream does not know.
    for (const SCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        ExpectTaken(CPayloadStream::LoadedLibrary(), c);
    }
}

// A member repeated after the payload with another value would need the payload again: the
// request is refused rather than answered from a hash it did not ask for.
TEST_F(PayloadStreamTest, ARepeatedDecidingMemberAfterThePayloadIsRefused) {
    // Seed 3 gives a payload unlike the table's. In the first body AlgId changes after the
    // payload. In the second, a later "function" names another row.
    const std::string p = Payload(300 * 1024, false, 3);
    const std::string bodies[] = {
        R"({"id":"h","function":"HashData","params":{"AlgId":1,"B64Data":")" + p +
            R"(","AlgId":32801}})",
        R"({"id":"h","function":"HashData","params":{"AlgId":1,"B64Sign":"QUJD","B64Data":")" + p +
            R"("},"function":"verifySign"})",
    };
    for (const std::string& body : bodies) {
        const auto streamed = Serve(Frame(body), true);
        // Both are refused with the generic error answer. Framing the expected text makes the
        // comparison include the length prefix.
        EXPECT_EQ(
            streamed.first,
            Frame("{\n\"id\":\"h\", \"result\":{ \"success\":\"0\", \"message\":\"Error while "
                  "processing function call\"}}"));
    }
}

namespace {

// A detached signature's varying parts (the signing time and the signature value) as zeros, so
// that two signatures of one request compare; empty when the DER is not shaped as expected.
std::string WithoutVaryingParts(std::string der) {
    // The 15 bytes come directly before a signing time's value. The 13 bytes after their first
    // occurrence are overwritten with NULs, so two signatures made at different moments compare
    // equal.
    static const std::string kSigningTime(
        "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x05\x31\x0f"
        "\x17\x0d",
        15);
    // PKCS#7 without attributes has no signing time.
    if (const size_t time = der.find(kSigningTime); time != std::string::npos)
        der.replace(time + kSigningTime.size(), 13, 13, '\0');
    // The signer's last element: its signature value.
    for (const auto& [header, length] :
         std::vector<std::pair<std::string, size_t>>{{std::string("\x04\x40", 2), 64},
                                                     {std::string("\x04\x81\x80", 3), 128},
                                                     {std::string("\x04\x82\x01\x00", 4), 256}}) {
        // For each header and length pair, the check is whether the DER ends in that header
        // followed by exactly that many bytes. For the 64-byte pair, at is the size minus 66, and
        // the 64 bytes after the header are zeroed. The size condition comes first, so compare
        // never runs on an offset computed from too short a DER.
        const size_t at = der.size() - length - header.size();
        if (der.size() > length + header.size() && der.compare(at, header.size(), header) == 0)
            return der.replace(at + header.size(), length, length, '\0');
    }
    // An empty result marks an unexpected shape. Callers assert it is not empty, so a changed
    // layout fails instead of comparing two emptied strings.
    return {};
}

// The text with each "body" value (a signature, in the answer and in its log line) taken out,
// and those values' DER (or another member's bytes, reversed when they come least significant
// first).
std::string WithoutBodies(std::string text, std::vector<std::string>* bodies = nullptr,
                          const std::string& member = "body", bool reversed = false) {
    // Each value runs from just after `"member":"` to the next quote. That holds because Base64
    // with escaped solidi and line breaks has no quote in it.
    const std::string kBody = "\"" + member + "\":\"";
    // Searching resumes at the start of the value that was just replaced, so it moves past the "*"
    // and cannot find the same member twice.
    for (size_t at = text.find(kBody); at != std::string::npos; at = text.find(kBody, at)) {
        at += kBody.size();
        const size_t end = text.find('"', at);
        if (end == std::string::npos)
            break;
        if (bodies != nullptr) {
            // The JSON escapes \r, \n and \/ are undone before decoding. For example, ab\/c\r\nd
            // becomes ab/cd.
            const std::string value = ReplaceAllText(
                ReplaceAllText(ReplaceAllText(text.substr(at, end - at), "\\r", ""), "\\n", ""),
                "\\/", "/");
            DWORD size = 0;
            std::unique_ptr<BYTE[]> der(
                Base64Decode(value.c_str(), static_cast<int>(value.size()), &size));
            // A value that fails to decode still adds an empty entry, so both sides' counts stay
            // comparable.
            std::string bytes =
                der ? std::string(reinterpret_cast<char*>(der.get()), size) : std::string();
            if (reversed)
                std::reverse(bytes.begin(), bytes.end());
            bodies->push_back(std::move(bytes));
        }
        // Each value is reduced to "*", so the rest of the texts must match byte for byte while
        // the signatures themselves are checked separately.
        text.replace(at, end - at, "*");
    }
    return text;
}

// signs says whether the answer carries exactly one "body" value. Refusals have none, and both
// paths must agree on them too.
struct SSignCase {
    const char* name;
    std::string body;
    bool streams;
    bool signs;  // the answer is a signature
};

// Detached signing rows by the listed certificates: ee2001 at 0, ee256 at 1, ee512 at 2
// (kvtest::StoreOrder), and the RSA one at rsaIndex.
std::vector<SSignCase> SignCases(const std::string& document, int rsaIndex) {
    const std::string p = document;
    const std::string half = p.substr(0, p.size() / 2), rest = p.substr(p.size() / 2);
    auto bes = [](const std::string& params) {
        return R"({"id":"s1","function":"SignDataCAdES_BES","params":{)" + params + "}}";
    };
    auto data = [](const std::string& text) { return R"("B64Data":")" + text + "\""; };
    // CertIndex and Detached both come before the payload, so Engage knows the signer and that the
    // signature is detached when the payload opens.
    const std::string detached = R"("CertIndex":1,"Detached":1,)";
    // streams is false where Engage cannot decide the digest. This covers Detached 0 or the
    // literal true (which IntArgument does not read as a number), a member after the payload, an
    // index signingDigest answers 0 for, a small frame, or a row outside the stream's table.
    return {
        {"the page library's order", bes(detached + data(p)), true, true},
        {"GOST R 34.10-2001", bes(R"("CertIndex":0,"Detached":1,)" + data(p)), true, true},
        {"GOST R 34.10-2012 512", bes(R"("CertIndex":2,"Detached":1,)" + data(p)), true, true},
        {"RSA", bes(R"("CertIndex":)" + std::to_string(rsaIndex) + R"(,"Detached":1,)" + data(p)),
         true, true},
        {"attributes after the payload",
         bes(detached + data(p) + R"(,"Attributes":"1.2.643.100.3=12345678901")"), true, true},
        {"a content type among the attributes",
         bes(detached + data(p) +
             R"(,"Attributes":"1.2.840.113549.1.9.3=#06092a864886f70d010701")"),
         true, false},
        {"a content type in another spelling",
         bes(detached + data(p) + R"(,"Attributes":"1.2.643.100.3=1; 1.2.840.113549.1.9.03 =x")"),
         true, false},
        {"a message digest among the attributes",
         bes(detached + data(p) + R"(,"Attributes":"1.2.840.113549.1.9.4=#0402abcd")"), true,
         false},
        {"a signing time among the attributes",
         bes(detached + data(p) +
             R"(,"Attributes":"1.2.840.113549.1.9.5=#170d3236303130313030303030305a")"),
         true, true},
        {"bad attributes", bes(detached + data(p) + R"(,"Attributes":"no equals sign")"), true,
         false},
        {"with params",
         R"({"id":"s2","function":"SignDataCAdES_BESwithParams","params":{)" + detached + data(p) +
             R"(,"DocName":"doc.txt","DocDescription":"Договор"}})",
         true, true},
        {"attached", bes(R"("CertIndex":1,"Detached":0,)" + data(p)), false, true},
        {"Detached as a string", bes(R"("CertIndex":1,"Detached":"1",)" + data(p)), true, true},
        {"Detached as the literal", bes(R"("CertIndex":1,"Detached":true,)" + data(p)), false,
         false},
        {"CertIndex as a string", bes(R"("CertIndex":"2","Detached":1,)" + data(p)), true, true},
        {"Detached after the payload", bes(R"("CertIndex":1,)" + data(p) + R"(,"Detached":1)"),
         false, true},
        {"CertIndex after the payload", bes(R"("Detached":1,)" + data(p) + R"(,"CertIndex":1)"),
         false, true},
        {"no CertIndex", bes(R"("Detached":1,)" + data(p)), false, false},
        {"CertIndex past the list", bes(R"("CertIndex":999,"Detached":1,)" + data(p)), false,
         false},
        {"CertIndex below the list", bes(R"("CertIndex":-5,"Detached":1,)" + data(p)), false,
         false},
        {"payload before function",
         R"({"id":"s","params":{"CertIndex":1,"Detached":1,)" + data(p) +
             R"(},"function":"SignDataCAdES_BES"})",
         false, true},
        {"bad Base64 in the first block", bes(detached + data("*" + p)), true, false},
        {"bad Base64 in a middle block", bes(detached + data(half + "*" + rest)), true, false},
        {"bad Base64 in the last block", bes(detached + data(p + "*")), true, false},
        {"no Base64 at all", bes(detached + data(std::string(p.size(), '*'))), true, false},
        {"an escaped letter outside ASCII", bes(detached + data(half + "\\u00e9" + rest)), true,
         true},
        {"a raw letter outside ASCII", bes(detached + data(half + "\xc3\xa9" + rest)), true, true},
        {"a later payload replaces it", bes(detached + data(p) + "," + data("QUJD")), true, true},
        {"the same CertIndex again", bes(detached + data(p) + R"(,"CertIndex":1)"), true, true},
        {"a small frame", bes(detached + data(p.substr(0, 4000))), false, true},
        {"the CMS row", R"({"id":"s","function":"SignData","params":{)" + detached + data(p) + "}}",
         true, true},
        {"the CMS row with params",
         R"({"id":"s","function":"SignDataWithParams","params":{)" + detached + data(p) +
             R"(,"DocName":"d","DocDescription":"e","Attributes":"1.2.643.100.3=1"}})",
         true, true},
        {"the CMS row with a content type",
         R"({"id":"s","function":"SignData","params":{)" + detached + data(p) +
             R"(,"Attributes":"1.2.840.113549.1.9.3=#06092a864886f70d010701"}})",
         true, false},
        {"the CMS row, RSA",
         R"({"id":"s","function":"SignData","params":{"CertIndex":)" + std::to_string(rsaIndex) +
             R"(,"Detached":1,)" + data(p) + "}}",
         true, true},
        {"the X Long Type 1 row",
         R"({"id":"s","function":"SignDataCAdES_XLT1","params":{)" + detached + data(p) +
             R"(,"TspUrl":"http://127.0.0.1:1/"}})",
         false, false},
    };
}

// VellocTest supplies impl_ and log_, the same service both paths are served by.
class DetachedSigningStreamTest : public kvtest::VellocTest {
protected:
    void SetUp() override {
        kvtest::VellocTest::SetUp();
        // The guard is created with both names before they are unset, and it is reset first in
        // TearDown, ahead of the base class.
        display_ = std::make_unique<kvtest::EnvGuard>(
            std::initializer_list<const char*>{"DISPLAY", "WAYLAND_DISPLAY"});
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // Seed 7 fixes the document. document_ holds the decoded bytes that openssl checks the
        // signatures over. encoded_ holds the Base64 text the requests carry.
        const std::string p = Payload(300 * 1024, false, 7);
        DWORD size = 0;
        std::unique_ptr<BYTE[]> bytes(Base64Decode(p.c_str(), static_cast<int>(p.size()), &size));
        document_.assign(reinterpret_cast<char*>(bytes.get()), size);
        encoded_ = p;
    }
    void TearDown() override {
        display_.reset();
        kvtest::VellocTest::TearDown();
    }
    std::pair<std::string, std::string> Serve(const std::string& input, bool stream) {
        return Served(log_.get(), impl_.get(), input, stream);
    }
    // signingDigest is what lets a signing row stream. LoadedLibrary alone leaves it empty, and
    // Engage then returns for every signing row.
    CPayloadStream::SLibrary Library() {
        CPayloadStream::SLibrary library = CPayloadStream::LoadedLibrary();
        library.signingDigest = [this](int index) { return impl_->DetachedSigningDigest(index); };
        return library;
    }
    // openssl accepts the detached signature over the document (the RSA certificate has no
    // chain to check: its signature only).
    void ExpectVerifies(const std::string& der, bool rsa) {
        std::string out;
        if (!rsa) {
            EXPECT_EQ(kvtest::OpensslVerify(der, kvtest::TestPki::Get().Pem("ca"), &document_,
                                            nullptr, &out),
                      0)
                << out;
            return;
        }
        const std::string dir = kvtest::MakeTempDir("kv-stream-verify");
        kvtest::WriteFile(dir + "/s.p7s", der);
        kvtest::WriteFile(dir + "/data", document_);
        EXPECT_EQ(kvtest::RunJoined("openssl cms -verify -binary -noverify -inform DER -in " +
                                        kvtest::Quote(dir + "/s.p7s") + " -content " +
                                        kvtest::Quote(dir + "/data") + " -out /dev/null",
                                    &out),
                  0)
            << out;
        std::filesystem::remove_all(dir);
    }

    std::unique_ptr<kvtest::EnvGuard> display_;
    std::string document_, encoded_;
};

}  // namespace

// Runs 0 and 1 are quiet and logged. Run 2 stays logged and also sets UsePKCS7InsteadCMS, which
// then holds for the rest of that run.
TEST_F(DetachedSigningStreamTest, AnswersAndLogLinesAsTheWholeFrame) {
    // Quiet and logged, then logged with PKCS#7 for the CMS rows (no signed attributes).
    for (int run = 0; run < 3; ++run) {
        const int logged = run > 0;
        log_->m_trace = logged;
        if (run == 2) {
            // The result object setParameter returns is owned only for this statement and freed
            // right away.
            std::unique_ptr<CResultObject>(impl_->setParameter(L"UsePKCS7InsteadCMS", L"1"));
        }
        for (const SSignCase& c : SignCases(encoded_, RsaIndex())) {
            SCOPED_TRACE(std::string(c.name) + (logged ? ", logged" : ", quiet") +
                         (run == 2 ? ", PKCS#7" : ""));
            const std::string input = Frame(c.body);
            const auto whole = Served(log_.get(), impl_.get(), input, false);
            const auto streamed = Served(log_.get(), impl_.get(), input, true);
            std::vector<std::string> wholeBodies, streamedBodies;
            // The frames' lengths differ with the signatures' escaped solidi.
            ASSERT_GT(whole.first.size(), 4u);
            ASSERT_GT(streamed.first.size(), 4u);
            EXPECT_EQ(WithoutBodies(streamed.first.substr(4), &streamedBodies),
                      WithoutBodies(whole.first.substr(4), &wholeBodies));
            EXPECT_EQ(WithoutBodies(streamed.second), WithoutBodies(whole.second));
            ASSERT_EQ(streamedBodies.size(), wholeBodies.size());
            // A refusal has no body at all, and a signature has exactly one.
            EXPECT_EQ(streamedBodies.size(), c.signs ? 1u : 0u) << streamed.first;
            // The parameter did reach the CMS row: PKCS#7 signs no attributes there.
            if (std::string(c.name) == "the CMS row" && !streamedBodies.empty()) {
                // The byte sequence must be absent from the CMS row's signature only in the PKCS#7
                // run. This shows the parameter reached the streamed path as well.
                EXPECT_EQ(streamedBodies[0].find("\x2a\x86\x48\x86\xf7\x0d\x01\x09\x05") ==
                              std::string::npos,
                          run == 2);
            }
            // Zeroing the varying parts lets the two signatures of one request compare, while the
            // NE check makes sure the DER had the expected shape.
            for (size_t i = 0; i < streamedBodies.size(); ++i) {
                EXPECT_NE(WithoutVaryingParts(streamedBodies[i]), "");
                EXPECT_EQ(WithoutVaryingParts(streamedBodies[i]),
                          WithoutVaryingParts(wholeBodies[i]));
                // Signatures over the document as it stands, detached and not replaced.
                if (c.body.find(R"("Detached":0)") == std::string::npos &&
                    c.body.find(R"("B64Data":"QUJD")") == std::string::npos &&
                    c.body.find(R"("B64Data":")" + encoded_ + "\"") != std::string::npos) {
                    // The signer is the RSA one when the request's CertIndex text, followed by a
                    // comma, is that index.
                    const bool rsa = c.body.find(R"("CertIndex":)" + std::to_string(RsaIndex()) +
                                                 ",") != std::string::npos;
                    ExpectVerifies(streamedBodies[i], rsa);
                    ExpectVerifies(wholeBodies[i], rsa);
                }
            }
        }
    }
}

// The same table must stream exactly where its flag says, this time with a library that can name
// each signer's digest.
TEST_F(DetachedSigningStreamTest, TakesThePayloadOnlyForADetachedSignatureOfAKnownSigner) {
    for (const SSignCase& c : SignCases(encoded_, RsaIndex())) {
        SCOPED_TRACE(c.name);
        ExpectTaken(Library(),
                    c.streams ? SCase{c.name, c.body, true} : SCase{c.name, c.body, false});
    }
    // Without a way to learn the signer's digest nothing is taken.
    const SSignCase page = SignCases(encoded_, RsaIndex())[0];
    // With no signingDigest, even the first case, which streams above, must leave the whole
    // payload in the body.
    ExpectTaken(CPayloadStream::LoadedLibrary(), {page.name, page.body, false});
}

// A member repeated after the payload that names another signer, an attached signature or a
// value over the data as its hash would need the payload again: refused rather than signed
// over the wrong digest.
TEST_F(DetachedSigningStreamTest, ARepeatedDecidingMemberAfterThePayloadIsRefused) {
    // Each head decides the digest before the payload. Each tail then changes a deciding member
    // after it: another signer, or Detached or CalcHash turned off. Every combination must be
    // refused.
    const std::string data = R"("B64Data":")" + encoded_ + "\"";
    const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
        {R"({"id":"h","function":"SignDataCAdES_BES","params":{"CertIndex":1,"Detached":1,)" + data,
         {R"(,"CertIndex":2}})", R"(,"Detached":0}})"}},
        {R"({"id":"h","function":"Sign","params":{"CertIndex":1,"CalcHash":1,)" + data,
         {R"(,"CertIndex":2}})", R"(,"CalcHash":0}})"}}};
    for (const auto& [head, tails] : rows) {
        for (const std::string& tail : tails) {
            SCOPED_TRACE(tail);
            const auto streamed = Serve(Frame(head + tail), true);
            EXPECT_EQ(streamed.first,
                      Frame("{\n\"id\":\"h\", \"result\":{ \"success\":\"0\", \"message\":\"Error "
                            "while processing function call\"}}"));
        }
    }
}

namespace {

// The text with each "signature" value (in the answer and in its log line) taken out, and
// those values' bytes in the order they are signed (the answer's are least significant first).
std::string WithoutSignatures(const std::string& text, std::vector<std::string>* values = nullptr) {
    // Signature values come in the answer least significant byte first. Reversing them gives the
    // order openssl's dgst verifies.
    return WithoutBodies(text, values, "signature", true);
}

// key names the test certificate whose public key must verify the answer's value. nullptr means
// the answer holds no value.
struct SValueCase {
    const char* name;
    std::string body;
    bool streams;
    const char* key;  // the signer whose value the answer holds, or none
};

// The raw signature value over the data by ee2001 at 0, ee256 at 1 and ee512 at 2.
std::vector<SValueCase> ValueCases(const std::string& p) {
    // head puts CertIndex and CalcHash first. An AlgId after the payload still lets the Sign row
    // stream, because its digest comes from the certificate, not from AlgId.
    const std::string half = p.substr(0, p.size() / 2), rest = p.substr(p.size() / 2);
    auto sign = [](const std::string& params) {
        return R"({"id":"r1","function":"Sign","params":{)" + params + "}}";
    };
    auto data = [](const std::string& text) { return R"("B64Data":")" + text + "\""; };
    const std::string head = R"("CertIndex":1,"CalcHash":1,)";
    return {
        {"the page library's order", sign(head + data(p) + R"(,"AlgId":2)"), true, "ee256"},
        {"GOST R 34.10-2001", sign(R"("CertIndex":0,"CalcHash":1,)" + data(p)), true, "ee2001"},
        {"GOST R 34.10-2012 512", sign(R"("CertIndex":2,"CalcHash":"1","AlgId":3,)" + data(p)),
         true, "ee512"},
        {"AlgId of another key", sign(head + data(p) + R"(,"AlgId":1)"), true, nullptr},
        {"AlgId before the payload", sign(R"("AlgId":2,)" + head + data(p)), true, "ee256"},
        {"the data is the hash", sign(R"("CertIndex":1,"CalcHash":0,)" + data(p)), false, nullptr},
        {"CalcHash as the literal", sign(R"("CertIndex":1,"CalcHash":true,)" + data(p)), false,
         nullptr},
        {"CalcHash after the payload",
         sign(R"("CertIndex":1,)" + data(p) + R"(,"CalcHash":1,"AlgId":2)"), false, "ee256"},
        {"CertIndex after the payload",
         sign(R"("CalcHash":1,)" + data(p) + R"(,"CertIndex":1,"AlgId":2)"), false, "ee256"},
        {"no CalcHash", sign(R"("CertIndex":1,)" + data(p)), false, nullptr},
        {"index past the list", sign(R"("CertIndex":999,"CalcHash":1,)" + data(p)), false, nullptr},
        {"payload before function",
         R"({"id":"r","params":{"CertIndex":1,"CalcHash":1,)" + data(p) +
             R"(,"AlgId":2},"function":"Sign"})",
         false, "ee256"},
        {"bad Base64 in the first block", sign(head + data("*" + p) + R"(,"AlgId":2)"), true,
         nullptr},
        {"bad Base64 in a middle block", sign(head + data(half + "*" + rest) + R"(,"AlgId":2)"),
         true, nullptr},
        {"bad Base64 in the last block", sign(head + data(p + "*") + R"(,"AlgId":2)"), true,
         nullptr},
        {"no Base64 at all", sign(head + data(std::string(p.size(), '*')) + R"(,"AlgId":2)"), true,
         nullptr},
        {"a raw letter outside ASCII",
         sign(head + data(half + "\xc3\xa9" + rest) + R"(,"AlgId":2)"), true, "ee256"},
        {"the same CertIndex again", sign(head + data(p) + R"(,"CertIndex":1,"AlgId":2)"), true,
         "ee256"},
        {"a small frame", sign(head + data(p.substr(0, 4000)) + R"(,"AlgId":2)"), false, "ee256"},
    };
}

// Each key name maps to its openssl dgst digest option. Any name other than the first two falls
// through to the 512-bit one.
const char* DigestOption(const std::string& key) {
    return key == "ee2001" ? "-md_gost94" : key == "ee256" ? "-md_gost12_256" : "-md_gost12_512";
}

}  // namespace

// Random k: the values differ between the two paths, so each is checked by openssl over the
// document with the signer's key.
TEST_F(DetachedSigningStreamTest, TheSignatureValueAnswersAsTheWholeFrame) {
    // The lambda rewrites the data file on each call, so one directory serves both the document
    // and the small frame's prefix.
    const std::string dir = kvtest::MakeTempDir("kv-stream-value");
    kvtest::WriteFile(dir + "/data", document_);
    auto verifies = [&](const std::string& value, const std::string& key, const std::string& data) {
        const std::string pub = dir + "/" + key + ".pem";
        kvtest::RunJoined("openssl x509 -engine gost -pubkey -noout -in " +
                          kvtest::Quote(kvtest::TestPki::Get().Pem(key.c_str())) + " > " +
                          kvtest::Quote(pub));
        kvtest::WriteFile(dir + "/data", data);
        kvtest::WriteFile(dir + "/sig", value);
        std::string out;
        const int rc =
            kvtest::RunJoined("openssl dgst -engine gost " + std::string(DigestOption(key)) +
                                  " -verify " + kvtest::Quote(pub) + " -signature " +
                                  kvtest::Quote(dir + "/sig") + " " + kvtest::Quote(dir + "/data"),
                              &out);
        EXPECT_EQ(rc, 0) << out;
    };
    for (int logged = 0; logged < 2; ++logged) {
        log_->m_trace = logged;
        for (const SValueCase& c : ValueCases(encoded_)) {
            SCOPED_TRACE(std::string(c.name) + (logged ? ", logged" : ", quiet"));
            // ExpectTaken runs first, so a case that claims to stream is shown to do so before its
            // outputs are compared.
            ExpectTaken(Library(), SCase{c.name, c.body, c.streams});
            const std::string input = Frame(c.body);
            const auto whole = Serve(input, false);
            const auto streamed = Serve(input, true);
            std::vector<std::string> wholeValues, streamedValues;
            ASSERT_GT(whole.first.size(), 4u);
            ASSERT_GT(streamed.first.size(), 4u);
            EXPECT_EQ(WithoutSignatures(streamed.first.substr(4), &streamedValues),
                      WithoutSignatures(whole.first.substr(4), &wholeValues));
            EXPECT_EQ(WithoutSignatures(streamed.second), WithoutSignatures(whole.second));
            ASSERT_EQ(streamedValues.size(), wholeValues.size());
            // Only the count of values is compared across paths. A random k makes the values
            // themselves differ, so each is verified on its own.
            EXPECT_EQ(streamedValues.size(), c.key != nullptr ? 1u : 0u) << streamed.first;
            // The small frame's 4000 characters are the document's first 3000 bytes.
            const std::string data =
                std::string(c.name) == "a small frame" ? document_.substr(0, 3000) : document_;
            // A letter outside ASCII is the parser's to read: the data is not the document.
            if (std::string(c.name) == "a raw letter outside ASCII")
                continue;
            for (size_t i = 0; i < streamedValues.size(); ++i) {
                verifies(streamedValues[i], c.key, data);
                verifies(wholeValues[i], c.key, data);
            }
        }
    }
    // The directory is removed only after both logging modes have run, since the lambda reuses it
    // for every case.
    std::filesystem::remove_all(dir);
}
