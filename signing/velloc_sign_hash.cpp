// Signing without the document: a CMS, CAdES-BES or CAdES-X Long Type 1 signature around a ready
// hash, and a bare signature value over data or a hash.
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

namespace {

constexpr DWORD kUnknownAlgorithm = 0x80091002;  // CRYPT_E_UNKNOWN_ALGO
constexpr DWORD kNoMemory = 0x8007000E;          // E_OUTOFMEMORY

// Releases the context on every way out.
struct ContextGuard {
    PCCERT_CONTEXT context = nullptr;
    ~ContextGuard() {
        if (context != nullptr)
            CertFreeCertificateContext(context);
    }
};

}  // namespace

CResultObject* CVellocImpl::SignHash(int nCertificateIndex, const wchar_t* strB64Hash, int nAlgType,
                                     int nSignType, const wchar_t* strTspUrl,
                                     const wchar_t* strAttributes) {
    const char* source = "CVellocImpl::SignHash";
    auto* result = new CResultObject();
    result->SetValue("success", "0");
    result->SetString("message", L"");

    CStringA format(L"Вызов функции. nIdxCert {%d} nType {%d} strTspUrl {%s} strAttributes {%s}");
    CStringA url(strTspUrl != nullptr ? strTspUrl : L"");
    CStringA attributes(strAttributes != nullptr ? strAttributes : L"");
    LogText(kLogInfo, source,
            FormatStdString(format.GetString(), nCertificateIndex, nSignType, url.GetString(),
                            attributes.GetString())
                .c_str());

    if (nSignType != 1 && nSignType != 2 && nSignType != 93) {
        result->SetString("message",
                          L"signHash error: Тип подписанных данных nSignType должен быть 1 - "
                          L"CAdES-BES, 2 - CMS или 93 - CAdES-X Long Type 1)");
        return LogResult(result, this, source);
    }

    const wchar_t kCertificateError[] = L"signHash error: Ошибка выбора сертификата";
    ContextGuard certificate;
    try {
        int signType = 1;
        DWORD code = GetCertificateByIndex(static_cast<unsigned>(nCertificateIndex),
                                           &certificate.context, &signType, this);
        if (code != 0) {
            SetErrorMessage(code, result, kCertificateError);
        } else if (signType != nAlgType) {
            SetErrorMessage(kUnknownAlgorithm, result, kCertificateError);
        } else {
            DWORD flags = KV_SIGN_CADES_BES | KV_SIGN_DETACHED;
            if (nSignType == 2) {
                flags = GetParameterInt(L"UsePKCS7InsteadCMS") != 0
                            ? KV_SIGN_PKCS7 | KV_SIGN_DETACHED
                            : KV_SIGN_CMS | KV_SIGN_DETACHED;
            } else if (nSignType == 93) {
                flags = KV_SIGN_CADES_XLT1 | KV_SIGN_XLT1_EXTRA | KV_SIGN_DETACHED;
            }
            CStringW libraryAttributes(strAttributes != nullptr ? strAttributes : L"");
            SignBase64WithLibrary(certificate.context, strB64Hash, flags,
                                  libraryAttributes.GetString(), nullptr, nullptr,
                                  (flags & KV_SIGN_CADES_XLT1) != 0 ? strTspUrl : nullptr, result,
                                  L"signHash error: Ошибка формирования подписанных данных");
        }
    } catch (...) {
    }
    return LogResult(result, this, source);
}

CResultObject* CVellocImpl::Sign(int nCertificateIdx, int nAlgId, CBase64Text strB64Data,
                                 bool bCalcHash) {
    const char* source = "CVellocImpl::Sign";
    CStringA format(L"Запрос на подписание данных. Сертификат %d, признак рассчета хэша %d");
    LogText(kLogInfo, source,
            FormatStdString(format.GetString(), nCertificateIdx, bCalcHash ? 1 : 0).c_str());
    auto* result = new CResultObject();
    result->SetValue("success", "0");

    ContextGuard certificate;
    DWORD code = 0;
    auto sign = Function<PFN_Sign>("Sign");
    if (sign == nullptr) {
        code = GetLastError();
    } else if (static_cast<unsigned>(nCertificateIdx) >= m_nCount) {
        result->SetString("message", L"Sign error: Неверный индекс сертификата");
        return LogResult(result, this, source);
    } else {
        std::unique_ptr<BYTE[]> encoded;
        DWORD encodedSize = 0;
        if (DecodeBase64Argument(m_pEntries[nCertificateIdx].Certificate.GetString(), encoded,
                                 encodedSize) != 0) {
            code = kNoMemory;
        } else {
            int signType = 1;
            code = GetCertSignType(encoded.get(), encodedSize, &signType);
            if (code == 0 && signType != nAlgId)
                code = kUnknownAlgorithm;
            if (code == 0) {
                certificate.context = CertCreateCertificateContext(
                    X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, encoded.get(), encodedSize);
                if (certificate.context == nullptr)
                    code = GetLastError();
            }
        }
        encoded.reset();
        if (code == 0) {
            CDecodedBytes data;  // decoded where the request holds it
            DWORD dataSize = 0;
            code = DecodeBase64Argument(strB64Data, data, dataSize);
            if (code == 0) {
                HGLOBAL signature = nullptr;
                code =
                    sign(certificate.context, data.get(), dataSize, bCalcHash ? 1 : 0, &signature);
                data.reset();
                if (code == 0 && signature != nullptr) {
                    CStringW text = TakeGlobalAsBase64(signature, false);
                    result->SetValue("success", "1");
                    result->SetString("signature", text.GetString());
                } else if (signature != nullptr) {
                    GlobalFree(signature);
                }
            }
        }
    }
    if (code != 0)
        SetErrorMessage(code, result, L"Sign error: Ошибка создания подписи сообщения");
    return LogResult(result, this, source);
}
