// Test support: a page's script as it sees a plug-in module, the same through either bridge. A
// test written against Bridge and ScriptObject runs over NPAPI (the browser of test_browser.h)
// and over COM (the container of test_container.h, playing Internet Explorer) alike. Every call
// a test makes is written into its bridge's transcript, so a test can require that both bridges
// answered the same calls alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/state_root.h"
#include "plugin/bridge/test_browser.h"
#include "plugin/bridge/test_container.h"
#include "plugin/bridge/test_display.h"

namespace test_page {

enum class Kind { Undefined, Null, Boolean, Int, Double, String, Object };

class ScriptObject;
using ObjectRef = std::shared_ptr<ScriptObject>;

// A script value: what a page passes and what it gets back.
struct Value {
    Kind kind = Kind::Undefined;
    bool boolean = false;
    int integer = 0;
    double number = 0;
    std::string text;  // UTF-8
    ObjectRef object;
};

inline Value Undefined() {
    return {};
}
inline Value Null() {
    Value v;
    v.kind = Kind::Null;
    return v;
}
inline Value Boolean(bool b) {
    Value v;
    v.kind = Kind::Boolean;
    v.boolean = b;
    return v;
}
inline Value Int(int i) {
    Value v;
    v.kind = Kind::Int;
    v.integer = i;
    return v;
}
inline Value Double(double d) {
    Value v;
    v.kind = Kind::Double;
    v.number = d;
    return v;
}
inline Value Str(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}
inline Value Obj(ObjectRef o) {
    Value v;
    v.kind = Kind::Object;
    v.object = std::move(o);
    return v;
}

// As a page prints it: strings as they are, numbers and booleans spelled out.
inline std::string Spell(const Value& v) {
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

// Spelled with its kind, so that a string "1" and the number 1 differ.
inline std::string Describe(const Value& v) {
    static const char* const kNames[] = {"undefined", "null",   "bool",  "int",
                                         "double",    "string", "object"};
    return std::string(kNames[static_cast<int>(v.kind)]) + " " + Spell(v);
}

// The answers a bridge gave, one line each; the test's scratch folder is written as $BASE, so
// that runs in different folders compare equal.
class Transcript {
public:
    void SetBase(std::string base) { m_base = std::move(base); }
    void Add(std::string line) {
        for (std::size_t at; !m_base.empty() && (at = line.find(m_base)) != std::string::npos;)
            line.replace(at, m_base.size(), "$BASE");
        m_lines.push_back(std::move(line));
    }
    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    std::string m_base;
    std::vector<std::string> m_lines;
};

// What a call answered, read as a page reads it.
class Answer {
public:
    Value value;
    bool invoked = false;  // false: the object has no such method

    bool IsObject() const { return value.kind == Kind::Object && value.object; }
    const ObjectRef& Object() const { return value.object; }
    inline bool Has(const std::string& key) const;
    // A property as the page spells it; "undefined" when it is missing.
    inline std::string operator[](const std::string& key) const;
    inline Kind KindOf(const std::string& key) const;
    // Writes the given properties into the transcript: values both bridges must agree on.
    inline void Record(const std::vector<std::string>& keys) const;

    Transcript* transcript = nullptr;
    std::string method;
};

// A script object of either side: the plug-in's objects, or the page's own.
class ScriptObject {
public:
    virtual ~ScriptObject() = default;
    ScriptObject(const ScriptObject&) = delete;
    ScriptObject& operator=(const ScriptObject&) = delete;

    // Calls a method as a page script does (obj.method(args)) and records the answer.
    Answer Call(const std::string& method, const std::vector<Value>& args) {
        Answer answer;
        answer.transcript = m_transcript;
        answer.method = method;
        answer.invoked = Invoke(method, args, answer.value);
        std::string line = method + " -> ";
        if (!answer.invoked) {
            line += "no such method";
        } else if (answer.IsObject()) {
            for (const char* key : {"success", "message"}) {
                Value v;
                if (answer.Object()->Get(key, v))
                    line += std::string(key) + "=" + Describe(v) + "; ";
            }
        } else {
            line += Describe(answer.value);
        }
        m_transcript->Add(line);
        return answer;
    }

    // False when the object has no such method.
    virtual bool Invoke(const std::string& method, const std::vector<Value>& args,
                        Value& result) = 0;
    virtual bool Get(const std::string& name, Value& result) = 0;
    virtual bool Put(const std::string& name, const Value& value) = 0;
    virtual bool Has(const std::string& name) = 0;
    virtual bool HasMethod(const std::string& name) = 0;
    // Only NPAPI lets a page delete a property; through IDispatch this answers false.
    virtual bool Remove(const std::string& name) = 0;

protected:
    explicit ScriptObject(Transcript* transcript) : m_transcript(transcript) {}

    Transcript* m_transcript;
};

bool Answer::Has(const std::string& key) const {
    return IsObject() && Object()->Has(key);
}

std::string Answer::operator[](const std::string& key) const {
    Value v;
    if (!IsObject() || !Object()->Get(key, v))
        return "undefined";
    return Spell(v);
}

Kind Answer::KindOf(const std::string& key) const {
    Value v;
    if (IsObject())
        Object()->Get(key, v);
    return v.kind;
}

void Answer::Record(const std::vector<std::string>& keys) const {
    for (const std::string& key : keys) {
        Value v;
        bool has = IsObject() && Object()->Get(key, v);
        transcript->Add(method + "." + key + " = " + (has ? Describe(v) : "missing"));
    }
}

// The module a bridge loads and what it needs to make an instance of it.
struct ModuleSpec {
    std::string path;
    std::string mimeType;  // NPAPI
    std::string clsid;     // COM, braced
    bool windows = true;   // instances in real X11 windows (a display must run)
};

// Plays one browser around one loaded module.
class Bridge {
public:
    virtual ~Bridge() = default;
    virtual const char* Name() const = 0;
    // A new instance in the page (in a window of its own when the spec asks for windows): its
    // scriptable object, held by the page.
    virtual ObjectRef NewInstance() = 0;
    // Ends the instance whose scriptable object this is; the page may hold the object longer.
    virtual void DestroyInstance(const ObjectRef& scriptable) = 0;
    // The child windows the plug-in placed into the instance's window.
    virtual unsigned WindowChildren(const ObjectRef& scriptable) = 0;
    // Unloads the module and loads it again; no instance may be left.
    virtual void Reload() = 0;
    // Whether a scriptable object still answers once its instance has ended: an NPObject does
    // until the page lets go, while a control without its site answers nothing.
    virtual bool ObjectsOutliveInstances() const = 0;
    // A page object whose "callback" method records its arguments.
    virtual ObjectRef NewPageObject() = 0;
    // The arguments of the page object's last callback, as texts in script order.
    virtual std::vector<std::string> CallbackArguments(const ObjectRef& page) = 0;
    // What the page object's callback answers for these string arguments.
    virtual std::string CallbackAnswer(const std::vector<std::string>& args) = 0;
    // References on the page object besides the page's own.
    virtual int ForeignReferences(const ObjectRef& page) = 0;
    // Once the page has let go of every object: nothing of the plug-in's lives on.
    virtual void ExpectNothingLeft() = 0;

    Transcript transcript;
};

// What both bridges keep of the instances they made: each one's window and the scriptable
// object the page got, by which the page names the instance.
struct InstanceBase {
    std::unique_ptr<test_display::BrowserWindow> window;
    const ScriptObject* key = nullptr;
};

template <typename Instance>
class InstanceKeeper : public Bridge {
public:
    void DestroyInstance(const ObjectRef& scriptable) override { Destroy(Find(scriptable)); }
    unsigned WindowChildren(const ObjectRef& scriptable) override {
        auto it = Find(scriptable);
        return it != m_instances.end() && it->window ? it->window->Children() : 0;
    }
    void Reload() override {
        EXPECT_TRUE(m_instances.empty());
        Unload();
        Load();
    }

protected:
    virtual void Load() = 0;
    virtual void Unload() = 0;
    // Ends one instance as the browser does.
    virtual void End(Instance& instance) = 0;

    ObjectRef Keep(Instance instance, ObjectRef scriptable) {
        instance.key = scriptable.get();
        m_instances.push_back(std::move(instance));
        return scriptable;
    }
    // For the bridge's destructor: every instance ended, then the module unloaded.
    void EndAll() {
        while (!m_instances.empty())
            Destroy(m_instances.begin());
        Unload();
    }

private:
    typename std::vector<Instance>::iterator Find(const ObjectRef& scriptable) {
        auto it = m_instances.begin();
        while (it != m_instances.end() && it->key != scriptable.get())
            ++it;
        return it;
    }
    void Destroy(typename std::vector<Instance>::iterator it) {
        if (it == m_instances.end())
            return;
        End(*it);
        m_instances.erase(it);
    }

    std::vector<Instance> m_instances;
};

// ---- NPAPI ----

class NpObject final : public ScriptObject {
public:
    // Takes over one reference.
    NpObject(NPObject* object, Transcript* transcript)
        : ScriptObject(transcript), m_object(object) {}
    ~NpObject() override { test_browser::ReleaseObject(m_object); }

    NPObject* Native() const { return m_object; }

    bool Invoke(const std::string& method, const std::vector<Value>& args, Value& result) override {
        std::vector<NPVariant> in;
        for (const Value& a : args)
            in.push_back(ToNP(a));
        NPVariant out = test_browser::VVoid();
        bool ok =
            m_object->_class->invoke &&
            m_object->_class->invoke(m_object, test_browser::GetStringIdentifier(method.c_str()),
                                     in.data(), static_cast<std::uint32_t>(in.size()), &out);
        result = FromNP(out);
        return ok;
    }
    bool Get(const std::string& name, Value& result) override {
        NPVariant out = test_browser::VVoid();
        bool ok = m_object->_class->getProperty(
            m_object, test_browser::GetStringIdentifier(name.c_str()), &out);
        result = FromNP(out);
        return ok;
    }
    bool Put(const std::string& name, const Value& value) override {
        NPVariant in = ToNP(value);
        return m_object->_class->setProperty(m_object,
                                             test_browser::GetStringIdentifier(name.c_str()), &in);
    }
    bool Has(const std::string& name) override {
        return m_object->_class->hasProperty(m_object,
                                             test_browser::GetStringIdentifier(name.c_str()));
    }
    bool HasMethod(const std::string& name) override {
        return m_object->_class->hasMethod(m_object,
                                           test_browser::GetStringIdentifier(name.c_str()));
    }
    bool Remove(const std::string& name) override {
        return m_object->_class->removeProperty(m_object,
                                                test_browser::GetStringIdentifier(name.c_str()));
    }

private:
    // Points into the value (the page owns its arguments for the call).
    static NPVariant ToNP(const Value& v) {
        switch (v.kind) {
            case Kind::Null:
                return test_browser::VNull();
            case Kind::Boolean:
                return test_browser::VBool(v.boolean);
            case Kind::Int:
                return test_browser::VInt(v.integer);
            case Kind::Double:
                return test_browser::VDouble(v.number);
            case Kind::String:
                return test_browser::VString(v.text);
            case Kind::Object:
                return test_browser::VObject(static_cast<NpObject&>(*v.object).m_object);
            default:
                return test_browser::VVoid();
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
                out = Str(test_browser::Text(v));
                break;
            case NPVariantType_Object:
                out = Obj(std::make_shared<NpObject>(v.value.objectValue, m_transcript));
                return out;  // the reference went with it
            default:
                break;
        }
        test_browser::ReleaseVariantValue(&v);
        return out;
    }

    NPObject* m_object;
};

struct NpInstance : InstanceBase {
    NPP_t* npp = nullptr;
};

class NpapiBridge final : public InstanceKeeper<NpInstance> {
public:
    explicit NpapiBridge(ModuleSpec spec) : m_spec(std::move(spec)) {
        m_blocks = test_browser::Browser().memoryBlocks;
        Load();
    }
    ~NpapiBridge() override {
        EndAll();
        ExpectNothingLeft();
        EXPECT_EQ(test_browser::Browser().memoryBlocks, m_blocks) << "browser memory leaked";
    }
    const char* Name() const override { return "NPAPI"; }

    ObjectRef NewInstance() override {
        NpInstance instance;
        instance.npp = new NPP_t{nullptr, nullptr};
        EXPECT_EQ(m_plugin.newp(const_cast<char*>(m_spec.mimeType.c_str()), instance.npp, 1, 0,
                                nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        NPWindow window{};
        window.width = 320;
        window.height = 240;
        if (m_spec.windows) {
            instance.window = std::make_unique<test_display::BrowserWindow>(320, 240);
            window.window = reinterpret_cast<void*>(instance.window->Id());
        } else {
            window.window = reinterpret_cast<void*>(0x7FFFFFF0);  // no such window
        }
        EXPECT_EQ(m_plugin.setwindow(instance.npp, &window), NPERR_NO_ERROR);
        NPObject* object = nullptr;
        EXPECT_EQ(m_plugin.getvalue(instance.npp, NPPVpluginScriptableNPObject, &object),
                  NPERR_NO_ERROR);
        if (!object)
            return nullptr;
        return Keep(std::move(instance), std::make_shared<NpObject>(object, &transcript));
    }
    bool ObjectsOutliveInstances() const override { return true; }

    ObjectRef NewPageObject() override {
        return std::make_shared<NpObject>(
            test_browser::CreateObject(nullptr, test_browser::PageClass()), &transcript);
    }
    std::vector<std::string> CallbackArguments(const ObjectRef& page) override {
        auto* object =
            static_cast<test_browser::PageObject*>(static_cast<NpObject&>(*page).Native());
        std::vector<std::string> args;
        if (object->calls.empty())
            return args;
        std::string joined = object->calls.back();
        for (std::size_t start = 0, comma;; start = comma + 1) {
            comma = joined.find(',', start);
            args.push_back(joined.substr(start, comma - start));
            if (comma == std::string::npos)
                break;
        }
        return args;
    }
    std::string CallbackAnswer(const std::vector<std::string>& args) override {
        std::string joined;
        for (const std::string& a : args)
            joined += (joined.empty() ? "" : ",") + a;
        return "called:" + joined;
    }
    int ForeignReferences(const ObjectRef& page) override {
        return static_cast<int>(static_cast<NpObject&>(*page).Native()->referenceCount) - 1;
    }
    void ExpectNothingLeft() override {
        EXPECT_EQ(test_browser::Browser().liveObjects, 0) << "NPObjects outlived the page";
    }

private:
    void Load() override {
        m_module = std::make_unique<test_browser::Module>(m_spec.path);
        ASSERT_TRUE(m_module->Loaded()) << m_module->Error();
        NPNetscapeFuncs browser = test_browser::Funcs();
        m_plugin = NPPluginFuncs{};
        m_plugin.size = sizeof m_plugin;
        ASSERT_EQ(m_module->Initialize(&browser, nullptr), NPERR_NO_ERROR);
        ASSERT_EQ(m_module->GetEntryPoints(&m_plugin), NPERR_NO_ERROR);
    }
    void Unload() override {
        if (m_module && m_module->Loaded()) {
            EXPECT_EQ(m_module->Shutdown(), NPERR_NO_ERROR);
        }
        m_module.reset();
    }
    void End(NpInstance& instance) override {
        EXPECT_EQ(m_plugin.destroy(instance.npp, nullptr), NPERR_NO_ERROR);
        delete instance.npp;
    }

    ModuleSpec m_spec;
    int m_blocks = 0;
    std::unique_ptr<test_browser::Module> m_module;
    NPPluginFuncs m_plugin{};
};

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
        return test_container::IdOf(m_object, kv::platform::Utf8ToUtf16(name).c_str()) !=
               DISPID_UNKNOWN;
    }
    bool Remove(const std::string&) override { return false; }

private:
    bool Dispatch(const std::string& name, WORD flags, const std::vector<Value>& args,
                  Value* result) {
        std::vector<VARIANT> in;
        for (const Value& a : args)
            in.push_back(ToVariant(a));
        test_container::Variant out;
        std::wstring wide = kv::platform::Utf8ToUtf16(name);
        HRESULT hr = test_container::Call(m_object, wide.c_str(), flags, std::move(in), &out);
        if (result)
            *result = FromVariant(out.v);
        EXPECT_TRUE(hr == S_OK || hr == DISP_E_MEMBERNOTFOUND)
            << name << ": 0x" << std::hex << static_cast<unsigned long>(hr);
        return hr == S_OK;
    }
    // Owned by the argument list, which Call clears.
    static VARIANT ToVariant(const Value& v) {
        VARIANT out;
        VariantInit(&out);
        switch (v.kind) {
            case Kind::Null:
                out.vt = VT_NULL;
                break;
            case Kind::Boolean:
                return test_container::Boolean(v.boolean);
            case Kind::Int:
                return test_container::Int(v.integer);
            case Kind::Double:
                out.vt = VT_R8;
                out.dblVal = v.number;
                break;
            case Kind::String:
                return test_container::Str(kv::platform::Utf8ToUtf16(v.text).c_str());
            case Kind::Object:
                return test_container::Dispatch(static_cast<ComObject&>(*v.object).m_object);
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
                return Boolean(v.boolVal != VARIANT_FALSE);
            case VT_INT:
            case VT_I4:
                return Int(v.intVal);
            case VT_R8:
                return Double(v.dblVal);
            case VT_BSTR:
                return Str(kv::platform::Utf16ToUtf8(v.bstrVal, SysStringLen(v.bstrVal)));
            case VT_DISPATCH:
                if (!v.pdispVal)
                    return Null();
                v.pdispVal->AddRef();
                return Obj(std::make_shared<ComObject>(v.pdispVal, m_transcript));
            default:
                return Undefined();
        }
    }

    IDispatch* m_object;
};

// The page's object of test_container, owned by the page; it is made before the base takes
// over its first reference (the page's), so it outlives the base's release of it.
struct ComPageStorage {
    std::unique_ptr<test_container::PageObject> page =
        std::make_unique<test_container::PageObject>();
};

class ComPageObject final : private ComPageStorage, public ComObject {
public:
    explicit ComPageObject(Transcript* transcript) : ComObject(page.get(), transcript) {}
    test_container::PageObject& Page() const { return *page; }
};

struct ComInstance : InstanceBase {
    IDispatch* control = nullptr;
    IObjectWithSite* withSite = nullptr;
    std::unique_ptr<test_container::Site> site;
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
        factory->Release();
        if (!control)
            return nullptr;
        IObjectSafety* safety = nullptr;
        EXPECT_EQ(control->QueryInterface(IID_IObjectSafety, reinterpret_cast<void**>(&safety)),
                  S_OK);
        if (safety) {
            DWORD supported = 0, enabled = 0;
            EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
            EXPECT_EQ(supported & INTERFACESAFE_FOR_UNTRUSTED_CALLER,
                      static_cast<DWORD>(INTERFACESAFE_FOR_UNTRUSTED_CALLER));
            EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, supported, supported), S_OK);
            safety->Release();
        }
        ComInstance instance;
        instance.control = control;
        if (m_spec.windows)
            instance.window = std::make_unique<test_display::BrowserWindow>(320, 240);
        instance.site = std::make_unique<test_container::Site>(
            instance.window ? HwndFromXWindow(instance.window->Id()) : nullptr);
        EXPECT_EQ(control->QueryInterface(IID_IObjectWithSite,
                                          reinterpret_cast<void**>(&instance.withSite)),
                  S_OK);
        if (instance.withSite) {
            EXPECT_EQ(instance.withSite->SetSite(instance.site.get()), S_OK);
        }
        EXPECT_EQ(instance.site->activations, 1);
        IOleInPlaceObject* inPlace = nullptr;
        if (SUCCEEDED(control->QueryInterface(IID_IOleInPlaceObject,
                                              reinterpret_cast<void**>(&inPlace)))) {
            RECT place{0, 0, 320, 240};
            EXPECT_EQ(inPlace->SetObjectRects(&place, &place), S_OK);
            HWND window = nullptr;
            EXPECT_EQ(inPlace->GetWindow(&window), S_OK);
            EXPECT_EQ(window, instance.window ? HwndFromXWindow(instance.window->Id()) : nullptr);
            inPlace->Release();
        }
        control->AddRef();  // the page's reference
        return Keep(std::move(instance), std::make_shared<ComObject>(control, &transcript));
    }
    bool ObjectsOutliveInstances() const override { return false; }

    ObjectRef NewPageObject() override { return std::make_shared<ComPageObject>(&transcript); }
    std::vector<std::string> CallbackArguments(const ObjectRef& page) override {
        std::vector<std::string> args;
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
        return static_cast<ComPageObject&>(*page).Page().refs - 1;
    }
    void ExpectNothingLeft() override {
        if (m_canUnloadNow) {
            EXPECT_EQ(m_canUnloadNow(), S_OK) << "a COM object outlived the page";
        }
    }

private:
    void Load() override {
        m_module = std::make_unique<test_browser::Module>(m_spec.path);
        ASSERT_TRUE(m_module->Loaded()) << m_module->Error();
        m_getClassObject =
            reinterpret_cast<decltype(m_getClassObject)>(m_module->Symbol("DllGetClassObject"));
        m_canUnloadNow =
            reinterpret_cast<decltype(m_canUnloadNow)>(m_module->Symbol("DllCanUnloadNow"));
        ASSERT_TRUE(m_getClassObject && m_canUnloadNow);
    }
    // A container unloads the module once it says it can: every object it made is gone.
    void Unload() override {
        ExpectNothingLeft();
        m_getClassObject = nullptr;
        m_canUnloadNow = nullptr;
        m_module.reset();
    }
    // The page goes away: the site is taken from the control, which the container lets go.
    void End(ComInstance& instance) override {
        if (instance.withSite) {
            EXPECT_EQ(instance.withSite->SetSite(nullptr), S_OK);
            instance.withSite->Release();
        }
        EXPECT_EQ(instance.site->refs, 1) << "the control kept its site";
        instance.control->Release();
    }

    ModuleSpec m_spec;
    CLSID m_clsid{};
    std::unique_ptr<test_browser::Module> m_module;
    HRESULT (*m_getClassObject)(REFCLSID, REFIID, void**) = nullptr;
    HRESULT (*m_canUnloadNow)() = nullptr;
};

// Runs `body` once over each bridge, each run in a world `prepare` makes fresh (and answers the
// scratch folder of); then requires both transcripts to be the same.
inline void OnBothBridges(const ModuleSpec& spec, const std::function<std::string()>& prepare,
                          const std::function<void()>& cleanUp,
                          const std::function<void(Bridge&)>& body) {
    std::vector<std::vector<std::string>> transcripts;
    for (int which = 0; which < 2; ++which) {
        std::string base = prepare();
        std::unique_ptr<Bridge> bridge;
        if (which == 0)
            bridge = std::make_unique<NpapiBridge>(spec);
        else
            bridge = std::make_unique<ComBridge>(spec);
        SCOPED_TRACE(bridge->Name());
        bridge->transcript.SetBase(base);
        if (!::testing::Test::HasFatalFailure())
            body(*bridge);
        transcripts.push_back(bridge->transcript.Lines());
        bridge.reset();
        cleanUp();
        if (::testing::Test::HasFatalFailure())
            return;
    }
    const auto& np = transcripts[0];
    const auto& com = transcripts[1];
    for (std::size_t i = 0; i < std::min(np.size(), com.size()); ++i)
        if (np[i] != com[i]) {
            ADD_FAILURE() << "the bridges answered call " << i << " apart:\n  NPAPI: " << np[i]
                          << "\n  COM:   " << com[i];
            return;
        }
    EXPECT_EQ(np.size(), com.size()) << "the bridges recorded different numbers of answers";
}

}  // namespace test_page
