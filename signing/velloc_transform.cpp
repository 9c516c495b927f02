// SPDX-License-Identifier: GPL-3.0-or-later
// Transforming an existing signature: extension to CAdES-X Long Type 1, attaching content to a
// detached signature and taking it out of an attached one.
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

namespace {

constexpr DWORD kNoContent = 0x80092004;  // CRYPT_E_NOT_FOUND: the signature holds no content

// The handle is taken by reference and set to null, so a block freed on the failure path is not
// freed again on another one.
void FreeBlock(HGLOBAL& block) {
    if (block != nullptr)
        GlobalFree(block);
    block = nullptr;
}

}  // namespace

// Extends a decoded signature to CAdES-X Long Type 1 through the library, which receives the TSP
// URL and blVerifySigner as its extra flags.
CResultObject* CVellocImpl::EnchanceCAdES_BES(CBase64Text strB64Sign, const wchar_t* strTspUrl,
                                              int blVerifySigner) {
    const char* source = "CVellocImpl::EnchanceCAdES_BES";
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();
    try {
        CStringA format(
            L"Расширение подписи до CadesXLongType1. URL TSP %s Дополнительные флаги %d");
        CStringA url(strTspUrl);
        LogText(kLogInfo, source,
                FormatStdString(format.GetString(), url.GetString(), blVerifySigner).c_str());

        std::unique_ptr<BYTE[]> signature;
        DWORD size = 0;
        DWORD code = DecodeBase64Argument(strB64Sign, signature, size);
        HGLOBAL extended = nullptr;
        if (code == 0) {
            auto extend = Function<PFN_CadesBESToCadesXLongType1>("CadesBESToCadesXLongType1");
            // A library without CadesBESToCadesXLongType1 is reported with code 1.
            code = extend == nullptr ? 1
                                     : extend(signature.get(), size, strTspUrl,
                                              static_cast<DWORD>(blVerifySigner), &extended);
        }
        // The decoded input is released before AnswerBody builds the answer from the code and the
        // extended block.
        signature.reset();
        AnswerBody(code, extended, true, result, L"Signed successfully",
                   L"enchanceCAdESBESerror error: Ошибка расширения подписанных данных до "
                   L"формата CAdES-X Long Type 1");
    } catch (...) {
    }
    return frame.Finish();
}

// Joins content to a detached signature; both inputs must decode, the content only being decoded
// after the signature succeeded.
CResultObject* CVellocImpl::pkcs7AttachData(CBase64Text strB64Sign, CBase64Text strB64data) {
    const char* source = "CVellocImpl::pkcs7AttachData";
    COperationFrame frame(*this, source, {"message", "body"});
    CResultObject* result = frame.Result();
    try {
        LogAction(source, L"Присоединение данныы к подписи");
        // Both decoded where the request holds them.
        CDecodedBytes signature;
        CDecodedBytes content;
        DWORD signatureSize = 0;
        DWORD contentSize = 0;
        DWORD code = DecodeBase64Argument(strB64Sign, signature, signatureSize);
        if (code == 0)
            code = DecodeBase64Argument(strB64data, content, contentSize);
        HGLOBAL attached = nullptr;
        if (code == 0) {
            auto attach = Function<PFN_pkcs7AttachData>("pkcs7AttachData");
            // A missing pkcs7AttachData gives code 1; flag 1 is the same one pkcs7DetachData
            // passes.
            code = attach == nullptr ? 1
                                     : attach(signature.get(), signatureSize, content.get(),
                                              contentSize, 1, &attached);
        }
        // Both decoded inputs are released before AnswerBody takes the attached block.
        signature.reset();
        content.reset();
        AnswerBody(code, attached, true, result, L"Присоединение данных выполнено успешно",
                   L"signConvertCreateContext error: Ошибка присоединения данных");
    } catch (...) {
    }
    return frame.Finish();
}

// Splits an attached signature into its content and a signature without it: pkcs7GetData reads the
// content, then pkcs7AttachData with no content rebuilds the signature.
CResultObject* CVellocImpl::pkcs7DetachData(CBase64Text strB64SignedData) {
    const char* source = "CVellocImpl::pkcs7DetachData";
    COperationFrame frame(*this, source, {"message", "body"});
    CResultObject* result = frame.Result();
    // Both blocks live outside the try so the catch handler can free any the library already
    // handed back.
    HGLOBAL content = nullptr;
    HGLOBAL detached = nullptr;
    try {
        LogAction(source, L"Отсоединение данныы от подписи");
        std::unique_ptr<BYTE[]> signature;
        DWORD size = 0;
        DWORD code = DecodeBase64Argument(strB64SignedData, signature, size);
        if (code == 0) {
            // Without a loaded module the call fails with code 1 before any lookup.
            if (Module() == nullptr) {
                code = 1;
            } else {
                auto getData = Function<PFN_pkcs7GetData>("pkcs7GetData");
                // When pkcs7GetData is missing, detaching still goes on, and the answer carries no
                // data.
                if (getData != nullptr) {
                    DWORD dataCode = getData(signature.get(), size, &content);
                    // Only "no content" lets the detached signature go on without data: any
                    // other refusal would answer success with the content lost.
                    if (dataCode != 0 && dataCode != kNoContent)
                        code = dataCode;
                }
                if (code == 0) {
                    auto attach = Function<PFN_pkcs7AttachData>("pkcs7AttachData");
                    // Null content of size zero makes pkcs7AttachData produce the signature
                    // without its content.
                    code = attach == nullptr
                               ? 1
                               : attach(signature.get(), size, nullptr, 0, 1, &detached);
                }
            }
        }
        signature.reset();
        // On failure both blocks are freed, since either may already have been filled.
        if (code != 0) {
            FreeBlock(content);
            FreeBlock(detached);
            SetErrorMessage(code, result, L"pkcs7DetachData error: Ошибка присоединения данных");
        } else {
            SetBase64OfBlock(result, "data", content, true);
            // Each handle is cleared once handed to SetBase64OfBlock, so the catch handler cannot
            // free a block the answer already took.
            content = nullptr;
            SetBase64OfBlock(result, "body", detached, true);
            detached = nullptr;
            result->SetString("message", L"Отсоединение данных выполнено успешно");
            result->SetValue("success", "1");
        }
    } catch (...) {
        // An exception frees only the blocks still held, through FreeBlock's null check.
        FreeBlock(content);
        FreeBlock(detached);
    }
    return frame.Finish();
}
