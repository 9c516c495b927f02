// SPDX-License-Identifier: GPL-3.0-or-later
// Bounds on what one request may leave behind or make the host parse: module parameters are
// bounded as the Windows registry bounds them, and the providers text of a certificate request
// within the request's own value bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/json_value.h"
#include "host/request_row_test.h"

namespace {

class RequestBoundsTest : public RequestRowTest {
protected:
    // The "result" member's text under key of the answer.
    static std::wstring ResultText(const std::string& answer, const wchar_t* key) {
        std::unique_ptr<CJsonValue, void (*)(CJsonValue*)> parsed(ParseJsonAnsiText(answer.c_str()),
                                                                  CJsonValue::Release);
        if (!parsed || parsed->GetType() != CJsonValue::Object)
            return L"<no JSON>";
        const CJsonValue* result = parsed->GetMembers().count(L"result") != 0
                                       ? parsed->GetMembers().at(L"result")
                                       : nullptr;
        if (result == nullptr || result->GetType() != CJsonValue::Object ||
            result->GetMembers().count(key) == 0)
            return L"<missing>";
        return result->GetMembers().at(key)->GetText();
    }
    std::string Set(const std::string& name, const std::string& value) {
        return Execute("SetParameter",
                       R"("ParamName":")" + name + R"(","ParamValue":")" + value + R"(")");
    }
    std::wstring Get(const std::string& name) {
        return ResultText(Execute("GetParameter", R"("ParamName":")" + name + R"(")"), L"value");
    }
};

TEST_F(RequestBoundsTest, ParameterNamesAndValuesAreBoundedAsInTheRegistry) {
    if (CCryptoDll::Module() == nullptr)
        GTEST_FAIL() << "bin/crypto.so did not load";
    const std::wstring refused =
        L"setParameter error: Ошибка установки значения параметра [Параметр задан неверно]";
    // 1 MiB in UTF-16 with the terminator; names of 255 characters.
    const std::string value(524287, 'v'), name(255, 'n');
    // What a refused value leaves is what was there before.
    const struct Case {
        std::string name, value;
        bool stored;
        size_t after;
    } cases[] = {
        {"PDFSignatureReason", value, true, value.size()},
        {"PDFSignatureReason", value + "v", false, value.size()},
        {name, "x", true, 1},
        {name + "n", "x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.name.size()) + " / " + std::to_string(c.value.size()));
        std::string answer = Set(c.name, c.value);
        EXPECT_EQ(ResultText(answer, L"success"), c.stored ? L"1" : L"0");
        EXPECT_EQ(ResultText(answer, L"message"), c.stored ? L"" : refused);
        EXPECT_EQ(Get(c.name).size(), c.after);
    }
    // Text is stored as text: the registry holds about a byte a character of it.
    auto file = std::filesystem::path(dir_) / "home/registry/registry.dat";
    EXPECT_LT(std::filesystem::file_size(file), value.size() + 4096);
}

// What pages store through SetParameter is bounded in total, in size and in names: past the
// quota the row's error, with what was stored kept; a stored parameter may still be changed
// within it.
TEST_F(RequestBoundsTest, ParametersTogetherAreBoundedByTheirQuota) {
    if (CCryptoDll::Module() == nullptr)
        GTEST_FAIL() << "bin/crypto.so did not load";
    const std::wstring refused =
        L"setParameter error: Ошибка установки значения параметра "
        L"[Недостаточно квоты для обработки команды]";
    const std::string mib(524287, 'v');  // 1 MiB in UTF-16 with the terminator
    int stored = 0;
    for (int i = 0; i < 3; ++i) {
        std::string answer = Set("Big" + std::to_string(i), mib);
        if (ResultText(answer, L"success") == L"1") {
            ++stored;
            continue;
        }
        EXPECT_EQ(ResultText(answer, L"message"), refused);
        EXPECT_EQ(Get("Big" + std::to_string(i)), L"");
    }
    EXPECT_EQ(stored, 1);  // 2 MiB holds one of them with its name, not two
    EXPECT_EQ(ResultText(Set("Big0", "small"), L"success"), L"1");
    int names = 0;
    std::wstring last;
    for (int i = 0; i < 400; ++i) {
        std::string answer = Set("N" + std::to_string(i), "x");
        if (ResultText(answer, L"success") != L"1") {
            last = ResultText(answer, L"message");
            break;
        }
        ++names;
    }
    EXPECT_EQ(names, 256 - 1);
    EXPECT_EQ(last, refused);
    EXPECT_EQ(Get("N0"), L"x");
    EXPECT_EQ(ResultText(Set("N0", "changed"), L"success"), L"1");
    EXPECT_EQ(Get("N0"), L"changed");
}

TEST_F(RequestBoundsTest, ProvidersTextWithinTheRequestsValueBound) {
    auto providers = [](size_t count) {
        std::string text = "[1";  // no provider of that id: no dialog
        for (size_t i = 1; i < count; ++i)
            text += ",1";
        return text + "]";
    };
    const std::wstring none = L"certificateRequest error: Не заполнен список провайдеров";
    auto request = [&](size_t count) {
        return ResultText(
            Execute("CertificateRequest", R"("Subject":"CN=x","Extensions":"","Providers":")" +
                                              providers(count) + R"(")"),
            L"message");
    };
    // The array is one value of the bound.
    EXPECT_NE(request(CRequestParser::kMaxValues - 1), none);
    EXPECT_EQ(request(CRequestParser::kMaxValues), none);
    EXPECT_EQ(request(2000000), none);
}

}  // namespace
