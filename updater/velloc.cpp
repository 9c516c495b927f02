#include "updater/velloc.h"

#include <string>

#include "platform/codepage.h"
#include "plugin/bridge/plugin_identity.h"
#include "plugin/bridge/version_resource.h"
#include "updater/update.h"
#include "updater/version.h"

KV_VERSION_RESOURCE(
    "fixed 1.0.9.19\n"
    "translation 0409 04E4\n"
    "MIMEType=application/ostrelupdater\n"
    "ProductName=Kelvane Velloc Updater\n"
    "FileDescription=Браузерный плагин обновления Sorvia\n"
    "InternalName=Dunvar\n"
    "OriginalFilename=Dunvar.dll\n"
    "FileVersion=1.0.9.19\n"
    "ProductVersion=1.0.9\n"
    "PrivateBuild=19\n");

const PluginIdentity& GetPluginIdentity() {
    static const PluginIdentity identity{"Kelvane Velloc Updater",
                                         "Браузерный плагин обновления Sorvia",
                                         "application/ostrelupdater"};
    return identity;
}

juce::BrowserPluginComponent* CreatePluginComponent() {
    return new Velloc();
}

namespace {

// Script texts are JUCE strings; the updater's are UTF-16 (one unit per wchar_t) and 8-bit.
CStringW ToWide(const juce::var& value) {
    std::string utf8 = value.toString().toStdString();
    if (utf8.empty())
        return CStringW();
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    CStringW out;
    if (n > 0) {
        wchar_t* buffer = out.AllocBuffer(n);
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), buffer, n);
        out.UpdateLength(n);
    }
    return out;
}

juce::String FromWide(const CStringW& text) {
    if (text.IsEmpty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, text.GetLength(), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, text.GetLength(), utf8.data(), n, nullptr, nullptr);
    return juce::String::fromUTF8(utf8.data(), static_cast<int>(utf8.size()));
}

juce::String FromBytes(const std::string& text) {
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// A result object: "success" false first, the other keys in the order they are set.
juce::DynamicObject* NewResult() {
    auto* result = new juce::DynamicObject();
    result->setProperty("success", false);
    return result;
}

}  // namespace

Velloc::Velloc() {
    m_object = juce::var(new VellocBrowserObject(*this));
}

Velloc::~Velloc() {
    m_object = juce::var();
}

juce::var Velloc::GetScriptObject() {
    return m_object;
}

Velloc::VellocBrowserObject::VellocBrowserObject(Velloc& owner) : m_owner(owner) {
    setMethod("getVersion", [this](const Args& a) { return getVersion(a); });
    setMethod("canUpdate", [this](const Args& a) { return canUpdate(a); });
    setMethod("doIt", [this](const Args& a) { return doIt(a); });
    CleanDownloadFolder();
}

juce::var Velloc::VellocBrowserObject::getVersion(const Args&) {
    juce::var answer(NewResult());
    CStringW path;
    std::string version;
    if (ReadSigningPluginPath(path) && GetFileVersionText(path, version)) {
        juce::DynamicObject* result = answer.getDynamicObject();
        result->setProperty("message", "Success in getting a version.");
        result->setProperty("version", FromBytes(version));
        result->setProperty("success", true);
    }
    return answer;
}

juce::var Velloc::VellocBrowserObject::canUpdate(const Args& args) {
    juce::var answer(NewResult());
    juce::DynamicObject* result = answer.getDynamicObject();
    if (args.numArguments != 1) {
        result->setProperty(
            "message", "canUpdate error: Not correct call; Need call canUpdate(updateChannelUrl)");
        return answer;
    }
    CStringW channel = ToWide(args.arguments[0]);
    CStringW message, detail;
    std::string installed, offered, installer;
    DWORD code = CheckUpdate(channel, message, installed, offered, installer, detail);
    if (code == 0) {
        result->setProperty("success", true);
        result->setProperty("message", "Success in getting a version.");
    } else {
        CStringW text(L"Ошибка проверки наличия обновления Sorvia, код: %lu [%s]", code,
                      message.GetString());
        result->setProperty("message", FromWide(text));
    }
    result->setProperty("version", FromBytes(installed));
    result->setProperty("serverVersion", FromBytes(offered));
    result->setProperty("detail", FromWide(detail));
    return answer;
}

juce::var Velloc::VellocBrowserObject::doIt(const Args& args) {
    juce::var answer(NewResult());
    juce::DynamicObject* result = answer.getDynamicObject();
    if (args.numArguments != 1) {
        result->setProperty("message",
                            "doIt error: Not correct call; Need call doIt(updateChannelUrl)");
        return answer;
    }
    CStringW channel = ToWide(args.arguments[0]);
    CStringW message;
    bool needUpdate = false;
    DWORD code = DoUpdate(needUpdate, message, channel);
    result->setProperty("success", code == 0);
    result->setProperty("message", FromWide(message));
    result->setProperty("needUpdate", needUpdate);
    return answer;
}
