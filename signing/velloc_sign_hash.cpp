// SPDX-License-Identifier: GPL-3.0-or-later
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

// The library's signature value as the answer's "signature", one Base64 line.
void AnswerSignature(DWORD code, HGLOBAL signature, CResultObject* result) {
    // Success needs both a zero code and a returned block; only then is the block handed to
    // TakeGlobalAsBase64 and the answer marked successful, so the caller never frees it on this
    // path.
    if (code == 0 && signature != nullptr) {
        CStringW text = CVellocImpl::TakeGlobalAsBase64(signature, false);
        result->SetValue("success", "1");
        result->SetString("signature", text.GetString());
    } else if (signature != nullptr) {
        GlobalFree(signature);
    }
}

}  // namespace

// Wraps a ready Base64 hash in a detached signature of the chosen format, using the certificate at
// nCertificateIndex; nAlgType must equal the sign type that certificate selection reports, or the
// call fails before any signing.
CResultObject* CVellocImpl::SignHash(int nCertificateIndex, const wchar_t* strB64Hash, int nAlgType,
                                     int nSignType, const wchar_t* strTspUrl,
                                     const wchar_t* strAttributes) {
    const char* source = "CVellocImpl::SignHash";
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();

    // The log line carries index, format, TSP URL and attributes, never the hash; a null URL or
    // attribute text is logged as empty.
    CStringA format(L"Вызов функции. nIdxCert {%d} nType {%d} strTspUrl {%s} strAttributes {%s}");
    CStringA url(strTspUrl != nullptr ? strTspUrl : L"");
    CStringA attributes(strAttributes != nullptr ? strAttributes : L"");
    LogText(kLogInfo, source,
            FormatStdString(format.GetString(), nCertificateIndex, nSignType, url.GetString(),
                            attributes.GetString())
                .c_str());

    // Only these three formats are accepted; any other value answers just a message, with success
    // left unset, and no certificate is touched.
    if (nSignType != 1 && nSignType != 2 && nSignType != 93) {
        result->SetString("message",
                          L"signHash error: Тип подписанных данных nSignType должен быть 1 - "
                          L"CAdES-BES, 2 - CMS или 93 - CAdES-X Long Type 1)");
        return frame.Finish();
    }

    const wchar_t kCertificateError[] = L"signHash error: Ошибка выбора сертификата";
    try {
        int signType = 1;
        DWORD code = frame.SelectCertificate(nCertificateIndex, &signType);
        if (code != 0) {
            SetErrorMessage(code, result, kCertificateError);
        } else if (signType != nAlgType) {
            SetErrorMessage(kUnknownAlgorithm, result, kCertificateError);
        } else {
            // Format 1 keeps this CAdES-BES default; formats 2 and 93 replace it below, all of
            // them detached.
            DWORD flags = KV_SIGN_CADES_BES | KV_SIGN_DETACHED;
            if (nSignType == 2) {
                // Format 2 follows the UsePKCS7InsteadCMS setting: any nonzero value gives a
                // PKCS#7 signature, zero or absence of it gives CMS.
                flags = GetParameterInt(L"UsePKCS7InsteadCMS") != 0
                            ? KV_SIGN_PKCS7 | KV_SIGN_DETACHED
                            : KV_SIGN_CMS | KV_SIGN_DETACHED;
            } else if (nSignType == 93) {
                flags = KV_SIGN_CADES_XLT1 | KV_SIGN_XLT1_EXTRA | KV_SIGN_DETACHED;
            }
            // A null attribute text reaches the library as an empty string.
            CStringW libraryAttributes(strAttributes != nullptr ? strAttributes : L"");
            // The TSP URL is passed only when the XLT1 flag is set, so CMS, PKCS#7 and CAdES-BES
            // signing never contact a time-stamp service even when a URL is given.
            SignBase64WithLibrary(
                frame.Certificate(), strB64Hash,
                {.flags = flags,
                 .attributes = libraryAttributes.GetString(),
                 .tspUrl = (flags & KV_SIGN_CADES_XLT1) != 0 ? strTspUrl : nullptr},
                result, L"signHash error: Ошибка формирования подписанных данных");
        }
    } catch (...) {
    }
    // An exception is swallowed, and whatever the answer held by then is returned.
    return frame.Finish();
}

// Produces a bare signature value: over a hash gathered while the request was streamed in, or over
// decoded data that the library hashes itself when bCalcHash is set.
CResultObject* CVellocImpl::Sign(int nCertificateIdx, int nAlgId, CBase64Text strB64Data,
                                 bool bCalcHash) {
    const char* source = "CVellocImpl::Sign";
    CStringA format(L"Запрос на подписание данных. Сертификат %d, признак рассчета хэша %d");
    LogText(kLogInfo, source,
            FormatStdString(format.GetString(), nCertificateIdx, bCalcHash ? 1 : 0).c_str());
    COperationFrame frame(*this, source, {});
    CResultObject* result = frame.Result();

    CertPtr certificate;
    DWORD code = 0;
    // A failed lookup of the library's Sign takes the system's last error as the code.
    auto sign = Function<PFN_Sign>("Sign");
    if (sign == nullptr) {
        code = GetLastError();
    } else if (static_cast<unsigned>(nCertificateIdx) >= m_nCount) {
        result->SetString("message", L"Sign error: Неверный индекс сертификата");
        return frame.Finish();
    } else {
        std::unique_ptr<BYTE[]> encoded;
        DWORD encodedSize = 0;
        // A stored certificate that cannot be decoded is reported as out of memory.
        if (DecodeBase64Argument(m_pEntries[nCertificateIdx].Certificate.GetString(), encoded,
                                 encodedSize) != 0) {
            code = kNoMemory;
        } else {
            int signType = 1;
            code = GetCertSignType(encoded.get(), encodedSize, &signType);
            if (code == 0 && signType != nAlgId)
                code = kUnknownAlgorithm;
            if (code == 0) {
                // The context is built from the same decoded bytes whose sign type was just
                // checked against nAlgId.
                certificate.reset(CertCreateCertificateContext(
                    X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, encoded.get(), encodedSize));
                if (!certificate)
                    code = GetLastError();
            }
        }
        // The certificate bytes are dropped once the context exists, before the data is decoded.
        encoded.reset();
        if (code == 0 && strB64Data.Streamed() != nullptr) {
            // Hashed as the request was read, by the key's digest: the library signs that
            // digest as it would have hashed the data.
            CStreamedBase64* streamed = strB64Data.Streamed();
            code =
                streamed->Decode(strB64Data) ? 0 : ERROR_NO_MORE_ITEMS;  // as DecodeBase64Argument
            // The hash block is freed below on every path once it exists, whether signing failed
            // or not.
            HGLOBAL hash = nullptr;
            if (code == 0)
                code = streamed->TakeHash(&hash);
            if (code == 0) {
                HGLOBAL signature = nullptr;
                // Flag 0 is passed whatever bCalcHash says, since the streamed digest is already
                // the hash to sign.
                code = sign(certificate.get(), static_cast<const BYTE*>(GlobalLock(hash)),
                            static_cast<DWORD>(GlobalSize(hash)), 0, &signature);
                GlobalUnlock(hash);
                AnswerSignature(code, signature, result);
            }
            if (hash != nullptr)
                GlobalFree(hash);
        } else if (code == 0) {
            CDecodedBytes data;  // decoded where the request holds it
            DWORD dataSize = 0;
            code = DecodeBase64Argument(strB64Data, data, dataSize);
            if (code == 0) {
                HGLOBAL signature = nullptr;
                code = sign(certificate.get(), data.get(), dataSize, bCalcHash ? 1 : 0, &signature);
                // The decoded data is released before the answer is built.
                data.reset();
                AnswerSignature(code, signature, result);
            }
        }
    }
    // Any failure from lookup, decoding, context creation or signing ends here with one message;
    // AnswerSignature sets no error text itself.
    if (code != 0)
        SetErrorMessage(code, result, L"Sign error: Ошибка создания подписи сообщения");
    return frame.Finish();
}
