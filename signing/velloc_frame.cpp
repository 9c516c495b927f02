// SPDX-License-Identifier: GPL-3.0-or-later
// The frame every operation shares: its result and certificate, composed error messages,
// action and result log lines, Base64 arguments and library output blocks.
#include <cstring>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

namespace {

// The three families sit in the high 16 bits of a code, and SetErrorMessage passes the low 16 bits
// on as the detail. For example, 0x11810003 splits into kFamilyPdf and detail 3.
constexpr DWORD kFamilyPdf = 0x11810000;
constexpr DWORD kFamilyFileSelection = 0x11820000;
constexpr DWORD kFamilyXml = 0x11830000;

// Gets the bracketed text for a family code. PDF details 1 to 4 and XML details 1 and 2 have fixed
// texts, and every other detail is shown as its number. SetErrorMessage only calls this for the
// three families, so the last branch is reached for kFamilyXml.
CStringW FamilyText(DWORD family, DWORD detail) {
    CStringW text;
    if (family == kFamilyPdf) {
        switch (detail) {
            case 1:
                text = L"Ошибка заголовка PDF файла";
                break;
            case 2:
                text = L"Ошибка формата PDF файла";
                break;
            case 3:
                text = L"Ошибка окончания PDF файла";
                break;
            case 4:
                text = L"Ошибка таблицы перекрёстных ссылок";
                break;
            default:
                // Detail 0, which is a bare family code such as 0x11810000, also lands here and
                // reads "[код: 0 (0x00000000)]".
                text.Format(
                    L"Ошибка обработки содержимого PDF файла и извлечения подписанных данных, "
                    L"[код: %lu (0x%08X)]",
                    detail, detail);
        }
    } else if (family == kFamilyFileSelection) {
        // SelectFile ORs the dialog's extended error into this family, so the number shown is that
        // error's low 16 bits.
        text.Format(L"Ошибка выбора файла, [код: %lu (0x%08X)]", detail, detail);
    } else if (detail == 1) {
        text = L"Неизвестный метод приведения XML к каноническому виду C14N";
    } else if (detail == 2) {
        text = L"Ошибка приведения XML к каноническому виду C14N";
    } else {
        text.Format(L"Ошибка обработки XML подписи (XMLDSig пакета), [код: %lu (0x%08X)]", detail,
                    detail);
    }
    return text;
}

}  // namespace

// Writes only "message" and never touches "success". Code 0 gives the bare operation text.
void CVellocImpl::SetErrorMessage(DWORD code, CResultObject* result, const wchar_t* operation) {
    CStringW detail;
    const DWORD family = code & 0xFFFF0000;
    const DWORD detailCode = code & 0x0000FFFF;
    // The family check comes before the library lookup, so these codes never reach the library's
    // description.
    if (family == kFamilyPdf || family == kFamilyFileSelection || family == kFamilyXml) {
        detail = FamilyText(family, detailCode);
    } else if (code != 0) {
        // If the library does not export the function, detail stays empty and the message is the
        // operation alone.
        auto describe = Function<PFN_GetErrorDescription>("GetErrorDescription");
        if (describe != nullptr) {
            // The first call, with no buffer, asks for the length. The second call fills a buffer
            // one wider than that, leaving room for the terminator.
            DWORD needed = describe(code, nullptr, 0);
            wchar_t* buffer = detail.AllocBuffer(static_cast<int>(needed) + 1);
            buffer[0] = 0;
            DWORD written = describe(code, buffer, needed + 1);
            // A written count larger than the length asked for is not used as the length; -1 is
            // passed instead.
            detail.UpdateLength(written <= needed ? static_cast<int>(written) : -1);
        }
    }
    CStringW message;
    // This gives "op [detail]". For example, code 0x11810001 with operation "op" gives "op [Ошибка
    // заголовка PDF файла]".
    if (!detail.IsEmpty()) {
        message.Format(L"%ls [%ls]", operation, detail.GetString());
    } else {
        message.Format(L"%ls", operation);
    }
    result->SetString("message", message.GetString());
}

// The result starts as a failure: "success" is "0" and each listed key is an empty text, so an
// early return still answers with these keys. The frame owns the result until Finish or Release.
COperationFrame::COperationFrame(CVellocImpl& impl, const char* source,
                                 std::initializer_list<const char*> emptyTexts)
    : m_impl(impl), m_source(source), m_result(new CResultObject()) {
    m_result->SetValue("success", "0");
    for (const char* key : emptyTexts)
        m_result->SetString(key, L"");
}

// A frame dropped without Finish or Release frees its result and certificate through its owning
// members and logs nothing.
COperationFrame::~COperationFrame() = default;

DWORD COperationFrame::SelectCertificate(int index, int* signType) {
    // If the lookup does not set a type, the type reported is 1.
    int type = 1;
    PCCERT_CONTEXT context = nullptr;
    DWORD code = 0;
    try {
        code = CVellocImpl::GetCertificateByIndex(static_cast<unsigned>(index), &context, &type,
                                                  &m_impl);
    } catch (...) {
        // Even when the lookup throws, any context it left behind is taken over before the
        // exception is rethrown.
        m_certificate.reset(context);
        throw;
    }
    // The lookup may leave a chosen context behind even when it fails.
    m_certificate.reset(context);
    if (signType != nullptr)
        *signType = type;
    return code;
}

// The certificate is freed first. The result then goes through LogResult, which returns the same
// pointer, and the caller now owns it.
CResultObject* COperationFrame::Finish() {
    m_certificate.reset();
    return CVellocImpl::LogResult(m_result.release(), &m_impl, m_source);
}

// Same as Finish but without the log line. LoadFile answers through this, so the file's data is
// not written to the log.
CResultObject* COperationFrame::Release() {
    m_certificate.reset();
    return m_result.release();
}

// Returns its argument unchanged in every case. The text is written at trace level.
CResultObject* CVellocImpl::LogResult(CResultObject* result, CVellocImpl* impl,
                                      const char* source) {
    // The whole result is serialised only for a line that can be written.
    if (impl != nullptr && impl->m_pLog != nullptr && impl->m_pLog->IsOn()) {
        CStringA format(L"Результат функции %s : %s");
        std::string text = FormatStdString(format.GetString(), source, result->ToText().c_str());
        impl->m_pLog->Write(kLogTrace, source, text.c_str());
    }
    return result;
}

void CVellocImpl::LogAction(const char* source, const wchar_t* text) {
    if (m_pLog == nullptr || !m_pLog->IsOn())
        return;
    // Converts the text to the ANSI code page, the form LogText takes.
    CStringA ansi(text);
    LogText(kLogInfo, source, ansi.GetString());
}

void CVellocImpl::LogText(int level, const char* source, const char* ansiText) {
    WriteLog(m_pLog, level, source, ansiText);
}

// Empty or undecodable text gives 259, a null buffer and size 0. Otherwise the call succeeds, for
// example "YWJj" gives "abc" and "YQ" gives "a".
DWORD CVellocImpl::DecodeBase64Argument(const CBase64Text& text, std::unique_ptr<BYTE[]>& bytes,
                                        DWORD& size) {
    bytes.reset();
    size = 0;
    if (text.IsEmpty())
        return ERROR_NO_MORE_ITEMS;  // 259
    DWORD decodedSize = 0;
    BYTE* decoded = text.Decode(&decodedSize);
    if (decoded == nullptr || decodedSize == 0) {
        // Text that is not Base64 gives no data, as an empty one does; memory that runs out
        // throws instead of arriving here, so "not enough memory" would tell the wrong cause.
        delete[] decoded;
        return ERROR_NO_MORE_ITEMS;  // 259
    }
    bytes.reset(decoded);
    size = decodedSize;
    return 0;
}

// Has the same contract as the overload above, but the decoding goes through DecodeInPlace into
// bytes.
DWORD CVellocImpl::DecodeBase64Argument(CBase64Text& text, CDecodedBytes& bytes, DWORD& size) {
    bytes.reset();
    size = 0;
    if (text.IsEmpty())
        return ERROR_NO_MORE_ITEMS;  // 259
    DWORD decodedSize = 0;
    text.DecodeInPlace(bytes, &decodedSize);
    if (!bytes || decodedSize == 0) {
        bytes.reset();
        return ERROR_NO_MORE_ITEMS;  // 259, as above
    }
    size = decodedSize;
    return 0;
}

// Takes the block over in both paths: it is freed here on failure, and SetBase64OfBlock frees it
// on success.
void CVellocImpl::AnswerBody(DWORD code, HGLOBAL block, bool lines, CResultObject* result,
                             const wchar_t* successMessage, const wchar_t* errorText) {
    if (code != 0) {
        if (block != nullptr)
            GlobalFree(block);
        SetErrorMessage(code, result, errorText);
        return;
    }
    SetBase64OfBlock(result, "body", block, lines);
    result->SetString("message", successMessage);
    result->SetValue("success", "1");
}

void CVellocImpl::SetBase64OfBlock(CResultObject* result, const char* key, HGLOBAL block,
                                   bool lines) {
    // The bytes go to the result as they are; their Base64 is made where the answer is written.
    const SIZE_T size = block != nullptr ? GlobalSize(block) : 0;
    // The bytes are copied out of the block. If the lock fails, the copy is dropped and the count
    // becomes 0.
    std::unique_ptr<BYTE[]> bytes(size > 0 ? new BYTE[size] : nullptr);
    if (size > 0) {
        if (const void* locked = GlobalLock(block)) {
            std::memcpy(bytes.get(), locked, size);
            GlobalUnlock(block);
        } else {
            bytes.reset();
        }
    }
    // The block is freed in every path, including an empty or unlockable one.
    if (block != nullptr)
        GlobalFree(block);
    const std::size_t count = bytes ? size : 0;
    result->SetBase64(key, std::move(bytes), count, lines);
}

// Takes the block over and frees it. A null block gives an empty text. The lines flag chooses
// between the L"" and nullptr arguments to Base64Encode.
CStringW CVellocImpl::TakeGlobalAsBase64(HGLOBAL block, bool lines) {
    CStringW text;
    if (block == nullptr)
        return text;
    SIZE_T size = GlobalSize(block);
    const BYTE* bytes = static_cast<const BYTE*>(GlobalLock(block));
    if (bytes != nullptr) {
        Base64Encode(bytes, static_cast<DWORD>(size), lines ? L"" : nullptr, nullptr, text);
        GlobalUnlock(block);
    }
    GlobalFree(block);
    return text;
}
