// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

// The library's own description of a code.
std::wstring LibraryDescription(DWORD code) {
    // Gives an empty text when the library lacks the function.
    // OtherCodesTakeTheLibrarysDescription then fails its assert instead of comparing against
    // nothing.
    auto describe = CCryptoDll::Function<PFN_GetErrorDescription>("GetErrorDescription");
    if (describe == nullptr)
        return L"";
    wchar_t buffer[1024] = {};
    DWORD n = describe(code, buffer, 1024);
    // Clamps the count to 1023, so a count at or beyond the buffer never reads past it.
    return std::wstring(buffer, n < 1024 ? n : 1023);
}

class FrameTest : public VellocTest {};

// The cases cover every fixed text, the PDF fallback with details 7 and 0, the file-selection
// family at both ends of its detail range, and code 0, which gives the bare operation.
TEST_F(FrameTest, FamiliesHaveTheirOwnTexts) {
    const struct {
        DWORD code;
        const wchar_t* message;
    } cases[] = {
        {0, L"op"},
        {0x11810001, L"op [Ошибка заголовка PDF файла]"},
        {0x11810002, L"op [Ошибка формата PDF файла]"},
        {0x11810003, L"op [Ошибка окончания PDF файла]"},
        {0x11810004, L"op [Ошибка таблицы перекрёстных ссылок]"},
        {0x11810007,
         L"op [Ошибка обработки содержимого PDF файла и извлечения подписанных данных, [код: 7 "
         L"(0x00000007)]]"},
        {0x11810000,
         L"op [Ошибка обработки содержимого PDF файла и извлечения подписанных данных, [код: 0 "
         L"(0x00000000)]]"},
        {0x11823002, L"op [Ошибка выбора файла, [код: 12290 (0x00003002)]]"},
        {0x1182FFFF, L"op [Ошибка выбора файла, [код: 65535 (0x0000FFFF)]]"},
        {0x11830001, L"op [Неизвестный метод приведения XML к каноническому виду C14N]"},
        {0x11830002, L"op [Ошибка приведения XML к каноническому виду C14N]"},
        {0x11830010, L"op [Ошибка обработки XML подписи (XMLDSig пакета), [код: 16 (0x00000010)]]"},
    };
    for (const auto& c : cases) {
        CResultObject result;
        result.SetValue("success", "0");
        CVellocImpl::SetErrorMessage(c.code, &result, L"op");
        EXPECT_EQ(result.GetString("message"), c.message) << std::hex << c.code;
        // Checks that SetErrorMessage leaves "success" exactly as the caller set it.
        EXPECT_EQ(result.GetString("success"), L"0");  // never touched
    }
}

TEST_F(FrameTest, OtherCodesTakeTheLibrarysDescription) {
    // Codes outside the three families, including 14 and 1223 that SelectFile sets, take the
    // library's text in brackets.
    for (DWORD code : {1u, 14u, 259u, 1223u, 0x80092004u, 0x80090016u}) {
        std::wstring description = LibraryDescription(code);
        ASSERT_FALSE(description.empty()) << std::hex << code;
        CResultObject result;
        CVellocImpl::SetErrorMessage(code, &result, L"signData error: Текст");
        EXPECT_EQ(result.GetString("message"), L"signData error: Текст [" + description + L"]");
    }
}

// Empty, null, blank and non-Base64 texts, and padding in the middle of the text, all give 259 and
// no bytes. Line breaks are skipped, and unpadded "YQ" still decodes.
TEST_F(FrameTest, Base64ArgumentsDecodeOrFailWithTheirCodes) {
    const struct {
        const wchar_t* text;
        DWORD code;
        const char* bytes;
    } cases[] = {
        {L"", 259, ""},       {nullptr, 259, ""},
        {L" \r\n ", 259, ""}, {L"-----BEGIN X-----", 259, ""},
        {L"@@@@", 259, ""},   {L"YWJj=YWJj", 259, ""},
        {L"YWJj", 0, "abc"},  {L"YW\r\nJj\r\n", 0, "abc"},
        {L"YQ", 0, "a"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<BYTE[]> bytes;
        // Size starts at 77 so each case proves the call resets it. A failing case must come back
        // as an empty string, which means size 0.
        DWORD size = 77;
        EXPECT_EQ(CVellocImpl::DecodeBase64Argument(c.text, bytes, size), c.code);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.get()), size), c.bytes);
    }
}

TEST_F(FrameTest, LogResultWritesTheWholeResult) {
    // Turns trace output on so that LogResult writes its line.
    log_->m_trace = 1;
    CResultObject result;
    result.SetValue("success", "1");
    result.SetString("message", L"Готово");
    EXPECT_EQ(CVellocImpl::LogResult(&result, impl_.get(), "CVellocImpl::Test"), &result);
    std::string file = log_->GetFileName();
    // The implementation and the log are destroyed before the file is read.
    impl_.reset();
    log_.reset();
    std::string text = ReadFile(file);
    EXPECT_NE(text.find("] T;CVellocImpl::Test;\xD0\xE5\xE7\xF3\xEB\xFC\xF2\xE0\xF2 "
                        "\xF4\xF3\xED\xEA\xF6\xE8\xE8 CVellocImpl::Test : "
                        "{\"message\":\"\\u0413\\u043E\\u0442\\u043E\\u0432\\u043E\","
                        "\"success\":\"1\"}\r\n"),
              std::string::npos)
        << text;
}

// The frame's result starts as a failure with its first keys; Finish logs it, Release does not.
TEST_F(FrameTest, FrameStartsAsAFailureAndOnlyFinishLogsTheResult) {
    log_->m_trace = 1;
    std::unique_ptr<CResultObject> finished, released;
    {
        // The keys are given as message then body, but ToText lists body first, so the order given
        // does not set the output order.
        COperationFrame frame(*impl_, "CVellocImpl::Finished", {"message", "body"});
        EXPECT_EQ(frame.Result()->ToText(), R"({"body":"","message":"","success":"0"})");
        EXPECT_EQ(frame.Certificate(), nullptr);
        finished.reset(frame.Finish());
    }
    {
        COperationFrame frame(*impl_, "CVellocImpl::Released", {});
        EXPECT_EQ(frame.Result()->ToText(), R"({"success":"0"})");
        released.reset(frame.Release());
    }
    { COperationFrame dropped(*impl_, "CVellocImpl::Dropped"); }  // nothing leaks, nothing logged
    EXPECT_EQ(finished->ToText(), R"({"body":"","message":"","success":"0"})");
    std::string file = log_->GetFileName();
    impl_.reset();
    log_.reset();
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("] T;CVellocImpl::Finished;"), std::string::npos) << text;
    // Neither the released frame nor the dropped one writes a line.
    EXPECT_EQ(text.find("CVellocImpl::Released"), std::string::npos) << text;
    EXPECT_EQ(text.find("CVellocImpl::Dropped"), std::string::npos) << text;
}

}  // namespace
