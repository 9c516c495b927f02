// SPDX-License-Identifier: GPL-3.0-or-later
// PDF signing: SignPDF (Base64 in and out) and SignPDFFile (file to file), over an
// incremental update whose two byte ranges are hashed and signed as detached CAdES-BES.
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
const wchar_t kWriteError[] = L"Ошибка при записи файла результата";
const DWORD kBadAlgorithm = 0x80090008;  // NTE_BAD_ALGID

// The largest source document SignPDFFile reads (the README states it): what one 64 MiB
// request frame carries to SignPDF as Base64. Larger files are refused before being read.
constexpr DWORD kMaxSourceDocument = 48u << 20;
// Room read into beside a file's bytes, which the update usually fits: the document is then
// signed in its own buffer, without a copy.
constexpr DWORD kUpdateRoom = 64u << 10;

// How the byte ranges are hashed for the certificate's key. The staged hash is GOST R 34.11-94
// only, while a signature over a ready hash must carry the digest of the key: a GOST R
// 34.10-2012 key gets Streebog of its size, and an RSA key has the library hash the ranges
// itself (SHA-256, which the staged hash cannot make). Any other key is refused: a signature
// whose digest does not match its algorithm would verify nowhere.
struct SRangeDigest {
    enum { Staged, HashEx, Library, Refused } how;
    DWORD algorithm;  // the HashEx id
};

SRangeDigest RangeDigestOf(PCCERT_CONTEXT context) {
    CSCLTLVField root;
    if (root.Load(context->pbCertEncoded, context->cbCertEncoded) == 0)
        return {SRangeDigest::Refused, 0};
    std::unique_ptr<CSCLTLVField> algorithm(root.Find(L"30/30[5]/30/06"));
    if (!algorithm || algorithm->GetValue() == nullptr)
        return {SRangeDigest::Refused, 0};
    CStringW oid;
    OidToString(algorithm->GetValue(), algorithm->GetLength(), oid);
    const std::wstring text(oid.GetString(), oid.GetLength());
    if (text == L"1.2.643.2.2.19")
        return {SRangeDigest::Staged, 0};
    if (text == L"1.2.643.7.1.1.1.1")
        return {SRangeDigest::HashEx, KV_CALG_GR3411_2012_256};
    if (text == L"1.2.643.7.1.1.1.2")
        return {SRangeDigest::HashEx, KV_CALG_GR3411_2012_512};
    if (text == L"1.2.840.113549.1.1.1")
        return {SRangeDigest::Library, 0};
    return {SRangeDigest::Refused, 0};
}

// The two byte ranges as one run of bytes for a library call that takes a single buffer.
// When the tail after the gap fits into the gap (the usual case: the gap holds the signature,
// the tail only the update's last objects), the tail is moved up to the gap for the call and
// everything is put back afterwards, so the document is not copied; otherwise the ranges are
// joined in a new buffer.
class CJoinedRanges {
public:
    CJoinedRanges(BYTE* output, DWORD gapOffset, DWORD gapLength, DWORD tail)
        : m_output(output), m_gap(gapOffset), m_tail(tail) {
        if (tail <= gapLength) {
            m_saved.reset(new (std::nothrow) BYTE[tail + 1]);
            if (m_saved) {
                std::memcpy(m_saved.get(), output + gapOffset, tail);
                std::memcpy(output + gapOffset, output + gapOffset + gapLength, tail);
                m_bytes = output;
            }
            return;
        }
        m_joined.reset(new (std::nothrow) BYTE[static_cast<size_t>(gapOffset) + tail + 1]);
        if (m_joined) {
            std::memcpy(m_joined.get(), output, gapOffset);
            std::memcpy(m_joined.get() + gapOffset, output + gapOffset + gapLength, tail);
            m_bytes = m_joined.get();
        }
    }
    ~CJoinedRanges() {
        if (m_saved)
            std::memcpy(m_output + m_gap, m_saved.get(), m_tail);
    }
    CJoinedRanges(const CJoinedRanges&) = delete;
    CJoinedRanges& operator=(const CJoinedRanges&) = delete;

    // Null when memory is short.
    const BYTE* Bytes() const { return m_bytes; }
    DWORD Size() const { return m_gap + m_tail; }

private:
    BYTE* m_output;
    DWORD m_gap, m_tail;
    std::unique_ptr<BYTE[]> m_saved;
    std::unique_ptr<BYTE[]> m_joined;
    const BYTE* m_bytes = nullptr;
};

// Copies a signature out of the library's handle into a new[] array and frees the handle.
BYTE* TakeSignature(HGLOBAL block, DWORD* signatureLength) {
    BYTE* signature = nullptr;
    if (block == nullptr)
        return nullptr;
    const SIZE_T size = GlobalSize(block);
    const void* bytes = GlobalLock(block);
    signature = bytes != nullptr ? new (std::nothrow) BYTE[size > 0 ? size : 1] : nullptr;
    if (signature != nullptr) {
        std::memcpy(signature, bytes, size);
        *signatureLength = static_cast<DWORD>(size);
    }
    GlobalUnlock(block);
    GlobalFree(block);
    return signature;
}

// The writable bytes from the decoded document on, as the writer's capacity.
DWORD RoomOf(const CDecodedBytes& document) {
    const std::size_t room = document.Room();
    return room > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(room);
}

// The signed document written into the request's text: the answer holds the request's frame
// from now on. A holder that cannot hand its frame over gets a copy made; null when memory is
// short.
std::shared_ptr<const BYTE> KeptOutput(const CBase64Text& text, const BYTE* output, DWORD total) {
    if (std::shared_ptr<const void> frame = text.Keep())
        return std::shared_ptr<const BYTE>(std::move(frame), output);
    BYTE* copy = new (std::nothrow) BYTE[total];
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, output, total);
    return std::shared_ptr<const BYTE>(copy, std::default_delete<BYTE[]>());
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
    const SRangeDigest digest = RangeDigestOf(context);
    if (digest.how == SRangeDigest::Refused) {
        SetLastError(kBadAlgorithm);
        return nullptr;
    }
    auto sign = CCryptoDll::Function<PFN_pkcs7Sign>("pkcs7Sign");
    if (digest.how == SRangeDigest::Library) {
        CJoinedRanges ranges(output, gapOffset, gapLength, tail);
        if (sign == nullptr || ranges.Bytes() == nullptr) {
            SetLastError(sign == nullptr ? 1 : ERROR_OUTOFMEMORY);
            return nullptr;
        }
        HGLOBAL signatureBlock = nullptr;
        code = sign(context, ranges.Bytes(), ranges.Size(),
                    KV_SIGN_DATA | KV_SIGN_CADES_BES | KV_SIGN_DETACHED, nullptr, nullptr, nullptr,
                    nullptr, &signatureBlock);
        BYTE* signature = code == 0 ? TakeSignature(signatureBlock, signatureLength) : nullptr;
        if (code != 0 && signatureBlock != nullptr)
            GlobalFree(signatureBlock);
        SetLastError(code);
        return signature;
    }
    if (digest.how == SRangeDigest::HashEx) {
        auto hashEx = CCryptoDll::Function<PFN_HashEx>("HashEx");
        if (hashEx == nullptr) {
            SetLastError(1);
            return nullptr;
        }
        CJoinedRanges ranges(output, gapOffset, gapLength, tail);
        if (ranges.Bytes() == nullptr) {
            SetLastError(ERROR_OUTOFMEMORY);
            return nullptr;
        }
        code = hashEx(ranges.Bytes(), ranges.Size(), digest.algorithm, &hashBlock);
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
        if (sign == nullptr) {
            code = 1;
        } else {
            hashBytes = static_cast<const BYTE*>(GlobalLock(hashBlock));
            HGLOBAL signatureBlock = nullptr;
            code = sign(context, hashBytes, static_cast<DWORD>(GlobalSize(hashBlock)),
                        KV_SIGN_CADES_BES | KV_SIGN_DETACHED, nullptr, nullptr, nullptr, nullptr,
                        &signatureBlock);
            if (code == 0) {
                signature = TakeSignature(signatureBlock, signatureLength);
            } else if (signatureBlock != nullptr) {
                GlobalFree(signatureBlock);
            }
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

CResultObject* CVellocImpl::SignPDFDocument(int nCertificateIndex, CBase64Text* text,
                                            std::unique_ptr<BYTE[]> bytes, DWORD size,
                                            DWORD capacity,
                                            std::shared_ptr<const BYTE>& signedDocument,
                                            DWORD& signedSize) {
    signedDocument.reset();
    signedSize = 0;
    COperationFrame frame(*this, kSourcePdf, {"message", "data"});
    CResultObject* result = frame.Result();
    const CStringA format(L"Подписание PDF файла. Индекс сертификата %d.");
    LogText(kLogInfo, kSourcePdf, FormatStdString(format.GetString(), nCertificateIndex).c_str());

    DWORD code = frame.SelectCertificate(nCertificateIndex);
    if (code != 0) {
        SetErrorMessage(code, result, L"signPDF error: Ошибка выбора сертификата");
        return frame.Finish();
    }
    PCCERT_CONTEXT certificate = frame.Certificate();

    // A writable request text is decoded over itself: the document then lies in the request's
    // frame, which is released only when the document is no longer read. Bytes read from a
    // file lie in a buffer with room for the update.
    CDecodedBytes document;
    document.Borrow(bytes.get(), bytes ? capacity : 0);
    if (text != nullptr)
        code = DecodeBase64Argument(*text, document, size);
    else if (size == 0)
        code = ERROR_NO_MORE_ITEMS;  // an empty file, as the empty Base64 text it makes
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

            // A document decoded over its request text is signed where it lies: the update
            // goes into the rest of the text, and the answer keeps the request's frame. A
            // file's bytes are signed in their own buffer.
            const bool keepable = text == nullptr || (text->CanKeep() && document.IsBorrowed());
            const DWORD room = keepable ? RoomOf(document) : 0;
            // The hook leaves its code here; a writer that stops before the hook leaves 0.
            SetLastError(0);
            DWORD total = 0;
            bool inPlace = false;
            BYTE* output = pdf.SignIncrementalInto(certificate, document.get(), size, room,
                                                   certificate->cbCertEncoded, signer.GetString(),
                                                   location.GetString(), reason.GetString(),
                                                   std::time(nullptr), &total, &inPlace);
            code = output != nullptr ? 0 : GetLastError();
            if (output != nullptr && !inPlace)
                signedDocument.reset(output, std::default_delete<BYTE[]>());
            else if (output != nullptr && text == nullptr)
                signedDocument.reset(bytes.release(), std::default_delete<BYTE[]>());
            else if (output != nullptr)
                signedDocument = KeptOutput(*text, output, total);
            if (output != nullptr && !signedDocument)
                code = ERROR_OUTOFMEMORY;
            signedSize = signedDocument ? total : 0;
        }
    }
    // The source and its object table go before the caller encodes or writes the result.
    document.reset();
    bytes.reset();
    if (text != nullptr)
        text->Release();

    if (code != 0) {
        SetErrorMessage(code, result, kSignError);
    } else if (!signedDocument) {
        result->SetString("message", kSignError);
    } else {
        result->SetString("message", L"формирование подписи PDF документа выполнено успешно");
        result->SetValue("success", "1");
    }
    return frame.Release();
}

CResultObject* CVellocImpl::SignPDF(int nCertificateIndex, CBase64Text strB64Data) {
    std::shared_ptr<const BYTE> signedDocument;
    DWORD signedSize = 0;
    CResultObject* result =
        SignPDFDocument(nCertificateIndex, &strB64Data, nullptr, 0, 0, signedDocument, signedSize);
    // The answer's Base64 is made from the bytes where the answer is written.
    if (signedDocument)
        result->SetSharedBase64("data", std::move(signedDocument), signedSize, false);
    return LogResult(result, this, kSourcePdf);
}

CResultObject* CVellocImpl::SignPDFFile(int nCertificateIndex, const wchar_t* strPathNameSrc,
                                        const wchar_t* strPathNameDst) {
    const CStringA format(
        L"Подписание PDF файла. Индекс сертификата %d. Путь к файлу для подписания %s, Путь к "
        L"файлу резултата %s");
    const CStringA source(strPathNameSrc != nullptr ? strPathNameSrc : L"");
    const CStringA destination(strPathNameDst != nullptr ? strPathNameDst : L"");
    LogText(kLogInfo, kSourceFile,
            FormatStdString(format.GetString(), nCertificateIndex, source.GetString(),
                            destination.GetString())
                .c_str());

    BYTE* bytes = nullptr;
    DWORD size = 0;
    // Only what the user picked is read, and written only over a picked file or beside one.
    DWORD code = ReadPickedFile(strPathNameSrc, &bytes, &size, kMaxSourceDocument, kUpdateRoom);
    std::unique_ptr<BYTE[]> owned(bytes);
    if (code != 0) {
        COperationFrame frame(*this, kSourceFile, {});
        SetErrorMessage(code, frame.Result(), L"Ошибка при чтении файла исходного документа");
        return frame.Finish();
    }
    std::string folder, name;
    bool replace = false;
    code = PickedDestination(strPathNameDst, folder, name, replace);
    if (code != 0) {
        COperationFrame frame(*this, kSourceFile, {"data"});
        SetErrorMessage(code, frame.Result(), kWriteError);
        return frame.Finish();
    }
    // The file's bytes are signed as they are, and the signed bytes written as they come.
    std::shared_ptr<const BYTE> signedBytes;
    DWORD signedSize = 0;
    CResultObject* result = SignPDFDocument(nCertificateIndex, nullptr, std::move(owned), size,
                                            size + kUpdateRoom, signedBytes, signedSize);
    LogResult(result, this, kSourcePdf);

    if (result->GetString("success") == L"1") {
        // Never written in place or through a link: a new file, renamed into place.
        code = KvWriteFileInFolder(folder, name, signedBytes.get(), signedSize, replace);
        signedBytes.reset();
        if (code != 0) {
            // The signed document did not reach the destination: that is a failure.
            result->SetValue("success", "0");
            SetErrorMessage(code, result, kWriteError);
        }
    }
    return LogResult(result, this, kSourceFile);
}
