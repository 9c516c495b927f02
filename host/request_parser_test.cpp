// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/request_parser.h"

#include <climits>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "host/host_text.h"
#include "host/request_table.h"
#include "testing/env_guard.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

// A log writing into a fresh temporary folder, so a test can read what reached the file.
class LoggedParserTest : public ::testing::Test {
protected:
    // TMPDIR is pointed at the fresh folder before the CLog is made, so a log that places its file
    // by TMPDIR writes where LogText and TearDown look.
    void SetUp() override {
        dir_ = kvtest::MakeTempDir("host-parser");
        tmpEnv_ = std::make_unique<kvtest::ScopedEnv>("TMPDIR", dir_);
        log_ = std::make_unique<CLog>("Tarvel");
        log_->m_trace = 1;
    }
    // The log is closed first, then TMPDIR is restored, and only then is the folder removed, so no
    // open log file is left in a deleted folder.
    void TearDown() override {
        log_.reset();
        tmpEnv_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Flushing first makes every buffered line reach the file before it is read.
    std::string LogText() {
        log_->Flush();
        return kvtest::ReadFile(log_->GetFileName());
    }
    // The constructor expects the ANSI code page, so the UTF-8 test text is converted first.
    // IsValid's result is kept in valid_, and the parser is returned so that a test can read its
    // Id, FunctionName and ErrorMessage.
    std::unique_ptr<CRequestParser> Parse(const std::string& utf8) {
        auto parser =
            std::make_unique<CRequestParser>(Utf8ToAnsi(utf8.data(), utf8.size()), log_.get());
        valid_ = parser->IsValid();
        return parser;
    }

    std::string dir_;
    std::unique_ptr<kvtest::ScopedEnv> tmpEnv_;
    std::unique_ptr<CLog> log_;
    bool valid_ = false;
};

// A "#STOP#" inside "text" makes a stop request with no id or function. "#stop#" in lower case,
// next to an id and a function, does not. A non-string or empty id, or a non-string function,
// fails without a message. A boolean, null or object argument gets the unsupported-type message,
// while an array or null "params" is accepted.
TEST_F(LoggedParserTest, ValidationOutcomes) {
    const std::string unsupportedArg =
        "Argument 'Index' has unsupported data type. Only string and array args allowed.";
    struct Case {
        const char* request;
        bool valid;
        bool stop;
        const char* id;
        const char* function;
        std::string error;
    } cases[] = {
        {R"({"text":"x #STOP# y"})", true, true, "", "", ""},
        {R"({"text":"#stop#","id":"1","function":"GetCertificateCount"})", true, false, "1",
         "GetCertificateCount", ""},
        {R"({"id":"1","function":"getcertificatecount"})", true, false, "1", "getcertificatecount",
         ""},
        {R"({"id":"1",)", false, false, "", "", "Error while reading JSON request"},
        {R"("just a string")", false, false, "", "", "Error while reading JSON request"},
        {R"({"id":5,"function":"GetCertificateCount"})", false, false, "", "", ""},
        {R"({"id":"","function":"GetCertificateCount"})", false, false, "", "", ""},
        {R"({"id":"7","function":42})", false, false, "7", "", ""},
        {R"({"id":"7","function":"GetCertificateCountX"})", false, false, "7",
         "GetCertificateCountX", ""},
        {R"({"id":"8","function":"GetCertificate","params":{"Index":true}})", false, false, "8",
         "GetCertificate", unsupportedArg},
        {R"({"id":"8","function":"GetCertificate","params":{"Index":null}})", false, false, "8",
         "GetCertificate", unsupportedArg},
        {R"({"id":"8","function":"GetCertificate","params":{"Index":{"a":1}}})", false, false, "8",
         "GetCertificate", unsupportedArg},
        {R"({"id":"9","function":"GetCertificate","params":[1]})", true, false, "9",
         "GetCertificate", ""},
        {R"({"id":"9","function":"GetCertificate","params":null})", true, false, "9",
         "GetCertificate", ""},
    };
    // Each case checks all five outcomes, and its request text is added to any failure so the
    // failing row can be found.
    for (const Case& c : cases) {
        auto parser = Parse(c.request);
        EXPECT_EQ(valid_, c.valid) << c.request;
        EXPECT_EQ(parser->IsStop(), c.stop) << c.request;
        EXPECT_EQ(parser->Id(), c.id) << c.request;
        EXPECT_EQ(parser->FunctionName(), c.function) << c.request;
        EXPECT_EQ(parser->ErrorMessage(), c.error) << c.request;
    }
}

TEST_F(LoggedParserTest, ArgumentsBecomeTexts) {
    auto parser =
        Parse(R"({"id":"1","function":"SignData","params":{"a":3.99,"b":-0.5,"c":1e10,"d":-2.9,)"
              R"("e":[1, 2],"f":"true","g":"1","h":"","certindex":"4","i":"  -12abc","j":"abc",)"
              R"("k":"\u0416"}})");
    ASSERT_TRUE(valid_);
    const std::map<std::string, std::string> expected = {
        {"a", "3"},        {"b", "0"},     {"c", std::to_string(INT_MIN)},
        {"d", "-2"},       {"e", "[1,2]"}, {"f", "true"},
        {"g", "1"},        {"h", ""},      {"certindex", "4"},
        {"i", "  -12abc"}, {"j", "abc"},   {"k", "\xC6"}};
    EXPECT_EQ(parser->Arguments(), expected);
    // getBool is false for the text "true" and true for "1".
    EXPECT_FALSE(parser->getBool("f"));
    EXPECT_TRUE(parser->getBool("g"));
    // Leading spaces are skipped and reading stops at the first non-digit: "  -12abc" gives -12,
    // and "abc" gives 0.
    EXPECT_EQ(parser->getInt("i"), -12);
    EXPECT_EQ(parser->getInt("j"), 0);
    EXPECT_EQ(parser->getWString("k"), L"\x0416");
    EXPECT_THROW(parser->getInt("CertIndex"), std::out_of_range);  // names keep their case
    EXPECT_THROW(parser->getWString("missing"), std::out_of_range);
    EXPECT_EQ(parser->getOptionalWString("missing"), L"");
    // No "AlgId" argument was sent, so the missing case gives -1.
    EXPECT_EQ(parser->getAlgId(), -1);
}

// A present "AlgId" without leading digits gives 0, not the -1 of a missing one. Integer texts out
// of range are clamped to INT_MAX and INT_MIN.
TEST_F(LoggedParserTest, AlgIdAndIntegerEdges) {
    auto parser = Parse(
        R"({"id":"1","function":"SignData","params":{"AlgId":"x12","big":"99999999999","neg":"-99999999999"}})");
    ASSERT_TRUE(valid_);
    EXPECT_EQ(parser->getAlgId(), 0);
    EXPECT_EQ(parser->getInt("big"), INT_MAX);
    EXPECT_EQ(parser->getInt("neg"), INT_MIN);
}

TEST_F(LoggedParserTest, ErrorAnswersAreByteExactAndValidJson) {
    struct Case {
        const char* request;
        std::string answer;
    } cases[] = {
        {R"({"id":"1",)",
         "{\n\"id\":\"\", \"result\":{ \"success\":\"0\", \"message\":\"Error while reading JSON "
         "request\"}}"},
        {R"({"id":"a\"b/c","function":"Nope"})",
         "{\n\"id\":\"a\\\"b\\/c\", \"result\":{ \"success\":\"0\", \"message\":\"Error while "
         "processing function call\"}}"},
        {R"({"id":"\u0418\u0434","function":"GetCertificate","params":{"Index":false}})",
         "{\n\"id\":\"\\u0418\\u0434\", \"result\":{ \"success\":\"0\", \"message\":\"Argument "
         "'Index' "
         "has unsupported data type. Only string and array args allowed.\"}}"},
    };
    for (const Case& c : cases) {
        auto parser = Parse(c.request);
        EXPECT_FALSE(valid_);
        EXPECT_EQ(parser->errorAnswer(), c.answer) << c.request;
    }
}

// The cases are a valid call, truncated JSON, an unknown function, a missing id and an unsupported
// argument type, so every failure path that logs the request is covered.
TEST_F(LoggedParserTest, PinNeverReachesTheLog) {
    const char* requests[] = {
        R"({"id":"1","function":"SetPINCode","params":{"PIN":"pin-4711"}})",
        R"({"id":"1","function":"SetPINCode","params":{"PIN":"pin-4711")",
        R"({"id":"1","function":"NoSuch","params":{"PIN":"pin-4711"}})",
        R"({"function":"SetPINCode","params":{"PIN":"pin-4711"}})",
        R"({"id":"1","function":"SetPINCode","params":{"PIN":"pin-4711","x":true}})",
    };
    for (const char* request : requests)
        Parse(request);
    std::string text = LogText();
    EXPECT_EQ(text.find("pin-4711"), std::string::npos);
    // The lines themselves were written.
    EXPECT_NE(text.find(AnsiFromUtf8Literal("не является действительным форматом JSON")),
              std::string::npos);
    EXPECT_NE(text.find(AnsiFromUtf8Literal("Неподдерживаемая функция NoSuch")), std::string::npos);
}

// Every pair of rows is compared, so no two names differ only in case.
TEST(RequestTableTest, NamesAreUniqueIgnoringCaseAndFoundInAnyCase) {
    size_t count = 0;
    const SRequestFunction* rows = RequestFunctions(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        for (size_t j = i + 1; j < count; ++j)
            EXPECT_FALSE(TextEqualsInsensitive(rows[i].name, rows[j].name)) << rows[i].name;
        std::string lower = rows[i].name, upper = rows[i].name;
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Lookups by the all-lower and all-upper spellings must both return this same row.
        EXPECT_EQ(FindRequestFunction(lower), &rows[i]);
        EXPECT_EQ(FindRequestFunction(upper), &rows[i]);
        EXPECT_NE(rows[i].call, nullptr);
    }
    // The empty name and a name with a trailing space are not found, so lookup does no trimming.
    EXPECT_EQ(FindRequestFunction(""), nullptr);
    EXPECT_EQ(FindRequestFunction("GetCertificate "), nullptr);
}

}  // namespace
