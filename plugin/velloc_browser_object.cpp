#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "foundation/json_value.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/strings.h"
#include "plugin/cj_array_object.h"
#include "plugin/script_values.h"
#include "plugin/velloc.h"
#include "signing/velloc_impl.h"

namespace {

using Args = juce::var::NativeFunctionArgs;

// An argument position the page did not pass is never read: it reads as void.
const juce::var& Arg(const Args& args, int index) {
    static const juce::var absent;
    return index < args.numArguments ? args.arguments[index] : absent;
}

juce::String Usage(const char* method, const char* call) {
    return juce::String::fromUTF8(method) +
           juce::String::fromUTF8(" error: Не корректный вызов функции, должен быть: ") +
           juce::String::fromUTF8(call);
}

// As many provider identifiers as a host request's array may hold within its value bound
// (100,000 values, the array one of them).
constexpr std::size_t kMaxProviders = 99999;

enum class Kind { Bool, Int, Text };
enum class When { Always, OnSuccess, OnFailure };

// One key copied from the operation's result into the script result object.
struct Copy {
    const char* key;
    Kind kind;
    When when;
};

constexpr Copy Always(const char* key, Kind kind = Kind::Text) {
    return {key, kind, When::Always};
}
constexpr Copy OnSuccess(const char* key, Kind kind = Kind::Text) {
    return {key, kind, When::OnSuccess};
}
const Copy kSuccess = Always("success", Kind::Bool);
const Copy kMessage = Always("message");

struct Initial {
    const char* key;
    juce::var value;
};

const Initial kS{"success", false};
const Initial kM{"message", juce::String()};

void CopyKey(juce::DynamicObject& target, const CResultObject& result, const Copy& copy) {
    bool success = result.IsSuccess();
    if ((copy.when == When::OnSuccess && !success) || (copy.when == When::OnFailure && success))
        return;
    juce::Identifier key(copy.key);
    if (copy.kind == Kind::Bool)
        target.setProperty(key,
                           std::string(copy.key) == "success" ? success : result.GetBool(copy.key));
    else if (copy.kind == Kind::Int)
        target.setProperty(key, result.GetInt(copy.key));
    else
        target.setProperty(key, FromWide(result.GetString(copy.key)));
}

// The method call pattern: initial properties, the argument test, the operation (whose lambda
// also converts the arguments), the key copies; an exception leaves the object as filled so far.
juce::var RunPattern(std::initializer_list<Initial> initial, bool fits, const juce::String& usage,
                     const std::function<CResultObject*()>& operation,
                     std::initializer_list<Copy> copies) {
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    for (const Initial& entry : initial)
        object->setProperty(entry.key, entry.value);
    if (!fits) {
        object->setProperty("message", usage);
        return juce::var(object.get());
    }
    try {
        std::unique_ptr<CResultObject> result(operation());
        if (result)
            for (const Copy& copy : copies)
                CopyKey(*object, *result, copy);
    } catch (...) {
    }
    return juce::var(object.get());
}

const std::initializer_list<Copy> kBodyCopies = {OnSuccess("body"), kMessage, kSuccess};

}  // namespace

Velloc::VellocBrowserObject::VellocBrowserObject() {
    m_pLog = new CLog("Mirelk");
    using Member = juce::var (VellocBrowserObject::*)(const Args&);
    static const std::pair<const char*, Member> kMethods[] = {
        {"getVersion", &VellocBrowserObject::getVersion},
        {"getCertificateInfo", &VellocBrowserObject::getCertificateInfo},
        {"getCertificatesCount", &VellocBrowserObject::getCertificatesCount},
        {"updateCertificateList", &VellocBrowserObject::updateCertificateList},
        {"haveGostCrypto", &VellocBrowserObject::haveGostCrypto},
        {"getParameter", &VellocBrowserObject::getParameter},
        {"setParameter", &VellocBrowserObject::setParameter},
        {"setPINCode", &VellocBrowserObject::setPINCode},
        {"signDataCryptoAPI", &VellocBrowserObject::signDataCryptoAPI},
        {"verifySign", &VellocBrowserObject::verifySign},
        {"verifyByHash", &VellocBrowserObject::verifyByHash},
        {"selectCertificate", &VellocBrowserObject::selectCertificate},
        {"certificateRequest", &VellocBrowserObject::CertificateRequest},
        {"importCert", &VellocBrowserObject::importCertificate},
        {"importCertificate", &VellocBrowserObject::importCertificate},
        {"hashData", &VellocBrowserObject::hashData},
        {"signDataCryptoAPIwP", &VellocBrowserObject::signDataCryptoAPIwP},
        {"getCapicomDocumentName", &VellocBrowserObject::getCapicomDocumentName},
        {"getCapicomDocumentDescription", &VellocBrowserObject::getCapicomDocumentDescription},
        {"signHash", &VellocBrowserObject::signHash},
        {"signConvertCreateContext", &VellocBrowserObject::signConvertCreateContext},
        {"signDataCAdESBES", &VellocBrowserObject::signDataCAdESBES},
        {"signDataCAdESBESwithParams", &VellocBrowserObject::signDataCAdESBESwithParams},
        {"signDataCAdESXLT1", &VellocBrowserObject::signDataCAdESXLT1},
        {"signDataCAdESXLT1withParams", &VellocBrowserObject::signDataCAdESXLT1withParams},
        {"enchanceCAdESBES", &VellocBrowserObject::enchanceCAdESBES},
        {"getCAdESType", &VellocBrowserObject::getCAdESType},
        {"displayCAdESignature", &VellocBrowserObject::displayCAdESignature},
        {"signXmlDsig", &VellocBrowserObject::signXmlDsig},
        {"signXML", &VellocBrowserObject::signXML},
        {"sign", &VellocBrowserObject::sign},
        {"canonicalXML", &VellocBrowserObject::canonicalXML},
        {"signPDF", &VellocBrowserObject::signPDF},
        {"GetSignedAttributes", &VellocBrowserObject::GetSignedAttributes},
        {"SelectFile", &VellocBrowserObject::SelectFile},
        {"LoadFile", &VellocBrowserObject::LoadFile},
        {"pkcs7DetachData", &VellocBrowserObject::pkcs7DetachData},
        {"checkEnvironment", &VellocBrowserObject::checkEnvironment},
        {"getProviders", &VellocBrowserObject::getProviders},
    };
    for (const auto& [name, member] : kMethods)
        setMethod(name,
                  [this, member = member](const Args& args) { return (this->*member)(args); });
    try {
        m_pImpl = new CVellocImpl(m_pLog);
    } catch (...) {
        delete m_pLog;
        m_pLog = nullptr;
        throw;
    }
    delete m_pImpl->UpdateCertificateList();
}

Velloc::VellocBrowserObject::~VellocBrowserObject() {
    delete m_pImpl;
    if (m_pLog)
        m_pLog->Stop();
    delete m_pLog;
    clear();
}

void Velloc::VellocBrowserObject::Log(int level, const char* source, const std::string& ansiText) {
    if (m_pLog)
        m_pLog->Write(level, source, ansiText.c_str());
}

juce::var Velloc::VellocBrowserObject::getVersion(const Args&) {
    try {
        std::unique_ptr<CResultObject> result(m_pImpl->getVersion());
        return FromWide(result->GetString("version"));
    } catch (...) {
        return juce::String();
    }
}

juce::var Velloc::VellocBrowserObject::getCertificateInfo(const Args& a) {
    return RunPattern({kS, kM}, a.numArguments == 1 && IsNumber(Arg(a, 0)),
                      Usage("getCertificateInfo", "getCertificateInfo(nCertificateIndex)"),
                      [&] { return m_pImpl->GetCertificateInfo(ToInt32(Arg(a, 0))); },
                      {kSuccess, OnSuccess("Algorithm", Kind::Int), OnSuccess("Index", Kind::Int),
                       OnSuccess("count", Kind::Int), OnSuccess("Certificate"),
                       OnSuccess("EndDate"), OnSuccess("Issuer"), OnSuccess("SerialNumber"),
                       OnSuccess("StartDate"), OnSuccess("Subject"), kMessage});
}

juce::var Velloc::VellocBrowserObject::getCertificatesCount(const Args&) {
    try {
        return m_pImpl->GetCertificatesCount();
    } catch (...) {
        return 0;
    }
}

juce::var Velloc::VellocBrowserObject::updateCertificateList(const Args&) {
    return RunPattern({kS}, true, {}, [&] { return m_pImpl->UpdateCertificateList(); }, {kSuccess});
}

juce::var Velloc::VellocBrowserObject::haveGostCrypto(const Args&) {
    try {
        std::unique_ptr<CResultObject> result(m_pImpl->haveGostCrypto());
        return result->GetString("hasprovider") == L"1";
    } catch (...) {
        return false;
    }
}

juce::var Velloc::VellocBrowserObject::getParameter(const Args& a) {
    return RunPattern({kS, {"value", juce::String()}, kM}, a.numArguments == 1 && IsText(Arg(a, 0)),
                      Usage("getParameter", "getParameter(strParameter)"),
                      [&] { return m_pImpl->getParameter(ToWide(Arg(a, 0)).c_str()); },
                      {OnSuccess("value"),
                       OnSuccess("success", Kind::Bool),
                       {"message", Kind::Text, When::OnFailure}});
}

juce::var Velloc::VellocBrowserObject::setParameter(const Args& a) {
    const char* source = "VellocBrowserObject::setParameter";
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    object->setProperty("success", false);
    object->setProperty("message", juce::String());
    if (a.numArguments != 2 || !IsText(Arg(a, 0)) || !IsText(Arg(a, 1))) {
        object->setProperty("message",
                            Usage("setParameter", "setParameter(strParameter, strValue)"));
        return juce::var(object.get());
    }
    try {
        std::unique_ptr<CResultObject> result(
            m_pImpl->setParameter(ToWide(Arg(a, 0)).c_str(), ToWide(Arg(a, 1)).c_str()));
        Log(kLogInfo, source, AnsiFromUtf8("Установка параметра завершена"));
        bool success = result->IsSuccess();
        object->setProperty("success", success);
        Log(kLogInfo, source, "Success " + AnsiFromUtf8(success ? "да" : "нет"));
        std::wstring message = result->GetString("message");
        object->setProperty("message", FromWide(message));
        Log(kLogInfo, source, "Message " + StdWideToAnsi(message));
    } catch (...) {
    }
    return juce::var(object.get());
}

juce::var Velloc::VellocBrowserObject::setPINCode(const Args& a) {
    return RunPattern({kS}, a.numArguments == 1 && IsText(Arg(a, 0)),
                      Usage("setPINCode", "setPINCode(strPINcode)"),
                      [&] { return m_pImpl->SetPINCode(ToWide(Arg(a, 0)).c_str()); },
                      {kMessage, kSuccess});
}

namespace {

// The arguments of the four-argument data signing methods: data, index, [detached], [attributes].
bool FitsDataSigning(const Args& a) {
    return a.numArguments >= 2 && a.numArguments <= 4 && IsText(Arg(a, 0)) && IsNumber(Arg(a, 1));
}
bool DetachedArg(const Args& a, int index) {
    return index < a.numArguments && IsBoolean(Arg(a, index)) && static_cast<bool>(Arg(a, index));
}
std::wstring OptionalText(const Args& a, int index) {
    return index < a.numArguments ? ToWide(Arg(a, index)) : std::wstring();
}
// The six-argument forms: data, index, detached, name, description, [attributes].
bool FitsDataSigningWithParams(const Args& a) {
    return (a.numArguments == 5 || a.numArguments == 6) && IsText(Arg(a, 0)) &&
           IsNumber(Arg(a, 1)) && IsBoolean(Arg(a, 2));
}

}  // namespace

juce::var Velloc::VellocBrowserObject::signDataCryptoAPI(const Args& a) {
    return RunPattern(
        {kS, kM}, FitsDataSigning(a),
        Usage("signDataCryptoAPI",
              "signDataCryptoAPI(strB64Data, nCertificateIndex, blDetached, strAttributes)"),
        [&] {
            return m_pImpl->SignData(ToWide(Arg(a, 0)).c_str(), ToInt32(Arg(a, 1)),
                                     DetachedArg(a, 2), OptionalText(a, 3).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::Verify(const Args& a, bool byHash, const char* usage) {
    const char* method = byHash ? "verifyByHash" : "verifySign";
    return RunPattern(
        {kS,
         {"valid", false},
         kM,
         {"body", juce::String()},
         {"documentName", juce::String()},
         {"documentDescription", juce::String()}},
        a.numArguments == 2 && IsText(Arg(a, 0)) && IsText(Arg(a, 1)), Usage(method, usage),
        [&] {
            return m_pImpl->Verify(ToWide(Arg(a, 0)).c_str(), ToWide(Arg(a, 1)).c_str(), byHash);
        },
        {OnSuccess("valid", Kind::Bool), OnSuccess("body"), OnSuccess("documentName"),
         OnSuccess("documentDescription"), kMessage, kSuccess});
}

juce::var Velloc::VellocBrowserObject::verifySign(const Args& a) {
    return Verify(a, false, "verifySign(strB64Sign, strB64Data)");
}

juce::var Velloc::VellocBrowserObject::verifyByHash(const Args& a) {
    return Verify(a, true, "verifyByHash(strB64Sign, strB64Hash)");
}

juce::var Velloc::VellocBrowserObject::selectCertificate(const Args& a) {
    return RunPattern(
        {kS, kM, {"Index", -1}}, a.numArguments == 0,
        Usage("selectCertificate", "selectCertificate()"),
        [&] { return m_pImpl->SelectCertificateUI(); },
        {kSuccess, kMessage, Always("Index", Kind::Int), Always("Certificate"), Always("EndDate"),
         Always("Issuer"), Always("SerialNumber"), Always("StartDate"), Always("Subject")});
}

juce::var Velloc::VellocBrowserObject::CertificateRequest(const Args& a) {
    const char* source = "VellocBrowserObject::CertificateRequest";
    Log(kLogInfo, source,
        AnsiFromUtf8("Начало выполнения функции генерации запроса на сертификат"));
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    object->setProperty("success", false);
    object->setProperty("message", juce::String());
    if (a.numArguments != 3 || !IsText(Arg(a, 0)) || !IsText(Arg(a, 1)) || !IsText(Arg(a, 2))) {
        Log(kLogError, source,
            AnsiFromUtf8("Не корректный вызов функции, должен быть: certificateRequest(subject, "
                         "extensions, providers)"));
        object->setProperty("message", Usage("certificateRequest",
                                             "certificateRequest(subject, extensions, providers)"));
        return juce::var(object.get());
    }
    try {
        std::string subject = StdWideToAnsi(ToWide(Arg(a, 0)));
        std::string extensions = ScriptText(Arg(a, 1)).toStdString();
        std::string providers = StdWideToAnsi(ToWide(Arg(a, 2)));
        Log(kLogInfo, source,
            AnsiFromUtf8("Параметры: Subject {") + subject + "} Extensions {" + extensions +
                AnsiFromUtf8("} Провайдеры: {") + providers + "}");
        std::vector<int> list;
        if (!providers.empty()) {
            std::size_t start = 0;
            while (true) {
                if (list.size() == kMaxProviders) {
                    list.clear();  // more than a host request may carry: no provider
                    break;
                }
                std::size_t end = providers.find(';', start);
                std::string piece = providers.substr(
                    start, end == std::string::npos ? std::string::npos : end - start);
                if (!piece.empty() && IsDigitString(piece)) {
                    long value = std::strtol(piece.c_str(), nullptr, 10);
                    if (value > 0x7FFFFFFF || value < 0)
                        value = 0x7FFFFFFF;
                    list.push_back(static_cast<int>(value));
                }
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
        }
        for (int id : list) {
            char line[64];
            std::snprintf(line, sizeof line, AnsiFromUtf8("Провайдер %d Идентификатор %d").c_str(),
                          1, id);
            Log(kLogTrace, source, line);
        }
        Log(kLogTrace, source,
            AnsiFromUtf8("Вызов функции CertificateRequest из обработчика запросов"));
        std::unique_ptr<CResultObject> result(
            m_pImpl->CertificateRequest(StdAnsiToWide(subject).c_str(), extensions.c_str(), list));
        if (result->IsSuccess()) {
            Log(kLogTrace, source, AnsiFromUtf8("Выполнение завершено успешно. разбор результата"));
            for (const char* key : {"body", "containerid", "containername", "containertype"})
                object->setProperty(key, FromWide(result->GetString(key)));
        }
        object->setProperty("message", FromWide(result->GetString("message")));
        object->setProperty("success", result->IsSuccess());
    } catch (...) {
        Log(kLogError, source, AnsiFromUtf8("Неопознанная ошибка при выполнении запроса"));
    }
    return juce::var(object.get());
}

juce::var Velloc::VellocBrowserObject::importCertificate(const Args& a) {
    return RunPattern({kS, kM}, a.numArguments == 1 && IsText(Arg(a, 0)),
                      Usage("importCertificate", "importCertificate(strB64Certificate)"),
                      [&] { return m_pImpl->ImportCertificate(ToWide(Arg(a, 0)).c_str()); },
                      {OnSuccess("keyPairStore", Kind::Bool), OnSuccess("userStore", Kind::Bool),
                       kMessage, kSuccess});
}

juce::var Velloc::VellocBrowserObject::hashData(const Args& a) {
    return RunPattern({kS, kM}, a.numArguments >= 1 && IsText(Arg(a, 0)),
                      Usage("hashData", "hashData(strB64Data)"),
                      [&] {
                          int algorithm =
                              a.numArguments > 1 && IsInteger(Arg(a, 1)) ? ToInt32(Arg(a, 1)) : 1;
                          return m_pImpl->HashData(ToWide(Arg(a, 0)).c_str(), algorithm);
                      },
                      {Always("body"), kMessage, kSuccess});
}

juce::var Velloc::VellocBrowserObject::signDataCryptoAPIwP(const Args& a) {
    return RunPattern(
        {kS, kM}, FitsDataSigningWithParams(a),
        Usage("signDataCryptoAPIwP",
              "signDataCryptoAPIwP(strB64Data, nCertificateIndex, blDetached, "
              "strDocName, strDocDescription, strAttributes)"),
        [&] {
            return m_pImpl->SignDataWithParams(
                ToWide(Arg(a, 0)).c_str(), ToInt32(Arg(a, 1)), DetachedArg(a, 2),
                ToWide(Arg(a, 3)).c_str(), ToWide(Arg(a, 4)).c_str(), OptionalText(a, 5).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::getCapicomDocumentName(const Args& a) {
    return RunPattern({kS, kM, {"documentName", juce::String()}},
                      a.numArguments == 1 && IsText(Arg(a, 0)),
                      Usage("getCapicomDocumentName", "getCapicomDocumentName(strB64Sign)"),
                      [&] { return m_pImpl->GetCapicomDocumentName(ToWide(Arg(a, 0)).c_str()); },
                      {OnSuccess("documentName"), kSuccess, kMessage});
}

juce::var Velloc::VellocBrowserObject::getCapicomDocumentDescription(const Args& a) {
    return RunPattern(
        {kS, kM, {"documentDescription", juce::String()}}, a.numArguments == 1 && IsText(Arg(a, 0)),
        Usage("getCapicomDocumentDescription", "getCapicomDocumentDescription(strB64Sign)"),
        [&] { return m_pImpl->GetCapicomDocumentDescription(ToWide(Arg(a, 0)).c_str()); },
        {OnSuccess("documentDescription"), kSuccess, kMessage});
}

juce::var Velloc::VellocBrowserObject::signHash(const Args& a) {
    bool fits = (a.numArguments == 5 || a.numArguments == 6) && IsNumber(Arg(a, 0)) &&
                IsText(Arg(a, 1)) && IsNumber(Arg(a, 2)) && IsNumber(Arg(a, 3)) &&
                (ToInt32(Arg(a, 3)) != 93 || IsText(Arg(a, 4)));
    return RunPattern(
        {kS, kM}, fits,
        Usage("signHash",
              "signHash(nCertificateIndex, strB64Hash, nAlgType, nSignType, "
              "strTspUrl, strAttributes)"),
        [&] {
            return m_pImpl->SignHash(ToInt32(Arg(a, 0)), ToWide(Arg(a, 1)).c_str(),
                                     ToInt32(Arg(a, 2)), ToInt32(Arg(a, 3)),
                                     ToWide(Arg(a, 4)).c_str(), OptionalText(a, 5).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::signConvertCreateContext(const Args& a) {
    return RunPattern(
        {kS, kM, {"body", juce::String()}},
        a.numArguments == 2 && (IsText(Arg(a, 0)) || IsText(Arg(a, 1))),
        Usage("signConvertCreateContext", "signConvertCreateContext(strB64Sign, strB64data)"),
        [&] {
            return m_pImpl->pkcs7AttachData(ToWide(Arg(a, 0)).c_str(), ToWide(Arg(a, 1)).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::signDataCAdESBES(const Args& a) {
    return RunPattern(
        {kS, kM}, FitsDataSigning(a),
        Usage("signDataCAdESBES",
              "signDataCAdESBES(strB64Data, nCertificateIndex, blDetached, strAttributes)"),
        [&] {
            return m_pImpl->SignDataCAdES_BES(ToWide(Arg(a, 0)).c_str(), ToInt32(Arg(a, 1)),
                                              DetachedArg(a, 2), OptionalText(a, 3).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::signDataCAdESBESwithParams(const Args& a) {
    return RunPattern(
        {kS, kM}, FitsDataSigningWithParams(a),
        Usage("signDataCAdESBESwithParams",
              "signDataCAdESBESwithParams(strB64Data, nCertificateIndex, "
              "blDetached, strDocName, strDocDescription, strAttributes)"),
        [&] {
            return m_pImpl->SignDataCAdES_BESwithParams(
                ToWide(Arg(a, 0)).c_str(), ToInt32(Arg(a, 1)), DetachedArg(a, 2),
                ToWide(Arg(a, 3)).c_str(), ToWide(Arg(a, 4)).c_str(), OptionalText(a, 5).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::signDataCAdESXLT1(const Args& a) {
    bool fits = (a.numArguments == 4 || a.numArguments == 5) && IsNumber(Arg(a, 1)) &&
                IsBoolean(Arg(a, 2)) && IsText(Arg(a, 3));
    return RunPattern(
        {kS, kM}, fits,
        Usage("signDataCAdESXLT1",
              "signDataCAdESXLT1(strB64Data, nCertificateIndex, blDetached, "
              "strTspUrl, strAttributes)"),
        [&] {
            return m_pImpl->SignDataCAdES_XLT1(ToWide(Arg(a, 0)).c_str(), ToInt32(Arg(a, 1)),
                                               DetachedArg(a, 2), ToWide(Arg(a, 3)).c_str(),
                                               OptionalText(a, 4).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::signDataCAdESXLT1withParams(const Args& a) {
    bool fits = (a.numArguments == 6 || a.numArguments == 7) && IsNumber(Arg(a, 1)) &&
                IsBoolean(Arg(a, 2)) && IsText(Arg(a, 3)) && IsText(Arg(a, 4)) && IsText(Arg(a, 5));
    return RunPattern(
        {kS, kM}, fits,
        Usage("signDataCAdESXLT1withParams",
              "signDataCAdESXLT1withParams(strB64Data, nCertificateIndex, "
              "blDetached, strTspUrl, strDocName, strDocDescription, strAttributes)"),
        [&] {
            return m_pImpl->SignDataCAdES_XLT1withParams(
                ToWide(Arg(a, 0)).c_str(), ToInt32(Arg(a, 1)), DetachedArg(a, 2),
                ToWide(Arg(a, 3)).c_str(), ToWide(Arg(a, 4)).c_str(), ToWide(Arg(a, 5)).c_str(),
                OptionalText(a, 6).c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::enchanceCAdESBES(const Args& a) {
    const juce::var& verify = Arg(a, 2);
    bool fits = (a.numArguments == 2 || a.numArguments == 3) && IsText(Arg(a, 0)) &&
                IsText(Arg(a, 1)) &&
                (a.numArguments == 2 || verify.isBool() || verify.isInt() || verify.isInt64());
    return RunPattern(
        {kS, kM}, fits,
        Usage("enchanceCAdESBES", "enchanceCAdESBES(strB64Sign, strTspUrl, blVerifySigner)"),
        [&] {
            int verifySigner = a.numArguments == 3 ? ToInt32(verify) : 1;
            return m_pImpl->EnchanceCAdES_BES(ToWide(Arg(a, 0)).c_str(), ToWide(Arg(a, 1)).c_str(),
                                              verifySigner);
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::getCAdESType(const Args& a) {
    return RunPattern({kS, kM, {"type", juce::String()}, {"name", juce::String()}},
                      a.numArguments == 1 && IsText(Arg(a, 0)),
                      Usage("getCAdESType", "getCAdESType(strB64Sign)"),
                      [&] { return m_pImpl->GetCAdESType(ToWide(Arg(a, 0)).c_str()); },
                      {OnSuccess("type"), OnSuccess("name"), OnSuccess("detached", Kind::Bool),
                       kSuccess, kMessage});
}

juce::var Velloc::VellocBrowserObject::displayCAdESignature(const Args& a) {
    return RunPattern({kS, kM}, a.numArguments >= 1 && a.numArguments <= 3 && IsText(Arg(a, 0)),
                      Usage("displayCAdESignature", "displayCAdESignature(strB64Sign)"),
                      [&] { return m_pImpl->displayCAdESignature(ToWide(Arg(a, 0)).c_str()); },
                      {kSuccess, kMessage});
}

juce::var Velloc::VellocBrowserObject::signXmlDsig(const Args& a) {
    return RunPattern(
        {kS, kM}, a.numArguments == 5,
        Usage("signXmlDsig", "signXmlDsig(XML, nCertificateIndex, attrName, attrValue, signId)"),
        [&] {
            // The XML signer takes the page's texts as their UTF-8 bytes.
            std::string xml = ScriptText(Arg(a, 0)).toStdString();
            std::string name = ScriptText(Arg(a, 2)).toStdString();
            std::string value = ScriptText(Arg(a, 3)).toStdString();
            std::string id = ScriptText(Arg(a, 4)).toStdString();
            return m_pImpl->SignXmlC14(xml.c_str(), ToInt32(Arg(a, 1)), name.c_str(), value.c_str(),
                                       id.c_str());
        },
        kBodyCopies);
}

juce::var Velloc::VellocBrowserObject::signXML(const Args& a) {
    bool fits = a.numArguments == 5 && IsNumber(Arg(a, 0)) && IsText(Arg(a, 1)) &&
                IsText(Arg(a, 2)) && IsNumber(Arg(a, 3)) && IsNumber(Arg(a, 4));
    return RunPattern({kS, kM, {"data", juce::String()}, {"signature", juce::String()}}, fits,
                      Usage("signXML",
                            "signXML(nCertificateIndex, strB64Data, strCanonicalizationMethod, "
                            "nAttachmentVariant, nSignatureType)"),
                      [&] {
                          return m_pImpl->SignXML(ToInt32(Arg(a, 0)), ToWide(Arg(a, 1)).c_str(),
                                                  ToWide(Arg(a, 2)).c_str(), ToInt32(Arg(a, 3)),
                                                  ToInt32(Arg(a, 4)));
                      },
                      {OnSuccess("data"), OnSuccess("signature"), kMessage, kSuccess});
}

juce::var Velloc::VellocBrowserObject::sign(const Args& a) {
    bool fits = a.numArguments == 4 && IsInteger(Arg(a, 0)) && IsInteger(Arg(a, 1)) &&
                IsText(Arg(a, 2)) && IsBoolean(Arg(a, 3));
    return RunPattern(
        {kS, kM}, fits, Usage("Sign", "Sign(nCertificateIdx,nAlgId,strB64Data,bCalcHash)"),
        [&] {
            return m_pImpl->Sign(ToInt32(Arg(a, 0)), ToInt32(Arg(a, 1)), ToWide(Arg(a, 2)).c_str(),
                                 static_cast<bool>(Arg(a, 3)));
        },
        {kSuccess, kMessage, Always("signature")});
}

juce::var Velloc::VellocBrowserObject::canonicalXML(const Args& a) {
    bool fits =
        a.numArguments >= 1 && IsText(Arg(a, 0)) && (a.numArguments == 1 || IsText(Arg(a, 1)));
    return RunPattern({kS, kM}, fits,
                      Usage("canonicalXML", "canonicalXML(strB64Data, strCanonicalizationMethod)"),
                      [&] {
                          std::wstring method = OptionalText(a, 1);
                          return m_pImpl->CanonicalXML(
                              ToWide(Arg(a, 0)).c_str(),
                              a.numArguments > 1 ? method.c_str() : nullptr);
                      },
                      {OnSuccess("data"), kMessage, kSuccess});
}

juce::var Velloc::VellocBrowserObject::signPDF(const Args& a) {
    bool fits = a.numArguments >= 2 && IsNumber(Arg(a, 0)) && IsText(Arg(a, 1)) &&
                (a.numArguments == 2 || IsText(Arg(a, 2)));
    return RunPattern({kS, kM, {"data", juce::String()}}, fits,
                      Usage("signPDF",
                            "signPDF(nCertificateIndex, strB64Data) или "
                            "signPDF(nCertificateIndex, strPathNameSrc, strPathNameDst)"),
                      [&] {
                          if (a.numArguments == 2)
                              return m_pImpl->SignPDF(ToInt32(Arg(a, 0)),
                                                      ToWide(Arg(a, 1)).c_str());
                          return m_pImpl->SignPDFFile(ToInt32(Arg(a, 0)), ToWide(Arg(a, 1)).c_str(),
                                                      ToWide(Arg(a, 2)).c_str());
                      },
                      {kSuccess, OnSuccess("data"), kMessage});
}

juce::var Velloc::VellocBrowserObject::GetSignedAttributes(const Args& a) {
    juce::DynamicObject::Ptr array(new CJArrayObject());
    array->setProperty("success", false);
    array->setProperty("message", juce::String());
    if (a.numArguments != 1 || !IsText(Arg(a, 0))) {
        array->setProperty("message",
                           Usage("GetSignedAttributes", "GetSignedAttributes(strB64Sign)"));
        return juce::var(array.get());
    }
    try {
        std::unique_ptr<CResultObject> result(
            m_pImpl->GetSignedAttributes(ToWide(Arg(a, 0)).c_str()));
        std::wstring message = result->GetString("message");
        int size = result->GetInt("size");
        if (result->IsSuccess()) {
            const CJsonObjectMap& members = result->GetMembers();
            for (int i = 0; i < size; ++i) {
                auto entry = members.find(std::to_wstring(i));
                if (entry == members.end() || !entry->second)
                    continue;
                juce::DynamicObject::Ptr element(new juce::DynamicObject());
                for (const wchar_t* key : {L"OID", L"string", L"value"}) {
                    const CJsonObjectMap& fields = entry->second->GetMembers();
                    auto field = fields.find(key);
                    bool text = entry->second->GetType() == CJsonValue::Object &&
                                field != fields.end() && field->second &&
                                field->second->GetType() == CJsonValue::String;
                    element->setProperty(
                        FromWide(key), text ? FromWide(field->second->GetText()) : juce::String());
                }
                array->setProperty(juce::String(i), juce::var(element.get()));
            }
            array->setProperty("size", size);
        }
        array->setProperty("message", FromWide(message));
        array->setProperty("success", result->IsSuccess());
    } catch (...) {
    }
    return juce::var(array.get());
}

juce::var Velloc::VellocBrowserObject::SelectFile(const Args& a) {
    return RunPattern(
        {kS, kM}, true, {},
        [&] {
            std::wstring name = IsText(Arg(a, 0)) ? ToWide(Arg(a, 0)) : std::wstring();
            std::wstring mask = IsText(Arg(a, 1)) ? ToWide(Arg(a, 1)) : std::wstring();
            return m_pImpl->SelectFile(name.c_str(), mask.c_str());
        },
        {kSuccess, OnSuccess("path"), kMessage});
}

juce::var Velloc::VellocBrowserObject::LoadFile(const Args& a) {
    return RunPattern({kS, kM}, a.numArguments == 1 && IsText(Arg(a, 0)),
                      Usage("LoadFile", "LoadFile(strPathName)"),
                      [&] { return m_pImpl->LoadFile(ToWide(Arg(a, 0)).c_str()); },
                      {OnSuccess("data"), kMessage, kSuccess});
}

juce::var Velloc::VellocBrowserObject::pkcs7DetachData(const Args& a) {
    return RunPattern({kS, kM, {"body", juce::String()}}, a.numArguments == 1 && IsText(Arg(a, 0)),
                      Usage("pkcs7DetachData", "pkcs7DetachData(strB64SignedData)"),
                      [&] { return m_pImpl->pkcs7DetachData(ToWide(Arg(a, 0)).c_str()); },
                      {OnSuccess("body"), OnSuccess("data"), kMessage, kSuccess});
}

juce::var Velloc::VellocBrowserObject::checkEnvironment(const Args&) {
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    object->setProperty("success", false);
    object->setProperty("messages", juce::String());
    try {
        std::unique_ptr<CResultObject> result(m_pImpl->checkEnvironment());
        auto found = result->GetMembers().find(L"messages");
        if (found != result->GetMembers().end() && found->second &&
            found->second->GetType() == CJsonValue::Array) {
            std::wstring joined;
            for (const CJsonValue* element : found->second->GetElements()) {
                if (element)
                    joined += element->GetText();
                joined += L';';
            }
            if (!joined.empty())
                joined.pop_back();
            object->setProperty("messages", FromWide(joined));
        }
        object->setProperty("success", result->GetBool("success"));
    } catch (...) {
    }
    return juce::var(object.get());
}

juce::var Velloc::VellocBrowserObject::getProviders(const Args&) {
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    object->setProperty("success", false);
    object->setProperty("message", juce::String());
    try {
        std::unique_ptr<CResultObject> result(m_pImpl->GetProviders());
        object->setProperty("message", FromWide(result->GetString("message")));
        object->setProperty("success", result->IsSuccess());
        if (result->IsSuccess()) {
            CJsonValue providers(result->GetProviders());
            object->setProperty("providers", FromWide(JsonValueToText(&providers)));
        }
    } catch (...) {
    }
    return juce::var(object.get());
}
