// SPDX-License-Identifier: GPL-3.0-or-later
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

// A copy rule moving a key from the operation's result onto the script object whatever the
// outcome; the value is taken as text unless another CopyAs is given.
constexpr Copy Always(const char* key, CopyAs as = CopyAs::Text) {
    return {key, as, When::Always};
}
// The same, but applied only when the operation succeeded; When also has OnFailure, which
// getParameter uses for its message.
constexpr Copy OnSuccess(const char* key, CopyAs as = CopyAs::Text) {
    return {key, as, When::OnSuccess};
}
// Success as a boolean and message as text, both copied whatever the outcome; many rows end with
// this pair.
constexpr Copy kSuccess = Always("success", CopyAs::Bool);
constexpr Copy kMessage = Always("message");

// An initial empty text, so the key exists on the script object even when a call fails or its
// arguments are refused.
Initial Empty(const char* key) {
    return {key, juce::String()};
}

// The argument rules that several rows share.
const ArgumentRule kOneText{1, 1, {Text}};
// Each rule gives the least and most argument counts, then the kinds the leading arguments must
// have, and may add a check over all arguments; kTwoTexts wants exactly two texts.
const ArgumentRule kTwoTexts{2, 2, {Text, Text}};
// Data, index, [detached], [attributes].
const ArgumentRule kDataSigning{2, 4, {Text, Number}};
// Data, index, detached, name, description, [attributes].
const ArgumentRule kDataSigningWithParams{5, 6, {Text, Number, Boolean}};

}  // namespace

// Builds the method table once, on the first call, into a function-local static, and later calls
// return that same vector. The locals below are shared row pieces; they are rebuilt on every call,
// but only the first call's values end up in the table. A row has either an operation returning a
// result object, whose fields its copies move onto the script object, or a run function that fills
// the object itself.
const std::vector<ScriptMethod>& ScriptMethods() {
    // Success starts false, so a refused or failed call reports failure.
    const Initial kS{"success", false};
    const Initial kM = Empty("message");
    // The signing rows' copies: body only on success, message and success always.
    const std::vector<Copy> kBody = {OnSuccess("body"), kMessage, kSuccess};
    // verifySign and verifyByHash start with valid false and empty body and document texts, so
    // these keys exist even after a failed check.
    const std::vector<Initial> kVerifyInitial = {kS,
                                                 {"valid", false},
                                                 kM,
                                                 Empty("body"),
                                                 Empty("documentName"),
                                                 Empty("documentDescription")};
    // Valid, body and document fields move only on success; message and success always.
    const std::vector<Copy> kVerifyCopies = {
        OnSuccess("valid", CopyAs::Bool), OnSuccess("body"), OnSuccess("documentName"),
        OnSuccess("documentDescription"), kMessage,          kSuccess};
    // The two store flags arrive as booleans and only on success.
    const std::vector<Copy> kImportCopies = {OnSuccess("keyPairStore", CopyAs::Bool),
                                             OnSuccess("userStore", CopyAs::Bool), kMessage,
                                             kSuccess};
    // Shared by importCert and importCertificate, whose rows differ only in their name.
    auto import = [](M m, A a) { return m.service.ImportCertificate(Wide(a, 0).c_str()); };

    // getParameter's copies take value and success only on success and message only on failure, so
    // a failed read keeps success false and a successful one keeps an empty message.
    // selectCertificate starts Index at -1 and copies its certificate fields whatever the outcome.
    static const std::vector<ScriptMethod> kMethods = {
        {.name = "getVersion", .run = GetVersionText},
        {.name = "getCertificateInfo",
         .usage = "getCertificateInfo(nCertificateIndex)",
         .initial = {kS, kM},
         .arguments = {1, 1, {Number}},
         .operation = [](M m, A a) { return m.service.GetCertificateInfo(Int(a, 0)); },
         .copies = {kSuccess, OnSuccess("Algorithm", CopyAs::Int), OnSuccess("Index", CopyAs::Int),
                    OnSuccess("count", CopyAs::Int), OnSuccess("Certificate"), OnSuccess("EndDate"),
                    OnSuccess("Issuer"), OnSuccess("SerialNumber"), OnSuccess("StartDate"),
                    OnSuccess("Subject"), kMessage}},
        {.name = "getCertificatesCount", .run = GetCertificatesCountValue},
        {.name = "updateCertificateList",
         .initial = {kS},
         .operation = [](M m, A) { return m.service.UpdateCertificateList(); },
         .copies = {kSuccess}},
        {.name = "haveGostCrypto", .run = HaveGostCryptoValue},
        {.name = "getParameter",
         .usage = "getParameter(strParameter)",
         .initial = {kS, Empty("value"), kM},
         .arguments = kOneText,
         .operation = [](M m, A a) { return m.service.getParameter(Wide(a, 0).c_str()); },
         .copies = {OnSuccess("value"),
                    OnSuccess("success", CopyAs::Bool),
                    {"message", CopyAs::Text, When::OnFailure}}},
        {.name = "setParameter",
         .usage = "setParameter(strParameter, strValue)",
         .initial = {kS, kM},
         .arguments = kTwoTexts,
         .operation = SetParameterLogged,
         .copies = {kSuccess, kMessage}},
        {.name = "setPINCode",
         .usage = "setPINCode(strPINcode)",
         .initial = {kS},
         .arguments = kOneText,
         .operation = [](M m, A a) { return m.service.SetPINCode(Wide(a, 0).c_str()); },
         .copies = {kMessage, kSuccess}},
        {.name = "signDataCryptoAPI",
         .usage = "signDataCryptoAPI(strB64Data, nCertificateIndex, blDetached, strAttributes)",
         .initial = {kS, kM},
         .arguments = kDataSigning,
         .operation =
             [](M m, A a) {
                 // Index and detached flag arrive through Int and DetachedArg; the attributes,
                 // which kDataSigning lets a script leave off, are read with OptionalText.
                 return m.service.SignData(Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2),
                                           OptionalText(a, 3).c_str());
             },
         .copies = kBody},
        {.name = "verifySign",
         .usage = "verifySign(strB64Sign, strB64Data)",
         .initial = kVerifyInitial,
         .arguments = kTwoTexts,
         .operation =
             [](M m, A a) {
                 // verifySign and verifyByHash share initial values, rule and copies, and differ
                 // only in this last argument to Verify: false here, true there.
                 return m.service.Verify(Wide(a, 0).c_str(), Wide(a, 1).c_str(), false);
             },
         .copies = kVerifyCopies},
        {.name = "verifyByHash",
         .usage = "verifyByHash(strB64Sign, strB64Hash)",
         .initial = kVerifyInitial,
         .arguments = kTwoTexts,
         .operation =
             [](M m, A a) {
                 return m.service.Verify(Wide(a, 0).c_str(), Wide(a, 1).c_str(), true);
             },
         .copies = kVerifyCopies},
        {.name = "selectCertificate",
         .usage = "selectCertificate()",
         .initial = {kS, kM, {"Index", -1}},
         .arguments = {0, 0},
         .operation = [](M m, A) { return m.service.SelectCertificateUI(); },
         .copies = {kSuccess, kMessage, Always("Index", CopyAs::Int), Always("Certificate"),
                    Always("EndDate"), Always("Issuer"), Always("SerialNumber"),
                    Always("StartDate"), Always("Subject")}},
        {.name = "certificateRequest",
         .usage = "certificateRequest(subject, extensions, providers)",
         .initial = {kS, kM},
         .arguments = {3, 3, {Text, Text, Text}},
         .run = RunCertificateRequest},
        // Two names of one method; importCert answers importCertificate's usage text.
        {.name = "importCert",
         .usage = "importCertificate(strB64Certificate)",
         .initial = {kS, kM},
         .arguments = kOneText,
         .operation = import,
         .copies = kImportCopies},
        {.name = "importCertificate",
         .usage = "importCertificate(strB64Certificate)",
         .initial = {kS, kM},
         .arguments = kOneText,
         .operation = import,
         .copies = kImportCopies},
        {.name = "hashData",
         .usage = "hashData(strB64Data)",
         .initial = {kS, kM},
         .arguments = {1, kAnyCount, {Text}},
         .operation =
             [](M m, A a) {
                 // The algorithm comes from a second argument only when one is given and IsInteger
                 // accepts it, otherwise it is 1: hashData(d) uses 1, hashData(d, 3) uses 3.
                 // Arguments past the second are accepted and ignored.
                 int algorithm = a.numArguments > 1 && IsInteger(Arg(a, 1)) ? Int(a, 1) : 1;
                 // Unlike the signing rows, body is copied whatever the outcome.
                 return m.service.HashData(Wide(a, 0).c_str(), algorithm);
             },
         .copies = {Always("body"), kMessage, kSuccess}},
        {.name = "signDataCryptoAPIwP",
         .usage = "signDataCryptoAPIwP(strB64Data, nCertificateIndex, blDetached, strDocName, "
                  "strDocDescription, strAttributes)",
         .initial = {kS, kM},
         .arguments = kDataSigningWithParams,
         .operation =
             [](M m, A a) {
                 // Document name and description are required here; only the attributes in sixth
                 // place may be omitted.
                 return m.service.SignDataWithParams(
                     Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2), Wide(a, 3).c_str(),
                     Wide(a, 4).c_str(), OptionalText(a, 5).c_str());
             },
         .copies = kBody},
        {.name = "getCapicomDocumentName",
         .usage = "getCapicomDocumentName(strB64Sign)",
         .initial = {kS, kM, Empty("documentName")},
         .arguments = kOneText,
         .operation = [](M m, A a) { return m.service.GetCapicomDocumentName(Wide(a, 0).c_str()); },
         .copies = {OnSuccess("documentName"), kSuccess, kMessage}},
        {.name = "getCapicomDocumentDescription",
         .usage = "getCapicomDocumentDescription(strB64Sign)",
         .initial = {kS, kM, Empty("documentDescription")},
         .arguments = kOneText,
         .operation =
             [](M m, A a) { return m.service.GetCapicomDocumentDescription(Wide(a, 0).c_str()); },
         .copies = {OnSuccess("documentDescription"), kSuccess, kMessage}},
        {.name = "signHash",
         .usage = "signHash(nCertificateIndex, strB64Hash, nAlgType, nSignType, strTspUrl, "
                  "strAttributes)",
         .initial = {kS, kM},
         .arguments =  // The time-stamp address must be a text for sign type 93 only.
         {5,
          6,
          {Number, Text, Number, Number},
          [](A a) { return Int(a, 3) != 93 || IsText(Arg(a, 4)); }},
         .operation =
             [](M m, A a) {
                 // The rule's check reads the sign type with Int from the fourth value:
                 // signHash(0, h, 1, 93, 5) is refused, while signHash(0, h, 1, 2, 5) passes and
                 // its fifth value still goes through Wide.
                 return m.service.SignHash(Int(a, 0), Wide(a, 1).c_str(), Int(a, 2), Int(a, 3),
                                           Wide(a, 4).c_str(), OptionalText(a, 5).c_str());
             },
         .copies = kBody},
        {.name = "signConvertCreateContext",
         .usage = "signConvertCreateContext(strB64Sign, strB64data)",
         .initial = {kS, kM, Empty("body")},
         .arguments = {2, 2, {}, [](A a) { return IsText(Arg(a, 0)) || IsText(Arg(a, 1)); }},
         .operation =
             [](M m, A a) {
                 // The rule checks no kinds; it only asks that at least one of the two values be a
                 // text, and both go through Wide.
                 return m.service.pkcs7AttachData(Wide(a, 0).c_str(), Wide(a, 1).c_str());
             },
         .copies = kBody},
        {.name = "signDataCAdESBES",
         .usage = "signDataCAdESBES(strB64Data, nCertificateIndex, blDetached, strAttributes)",
         .initial = {kS, kM},
         .arguments = kDataSigning,
         .operation =
             [](M m, A a) {
                 // Same argument shape and copies as signDataCryptoAPI, under kDataSigning.
                 return m.service.SignDataCAdES_BES(Wide(a, 0).c_str(), Int(a, 1),
                                                    DetachedArg(a, 2), OptionalText(a, 3).c_str());
             },
         .copies = kBody},
        {.name = "signDataCAdESBESwithParams",
         .usage =
             "signDataCAdESBESwithParams(strB64Data, nCertificateIndex, blDetached, strDocName, "
             "strDocDescription, strAttributes)",
         .initial = {kS, kM},
         .arguments = kDataSigningWithParams,
         .operation =
             [](M m, A a) {
                 // Same shape as signDataCryptoAPIwP: five required arguments and optional
                 // attributes.
                 return m.service.SignDataCAdES_BESwithParams(
                     Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2), Wide(a, 3).c_str(),
                     Wide(a, 4).c_str(), OptionalText(a, 5).c_str());
             },
         .copies = kBody},
        {.name = "signDataCAdESXLT1",
         .usage = "signDataCAdESXLT1(strB64Data, nCertificateIndex, blDetached, strTspUrl, "
                  "strAttributes)",
         .initial = {kS, kM},
         .arguments = {4, 5, {Any, Number, Boolean, Text}},
         .operation =
             [](M m, A a) {
                 // The data's kind is Any, so only index, flag and time-stamp address are checked;
                 // the attributes in fifth place are optional.
                 return m.service.SignDataCAdES_XLT1(Wide(a, 0).c_str(), Int(a, 1),
                                                     DetachedArg(a, 2), Wide(a, 3).c_str(),
                                                     OptionalText(a, 4).c_str());
             },
         .copies = kBody},
        {.name = "signDataCAdESXLT1withParams",
         .usage =
             "signDataCAdESXLT1withParams(strB64Data, nCertificateIndex, blDetached, strTspUrl, "
             "strDocName, strDocDescription, strAttributes)",
         .initial = {kS, kM},
         .arguments = {6, 7, {Any, Number, Boolean, Text, Text, Text}},
         .operation =
             [](M m, A a) {
                 // Seven places, of which only the attributes may be left off; the data again goes
                 // unchecked by kind.
                 return m.service.SignDataCAdES_XLT1withParams(
                     Wide(a, 0).c_str(), Int(a, 1), DetachedArg(a, 2), Wide(a, 3).c_str(),
                     Wide(a, 4).c_str(), Wide(a, 5).c_str(), OptionalText(a, 6).c_str());
             },
         .copies = kBody},
        {.name = "enchanceCAdESBES",
         .usage = "enchanceCAdESBES(strB64Sign, strTspUrl, blVerifySigner)",
         .initial = {kS, kM},
         .arguments = {2, 3, {Text, Text, Flag}},
         .operation =
             [](M m, A a) {
                 // Without a third argument the signer check gets 1; given, the value is read with
                 // Int, so enchanceCAdESBES(s, url, 0) passes 0.
                 int verifySigner = a.numArguments == 3 ? Int(a, 2) : 1;
                 return m.service.EnchanceCAdES_BES(Wide(a, 0).c_str(), Wide(a, 1).c_str(),
                                                    verifySigner);
             },
         .copies = kBody},
        {.name = "getCAdESType",
         .usage = "getCAdESType(strB64Sign)",
         .initial = {kS, kM, Empty("type"), Empty("name")},
         .arguments = kOneText,
         .operation = [](M m, A a) { return m.service.GetCAdESType(Wide(a, 0).c_str()); },
         .copies = {OnSuccess("type"), OnSuccess("name"), OnSuccess("detached", CopyAs::Bool),
                    kSuccess, kMessage}},
        {.name = "displayCAdESignature",
         .usage = "displayCAdESignature(strB64Sign)",
         .initial = {kS, kM},
         .arguments = {1, 3, {Text}},
         .operation = [](M m, A a) { return m.service.displayCAdESignature(Wide(a, 0).c_str()); },
         .copies = {kSuccess, kMessage}},
        {.name = "signXmlDsig",
         .usage = "signXmlDsig(XML, nCertificateIndex, attrName, attrValue, signId)",
         .initial = {kS, kM},
         .arguments = {5, 5},
         .operation =
             [](M m, A a) {
                 // The XML signer takes the page's texts as their UTF-8 bytes.
                 std::string xml = ScriptText(Arg(a, 0)).toStdString();
                 std::string name = ScriptText(Arg(a, 2)).toStdString();
                 std::string value = ScriptText(Arg(a, 3)).toStdString();
                 std::string id = ScriptText(Arg(a, 4)).toStdString();
                 // Only c_str pointers are passed, so the four strings live in locals until
                 // SignXmlC14 returns; the rule wants exactly five values of any kind, and the
                 // index is read with Int.
                 return m.service.SignXmlC14(xml.c_str(), Int(a, 1), name.c_str(), value.c_str(),
                                             id.c_str());
             },
         .copies = kBody},
        {.name = "signXML",
         .usage = "signXML(nCertificateIndex, strB64Data, strCanonicalizationMethod, "
                  "nAttachmentVariant, "
                  "nSignatureType)",
         .initial = {kS, kM, Empty("data"), Empty("signature")},
         .arguments = {5, 5, {Number, Text, Text, Number, Number}},
         .operation =
             [](M m, A a) {
                 // Every place is checked by kind; data and signature are copied only on success.
                 return m.service.SignXML(Int(a, 0), Wide(a, 1).c_str(), Wide(a, 2).c_str(),
                                          Int(a, 3), Int(a, 4));
             },
         .copies = {OnSuccess("data"), OnSuccess("signature"), kMessage, kSuccess}},
        {.name = "sign",
         .usage = "Sign(nCertificateIdx,nAlgId,strB64Data,bCalcHash)",
         .initial = {kS, kM},
         .arguments = {4, 4, {Integer, Integer, Text, Boolean}},
         .operation =
             [](M m, A a) {
                 // The fourth value goes through juce::var's bool conversion; signature is copied
                 // whatever the outcome, and the usage text reads "Sign" while the row's name is
                 // "sign".
                 return m.service.Sign(Int(a, 0), Int(a, 1), Wide(a, 2).c_str(),
                                       static_cast<bool>(Arg(a, 3)));
             },
         .copies = {kSuccess, kMessage, Always("signature")}},
        {.name = "signXmlStandard",
         .usage = "signXmlStandard(nCertificateIndex, strB64Data, strCanonicalizationMethod, "
                  "nAttachmentVariant, strReferenceId, strDataUri)",
         .initial = {kS, kM, Empty("signature")},
         .arguments = {4, 6, {Number, Text, Text, Number, Text, Text}},
         .operation =
             [](M m, A a) {
                 // The texts sit in locals so the pointers passed stay valid through the call;
                 // reference id and data address may be left off, since the rule takes four to six
                 // values.
                 std::wstring referenceId = OptionalText(a, 4);
                 std::wstring dataUri = OptionalText(a, 5);
                 const std::wstring xml = Wide(a, 1);
                 return m.service.SignXmlStandard(Int(a, 0), xml.c_str(), Wide(a, 2).c_str(),
                                                  Int(a, 3), referenceId.c_str(), dataUri.c_str());
             },
         .copies = {OnSuccess("signature"), kMessage, kSuccess}},
        {.name = "verifyXmlDsig",
         .usage = "verifyXmlDsig(strB64Data, strB64DetachedData, strB64Certificate)",
         .initial =
             {kS, kM, {"valid", false}, {"trusted", false}, Empty("failed"), Empty("certificate")},
         .arguments = {1, 3, {Text, Text, Text}},
         .operation =
             [](M m, A a) {
                 // Only the signed data is required; the detached data and certificate are
                 // optional, and valid, trusted, failed and certificate replace their initial
                 // values only on success.
                 const std::wstring xml = Wide(a, 0);
                 const std::wstring data = OptionalText(a, 1);
                 const std::wstring certificate = OptionalText(a, 2);
                 return m.service.VerifyXmlDsig(xml.c_str(), data.c_str(), certificate.c_str());
             },
         .copies = {OnSuccess("valid", CopyAs::Bool), OnSuccess("trusted", CopyAs::Bool),
                    OnSuccess("failed"), OnSuccess("certificate"), kMessage, kSuccess}},
        {.name = "canonicalXML",
         .usage = "canonicalXML(strB64Data, strCanonicalizationMethod)",
         .initial = {kS, kM},
         .arguments = {1, kAnyCount, {Text, Text}},
         .operation =
             [](M m, A a) {
                 // Without a second argument the operation's own default method applies.
                 std::wstring method = OptionalText(a, 1);
                 // method is declared before the call so the pointer taken from it stays valid;
                 // arguments past the second are accepted and ignored.
                 return m.service.CanonicalXML(Wide(a, 0).c_str(),
                                               a.numArguments > 1 ? method.c_str() : nullptr);
             },
         .copies = {OnSuccess("data"), kMessage, kSuccess}},
        {.name = "signPDF",
         .usage = "signPDF(nCertificateIndex, strB64Data) или signPDF(nCertificateIndex, "
                  "strPathNameSrc, "
                  "strPathNameDst)",
         .initial = {kS, kM, Empty("data")},
         .arguments = {2, kAnyCount, {Number, Text, Text}},
         .operation =
             [](M m, A a) {
                 // The count decides: data given in Base64, or a file signed into another.
                 if (a.numArguments == 2)
                     return m.service.SignPDF(Int(a, 0), Wide(a, 1).c_str());
                 // Three or more values go to SignPDFFile, which uses only the first three, since
                 // the rule allows any count from two.
                 return m.service.SignPDFFile(Int(a, 0), Wide(a, 1).c_str(), Wide(a, 2).c_str());
             },
         .copies = {kSuccess, OnSuccess("data"), kMessage}},
        {.name = "GetSignedAttributes",
         .usage = "GetSignedAttributes(strB64Sign)",
         .initial = {kS, kM},
         .arguments = kOneText,
         .run = RunGetSignedAttributes},
        {.name = "SelectFile",
         .initial = {kS, kM},
         .operation =
             [](M m, A a) {
                 // The row has no usage text or argument rule; a value that is not a text in
                 // either of the first two places is replaced by the empty text.
                 std::wstring name = IsText(Arg(a, 0)) ? Wide(a, 0) : std::wstring();
                 std::wstring mask = IsText(Arg(a, 1)) ? Wide(a, 1) : std::wstring();
                 // The chosen path is copied only on success.
                 return m.service.SelectFile(name.c_str(), mask.c_str());
             },
         .copies = {kSuccess, OnSuccess("path"), kMessage}},
        {.name = "LoadFile",
         .usage = "LoadFile(strPathName)",
         .initial = {kS, kM},
         .arguments = kOneText,
         .operation = [](M m, A a) { return m.service.LoadFile(Wide(a, 0).c_str()); },
         .copies = {OnSuccess("data"), kMessage, kSuccess}},
        {.name = "pkcs7DetachData",
         .usage = "pkcs7DetachData(strB64SignedData)",
         .initial = {kS, kM, Empty("body")},
         .arguments = kOneText,
         .operation = [](M m, A a) { return m.service.pkcs7DetachData(Wide(a, 0).c_str()); },
         .copies = {OnSuccess("body"), OnSuccess("data"), kMessage, kSuccess}},
        // No "message": the environment's problems come joined in "messages".
        {.name = "checkEnvironment",
         .initial = {kS, Empty("messages")},
         .run = RunCheckEnvironment},
        {.name = "getProviders", .initial = {kS, kM}, .run = RunGetProviders},
    };
    // A reference to the static table, valid for the rest of the program.
    return kMethods;
}

}  // namespace mirelk
