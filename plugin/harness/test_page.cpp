// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/harness/test_page.h"

#include <algorithm>
#include <cstdio>

#include "platform/state_root.h"

namespace kvtest::page {

Value Undefined() {
    return {};
}
Value Null() {
    Value v;
    v.kind = Kind::Null;
    return v;
}
Value Boolean(bool b) {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return v;
}
Value Int(int i) {
    Value v;
    v.kind = Kind::Int;
    v.integer = i;
    return v;
}
Value Double(double d) {
    Value v;
    v.kind = Kind::Double;
    v.number = d;
    return v;
}
Value Str(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}
Value Obj(ObjectRef o) {
    Value v;
    v.kind = Kind::Object;
    v.object = std::move(o);
    return v;
}

// Each kind has one spelling, and Undefined falls to the default. Double goes through
// std::to_string, which prints six decimals, so Double(2.5) is spelled "2.500000" and Int(2) is
// spelled "2".
std::string Spell(const Value& v) {
    switch (v.kind) {
        case Kind::String:
            return v.text;
        case Kind::Boolean:
            return v.boolean ? "true" : "false";
        case Kind::Int:
            return std::to_string(v.integer);
        case Kind::Double:
            return std::to_string(v.number);
        case Kind::Object:
            return "[object]";
        case Kind::Null:
            return "null";
        default:
            return "undefined";
    }
}

std::string Describe(const Value& v) {
    // The table is indexed by the enum's underlying value, so its order must follow Kind from
    // Undefined to Object. Int(1) gives "int 1" and Str("1") gives "string 1".
    static const char* const kNames[] = {"undefined", "null",   "bool",  "int",
                                         "double",    "string", "object"};
    return std::string(kNames[static_cast<int>(v.kind)]) + " " + Spell(v);
}

Answer ScriptObject::Call(const std::string& method, const std::vector<Value>& args) {
    Answer answer;
    // The answer carries the transcript and the method name so that Record can later write lines
    // such as "sign.x = ..." into the same transcript.
    answer.transcript = m_transcript;
    answer.method = method;
    answer.invoked = Invoke(method, args, answer.value);
    std::string line = method + " -> ";
    if (!answer.invoked) {
        line += "no such method";
    } else if (answer.IsObject()) {
        // For an object answer only success and message are written, each present one as "key=kind
        // text; ", for example "sign -> success=bool true; message=string ok; ". Other members
        // reach the transcript only through Record.
        for (const char* key : {"success", "message"}) {
            Value v;
            if (answer.Object()->Get(key, v))
                line += std::string(key) + "=" + Describe(v) + "; ";
        }
    } else {
        line += Describe(answer.value);
    }
    // A line is added even when the method is missing, so both bridges must also agree on which
    // methods exist.
    m_transcript->Add(line);
    return answer;
}

bool Answer::Has(const std::string& key) const {
    return IsObject() && Object()->Has(key);
}

// Both a non-object answer and an absent key give "undefined", which is the same text Spell gives
// an Undefined value. Has or KindOf tells these cases apart.
std::string Answer::operator[](const std::string& key) const {
    Value v;
    if (!IsObject() || !Object()->Get(key, v))
        return "undefined";
    return Spell(v);
}

Kind Answer::KindOf(const std::string& key) const {
    // v starts Undefined and stays so for a non-object answer; otherwise it holds whatever the
    // object's Get left in it.
    Value v;
    if (IsObject())
        Object()->Get(key, v);
    return v.kind;
}

void Answer::Record(const std::vector<std::string>& keys) const {
    // Writes one line per key in the given order. An absent key is written "missing", unlike
    // operator[], so a missing member and one that is undefined differ in the transcript.
    for (const std::string& key : keys) {
        Value v;
        bool has = IsObject() && Object()->Get(key, v);
        transcript->Add(method + "." + key + " = " + (has ? Describe(v) : "missing"));
    }
}

// ---- NPAPI ----

class NpObject final : public ScriptObject {
public:
    // Takes over one reference.
    NpObject(NPObject* object, Transcript* transcript)
        : ScriptObject(transcript), m_object(object) {}
    // Gives back the one reference the constructor took over.
    ~NpObject() override { browser::ReleaseObject(m_object); }

    NPObject* Native() const { return m_object; }

    bool Invoke(const std::string& method, const std::vector<Value>& args, Value& result) override {
        // These variants point into the storage of args, so args must live through the call.
        std::vector<NPVariant> in;
        for (const Value& a : args)
            in.push_back(ToNP(a));
        NPVariant out = browser::VVoid();
        // A class without invoke answers false, and out stays void, so result becomes Undefined.
        bool ok = m_object->_class->invoke &&
                  m_object->_class->invoke(m_object, browser::GetStringIdentifier(method.c_str()),
                                           in.data(), static_cast<std::uint32_t>(in.size()), &out);
        // out is converted even when the call failed; FromNP also releases whatever the variant
        // owns.
        result = FromNP(out);
        return ok;
    }
    bool Get(const std::string& name, Value& result) override {
        NPVariant out = browser::VVoid();
        bool ok = m_object->_class->getProperty(m_object,
                                                browser::GetStringIdentifier(name.c_str()), &out);
        result = FromNP(out);
        return ok;
    }
    bool Put(const std::string& name, const Value& value) override {
        // value is not copied; the variant borrows its string or object for this call only.
        NPVariant in = ToNP(value);
        return m_object->_class->setProperty(m_object, browser::GetStringIdentifier(name.c_str()),
                                             &in);
    }
    bool Has(const std::string& name) override {
        return m_object->_class->hasProperty(m_object, browser::GetStringIdentifier(name.c_str()));
    }
    bool HasMethod(const std::string& name) override {
        return m_object->_class->hasMethod(m_object, browser::GetStringIdentifier(name.c_str()));
    }
    bool Remove(const std::string& name) override {
        return m_object->_class->removeProperty(m_object,
                                                browser::GetStringIdentifier(name.c_str()));
    }

private:
    // Points into the value (the page owns its arguments for the call).
    static NPVariant ToNP(const Value& v) {
        switch (v.kind) {
            case Kind::Null:
                return browser::VNull();
            case Kind::Boolean:
                return browser::VBool(v.boolean);
            case Kind::Int:
                return browser::VInt(v.integer);
            case Kind::Double:
                return browser::VDouble(v.number);
            case Kind::String:
                return browser::VString(v.text);
            case Kind::Object:
                // The static_cast takes for granted that the object was made by this bridge, so it
                // is an NpObject. The variant borrows its NPObject without adding a reference.
                return browser::VObject(static_cast<NpObject&>(*v.object).m_object);
            default:
                return browser::VVoid();
        }
    }
    // Takes over what the variant owns.
    Value FromNP(NPVariant& v) {
        Value out;
        switch (v.type) {
            case NPVariantType_Null:
                out = Null();
                break;
            case NPVariantType_Bool:
                out = Boolean(v.value.boolValue);
                break;
            case NPVariantType_Int32:
                out = Int(v.value.intValue);
                break;
            case NPVariantType_Double:
                out = Double(v.value.doubleValue);
                break;
            case NPVariantType_String:
                // Text copies the characters before the release below frees the variant's string.
                out = Str(browser::Text(v));
                break;
            case NPVariantType_Object:
                // The new NpObject takes over the variant's object reference and releases it in
                // its destructor, which is why this case skips the release below.
                out = Obj(std::make_shared<NpObject>(v.value.objectValue, m_transcript));
                return out;  // the reference went with it
            default:
                break;
        }
        browser::ReleaseVariantValue(&v);
        return out;
    }

    NPObject* m_object;
};

NpapiBridge::NpapiBridge(ModuleSpec spec) : m_spec(std::move(spec)) {
    // The count is taken before the module loads, so the destructor can require the browser's
    // memory blocks to be back where they started.
    m_blocks = browser::Browser().memoryBlocks;
    Load();
}

NpapiBridge::~NpapiBridge() {
    // EndAll destroys every remaining instance and unloads the module before the two leak checks
    // run.
    EndAll();
    ExpectNothingLeft();
    EXPECT_EQ(browser::Browser().memoryBlocks, m_blocks) << "browser memory leaked";
}

ObjectRef NpapiBridge::NewInstance() {
    NpInstance instance;
    // The instance owns this NPP_t until End deletes it, after the plug-in's destroy.
    instance.npp = new NPP_t{nullptr, nullptr};
    // Mode 1 is NP_EMBED, and no attribute names or values are passed.
    EXPECT_EQ(m_plugin.newp(const_cast<char*>(m_spec.mimeType.c_str()), instance.npp, 1, 0, nullptr,
                            nullptr, nullptr),
              NPERR_NO_ERROR);
    NPWindow window{};
    window.width = 320;
    window.height = 240;
    // With windows, the plug-in gets the id of a real 320x240 browser window; otherwise it gets a
    // handle that names no window.
    if (m_spec.windows) {
        instance.window = std::make_unique<display::BrowserWindow>(320, 240);
        window.window = reinterpret_cast<void*>(instance.window->Id());
    } else {
        window.window = reinterpret_cast<void*>(0x7FFFFFF0);  // no such window
    }
    EXPECT_EQ(m_plugin.setwindow(instance.npp, &window), NPERR_NO_ERROR);
    NPObject* object = nullptr;
    // The plug-in hands back its scriptable object with a reference, which the NpObject below
    // takes over.
    EXPECT_EQ(m_plugin.getvalue(instance.npp, NPPVpluginScriptableNPObject, &object),
              NPERR_NO_ERROR);
    if (!object)
        return nullptr;
    // Keep stores the object's address as the instance's key, by which DestroyInstance and
    // WindowChildren find the instance later.
    return Keep(std::move(instance), std::make_shared<NpObject>(object, &transcript));
}

ObjectRef NpapiBridge::NewPageObject() {
    // The page object belongs to no instance, so it has a null NPP; its NpObject takes over the
    // creation reference.
    return std::make_shared<NpObject>(browser::CreateObject(nullptr, browser::PageClass()),
                                      &transcript);
}

std::vector<std::string> NpapiBridge::CallbackArguments(const ObjectRef& page) {
    // The page object must come from NewPageObject, whose native object is a browser::PageObject.
    auto* object = static_cast<browser::PageObject*>(static_cast<NpObject&>(*page).Native());
    std::vector<std::string> args;
    if (object->calls.empty())
        return args;
    std::string joined = object->calls.back();
    // The last recorded call is split at commas. For "a,b": comma=1 gives "a"; then start=2,
    // comma=npos gives "b" and the loop stops. An empty call text yields one empty argument.
    for (std::size_t start = 0, comma;; start = comma + 1) {
        comma = joined.find(',', start);
        args.push_back(joined.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
    }
    return args;
}

std::string NpapiBridge::CallbackAnswer(const std::vector<std::string>& args) {
    std::string joined;
    for (const std::string& a : args)
        joined += (joined.empty() ? "" : ",") + a;
    // For {"a","b"} this gives "called:a,b".
    return "called:" + joined;
}

int NpapiBridge::ForeignReferences(const ObjectRef& page) {
    // The NPObject's reference count minus the one held through the page's NpObject.
    return static_cast<int>(static_cast<NpObject&>(*page).Native()->referenceCount) - 1;
}

void NpapiBridge::ExpectNothingLeft() {
    // The browser counts every NPObject still alive, whether the page's or the plug-in's.
    EXPECT_EQ(browser::Browser().liveObjects, 0) << "NPObjects outlived the page";
}

void NpapiBridge::Load() {
    m_module = std::make_unique<browser::Module>(m_spec.path);
    // ASSERT returns from Load on failure, so the entry points below are never fetched from a
    // module that did not load.
    ASSERT_TRUE(m_module->Loaded()) << m_module->Error();
    NPNetscapeFuncs browser = browser::Funcs();
    m_plugin = NPPluginFuncs{};
    // size tells the plug-in how large the table it fills is.
    m_plugin.size = sizeof m_plugin;
    ASSERT_EQ(m_module->Initialize(&browser, nullptr), NPERR_NO_ERROR);
    ASSERT_EQ(m_module->GetEntryPoints(&m_plugin), NPERR_NO_ERROR);
}

void NpapiBridge::Unload() {
    // Shutdown runs only on a loaded module; the module is dropped in either case.
    if (m_module && m_module->Loaded()) {
        EXPECT_EQ(m_module->Shutdown(), NPERR_NO_ERROR);
    }
    m_module.reset();
}

void NpapiBridge::End(NpInstance& instance) {
    // The instance data is freed only after the plug-in has finished with it.
    EXPECT_EQ(m_plugin.destroy(instance.npp, nullptr), NPERR_NO_ERROR);
    delete instance.npp;
}

// ---- COM, as Internet Explorer scripts a control ----

class ComObject : public ScriptObject {
public:
    // Takes over one reference.
    ComObject(IDispatch* object, Transcript* transcript)
        : ScriptObject(transcript), m_object(object) {}
    ~ComObject() override { m_object->Release(); }

    IDispatch* Native() const { return m_object; }

    // A script's obj.method(...) comes flagged as method and property read.
    bool Invoke(const std::string& method, const std::vector<Value>& args, Value& result) override {
        // Both flags are passed together, so a property holding a value can also answer a call.
        return Dispatch(method, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, &result);
    }
    bool Get(const std::string& name, Value& result) override {
        return Dispatch(name, DISPATCH_PROPERTYGET, {}, &result);
    }
    bool Put(const std::string& name, const Value& value) override {
        return Dispatch(name, DISPATCH_PROPERTYPUT, {value}, nullptr);
    }
    // A member a script can read.
    bool Has(const std::string& name) override {
        Value ignored;
        return Get(name, ignored);
    }
    // All a script engine learns before calling: the name has a DISPID. The control gives one
    // to every name, so only the call itself tells.
    bool HasMethod(const std::string& name) override {
        return container::IdOf(m_object, kv::platform::Utf8ToUtf16(name).c_str()) != DISPID_UNKNOWN;
    }
    bool Remove(const std::string&) override { return false; }

private:
    bool Dispatch(const std::string& name, WORD flags, const std::vector<Value>& args,
                  Value* result) {
        std::vector<VARIANT> in;
        for (const Value& a : args)
            in.push_back(ToVariant(a));
        container::Variant out;
        std::wstring wide = kv::platform::Utf8ToUtf16(name);
        // Call clears the argument variants it is given.
        HRESULT hr = container::Call(m_object, wide.c_str(), flags, std::move(in), &out);
        // The result is converted whatever hr was; Put passes no result.
        if (result)
            *result = FromVariant(out.v);
        // Only S_OK and DISP_E_MEMBERNOTFOUND are expected. Any other HRESULT fails the test
        // without stopping it and is printed in hex, while a missing member just answers false.
        EXPECT_TRUE(hr == S_OK || hr == DISP_E_MEMBERNOTFOUND)
            << name << ": 0x" << std::hex << static_cast<unsigned long>(hr);
        return hr == S_OK;
    }
    // Owned by the argument list, which Call clears.
    static VARIANT ToVariant(const Value& v) {
        VARIANT out;
        // VariantInit leaves VT_EMPTY, which is what Undefined (the default case) is sent as.
        VariantInit(&out);
        switch (v.kind) {
            case Kind::Null:
                out.vt = VT_NULL;
                break;
            case Kind::Boolean:
                return container::Boolean(v.boolean);
            case Kind::Int:
                return container::Int(v.integer);
            case Kind::Double:
                out.vt = VT_R8;
                out.dblVal = v.number;
                break;
            case Kind::String:
                return container::Str(kv::platform::Utf8ToUtf16(v.text).c_str());
            case Kind::Object:
                // The static_cast takes for granted that the object was made by this bridge, so it
                // is a ComObject.
                return container::Dispatch(static_cast<ComObject&>(*v.object).m_object);
            default:
                break;
        }
        return out;
    }
    // Copies what the variant holds; the caller clears it.
    Value FromVariant(VARIANT& v) {
        switch (v.vt) {
            case VT_NULL:
                return Null();
            case VT_BOOL:
                // VARIANT_TRUE is -1, so every value other than VARIANT_FALSE counts as true.
                return Boolean(v.boolVal != VARIANT_FALSE);
            case VT_INT:
            case VT_I4:
                // VT_INT and VT_I4 are both read through intVal.
                return Int(v.intVal);
            case VT_R8:
                return Double(v.dblVal);
            case VT_BSTR:
                return Str(kv::platform::Utf16ToUtf8(v.bstrVal, SysStringLen(v.bstrVal)));
            case VT_DISPATCH:
                if (!v.pdispVal)
                    return Null();
                // The caller clears out, which drops the variant's reference, so the new ComObject
                // needs one of its own to release in its destructor.
                v.pdispVal->AddRef();
                return Obj(std::make_shared<ComObject>(v.pdispVal, m_transcript));
            default:
                // Every other type, VT_EMPTY included, reads as Undefined.
                return Undefined();
        }
    }

    IDispatch* m_object;
};

// The page's object of test_container, owned by the page; it is made before the base takes
// over its first reference (the page's), so it outlives the base's release of it.
struct ComPageStorage {
    std::unique_ptr<container::PageObject> page = std::make_unique<container::PageObject>();
};

class ComPageObject final : private ComPageStorage, public ComObject {
public:
    // Bases are built in the order listed, so page already exists when ComObject takes its
    // pointer. Destruction runs in reverse, so the release happens before the storage is freed.
    explicit ComPageObject(Transcript* transcript) : ComObject(page.get(), transcript) {}
    container::PageObject& Page() const { return *page; }
};

struct ComInstance : InstanceBase {
    IDispatch* control = nullptr;
    IObjectWithSite* withSite = nullptr;
    std::unique_ptr<container::Site> site;
};

class ComBridge final : public InstanceKeeper<ComInstance> {
public:
    explicit ComBridge(ModuleSpec spec) : m_spec(std::move(spec)) {
        EXPECT_EQ(CLSIDFromString(kv::platform::Utf8ToUtf16(m_spec.clsid).c_str(), &m_clsid),
                  NOERROR);
        Load();
    }
    ~ComBridge() override { EndAll(); }
    const char* Name() const override { return "COM"; }

    // As Internet Explorer does: the factory for the class, the control, its safety options,
    // the site (in-place in the page's window) and the control's place in it.
    ObjectRef NewInstance() override {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(m_getClassObject(m_clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        if (!factory)
            return nullptr;
        IDispatch* control = nullptr;
        EXPECT_EQ(
            factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)),
            S_OK);
        // The factory is needed only to make the control, so its reference goes at once.
        factory->Release();
        if (!control)
            return nullptr;
        IObjectSafety* safety = nullptr;
        EXPECT_EQ(control->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)),
                  S_OK);
        if (safety) {
            DWORD supported = 0, enabled = 0;
            EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
            // The control must support calls from untrusted callers; then every option it supports
            // is enabled.
            EXPECT_EQ(supported & INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                      static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER));
            EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, supported, supported), S_OK);
            safety->Release();
        }
        ComInstance instance;
        instance.control = control;
        if (m_spec.windows)
            instance.window = std::make_unique<display::BrowserWindow>(320, 240);
        instance.site = std::make_unique<container::Site>(
            instance.window ? HwndFromXWindow(instance.window->Id()) : nullptr);
        EXPECT_EQ(control->QueryInterface(IID_IObjectWithSite,
                                          reinterpret_cast<void**>(&instance.withSite)),
                  S_OK);
        if (instance.withSite) {
            EXPECT_EQ(instance.withSite->SetSite(instance.site.get()), S_OK);
        }
        // Setting the site must activate the control exactly once.
        EXPECT_EQ(instance.site->activations, 1);
        IOleInPlaceObject* inPlace = nullptr;
        // IOleInPlaceObject is optional. A control without it skips the placement checks.
        if (SUCCEEDED(control->QueryInterface(IID_IOleInPlaceObject,
                                              reinterpret_cast<void**>(&inPlace)))) {
            RECT place{0, 0, 320, 240};
            EXPECT_EQ(inPlace->SetObjectRects(&place, &place), S_OK);
            HWND window = nullptr;
            EXPECT_EQ(inPlace->GetWindow(&window), S_OK);
            // The control must report the page's window, or null when there is none.
            EXPECT_EQ(window, instance.window ? HwndFromXWindow(instance.window->Id()) : nullptr);
            inPlace->Release();
        }
        // From here the control holds two references from the container: one in instance.control,
        // released by End, and one taken over by the ComObject.
        control->AddRef();  // the page's reference
        return Keep(std::move(instance), std::make_shared<ComObject>(control, &transcript));
    }
    bool ObjectsOutliveInstances() const override { return false; }

    ObjectRef NewPageObject() override { return std::make_shared<ComPageObject>(&transcript); }
    std::vector<std::string> CallbackArguments(const ObjectRef& page) override {
        std::vector<std::string> args;
        // The container records the arguments in UTF-16; they are converted to UTF-8 so the texts
        // compare with NPAPI's.
        for (const std::wstring& a : static_cast<ComPageObject&>(*page).Page().arguments)
            args.push_back(kv::platform::Utf16ToUtf8(a.c_str()));
        return args;
    }
    std::string CallbackAnswer(const std::vector<std::string>& args) override {
        std::string joined;
        for (const std::string& a : args)
            joined += (joined.empty() ? "" : "+") + a;
        return joined;
    }
    int ForeignReferences(const ObjectRef& page) override {
        // The page object's count minus the page's own reference.
        return static_cast<ComPageObject&>(*page).Page().refs - 1;
    }
    void ExpectNothingLeft() override {
        // The check is skipped when the export is not resolved, which is the case before Load
        // succeeds and after Unload.
        if (m_canUnloadNow) {
            EXPECT_EQ(m_canUnloadNow(), S_OK) << "a COM object outlived the page";
        }
    }

private:
    void Load() override {
        m_module = std::make_unique<browser::Module>(m_spec.path);
        ASSERT_TRUE(m_module->Loaded()) << m_module->Error();
        m_getClassObject =
            reinterpret_cast<decltype(m_getClassObject)>(m_module->Symbol("DllGetClassObject"));
        m_canUnloadNow =
            reinterpret_cast<decltype(m_canUnloadNow)>(m_module->Symbol("DllCanUnloadNow"));
        ASSERT_TRUE(m_getClassObject && m_canUnloadNow);
    }
    // A container unloads the module once it says it can: every object it made is gone.
    void Unload() override {
        // The check runs before the function pointers are cleared, since ExpectNothingLeft does
        // nothing once they are null.
        ExpectNothingLeft();
        m_getClassObject = nullptr;
        m_canUnloadNow = nullptr;
        m_module.reset();
    }
    // The page goes away: the site is taken from the control, which the container lets go.
    void End(ComInstance& instance) override {
        if (instance.withSite) {
            // Taking the site away must succeed before the interface the site was set through is
            // released.
            EXPECT_EQ(instance.withSite->SetSite(nullptr), S_OK);
            instance.withSite->Release();
        }
        // A count of 1 means the control gave back every reference it took on the site.
        EXPECT_EQ(instance.site->refs, 1) << "the control kept its site";
        // Releases the reference held in instance.control; the page's ComObject may still hold the
        // other.
        instance.control->Release();
    }

    ModuleSpec m_spec;
    CLSID m_clsid{};
    std::unique_ptr<browser::Module> m_module;
    HRESULT (*m_getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*m_canUnloadNow)() = nullptr;
};

void OnBothBridges(const ModuleSpec& spec, const std::function<std::string()>& prepare,
                   const std::function<void()>& cleanUp, const std::function<void(Bridge&)>& body) {
    std::vector<std::vector<std::string>> transcripts;
    // Run 0 is NPAPI and run 1 is COM, and each run gets a fresh world from prepare.
    for (int which = 0; which < 2; ++which) {
        std::string base = prepare();
        std::unique_ptr<Bridge> bridge;
        if (which == 0)
            bridge = std::make_unique<NpapiBridge>(spec);
        else
            bridge = std::make_unique<ComBridge>(spec);
        // Failures inside this run are labelled with the bridge's name.
        SCOPED_TRACE(bridge->Name());
        // The scratch folder prepare returned is written as $BASE, so the paths of the two runs
        // compare equal.
        bridge->transcript.SetBase(base);
        // When a fatal failure has already happened, for example a failed load in the constructor,
        // body is skipped.
        if (!::testing::Test::HasFatalFailure())
            body(*bridge);
        // The lines are copied before the reset, because the transcript belongs to the bridge.
        transcripts.push_back(bridge->transcript.Lines());
        bridge.reset();
        // cleanUp runs only after the bridge has ended its instances and unloaded the module.
        cleanUp();
        // After a fatal failure the remaining run and the comparison are skipped.
        if (::testing::Test::HasFatalFailure())
            return;
    }
    const auto& np = transcripts[0];
    const auto& com = transcripts[1];
    // Only the first differing line is reported. If one transcript merely ends early, the size
    // check below reports it.
    for (std::size_t i = 0; i < std::min(np.size(), com.size()); ++i)
        if (np[i] != com[i]) {
            ADD_FAILURE() << "the bridges answered call " << i << " apart:\n  NPAPI: " << np[i]
                          << "\n  COM:   " << com[i];
            return;
        }
    EXPECT_EQ(np.size(), com.size()) << "the bridges recorded different numbers of answers";
}

}  // namespace kvtest::page
