// SPDX-License-Identifier: GPL-3.0-or-later
// The module's NPAPI entry points and the plug-in entries the browser calls per instance.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/strings.h"
#include "platform/codepage.h"
#include "plugin/bridge/holder_component.h"
#include "plugin/bridge/np_browser.h"
#include "plugin/bridge/np_objects.h"
#include "plugin/bridge/npapi.h"
#include "plugin/bridge/plugin_identity.h"

#define NP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One record per instance, stored in the instance's pdata by NPP_New and deleted by NPP_Destroy;
// the holder is made on the first NPP_SetWindow and the object on the first request for the
// scriptable object.
struct PluginInstanceRecord {
    NPP instance;
    std::unique_ptr<BrowserPluginHolderComponent> holder;
    NPObject* object = nullptr;  // the record's own reference, released in NPP_Destroy
};

// Counts instances between NPP_New and NPP_Destroy: the UI library starts when the count rises
// from 0 and stops when it falls back to 0.
int g_liveInstances = 0;

PluginInstanceRecord* RecordOf(NPP instance) {
    return static_cast<PluginInstanceRecord*>(instance->pdata);
}

// The identity texts as the browser receives them, in code page 1251.
const char* IdentityText(const char* utf8, std::string& cache) {
    // Converted on the first call only and kept in the caller's static string. The count includes
    // the terminating zero because the length is -1, and a failed conversion leaves a
    // one-character wide string holding only that zero.
    if (cache.empty()) {
        int count = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(count > 0 ? count : 1), L'\0');
        if (count > 0)
            MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), count);
        cache = StdWideToAnsi(wide.c_str());
    }
    return cache.c_str();
}

const char* NameText() {
    static std::string name;
    return IdentityText(GetPluginIdentity().name, name);
}

const char* DescriptionText() {
    static std::string description;
    return IdentityText(GetPluginIdentity().description, description);
}

bool ShouldRetainScriptableObject(NPP instance) {
    const char* agent = NPN_UserAgent(instance);
    if (!agent)
        return true;
    // The agent is compared in lower case, so the marker matches in any case. For example,
    // "AppleWebKit/419.3" gives build 419, and the object is handed out without an extra retain,
    // while "AppleWebKit/534" gives 534 and it is retained. Agents without the marker, or no agent
    // at all, are retained.
    static const char kWebKit[] = " applewebkit/";
    std::string lower(agent);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find(kWebKit);
    if (at == std::string::npos)
        return true;
    // Subtracting 1 from sizeof skips the marker without its terminator; atoi stops at the first
    // non-digit and gives 0 when there is no number, and 0 also counts as retained.
    int build = std::atoi(agent + at + sizeof kWebKit - 1);
    return !(build >= 1 && build <= 419);
}

NPObject* GetScriptableNPObject(PluginInstanceRecord& record) {
    // The object is created once per record and kept under the record's own reference; every later
    // request returns that same object.
    if (!record.object) {
        // No window yet means no component: there is no object to hand out.
        if (!record.holder || !record.holder->GetChild())
            return nullptr;
        record.object =
            CreateNPObjectForVar(record.instance, record.holder->GetChild()->GetScriptObject());
        if (!record.object)
            return nullptr;
    }
    // Each request adds a reference for the browser on top of the record's own, except for the
    // WebKit builds matched above.
    if (ShouldRetainScriptableObject(record.instance))
        NPN_RetainObject(record.object);
    return record.object;
}

void StartUiLibrary() {
    juce::initialiseJuce_GUI();
}

// Deletes every shutdown-time object of the library, then the message manager.
void StopUiLibrary() {
    juce::shutdownJuce_GUI();
}

NPError NPP_New(NPMIMEType, NPP instance, std::uint16_t, std::int16_t, char**, char**,
                NPSavedData*) {
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* record = new (std::nothrow) PluginInstanceRecord{instance, nullptr, nullptr};
    if (!record)
        return NPERR_GENERIC_ERROR;
    // The post-increment tests the old count, so only the first live instance starts the library.
    if (g_liveInstances++ == 0)
        StartUiLibrary();
    instance->pdata = record;
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstanceRecord* record = RecordOf(instance);
    if (!record)
        return NPERR_NO_ERROR;
    // The holder and its components go first, before the library may stop below; the record's
    // reference is dropped next, and NPN_ReleaseObject ignores a null object.
    record->holder.reset();
    NPN_ReleaseObject(record->object);
    delete record;
    instance->pdata = nullptr;
    if (--g_liveInstances == 0)
        StopUiLibrary();
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow* window) {
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstanceRecord* record = RecordOf(instance);
    if (!window || !record)
        return NPERR_GENERIC_ERROR;
    try {
        // The holder, and with it the deliverable's component, is made on the first call only;
        // later calls just move it to the given window, and a repeated window changes nothing.
        if (!record->holder)
            record->holder = std::make_unique<BrowserPluginHolderComponent>(instance);
        // window->window carries an X window id, which is turned into an HWND through
        // HwndFromXWindow.
        record->holder->SetWindow(HwndFromXWindow(reinterpret_cast<unsigned long>(window->window)),
                                  static_cast<int>(window->width),
                                  static_cast<int>(window->height));
    } catch (...) {
        // The component's constructor failed; the instance stays without one.
        return NPERR_GENERIC_ERROR;
    }
    return NPERR_NO_ERROR;
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstanceRecord* record = RecordOf(instance);
    if (!record || !value)
        return NPERR_GENERIC_ERROR;
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = NameText();
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = DescriptionText();
            return NPERR_NO_ERROR;
        // This fails when no object can be made yet, for example before the first NPP_SetWindow,
        // and the output pointer is still written as null.
        case NPPVpluginScriptableNPObject: {
            NPObject* object = GetScriptableNPObject(*record);
            *static_cast<NPObject**>(value) = object;
            return object ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
        }
        default:
            return NPERR_GENERIC_ERROR;
    }
}

// Streams are accepted and their data dropped: NPP_Write reports every byte as taken, and
// NPP_HandleEvent reports each event as unhandled.
NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, std::uint16_t*) {
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
std::int32_t NPP_WriteReady(NPP, NPStream*) {
    return 0x0FFFFFFF;
}
std::int32_t NPP_Write(NPP, NPStream*, std::int32_t, std::int32_t length, void*) {
    return length;
}
void NPP_Print(NPP, NPPrint*) {}
std::int16_t NPP_HandleEvent(NPP, void*) {
    return 0;
}
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

}  // namespace

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
    // A size of 0 comes from browsers that never set it; any other size must hold the table.
    if (!pFuncs || (pFuncs->size != 0 && pFuncs->size < sizeof(NPPluginFuncs)))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // The plug-in's own size is written back, so the browser sees how much of the table was
    // filled.
    pFuncs->size = sizeof(NPPluginFuncs);
    pFuncs->version = 19;
    pFuncs->newp = NPP_New;
    pFuncs->destroy = NPP_Destroy;
    pFuncs->setwindow = NPP_SetWindow;
    pFuncs->newstream = NPP_NewStream;
    pFuncs->destroystream = NPP_DestroyStream;
    pFuncs->asfile = NPP_StreamAsFile;
    pFuncs->writeready = NPP_WriteReady;
    pFuncs->write = NPP_Write;
    pFuncs->print = NPP_Print;
    pFuncs->event = NPP_HandleEvent;
    pFuncs->urlnotify = NPP_URLNotify;
    pFuncs->javaClass = nullptr;
    pFuncs->getvalue = NPP_GetValue;
    pFuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
    if (!bFuncs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    // The high byte is the major version: 0x001B shifts to 0 and is accepted, while 0x0100 shifts
    // to 1 and is refused.
    if ((bFuncs->version >> 8) != 0)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // Stored before anything else, so NPN_UserAgent and the other services are ready for every
    // instance.
    SetBrowserFuncs(bFuncs, bFuncs->size);
    // Browsers on X11 pass their table for the plug-in's entries here.
    return pFuncs ? NP_GetEntryPoints(pFuncs) : NPERR_NO_ERROR;
}

NP_EXPORT NPError NP_Shutdown() {
    return NPERR_NO_ERROR;
}

// Browsers on X11 read the MIME type and the texts through these rather than from a
// version resource.
NP_EXPORT const char* NP_GetMIMEDescription() {
    static std::string description;
    // Built once in the form "type::name", with nothing between the colons where file extensions
    // would go.
    if (description.empty())
        description = std::string(GetPluginIdentity().mimeType) + "::" + GetPluginIdentity().name;
    return description.c_str();
}

// Answers without an instance, so only the name and the description are offered here.
NP_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    if (!value)
        return NPERR_GENERIC_ERROR;
    if (variable == NPPVpluginNameString) {
        *static_cast<const char**>(value) = NameText();
        return NPERR_NO_ERROR;
    }
    if (variable == NPPVpluginDescriptionString) {
        *static_cast<const char**>(value) = DescriptionText();
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}
