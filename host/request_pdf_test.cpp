// SPDX-License-Identifier: GPL-3.0-or-later
// The "SignPDF" row: Base64 data wins, else a destination file is needed, else the call is
// refused with the generic error answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/request_row_test.h"

namespace {

using SignPdfRowTest = RequestRowTest;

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
        const std::string answer = Execute("SignPDF", c.params);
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
