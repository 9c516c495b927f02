// The "SignPDF" row: Base64 data wins, else a destination file is needed, else the call is
// refused with the generic error answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/log.h"
#include "host/host_text.h"
#include "host/request_parser.h"
#include "signing/velloc_impl.h"

namespace {

class SignPdfRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/host-pdf-row-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("TMPDIR", dir_.c_str(), 1);
        setenv("KELVANE_HOME", (dir_ + "/home").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        log_ = std::make_unique<CLog>("Tarvel");
        service_ = std::make_unique<CVellocImpl>(log_.get());
        log_->m_trace = 1;  // after the service, which sets it from the library's parameter
    }
    void TearDown() override {
        service_.reset();
        log_.reset();
        unsetenv("KELVANE_HOME");
        unsetenv("TMPDIR");
        std::filesystem::remove_all(dir_);
    }
    std::string Execute(const std::string& params) {
        const std::string request = R"({"id":"9","function":"SignPDF","params":{)" + params + "}}";
        CRequestParser parser(Utf8ToAnsi(request.data(), request.size()), log_.get());
        EXPECT_TRUE(parser.IsValid());
        return parser.execute(service_.get());
    }
    std::string LogText() {
        log_->Flush();
        std::ifstream file(log_->GetFileName(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string dir_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> service_;
};

}  // namespace

TEST_F(SignPdfRowTest, ArgumentsChooseTheOperation) {
    ASSERT_NE(CCryptoDll::Module(), nullptr) << "bin/crypto.so did not load";
    const std::string destination = dir_ + "/out.pdf";
    const struct {
        std::string params;
        bool generic;  // the generic error answer
        bool hasData;  // SignPDF answers "data"; the read failure of SignPDFFile does not
    } cases[] = {
        {R"("CertIndex":"0","B64Data":"JVBERi0xLjQK","SrcFile":"x","DstFile":")" + destination +
             "\"",
         false, true},
        {R"("CertIndex":"0","SrcFile":"/no/such.pdf")", true, false},
        {R"("CertIndex":"0","B64Data":"")", true, false},
        {R"("CertIndex":"0","DstFile":")" + destination + "\"", false, false},
    };
    for (const auto& c : cases) {
        const std::string answer = Execute(c.params);
        EXPECT_EQ(answer == GenericErrorAnswer("9"), c.generic) << c.params << "\n" << answer;
        if (!c.generic) {
            EXPECT_NE(answer.find("\"success\":\"0\""), std::string::npos) << answer;
            EXPECT_EQ(answer.find("\"data\":") != std::string::npos, c.hasData) << answer;
        }
        EXPECT_FALSE(std::filesystem::exists(destination)) << c.params;
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("Incorrect function call"), std::string::npos) << log;
}
