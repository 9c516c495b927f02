// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/request_table.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/byte_escapes.h"
#include "foundation/json_value.h"
#include "foundation/result_object.h"
#include "host/host_text.h"
#include "host/request_parser.h"
#include "signing/velloc_impl.h"

namespace {

// An optional text that the operation takes as absent when it is empty.
const wchar_t* EmptyAsAbsent(const std::wstring& text) {
    // The pointer is into text, so the string must outlive the call it is passed to; every caller
    // here keeps it in a local until the service returns. E.g. "" gives null and "x" its buffer.
    return text.empty() ? nullptr : text.c_str();
}

// Arguments are read into locals first, in the table's order: the order in which a call's
// arguments are evaluated is unspecified.

CResultObject* GetCertificate(const CRequestParser& r, CVellocImpl& s) {
    int index = r.getInt("Index");
    return s.GetCertificateInfo(index);
}

CResultObject* GetCertificateCount(const CRequestParser&, CVellocImpl& s) {
    // The result is built here rather than by the service; the unique_ptr frees it if
    // GetCertificatesCount or SetCount throws, and release hands it to the caller.
    auto result = std::make_unique<CResultObject>();
    result->SetCount(s.GetCertificatesCount());
    return result.release();
}

CResultObject* SetPINCode(const CRequestParser& r, CVellocImpl& s) {
    // pin stays alive until the service returns, which keeps c_str valid for the call; the other
    // rows keep their texts in locals the same way.
    std::wstring pin = r.getWString("PIN");
    return s.SetPINCode(pin.c_str());
}

// A payload hashed as it was read serves a detached signature (or a signature value over the
// data's hash) by the certificate it was hashed for; a later member that says otherwise would need
// the payload again.
void RequireStreamedFor(const CBase64Text& data, int index, bool detached) {
    // Null means the payload was not hashed while it was read, and any index or flag goes.
    // Otherwise the index must match and detached must be true: a payload hashed for certificate 0
    // is refused with an exception when CertIndex is 1 or Detached is 0.
    const CStreamedBase64* streamed = data.Streamed();
    if (streamed != nullptr && (streamed->CertIndex() != index || !detached))
        throw std::runtime_error("the payload was hashed for another signature");
}

// Base64 payloads are read with getBase64: a plain ASCII payload stays a view of the request.
template <CResultObject* (CVellocImpl::*Sign)(CBase64Text, int, bool, const wchar_t*)>
CResultObject* SignDataRow(const CRequestParser& r, CVellocImpl& s) {
    // Read in table order into locals; the table instantiates this body for SignData and
    // SignDataCAdES_BES through the member pointer.
    CBase64Text data = r.getBase64("B64Data");
    int index = r.getInt("CertIndex");
    bool detached = r.getBool("Detached");
    // Checked as soon as the members it depends on are read, before the optional Attributes.
    RequireStreamedFor(data, index, detached);
    std::wstring attributes = r.getOptionalWString("Attributes");
    // Called after every argument is read, with the names of the row's text arguments.
    r.RequireExactText({"Attributes"});
    // An empty or absent Attributes reaches the service as null.
    return (s.*Sign)(data, index, detached, EmptyAsAbsent(attributes));
}

template <CResultObject* (CVellocImpl::*Sign)(CBase64Text, int, bool, const wchar_t*,
                                              const wchar_t*, const wchar_t*)>
CResultObject* SignDataWithParamsRow(const CRequestParser& r, CVellocImpl& s) {
    // Same reads and check as SignDataRow plus the required document name and description, which
    // pass as given even when empty; the table uses it for the two withParams rows.
    CBase64Text data = r.getBase64("B64Data");
    int index = r.getInt("CertIndex");
    bool detached = r.getBool("Detached");
    RequireStreamedFor(data, index, detached);
    std::wstring name = r.getWString("DocName");
    std::wstring description = r.getWString("DocDescription");
    std::wstring attributes = r.getOptionalWString("Attributes");
    r.RequireExactText({"DocName", "DocDescription", "Attributes"});
    return (s.*Sign)(data, index, detached, name.c_str(), description.c_str(),
                     EmptyAsAbsent(attributes));
}

CResultObject* SignDataCAdES_XLT1(const CRequestParser& r, CVellocImpl& s) {
    CBase64Text data = r.getBase64("B64Data");
    int index = r.getInt("CertIndex");
    bool detached = r.getBool("Detached");
    // TspUrl is required and passed unchanged; Attributes as in SignDataRow.
    std::wstring tsp = r.getWString("TspUrl");
    std::wstring attributes = r.getOptionalWString("Attributes");
    r.RequireExactText({"Attributes"});
    return s.SignDataCAdES_XLT1(data, index, detached, tsp.c_str(), EmptyAsAbsent(attributes));
}

CResultObject* SignDataCAdES_XLT1withParams(const CRequestParser& r, CVellocImpl& s) {
    CBase64Text data = r.getBase64("B64Data");
    int index = r.getInt("CertIndex");
    bool detached = r.getBool("Detached");
    // TspUrl, DocName and DocDescription are all required and pass as given, even when empty.
    std::wstring tsp = r.getWString("TspUrl");
    std::wstring name = r.getWString("DocName");
    std::wstring description = r.getWString("DocDescription");
    std::wstring attributes = r.getOptionalWString("Attributes");
    r.RequireExactText({"DocName", "DocDescription", "Attributes"});
    return s.SignDataCAdES_XLT1withParams(data, index, detached, tsp.c_str(), name.c_str(),
                                          description.c_str(), EmptyAsAbsent(attributes));
}

// Signature inspection and verification.
template <CResultObject* (CVellocImpl::*Inspect)(CBase64Text)>
CResultObject* InspectRow(const CRequestParser& r, CVellocImpl& s, const char* argument) {
    // argument is the member name, fixed by the table's lambdas: Signature for the CAPICOM rows,
    // B64Sign for the rest.
    CBase64Text signature = r.getBase64(argument);
    return (s.*Inspect)(signature);
}

CResultObject* VerifyByHash(const CRequestParser& r, CVellocImpl& s) {
    CBase64Text hash = r.getBase64("B64Hash");
    CBase64Text signature = r.getBase64("B64Sign");
    // The same Verify serves both rows: true marks the second payload as a hash, and VerifySign
    // passes its data with false.
    return s.Verify(signature, hash, true);
}

CResultObject* VerifySign(const CRequestParser& r, CVellocImpl& s) {
    CBase64Text data = r.getBase64("B64Data");
    CBase64Text signature = r.getBase64("B64Sign");
    return s.Verify(signature, data, false);
}

// Hash signing, raw signing and hashing name the certificate's sign type; none means 1.
int AlgIdOrDefault(const CRequestParser& r) {
    // getAlgId yields -1 when the request names none, which becomes 1; an AlgId of 2 stays 2.
    int algId = r.getAlgId();
    return algId == -1 ? 1 : algId;
}

CResultObject* SignHash(const CRequestParser& r, CVellocImpl& s) {
    int index = r.getInt("CertIndex");
    // The hash is read as wide text, not through getBase64, and DocID goes to the service as its
    // attributes argument.
    std::wstring hash = r.getWString("B64Hash");
    int format = r.getInt("SignFormat");
    std::wstring tsp = r.getWString("TSPUrl");
    std::wstring attributes = r.getWString("DocID");
    // Read after the named members and before RequireExactText.
    int algId = AlgIdOrDefault(r);
    r.RequireExactText({"DocID"});
    return s.SignHash(index, hash.c_str(), algId, format, tsp.c_str(), attributes.c_str());
}

CResultObject* SetParameter(const CRequestParser& r, CVellocImpl& s) {
    std::wstring name = r.getWString("ParamName");
    // Both members are required; the value passes as given, even when empty.
    std::wstring value = r.getWString("ParamValue");
    return s.setParameter(name.c_str(), value.c_str());
}

CResultObject* GetParameter(const CRequestParser& r, CVellocImpl& s) {
    std::wstring name = r.getWString("ParamName");
    return s.getParameter(name.c_str());
}

CResultObject* Sign(const CRequestParser& r, CVellocImpl& s) {
    int index = r.getInt("CertIndex");
    CBase64Text data = r.getBase64("B64Data");
    bool calcHash = r.getBool("CalcHash");
    // calcHash stands where detached stands in the data rows: a payload hashed while it was read
    // is accepted only with CalcHash true and a matching index.
    RequireStreamedFor(data, index, calcHash);
    int algId = AlgIdOrDefault(r);
    return s.Sign(index, algId, data, calcHash);
}

// The numbers of a JSON array, each truncated toward zero and kept to its low 32 bits; anything
// but an array gives no provider. The text is read from the request's own 8-bit text within the
// request's value bound: a text of more values gives no provider either.
std::vector<int> ProviderList(const std::string& json) {
    std::vector<int> providers;
    // The deleter returns the tree through CJsonValue::Release on every return path; kMaxValues
    // bounds the parse as it bounds the request.
    std::unique_ptr<CJsonValue, void (*)(CJsonValue*)> parsed(
        ParseJsonAnsiView(json.c_str(), CRequestParser::kMaxValues), CJsonValue::Release);
    // A parse failure, an over-bound text, or any top-level type but an array gives an empty list;
    // e.g. "80" parses to a number and yields none.
    if (parsed == nullptr || parsed->GetType() != CJsonValue::Array)
        return providers;
    for (const CJsonValue* element : parsed->GetElements()) {
        // Strings, booleans, nulls, nested arrays and objects are skipped, so ["80",5] gives just
        // 5.
        if (element == nullptr || element->GetType() != CJsonValue::Number)
            continue;
        // trunc moves toward zero: 80.9 gives 80 and -3.7 gives -3.
        double value = std::trunc(element->GetNumber());
        // Out-of-range values wrap like the 64-bit conversion instead of being undefined.
        std::int64_t wide = std::isfinite(value) && std::fabs(value) < 9.2e18
                                ? static_cast<std::int64_t>(value)
                                : INT64_MIN;
        // The 64-bit value keeps its low 32 bits, read as signed on two's-complement conversion:
        // 4294967376 gives 80 and 4294967295 gives -1. NaN, infinities and magnitudes from 9.2e18
        // up become INT64_MIN, whose low bits are all 0.
        providers.push_back(static_cast<int>(static_cast<std::uint32_t>(wide)));
    }
    return providers;
}

CResultObject* CertificateRequest(const CRequestParser& r, CVellocImpl& s) {
    // Providers is JSON text carried in a string member, read as 8-bit text for ProviderList;
    // Extensions also stays 8-bit while Subject is wide.
    std::string providers = r.getString("Providers");
    std::wstring subject = r.getWString("Subject");
    std::string extensions = r.getString("Extensions");
    std::vector<int> list = ProviderList(providers);
    // The list is parsed before RequireExactText, and Providers is not among the names it gets.
    r.RequireExactText({"Subject", "Extensions"});
    return s.CertificateRequest(subject.c_str(), extensions.c_str(), list);
}

CResultObject* ImportCertificate(const CRequestParser& r, CVellocImpl& s) {
    std::wstring certificate = r.getWString("Certificate");
    return s.ImportCertificate(certificate.c_str());
}

CResultObject* HashData(const CRequestParser& r, CVellocImpl& s) {
    // AlgId is resolved before the payload is read, and the check below compares against the
    // resolved value, default 1 included.
    int algId = AlgIdOrDefault(r);
    CBase64Text data = r.getBase64("B64Data");
    // A later "AlgId" than the one the payload was hashed with names another hash.
    if (data.Streamed() != nullptr && data.Streamed()->AlgId() != algId)
        throw std::runtime_error("the payload was hashed with another algorithm");
    return s.HashData(data, algId);
}

CResultObject* EnchanceCAdES_BES(const CRequestParser& r, CVellocImpl& s) {
    CBase64Text signature = r.getBase64("B64Sign");
    std::wstring tsp = r.getWString("TspUrl");
    // VerifySigner is an integer passed straight through.
    int verifySigner = r.getInt("VerifySigner");
    return s.EnchanceCAdES_BES(signature, tsp.c_str(), verifySigner);
}

CResultObject* SelectFile(const CRequestParser& r, CVellocImpl& s) {
    // Both optional; empty ones reach the dialog call as null.
    std::wstring name = r.getOptionalWString("DefaultName");
    std::wstring extensions = r.getOptionalWString("Extensions");
    return s.SelectFile(EmptyAsAbsent(name), EmptyAsAbsent(extensions));
}

// The channel carries at most this much Base64 of one file (a file of 785,664 bytes).
constexpr size_t kLoadFileLimit = 0xffc00;
// Base64 turns each 3 bytes into 4 characters: 0xffc00 is 1047552 characters, /4 gives 261888
// groups and *3 gives 785664 bytes, whose Base64 exactly fills the limit.
constexpr long long kLoadFileBytes = kLoadFileLimit / 4 * 3;

// Failure answer with success "0" and a message, returned in place of an oversized file.
CResultObject* TooLarge() {
    auto result = std::make_unique<CResultObject>();
    result->SetValue("success", "0");
    result->SetString("message", L"Файл слишком велик");
    return result.release();
}

CResultObject* LoadFile(const CRequestParser& r, CVellocImpl& s) {
    std::wstring file = r.getWString("File");
    // A picked file larger than the channel takes is never read into memory.
    if (s.IsPickedFileLargerThan(file.c_str(), kLoadFileBytes))
        return TooLarge();
    // Held in a unique_ptr so the loaded answer is freed when TooLarge replaces it.
    std::unique_ptr<CResultObject> result(s.LoadFile(file.c_str()));
    // Measured after reading, this check covers data that the first check did not stop; only a
    // successful answer is measured, and failures pass through unchanged.
    if (result->IsSuccess() && result->GetString("data").size() > kLoadFileLimit)
        return TooLarge();
    return result.release();
}

CResultObject* AttachData(const CRequestParser& r, CVellocImpl& s) {
    CBase64Text signature = r.getBase64("B64Sign");
    CBase64Text data = r.getBase64("B64Data");
    return s.pkcs7AttachData(signature, data);
}

// PDF signing: the document as Base64, else from one file to another.
CResultObject* SignPDF(const CRequestParser& r, CVellocImpl& s) {
    // Every member is read before the choice of operation below.
    int index = r.getInt("CertIndex");
    CBase64Text data = r.getOptionalBase64("B64Data");
    std::wstring source = r.getOptionalWString("SrcFile");
    std::wstring destination = r.getOptionalWString("DstFile");
    // A B64Data with text wins over SrcFile and DstFile; an empty one counts as absent, as the
    // SignPDF test's third case shows, and the request falls to the file branch.
    if (r.hasText("B64Data"))
        return s.SignPDF(index, data);
    // Without a destination the request fails with this message, which the SignPDF test finds in
    // the log; SrcFile may still be empty and goes to the service as it is.
    if (destination.empty())
        throw std::runtime_error("Incorrect function call");
    return s.SignPDFFile(index, source.c_str(), destination.c_str());
}

// XML canonicalisation and signing: the document, Base64 or markup, read as it lies in the
// request (no wide copy of a large document); Base64 of plain ASCII may be decoded over the
// request's own text.
CBase64Text XmlArgument(const CRequestParser& r, const char* name) {
    std::string_view xml = r.getAnsiView(name);
    const char* end = xml.data() + xml.size();
    // True when FirstNulOrHighByte reaches the end without a hit; only such text is tried as
    // Base64.
    const bool ascii = FirstNulOrHighByte(xml.data(), end) == end;
    size_t i = 0;
    // Skips leading spaces and the control bytes from tab through carriage return.
    while (i < xml.size() && (xml[i] == ' ' || (xml[i] >= '\t' && xml[i] <= '\r')))
        ++i;
    // Text whose first non-blank byte is not '<' is decoded as Base64: "  PGEvPg==" is decoded and
    // " <a/>" is not. Empty or all-blank text, and text with a NUL or high byte, go on as markup.
    if (ascii && i < xml.size() && xml[i] != '<')
        return r.getBase64(name);
    // The markup as it lies in the request, leading blanks included.
    return CBase64Text(xml.data(), xml.size());
}

CResultObject* SignXMLRow(const CRequestParser& r, CVellocImpl& s) {
    int index = r.getInt("CertIndex");
    CBase64Text xml = XmlArgument(r, "B64Xml");
    // CanonizationMethod is required here, unlike in CanonicalXMLRow, and passes even when empty.
    std::wstring method = r.getWString("CanonizationMethod");
    int variant = r.getInt("AttachmentVariant");
    int type = r.getInt("SignType");
    r.RequireExactText({"B64Xml", "CanonizationMethod"});
    return s.SignXML(index, xml, method.c_str(), variant, type);
}

CResultObject* CanonicalXMLRow(const CRequestParser& r, CVellocImpl& s) {
    CBase64Text xml = XmlArgument(r, "B64Xml");
    std::wstring method = r.getOptionalWString("CanonizationMethod");
    r.RequireExactText({"B64Xml", "CanonizationMethod"});
    // An empty or absent method reaches the service as null.
    return s.CanonicalXML(xml, EmptyAsAbsent(method));
}

CResultObject* SignXmlC14Row(const CRequestParser& r, CVellocImpl& s) {
    int index = r.getInt("CertIndex");
    // All four members are 8-bit strings; Xml is markup, not Base64.
    std::string xml = r.getString("Xml");
    std::string name = r.getString("AttrName");
    std::string value = r.getString("AttrValue");
    std::string id = r.getString("SignID");
    r.RequireExactText({"Xml", "AttrName", "AttrValue", "SignID"});
    return s.SignXmlC14(xml.c_str(), index, name.c_str(), value.c_str(), id.c_str());
}

// Standard XMLDSig and its check.
CResultObject* SignXmlStandardRow(const CRequestParser& r, CVellocImpl& s) {
    int index = r.getInt("CertIndex");
    // The XML is handed on as the request's raw text, without the Base64 detection of XmlArgument.
    std::string_view xml = r.getAnsiView("B64Xml");
    std::wstring method = r.getOptionalWString("CanonizationMethod");
    int variant = r.getInt("AttachmentVariant");
    std::wstring referenceId = r.getOptionalWString("ReferenceId");
    // The optional members pass their c_str even when empty, not null as in CanonicalXMLRow.
    std::wstring dataUri = r.getOptionalWString("DataURI");
    r.RequireExactText({"B64Xml", "CanonizationMethod", "ReferenceId", "DataURI"});
    return s.SignXmlStandard(index, CBase64Text(xml.data(), xml.size()), method.c_str(), variant,
                             referenceId.c_str(), dataUri.c_str());
}

CResultObject* VerifyXmlDsigRow(const CRequestParser& r, CVellocImpl& s) {
    std::string_view xml = r.getAnsiView("B64Xml");
    r.RequireExactText({"B64Xml"});
    // B64Data and Certificate are optional and are read inside the call, after RequireExactText.
    return s.VerifyXmlDsig(CBase64Text(xml.data(), xml.size()), r.getOptionalBase64("B64Data"),
                           r.getOptionalBase64("Certificate"));
}

// Each row holds the function name, the log line written at the start (null for none), the kind of
// end line, and the handler; lookups go by name and ignore case.
const SRequestFunction kRequestFunctions[] = {
    {"GetCertificate", "Выполнение запроса на получение информации о сертификате",
     EndLine::Succeeded, GetCertificate},
    {"UpdateCertificateList", "Выполнение запроса на обновление списка сертификатов",
     EndLine::Succeeded,
     [](const CRequestParser&, CVellocImpl& s) { return s.UpdateCertificateList(); }},
    {"GetCertificateCount", "Выполнение запроса на получение количества сертификатов",
     EndLine::Succeeded, GetCertificateCount},
    {"SetPINCode", "Выполнение запроса на установку PIN кода", EndLine::Succeeded, SetPINCode},
    {"GetCertificateList", "Выполнение запроса на получение списка сертификатов", EndLine::Done,
     [](const CRequestParser&, CVellocImpl& s) { return s.GetCertificateList(); }},
    {"SelectCertificateUI", "Выполнение запроса на отображене окна выбора сертификата",
     EndLine::Done, [](const CRequestParser&, CVellocImpl& s) { return s.SelectCertificateUI(); }},
    {"SignData", "Выполнение запроса на подписание данных", EndLine::Done,
     SignDataRow<&CVellocImpl::SignData>},
    {"SignDataWithParams", "Выполнение запроса на подписание данных с параметрами", EndLine::Done,
     SignDataWithParamsRow<&CVellocImpl::SignDataWithParams>},
    {"SignDataCAdES_BES", "Выполнение запроса на подписание данных в формате CAdES_BES",
     EndLine::Done, SignDataRow<&CVellocImpl::SignDataCAdES_BES>},
    {"SignDataCAdES_BESwithParams",
     "Выполнение запроса на подписание данных в формате CAdES_BES с параметрами", EndLine::Done,
     SignDataWithParamsRow<&CVellocImpl::SignDataCAdES_BESwithParams>},
    {"SignDataCAdES_XLT1", "Выполнение запроса на подписание данных в формате CAdES_XLT1",
     EndLine::Done, SignDataCAdES_XLT1},
    {"SignDataCAdES_XLT1withParams",
     "Выполнение запроса на подписание данных в формате CAdES_XLT1 с параметрами", EndLine::Done,
     SignDataCAdES_XLT1withParams},
    {"checkBrowserSecurity", "Выполнение запроса на проверку настроек безопасности",
     EndLine::Succeeded,
     [](const CRequestParser&, CVellocImpl& s) { return s.checkBrowserSecurity(); }},
    {"SignHash", "Выполнение запроса на подписание Hash'a", EndLine::Done, SignHash},
    {"haveGostCrypto", "Выполнение запроса на наличие установленных ГОСТ криптопровайдеров",
     EndLine::Done, [](const CRequestParser&, CVellocImpl& s) { return s.haveGostCrypto(); }},
    {"SetParameter", "Выполнение запроса на установку параметра модуля", EndLine::Done,
     SetParameter},
    {"GetParameter", "Выполнение запроса на получение параметра модуля", EndLine::Done,
     GetParameter},
    {"Sign", "Выполнение запроса на создание ЭП", EndLine::Done, Sign},
    {"CertificateRequest", "Выполнение запроса на создание сертификата", EndLine::Done,
     CertificateRequest},
    {"ImportCertificate", "Выполнение запроса на импорт сертификата", EndLine::Done,
     ImportCertificate},
    {"HashData", "Выполнение запроса на вычисление ХЭШа", EndLine::Done, HashData},
    {"GetCapicomDocumentName", "Выполнение запроса на получение CAPICOM имени документа",
     EndLine::Succeeded,
     [](const CRequestParser& r, CVellocImpl& s) {
         // The lambdas fix the member name InspectRow reads: Signature in the two CAPICOM rows,
         // B64Sign in the signature rows below.
         return InspectRow<&CVellocImpl::GetCapicomDocumentName>(r, s, "Signature");
     }},
    {"GetCapicomDocumentDescription", "Выполнение запроса на получение CAPICOM описания документа",
     EndLine::Succeeded,
     [](const CRequestParser& r, CVellocImpl& s) {
         return InspectRow<&CVellocImpl::GetCapicomDocumentDescription>(r, s, "Signature");
     }},
    {"EnchanceCAdES_BES", "Выполнение запроса EnchanceCAdES_BES", EndLine::Succeeded,
     EnchanceCAdES_BES},
    {"GetCAdESType", "Выполнение запроса на получение типа подписи CAdES", EndLine::Succeeded,
     [](const CRequestParser& r, CVellocImpl& s) {
         // Same pattern for the signature rows, each reading B64Sign.
         return InspectRow<&CVellocImpl::GetCAdESType>(r, s, "B64Sign");
     }},
    {"DisplayCAdESignature", "Выполнение запроса на отображение подписи CAdES", EndLine::Succeeded,
     [](const CRequestParser& r, CVellocImpl& s) {
         return InspectRow<&CVellocImpl::displayCAdESignature>(r, s, "B64Sign");
     }},
    {"GetSignedAttributes", "Выполнение запроса на получение подписанных атрибутов",
     EndLine::Succeeded,
     [](const CRequestParser& r, CVellocImpl& s) {
         return InspectRow<&CVellocImpl::GetSignedAttributes>(r, s, "B64Sign");
     }},
    {"SelectFile", "Выполнение запроса на отображение диалога выбора файла", EndLine::Succeeded,
     SelectFile},
    {"LoadFile", "Выполнение запроса на загрузку файла", EndLine::Succeeded, LoadFile},
    {"signConvertCreateContext", "Выполнение запроса на присоединение данных к подписи",
     EndLine::Succeeded, AttachData},
    {"pkcs7DetachData", "Выполнение запроса на отсоединение данных от подписи", EndLine::Succeeded,
     [](const CRequestParser& r, CVellocImpl& s) {
         return InspectRow<&CVellocImpl::pkcs7DetachData>(r, s, "B64Sign");
     }},
    {"verifyByHash", "Выполнение запроса на проверку подписи по хэшу", EndLine::Succeeded,
     VerifyByHash},
    {"verifySign", "Выполнение запроса на проверку подписи по данным", EndLine::Succeeded,
     VerifySign},
    {"getVersion", "Выполнение запроса на получение версии", EndLine::Succeeded,
     [](const CRequestParser&, CVellocImpl& s) { return s.getVersion(); }},
    {"checkEnvironment", "Выполнение запроса на проверку настроек безопасности", EndLine::Succeeded,
     [](const CRequestParser&, CVellocImpl& s) { return s.checkEnvironment(); }},
    {"getProviders", "Выполнение запроса на получение списка провайдеров", EndLine::Succeeded,
     [](const CRequestParser&, CVellocImpl& s) { return s.GetProviders(); }},
    {"SignPDF", nullptr, EndLine::Succeeded, SignPDF},
    {"SignXML", nullptr, EndLine::Succeeded, SignXMLRow},
    {"CanonicalXML", "Выполнение запроса на канонизацию XML", EndLine::Succeeded, CanonicalXMLRow},
    {"SignXmlC14", "Выполнение запроса на подписание XMLС14", EndLine::Succeeded, SignXmlC14Row},
    {"SignXmlStandard", "Выполнение запроса на подписание XML (XMLDSig)", EndLine::Succeeded,
     SignXmlStandardRow},
    {"VerifyXmlDsig", "Выполнение запроса на проверку XML подписи (XMLDSig)", EndLine::Succeeded,
     VerifyXmlDsigRow},
};

}  // namespace

const SRequestFunction* FindRequestFunction(const std::string& name) {
    // Linear scan in which the first row whose name matches ignoring case wins, so "signpdf" finds
    // SignPDF.
    for (const SRequestFunction& row : kRequestFunctions)
        if (TextEqualsInsensitive(name, row.name))
            return &row;
    // No row matched the name.
    return nullptr;
}

// count is set to the number of rows; the array is static, so the pointer stays valid for the
// program's life.
const SRequestFunction* RequestFunctions(size_t* count) {
    *count = std::size(kRequestFunctions);
    return kRequestFunctions;
}
