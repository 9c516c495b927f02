// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

// Collection indexes of the installed test root.
constexpr int kEe2001 = 0;
// Positions in the collection the fixture installs. SetUp asserts eight entries, named in order by
// kIndexNames.
constexpr int kEe256 = 1;
constexpr int kEe512 = 2;
// The entry whose key needs a PIN, used after SetPINCode.
constexpr int kEePin = 3;

// Trace names indexed by collection position. Only the first three appear in traces.
const char* const kIndexNames[] = {"ee2001",  "ee256", "ee512",  "eepin",
                                   "revoked", "rsa",   "sig256", "sig512"};

// Same order as the rows of kSignVariants.
enum class Op { Data, DataWithParams, Bes, BesWithParams, Xlt1, Xlt1WithParams };

struct OpInfo {
    Op op;
    const char* name;
    const char* prefix;  // message prefix of both failures
    // The document name and description must appear in the signature, both as attributes and as
    // UTF-16LE text.
    bool withParams;
    // signingCertificateV2 must appear in the printout exactly for the CAdES operations.
    bool cades;
    // Needs the time-stamp service started by TestPki.
    bool xlt1;
};

// The prefixes must match the messages of kSignVariants, as FailuresKeepSuccessZeroAndNoBody
// compares them in full.
const OpInfo kOps[] = {
    {Op::Data, "SignData", "signDataCryptoAPI error", false, false, false},
    {Op::DataWithParams, "SignDataWithParams", "signDataCryptoAPIwP error", true, false, false},
    {Op::Bes, "SignDataCAdES_BES", "signDataCAdESBES error", false, true, false},
    {Op::BesWithParams, "SignDataCAdES_BESwithParams", "signDataCAdESBESwithParams error", true,
     true, false},
    {Op::Xlt1, "SignDataCAdES_XLT1", "signDataCAdESXLT1 error", false, true, true},
    {Op::Xlt1WithParams, "SignDataCAdES_XLT1withParams", "signDataCAdESXLT1withParams error", true,
     true, true},
};

// The test searches the signature's DER for the UTF-16LE bytes of both texts.
const wchar_t kDocName[] = L"contract-42.pdf";
const wchar_t kDocDescription[] = L"Quarterly report";

// Hides the differing parameter orders of the six members. tspUrl is used only by the XLT1 calls,
// and an Op outside the enum gives nullptr.
std::unique_ptr<CResultObject> Call(CVellocImpl& impl, Op op, const std::wstring& b64, int index,
                                    bool detached, const wchar_t* attributes,
                                    const std::wstring& tspUrl) {
    switch (op) {
        case Op::Data:
            return std::unique_ptr<CResultObject>(
                impl.SignData(b64.c_str(), index, detached, attributes));
        case Op::DataWithParams:
            return std::unique_ptr<CResultObject>(impl.SignDataWithParams(
                b64.c_str(), index, detached, kDocName, kDocDescription, attributes));
        case Op::Bes:
            return std::unique_ptr<CResultObject>(
                impl.SignDataCAdES_BES(b64.c_str(), index, detached, attributes));
        case Op::BesWithParams:
            return std::unique_ptr<CResultObject>(impl.SignDataCAdES_BESwithParams(
                b64.c_str(), index, detached, kDocName, kDocDescription, attributes));
        case Op::Xlt1:
            return std::unique_ptr<CResultObject>(
                impl.SignDataCAdES_XLT1(b64.c_str(), index, detached, tspUrl.c_str(), attributes));
        case Op::Xlt1WithParams:
            return std::unique_ptr<CResultObject>(
                impl.SignDataCAdES_XLT1withParams(b64.c_str(), index, detached, tspUrl.c_str(),
                                                  kDocName, kDocDescription, attributes));
    }
    return nullptr;
}

// Low byte, then high byte, of each wchar_t; bits above 16 are dropped. L"ab" gives "a\0b\0".
std::string Utf16Le(const wchar_t* text) {
    std::string bytes;
    for (; *text != 0; ++text) {
        bytes += static_cast<char>(*text & 0xFF);
        bytes += static_cast<char>((*text >> 8) & 0xFF);
    }
    return bytes;
}

class SignDataTest : public kvtest::VellocTest {
protected:
    void SetUp() override {
        VellocTest::SetUp();
        // Stops here if the base fixture already failed, instead of asserting on an unset impl_.
        if (HasFatalFailure())
            return;
        // Eight entries, matching kIndexNames.
        ASSERT_EQ(impl_->m_nCount, 8u);
    }

    // Decodes the answer's body, checking its line form.
    std::string Body(const CResultObject& result) {
        // Checks the 64-character line form and decodes it. A failed check is reported but does
        // not stop the caller.
        std::string body = Narrow(result.GetString("body"));
        EXPECT_TRUE(IsLineForm(body)) << body.substr(0, 200);
        std::string der;
        EXPECT_TRUE(Unbase64(body, der));
        return der;
    }
};

// Every member, attached and detached, with 2001, 2012-256 and 2012-512 keys: the signature
// verifies with openssl and carries what its format promises.
TEST_F(SignDataTest, EverySignatureVerifiesWithOpenssl) {
    const TestPki& pki = TestPki::Get();
    // If the service does not start, each XLT1 operation adds a failure and is skipped while the
    // others still run.
    const bool tsp = pki.StartServices();
    // Binary bytes and a line feed, so any text-mode conversion of the payload would break the
    // verification.
    const std::string data = "Document body \x01\x02\xff with binary bytes\n";
    const std::wstring b64 = Wide(Base64(data));
    for (const OpInfo& info : kOps) {
        if (info.xlt1 && !tsp) {
            ADD_FAILURE() << "time-stamp service did not start: " << pki.error_;
            continue;
        }
        for (int index : {kEe2001, kEe256, kEe512}) {
            for (bool detached : {false, true}) {
                SCOPED_TRACE(std::string(info.name) + " " + kIndexNames[index] +
                             (detached ? " detached" : " attached"));
                // No attributes. The TSP URL is passed to every operation but only the XLT1 ones
                // take it.
                auto result =
                    Call(*impl_, info.op, b64, index, detached, nullptr, Wide(pki.TspUrl()));
                ASSERT_TRUE(result->IsSuccess()) << Narrow(result->GetString("message"));
                EXPECT_EQ(result->GetString("message"), L"Signed successfully");
                std::string der = Body(*result);
                std::string content, log;
                if (detached) {
                    EXPECT_EQ(OpensslVerify(der, pki.Pem("ca"), &data, nullptr, &log), 0) << log;
                    // The detached signature never verifies against other data.
                    std::string other = data + "x";
                    // One appended byte must make the detached signature fail.
                    EXPECT_NE(OpensslVerify(der, pki.Pem("ca"), &other, nullptr, &log), 0);
                } else {
                    EXPECT_EQ(OpensslVerify(der, pki.Pem("ca"), nullptr, &content, &log), 0) << log;
                    EXPECT_EQ(content, data);
                }
                std::string printed = OpensslPrint(der);
                // Every operation, SignData included (CMS by default), signs attributes with a
                // messageDigest.
                EXPECT_NE(printed.find("messageDigest"), std::string::npos);
                EXPECT_EQ(printed.find("signingCertificateV2") != std::string::npos, info.cades);
                // The two attribute OIDs must appear in the printout exactly for the operations
                // that take a document name and description.
                const bool named = printed.find("1.3.6.1.4.1.311.88.2.1") != std::string::npos;
                const bool described = printed.find("1.3.6.1.4.1.311.88.2.2") != std::string::npos;
                EXPECT_EQ(named, info.withParams);
                EXPECT_EQ(described, info.withParams);
                EXPECT_EQ(der.find(Utf16Le(kDocName)) != std::string::npos, info.withParams);
                EXPECT_EQ(der.find(Utf16Le(kDocDescription)) != std::string::npos, info.withParams);
            }
        }
    }
}

// "UsePKCS7InsteadCMS" switches SignData alone to PKCS#7 (no signed attributes), on every call.
TEST_F(SignDataTest, Pkcs7ParameterSwitchesOnlySignData) {
    const TestPki& pki = TestPki::Get();
    const std::string data = "pkcs7 or cms";
    const std::wstring b64 = Wide(Base64(data));
    const struct {
        const wchar_t* value;  // null: parameter never set
        bool pkcs7;
    } cases[] = {{nullptr, false}, {L"1", true},    {L"0", false}, {L"00", false},
                 {L"7abc", true},  {L"abc", false}, {L"-2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? Narrow(c.value) : std::string("(unset)"));
        if (c.value != nullptr)
            impl_->SetParameter(L"UsePKCS7InsteadCMS", c.value);
        for (bool detached : {false, true}) {
            std::unique_ptr<CResultObject> plain(
                impl_->SignData(b64.c_str(), kEe256, detached, nullptr));
            ASSERT_TRUE(plain->IsSuccess()) << Narrow(plain->GetString("message"));
            std::string der = Body(*plain);
            std::string printed = OpensslPrint(der);
            // No messageDigest means no signed attributes, which is the PKCS#7 form.
            EXPECT_EQ(printed.find("messageDigest") == std::string::npos, c.pkcs7) << printed;
            std::string log;
            EXPECT_EQ(OpensslVerify(der, pki.Pem("ca"), detached ? &data : nullptr, nullptr, &log),
                      0)
                << log;

            // With the same parameter set, SignDataWithParams must stay CMS.
            std::unique_ptr<CResultObject> withParams(
                impl_->SignDataWithParams(b64.c_str(), kEe256, detached, L"", L"", nullptr));
            ASSERT_TRUE(withParams->IsSuccess());
            EXPECT_NE(OpensslPrint(Body(*withParams)).find("messageDigest"), std::string::npos);
        }
    }
}

// A certificate whose key is protected signs once the PIN was given.
TEST_F(SignDataTest, PinProtectedKeySignsAfterSetPinCode) {
    const TestPki& pki = TestPki::Get();
    // Must precede the signature with kEePin.
    std::unique_ptr<CResultObject> pin(impl_->SetPINCode(L"1234"));
    EXPECT_TRUE(pin->IsSuccess());
    const std::string data = "pin";
    std::unique_ptr<CResultObject> result(
        impl_->SignDataCAdES_BES(Wide(Base64(data)).c_str(), kEePin, false, nullptr));
    ASSERT_TRUE(result->IsSuccess()) << Narrow(result->GetString("message"));
    std::string content;
    EXPECT_EQ(OpensslVerify(Body(*result), pki.Pem("ca"), nullptr, &content), 0);
    EXPECT_EQ(content, data);
}

// Attributes reach the library unchanged, except through SignDataCAdES_BES, which passes them
// through the ANSI code page like its log line.
TEST_F(SignDataTest, AttributesReachTheSignature) {
    const std::wstring b64 = Wide(Base64("attributes"));
    // U+4E2D cannot pass through windows-1251, which separates the ANSI path from the wide one.
    const wchar_t attributes[] =
        L"1.2.643.100.200=a\x4E2D"
        L"b";  // U+4E2D is not in windows-1251
    // The test expects the value inside the signature as these UTF-8 bytes for every operation but
    // BES.
    const std::string utf8 =
        "a\xE4\xB8\xAD"
        "b";
    ASSERT_TRUE(TestPki::Get().StartServices());
    for (const OpInfo& info : kOps) {
        SCOPED_TRACE(info.name);
        auto result =
            Call(*impl_, info.op, b64, kEe256, true, attributes, Wide(TestPki::Get().TspUrl()));
        ASSERT_TRUE(result->IsSuccess()) << Narrow(result->GetString("message"));
        std::string der = Body(*result);
        EXPECT_NE(OpensslPrint(der).find("1.2.643.100.200"), std::string::npos);
        // BES narrows the attributes through ANSI, so the character arrives as '?'.
        EXPECT_EQ(der.find(utf8) != std::string::npos, info.op != Op::Bes);
        if (info.op == Op::Bes) {
            EXPECT_NE(der.find("a?b"), std::string::npos);
        }
    }
}

// Answers without a signature: empty and undecodable data, a certificate that cannot be had.
TEST_F(SignDataTest, FailuresKeepSuccessZeroAndNoBody) {
    // certificateFailure selects the expected message: a certificate-selection error for an index
    // outside the collection, a signing error for bad data.
    const struct {
        const wchar_t* b64;
        int index;
        bool certificateFailure;
    } cases[] = {
        {L"", kEe256, false},          // no data
        {L" \r\n\t ", kEe256, false},  // no data either
        {L"----", kEe256, false},      // nothing left after the armour line
        {L"@@@@", kEe256, false},      // not Base64: no data, never "not enough memory"
        {L"YWJj!", kEe256, false},
        {L"YWJj", 8, true},  // outside the collection: the dialog is cancelled
        {L"YWJj", -1, true},
    };
    // With no display variables, the out-of-range cases expect "Операция отменена пользователем"
    // as the description.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    for (const OpInfo& info : kOps) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(info.name) + " [" + Narrow(c.b64) + "] " +
                         std::to_string(c.index));
            // The TSP URL points at port 1. Every case fails before signing, so it is never
            // contacted.
            auto result =
                Call(*impl_, info.op, c.b64, c.index, false, nullptr, L"http://127.0.0.1:1/tsa");
            EXPECT_FALSE(result->IsSuccess());
            EXPECT_EQ(result->GetString("body"), L"");
            std::wstring message = result->GetString("message");
            std::wstring expected =
                Wide(info.prefix) + L": " +
                (c.certificateFailure ? L"Ошибка выбора сертификата ["
                                      : L"Ошибка формирования подписанных данных [");
            // rfind(expected, 0) == 0 is a prefix test.
            EXPECT_EQ(message.rfind(expected, 0), 0u) << Narrow(message);
            // Every code here has a description in the library: "<prefix> [<description>]".
            EXPECT_EQ(message.back(), L']') << Narrow(message);
            EXPECT_EQ(message,
                      expected + (c.certificateFailure ? L"Операция отменена пользователем]"
                                                       : L"Данные отсутствуют]"));
        }
    }
}

// A request's own 8-bit text is signed where it lies: the answer is the wide text's in every
// line form and for broken texts, the data signed is the data sent, and the text is spent
// (decoded over itself) rather than copied.
TEST_F(SignDataTest, WritableTextIsSignedWhereItLies) {
    const TestPki& pki = TestPki::Get();
    // 3000 bytes give 4000 Base64 characters: 62 full lines of 64 and a last line of 32.
    const std::string data(3000, '\xA5');
    const std::string oneLine = Base64(data);
    std::string lines;
    for (std::size_t i = 0; i < oneLine.size(); i += 64)
        lines += oneLine.substr(i, 64) + "\r\n";
    for (const OpInfo& info : kOps) {
        if (info.xlt1)
            continue;  // the same decoding; a time-stamp per case adds nothing
        // One line, CRLF lines, padded, blank, an invalid character, and an armour line alone.
        for (const std::string& form : {oneLine, lines, " \t" + oneLine + "\n", std::string(" "),
                                        std::string("YW*j"), std::string("----")}) {
            SCOPED_TRACE(std::string(info.name) + " [" + form.substr(0, 8) + "]");
            std::string text = form;
            // Wraps the string's own buffer, so the test can see whether it was written.
            CBase64Text writable = CBase64Text::Writable(text.data(), text.size());
            std::unique_ptr<CResultObject> result;
            switch (info.op) {
                case Op::Data:
                    result.reset(impl_->SignData(writable, kEe256, true, nullptr));
                    break;
                case Op::DataWithParams:
                    result.reset(impl_->SignDataWithParams(writable, kEe256, true, kDocName,
                                                           kDocDescription, nullptr));
                    break;
                case Op::Bes:
                    result.reset(impl_->SignDataCAdES_BES(writable, kEe256, true, nullptr));
                    break;
                default:
                    result.reset(impl_->SignDataCAdES_BESwithParams(
                        writable, kEe256, true, kDocName, kDocDescription, nullptr));
            }
            // The same form through the wide-string path. Its answer is the one the writable text
            // must reproduce.
            auto reference = Call(*impl_, info.op, Wide(form), kEe256, true, nullptr, L"");
            ASSERT_EQ(result->GetString("success"), reference->GetString("success"));
            EXPECT_EQ(result->GetString("message"), reference->GetString("message"));
            if (reference->IsSuccess()) {
                std::string log;
                EXPECT_EQ(OpensslVerify(Body(*result), pki.Pem("ca"), &data, nullptr, &log), 0)
                    << log;
                // A changed buffer shows the text was decoded over itself.
                EXPECT_NE(text, form);  // decoded over itself
            } else {
                EXPECT_EQ(result->GetString("body"), L"");
            }
        }
    }
}

// Index 0 addresses the certificate that is at index 0 when the call is made: after a rebuild
// another one, and none at all when its certificate left the store before the rebuild.
TEST_F(SignDataTest, IndexAddressesTheCurrentEntryOnly) {
    const TestPki& pki = TestPki::Get();
    const std::string data = "which certificate";
    const std::wstring b64 = Wide(Base64(data));
    // Removed from the store without rebuilding the collection, so index 0 still refers to the
    // removed certificate.
    ASSERT_EQ(root_.Certstore("remove 0"), 0);

    std::unique_ptr<CResultObject> gone(impl_->SignDataCAdES_BES(b64.c_str(), 0, true, nullptr));
    EXPECT_FALSE(gone->IsSuccess());
    EXPECT_EQ(
        gone->GetString("message").rfind(L"signDataCAdESBES error: Ошибка выбора сертификата [", 0),
        0u);

    // After the rebuild the count drops to 7 and ee256 moves to index 0.
    std::unique_ptr<CResultObject> update(impl_->UpdateCertificateList());
    EXPECT_TRUE(update->IsSuccess());
    ASSERT_EQ(impl_->m_nCount, 7u);
    std::unique_ptr<CResultObject> next(impl_->SignDataCAdES_BES(b64.c_str(), 0, true, nullptr));
    ASSERT_TRUE(next->IsSuccess()) << Narrow(next->GetString("message"));
    std::string der = Body(*next);
    std::string log;
    ASSERT_EQ(OpensslVerify(der, pki.Pem("ca"), &data, nullptr, &log), 0) << log;
    // Signed by ee256, now at index 0.
    std::string dir = MakeTempDir("kv-signing-signer");
    WriteFile(dir + "/s.p7s", der);
    WriteFile(dir + "/data", data);
    std::string signer;
    // -noverify skips the chain check; -signer writes the signer's certificate, whose subject is
    // printed.
    RunJoined("openssl cms -verify -engine gost -binary -inform DER -in " + Quote(dir + "/s.p7s") +
                  " -content " + Quote(dir + "/data") + " -noverify -signer " +
                  Quote(dir + "/signer.pem") +
                  " -out /dev/null && openssl x509 -noout -subject -in " +
                  Quote(dir + "/signer.pem"),
              &signer);
    // Removed before the assertion, so a failed check leaves no directory behind.
    fs::remove_all(dir);
    EXPECT_NE(signer.find("Test GOST 2012-256"), std::string::npos) << signer;
}

// A certificate with the same issuer and serial number, earlier in the store, is never used in
// place of the entry's own.
TEST_F(SignDataTest, SameIssuerAndSerialElsewhereIsNotUsed) {
    const TestPki& pki = TestPki::Get();
    std::string serial;
    ASSERT_EQ(RunJoined("openssl x509 -noout -serial -in " + Quote(pki.Pem("ee256")), &serial), 0);
    // Keeps the hex after "serial=" and strips the line end.
    serial = serial.substr(serial.find('=') + 1);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r'))
        serial.pop_back();
    std::string twin = root_.base() + "/twin";
    std::string out;
    // A self-signed RSA certificate with ee256's serial, under the subject given here, so its
    // issuer and serial can match ee256's.
    ASSERT_EQ(RunJoined("openssl req -new -x509 -newkey rsa:2048 -nodes -keyout " +
                            Quote(twin + ".key") + " -sha256 -days 30 -set_serial 0x" + serial +
                            " -subj '/CN=Kelvane Test Root CA/O=Kelvane Test/C=RU' -out " +
                            Quote(twin + ".pem"),
                        &out),
              0)
        << out;
    // The twin is added first so it lies earlier in the store than ee256.
    ASSERT_EQ(root_.Certstore("clear"), 0);
    ASSERT_EQ(root_.Certstore("add " + Quote(twin + ".pem") + " " + Quote(twin + ".key"), &out), 0)
        << out;
    ASSERT_EQ(
        root_.Certstore("add " + Quote(pki.Pem("ee256")) + " " + Quote(pki.Key("ee256")), &out), 0)
        << out;
    std::unique_ptr<CResultObject> update(impl_->UpdateCertificateList());
    // Only ee256 is expected in the collection.
    ASSERT_EQ(impl_->m_nCount, 1u);

    PCCERT_CONTEXT context = nullptr;
    int signType = -5;
    // The DER of index 0 must be ee256's own, with signType 2, not the twin's.
    ASSERT_EQ(CVellocImpl::GetCertificateByIndex(0, &context, &signType, impl_.get()), 0u);
    std::string der(reinterpret_cast<const char*>(context->pbCertEncoded), context->cbCertEncoded);
    CertFreeCertificateContext(context);
    std::string expected;
    RunJoined("openssl x509 -outform DER -in " + Quote(pki.Pem("ee256")) + " | base64 -w0",
              &expected);
    EXPECT_EQ(Base64(der), expected);
    EXPECT_EQ(signType, 2);

    const std::string data = "twin";
    // Verifies against the CA, to which only ee256 chains.
    std::unique_ptr<CResultObject> signed_(
        impl_->SignDataCAdES_BES(Wide(Base64(data)).c_str(), 0, false, nullptr));
    ASSERT_TRUE(signed_->IsSuccess()) << Narrow(signed_->GetString("message"));
    std::string content;
    EXPECT_EQ(OpensslVerify(Body(*signed_), pki.Pem("ca"), nullptr, &content), 0);
}

// A signature of 100 bytes is three lines of 64, 64 and 8 characters: checked on a real answer
// by the line-form check of every test above; here the log line of an attached SignData.
TEST_F(SignDataTest, LogLineNamesTheRequest) {
    // With m_trace set, the test also expects a "T;" line carrying the result.
    log_->m_trace = 1;
    const std::wstring b64 = Wide(Base64("log"));
    std::unique_ptr<CResultObject> result(impl_->SignData(b64.c_str(), kEe512, false, nullptr));
    ASSERT_TRUE(result->IsSuccess());
    // Index 9 is outside the collection. Only its log line is checked, not its answer.
    std::unique_ptr<CResultObject> detached(impl_->SignDataCAdES_XLT1withParams(
        b64.c_str(), 9, true, L"http://tsp", L"name", L"descr", L"1.2.3=x"));
    std::string file = log_->GetFileName();
    impl_.reset();
    log_.reset();
    std::string text = ReadFile(file);
    // windows-1251 bytes of the Russian texts.
    auto cp1251 = [](const std::wstring& w) {
        std::string out;
        for (wchar_t c : w) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c >= 0x410 && c <= 0x44F) {
                out += static_cast<char>(c - 0x410 + 0xC0);
            } else if (c == 0x451) {
                out += '\xB8';
            } else {
                out += '?';
            }
        }
        return out;
    };
    // Index 2 is kEe512. The null attributes print as empty, and the line ends in CRLF.
    EXPECT_NE(text.find("I;CVellocImpl::SignData;" +
                        cp1251(L"Запрос формирования присоединенной подписи документа при "
                               L"помощи сертификата 2. Атрибуты \r\n")),
              std::string::npos);
    EXPECT_NE(text.find("I;CVellocImpl::SignDataCAdES_XLT1withParams;" +
                        cp1251(L"Запрос формирования отсоединенной подписи документа "
                               L"сертификатом 9. Атрибуты 1.2.3=x, Имя документа name, "
                               L"Описание документа descr. Url TSP http://tsp\r\n")),
              std::string::npos);
    // The result line carries the answer as JSON, beginning with its body.
    EXPECT_NE(text.find("T;CVellocImpl::SignData;" + cp1251(L"Результат функции ") +
                        "CVellocImpl::SignData : {\"body\":\""),
              std::string::npos);
}

}  // namespace
