// SPDX-License-Identifier: GPL-3.0-or-later
// The XML rows: "CanonicalXML", "SignXML" and "SignXmlC14" with their arguments, start lines and
// end lines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/request_row_test.h"

namespace {

class XmlRowsTest : public RequestRowTest {
protected:
    static std::string Ansi(const std::string& utf8) {
        return Utf8ToAnsi(utf8.data(), utf8.size());
    }
};

TEST_F(XmlRowsTest, CanonicalXmlWithAndWithoutMethod) {
    if (CCryptoDll::Module() == nullptr)
        KV_SKIP_UNLESS_CI("bin/crypto.so did not load");
    // An empty method counts as none: C14N 1.0 without comments.
    for (const char* method : {"", R"(,"CanonizationMethod":"")"}) {
        const std::string answer = Execute(
            "CanonicalXML", std::string(R"("B64Xml":"<a  b='1'><!--c--><x/></a>")") + method);
        EXPECT_NE(answer.find(R"("data":"<a b=\"1\"><x><\/x><\/a>")"), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"("success":"1")"), std::string::npos) << answer;
    }
    const std::string kept = Execute(
        "CanonicalXML",
        R"("B64Xml":"<a><!--c--></a>","CanonizationMethod":"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments")");
    EXPECT_NE(kept.find(R"("data":"<a><!--c--><\/a>")"), std::string::npos) << kept;
    EXPECT_EQ(Execute("CanonicalXML", R"("CanonizationMethod":"")"), GenericErrorAnswer("9"));
    const std::string log = LogText();
    EXPECT_NE(log.find(Ansi("Выполнение запроса на канонизацию XML")), std::string::npos);
    EXPECT_NE(log.find(Ansi("Запрос успешно выполнен")), std::string::npos);
}

// A character reference in plain markup comes back as its character, not as that character's
// UTF-8 bytes read through windows-1251; one windows-1251 lacks fails the request.
TEST_F(XmlRowsTest, CharacterReferencesComeBackAsTheirCharacters) {
    if (CCryptoDll::Module() == nullptr)
        KV_SKIP_UNLESS_CI("bin/crypto.so did not load");
    std::string answer = Execute("CanonicalXML", R"("B64Xml":"<a>&#1055;</a>")");
    EXPECT_NE(answer.find(R"("data":"<a>\u041F<\/a>")"), std::string::npos) << answer;
    answer = Execute("CanonicalXML", R"("B64Xml":"<a>&#x20BD;</a>")");
    EXPECT_NE(answer.find(R"("success":"0")"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(R"("data":"<a>)"), std::string::npos) << answer;
}

// The standard signer's and the verifier's arguments: the mandatory ones, and the verifier's
// refusal of a document with no signature.
TEST_F(XmlRowsTest, StandardSignerAndVerifierReadTheirArguments) {
    if (CCryptoDll::Module() == nullptr)
        KV_SKIP_UNLESS_CI("bin/crypto.so did not load");
    EXPECT_EQ(Execute("SignXmlStandard", R"("CertIndex":0,"B64Xml":"<a/>")"),
              GenericErrorAnswer("9"));
    EXPECT_EQ(Execute("VerifyXmlDsig", R"("B64Data":"")"), GenericErrorAnswer("9"));
    std::string answer = Execute("VerifyXmlDsig", R"("B64Xml":"<a/>")");
    EXPECT_NE(answer.find(R"("success":"0")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("valid":"0")"), std::string::npos) << answer;
}

TEST_F(XmlRowsTest, SigningRowsReadTheirArguments) {
    if (CCryptoDll::Module() == nullptr)
        KV_SKIP_UNLESS_CI("bin/crypto.so did not load");
    // Every argument of SignXML is mandatory.
    EXPECT_EQ(
        Execute("SignXML", R"("CertIndex":0,"B64Xml":"<a/>","AttachmentVariant":1,"SignType":0)"),
        GenericErrorAnswer("9"));
    EXPECT_EQ(Execute("SignXmlC14", R"("CertIndex":0,"Xml":"<a/>","AttrName":"","AttrValue":"")"),
              GenericErrorAnswer("9"));
    // No certificate in the store: the operations' own certificate errors.
    std::string answer = Execute(
        "SignXML",
        R"("CertIndex":0,"B64Xml":"<a/>","CanonizationMethod":"","AttachmentVariant":1,"SignType":0)");
    EXPECT_NE(answer.find(R"("success":"0")"), std::string::npos) << answer;
    answer = Execute("SignXmlC14",
                     R"("CertIndex":0,"Xml":"<a/>","AttrName":"","AttrValue":"","SignID":"")");
    EXPECT_NE(answer.find(R"("success":"0")"), std::string::npos) << answer;
    // The log thread may still be writing the last lines.
    std::string log = LogText();
    for (int i = 0; i < 50 && log.find("CVellocImpl::SignXmlC14") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = LogText();
    }
    EXPECT_NE(log.find(Ansi("Выполнение запроса на подписание XMLС14")), std::string::npos);
    EXPECT_NE(log.find("CVellocImpl::SignXML"), std::string::npos);
    EXPECT_NE(log.find("CVellocImpl::SignXmlC14"), std::string::npos);
}

}  // namespace
