// SPDX-License-Identifier: GPL-3.0-or-later
// Every row of the request table through the parser, as the page's requests reach it: the row
// reads its arguments by their names (without one it fails), and writes its own start and end
// lines in the log.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/host_text.h"
#include "host/request_row_test.h"
#include "host/request_table.h"

namespace {

// End line of the rows whose table entry is EndLine::Succeeded; kDone is that of EndLine::Done.
// Both are UTF-8 here and go through Ansi before they are looked for in the log.
const char kSucceeded[] = "Запрос успешно выполнен";
const char kDone[] = "Запрос выполнен";

// One expected table row: the function name sent in the request, its arguments, and the log lines
// to look for. Rows must cover every table row except SelectCertificateUI and SelectFile, and the
// first test checks this both ways.
struct Row {
    const char* function;
    // Arguments as JSON members; a name starting with '?' is optional and stays in every call.
    std::vector<std::pair<std::string, std::string>> args;
    const char* startLine;  // null: the row writes none
    // Never null: every call's log is searched for it.
    const char* endLine;
};

// A valid Base64 payload as a JSON string, shared by most rows; kTsp is a time-stamp URL on the
// loopback address, also quoted.
const std::string kData = R"("SGVsbG8=")";
const std::string kTsp = R"("http://127.0.0.1:1/tsa")";

// Built once, on first use. The values are JSON literals pasted after the names, so strings keep
// their quotes and numbers go bare, e.g. CertIndex 0 against PIN "1234".
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"GetCertificate",
         {{"Index", "0"}},
         "Выполнение запроса на получение информации о сертификате",
         kSucceeded},
        {"UpdateCertificateList",
         {},
         "Выполнение запроса на обновление списка сертификатов",
         kSucceeded},
        {"GetCertificateCount",
         {},
         "Выполнение запроса на получение количества сертификатов",
         kSucceeded},
        {"SetPINCode",
         {{"PIN", R"("1234")"}},
         "Выполнение запроса на установку PIN кода",
         kSucceeded},
        {"GetCertificateList", {}, "Выполнение запроса на получение списка сертификатов", kDone},
        {"SignData",
         {{"B64Data", kData}, {"CertIndex", "0"}, {"Detached", "1"}, {"?Attributes", R"("")"}},
         "Выполнение запроса на подписание данных",
         kDone},
        {"SignDataWithParams",
         {{"B64Data", kData},
          {"CertIndex", "0"},
          {"Detached", "1"},
          {"DocName", R"("n")"},
          {"DocDescription", R"("d")"}},
         "Выполнение запроса на подписание данных с параметрами",
         kDone},
        {"SignDataCAdES_BES",
         {{"B64Data", kData}, {"CertIndex", "0"}, {"Detached", "1"}},
         "Выполнение запроса на подписание данных в формате CAdES_BES",
         kDone},
        {"SignDataCAdES_BESwithParams",
         {{"B64Data", kData},
          {"CertIndex", "0"},
          {"Detached", "1"},
          {"DocName", R"("n")"},
          {"DocDescription", R"("d")"}},
         "Выполнение запроса на подписание данных в формате CAdES_BES с параметрами",
         kDone},
        {"SignDataCAdES_XLT1",
         {{"B64Data", kData}, {"CertIndex", "0"}, {"Detached", "1"}, {"TspUrl", kTsp}},
         "Выполнение запроса на подписание данных в формате CAdES_XLT1",
         kDone},
        {"SignDataCAdES_XLT1withParams",
         {{"B64Data", kData},
          {"CertIndex", "0"},
          {"Detached", "1"},
          {"TspUrl", kTsp},
          {"DocName", R"("n")"},
          {"DocDescription", R"("d")"}},
         "Выполнение запроса на подписание данных в формате CAdES_XLT1 с параметрами",
         kDone},
        {"checkBrowserSecurity",
         {},
         "Выполнение запроса на проверку настроек безопасности",
         kSucceeded},
        {"SignHash",
         {{"CertIndex", "0"},
          {"B64Hash", kData},
          {"SignFormat", "1"},
          {"TSPUrl", kTsp},
          {"DocID", R"("")"}},
         "Выполнение запроса на подписание Hash'a",
         kDone},
        {"haveGostCrypto",
         {},
         "Выполнение запроса на наличие установленных ГОСТ криптопровайдеров",
         kDone},
        {"SetParameter",
         {{"ParamName", R"("PDFSignatureReason")"}, {"ParamValue", R"("r")"}},
         "Выполнение запроса на установку параметра модуля",
         kDone},
        {"GetParameter",
         {{"ParamName", R"("PDFSignatureReason")"}},
         "Выполнение запроса на получение параметра модуля",
         kDone},
        {"Sign",
         {{"CertIndex", "0"}, {"B64Data", kData}, {"CalcHash", "1"}},
         "Выполнение запроса на создание ЭП",
         kDone},
        {"CertificateRequest",
         {{"Providers", R"("[]")"}, {"Subject", R"("CN=x")"}, {"Extensions", R"("")"}},
         "Выполнение запроса на создание сертификата",
         kDone},
        {"ImportCertificate",
         {{"Certificate", kData}},
         "Выполнение запроса на импорт сертификата",
         kDone},
        {"HashData", {{"B64Data", kData}}, "Выполнение запроса на вычисление ХЭШа", kDone},
        {"GetCapicomDocumentName",
         {{"Signature", kData}},
         "Выполнение запроса на получение CAPICOM имени документа",
         kSucceeded},
        {"GetCapicomDocumentDescription",
         {{"Signature", kData}},
         "Выполнение запроса на получение CAPICOM описания документа",
         kSucceeded},
        {"EnchanceCAdES_BES",
         {{"B64Sign", kData}, {"TspUrl", kTsp}, {"VerifySigner", "0"}},
         "Выполнение запроса EnchanceCAdES_BES",
         kSucceeded},
        {"GetCAdESType",
         {{"B64Sign", kData}},
         "Выполнение запроса на получение типа подписи CAdES",
         kSucceeded},
        {"DisplayCAdESignature",
         {{"B64Sign", kData}},
         "Выполнение запроса на отображение подписи CAdES",
         kSucceeded},
        {"GetSignedAttributes",
         {{"B64Sign", kData}},
         "Выполнение запроса на получение подписанных атрибутов",
         kSucceeded},
        {"LoadFile",
         {{"File", R"("/nonexistent/kv-row-test")"}},
         "Выполнение запроса на загрузку файла",
         kSucceeded},
        {"signConvertCreateContext",
         {{"B64Sign", kData}, {"B64Data", kData}},
         "Выполнение запроса на присоединение данных к подписи",
         kSucceeded},
        {"pkcs7DetachData",
         {{"B64Sign", kData}},
         "Выполнение запроса на отсоединение данных от подписи",
         kSucceeded},
        {"verifyByHash",
         {{"B64Hash", kData}, {"B64Sign", kData}},
         "Выполнение запроса на проверку подписи по хэшу",
         kSucceeded},
        {"verifySign",
         {{"B64Data", kData}, {"B64Sign", kData}},
         "Выполнение запроса на проверку подписи по данным",
         kSucceeded},
        {"getVersion", {}, "Выполнение запроса на получение версии", kSucceeded},
        {"checkEnvironment",
         {},
         "Выполнение запроса на проверку настроек безопасности",
         kSucceeded},
        {"getProviders", {}, "Выполнение запроса на получение списка провайдеров", kSucceeded},
        {"SignPDF", {{"CertIndex", "0"}, {"?B64Data", kData}}, nullptr, kSucceeded},
        {"SignXML",
         {{"CertIndex", "0"},
          {"B64Xml", R"("PGEvPg==")"},
          {"CanonizationMethod", R"("")"},
          {"AttachmentVariant", "1"},
          {"SignType", "0"}},
         nullptr,
         kSucceeded},
        {"CanonicalXML",
         {{"B64Xml", R"("PGEvPg==")"}, {"?CanonizationMethod", R"("")"}},
         "Выполнение запроса на канонизацию XML",
         kSucceeded},
        {"SignXmlC14",
         {{"CertIndex", "0"},
          {"Xml", R"("<a/>")"},
          {"AttrName", R"("")"},
          {"AttrValue", R"("")"},
          {"SignID", R"("")"}},
         "Выполнение запроса на подписание XMLС14",
         kSucceeded},
        {"SignXmlStandard",
         {{"CertIndex", "0"},
          {"B64Xml", R"("PGEvPg==")"},
          {"AttachmentVariant", "2"},
          {"?CanonizationMethod", R"("")"},
          {"?ReferenceId", R"("")"},
          {"?DataURI", R"("")"}},
         "Выполнение запроса на подписание XML (XMLDSig)",
         kSucceeded},
        {"VerifyXmlDsig",
         {{"B64Xml", R"("PGEvPg==")"}, {"?B64Data", R"("")"}, {"?Certificate", R"("")"}},
         "Выполнение запроса на проверку XML подписи (XMLDSig)",
         kSucceeded},
    };
    return rows;
}

// Adds a per-row call that cuts the log at the call's start, so each call's lines are checked
// apart from those of earlier calls.
class RequestRowsTest : public RequestRowTest {
protected:
    void SetUp() override {
        // The base fixture creates log_ and the service first, so log_ exists when it is stopped
        // below.
        RequestRowTest::SetUp();
        log_->Stop();  // the test flushes, so the file holds every line it reads
    }
    // The answer to the row's request without the argument skipped (none when null), and the
    // log lines it wrote.
    std::pair<std::string, std::string> Call(const Row& row, const std::string* skipped) {
        // Joins the members into the inner text of params; e.g. SetParameter with nothing skipped
        // gives "ParamName":"PDFSignatureReason","ParamValue":"r".
        std::string params;
        for (const auto& [name, value] : row.args) {
            // The comparison is against the name as listed, '?' included, so only an unmarked name
            // can match what the test skips.
            if (skipped != nullptr && name == *skipped)
                continue;
            // The '?' mark is the test's own and is stripped before the name goes into the
            // request.
            const std::string key = name[0] == '?' ? name.substr(1) : name;
            params += (params.empty() ? "\"" : ",\"") + key + "\":" + value;
        }
        // Log length before the call: with 1200 bytes already written, substr(1200) below leaves
        // only this request's lines. LogText flushes, so both reads see everything written so far.
        const size_t seen = LogText().size();
        std::string answer = Execute(row.function, params);
        return {answer, LogText().substr(seen)};
    }
    // Converts a UTF-8 literal to the 8-bit text the log and answers are compared in.
    static std::string Ansi(const char* utf8) { return AnsiFromUtf8Literal(utf8); }
    // The answer of a request that could not be carried out.
    static bool IsFailure(const std::string& answer) {
        // Only the message member with exactly this text counts, so an answer with "success":"0"
        // and some other message is not a failure here.
        return answer.find(R"("message":"Error while processing function call")") !=
               std::string::npos;
    }
};

TEST_F(RequestRowsTest, EveryRowReadsItsArgumentsAndWritesItsLines) {
    // Stops the test at once when the crypto library is absent, rather than reporting every row.
    ASSERT_NE(CCryptoDll::Module(), nullptr) << "bin/crypto.so did not load";
    // The log line of a failed request: a call with all its arguments must not write it, and a
    // call missing one must.
    const std::string failure = Ansi("Ошибка при выполнении запроса");
    size_t count = 0;
    // count receives the number of table rows; the name check below walks table with it.
    const SRequestFunction* table = RequestFunctions(&count);
    // The table's rows besides the two that open a dialog whatever their arguments.
    EXPECT_EQ(Rows().size() + 2, count);
    // The two dialog rows are left out of Rows, but they must still exist; FindRequestFunction
    // matches names ignoring case.
    for (const char* dialog : {"SelectCertificateUI", "SelectFile"})
        EXPECT_NE(FindRequestFunction(dialog), nullptr) << dialog;
    // Every table row needs a case here, compared exactly, so a case spelled with other letter
    // case would not count.
    for (size_t i = 0; i < count; ++i) {
        const std::string name = table[i].name;
        bool listed = name == "SelectCertificateUI" || name == "SelectFile";
        for (const Row& row : Rows())
            listed = listed || name == row.function;
        EXPECT_TRUE(listed) << name << " has no case";
    }
    // With all arguments a row must give no failure answer and no failure line, write its start
    // line when it has one, and end with its end line.
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.function);
        // Call returns the answer and only the log text this request wrote.
        auto [answer, log] = Call(row, nullptr);
        EXPECT_FALSE(IsFailure(answer)) << answer;
        EXPECT_EQ(log.find(failure), std::string::npos) << log;
        if (row.startLine != nullptr) {
            EXPECT_NE(log.find(Ansi(row.startLine)), std::string::npos) << log;
        }
        // The end line must stand whole at the end of a line: the match at at must be followed by
        // the end of the log, LF or CR.
        const std::string end = Ansi(row.endLine);
        const size_t at = log.find(end);
        // Without an end line the rest of the row's checks mean nothing, so the loop moves on to
        // the next row.
        if (at == std::string::npos) {
            ADD_FAILURE() << "no end line " << row.endLine << "\n" << log;
            continue;
        }
        // "Запрос выполнен" is no part of the other end line.
        EXPECT_TRUE(at + end.size() == log.size() || log[at + end.size()] == '\n' ||
                    log[at + end.size()] == '\r')
            << log;
        // Each required argument is left out in turn, and the row must then answer with the
        // failure message and log the failure line. Optional ('?') ones are passed over, as their
        // absence is allowed.
        for (const auto& [argument, value] : row.args) {
            if (argument[0] == '?')
                continue;
            SCOPED_TRACE("without " + argument);
            // argument still carries its name as listed, which is what Call compares against.
            auto [without, withoutLog] = Call(row, &argument);
            EXPECT_TRUE(IsFailure(without)) << without;
            EXPECT_NE(withoutLog.find(failure), std::string::npos) << withoutLog;
        }
    }
}

// "Providers" is a JSON array of provider numbers: anything else names no provider.
TEST_F(RequestRowsTest, CertificateRequestTakesOnlyNumbersAsProviders) {
    ASSERT_NE(CCryptoDll::Module(), nullptr) << "bin/crypto.so did not load";
    // The answer for an empty array is the reference: every text below must give exactly this
    // answer, so none of them may yield a provider.
    const std::string none =
        Execute("CertificateRequest", R"("Providers":"[]","Subject":"CN=x","Extensions":"")");
    // "Не заполнен список провайдеров", as the answer escapes it.
    ASSERT_NE(none.find("certificateRequest error: \\u041D\\u0435 \\u0437\\u0430\\u043F"),
              std::string::npos)
        << none;
    // Each value is pasted raw after "Providers": mostly as a JSON string holding JSON text:
    // arrays of strings, booleans, null, arrays or objects, a bare number, an object, and an array
    // of two strings. ProviderList keeps only numbers found directly in a top-level array.
    for (const char* providers :
         {R"("[\"80\"]")", R"("[true]")", R"("[null]")", R"("[[80]]")", R"("[{\"a\":80}]")",
          R"("80")", R"("{\"a\":80}")", R"("[\"80\",\"75\"]")"}) {
        EXPECT_EQ(Execute("CertificateRequest", std::string(R"("Providers":)") + providers +
                                                    R"(,"Subject":"CN=x","Extensions":"")"),
                  none)
            << providers;
    }
}

}  // namespace
