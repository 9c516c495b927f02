// SPDX-License-Identifier: GPL-3.0-or-later
// The error texts of the signing rows as a page meets them: what the message says must be what
// went wrong.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "host/request_row_test.h"
#include "signing/crypto_dll.h"
#include "testing/test_pki.h"

namespace {

// The message as the answer's JSON carries it: every non-ASCII character as \uXXXX.
std::string Escaped(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

class RequestErrorsTest : public RequestRowTest {
protected:
    // Made before the fixture points TMPDIR at a folder of its own that goes with each test.
    static void SetUpTestSuite() { kvtest::SharedPki(); }
    void SetUp() override {
        RequestRowTest::SetUp();
        // The test PKI's certificates: 1 is the GOST 2012-256 one.
        service_.reset();
        setenv("KELVANE_HOME", kvtest::SharedPki().stateRoot.c_str(), 1);
        service_ = std::make_unique<CVellocImpl>(log_.get());
    }
    std::string Message(const std::string& function, const std::string& params) {
        const std::string answer = Execute(function, params);
        const std::string key = R"("message":")";
        const size_t at = answer.find(key);
        if (at == std::string::npos)
            return answer;
        return answer.substr(at + key.size(), answer.find('"', at + key.size()) - at - key.size());
    }
};

// Data that is not Base64 is "no data" in every row that signs or checks data, as an empty text
// is; never "not enough memory". A certificate number past the list lets the user choose one,
// and without a desktop the choice is cancelled, as GetCertificate's own row is not.
TEST_F(RequestErrorsTest, DataThatIsNotBase64AndNumbersPastTheList) {
    ASSERT_NE(CCryptoDll::Module(), nullptr) << "bin/crypto.so did not load";
    const std::wstring noData = L" [Данные отсутствуют]";
    const std::wstring signing = L" error: Ошибка формирования подписанных данных";
    const std::wstring choice =
        L" error: Ошибка выбора сертификата [Операция отменена пользователем]";
    const struct Case {
        const char* function;
        std::string params;  // "%s" stands for the data, "%i" for the certificate number
        std::wstring message;
    } rows[] = {
        {"SignData", R"("B64Data":%s,"CertIndex":%i,"Detached":1)", L"signDataCryptoAPI" + signing},
        {"SignDataWithParams",
         R"("B64Data":%s,"CertIndex":%i,"Detached":1,"DocName":"n","DocDescription":"d")",
         L"signDataCryptoAPIwP" + signing},
        {"SignDataCAdES_BES", R"("B64Data":%s,"CertIndex":%i,"Detached":0)",
         L"signDataCAdESBES" + signing},
        {"SignDataCAdES_BESwithParams",
         R"("B64Data":%s,"CertIndex":%i,"Detached":1,"DocName":"n","DocDescription":"d")",
         L"signDataCAdESBESwithParams" + signing},
        {"SignDataCAdES_XLT1",
         R"("B64Data":%s,"CertIndex":%i,"Detached":1,"TspUrl":"http://127.0.0.1:1/tsa")",
         L"signDataCAdESXLT1" + signing},
        {"SignDataCAdES_XLT1withParams",
         R"("B64Data":%s,"CertIndex":%i,"Detached":1,"TspUrl":"http://127.0.0.1:1/tsa",)"
         R"("DocName":"n","DocDescription":"d")",
         L"signDataCAdESXLT1withParams" + signing},
    };
    auto fill = [](std::string params, const std::string& data, const std::string& index) {
        params.replace(params.find("%s"), 2, data);
        params.replace(params.find("%i"), 2, index);
        return params;
    };
    for (const Case& row : rows) {
        SCOPED_TRACE(row.function);
        for (const char* data :
             {R"("")", R"("@@@@")", R"("SGVsbG8=!")", R"("-----BEGIN X-----")"}) {
            SCOPED_TRACE(data);
            EXPECT_EQ(Message(row.function, fill(row.params, data, "1")),
                      Escaped(row.message + noData));
        }
        const std::wstring prefix = row.message.substr(0, row.message.find(L' '));
        EXPECT_EQ(Message(row.function, fill(row.params, R"("SGVsbG8=")", "77")),
                  Escaped(prefix + choice));
    }
    // The rows beside them that decode data answer alike.
    EXPECT_EQ(Message("HashData", R"("B64Data":"@@@@")"),
              Escaped(L"hashData error: Ошибка вычисления хеш значения" + noData));
    EXPECT_EQ(Message("verifySign", R"("B64Data":"","B64Sign":"@@@@")"),
              Escaped(L"verifySign error: Ошибка проверки подписанных данных" + noData));
    EXPECT_EQ(Message("GetCertificate", R"("Index":77)"),
              Escaped(L"getCertificateInfo error: Недопустимое значение индекса сертификата"));
}

}  // namespace
