// SPDX-License-Identifier: GPL-3.0-or-later
// Signing Base64 data as CMS/PKCS#7, CAdES-BES or CAdES-X Long Type 1 with a certificate of
// the collection; the answer's "body" is the signature in 64-character Base64 lines.
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

// What the page hands over; a text the variant does not take stays null.
struct SDataSignArguments {
    // The request's Base64 text. When Streamed() answers non-null, the payload was hashed while it
    // was read, and SignDataAs accepts it only for a detached signature whose digest matches the
    // signer.
    CBase64Text b64Data;
    // Passed unchanged to frame.SelectCertificate and printed with %d in the log line, so even an
    // index outside the collection is logged before it fails.
    int certificateIndex = 0;
    // Picks the "отсоединенной" log word and adds KV_SIGN_DETACHED to the flags. With streamed
    // data it must be true.
    bool detached = false;
    // A null text becomes an empty string both in the log and for the library, because it passes
    // through Ansi or an empty CStringW.
    const wchar_t* attributes = nullptr;
    const wchar_t* docName = nullptr;
    const wchar_t* docDescription = nullptr;
    // Only the two XLT1 wrappers set it. The other variants leave it null, and it reaches the
    // library as null.
    const wchar_t* tspUrl = nullptr;
};

namespace {

// The texts of a request's log line, in the ANSI code page (an absent text is empty).
struct SLogFields {
    // Chosen from args.detached in SignDataAs and converted to the ANSI code page like the other
    // texts.
    CStringA kind;  // "отсоединенной" or "присоединенной"
    int certificateIndex;
    // Each text is Ansi() of its argument, so a null argument prints as empty instead of reaching
    // a %s slot as null.
    CStringA attributes;
    CStringA docName;
    CStringA docDescription;
    CStringA tspUrl;
};

using LogLine = std::string (*)(const SLogFields&);

// Log line of kSignData and kBes: it fills kind, index and attributes in that order, and leaves
// out the document texts and the TSP URL.
std::string LogByCertificate(const SLogFields& f) {
    // The wide format passes through CStringA so the log gets single-byte ANSI text, the same
    // encoding as the fields formatted into it.
    const CStringA format(
        L"Запрос формирования %s подписи документа при помощи сертификата %d. Атрибуты %s");
    return FormatStdString(format.GetString(), f.kind.GetString(), f.certificateIndex,
                           f.attributes.GetString());
}

// Log line of kWithParams and kBesWithParams. It adds the document name and description and says
// "сертификатом" where LogByCertificate says "при помощи сертификата".
std::string LogWithParams(const SLogFields& f) {
    const CStringA format(
        L"Запрос формирования %s подписи документа сертификатом %d. Атрибуты %s, Имя документа "
        L"%s, Описание документа %s");
    return FormatStdString(format.GetString(), f.kind.GetString(), f.certificateIndex,
                           f.attributes.GetString(), f.docName.GetString(),
                           f.docDescription.GetString());
}

// Log line of kXlt1: the LogByCertificate text followed by the TSP URL.
std::string LogXlt1(const SLogFields& f) {
    const CStringA format(
        L"Запрос формирования %s подписи документа при помощи сертификата %d. Атрибуты %s. Url "
        L"сервиса TSP %s");
    return FormatStdString(format.GetString(), f.kind.GetString(), f.certificateIndex,
                           f.attributes.GetString(), f.tspUrl.GetString());
}

std::string LogXlt1WithParams(const SLogFields& f) {
    const CStringA format(
        L"Запрос формирования %s подписи документа сертификатом %d. Атрибуты %s, Имя документа "
        L"%s, Описание документа %s. Url TSP %s");
    return FormatStdString(format.GetString(), f.kind.GetString(), f.certificateIndex,
                           f.attributes.GetString(), f.docName.GetString(),
                           f.docDescription.GetString(), f.tspUrl.GetString());
}

// The operations' rows of kSignVariants, in its order.
enum SignVariantRow {
    // Values 0 to 5 index kSignVariants directly. The wrappers depend on that, and
    // EveryRowInItsPlace checks it.
    kSignData,
    kWithParams,
    kBes,
    kBesWithParams,
    kXlt1,
    kXlt1WithParams,
    // Not a row: it is the row count (6), compared with the table's size at compile time.
    kSignVariantRows
};

}  // namespace

// One row per signing operation: all that sets one apart from the others.
struct SDataSignVariant {
    // Lets the static_assert prove kSignVariants[r].row == r, so each wrapper's kSignVariants[kX]
    // is its own row.
    SignVariantRow row;  // its place in kSignVariants
    // Handed to COperationFrame and used as the log line's source column, e.g.
    // "I;CVellocImpl::SignData;".
    const char* source;
    LogLine logLine;
    // Answer message when the certificate cannot be selected, and also when a streamed payload was
    // hashed for another signer (kNteBadHash).
    const wchar_t* certificateError;
    // Answer message for failures after selection: decoding, a missing library function, or the
    // library's own error code.
    const wchar_t* signingError;
    // Flags of an attached signature. SignDataAs ORs in KV_SIGN_DETACHED for a detached one, and
    // the streamed path clears KV_SIGN_DATA.
    DWORD attachedFlags;
    bool consultsPkcs7Parameter = false;  // "UsePKCS7InsteadCMS" switches CMS to PKCS#7
    bool attributesThroughAnsi = false;   // the library gets the attributes as the log shows them
};

namespace {

// Only the kSignData row consults "UsePKCS7InsteadCMS" and only the kBes row narrows attributes
// through ANSI. The XLT1 rows alone add KV_SIGN_XLT1_EXTRA.
constexpr SDataSignVariant kSignVariants[] = {
    {.row = kSignData,
     .source = "CVellocImpl::SignData",
     .logLine = LogByCertificate,
     .certificateError = L"signDataCryptoAPI error: Ошибка выбора сертификата",
     .signingError = L"signDataCryptoAPI error: Ошибка формирования подписанных данных",
     .attachedFlags = KV_SIGN_CMS | KV_SIGN_DATA,
     .consultsPkcs7Parameter = true},
    {.row = kWithParams,
     .source = "CVellocImpl::SignDataWithParams",
     .logLine = LogWithParams,
     .certificateError = L"signDataCryptoAPIwP error: Ошибка выбора сертификата",
     .signingError = L"signDataCryptoAPIwP error: Ошибка формирования подписанных данных",
     .attachedFlags = KV_SIGN_CMS | KV_SIGN_DATA},
    {.row = kBes,
     .source = "CVellocImpl::SignDataCAdES_BES",
     .logLine = LogByCertificate,
     .certificateError = L"signDataCAdESBES error: Ошибка выбора сертификата",
     .signingError = L"signDataCAdESBES error: Ошибка формирования подписанных данных",
     .attachedFlags = KV_SIGN_CADES_BES | KV_SIGN_DATA,
     .attributesThroughAnsi = true},
    {.row = kBesWithParams,
     .source = "CVellocImpl::SignDataCAdES_BESwithParams",
     .logLine = LogWithParams,
     .certificateError = L"signDataCAdESBESwithParams error: Ошибка выбора сертификата",
     .signingError = L"signDataCAdESBESwithParams error: Ошибка формирования подписанных данных",
     .attachedFlags = KV_SIGN_CADES_BES | KV_SIGN_DATA},
    {.row = kXlt1,
     .source = "CVellocImpl::SignDataCAdES_XLT1",
     .logLine = LogXlt1,
     .certificateError = L"signDataCAdESXLT1 error: Ошибка выбора сертификата",
     .signingError = L"signDataCAdESXLT1 error: Ошибка формирования подписанных данных",
     .attachedFlags = KV_SIGN_CADES_XLT1 | KV_SIGN_XLT1_EXTRA | KV_SIGN_DATA},
    {.row = kXlt1WithParams,
     .source = "CVellocImpl::SignDataCAdES_XLT1withParams",
     .logLine = LogXlt1WithParams,
     .certificateError = L"signDataCAdESXLT1withParams error: Ошибка выбора сертификата",
     .signingError = L"signDataCAdESXLT1withParams error: Ошибка формирования подписанных данных",
     .attachedFlags = KV_SIGN_CADES_XLT1 | KV_SIGN_XLT1_EXTRA | KV_SIGN_DATA},
};

// Evaluated at compile time: it fails if a row is added to the enum but not to the table, or if
// rows are reordered.
constexpr bool EveryRowInItsPlace() {
    if (std::size(kSignVariants) != kSignVariantRows)
        return false;
    for (std::size_t i = 0; i < std::size(kSignVariants); ++i)
        if (kSignVariants[i].row != static_cast<SignVariantRow>(i))
            return false;
    return true;
}
static_assert(EveryRowInItsPlace(), "kSignVariants[row] must be the row of that operation");

// Codes set here rather than by the library: one for a streamed digest of the wrong algorithm, one
// for a digest-path signature whose attributes name the content type.
constexpr DWORD kNteBadHash = 0x80090002;
constexpr DWORD kNteFail = 0x80090020;

// Whether the attributes text (entries "OID=value" split by ';' or line feeds, as the library
// reads it) names the content type. Over the data the library adds its own content type to
// them and the signing fails; over a digest it keeps the given one, so the digest's path must
// answer that failure itself.
bool NamesContentType(const wchar_t* attributes) {
    // A null attributes text names nothing.
    if (attributes == nullptr)
        return false;
    // The object's arcs as numbers, compared arc by arc with the parsed entry.
    static const unsigned long kContentType[] = {1, 2, 840, 113549, 1, 9, 3};
    const std::wstring text(attributes);
    // The bound is <= so the entry after the last separator, or the whole text when there is none,
    // is also read. For "a=1;b=2" it reads "a=1" (pos becomes 4), then "b=2" (next is npos, so 7,
    // and pos becomes 8), then stops.
    for (std::size_t pos = 0; pos <= text.size();) {
        std::size_t next = text.find_first_of(L";\n", pos);
        if (next == std::wstring::npos)
            next = text.size();
        std::wstring entry = text.substr(pos, next - pos);
        pos = next + 1;
        // An entry without '=' is not an attribute and is skipped.
        const std::size_t eq = entry.find(L'=');
        if (eq == std::wstring::npos)
            continue;
        // Keeps only the OID part before '='.
        entry.resize(eq);
        // Spaces, tabs, CR and LF around the OID are trimmed. An OID that is all blank is skipped;
        // e is valid whenever b is.
        const std::size_t b = entry.find_first_not_of(L" \t\r\n");
        const std::size_t e = entry.find_last_not_of(L" \t\r\n");
        if (b == std::wstring::npos)
            continue;
        entry = entry.substr(b, e - b + 1);
        // The arcs by value: "1.2.840.113549.1.9.03" names the same object.
        std::size_t arc = 0, at = 0;
        bool same = true;
        // As in the outer loop, <= lets the last arc be read. A trailing dot yields an empty arc,
        // which fails.
        while (same && at <= entry.size()) {
            std::size_t dot = entry.find(L'.', at);
            if (dot == std::wstring::npos)
                dot = entry.size();
            const std::wstring digits = entry.substr(at, dot - at);
            unsigned long value = 0;
            // An arc fails when it is empty, holds a non-digit, or goes beyond the seventh arc.
            same = !digits.empty() && arc < std::size(kContentType) &&
                   digits.find_first_not_of(L"0123456789") == std::wstring::npos;
            // Stops as soon as the partial value exceeds the expected arc, so a long digit run
            // cannot overflow. "03" gives 0 then 3, which matches; "0009" stops at 9 > 3.
            for (std::size_t i = 0; same && i < digits.size(); ++i) {
                value = value * 10 + static_cast<unsigned long>(digits[i] - L'0');
                same = value <= kContentType[arc];
            }
            // A prefix may still be smaller than the arc ("11" against 113549), so the full value
            // must be equal.
            same = same && value == kContentType[arc];
            ++arc;
            at = dot + 1;
        }
        // True only when exactly seven arcs matched. "1.2.840.113549.1.9.3.1" fails at its eighth
        // arc, and "1.2.840" ends with arc == 3.
        if (same && arc == std::size(kContentType))
            return true;
    }
    return false;
}

// Null becomes "". Wide characters outside the ANSI code page come out altered; the BES test sees
// "a?b".
CStringA Ansi(const wchar_t* text) {
    return CStringA(text != nullptr ? text : L"");
}

}  // namespace

// Either signs the digest of a streamed payload, or decodes the Base64 and signs the data. Both
// paths end in AnswerBody with the library's code and signature, under signingError.
void CVellocImpl::SignBase64WithLibrary(PCCERT_CONTEXT certificate, const CBase64Text& b64Data,
                                        const SLibrarySignOptions& options, CResultObject* result,
                                        const wchar_t* signingError) {
    // Filled by pkcs7Sign and handed to AnswerBody on both paths. It is freed here only when the
    // digest path rejects the result.
    HGLOBAL signature = nullptr;
    DWORD code = 0;
    if (CStreamedBase64* streamed = b64Data.Streamed()) {
        // Hashed as the request was read: a detached signature needs only the digest, which
        // the library signs in its hash mode with the same signed attributes.
        code = streamed->Decode(b64Data) ? 0 : ERROR_NO_MORE_ITEMS;  // as DecodeBase64Argument
        // Null until TakeHash succeeds. It is freed below whether or not signing ran.
        HGLOBAL hash = nullptr;
        if (code == 0)
            code = streamed->TakeHash(&hash);
        // Looked up by name. If it is not found, code 1 is answered under signingError.
        auto sign = Function<PFN_pkcs7Sign>("pkcs7Sign");
        if (code == 0 && sign == nullptr)
            code = 1;
        if (code == 0) {
            const BYTE* digest = static_cast<const BYTE*>(GlobalLock(hash));
            // Clearing KV_SIGN_DATA selects the library's hash mode. For example,
            // KV_SIGN_CADES_BES | KV_SIGN_DATA | KV_SIGN_DETACHED becomes KV_SIGN_CADES_BES |
            // KV_SIGN_DETACHED.
            code = sign(certificate, digest, static_cast<DWORD>(GlobalSize(hash)),
                        options.flags & ~static_cast<DWORD>(KV_SIGN_DATA), options.attributes,
                        options.docName, options.docDescription, options.tspUrl, &signature);
            GlobalUnlock(hash);
            // Over data the library itself fails when the attributes name the content type; over a
            // digest it signs. This step drops that signature and answers kNteFail, so both paths
            // answer such attributes with a failure.
            if (code == 0 && NamesContentType(options.attributes)) {
                GlobalFree(signature);
                signature = nullptr;
                code = kNteFail;
            }
        }
        if (hash != nullptr)
            GlobalFree(hash);
        // Returns so that the data path never runs for a streamed payload.
        AnswerBody(code, signature, true, result, L"Signed successfully", signingError);
        return;
    }
    // Decoded where the request holds it: a second block of the payload's size would be
    // fresh memory on every large request, as the frame's kept block is not.
    CBase64Text text = b64Data;
    CDecodedBytes data;
    DWORD dataSize = 0;
    // Empty, blank, armour-only or non-Base64 text fails here with a nonzero code. The tests
    // expect "Данные отсутствуют" for all of these.
    code = DecodeBase64Argument(text, data, dataSize);
    if (code == 0) {
        auto sign = Function<PFN_pkcs7Sign>("pkcs7Sign");
        if (sign == nullptr) {
            code = 1;
        } else {
            code = sign(certificate, data.get(), dataSize, options.flags, options.attributes,
                        options.docName, options.docDescription, options.tspUrl, &signature);
        }
    }
    // Frees the decoded payload before AnswerBody builds the Base64 body, so both are not held at
    // once.
    data.reset();
    AnswerBody(code, signature, true, result, L"Signed successfully", signingError);
}

// Logs the request, selects the certificate, rejects a streamed payload unless it fits a detached
// signature for that signer, builds the flags and attributes from the row, and signs. Every
// outcome is answered through frame.Finish().
CResultObject* CVellocImpl::SignDataAs(const SDataSignVariant& variant,
                                       const SDataSignArguments& args) {
    // The frame supplies the result object and the selected certificate, and its Finish() gives
    // the answer returned.
    COperationFrame frame(*this, variant.source);
    CResultObject* result = frame.Result();

    // Built before any check, so a request that fails certificate selection is still logged.
    const SLogFields fields{CStringA(args.detached ? L"отсоединенной" : L"присоединенной"),
                            args.certificateIndex,
                            Ansi(args.attributes),
                            Ansi(args.docName),
                            Ansi(args.docDescription),
                            Ansi(args.tspUrl)};
    // Logged at kLogInfo, which appears as "I;" in the log file.
    LogText(kLogInfo, variant.source, variant.logLine(fields).c_str());

    try {
        // SelectCertificate writes the signer's type here. The type picks the digest a streamed
        // payload must have been hashed with.
        int signType = 1;
        DWORD code = frame.SelectCertificate(args.certificateIndex, &signType);
        const CStreamedBase64* streamed = args.b64Data.Streamed();
        // An attached signature needs the data itself, and a digest of another algorithm cannot be
        // signed. Both cases turn a successful selection into kNteBadHash.
        if (code == 0 && streamed != nullptr &&
            (!args.detached || streamed->AlgId() != SigningDigestOfType(signType)))
            code = kNteBadHash;  // the payload was hashed for another signer
        if (code != 0) {
            SetErrorMessage(code, result, variant.certificateError);
        } else {
            DWORD flags = variant.attachedFlags;
            // Only the kSignData row asks, on every call. A nonzero value replaces the row's flags
            // entirely with PKCS#7 flags, and detached still applies after that. The tests expect
            // "1", "7abc" and "-2" to switch and "0", "00" and "abc" not to.
            if (variant.consultsPkcs7Parameter && GetParameterInt(L"UsePKCS7InsteadCMS") != 0) {
                flags = KV_SIGN_PKCS7 | KV_SIGN_DATA;
            }
            if (args.detached)
                flags |= KV_SIGN_DETACHED;

            // Empty when the attributes are null, so the library always gets a non-null string
            // here.
            CStringW libraryAttributes;
            if (variant.attributesThroughAnsi) {
                // Only BES takes the ANSI copy the log showed. Characters outside the code page
                // arrive altered, while every other row passes the wide text unchanged.
                libraryAttributes = CStringW(fields.attributes.GetString());
            } else if (args.attributes != nullptr) {
                libraryAttributes = args.attributes;
            }
            // The options point into libraryAttributes, which lives until this function returns.
            SignBase64WithLibrary(frame.Certificate(), args.b64Data,
                                  {.flags = flags,
                                   .attributes = libraryAttributes.GetString(),
                                   .docName = args.docName,
                                   .docDescription = args.docDescription,
                                   .tspUrl = args.tspUrl},
                                  result, variant.signingError);
        }
    } catch (...) {
    }
    // Reached after a caught exception too, so the frame's result is always returned.
    return frame.Finish();
}

// Each wrapper fills only the texts its variant takes. The unset texts stay null from
// SDataSignArguments.
CResultObject* CVellocImpl::SignData(CBase64Text strB64Data, int nCertificateIndex, bool blDetached,
                                     const wchar_t* strAttributes) {
    return SignDataAs(kSignVariants[kSignData], {.b64Data = strB64Data,
                                                 .certificateIndex = nCertificateIndex,
                                                 .detached = blDetached,
                                                 .attributes = strAttributes});
}

// Note the parameter order: the document name and description come before the attributes.
CResultObject* CVellocImpl::SignDataWithParams(CBase64Text strB64Data, int nCertificateIndex,
                                               bool blDetached, const wchar_t* strDocName,
                                               const wchar_t* strDocDescription,
                                               const wchar_t* strAttributes) {
    return SignDataAs(kSignVariants[kWithParams], {.b64Data = strB64Data,
                                                   .certificateIndex = nCertificateIndex,
                                                   .detached = blDetached,
                                                   .attributes = strAttributes,
                                                   .docName = strDocName,
                                                   .docDescription = strDocDescription});
}

CResultObject* CVellocImpl::SignDataCAdES_BES(CBase64Text strB64Data, int nCertificateIndex,
                                              bool blDetached, const wchar_t* strAttributes) {
    return SignDataAs(kSignVariants[kBes], {.b64Data = strB64Data,
                                            .certificateIndex = nCertificateIndex,
                                            .detached = blDetached,
                                            .attributes = strAttributes});
}

CResultObject* CVellocImpl::SignDataCAdES_BESwithParams(CBase64Text strB64Data,
                                                        int nCertificateIndex, bool blDetached,
                                                        const wchar_t* strDocName,
                                                        const wchar_t* strDocDescription,
                                                        const wchar_t* strAttributes) {
    return SignDataAs(kSignVariants[kBesWithParams], {.b64Data = strB64Data,
                                                      .certificateIndex = nCertificateIndex,
                                                      .detached = blDetached,
                                                      .attributes = strAttributes,
                                                      .docName = strDocName,
                                                      .docDescription = strDocDescription});
}

// Note the parameter order: the TSP URL comes before the attributes.
CResultObject* CVellocImpl::SignDataCAdES_XLT1(CBase64Text strB64Data, int nCertificateIndex,
                                               bool blDetached, const wchar_t* strTspUrl,
                                               const wchar_t* strAttributes) {
    return SignDataAs(kSignVariants[kXlt1], {.b64Data = strB64Data,
                                             .certificateIndex = nCertificateIndex,
                                             .detached = blDetached,
                                             .attributes = strAttributes,
                                             .tspUrl = strTspUrl});
}

CResultObject* CVellocImpl::SignDataCAdES_XLT1withParams(
    CBase64Text strB64Data, int nCertificateIndex, bool blDetached, const wchar_t* strTspUrl,
    const wchar_t* strDocName, const wchar_t* strDocDescription, const wchar_t* strAttributes) {
    return SignDataAs(kSignVariants[kXlt1WithParams], {.b64Data = strB64Data,
                                                       .certificateIndex = nCertificateIndex,
                                                       .detached = blDetached,
                                                       .attributes = strAttributes,
                                                       .docName = strDocName,
                                                       .docDescription = strDocDescription,
                                                       .tspUrl = strTspUrl});
}
