// SPDX-License-Identifier: GPL-3.0-or-later
// Module parameters, the environment check and the service's version.
#include <list>
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "signing/velloc_impl.h"

// Logs the requested name, then sets "value" and "success" to "1" only when the name is non-null
// and GetParameterText finds it. Otherwise the frame's result is returned without "success" set.
CResultObject* CVellocImpl::getParameter(const wchar_t* name) {
    CStringA format(L"Запрос на получение параметра %s");
    CStringA ansiName(name);
    LogText(kLogInfo, "CVellocImpl::getParameter",
            FormatStdString(format.GetString(), ansiName.GetString()).c_str());
    COperationFrame frame(*this, "CVellocImpl::getParameter()", {"value", "message"});
    CResultObject* result = frame.Result();
    CStringW value;
    if (name != nullptr && GetParameterText(name, value)) {
        result->SetString("value", value.GetString());
        result->SetValue("success", "1");
    }
    return frame.Finish();
}

// Logs the value and name, then stores them through SetParameter. A nonzero code becomes the error
// message; zero clears "message" and sets "success" to "1".
CResultObject* CVellocImpl::setParameter(const wchar_t* name, const wchar_t* value) {
    const char* source = "CVellocImpl::setParameter";
    COperationFrame frame(*this, source, {});
    CResultObject* result = frame.Result();
    CStringA format(L"Установка значения {%s} параметра {%s} ");
    CStringA ansiValue(value);
    CStringA ansiName(name);
    LogText(
        kLogInfo, source,
        FormatStdString(format.GetString(), ansiValue.GetString(), ansiName.GetString()).c_str());
    // The library bounds names and values; what it refuses is not stored.
    if (DWORD code = SetParameter(name, value)) {
        SetErrorMessage(code, result, L"setParameter error: Ошибка установки значения параметра");
        return frame.Finish();
    }
    result->SetString("message", L"");
    result->SetValue("success", "1");
    return frame.Finish();
}

// "success" reports only whether the library exports HaveValidGostCrypto. "hasprovider" is set
// only when that function exists.
CResultObject* CVellocImpl::haveGostCrypto() {
    LogAction("CVellocImpl::haveGostCrypto", L"Проврка наличия ГОСТ криптопровайдера");
    auto* result = new CResultObject();
    auto have = Function<PFN_HaveValidGostCrypto>("HaveValidGostCrypto");
    if (have != nullptr) {
        result->SetValue("success", "1");
        // Only a return of exactly 1 counts as a provider; any other value, including other
        // nonzero ones, gives "0".
        result->SetValue("hasprovider", have() == 1 ? "1" : "0");
    } else {
        result->SetValue("success", "0");
    }
    return LogResult(result, this, "CVellocImpl::haveGostCrypto()");
}

// "success" is "1" only when the provider lookup worked, found a provider, and
// checkBrowserSecurity succeeded.
CResultObject* CVellocImpl::checkEnvironment() {
    const char* source = "CVellocImpl::checkEnvironment";
    LogAction(source, L"Проврка окружения");
    auto* result = new CResultObject();
    // Both sub-results are owned here and freed on return; only their values are read into the new
    // result.
    std::unique_ptr<CResultObject> provider(haveGostCrypto());
    std::unique_ptr<CResultObject> security(checkBrowserSecurity());
    const bool haveProvider = provider->IsSuccess();
    const bool hasProvider = provider->GetString("hasprovider") == L"1";
    const bool storeOpen = security->IsSuccess();
    std::list<std::string> messages;
    if (haveProvider && hasProvider && storeOpen) {
        result->SetValue("success", "1");
    } else {
        // A failed lookup outranks a missing provider, so at most one provider message is added.
        // For example, a provider that is present with a failed security check yields only the
        // security check's own message.
        if (!haveProvider) {
            messages.push_back(
                CStringA(L"Ошибка при проверке наличия ГОСТ криптопровайдера").GetString());
        } else if (!hasProvider) {
            messages.push_back(
                CStringA(L"Отсутствует криптопровайдер с поддержкой ГОСТ криптографии")
                    .GetString());
        }
        if (!storeOpen)
            messages.push_back(StdWideToAnsi(security->GetString("message")));
    }
    // On success the list is still set, but empty.
    result->SetMessages(messages);
    return LogResult(result, this, source);
}

// Returns fixed values and, unlike the other calls, logs nothing.
CResultObject* CVellocImpl::getVersion() {
    auto* result = new CResultObject();
    result->SetValue("success", "1");
    result->SetString("message", L"");
    result->SetValue("version", "2.2.0.0");
    return result;
}
