// One row per script method, in the order the object registers them.
#include "foundation/result_object.h"
#include "plugin/script_methods.h"
#include "plugin/script_values.h"
#include "signing/velloc_impl.h"

namespace mirelk {

namespace {

using enum ArgKind;
using M = const MethodContext&;
using A = const Args&;

constexpr Copy Always(const char* key, CopyAs as = CopyAs::Text) {
    return {key, as, When::Always};
}
constexpr Copy OnSuccess(const char* key, CopyAs as = CopyAs::Text) {
    return {key, as, When::OnSuccess};
}
constexpr Copy kSuccess = Always("success", CopyAs::Bool);
constexpr Copy kMessage = Always("message");

Initial Empty(const char* key) {
    return {key, juce::String()};
}

// The argument rules that several rows share.
const ArgumentRule kOneText{1, 1, {Text}};
const ArgumentRule kTwoTexts{2, 2, {Text, Text}};
// Data, index, [detached], [attributes].
const ArgumentRule kDataSigning{2, 4, {Text, Number}};
// Data, index, detached, name, description, [attributes].
const ArgumentRule kDataSigningWithParams{5, 6, {Text, Number, Boolean}};

}  // namespace

const std::vector<ScriptMethod>& ScriptMethods() {
    const Initial kS{"success", false};
    const Initial kM = Empty("message");
    const std::vector<Copy> kBody = {OnSuccess("body"), kMessage, kSuccess};
    const std::vector<Initial> kVerifyInitial = {kS,
                                                 {"valid", false},
                                                 kM,
                                                 Empty("body"),
                                                 Empty("documentName"),
                                                 Empty("documentDescription")};
    const std::vector<Copy> kVerifyCopies = {
        OnSuccess("valid", CopyAs::Bool), OnSuccess("body"), OnSuccess("documentName"),
        OnSuccess("documentDescription"), kMessage,          kSuccess};
    const std::vector<Copy> kImportCopies = {OnSuccess("keyPairStore", CopyAs::Bool),
                                             OnSuccess("userStore", CopyAs::Bool), kMessage,
                                             kSuccess};
    auto import = [](M m, A a) { return m.service.ImportCertificate(Wide(a, 0).c_str()); };

    static const std::vector<ScriptMethod> kMethods = {
        {.name = "getVersion", .run = GetVersionText},
        {"getCertificateInfo",
         "getCertificateInfo(nCertificateIndex)",
         {kS, kM},
         {1, 1, {Number}},
         [](M m, A a) { return m.service.GetCertificateInfo(Int(a, 0)); },
         {kSuccess, OnSuccess("Algorithm", CopyAs::Int), OnSuccess("Index", CopyAs::Int),
          OnSuccess("count", CopyAs::Int), OnSuccess("Certificate"), OnSuccess("EndDate"),
          OnSuccess("Issuer"), OnSuccess("SerialNumber"), OnSuccess("StartDate"),
          OnSuccess("Subject"), kMessage}},
        {.name = "getCertificatesCount", .run = GetCertificatesCountValue},
        {"updateCertificateList",
         nullptr,
         {kS},
         {},
         [](M m, A) { return m.service.UpdateCertificateList(); },
         {kSuccess}},
        {.name = "haveGostCrypto", .run = HaveGostCryptoValue},
        {"getParameter",
         "getParameter(strParameter)",
         {kS, Empty("value"), kM},
         kOneText,
         [](M m, A a) { return m.service.getParameter(Wide(a, 0).c_str()); },
         {OnSuccess("value"),
          OnSuccess("success", CopyAs::Bool),
          {"message", CopyAs::Text, When::OnFailure}}},
        {"setParameter",
         "setParameter(strParameter, strValue)",
         {kS, kM},
         kTwoTexts,
         SetParameterLogged,
         {kSuccess, kMessage}},
        {"setPINCode",
         "setPINCode(strPINcode)",
         {kS},
         kOneText,
         [](M m, A a) { return m.service.SetPINCode(Wide(a, 0).c_str()); },
         {kMessage, kSuccess}},
        {"signDataCryptoAPI",
         "signDataCryptoAPI(strB64Data, nCertificateIndex, blDetached, strAttributes)",
         {kS, kM},
         kDataSigning,
         [](M m, A a) {
             return m.service.SignData(Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2),
                                       OptionalText(a, 3).c_str());
         },
         kBody},
        {"verifySign", "verifySign(strB64Sign, strB64Data)", kVerifyInitial, kTwoTexts,
         [](M m, A a) { return m.service.Verify(Wide(a, 0).c_str(), Wide(a, 1).c_str(), false); },
         kVerifyCopies},
        {"verifyByHash", "verifyByHash(strB64Sign, strB64Hash)", kVerifyInitial, kTwoTexts,
         [](M m, A a) { return m.service.Verify(Wide(a, 0).c_str(), Wide(a, 1).c_str(), true); },
         kVerifyCopies},
        {"selectCertificate",
         "selectCertificate()",
         {kS, kM, {"Index", -1}},
         {0, 0},
         [](M m, A) { return m.service.SelectCertificateUI(); },
         {kSuccess, kMessage, Always("Index", CopyAs::Int), Always("Certificate"),
          Always("EndDate"), Always("Issuer"), Always("SerialNumber"), Always("StartDate"),
          Always("Subject")}},
        {"certificateRequest",
         "certificateRequest(subject, extensions, providers)",
         {kS, kM},
         {3, 3, {Text, Text, Text}},
         nullptr,
         {},
         RunCertificateRequest},
        // Two names of one method; importCert answers importCertificate's usage text.
        {"importCert",
         "importCertificate(strB64Certificate)",
         {kS, kM},
         kOneText,
         import,
         kImportCopies},
        {"importCertificate",
         "importCertificate(strB64Certificate)",
         {kS, kM},
         kOneText,
         import,
         kImportCopies},
        {"hashData",
         "hashData(strB64Data)",
         {kS, kM},
         {1, kAnyCount, {Text}},
         [](M m, A a) {
             int algorithm = a.numArguments > 1 && IsInteger(Arg(a, 1)) ? Int(a, 1) : 1;
             return m.service.HashData(Wide(a, 0).c_str(), algorithm);
         },
         {Always("body"), kMessage, kSuccess}},
        {"signDataCryptoAPIwP",
         "signDataCryptoAPIwP(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)",
         {kS, kM},
         kDataSigningWithParams,
         [](M m, A a) {
             return m.service.SignDataWithParams(Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2),
                                                 Wide(a, 3).c_str(), Wide(a, 4).c_str(),
                                                 OptionalText(a, 5).c_str());
         },
         kBody},
        {"getCapicomDocumentName",
         "getCapicomDocumentName(strB64Sign)",
         {kS, kM, Empty("documentName")},
         kOneText,
         [](M m, A a) { return m.service.GetCapicomDocumentName(Wide(a, 0).c_str()); },
         {OnSuccess("documentName"), kSuccess, kMessage}},
        {"getCapicomDocumentDescription",
         "getCapicomDocumentDescription(strB64Sign)",
         {kS, kM, Empty("documentDescription")},
         kOneText,
         [](M m, A a) { return m.service.GetCapicomDocumentDescription(Wide(a, 0).c_str()); },
         {OnSuccess("documentDescription"), kSuccess, kMessage}},
        {"signHash",
         "signHash(nCertificateIndex, strB64Hash, nAlgType, nSignType, strTspUrl, strAttributes)",
         {kS, kM},
         // The time-stamp address must be a text for sign type 93 only.
         {5,
          6,
          {Number, Text, Number, Number},
          [](A a) { return Int(a, 3) != 93 || IsText(Arg(a, 4)); }},
         [](M m, A a) {
             return m.service.SignHash(Int(a, 0), Wide(a, 1).c_str(), Int(a, 2), Int(a, 3),
                                       Wide(a, 4).c_str(), OptionalText(a, 5).c_str());
         },
         kBody},
        {"signConvertCreateContext",
         "signConvertCreateContext(strB64Sign, strB64data)",
         {kS, kM, Empty("body")},
         {2, 2, {}, [](A a) { return IsText(Arg(a, 0)) || IsText(Arg(a, 1)); }},
         [](M m, A a) { return m.service.pkcs7AttachData(Wide(a, 0).c_str(), Wide(a, 1).c_str()); },
         kBody},
        {"signDataCAdESBES",
         "signDataCAdESBES(strB64Data, nCertificateIndex, blDetached, strAttributes)",
         {kS, kM},
         kDataSigning,
         [](M m, A a) {
             return m.service.SignDataCAdES_BES(Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2),
                                                OptionalText(a, 3).c_str());
         },
         kBody},
        {"signDataCAdESBESwithParams",
         "signDataCAdESBESwithParams(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)",
         {kS, kM},
         kDataSigningWithParams,
         [](M m, A a) {
             return m.service.SignDataCAdES_BESwithParams(
                 Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2), Wide(a, 3).c_str(),
                 Wide(a, 4).c_str(), OptionalText(a, 5).c_str());
         },
         kBody},
        {"signDataCAdESXLT1",
         "signDataCAdESXLT1(strB64Data, nCertificateIndex, blDetached, strTspUrl, strAttributes)",
         {kS, kM},
         {4, 5, {Any, Number, Boolean, Text}},
         [](M m, A a) {
             return m.service.SignDataCAdES_XLT1(Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2),
                                                 Wide(a, 3).c_str(), OptionalText(a, 4).c_str());
         },
         kBody},
        {"signDataCAdESXLT1withParams",
         "signDataCAdESXLT1withParams(strB64Data, nCertificateIndex, blDetached, strTspUrl, "
         "strDocName, strDocDescription, strAttributes)",
         {kS, kM},
         {6, 7, {Any, Number, Boolean, Text, Text, Text}},
         [](M m, A a) {
             return m.service.SignDataCAdES_XLT1withParams(
                 Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2), Wide(a, 3).c_str(),
                 Wide(a, 4).c_str(), Wide(a, 5).c_str(), OptionalText(a, 6).c_str());
         },
         kBody},
        {"enchanceCAdESBES",
         "enchanceCAdESBES(strB64Sign, strTspUrl, blVerifySigner)",
         {kS, kM},
         {2, 3, {Text, Text, Flag}},
         [](M m, A a) {
             int verifySigner = a.numArguments == 3 ? Int(a, 2) : 1;
             return m.service.EnchanceCAdES_BES(Wide(a, 0).c_str(), Wide(a, 1).c_str(),
                                                verifySigner);
         },
         kBody},
        {"getCAdESType",
         "getCAdESType(strB64Sign)",
         {kS, kM, Empty("type"), Empty("name")},
         kOneText,
         [](M m, A a) { return m.service.GetCAdESType(Wide(a, 0).c_str()); },
         {OnSuccess("type"), OnSuccess("name"), OnSuccess("detached", CopyAs::Bool), kSuccess,
          kMessage}},
        {"displayCAdESignature",
         "displayCAdESignature(strB64Sign)",
         {kS, kM},
         {1, 3, {Text}},
         [](M m, A a) { return m.service.displayCAdESignature(Wide(a, 0).c_str()); },
         {kSuccess, kMessage}},
        {"signXmlDsig",
         "signXmlDsig(XML, nCertificateIndex, attrName, attrValue, signId)",
         {kS, kM},
         {5, 5},
         [](M m, A a) {
             // The XML signer takes the page's texts as their UTF-8 bytes.
             std::string xml = ScriptText(Arg(a, 0)).toStdString();
             std::string name = ScriptText(Arg(a, 2)).toStdString();
             std::string value = ScriptText(Arg(a, 3)).toStdString();
             std::string id = ScriptText(Arg(a, 4)).toStdString();
             return m.service.SignXmlC14(xml.c_str(), Int(a, 1), name.c_str(), value.c_str(),
                                         id.c_str());
         },
         kBody},
        {"signXML",
         "signXML(nCertificateIndex, strB64Data, strCanonicalizationMethod, nAttachmentVariant, "
         "nSignatureType)",
         {kS, kM, Empty("data"), Empty("signature")},
         {5, 5, {Number, Text, Text, Number, Number}},
         [](M m, A a) {
             return m.service.SignXML(Int(a, 0), Wide(a, 1).c_str(), Wide(a, 2).c_str(), Int(a, 3),
                                      Int(a, 4));
         },
         {OnSuccess("data"), OnSuccess("signature"), kMessage, kSuccess}},
        {"sign",
         "Sign(nCertificateIdx,nAlgId,strB64Data,bCalcHash)",
         {kS, kM},
         {4, 4, {Integer, Integer, Text, Boolean}},
         [](M m, A a) {
             return m.service.Sign(Int(a, 0), Int(a, 1), Wide(a, 2).c_str(),
                                   static_cast<bool>(Arg(a, 3)));
         },
         {kSuccess, kMessage, Always("signature")}},
        {"signXmlStandard",
         "signXmlStandard(nCertificateIndex, strB64Data, strCanonicalizationMethod, "
         "nAttachmentVariant, strReferenceId, strDataUri)",
         {kS, kM, Empty("signature")},
         {4, 6, {Number, Text, Text, Number, Text, Text}},
         [](M m, A a) {
             std::wstring referenceId = OptionalText(a, 4);
             std::wstring dataUri = OptionalText(a, 5);
             const std::wstring xml = Wide(a, 1);
             return m.service.SignXmlStandard(Int(a, 0), xml.c_str(), Wide(a, 2).c_str(), Int(a, 3),
                                              referenceId.c_str(), dataUri.c_str());
         },
         {OnSuccess("signature"), kMessage, kSuccess}},
        {"verifyXmlDsig",
         "verifyXmlDsig(strB64Data, strB64DetachedData, strB64Certificate)",
         {kS, kM, {"valid", false}, {"trusted", false}, Empty("failed"), Empty("certificate")},
         {1, 3, {Text, Text, Text}},
         [](M m, A a) {
             const std::wstring xml = Wide(a, 0);
             const std::wstring data = OptionalText(a, 1);
             const std::wstring certificate = OptionalText(a, 2);
             return m.service.VerifyXmlDsig(xml.c_str(), data.c_str(), certificate.c_str());
         },
         {OnSuccess("valid", CopyAs::Bool), OnSuccess("trusted", CopyAs::Bool), OnSuccess("failed"),
          OnSuccess("certificate"), kMessage, kSuccess}},
        {"canonicalXML",
         "canonicalXML(strB64Data, strCanonicalizationMethod)",
         {kS, kM},
         {1, kAnyCount, {Text, Text}},
         [](M m, A a) {
             // Without a second argument the operation's own default method applies.
             std::wstring method = OptionalText(a, 1);
             return m.service.CanonicalXML(Wide(a, 0).c_str(),
                                           a.numArguments > 1 ? method.c_str() : nullptr);
         },
         {OnSuccess("data"), kMessage, kSuccess}},
        {"signPDF",
         "signPDF(nCertificateIndex, strB64Data) или signPDF(nCertificateIndex, strPathNameSrc, "
         "strPathNameDst)",
         {kS, kM, Empty("data")},
         {2, kAnyCount, {Number, Text, Text}},
         [](M m, A a) {
             // The count decides: data given in Base64, or a file signed into another.
             if (a.numArguments == 2)
                 return m.service.SignPDF(Int(a, 0), Wide(a, 1).c_str());
             return m.service.SignPDFFile(Int(a, 0), Wide(a, 1).c_str(), Wide(a, 2).c_str());
         },
         {kSuccess, OnSuccess("data"), kMessage}},
        {"GetSignedAttributes",
         "GetSignedAttributes(strB64Sign)",
         {kS, kM},
         kOneText,
         nullptr,
         {},
         RunGetSignedAttributes},
        {"SelectFile",
         nullptr,
         {kS, kM},
         {},
         [](M m, A a) {
             std::wstring name = IsText(Arg(a, 0)) ? Wide(a, 0) : std::wstring();
             std::wstring mask = IsText(Arg(a, 1)) ? Wide(a, 1) : std::wstring();
             return m.service.SelectFile(name.c_str(), mask.c_str());
         },
         {kSuccess, OnSuccess("path"), kMessage}},
        {"LoadFile",
         "LoadFile(strPathName)",
         {kS, kM},
         kOneText,
         [](M m, A a) { return m.service.LoadFile(Wide(a, 0).c_str()); },
         {OnSuccess("data"), kMessage, kSuccess}},
        {"pkcs7DetachData",
         "pkcs7DetachData(strB64SignedData)",
         {kS, kM, Empty("body")},
         kOneText,
         [](M m, A a) { return m.service.pkcs7DetachData(Wide(a, 0).c_str()); },
         {OnSuccess("body"), OnSuccess("data"), kMessage, kSuccess}},
        // No "message": the environment's problems come joined in "messages".
        {.name = "checkEnvironment",
         .initial = {kS, Empty("messages")},
         .run = RunCheckEnvironment},
        {.name = "getProviders", .initial = {kS, kM}, .run = RunGetProviders},
    };
    return kMethods;
}

}  // namespace mirelk
