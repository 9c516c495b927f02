// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: a page's script as it sees a plug-in module, the same through either bridge. A
// test written against Bridge and ScriptObject runs over NPAPI (the browser of test_browser.h)
// and over COM (the container of test_container.h, playing Internet Explorer) alike. Every call
// a test makes is written into its bridge's transcript, so a test can require that both bridges
// answered the same calls alike.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin/harness/test_browser.h"
#include "plugin/harness/test_container.h"
#include "plugin/harness/test_display.h"

namespace kvtest::page {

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

Value Undefined();
Value Null();
Value Boolean(bool b);
Value Int(int i);
Value Double(double d);
Value Str(std::string s);
Value Obj(ObjectRef o);

// As a page prints it: strings as they are, numbers and booleans spelled out.
std::string Spell(const Value& v);

// Spelled with its kind, so that a string "1" and the number 1 differ.
std::string Describe(const Value& v);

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
    bool Has(const std::string& key) const;
    // A property as the page spells it; "undefined" when it is missing.
    std::string operator[](const std::string& key) const;
    Kind KindOf(const std::string& key) const;
    // Writes the given properties into the transcript: values both bridges must agree on.
    void Record(const std::vector<std::string>& keys) const;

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
    Answer Call(const std::string& method, const std::vector<Value>& args);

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
    std::unique_ptr<display::BrowserWindow> window;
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

struct NpInstance : InstanceBase {
    NPP_t* npp = nullptr;
};

// Plays a browser of NPAPI around the module.
class NpapiBridge final : public InstanceKeeper<NpInstance> {
public:
    explicit NpapiBridge(ModuleSpec spec);
    ~NpapiBridge() override;
    const char* Name() const override { return "NPAPI"; }

    ObjectRef NewInstance() override;
    bool ObjectsOutliveInstances() const override { return true; }
    ObjectRef NewPageObject() override;
    std::vector<std::string> CallbackArguments(const ObjectRef& page) override;
    std::string CallbackAnswer(const std::vector<std::string>& args) override;
    int ForeignReferences(const ObjectRef& page) override;
    void ExpectNothingLeft() override;

private:
    void Load() override;
    void Unload() override;
    void End(NpInstance& instance) override;

    ModuleSpec m_spec;
    int m_blocks = 0;
    std::unique_ptr<browser::Module> m_module;
    NPPluginFuncs m_plugin{};
};

// Runs `body` once over each bridge, each run in a world `prepare` makes fresh (and answers the
// scratch folder of); then requires both transcripts to be the same.
void OnBothBridges(const ModuleSpec& spec, const std::function<std::string()>& prepare,
                   const std::function<void()>& cleanUp, const std::function<void(Bridge&)>& body);

}  // namespace kvtest::page
