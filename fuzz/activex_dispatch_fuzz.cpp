// SPDX-License-Identifier: GPL-3.0-or-later
// The control's IDispatch with arbitrary argument arrays: every VARIANT kind (by value, by
// reference, arrays, unknown kinds), texts with any UTF-16 units, page objects, any flags and
// names; the VARIANT <-> juce::var conversions in both directions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/input_reader.h"
#include "platform/com.h"
#include "plugin/bridge/activex_dispatch.h"
#include "plugin/bridge/activex_module.h"
#include "plugin/bridge/browser_plugin_component.h"
#include "plugin/bridge/plugin_identity.h"
#include "plugin/harness/test_container.h"

namespace {

// The script object behind the control, so each fuzzed call name reaches a property or a native
// method.
class FuzzObject : public juce::DynamicObject {
public:
    FuzzObject() {
        setProperty("count", 7);
        setMethod("echo", [](const juce::var::NativeFunctionArgs& a) {
            // Answers the last argument, or an undefined var when there are none.
            return a.numArguments > 0 ? a.arguments[a.numArguments - 1] : juce::var();
        });
        setMethod("object", [](const juce::var::NativeFunctionArgs& a) {
            // Stores each argument as property p0, p1 and so on; the entry point reads p0 back
            // from this object when it comes back as an IDispatch.
            juce::DynamicObject::Ptr result(new juce::DynamicObject());
            for (int i = 0; i < a.numArguments; ++i)
                result->setProperty(juce::Identifier("p" + juce::String(i)), a.arguments[i]);
            return juce::var(result.get());
        });
        // Calls every page object it is given back with the other arguments.
        setMethod("callPage", [](const juce::var::NativeFunctionArgs& a) {
            juce::String answer;
            for (int i = 0; i < a.numArguments; ++i)
                if (auto* page = a.arguments[i].getDynamicObject()) {
                    // The whole argument list is passed on to the page's callback, and
                    // a.arguments[0] exists because the loop only runs when there is at least one
                    // argument.
                    answer << page->invokeMethod("callback", a).toString();
                    page->setProperty("seen", a.arguments[0]);
                    answer << page->getProperty("name").toString();
                }
            return juce::var(answer);
        });
    }
};

class FuzzComponent : public juce::BrowserPluginComponent {
public:
    juce::var GetScriptObject() override { return m_object; }

private:
    // Created once per component, so every GetScriptObject call answers the same object.
    juce::var m_object{new FuzzObject()};
};

using Reader = kvtest::InputReader;

// Storage that referenced arguments point at, kept for one call.
struct Referenced {
    LONGLONG number = 0;
    BSTR text = nullptr;
    IDispatch* object = nullptr;
    // May point at itself, as set up in MakeArgument.
    VARIANT variant;
};

// One page object shared by all inputs; a by-value argument AddRefs it because VariantClear
// releases it, while by-reference arguments do not.
kvtest::container::PageObject g_page;

VARIANT MakeArgument(Reader& in, Referenced& ref) {
    // pick % 24 chooses the kind, bit 0x80 asks for a reference and bits 0x60 together ask for an
    // array, with the array case checked first. For example, 0xE5 is 229, and 229 % 24 = 13 gives
    // VT_UNKNOWN, with 0x60 set, so the result is an array.
    static const VARTYPE kKinds[] = {
        VT_EMPTY, VT_NULL,     VT_I2,    VT_I4,   VT_R4,      VT_R8,      VT_CY,      VT_DATE,
        VT_BSTR,  VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1,
        VT_UI1,   VT_UI2,      VT_UI4,   VT_I8,   VT_UI8,     VT_INT,     VT_UINT,    0x48};
    VARIANT v;
    VariantInit(&v);
    std::uint8_t pick = in.Byte();
    VARTYPE kind = kKinds[pick % (sizeof kKinds / sizeof kKinds[0])];
    bool byRef = pick & 0x80;
    bool array = (pick & 0x60) == 0x60;
    std::uint64_t bits = in.Bits(8);
    if (array) {
        // No SAFEARRAY is attached; the cleanup loop skips array kinds, so VariantClear never sees
        // one.
        v.vt = VT_ARRAY | kind;  // never read
        return v;
    }
    if (byRef) {
        v.vt = VT_BYREF | kind;
        if (kind == VT_BSTR) {
            std::wstring text = in.Units();
            ref.text = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            // VariantClear does not free data behind a reference, so this string is freed through
            // Referenced at the end of the input.
            v.pbstrVal = &ref.text;
        } else if (kind == VT_DISPATCH) {
            ref.object = (bits & 1) ? &g_page : nullptr;
            v.ppdispVal = &ref.object;
        } else if (kind == VT_VARIANT) {
            VariantInit(&ref.variant);
            ref.variant.vt = static_cast<VARTYPE>(bits & 1 ? VT_I4 : VT_BYREF | VT_VARIANT);
            ref.variant.pvarVal = &ref.variant;  // a reference to itself stops at one level
            v.pvarVal = &ref.variant;
        } else if (kind == VT_UNKNOWN || kind == VT_DECIMAL || kind == VT_CY || kind == VT_DATE ||
                   kind == VT_ERROR || kind == VT_EMPTY || kind == VT_NULL || kind == 0x48) {
            v.byref = (bits & 1) ? &ref.number : nullptr;
        } else {
            ref.number = static_cast<LONGLONG>(bits);
            // Bit 0x100 chooses between a pointer to the number and a null reference.
            v.byref = (bits & 0x100) ? &ref.number : nullptr;
        }
        return v;
    }
    v.vt = kind;
    if (kind == VT_BSTR) {
        std::wstring text = in.Units();
        v.bstrVal =
            (bits & 1) ? nullptr : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    } else if (kind == VT_DISPATCH) {
        v.pdispVal = (bits & 1) ? nullptr : &g_page;
        if (v.pdispVal)
            v.pdispVal->AddRef();
    } else if (kind == VT_UNKNOWN || kind == VT_VARIANT || kind == VT_DECIMAL) {
        v.vt = VT_EMPTY;  // owned interfaces and nested values are not made up from bytes
    } else {
        v.llVal = static_cast<LONGLONG>(bits);
    }
    return v;
}

IDispatch* Control() {
    // Built once for the whole run: a class factory for the CLSID spelled in GetPluginIdentity,
    // then a site so the control has a container to script against.
    static IDispatch* control = [] {
        IClassFactory* factory = nullptr;
        const CLSID clsid = {
            0x0B9A1F3C, 0x5D2E, 0x4A67, {0x8C, 0x41, 0x2E, 0x7F, 0x9D, 0x3B, 0x6A, 0x15}};
        DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        IDispatch* made = nullptr;
        factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&made));
        factory->Release();
        IObjectWithSite* withSite = nullptr;
        made->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite));
        static kvtest::container::Site site;  // no window: scripting only
        withSite->SetSite(&site);
        withSite->Release();
        return made;
    }();
    return control;
}

}  // namespace

const PluginIdentity& GetPluginIdentity() {
    static const PluginIdentity identity{.name = "Fuzz",
                                         .description = "Fuzz",
                                         .mimeType = "application/x-fuzz",
                                         .clsid = "0B9A1F3C-5D2E-4A67-8C41-2E7F9D3B6A15",
                                         .progId = "Kelvane.Fuzz",
                                         .registeredVersion = "1.0.0"};
    return identity;
}

// Gives the control its component, and through it the FuzzObject script object.
juce::BrowserPluginComponent* CreatePluginComponent() {
    return new FuzzComponent();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in{data, size};
    IDispatch* control = Control();
    static const wchar_t* kNames[] = {L"echo", L"object", L"callPage", L"count", L"", L"missing"};
    std::uint8_t pick = in.Byte();
    // With bit 0x80 set, the name comes from the input's own units; otherwise it is one of six
    // fixed names, which include an empty one and one that is not defined.
    std::wstring name = pick & 0x80 ? in.Units() : kNames[pick % 6];
    LPOLESTR names[] = {name.data()};
    DISPID id = 0;
    control->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    // Bit 0x40 replaces whatever id the name lookup gave with one taken from the input.
    if (pick & 0x40)
        id = static_cast<DISPID>(in.Bits(4));
    WORD flags = static_cast<WORD>(in.Byte() & 0x1F);

    std::size_t count = in.Byte() % 8;
    // Sized before any argument is built and never resized afterwards, so the reference pointers
    // kept in args stay valid.
    std::vector<Referenced> refs(count);
    std::vector<VARIANT> args;
    for (std::size_t i = 0; i < count; ++i)
        args.push_back(MakeArgument(in, refs[i]));

    // Each argument alone, there and back.
    for (const VARIANT& arg : args) {
        VARIANT back;
        VarToVariant(VariantToVar(arg), back);
        VariantClear(&back);
    }

    // There are no named arguments; an empty list passes a NULL array.
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()),
                      0};
    VARIANT result;
    VariantInit(&result);
    // Two separate bytes decide independently whether the parameters and the result are passed as
    // NULL.
    control->Invoke(id, IID_NULL, 0, flags, (in.Byte() & 1) ? nullptr : &params,
                    (in.Byte() & 1) ? nullptr : &result, nullptr, nullptr);
    if (result.vt == VT_DISPATCH && result.pdispVal) {
        // Read a property of the object answered.
        LPOLESTR p0[] = {const_cast<LPOLESTR>(L"p0")};
        DISPID pid = 0;
        result.pdispVal->GetIDsOfNames(IID_NULL, p0, 1, 0, &pid);
        VARIANT inner;
        VariantInit(&inner);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        result.pdispVal->Invoke(pid, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &inner, nullptr,
                                nullptr);
        VariantClear(&inner);
    }
    VariantClear(&result);
    // Array kinds carry no SAFEARRAY and are skipped; clearing a by-reference argument leaves the
    // storage it points at in place.
    for (VARIANT& arg : args)
        if (!(arg.vt & VT_ARRAY))
            VariantClear(&arg);
    for (Referenced& ref : refs)
        SysFreeString(ref.text);
    return 0;
}
