// SPDX-License-Identifier: GPL-3.0-or-later
// The script methods with steps of their own, beside the table that names them: the plain
// values, certificateRequest's log lines, the attribute array, the joined environment messages
// and the provider list.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/json_value.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/strings.h"
#include "plugin/cj_array_object.h"
#include "plugin/script_methods.h"
#include "plugin/script_values.h"
#include "signing/velloc_impl.h"

namespace {

// As many provider identifiers as a host request's array may hold within its value bound
// (100,000 values, the array one of them).
constexpr std::size_t kMaxProviders = 99999;

}  // namespace

namespace mirelk {

// Reads the "version" member of the service's version result as a script text; an exception from
// the call or the read yields the empty text instead of reaching the script.
juce::var GetVersionText(const MethodContext& m, const ScriptMethod&, const Args&) {
    try {
        std::unique_ptr<CResultObject> result(m.service.getVersion());
        return FromWide(result->GetString("version"));
    } catch (...) {
        return juce::String();
    }
}

// The service's count goes back to the script unchanged; an exception gives 0, the same value an
// empty store would give.
juce::var GetCertificatesCountValue(const MethodContext& m, const ScriptMethod&, const Args&) {
    try {
        return m.service.GetCertificatesCount();
    } catch (...) {
        return 0;
    }
}

juce::var HaveGostCryptoValue(const MethodContext& m, const ScriptMethod&, const Args&) {
    try {
        std::unique_ptr<CResultObject> result(m.service.haveGostCrypto());
        // True only when "hasprovider" reads exactly "1"; "0" or any other text gives false, as
        // does an exception from either call.
        return result->GetString("hasprovider") == L"1";
    } catch (...) {
        return false;
    }
}

// Runs setParameter with the first two arguments as wide texts, logs three info lines under one
// source name, and hands the result to its caller, the setParameter row, whose copies read success
// and message from it.
CResultObject* SetParameterLogged(const MethodContext& m, const Args& a) {
    const char* source = "VellocBrowserObject::setParameter";
    std::unique_ptr<CResultObject> result(
        m.service.setParameter(Wide(a, 0).c_str(), Wide(a, 1).c_str()));
    m.Log(kLogInfo, source, AnsiFromUtf8("Установка параметра завершена"));
    m.Log(kLogInfo, source, "Success " + AnsiFromUtf8(result->IsSuccess() ? "да" : "нет"));
    m.Log(kLogInfo, source, "Message " + StdWideToAnsi(result->GetString("message")));
    // release gives up ownership so the caller frees the result; if a Log call throws before this,
    // the unique_ptr still deletes it.
    return result.release();
}

namespace {

// The identifiers in a ";"-separated text: pieces of decimal digits only, as wtoi reads them
// (held to the int range); other pieces are skipped. More than a host request may carry gives
// none.
std::vector<int> ProviderList(const std::string& providers) {
    std::vector<int> list;
    // An empty text gives no identifiers without scanning; a text of separators only, such as
    // ";;", scans three empty pieces and also gives none.
    if (providers.empty())
        return list;
    std::size_t start = 0;
    while (true) {
        // Checked before each piece, and only accepted identifiers count: after 99999 of them any
        // further piece, even an empty one, drops the whole list, while a text whose 99999th
        // identifier is its last piece keeps them all.
        if (list.size() == kMaxProviders)
            return {};
        std::size_t end = providers.find(';', start);
        std::string piece =
            providers.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!piece.empty() && IsDigitString(piece)) {
            long value = std::strtol(piece.c_str(), nullptr, 10);
            // Values above the int range are held at 2147483647, so "3000000000" gives 2147483647
            // whatever the width of long.
            if (value > 0x7FFFFFFF || value < 0)
                value = 0x7FFFFFFF;
            list.push_back(static_cast<int>(value));
        }
        if (end == std::string::npos)
            return list;
        // Scanning resumes just past the separator: "12;;x;7" gives the pieces "12", "", "x" and
        // "7", and the list {12, 7}.
        start = end + 1;
    }
}

}  // namespace

// Starts from the row's initial values (success false, empty message) and answers an argument
// mismatch with the usage text. Otherwise it logs the arguments and each parsed provider, calls
// the service, copies the body and container members only on success, and sets message and success
// in every case.
juce::var RunCertificateRequest(const MethodContext& m, const ScriptMethod& method, const Args& a) {
    const char* source = "VellocBrowserObject::CertificateRequest";
    m.Log(kLogInfo, source,
          AnsiFromUtf8("Начало выполнения функции генерации запроса на сертификат"));
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    SetInitial(*object, method);
    if (!FitsArguments(method.arguments, a)) {
        m.Log(kLogError, source, StdWideToAnsi(ToWide(UsageCall(method.usage))));
        object->setProperty("message", UsageText(method.usage));
        return juce::var(object.get());
    }
    try {
        // Subject and providers go from wide to ANSI text, while extensions keep the UTF-8 bytes
        // of the script text; subject is widened again for the service call.
        std::string subject = StdWideToAnsi(Wide(a, 0));
        std::string extensions = ScriptText(Arg(a, 1)).toStdString();
        std::string providers = StdWideToAnsi(Wide(a, 2));
        m.Log(kLogInfo, source,
              AnsiFromUtf8("Параметры: Subject {") + subject + "} Extensions {" + extensions +
                  AnsiFromUtf8("} Провайдеры: {") + providers + "}");
        // An empty or overlong provider text yields an empty list, which is still passed to the
        // service.
        std::vector<int> list = ProviderList(providers);
        for (int id : list) {
            char line[64];
            std::snprintf(line, sizeof line, AnsiFromUtf8("Провайдер %d Идентификатор %d").c_str(),
                          1, id);
            m.Log(kLogTrace, source, line);
        }
        m.Log(kLogTrace, source,
              AnsiFromUtf8("Вызов функции CertificateRequest из обработчика запросов"));
        std::unique_ptr<CResultObject> result(
            m.service.CertificateRequest(StdAnsiToWide(subject).c_str(), extensions.c_str(), list));
        // On failure the body and container keys stay absent, since the row's initial values hold
        // only success and message.
        if (result->IsSuccess()) {
            m.Log(kLogTrace, source,
                  AnsiFromUtf8("Выполнение завершено успешно. разбор результата"));
            for (const char* key : {"body", "containerid", "containername", "containertype"})
                object->setProperty(key, FromWide(result->GetString(key)));
        }
        object->setProperty("message", FromWide(result->GetString("message")));
        object->setProperty("success", result->IsSuccess());
    } catch (...) {
        // The exception is logged and the object returns with what was set so far, at least its
        // initial values.
        m.Log(kLogError, source, AnsiFromUtf8("Неопознанная ошибка при выполнении запроса"));
    }
    return juce::var(object.get());
}

namespace {

// An attribute entry's "OID", "string" and "value" as a script object; a member that is missing
// or not a text reads as the empty text.
juce::var AttributeElement(const CJsonValue& entry) {
    // The object check sits inside the loop: an entry that is not an object gives all three keys
    // as empty texts, as does a member that is present but null or not a string.
    juce::DynamicObject::Ptr element(new juce::DynamicObject());
    for (const wchar_t* key : {L"OID", L"string", L"value"}) {
        const CJsonObjectMap& fields = entry.GetMembers();
        auto field = fields.find(key);
        bool text = entry.GetType() == CJsonValue::Object && field != fields.end() &&
                    field->second && field->second->GetType() == CJsonValue::String;
        element->setProperty(FromWide(key),
                             text ? FromWide(field->second->GetText()) : juce::String());
    }
    return juce::var(element.get());
}

}  // namespace

juce::var RunGetSignedAttributes(const MethodContext& m, const ScriptMethod& method,
                                 const Args& a) {
    // Entries are stored as properties named by their decimal index, "0", "1" and so on, beside
    // "size", "message" and "success".
    juce::DynamicObject::Ptr array(new CJArrayObject());
    SetInitial(*array, method);
    if (!FitsArguments(method.arguments, a)) {
        array->setProperty("message", UsageText(method.usage));
        return juce::var(array.get());
    }
    try {
        std::unique_ptr<CResultObject> result(m.service.GetSignedAttributes(Wide(a, 0).c_str()));
        std::wstring message = result->GetString("message");
        // The size is read before the success check but bounds the loop only on success; a size of
        // 0 or below copies no entries.
        int size = result->GetInt("size");
        if (result->IsSuccess()) {
            const CJsonObjectMap& members = result->GetMembers();
            for (int i = 0; i < size; ++i) {
                auto entry = members.find(std::to_wstring(i));
                // A missing or null numbered member is skipped while "size" still reports the full
                // count: for size 3 with "1" missing, only "0" and "2" are set.
                if (entry != members.end() && entry->second)
                    array->setProperty(juce::String(i), AttributeElement(*entry->second));
            }
            array->setProperty("size", size);
        }
        array->setProperty("message", FromWide(message));
        array->setProperty("success", result->IsSuccess());
    } catch (...) {
    }
    return juce::var(array.get());
}

juce::var RunCheckEnvironment(const MethodContext& m, const ScriptMethod& method, const Args&) {
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    SetInitial(*object, method);
    try {
        std::unique_ptr<CResultObject> result(m.service.checkEnvironment());
        auto found = result->GetMembers().find(L"messages");
        if (found != result->GetMembers().end() && found->second &&
            found->second->GetType() == CJsonValue::Array) {
            std::wstring joined;
            for (const CJsonValue* element : found->second->GetElements()) {
                if (element)
                    joined += element->GetText();
                // A separator follows every element, null ones included, and the last is dropped:
                // ["a", "b"] gives "a;b", while an empty array or one null element gives "".
                joined += L';';
            }
            if (!joined.empty())
                joined.pop_back();
            object->setProperty("messages", FromWide(joined));
        }
        // Success comes from the "success" member through GetBool rather than IsSuccess, and is
        // set whether or not messages were found.
        object->setProperty("success", result->GetBool("success"));
    } catch (...) {
    }
    return juce::var(object.get());
}

juce::var RunGetProviders(const MethodContext& m, const ScriptMethod& method, const Args&) {
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    SetInitial(*object, method);
    try {
        std::unique_ptr<CResultObject> result(m.service.GetProviders());
        // Message and success are set whenever the call returns; providers only on success,
        // rendered as JSON text from the result's provider list wrapped in a local CJsonValue.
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

}  // namespace mirelk
