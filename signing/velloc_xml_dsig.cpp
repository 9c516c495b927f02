// SPDX-License-Identifier: GPL-3.0-or-later
// Standard XMLDSig signatures and their check, over the document's UTF-8 bytes.
#include <sys/random.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_dsig_standard.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/codepage.h"
#include "platform/crypt_decode.h"
#include "signing/velloc_impl.h"
#include "signing/velloc_xml_output.h"

namespace {

// Source names for each operation's frame and log lines, spelled as the public method they belong
// to.
const char kSourceSign[] = "CVellocImpl::SignXmlStandard";
const char kSourceVerify[] = "CVellocImpl::VerifyXmlDsig";

// The request's document as UTF-8 bytes, whatever form it came in.
std::string DocumentBytes(const CBase64Text& xml) {
    velloc_xml::SUtf8Document doc;
    // The narrow form wins when present; its length must fit the int that ReadUtf8Document takes,
    // and strnlen stops at the first NUL, so a 10-byte buffer holding "<a/>" and six zeros is read
    // as 4 bytes.
    if (xml.Ansi() != nullptr && xml.AnsiLength() <= static_cast<size_t>(INT_MAX)) {
        const int length = static_cast<int>(strnlen(xml.Ansi(), xml.AnsiLength()));
        doc = velloc_xml::ReadUtf8Document(xml.Ansi(), length);
    } else if (xml.Wide() != nullptr) {
        doc = velloc_xml::ReadUtf8Document(xml.Wide(), static_cast<int>(std::wcslen(xml.Wide())));
    }
    // The bytes are copied out of doc; an empty string is how both callers detect a missing or
    // unreadable document and answer ERROR_NO_MORE_ITEMS without calling the library.
    return doc.size > 0 ? std::string(reinterpret_cast<const char*>(doc.data), doc.size)
                        : std::string();
}

std::string Utf8Of(const wchar_t* text) {
    // Null becomes an empty string, so the optional referenceId and dataUri may be passed as null.
    return text != nullptr ? StdWideToAnsi(text, CP_UTF8) : std::string();
}

// A fresh Signature Id: "xmldsig-" and a random (version 4) identifier.
std::string NewSignatureId() {
    unsigned char b[16] = {};
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
        std::memset(b, 0, sizeof b);
    // These are the version and variant bits of a random UUID: the high nibble of byte 6 becomes 4
    // and the top two bits of byte 8 become 10, so 0xA7 turns into 0x47 and 0xF3 into 0xB3.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // The Id is 8 prefix characters plus 36 of the identifier, 44 in all, well under 64.
    char text[64];
    std::snprintf(text, sizeof text,
                  "xmldsig-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                  b[13], b[14], b[15]);
    return text;
}

void SetBase64Bytes(CResultObject* result, const char* key, const void* bytes, size_t size) {
    // At least one byte is allocated so an empty value still hands SetBase64 a block; only size
    // bytes are copied and reported, and the result takes ownership of the block.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size > 0 ? size : 1]);
    if (size > 0)
        std::memcpy(copy.get(), bytes, size);
    result->SetBase64(key, std::move(copy), size, false);
}

}  // namespace

// Signs with the certificate chosen by index: the document's UTF-8 bytes, the other arguments as
// UTF-8 and a fresh Signature Id go to SignXmlDsigStandard, and the signed document comes back as
// Base64 bytes under "signature"; an empty document is refused before the library is called, and
// every path ends in frame.Finish().
CResultObject* CVellocImpl::SignXmlStandard(int nCertificateIndex, CBase64Text xml,
                                            const wchar_t* strCanonicalizationMethod,
                                            int nAttachmentVariant, const wchar_t* referenceId,
                                            const wchar_t* dataUri) {
    COperationFrame frame(*this, kSourceSign, {"message", "signature"});
    CResultObject* result = frame.Result();
    LogText(kLogInfo, kSourceSign,
            FormatStdString(
                CStringA(L"Подписание XML (XMLDSig). Индекс сертификата %d, метод "
                         L"канонизации %s, вариант присоединения данных %d")
                    .GetString(),
                nCertificateIndex,
                CStringA(strCanonicalizationMethod != nullptr ? strCanonicalizationMethod : L"")
                    .GetString(),
                nAttachmentVariant)
                .c_str());
    // Selected first because frame.Certificate() supplies the signing key further down.
    DWORD code = frame.SelectCertificate(nCertificateIndex);
    if (code != 0) {
        SetErrorMessage(code, result, L"signXmlStandard error: Ошибка выбора сертификата");
        return frame.Finish();
    }
    SXmlDsigSignRequest request;
    request.document = DocumentBytes(xml);
    request.method = Utf8Of(strCanonicalizationMethod);
    request.attachment = nAttachmentVariant;
    request.referenceId = Utf8Of(referenceId);
    request.dataUri = Utf8Of(dataUri);
    request.signatureId = NewSignatureId();
    request.shown = velloc_xml::SignedBytesTrace(m_pLog, kSourceSign);
    std::string signedDocument, errorText;
    DWORD libraryCode = 0;
    code = request.document.empty() ? static_cast<DWORD>(ERROR_NO_MORE_ITEMS)
                                    : SignXmlDsigStandard(request, frame.Certificate(),
                                                          signedDocument, errorText, libraryCode);
    if (code == 0) {
        SetBase64Bytes(result, "signature", signedDocument.data(), signedDocument.size());
        result->SetString("message", L"Формирование XML подписи (XMLDSig) выполнено успешно");
        result->SetValue("success", "1");
    } else {
        if (!errorText.empty())
            LogText(kLogError, kSourceSign, errorText.c_str());
        SetErrorMessage(code, result,
                        L"signXmlStandard error: Ошибка формирования XML подписи (XMLDSig)");
    }
    return frame.Finish();
}

// Decodes the document and the optional detached data and certificate, lets VerifyXmlDsigStandard
// judge the signature, then checks the chain of the certificate the verdict names; "success" is 1
// whenever the check itself ran, even for an invalid signature, while "valid" and "failed" carry
// the outcome.
CResultObject* CVellocImpl::VerifyXmlDsig(CBase64Text xml, CBase64Text data,
                                          CBase64Text certificate) {
    COperationFrame frame(*this, kSourceVerify, {});
    CResultObject* result = frame.Result();
    // Defaults come first, so every early error return still carries "valid" and "trusted" as 0.
    result->SetValue("valid", "0");
    result->SetValue("trusted", "0");
    result->SetString("message", L"");
    result->SetString("failed", L"");
    result->SetString("certificate", L"");
    LogAction(kSourceVerify, L"Проверка XML подписи (XMLDSig)");
    const wchar_t* errorText = L"verifyXmlDsig error: Ошибка проверки XML подписи (XMLDSig)";
    DWORD code = 0;
    const std::string document = DocumentBytes(xml);
    std::string detached;
    std::vector<BYTE> given;
    if (document.empty())
        code = ERROR_NO_MORE_ITEMS;
    // Each step runs only while code is 0, so the first failing argument skips the rest and
    // reaches the error branch.
    if (code == 0 && !data.IsEmpty()) {
        std::unique_ptr<BYTE[]> bytes;
        DWORD size = 0;
        code = DecodeBase64Argument(data, bytes, size);
        if (code == 0)
            detached.assign(reinterpret_cast<const char*>(bytes.get()), size);
    }
    if (code == 0 && !certificate.IsEmpty()) {
        std::unique_ptr<BYTE[]> bytes;
        DWORD size = 0;
        code = DecodeBase64Argument(certificate, bytes, size);
        if (code == 0)
            given.assign(bytes.get(), bytes.get() + size);
    }
    SXmlDsigVerdict verdict;
    std::string detail;
    DWORD libraryCode = 0;
    if (code == 0)
        code = VerifyXmlDsigStandard(document, data.IsEmpty() ? nullptr : &detached,
                                     certificate.IsEmpty() ? nullptr : &given, verdict, detail,
                                     libraryCode);
    if (code != 0) {
        if (!detail.empty())
            LogText(kLogError, kSourceVerify, detail.c_str());
        SetErrorMessage(code, result, errorText);
        return frame.Finish();
    }
    // The chain of the certificate whose key was used; a key only KeyInfo names counts once
    // that certificate is trusted.
    bool trusted = false;
    if (!verdict.certificate.empty()) {
        auto verifyCert = CCryptoDll::Function<PFN_VerifyCertificate>("VerifyCertificate");
        // Without the VerifyCertificate export no trust can be judged, so the whole check fails.
        if (verifyCert == nullptr) {
            SetErrorMessage(1, result, errorText);
            return frame.Finish();
        }
        const DWORD chain = verifyCert(verdict.certificate.data(),
                                       static_cast<DWORD>(verdict.certificate.size()), nullptr, 0);
        // A chain result of 0 marks the certificate trusted; either way its DER is reported under
        // "certificate".
        trusted = chain == 0;
        SetBase64Bytes(result, "certificate", verdict.certificate.data(),
                       verdict.certificate.size());
    }
    // The verifier's own failure stands; otherwise a key known only from KeyInfo makes the
    // signature invalid unless its certificate is trusted, failing as "certificate". A certificate
    // the caller supplied counts by itself, so "valid" can be 1 while "trusted" is 0.
    std::string failed = verdict.failed;
    if (failed.empty() && !trusted && certificate.IsEmpty())
        failed = "certificate";
    result->SetValue("trusted", trusted ? "1" : "0");
    result->SetValue("valid", failed.empty() ? "1" : "0");
    result->SetString("failed", CStringW(failed.c_str()).GetString());
    result->SetString("message", L"Проверка XML подписи (XMLDSig) выполнена успешно");
    result->SetValue("success", "1");
    return frame.Finish();
}
