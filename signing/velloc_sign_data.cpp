// Signing Base64 data as CMS/PKCS#7, CAdES-BES or CAdES-X Long Type 1 with a certificate of
// the collection; the answer's "body" is the signature in 64-character Base64 lines.
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

struct CVellocImpl::SignRequest {
    const char* source;
    const wchar_t* logFormat;
    const wchar_t* certificateError;
    const wchar_t* signingError;
    DWORD attachedFlags;
    bool consultsPkcs7Parameter;  // "UsePKCS7InsteadCMS" switches CMS to PKCS#7
    bool attributesThroughAnsi;   // the library gets the attributes as the log shows them
    bool hasDocument;             // document name and description go along
    bool hasTspUrl;               // the time-stamp service address goes along
    CBase64Text b64Data;
    int certificateIndex;
    bool detached;
    const wchar_t* attributes;
    const wchar_t* docName;
    const wchar_t* docDescription;
    const wchar_t* tspUrl;
};

namespace {

const wchar_t kFormatByCertificate[] =
    L"Запрос формирования %s подписи документа при помощи сертификата %d. Атрибуты %s";
const wchar_t kFormatWithParams[] =
    L"Запрос формирования %s подписи документа сертификатом %d. Атрибуты %s, Имя документа "
    L"%s, Описание документа %s";
const wchar_t kFormatXlt1[] =
    L"Запрос формирования %s подписи документа при помощи сертификата %d. Атрибуты %s. Url "
    L"сервиса TSP %s";
const wchar_t kFormatXlt1WithParams[] =
    L"Запрос формирования %s подписи документа сертификатом %d. Атрибуты %s, Имя документа "
    L"%s, Описание документа %s. Url TSP %s";

CStringA Ansi(const wchar_t* text) {
    return CStringA(text != nullptr ? text : L"");
}

}  // namespace

CResultObject* CVellocImpl::SignDataCommon(const SignRequest& request) {
    auto* result = new CResultObject();
    result->SetValue("success", "0");
    result->SetString("message", L"");

    CStringA attributes = Ansi(request.attributes);
    CStringA docName = Ansi(request.docName);
    CStringA docDescription = Ansi(request.docDescription);
    CStringA tspUrl = Ansi(request.tspUrl);
    CStringA kind(request.detached ? L"отсоединенной" : L"присоединенной");
    CStringA format(request.logFormat);
    std::string line;
    if (request.hasDocument && request.hasTspUrl) {
        line = FormatStdString(format.GetString(), kind.GetString(), request.certificateIndex,
                               attributes.GetString(), docName.GetString(),
                               docDescription.GetString(), tspUrl.GetString());
    } else if (request.hasDocument) {
        line = FormatStdString(format.GetString(), kind.GetString(), request.certificateIndex,
                               attributes.GetString(), docName.GetString(),
                               docDescription.GetString());
    } else if (request.hasTspUrl) {
        line = FormatStdString(format.GetString(), kind.GetString(), request.certificateIndex,
                               attributes.GetString(), tspUrl.GetString());
    } else {
        line = FormatStdString(format.GetString(), kind.GetString(), request.certificateIndex,
                               attributes.GetString());
    }
    LogText(kLogInfo, request.source, line.c_str());

    PCCERT_CONTEXT certificate = nullptr;
    try {
        int signType = 1;
        DWORD code = GetCertificateByIndex(static_cast<unsigned>(request.certificateIndex),
                                           &certificate, &signType, this);
        if (code != 0) {
            SetErrorMessage(code, result, request.certificateError);
        } else {
            DWORD flags = request.attachedFlags;
            if (request.consultsPkcs7Parameter && GetParameterInt(L"UsePKCS7InsteadCMS") != 0) {
                flags = KV_SIGN_PKCS7 | KV_SIGN_DATA;
            }
            if (request.detached)
                flags |= KV_SIGN_DETACHED;

            CStringW libraryAttributes;
            if (request.attributesThroughAnsi) {
                libraryAttributes = CStringW(attributes.GetString());
            } else if (request.attributes != nullptr) {
                libraryAttributes = request.attributes;
            }

            std::unique_ptr<BYTE[]> data;
            DWORD dataSize = 0;
            code = DecodeBase64Argument(request.b64Data, data, dataSize);
            HGLOBAL signature = nullptr;
            if (code == 0) {
                auto sign = Function<PFN_pkcs7Sign>("pkcs7Sign");
                if (sign == nullptr) {
                    code = 1;
                } else {
                    code = sign(certificate, data.get(), dataSize, flags,
                                libraryAttributes.GetString(),
                                request.hasDocument ? request.docName : nullptr,
                                request.hasDocument ? request.docDescription : nullptr,
                                request.hasTspUrl ? request.tspUrl : nullptr, &signature);
                }
            }
            data.reset();
            AnswerBody(code, signature, true, result, L"Signed successfully", request.signingError);
        }
    } catch (...) {
    }
    // The lookup may leave a chosen context behind even when it fails.
    if (certificate != nullptr)
        CertFreeCertificateContext(certificate);
    return LogResult(result, this, request.source);
}

CResultObject* CVellocImpl::SignData(CBase64Text strB64Data, int nCertificateIndex, bool blDetached,
                                     const wchar_t* strAttributes) {
    SignRequest request{"CVellocImpl::SignData",
                        kFormatByCertificate,
                        L"signDataCryptoAPI error: Ошибка выбора сертификата",
                        L"signDataCryptoAPI error: Ошибка формирования подписанных данных",
                        KV_SIGN_CMS | KV_SIGN_DATA,
                        true,
                        false,
                        false,
                        false,
                        strB64Data,
                        nCertificateIndex,
                        blDetached,
                        strAttributes,
                        nullptr,
                        nullptr,
                        nullptr};
    return SignDataCommon(request);
}

CResultObject* CVellocImpl::SignDataWithParams(CBase64Text strB64Data, int nCertificateIndex,
                                               bool blDetached, const wchar_t* strDocName,
                                               const wchar_t* strDocDescription,
                                               const wchar_t* strAttributes) {
    SignRequest request{"CVellocImpl::SignDataWithParams",
                        kFormatWithParams,
                        L"signDataCryptoAPIwP error: Ошибка выбора сертификата",
                        L"signDataCryptoAPIwP error: Ошибка формирования подписанных данных",
                        KV_SIGN_CMS | KV_SIGN_DATA,
                        false,
                        false,
                        true,
                        false,
                        strB64Data,
                        nCertificateIndex,
                        blDetached,
                        strAttributes,
                        strDocName,
                        strDocDescription,
                        nullptr};
    return SignDataCommon(request);
}

CResultObject* CVellocImpl::SignDataCAdES_BES(CBase64Text strB64Data, int nCertificateIndex,
                                              bool blDetached, const wchar_t* strAttributes) {
    SignRequest request{"CVellocImpl::SignDataCAdES_BES",
                        kFormatByCertificate,
                        L"signDataCAdESBES error: Ошибка выбора сертификата",
                        L"signDataCAdESBES error: Ошибка формирования подписанных данных",
                        KV_SIGN_CADES_BES | KV_SIGN_DATA,
                        false,
                        true,
                        false,
                        false,
                        strB64Data,
                        nCertificateIndex,
                        blDetached,
                        strAttributes,
                        nullptr,
                        nullptr,
                        nullptr};
    return SignDataCommon(request);
}

CResultObject* CVellocImpl::SignDataCAdES_BESwithParams(CBase64Text strB64Data,
                                                        int nCertificateIndex, bool blDetached,
                                                        const wchar_t* strDocName,
                                                        const wchar_t* strDocDescription,
                                                        const wchar_t* strAttributes) {
    SignRequest request{"CVellocImpl::SignDataCAdES_BESwithParams",
                        kFormatWithParams,
                        L"signDataCAdESBESwithParams error: Ошибка выбора сертификата",
                        L"signDataCAdESBESwithParams error: Ошибка формирования подписанных данных",
                        KV_SIGN_CADES_BES | KV_SIGN_DATA,
                        false,
                        false,
                        true,
                        false,
                        strB64Data,
                        nCertificateIndex,
                        blDetached,
                        strAttributes,
                        strDocName,
                        strDocDescription,
                        nullptr};
    return SignDataCommon(request);
}

CResultObject* CVellocImpl::SignDataCAdES_XLT1(CBase64Text strB64Data, int nCertificateIndex,
                                               bool blDetached, const wchar_t* strTspUrl,
                                               const wchar_t* strAttributes) {
    SignRequest request{"CVellocImpl::SignDataCAdES_XLT1",
                        kFormatXlt1,
                        L"signDataCAdESXLT1 error: Ошибка выбора сертификата",
                        L"signDataCAdESXLT1 error: Ошибка формирования подписанных данных",
                        KV_SIGN_CADES_XLT1 | KV_SIGN_XLT1_EXTRA | KV_SIGN_DATA,
                        false,
                        false,
                        false,
                        true,
                        strB64Data,
                        nCertificateIndex,
                        blDetached,
                        strAttributes,
                        nullptr,
                        nullptr,
                        strTspUrl};
    return SignDataCommon(request);
}

CResultObject* CVellocImpl::SignDataCAdES_XLT1withParams(
    CBase64Text strB64Data, int nCertificateIndex, bool blDetached, const wchar_t* strTspUrl,
    const wchar_t* strDocName, const wchar_t* strDocDescription, const wchar_t* strAttributes) {
    SignRequest request{
        "CVellocImpl::SignDataCAdES_XLT1withParams",
        kFormatXlt1WithParams,
        L"signDataCAdESXLT1withParams error: Ошибка выбора сертификата",
        L"signDataCAdESXLT1withParams error: Ошибка формирования подписанных данных",
        KV_SIGN_CADES_XLT1 | KV_SIGN_XLT1_EXTRA | KV_SIGN_DATA,
        false,
        false,
        true,
        true,
        strB64Data,
        nCertificateIndex,
        blDetached,
        strAttributes,
        strDocName,
        strDocDescription,
        strTspUrl};
    return SignDataCommon(request);
}
