// PDF signing: SignPDF (Base64 in and out) and SignPDFFile (file to file), over an
// incremental update whose two byte ranges are hashed and signed as detached CAdES-BES.
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cryptolib/crypto_api.h"
#include "formats/pdf/pdf.h"
#include "foundation/codecs.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/tlv_field.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

namespace {

const wchar_t kSignError[] = L"signPDF error: Ошибка формирования подписи PDF документа";
const char kSourcePdf[] = "CVellocImpl::SignPDF";
const char kSourceFile[] = "CVellocImpl::SignPDFFile";

// Writes the bytes to a temporary file beside the destination and renames it over the
// destination, so a failed write never leaves a half-written document there.
DWORD WriteFileReplacing(const wchar_t* path, const BYTE* bytes, DWORD size) {
    if (path == nullptr || *path == 0)
        return ERROR_INVALID_PARAMETER;
    const CStringW temporary(L"%s.%d.tmp", path, static_cast<int>(getpid()));
    DWORD code = WriteWholeFile(temporary.GetString(), size, bytes);
    const std::string native = KvNativePath(temporary.GetString());
    if (code == 0 && ::rename(native.c_str(), KvNativePath(path).c_str()) != 0) {
        code = KvErrorFromErrno(errno);
        if (code == 0)
            code = 1;
    }
    if (code != 0)
        ::unlink(native.c_str());
    return code;
}

// The digest of the certificate's key: 0 for GOST R 34.10-2001 (the staged GOST R 34.11-94
// hash), else the Streebog id of a GOST R 34.10-2012 key.
DWORD KeyDigestAlgorithm(PCCERT_CONTEXT context) {
    CSCLTLVField root;
    if (root.Load(context->pbCertEncoded, context->cbCertEncoded) == 0)
        return 0;
    std::unique_ptr<CSCLTLVField> algorithm(root.Find(L"30/30[5]/30/06"));
    if (!algorithm || algorithm->GetValue() == nullptr)
        return 0;
    CStringW oid;
    OidToString(algorithm->GetValue(), algorithm->GetLength(), oid);
    const std::wstring text(oid.GetString(), oid.GetLength());
    if (text == L"1.2.643.7.1.1.1.1")
        return KV_CALG_GR3411_2012_256;
    if (text == L"1.2.643.7.1.1.1.2")
        return KV_CALG_GR3411_2012_512;
    return 0;
}

}  // namespace

// The writer's signing hook: hashes [0, gap) and [gap + gapLength, total) and signs the hash.
// The outcome code is left in the thread's last error.
BYTE* SignPDFByteRanges(CPDF*, PCCERT_CONTEXT context, BYTE* output, DWORD totalLength,
                        DWORD gapOffset, DWORD gapLength, DWORD* signatureLength) {
    *signatureLength = 0;
    HGLOBAL hashBlock = nullptr;
    DWORD code = 0;
    const DWORD tail = totalLength - gapOffset - gapLength;
    if (const DWORD algorithm = KeyDigestAlgorithm(context); algorithm != 0) {
        // The staged hash is GOST R 34.11-94 only, while a signature over a ready hash must
        // carry the digest of the key: a GOST R 34.10-2012 key gets Streebog of both ranges.
        auto hashEx = CCryptoDll::Function<PFN_HashEx>("HashEx");
        if (hashEx == nullptr) {
            SetLastError(1);
            return nullptr;
        }
        std::unique_ptr<BYTE[]> ranges(new (std::nothrow)
                                           BYTE[static_cast<size_t>(gapOffset) + tail + 1]);
        if (!ranges) {
            SetLastError(ERROR_OUTOFMEMORY);
            return nullptr;
        }
        std::memcpy(ranges.get(), output, gapOffset);
        std::memcpy(ranges.get() + gapOffset, output + gapOffset + gapLength, tail);
        code = hashEx(ranges.get(), gapOffset + tail, algorithm, &hashBlock);
    } else {
        auto hash = CCryptoDll::Function<PFN_HashBegUpdEnd>("HashBegUpdEnd");
        if (hash == nullptr) {
            SetLastError(1);
            return nullptr;
        }
        ULONG_PTR state = 0;
        code = hash(nullptr, 0, KV_HASH_BEGIN, &state, &hashBlock);
        if (code == 0)
            code = hash(output, gapOffset, KV_HASH_UPDATE, &state, &hashBlock);
        if (code == 0) {
            code = hash(output + gapOffset + gapLength, tail, KV_HASH_UPDATE, &state, &hashBlock);
        }
        if (code == 0)
            code = hash(nullptr, 0, KV_HASH_END, &state, &hashBlock);
    }
    if (code == 0 && hashBlock == nullptr)
        code = 1;

    BYTE* signature = nullptr;
    const BYTE* hashBytes = nullptr;
    if (code == 0) {
        auto sign = CCryptoDll::Function<PFN_pkcs7Sign>("pkcs7Sign");
        if (sign == nullptr) {
            code = 1;
        } else {
            hashBytes = static_cast<const BYTE*>(GlobalLock(hashBlock));
            HGLOBAL signatureBlock = nullptr;
            code = sign(context, hashBytes, static_cast<DWORD>(GlobalSize(hashBlock)),
                        KV_SIGN_CADES_BES | KV_SIGN_DETACHED, nullptr, nullptr, nullptr, nullptr,
                        &signatureBlock);
            if (code == 0 && signatureBlock != nullptr) {
                const SIZE_T size = GlobalSize(signatureBlock);
                const void* bytes = GlobalLock(signatureBlock);
                signature =
                    bytes != nullptr ? new (std::nothrow) BYTE[size > 0 ? size : 1] : nullptr;
                if (signature != nullptr) {
                    std::memcpy(signature, bytes, size);
                    *signatureLength = static_cast<DWORD>(size);
                }
                GlobalUnlock(signatureBlock);
            }
            if (signatureBlock != nullptr)
                GlobalFree(signatureBlock);
        }
    }
    if (hashBlock != nullptr) {
        if (hashBytes != nullptr)
            GlobalUnlock(hashBlock);
        GlobalFree(hashBlock);
    }
    SetLastError(code);
    return signature;
}

CResultObject* CVellocImpl::SignPDF(int nCertificateIndex, CBase64Text strB64Data) {
    auto* result = new CResultObject();
    result->SetValue("success", "0");
    result->SetString("message", L"");
    result->SetString("data", L"");
    const CStringA format(L"Подписание PDF файла. Индекс сертификата %d.");
    LogText(4, kSourcePdf, FormatStdString(format.GetString(), nCertificateIndex).c_str());

    PCCERT_CONTEXT certificate = nullptr;
    int signType = 1;
    DWORD code = GetCertificateByIndex(static_cast<unsigned>(nCertificateIndex), &certificate,
                                       &signType, this);
    if (code != 0) {
        SetErrorMessage(code, result, L"signPDF error: Ошибка выбора сертификата");
        if (certificate != nullptr)
            CertFreeCertificateContext(certificate);
        return LogResult(result, this, kSourcePdf);
    }

    bool produced = false;
    std::unique_ptr<BYTE[]> document;
    DWORD size = 0;
    code = DecodeBase64Argument(strB64Data, document, size);
    if (code == 0) {
        CPDF pdf;
        pdf.SetSignHook(SignPDFByteRanges);
        code = pdf.Load(document.get(), size);
        if (code == 0) {
            CStringW signer(L"Kelvane");
            CSCLTLVField root;
            if (root.Load(certificate->pbCertEncoded, certificate->cbCertEncoded) != 0) {
                std::unique_ptr<CSCLTLVField> subject(root.Find(L"30/30[4]"));
                if (subject) {
                    ExtractCommonName(subject->GetValue(),
                                      subject->GetValue() != nullptr ? subject->GetLength() : 0,
                                      signer);
                }
            }
            CStringW location;
            CStringW reason;
            GetParameterText(L"PDFSignatureLocation", location);
            GetParameterText(L"PDFSignatureReason", reason);

            // The hook leaves its code here; a writer that stops before the hook leaves 0.
            SetLastError(0);
            DWORD total = 0;
            std::unique_ptr<BYTE[]> signedDocument(pdf.SignIncremental(
                certificate, document.get(), size, certificate->cbCertEncoded, signer.GetString(),
                location.GetString(), reason.GetString(), &total));
            if (signedDocument) {
                CStringW text;
                Base64Encode(signedDocument.get(), total, nullptr, nullptr, text);
                signedDocument.reset();
                result->SetString("data", text.GetString());
                produced = true;
                code = 0;
            } else {
                code = GetLastError();
            }
        }
    }
    document.reset();

    if (code != 0) {
        SetErrorMessage(code, result, kSignError);
    } else if (!produced) {
        result->SetString("message", kSignError);
    } else {
        result->SetString("message", L"формирование подписи PDF документа выполнено успешно");
        result->SetValue("success", "1");
    }
    CertFreeCertificateContext(certificate);
    return LogResult(result, this, kSourcePdf);
}

CResultObject* CVellocImpl::SignPDFFile(int nCertificateIndex, const wchar_t* strPathNameSrc,
                                        const wchar_t* strPathNameDst) {
    const CStringA format(
        L"Подписание PDF файла. Индекс сертификата %d. Путь к файлу для подписания %s, Путь к "
        L"файлу резултата %s");
    const CStringA source(strPathNameSrc != nullptr ? strPathNameSrc : L"");
    const CStringA destination(strPathNameDst != nullptr ? strPathNameDst : L"");
    LogText(4, kSourceFile,
            FormatStdString(format.GetString(), nCertificateIndex, source.GetString(),
                            destination.GetString())
                .c_str());

    BYTE* bytes = nullptr;
    DWORD size = 0;
    DWORD code = ReadWholeFile(strPathNameSrc != nullptr ? strPathNameSrc : L"", &bytes, &size);
    std::unique_ptr<BYTE[]> owned(bytes);
    if (code != 0) {
        auto* result = new CResultObject();
        result->SetValue("success", "0");
        SetErrorMessage(code, result, L"Ошибка при чтении файла исходного документа");
        return LogResult(result, this, kSourceFile);
    }
    CStringW text;
    Base64Encode(owned.get(), size, nullptr, nullptr, text);
    owned.reset();
    CResultObject* result = SignPDF(nCertificateIndex, text.GetString());
    text.Clear();

    if (result->GetString("success") == L"1") {
        DWORD signedSize = 0;
        std::unique_ptr<BYTE[]> signedBytes(
            Base64Decode(result->GetString("data").c_str(), -1, &signedSize));
        result->SetString("data", L"");
        code = signedBytes ? WriteFileReplacing(strPathNameDst, signedBytes.get(), signedSize)
                           : ERROR_OUTOFMEMORY;
        if (code != 0) {
            // The signed document did not reach the destination: that is a failure.
            result->SetValue("success", "0");
            SetErrorMessage(code, result, L"Ошибка при записи файла результата");
        }
    }
    return LogResult(result, this, kSourceFile);
}
