// SPDX-License-Identifier: GPL-3.0-or-later
// The COM side of the bridge with the test component of this binary, this file playing the
// container: module exports, factory, control life cycle, IDispatch both ways, conversions,
// in-place activation under Xvfb and the per-user registration.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <juce_events/juce_events.h>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/state_root.h"
#include "plugin/bridge/activex_dispatch.h"
#include "plugin/bridge/activex_module.h"
#include "plugin/harness/test_container.h"
#include "plugin/harness/test_display.h"
#include "testing/env_guard.h"
#include "testing/state_root.h"

using namespace kvtest::container;

namespace {

// The class of the test component built into this binary; the registration test expects the same
// GUID in braces.
const CLSID kClsid = {0x0B9A1F3C, 0x5D2E, 0x4A67, {0x8C, 0x41, 0x2E, 0x7F, 0x9D, 0x3B, 0x6A, 0x15}};

// A new control through the module's factory, as IDispatch (one reference, the caller's).
IDispatch* NewControl() {
    IClassFactory* factory = nullptr;
    // EXPECT is used because ASSERT cannot appear in a function that returns a pointer. A failure
    // leaves factory null, and null is returned.
    EXPECT_EQ(DllGetClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    if (!factory)
        return nullptr;
    IDispatch* control = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)),
              S_OK);
    // Once the factory is released, the control holds the only reference.
    factory->Release();
    return control;
}

IObjectWithSite* SiteOf(IDispatch* control) {
    IObjectWithSite* withSite = nullptr;
    // The HRESULT is ignored; a failure leaves withSite null.
    control->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite));
    return withSite;
}

class ActiveX : public ::testing::Test {
protected:
    // Every test in this fixture must end with no live module objects and no server locks.
    void TearDown() override { EXPECT_EQ(DllCanUnloadNow(), S_OK) << "a COM object outlived it"; }
};

TEST_F(ActiveX, ClassObjectOnlyForTheDeliverablesClass) {
    // The same class written in lower case is still ours.
    GUID lower{};
    // Parsing removes the case of the text, so the lower-case form yields the same GUID value as
    // kClsid.
    ASSERT_EQ(CLSIDFromString(L"{0b9a1f3c-5d2e-4a67-8c41-2e7f9d3b6a15}", &lower), NOERROR);
    IUnknown* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(lower, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
    // The factory itself counts as a module object, so unloading is refused while it lives.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);

    // out starts non-null so the test can see it reset to null on failure.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    IClassFactory* classFactory = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&classFactory)),
              S_OK);
    factory->Release();

    // An outer object may ask only for IUnknown; the control refuses interfaces it lacks.
    PageObject outer;
    out = reinterpret_cast<void*>(1);
    // Aggregation is refused for any outer object, and out is still cleared.
    EXPECT_EQ(classFactory->CreateInstance(&outer, IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(classFactory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(classFactory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

    // A server lock keeps the module, an extra unlock does not undo a later lock.
    EXPECT_EQ(classFactory->LockServer(FALSE), S_OK);
    EXPECT_EQ(classFactory->LockServer(TRUE), S_OK);
    classFactory->Release();
    // The factory is gone, but the lock alone still keeps the module in use.
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    IClassFactory* again = nullptr;
    ASSERT_EQ(DllGetClassObject(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
    // Unlocking through a second factory balances the lock, so TearDown finds the count back at
    // zero.
    EXPECT_EQ(again->LockServer(FALSE), S_OK);
    again->Release();

    const GUID other = {
        0x6A1C2E90, 0x3B47, 0x4D85, {0x9E, 0x12, 0xC0, 0x7F, 0x5B, 0x38, 0xD2, 0xA5}};
    out = reinterpret_cast<void*>(1);
    // A class this module does not serve is refused, and out is cleared.
    EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    // A served class asked for an interface other than IClassFactory is refused too.
    EXPECT_EQ(DllGetClassObject(kClsid, IID_IDispatch, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(DllGetClassObject(kClsid, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ActiveX, InterfacesShareOneIdentityAndTheLastReleaseDestroysOnce) {
    IDispatch* control = NewControl();
    ASSERT_NE(control, nullptr);
    struct {
        const IID* iid;
    } interfaces[] = {{&IID_IUnknown},      {&IID_IDispatch},         {&IID_IObjectWithSite},
                      {&IID_IObjectSafety}, {&IID_IOleInPlaceObject}, {&IID_IOleWindow}};
    std::vector<IUnknown*> held;
    IUnknown* identity = nullptr;
    for (const auto& i : interfaces) {
        IUnknown* p = nullptr;
        ASSERT_EQ(control->QueryInterface(*i.iid, reinterpret_cast<void**>(&p)), S_OK);
        held.push_back(p);
        IUnknown* id = nullptr;
        ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id)), S_OK);
        if (!identity)
            identity = id;
        EXPECT_EQ(id, identity);
        id->Release();
    }
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(control->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(control->QueryInterface(IID_IDispatch, nullptr), E_POINTER);

    // held keeps the order of interfaces, so index 3 is IObjectSafety and index 4 is
    // IOleInPlaceObject.
    auto* safety = static_cast<IObjectSafety*>(held[3]);
    DWORD supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 3u);
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, nullptr, &enabled), E_POINTER);
    // Setting the same options back is accepted.
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 3), S_OK);
    auto* inPlace = static_cast<IOleInPlaceObject*>(held[4]);
    HWND window = reinterpret_cast<HWND>(1);
    // Before a site is set there is no window, so GetWindow answers E_NOTIMPL.
    EXPECT_EQ(inPlace->GetWindow(&window), E_NOTIMPL);
    EXPECT_EQ(inPlace->GetWindow(nullptr), E_POINTER);
    EXPECT_EQ(inPlace->InPlaceDeactivate(), E_NOTIMPL);
    RECT rect{0, 0, 10, 10};
    // SetObjectRects succeeds even when no holder exists yet.
    EXPECT_EQ(inPlace->SetObjectRects(&rect, &rect), S_OK);
    UINT count = 1;
    EXPECT_EQ(control->GetTypeInfoCount(&count), E_NOTIMPL);

    // Released through every interface in turn, from another thread at the end.
    control->Release();
    for (std::size_t i = 0; i + 1 < held.size(); ++i)
        held[i]->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    // The last Release runs on another thread, and join makes sure destruction finished before
    // TearDown asks DllCanUnloadNow.
    std::thread([last = held.back()] { last->Release(); }).join();
}

TEST_F(ActiveX, ScriptingThroughIDispatch) {
    IDispatch* control = NewControl();
    ASSERT_NE(control, nullptr);
    Variant result;
    // Before a site is set there is no scriptable object, so every member is missing.
    EXPECT_EQ(Call(control, L"echo", DISPATCH_METHOD, {Int(1)}, &result), DISP_E_MEMBERNOTFOUND);

    Site site;
    IObjectWithSite* withSite = SiteOf(control);
    // Setting the site creates the holder, and with it the message manager.
    ASSERT_EQ(withSite->SetSite(&site), S_OK);
    EXPECT_NE(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    ASSERT_EQ(Call(control, L"mark", DISPATCH_PROPERTYPUT, {Int(1)}, nullptr), S_OK);
    // The value put above is still there after this, which shows that a repeated SetSite keeps the
    // holder and its object.
    ASSERT_EQ(withSite->SetSite(&site), S_OK);  // the same site: the same holder and object
    ASSERT_EQ(Call(control, L"mark", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.v.intVal, 1);
    // Activation is reported to the site only once, for the first SetSite.
    EXPECT_EQ(site.activations, 1);
    IUnknown* got = nullptr;
    ASSERT_EQ(withSite->GetSite(IID_IOleInPlaceSite, reinterpret_cast<void**>(&got)), S_OK);
    EXPECT_EQ(got, static_cast<IUnknown*>(&site));
    got->Release();

    // Names get one DISPID each; the empty name names nothing.
    EXPECT_EQ(IdOf(control, L"echo"), IdOf(control, L"echo"));
    EXPECT_NE(IdOf(control, L"echo"), IdOf(control, L"count"));
    // The empty name maps to DISPID_VALUE, which Invoke cannot resolve.
    EXPECT_EQ(control->Invoke(IdOf(control, L""), IID_NULL, 0, DISPATCH_METHOD, nullptr, &result.v,
                              nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // Null arrays with a non-zero count are rejected as invalid.
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, nullptr, 1, 0, nullptr), E_INVALIDARG);

    // A script's obj.echo(...) comes flagged as method and property read.
    const WORD call = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    // A Cyrillic string checks the UTF-16 and UTF-8 conversions in both directions.
    ASSERT_EQ(Call(control, L"echo", call, {Str(L"Привет")}, &result), S_OK);
    EXPECT_EQ(result.v.vt, VT_BSTR);
    EXPECT_EQ(result.Text(), L"Привет");
    ASSERT_EQ(Call(control, L"echo", call, {Boolean(true)}, &result), S_OK);
    EXPECT_EQ(result.v.vt, VT_BOOL);
    EXPECT_EQ(result.v.boolVal, VARIANT_TRUE);
    VARIANT big;
    VariantInit(&big);
    big.vt = VT_I8;
    big.llVal = -9000000000LL;
    // VT_I8 becomes decimal text on the way in, so echo returns the text and not a 64-bit integer.
    ASSERT_EQ(Call(control, L"echo", call, {big}, &result), S_OK);
    EXPECT_EQ(result.Text(), L"-9000000000");
    ASSERT_EQ(Call(control, L"echo", call, {Int(-5)}, &result), S_OK);
    // An int returns as VT_INT, the type VarToVariant picks.
    EXPECT_EQ(result.v.vt, VT_INT);
    EXPECT_EQ(result.v.intVal, -5);
    // These members return values that match none of VarToVariant's branches, so they arrive as
    // VT_EMPTY.
    for (const wchar_t* name : {L"int64", L"array"}) {
        ASSERT_EQ(Call(control, name, call, {}, &result), S_OK);
        EXPECT_EQ(result.v.vt, VT_EMPTY) << name;
    }
    // Member names are case-sensitive.
    EXPECT_EQ(Call(control, L"Echo", call, {}, &result), DISP_E_MEMBERNOTFOUND);

    // A property that is no method is not read by a call; it is by a property read.
    EXPECT_EQ(Call(control, L"count", call, {}, &result), DISP_E_MEMBERNOTFOUND);
    ASSERT_EQ(Call(control, L"count", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.v.vt, VT_INT);
    EXPECT_EQ(result.v.intVal, 7);
    // The put replaces the int with a string, which the next read returns.
    ASSERT_EQ(Call(control, L"count", DISPATCH_PROPERTYPUT, {Str(L"many")}, nullptr), S_OK);
    ASSERT_EQ(Call(control, L"count", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.Text(), L"many");
    // A put with no value and a read with no result pointer are both refused.
    EXPECT_EQ(Call(control, L"count", DISPATCH_PROPERTYPUT, {}, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Call(control, L"count", DISPATCH_PROPERTYGET, {}, nullptr), DISP_E_MEMBERNOTFOUND);
    // A flag outside the handled bits matches no branch.
    EXPECT_EQ(Call(control, L"count", 0x10, {}, &result), DISP_E_MEMBERNOTFOUND);
    // Two arguments with a null array are caught before the member is looked up.
    DISPPARAMS broken{nullptr, nullptr, 2, 0};
    EXPECT_EQ(control->Invoke(IdOf(control, L"echo"), IID_NULL, 0, call, &broken, &result.v,
                              nullptr, nullptr),
              E_INVALIDARG);

    // An object result is an IDispatch of its own.
    ASSERT_EQ(Call(control, L"object", call, {}, &result), S_OK);
    ASSERT_EQ(result.v.vt, VT_DISPATCH);
    Variant success;
    ASSERT_EQ(Call(result.v.pdispVal, L"success", DISPATCH_PROPERTYGET, {}, &success), S_OK);
    EXPECT_EQ(success.v.vt, VT_BOOL);
    EXPECT_EQ(success.v.boolVal, VARIANT_TRUE);
    void* out = reinterpret_cast<void*>(1);
    // The wrapper serves only IUnknown and IDispatch.
    EXPECT_EQ(result.v.pdispVal->QueryInterface(IID_IObjectSafety, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);

    // A page object passed in is called back: arguments in script order, put and get.
    PageObject page;
    ASSERT_EQ(
        Call(control, L"callPage", call, {Dispatch(&page), Str(L"a"), Str(L"b"), Int(3)}, &result),
        S_OK);
    EXPECT_EQ(result.Text(), L"a+b+3|page|hasnot|method");
    EXPECT_EQ(page.arguments, (std::vector<std::wstring>{L"a", L"b", L"3"}));
    EXPECT_EQ(page.seen, L"yes");
    // One reference left means every reference the wrappers took was released.
    EXPECT_EQ(page.refs, 1);

    // Taking the site away deletes the holder with its component; for the last control the UI
    // library is shut down.
    ASSERT_EQ(withSite->SetSite(nullptr), S_OK);
    // With its last control detached, the message manager no longer exists.
    EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    EXPECT_EQ(withSite->GetSite(IID_IUnknown, &out), E_FAIL);
    // The site's reference taken by SetSite is released again.
    EXPECT_EQ(site.refs, 1);
    // With the holder gone, the control has no object to dispatch to.
    EXPECT_EQ(Call(control, L"echo", call, {}, &result), DISP_E_MEMBERNOTFOUND);
    withSite->Release();
    control->Release();
    // result still holds the object wrapper; clearing it ends that wrapper's module count before
    // TearDown checks.
    VariantClear(&result.v);  // the object result outlives the control
}

TEST_F(ActiveX, InPlaceInARealWindow) {
    if (!std::getenv("DISPLAY"))
        KV_SKIP_UNLESS_CI("no Xvfb");
    kvtest::display::BrowserWindow page(320, 240);
    if (page.Id() == 0)  // seen once on a loaded machine: the server refused the connection
        KV_SKIP_UNLESS_CI("the display could not be opened");
    // The site's window is the page's X window, so the holder's window can be made its child.
    Site site(HwndFromXWindow(page.Id()));
    IDispatch* control = NewControl();
    IObjectWithSite* withSite = SiteOf(control);
    ASSERT_EQ(withSite->SetSite(&site), S_OK);
    // SetSite makes the holder's window a child of the page window.
    EXPECT_EQ(page.Children(), 1u);
    IOleInPlaceObject* inPlace = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)),
              S_OK);
    HWND window = nullptr;
    ASSERT_EQ(inPlace->GetWindow(&window), S_OK);
    // GetWindow now answers the site's window, the same one the holder joined.
    EXPECT_EQ(window, HwndFromXWindow(page.Id()));
    // The rect spans 200 by 100 from (10, 20), and the child window takes that size.
    RECT rect{10, 20, 210, 120};
    ASSERT_EQ(inPlace->SetObjectRects(&rect, &rect), S_OK);
    int w = 0, h = 0;
    page.ChildSize(w, h);
    EXPECT_EQ(w, 200);
    EXPECT_EQ(h, 100);
    Variant result;
    ASSERT_EQ(Call(control, L"echo", DISPATCH_METHOD, {Int(4)}, &result), S_OK);
    EXPECT_EQ(result.v.intVal, 4);
    ASSERT_EQ(withSite->SetSite(nullptr), S_OK);
    // Detaching removes the child window from the page.
    EXPECT_EQ(page.Children(), 0u);
    inPlace->Release();
    withSite->Release();
    control->Release();
}

TEST(ActiveXConversions, VariantToVarByType) {
    BSTR text = SysAllocString(L"Ключ");
    LONG referenced = -7;
    // inner is reached through a VT_BYREF|VT_VARIANT pointer further down.
    VARIANT inner = Int(12);
    struct Case {
        VARTYPE vt;
        LONGLONG bits;
        juce::var expected;
    } cases[] = {
        {VT_I2, 0xFFFE, -2},
        {VT_I1, 0xFF, -1},
        {VT_UI1, 0xFF, 255},
        {VT_UI2, 0xFFFE, 65534},
        {VT_I4, 0xFFFFFFFF, -1},
        {VT_UI4, 0xFFFFFFFF, -1},
        {VT_INT, 42, 42},
        {VT_UINT, 0x80000000, static_cast<int>(0x80000000u)},
        {VT_BOOL, 1, true},
        {VT_BOOL, 0, false},
        {VT_I8, -1, "-1"},
        {VT_UI8, -1, "18446744073709551615"},
        {VT_EMPTY, 0, juce::var()},
        {VT_NULL, 0, juce::var()},
        {VT_CY, 5, juce::var()},
        {VT_ERROR, 5, juce::var()},
        {VT_DISPATCH, 0, juce::var()},  // a null object
        {VT_ARRAY | VT_I4, 0, juce::var()},
        {VT_BYREF | VT_I4, 0, juce::var()},  // a null reference
    };
    for (const Case& c : cases) {
        VARIANT v;
        VariantInit(&v);
        v.vt = c.vt;
        // llVal overlays every union member, so bits 0xFFFE read as -2 under VT_I2 and as 65534
        // under VT_UI2.
        v.llVal = c.bits;
        juce::var got = VariantToVar(v);
        // equalsWithSameType also compares the var's type, so the int 1 and the bool true are told
        // apart.
        EXPECT_TRUE(got.equalsWithSameType(c.expected))
            << c.vt << ": " << got.toString() << " vs " << c.expected.toString();
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R4;
    v.fltVal = 1.5f;
    EXPECT_TRUE(VariantToVar(v).equalsWithSameType(1.5));
    v.vt = VT_BSTR;
    v.bstrVal = text;
    EXPECT_TRUE(VariantToVar(v).equalsWithSameType(juce::String::fromUTF8("Ключ")));
    v.vt = VT_BYREF | VT_BSTR;
    // A referenced BSTR is converted without taking ownership, and text is freed once, at the end.
    v.pbstrVal = &text;
    EXPECT_TRUE(VariantToVar(v).equalsWithSameType(juce::String::fromUTF8("Ключ")));
    v.vt = VT_BYREF | VT_I4;
    v.plVal = &referenced;
    EXPECT_TRUE(VariantToVar(v).equalsWithSameType(-7));
    v.vt = VT_BYREF | VT_VARIANT;
    // One level of VARIANT reference is followed, giving the inner int 12.
    v.pvarVal = &inner;
    EXPECT_TRUE(VariantToVar(v).equalsWithSameType(12));
    SysFreeString(text);

    // Back: a void value and a method give VT_EMPTY; a double VT_R8.
    VarToVariant(juce::var(), v);
    EXPECT_EQ(v.vt, VT_EMPTY);
    VarToVariant(juce::var(2.25), v);
    EXPECT_EQ(v.vt, VT_R8);
    EXPECT_EQ(v.dblVal, 2.25);
    // A native function is not a DynamicObject, so it converts to VT_EMPTY.
    VarToVariant(juce::var(juce::var::NativeFunction(
                     [](const juce::var::NativeFunctionArgs&) { return juce::var(); })),
                 v);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

// The registration as the registry holds it: every key path with its values.
std::set<std::wstring> Snapshot(HKEY key, const std::wstring& path) {
    std::set<std::wstring> entries;
    // Values are listed first as path\name=data; a default value has an empty name and appears as
    // path\=data.
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD cch = 512, type = 0, size = 0;
        // The first call passes null data only to learn the size in bytes.
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        // One extra wide character keeps the data terminated; the resize to wcslen then drops
        // trailing NULs.
        std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
        DWORD cch2 = 512;
        RegEnumValueW(key, i, name, &cch2, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                      &size);
        data.resize(std::wcslen(data.c_str()));
        entries.insert(path + L"\\" + std::wstring(name, cch) + L"=" + data);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD cch = 512;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS)
            continue;
        std::wstring subPath = path + L"\\" + std::wstring(name, cch);
        entries.insert(subPath + L"\\");
        // Subkeys are walked recursively with the longer path as prefix.
        for (const std::wstring& e : Snapshot(sub, subPath))
            entries.insert(e);
        RegCloseKey(sub);
    }
    return entries;
}

std::set<std::wstring> ClassesTree() {
    HKEY classes = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_READ, &classes) !=
        ERROR_SUCCESS)
        return {};
    // An empty root path makes every entry start with a backslash, as the expected entries do.
    std::set<std::wstring> tree = Snapshot(classes, L"");
    RegCloseKey(classes);
    return tree;
}

// The server path of a registered class as the updater reads it: the default value of its
// InProcServer32 key; empty when it cannot be read.
std::wstring RegisteredServer(const std::wstring& clsid) {
    HKEY server = nullptr;
    if (RegOpenKeyW(HKEY_CURRENT_USER,
                    (L"Software\\Classes\\CLSID\\" + clsid + L"\\InProcServer32").c_str(),
                    &server) != ERROR_SUCCESS)
        return {};
    wchar_t path[4096] = {};
    // One wide character is held back, so the zero-filled buffer stays terminated even for a value
    // of full size.
    DWORD size = sizeof path - sizeof(wchar_t);
    LSTATUS rc =
        RegQueryValueExW(server, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(server);
    return rc == ERROR_SUCCESS ? path : L"";
}

TEST(ActiveXRegistration, WritesExactlyItsEntriesAndRemovesThemAll) {
    kvtest::FreshStateRoot root;
    // Someone else's class beside ours stays as it is.
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{other}", &other),
              ERROR_SUCCESS);
    RegSetValueExW(other, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"),
                   2 * sizeof(wchar_t));
    RegCloseKey(other);
    // before includes the foreign class, so the comparisons below show it is neither changed nor
    // removed.
    const std::set<std::wstring> before = ClassesTree();

    ASSERT_EQ(DllRegisterServer(), S_OK);
    std::wstring module(4096, L'\0');
    // The expected server path is this binary's own file, the module that holds the bridge here.
    module.resize(GetModuleFileNameW(ActiveXModuleHandle(), module.data(), 4096));
    ASSERT_FALSE(module.empty());
    const std::wstring c = L"{0B9A1F3C-5D2E-4A67-8C41-2E7F9D3B6A15}";
    const std::wstring cr = L"\\CLSID\\" + c;
    std::set<std::wstring> expected = before;
    for (const std::wstring& e : std::initializer_list<std::wstring>{
             L"\\Kelvane.Test.1\\",
             L"\\Kelvane.Test.1\\=Test Plugin",
             L"\\Kelvane.Test.1\\CLSID\\",
             L"\\Kelvane.Test.1\\CLSID\\=" + c,
             L"\\Kelvane.Test\\",
             L"\\Kelvane.Test\\=Test Plugin",
             L"\\Kelvane.Test\\CLSID\\",
             L"\\Kelvane.Test\\CLSID\\=" + c,
             L"\\Kelvane.Test\\CurVer\\",
             L"\\Kelvane.Test\\CurVer\\=Kelvane.Test.1",
             cr + L"\\",
             cr + L"\\=Test Plugin",
             cr + L"\\Implemented Categories\\",
             cr + L"\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}\\",
             cr + L"\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}\\=",
             cr + L"\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}\\",
             cr + L"\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}\\=",
             cr + L"\\ProgID\\",
             cr + L"\\ProgID\\=Kelvane.Test.1",
             cr + L"\\VersionIndependentProgID\\",
             cr + L"\\VersionIndependentProgID\\=Kelvane.Test",
             cr + L"\\Programmable\\",
             cr + L"\\Programmable\\=",
             cr + L"\\InProcServer32\\",
             cr + L"\\InProcServer32\\=" + module,
             cr + L"\\InProcServer32\\ThreadingModel=Apartment",
             cr + L"\\Control\\",
             cr + L"\\Control\\=",
             cr + L"\\Insertable\\",
             cr + L"\\Insertable\\=",
             cr + L"\\ToolboxBitmap32\\",
             cr + L"\\ToolboxBitmap32\\=" + module + L", 101",
             cr + L"\\TypeLib\\",
             cr + L"\\TypeLib\\=",
             cr + L"\\Version\\",
             cr + L"\\Version\\=3.4.5"})
        expected.insert(e);
    const std::set<std::wstring> registered = ClassesTree();
    EXPECT_EQ(registered, expected);

    // Twice changes nothing; a stale entry under the class key goes with the rewrite.
    HKEY stale = nullptr;
    // This stale subkey must be gone after the second registration, because the class key is
    // deleted before the rewrite.
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER,
                            (L"Software\\Classes\\CLSID\\" + c + L"\\Stale").c_str(), &stale),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    EXPECT_EQ(ClassesTree(), registered);

    // The server's path as the updater reads it.
    EXPECT_EQ(RegisteredServer(c), module);

    ASSERT_EQ(DllUnregisterServer(), S_OK);
    // Unregistering restores the tree exactly, the foreign class included.
    EXPECT_EQ(ClassesTree(), before);
    // A second unregistration still succeeds, because missing entries are not treated as errors.
    EXPECT_EQ(DllUnregisterServer(), S_OK);
    EXPECT_EQ(ClassesTree(), before);
}

// A module loaded by path as a container loads it: only the entry points are visible, the
// registration names the module's own file, and the module unloads when it says it can.
TEST(ActiveXModule, LoadedByPathRegistersItselfAndUnloads) {
    kvtest::FreshStateRoot root;
    const std::string path = std::string(KV_BIN_DIR) + "/activex_test_module.so";
    // The module is loaded twice to show that it unloads and loads again.
    for (int round = 0; round < 2; ++round) {
        // RTLD_LOCAL keeps the module's symbols out of the global namespace, so only what dlsym
        // finds is reachable.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
        using NoArguments = HRESULT (*)();
        auto getClassObject = reinterpret_cast<GetClassObject>(dlsym(module, "DllGetClassObject"));
        auto canUnload = reinterpret_cast<NoArguments>(dlsym(module, "DllCanUnloadNow"));
        auto reg = reinterpret_cast<NoArguments>(dlsym(module, "DllRegisterServer"));
        auto unreg = reinterpret_cast<NoArguments>(dlsym(module, "DllUnregisterServer"));
        ASSERT_TRUE(getClassObject && canUnload && reg && unreg);
        EXPECT_NE(dlsym(module, "NP_GetEntryPoints"), nullptr);
        // The C++ identity function must not be exported; only the entry points are.
        EXPECT_EQ(dlsym(module, "_Z17GetPluginIdentityv"), nullptr);

        ASSERT_EQ(reg(), S_OK);
        // canonical resolves links, so the registered path and the loaded path compare as files.
        EXPECT_EQ(std::filesystem::canonical(kv::platform::Utf16ToUtf8(
                      RegisteredServer(L"{5C3E7A21-94D0-4B8F-A6E2-0D1B7C9F4E38}").c_str())),
                  std::filesystem::canonical(path));
        HKEY key = nullptr;

        GUID clsid{};
        ASSERT_EQ(CLSIDFromString(L"{5C3E7A21-94D0-4B8F-A6E2-0D1B7C9F4E38}", &clsid), NOERROR);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        IDispatch* control = nullptr;
        ASSERT_EQ(
            factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)),
            S_OK);
        factory->Release();
        IObjectWithSite* withSite = SiteOf(control);
        Site site;
        ASSERT_EQ(withSite->SetSite(&site), S_OK);
        Variant result;
        ASSERT_EQ(Call(control, L"echo", DISPATCH_METHOD, {Str(L"модуль")}, &result), S_OK);
        EXPECT_EQ(result.Text(), L"модуль");
        VariantClear(&result.v);
        // While the control lives, the module refuses to unload.
        EXPECT_EQ(canUnload(), S_FALSE);
        ASSERT_EQ(withSite->SetSite(nullptr), S_OK);
        withSite->Release();
        control->Release();
        // Once the site is detached and the control released, nothing keeps the module.
        EXPECT_EQ(canUnload(), S_OK);
        ASSERT_EQ(unreg(), S_OK);
        // After unregistration the class key can no longer be opened.
        EXPECT_NE(
            RegOpenKeyW(HKEY_CURRENT_USER,
                        L"Software\\Classes\\CLSID\\{5C3E7A21-94D0-4B8F-A6E2-0D1B7C9F4E38}", &key),
            ERROR_SUCCESS);
        EXPECT_EQ(dlclose(module), 0);
    }
}

}  // namespace
