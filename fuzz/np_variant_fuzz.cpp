// SPDX-License-Identifier: GPL-3.0-or-later
// The NPAPI value conversions (NPVariantToVar, VarToNPVariant) and the signing plug-in's method
// invocation with arbitrary argument kinds and counts, through the bridge's NPClass as a browser
// calls it. Methods that reach the network, write files or stores, or read arbitrary paths are
// left out; everything else runs against an empty state root.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/input_reader.h"
#include "plugin/bridge/np_objects.h"
#include "plugin/harness/test_browser.h"
#include "testing/temp_dir.h"

using namespace kvtest::browser;

// The plug-in's entry point, called directly here in the way a browser calls it.
extern "C" NPError NP_Initialize(NPNetscapeFuncs*, NPPluginFuncs*);

namespace {

// The first input byte, modulo the 27 names, picks the method to invoke.
const char* const kMethods[] = {
    "getVersion",
    "getCertificateInfo",
    "getCertificatesCount",
    "updateCertificateList",
    "haveGostCrypto",
    "getParameter",
    "signDataCryptoAPI",
    "verifySign",
    "verifyByHash",
    "hashData",
    "signDataCryptoAPIwP",
    "getCapicomDocumentName",
    "getCapicomDocumentDescription",
    "signConvertCreateContext",
    "signDataCAdESBES",
    "signDataCAdESBESwithParams",
    "getCAdESType",
    "signXmlDsig",
    "signXML",
    "sign",
    "canonicalXML",
    "GetSignedAttributes",
    "pkcs7DetachData",
    "checkEnvironment",
    "getProviders",
    "setPINCode",
    "noSuchMethod",
};

// The instance, the plug-in function table and the scriptable object are set once in
// LLVMFuzzerInitialize and shared by every input.
NPP_t g_npp{nullptr, nullptr};
NPPluginFuncs g_plugin{};
NPObject* g_object = nullptr;

using Reader = kvtest::InputReader;

}  // namespace

// The state root and TMPDIR point at a fresh folder, and both display variables are cleared before
// the plug-in starts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string root = kvtest::MakeTempDir("kv-np-fuzz");
    if (root.empty())
        std::abort();
    setenv("KELVANE_HOME", root.c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    NPNetscapeFuncs browser = Funcs();
    if (NP_Initialize(&browser, &g_plugin) != NPERR_NO_ERROR)
        std::abort();
    // The order is fixed: create the instance, give it a window, then ask for its scriptable
    // object. The window handle is the non-null placeholder 1.
    g_plugin.newp(nullptr, &g_npp, 1, 0, nullptr, nullptr, nullptr);
    NPWindow window{};
    window.window = reinterpret_cast<void*>(1);
    g_plugin.setwindow(&g_npp, &window);
    g_plugin.getvalue(&g_npp, NPPVpluginScriptableNPObject, &g_object);
    if (!g_object)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    const char* method = kMethods[in.Byte() % (sizeof kMethods / sizeof *kMethods)];
    // Each input passes 0 to 8 arguments.
    std::size_t count = in.Byte() % 9;
    // texts holds each argument's string for as long as this input runs.
    std::vector<std::string> texts(count);
    std::vector<NPVariant> args(count);
    std::vector<NPObject*> pages;
    for (std::size_t i = 0; i < count; ++i) {
        // The kind byte is taken modulo 7, so cases 0 to 5 pick a plain value and 6 falls to the
        // default, a page object.
        switch (in.Byte() % 7) {
            case 0:
                args[i] = VVoid();
                break;
            case 1:
                args[i] = VNull();
                break;
            case 2:
                args[i] = VBool(in.Byte() & 1);
                break;
            case 3: {
                std::int32_t value = 0;
                // Four bytes form a big-endian 32-bit integer.
                for (int b = 0; b < 4; ++b)
                    value = static_cast<std::int32_t>(value << 8 | in.Byte());
                args[i] = VInt(value);
                break;
            }
            case 4: {
                std::uint64_t bits = 0;
                // Eight bytes are taken as the raw bit pattern of a double, so NaNs, infinities
                // and denormals reach the conversions.
                for (int b = 0; b < 8; ++b)
                    bits = bits << 8 | in.Byte();
                double value;
                std::memcpy(&value, &bits, sizeof value);
                args[i] = VDouble(value);
                break;
            }
            case 5:
                texts[i] = in.Text();
                args[i] = VString(texts[i]);
                break;
            default:
                // Page objects are collected so they can be released after the invoke.
                pages.push_back(CreateObject(&g_npp, PageClass()));
                args[i] = VObject(pages.back());
                break;
        }
        // Every value survives the trip through juce::var and back.
        juce::var value = NPVariantToVar(args[i], &g_npp);
        NPVariant back;
        VarToNPVariant(value, &g_npp, back);
        ReleaseVariantValue(&back);
    }
    // The result starts void, so releasing it is defined even when invoke leaves it untouched.
    NPVariant result = VVoid();
    // The call goes through the object's class as a browser makes it, and its return value is
    // ignored.
    g_object->_class->invoke(g_object, GetStringIdentifier(method), args.data(),
                             static_cast<std::uint32_t>(count), &result);
    ReleaseVariantValue(&result);
    for (NPObject* page : pages)
        ReleaseObject(page);
    return 0;
}
