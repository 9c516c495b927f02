// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/velloc.h"

#include <string>

#include "platform/codepage.h"
#include "plugin/bridge/plugin_identity.h"
#include "plugin/bridge/script_text.h"
#include "plugin/bridge/version_resource.h"
#include "updater/update.h"
#include "updater/version.h"

KV_IDENTITY_VERSION_RESOURCE(kDunvarIdentity);

const PluginIdentity& GetPluginIdentity() {
    return kDunvarIdentity;
}

juce::BrowserPluginComponent* CreatePluginComponent() {
    return new Velloc();
}

namespace {

// Script texts are JUCE strings; the updater's are UTF-16 (one unit per wchar_t) and 8-bit. An
// argument reads as text by the bridge's rule, as in the signing plug-in.
CStringW WideArgument(const juce::var& value) {
    const std::wstring text = ToWide(value);
    return CStringW(text.data(), static_cast<int>(text.size()));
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

using Args = juce::var::NativeFunctionArgs;

void GetVersion(juce::DynamicObject& answer, const Args&) {
    CStringW path;
    std::string version;
    if (ReadSigningPluginPath(path) && GetFileVersionText(path, version)) {
        answer.setProperty("message", "Success in getting a version.");
        answer.setProperty("version", FromBytes(version));
        answer.setProperty("success", true);
    }
}

void CanUpdate(juce::DynamicObject& answer, const Args& args) {
    CStringW channel = WideArgument(args.arguments[0]);
    CStringW message, detail;
    std::string installed, offered, installer;
    DWORD code = CheckUpdate(channel, message, installed, offered, installer, detail);
    if (code == 0) {
        answer.setProperty("success", true);
        answer.setProperty("message", "Success in getting a version.");
    } else {
        CStringW text(L"Ошибка проверки наличия обновления Sorvia, код: %lu [%s]", code,
                      message.GetString());
        answer.setProperty("message", FromWide(text));
    }
    answer.setProperty("version", FromBytes(installed));
    answer.setProperty("serverVersion", FromBytes(offered));
    answer.setProperty("detail", FromWide(detail));
}

void DoIt(juce::DynamicObject& answer, const Args& args) {
    CStringW channel = WideArgument(args.arguments[0]);
    CStringW message;
    bool needUpdate = false;
    DWORD code = DoUpdate(needUpdate, message, channel);
    answer.setProperty("success", code == 0);
    answer.setProperty("message", FromWide(message));
    answer.setProperty("needUpdate", needUpdate);
}

// One script method: its name, the argument count a call must have (any when there is no usage
// text), the usage text a wrong call answers, and the steps that fill the answer.
struct UpdaterMethod {
    const char* name;
    int count;
    const char* usage;
    void (*run)(juce::DynamicObject& answer, const Args& args);
};

const UpdaterMethod kMethods[] = {
    {"getVersion", 0, nullptr, GetVersion},
    {"canUpdate", 1, "canUpdate error: Not correct call; Need call canUpdate(updateChannelUrl)",
     CanUpdate},
    {"doIt", 1, "doIt error: Not correct call; Need call doIt(updateChannelUrl)", DoIt},
};

// Every answer is a new object with "success" false first, the other keys in the order they
// are set.
juce::var Run(const UpdaterMethod& method, const Args& args) {
    juce::DynamicObject::Ptr answer(new juce::DynamicObject());
    answer->setProperty("success", false);
    if (method.usage != nullptr && args.numArguments != method.count)
        answer->setProperty("message", method.usage);
    else
        method.run(*answer, args);
    return juce::var(answer.get());
}

}  // namespace

Velloc::Velloc() {
    m_object = juce::var(new VellocBrowserObject(*this));
}

Velloc::VellocBrowserObject::VellocBrowserObject(Velloc& owner) : m_owner(owner) {
    for (const UpdaterMethod& method : kMethods)
        setMethod(method.name, [&method](const Args& args) { return Run(method, args); });
    CleanDownloadFolder();
}
