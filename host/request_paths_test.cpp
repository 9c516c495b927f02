// SPDX-License-Identifier: GPL-3.0-or-later
// The request path that keeps plain ASCII payloads as views of the request gives every answer
// and every log line of the reference path that widens the whole request first; PIN masking
// follows the key as the parser sees it; one request's memory is bounded.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/json_scan_marks.h"
#include "foundation/log.h"
#include "host/host_text.h"
#include "host/message_io.h"
#include "host/pin_mask.h"
#include "host/request_parser.h"
#include "host/request_row_test.h"
#include "signing/velloc_impl.h"

namespace {

class RequestPathsTest : public RequestRowTest {
protected:
    void SetUp() override {
        RequestRowTest::SetUp();
        log_->Stop();  // the test flushes, so the file holds every line it reads
    }
    // The log lines written since the last call, without their time stamps.
    std::string NewLogLines() {
        std::string all = LogText();
        std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        std::string out;
        std::istringstream lines(fresh);
        for (std::string line; std::getline(lines, line);)
            out += line.substr(std::min(line.find("] "), line.size())) + "\n";
        return out;
    }
    // The answer and the log lines of one UTF-8 request.
    // quiet: no log, so escaped strings are unescaped over the request's own bytes.
    std::pair<std::string, std::string> Run(const std::string& utf8, RequestParse parse,
                                            bool quiet = false) {
        std::string answer;
        {
            CRequestParser parser(Utf8ToAnsi(utf8.data(), utf8.size()),
                                  quiet ? nullptr : log_.get(), parse);
            answer = parser.IsValid()
                         ? (parser.IsStop() ? std::string("stop") : parser.execute(service_.get()))
                         : parser.errorAnswer();
        }
        return {answer, NewLogLines()};
    }

    // The same for the request as a frame the host reads (ReadMessage), parsed with the scan
    // marks made while it was read.
    std::pair<std::string, std::string> RunFramed(const std::string& utf8, bool quiet) {
        std::string answer;
        {
            const int fd = memfd_create("frame", 0);
            EXPECT_GE(fd, 0);
            const uint32_t n = static_cast<uint32_t>(utf8.size());
            const unsigned char length[4] = {
                static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
            EXPECT_EQ(write(fd, length, 4), 4);
            EXPECT_EQ(write(fd, utf8.data(), utf8.size()), static_cast<ssize_t>(utf8.size()));
            lseek(fd, 0, SEEK_SET);
            bool lost = false;
            CJsonScanMarks marks;
            std::string request = ReadMessage(nullptr, fd, nullptr, &lost, &marks);
            close(fd);
            // An ASCII frame is marked as it is; any other is converted and not marked.
            const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) {
                return c != 0 && static_cast<unsigned char>(c) < 0x80;
            });
            EXPECT_EQ(marks.Length(), ascii ? utf8.size() : 0u);
            CRequestParser parser(std::move(request), quiet ? nullptr : log_.get());
            if (lost)
                parser.MarkLostText();
            parser.UseScanMarks(&marks);
            answer = parser.IsValid()
                         ? (parser.IsStop() ? std::string("stop") : parser.execute(service_.get()))
                         : parser.errorAnswer();
        }
        return {answer, NewLogLines()};
    }

    size_t seen_ = 0;
};

std::string Request(const std::string& function, const std::string& params) {
    return R"({"id":"7","function":")" + function + R"(","params":{)" + params + "}}";
}

TEST_F(RequestPathsTest, ViewsAnswerAndLogLikeTheWidePath) {
    if (CCryptoDll::Module() == nullptr)
        GTEST_FAIL() << "bin/crypto.so did not load";
    // "Жёлтый" in UTF-8, and bytes that are no UTF-8 at all.
    const std::string cyrillic = "\xD0\x96\xD1\x91\xD0\xBB\xD1\x82\xD1\x8B\xD0\xB9";
    const std::string invalid = "\xC3\x28\xFF\xE2\x82";
    // Past the large-block and huge-page sizes, and no whole number of conversion chunks.
    const std::string big = std::string((4 << 20) + 3, 'A');
    const std::string requests[] = {
        Request("GetCAdESType", R"("B64Sign":"MIIBAAYJKoZIhvcNAQcCoIIB")"),
        Request("GetCAdESType", R"("B64Sign":"SGVsbG8=AAAA")"),
        Request("GetCAdESType", R"("B64Sign":"")"),
        Request("GetCAdESType", R"("B64Sign":"MII\/AAYJ\r\nKoZI")"),  // escapes
        Request("GetCAdESType", R"("B64Sign":"\u004d\u0049\u0049")"),
        Request("GetCAdESType", R"("B64Sign":")" + cyrillic + "\""),
        Request("GetCAdESType", R"("B64Sign":"YWJj)" + invalid + "\""),
        Request("GetCAdESType", R"("B64Sign":"YWJj\u0000YWJj")"),
        Request("GetSignedAttributes", R"("B64Sign":"YWJj","x":[1,"a",{"b":null}])"),
        Request("verifySign", R"("B64Sign":"YWJj","B64Data":"SGVsbG8=")"),
        Request("verifyByHash", R"("B64Sign":"YWJj","B64Hash":"\u0416")"),
        Request("SignDataCAdES_BES", R"("B64Data":"SGVsbG8=","CertIndex":0,"Detached":1)"),
        Request("SignDataCAdES_BES",
                R"("B64Data":"SGVsbG8=","CertIndex":"x","Detached":"1","Attributes":")" + cyrillic +
                    "\""),
        Request("SignDataWithParams", R"("B64Data":"SGVsbG8=","CertIndex":0,"Detached":0)"),
        Request("SignPDF", R"("CertIndex":0,"B64Data":"\u0000")"),
        Request("SetPINCode", R"("PIN":"1234")"),
        Request("SetPINCode", R"("P\u00cdN":"5678")"),
        Request("SetPINCode", R"("\uff30\uff29\uff2e":")" + cyrillic + "\""),
        Request("GetCertificate", R"("Index":"0")"),
        Request("GetCertificate", R"("Index":{"a":1})"),
        Request("GetCertificate", R"("Index":)" + cyrillic),
        R"({"id":")" + cyrillic + R"(","function":"GetCertificateCount","text":")" + cyrillic +
            "\"}",
        R"({"text":"#STOP#"})",
        "[1,2]",
        R"({"id":"8","function":"NoSuch"})",
        Request("GetCAdESType", R"("B64Sign":")" + big + "\""),
        // The views path decodes these payloads over the request's own text.
        Request("HashData", R"("B64Data":"SGVsbG8=")"),
        Request("HashData", R"("B64Data":" SGVs bG8=\tZg== ")"),
        Request("HashData", R"("B64Data":"YW*j")"),
        Request("HashData", R"("B64Data":"")"),
        Request("HashData", R"("AlgId":32801,"B64Data":")" + big + "\""),
        Request("verifySign", R"("B64Sign":"YWJj","B64Data":")" + big + "\""),
        Request("SignPDF", R"("CertIndex":0,"B64Data":"")"),
        Request("SignPDF", R"("CertIndex":0,"B64Data":"YW*j")"),
        Request("SignPDF", R"("CertIndex":0,"B64Data":" JVBE Ri0x\tLjc= ")"),
        Request("SignPDF", R"("B64Data":")" + big + R"(","CertIndex":0)"),
        // Markup with escapes: read as 8-bit text of its own where the code page holds it.
        Request("CanonicalXML", R"("B64Xml":"<r b=\"2\" a=\"1\">\u0416\n\/</r>")"),
        Request("CanonicalXML", R"("B64Xml":"<r a=\")" + cyrillic +
                                    R"(\"><!--c-->\u0436</r>","CanonizationMethod":)"
                                    R"("http://www.w3.org/2001/10/xml-exc-c14n#WithComments")"),
        Request("CanonicalXML", R"("B64Xml":"<r a=\"\u00e9\"/>")"),  // no windows-1251 form
        Request("CanonicalXML", R"("B64Xml":"<r>\u0000</r>")"),
        Request("CanonicalXML", R"("B64Xml":"<r a=\"\ud83d\ude00\"/>")"),
        Request("CanonicalXML", R"("B64Xml":"<r>\u0416\u00e9</r>")"),  // refused after a kept unit
        Request("CanonicalXML", R"("B64Xml":"<r>)" + cyrillic + R"(\u0098</r>")"),
        Request("HashData", R"("B64Data":"SGVs\/bG8=")"),  // unescaped, then decoded in place
        // A NUL ends the text: after the request, and inside a payload.
        Request("HashData", R"("B64Data":"SGVsbG8=")") + std::string("\0{\"x\"", 5),
        Request("HashData", R"("B64Data":"SGVs)" + std::string("\0", 1) + R"(bG8=")"),
    };
    for (const std::string& request : requests) {
        auto views = Run(request, RequestParse::Views);
        auto wide = Run(request, RequestParse::Wide);
        EXPECT_EQ(views.first, wide.first) << request.substr(0, 200);
        EXPECT_EQ(Run(request, RequestParse::Views, true).first, wide.first)
            << request.substr(0, 200);
        EXPECT_EQ(views.second, wide.second) << request.substr(0, 200);
        EXPECT_FALSE(views.second.empty());
        // Through a frame with its scan marks; logged too where the log is not megabytes.
        for (bool quiet : {true, false}) {
            if (!quiet && request.size() > (1u << 20))
                continue;
            auto framed = RunFramed(request, quiet);
            EXPECT_EQ(framed.first, wide.first) << quiet << request.substr(0, 200);
            if (!quiet) {
                EXPECT_EQ(framed.second, wide.second) << request.substr(0, 200);
            }
        }
    }
}

TEST_F(RequestPathsTest, AnyKeyThatReachesThePinArgumentIsMasked) {
    // Escaped, best-fit, full-width and mixed spellings: each one is the PIN argument for the
    // parser, so none of them may carry the PIN into the log.
    const char* keys[] = {
        R"(PIN)",           R"(P\u0049N)",           R"(P\u00cdN)",
        R"(P\u00ccN)",      R"(\uff30\uff29\uff2e)", R"(\uff30I\u00d1)",
        R"(\u0050\uff29N)", R"(\uff30\u00cd\u00d1)",
    };
    for (const char* key : keys) {
        const std::string request =
            std::string(R"({"id":"1","function":"SetPINCode","params":{")") + key +
            R"(":"8642-secret"}})";
        CRequestParser parser(Utf8ToAnsi(request.data(), request.size()), log_.get());
        ASSERT_TRUE(parser.IsValid()) << key;
        // The key is the PIN argument for the parser ...
        bool isPin = parser.Arguments().count("PIN") == 1;
        // ... and its value never reaches a line.
        EXPECT_EQ(parser.execute(service_.get()).find("Error while processing"), std::string::npos)
            << key;
        std::string log = NewLogLines();
        EXPECT_EQ(log.find("8642-secret"), std::string::npos) << key << "\n" << log;
        EXPECT_EQ(HidePinValues(request).find("8642-secret"), std::string::npos) << key;
        EXPECT_TRUE(isPin) << key;
    }
    // Not PIN for the parser: left as it is.
    const std::string other =
        R"({"params":{"P\u0416N":"1","PINS":"2","\u0420IN":"3","\u0100IN":"4"}})";
    std::string unchanged;
    EXPECT_FALSE(HidePinValues(other, unchanged));
}

TEST_F(RequestPathsTest, ManyValuesInOneRequestGetTheJsonErrorAnswer) {
    // The request, "id", "function", "params", "Index" and the array count too: six values.
    auto request = [](size_t elements) {
        std::string values = "1";
        for (size_t i = 1; i < elements; ++i)
            values += ",1";
        return Request("GetCertificate", R"("Index":0,"x":[)" + values + "]");
    };
    const std::string fits = request(CRequestParser::kMaxValues - 6);
    const std::string over = request(CRequestParser::kMaxValues - 5);
    for (RequestParse parse : {RequestParse::Views, RequestParse::Wide}) {
        EXPECT_NE(Run(fits, parse).first,
                  MessageErrorAnswer("", "Error while reading JSON request"));
        EXPECT_EQ(Run(over, parse).first,
                  MessageErrorAnswer("", "Error while reading JSON request"));
    }
}

TEST_F(RequestPathsTest, MaskedCopyOnlyWhenThereIsAPin) {
    const std::string plain = Request("GetCertificate", R"("Index":0)");
    CRequestParser parser(plain, log_.get());
    // Nothing to hide: the request itself, no copy.
    EXPECT_EQ(&parser.LoggableRequest(), &parser.LoggableRequest());
    std::string out;
    EXPECT_FALSE(HidePinValues(plain, out));
    EXPECT_TRUE(out.empty());
}

}  // namespace
