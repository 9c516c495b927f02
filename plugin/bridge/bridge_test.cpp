// SPDX-License-Identifier: GPL-3.0-or-later
// The bridge compiled into this test with a component of its own: entry points, instance life
// cycle, the NPObject in both directions, conversions and the window, with this file as the
// browser.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "platform/window.h"
#include "plugin/bridge/holder_component.h"
#include "plugin/bridge/np_objects.h"
#include "plugin/bridge/plugin_identity.h"
#include "plugin/harness/test_browser.h"
#include "plugin/harness/test_display.h"
#include "testing/env_guard.h"

using namespace kvtest::browser;

namespace {

// The scriptable object of the test component.
class TestObject : public juce::DynamicObject {
public:
    // Sets one property and several methods that each exercise one conversion or callback path.
    // s_live counts the objects alive, so Bridge::TearDown can check that every object the bridge
    // created was freed.
    TestObject() {
        setProperty("count", 7);
        // Returns the first argument, or void when there is none, so each value type can be sent
        // in and compared on the way back.
        setMethod("echo", [](const juce::var::NativeFunctionArgs& a) {
            return a.numArguments > 0 ? a.arguments[0] : juce::var();
        });
        setMethod("int64", [](const juce::var::NativeFunctionArgs&) {
            // 1 << 40 is 1099511627776, which does not fit in 32 bits. ValuesCrossInBothDirections
            // expects this value to reach the browser as Void, with the call still succeeding.
            return juce::var(static_cast<juce::int64>(1) << 40);
        });
        setMethod("array", [](const juce::var::NativeFunctionArgs&) {
            // A two-element array, which the test also expects to arrive as Void.
            return juce::var(juce::Array<juce::var>{1, 2});
        });
        setMethod("object", [](const juce::var::NativeFunctionArgs&) {
            // A fresh object with success = true. The test reads it back through the wrapper's
            // getProperty as a Bool, which shows that nested objects cross as NPObjects.
            juce::DynamicObject::Ptr result(new juce::DynamicObject());
            result->setProperty("success", true);
            return juce::var(result.get());
        });
        // Calls the page object back: its method, then a property write and read.
        setMethod("callPage", [](const juce::var::NativeFunctionArgs& a) {
            // Without an object as the first argument there is nothing to call back, so the method
            // answers void.
            if (a.numArguments < 1 || !a.arguments[0].isObject())
                return juce::var();
            auto* page = a.arguments[0].getDynamicObject();
            // Forwards every argument after the page object to its "callback" method. With the
            // arguments (page, "a", "b") the callback receives "a" and "b", and the test expects
            // its answer to be "called:a,b".
            juce::var answer = page->invokeMethod(
                "callback", juce::var::NativeFunctionArgs({}, a.arguments + 1, a.numArguments - 1));
            page->setProperty("seen", "yes");
            juce::var name = page->getProperty("name");
            // Joins four checks with '|'. With the harness page object this gives
            // "called:a,b|page|hasnot|method", and the test compares against exactly that string.
            return juce::var(answer.toString() + "|" + name.toString() + "|" +
                             (page->hasProperty("missing") ? "has" : "hasnot") + "|" +
                             (page->hasMethod("callback") ? "method" : "nomethod"));
        });
        // Incremented only after every member is set, and decremented in the destructor, so s_live
        // equals the number of TestObjects in existence.
        ++s_live;
    }
    ~TestObject() override { --s_live; }
    // Shared by all instances and reset by nothing. TearDown expects it to be back to zero after
    // each test.
    static inline int s_live = 0;
};

class TestComponent : public juce::BrowserPluginComponent {
public:
    // Each component builds its own TestObject. Two instances therefore hand out distinct
    // scriptable objects, which ASSERT_NE checks in the library-lifetime test.
    TestComponent() : m_object(new TestObject()) {}
    // Returns the held var, so every request for the script object reaches the same TestObject for
    // as long as this component exists.
    juce::var GetScriptObject() override { return m_object; }
    void paint(juce::Graphics& g) override {
        // Fills red only when opaque. The Holder test expects pixel 0xFFFF0000 for an opaque
        // child, and the holder's white otherwise.
        if (isOpaque())
            g.fillAll(juce::Colours::red);
    }

private:
    juce::var m_object;
};

}  // namespace

// A function-local static, so the same record is returned on every call.
// NullArgumentsAndUnservedVariables checks the name verbatim and checks the description as the
// byte string marked cp1251.
const PluginIdentity& GetPluginIdentity() {
    static const PluginIdentity identity{.name = "Test Plugin",
                                         .description = "Тестовый плагин",
                                         .mimeType = "application/x-test",
                                         .clsid = "0B9A1F3C-5D2E-4A67-8C41-2E7F9D3B6A15",
                                         .progId = "Kelvane.Test",
                                         .registeredVersion = "3.4.5"};
    return identity;
}

// Returns a new component on each call, one per instance created through newp.
juce::BrowserPluginComponent* CreatePluginComponent() {
    return new TestComponent();
}

namespace {

// A private X server for the window tests, unless this run is the no-display child.
class DisplayEnvironment : public ::testing::Environment {
public:
    // The child run started by ScriptingWithoutAnXServer sets KV_TEST_NO_DISPLAY. Removing DISPLAY
    // here, before any test runs, makes that child see no X server. Every other run starts a
    // private Xvfb that lives until TearDown.
    void SetUp() override {
        if (std::getenv("KV_TEST_NO_DISPLAY")) {
            unsetenv("DISPLAY");
            return;
        }
        m_xvfb = std::make_unique<kvtest::display::Xvfb>();
    }
    // Runs after all tests, stopping the Xvfb started in SetUp.
    void TearDown() override { m_xvfb.reset(); }
    // Reads DISPLAY at call time, so window tests skip when SetUp removed it or no server was
    // started.
    static bool HasDisplay() { return std::getenv("DISPLAY") != nullptr; }

private:
    std::unique_ptr<kvtest::display::Xvfb> m_xvfb;
};
// Registered during static initialisation, so the environment is in place before main runs the
// tests. gtest takes ownership of the pointer.
const auto* const g_display = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment());

class Bridge : public ::testing::Test {
protected:
    // Every Bridge test starts from a default user agent and an initialised bridge. m_plugin is
    // filled by NP_Initialize, and newp, setwindow and the rest are called through it.
    void SetUp() override {
        Browser().userAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/52.0";
        NPNetscapeFuncs browser = Funcs();
        ASSERT_EQ(NP_Initialize(&browser, &m_plugin), NPERR_NO_ERROR);
        // Takes a baseline rather than assuming zero, because initialisation may itself hold
        // memory blocks. TearDown compares against this value.
        m_blocks = Browser().memoryBlocks;
    }
    void TearDown() override {
        // Nothing the plug-in handed out stays alive or allocated.
        EXPECT_EQ(Browser().liveObjects, 0);
        EXPECT_EQ(Browser().memoryBlocks, m_blocks);
        EXPECT_EQ(TestObject::s_live, 0);
        // Shutdown comes after the leak checks, so anything freed only by shutdown would still
        // show as a leak.
        EXPECT_EQ(NP_Shutdown(), NPERR_NO_ERROR);
    }

    NPP_t* NewInstance() {
        // Heap-allocated so the record outlives this call; Destroy deletes it after the bridge's
        // destroy returns. newp is called with mode 1 and no arguments.
        auto* npp = new NPP_t{nullptr, nullptr};
        EXPECT_EQ(m_plugin.newp(const_cast<char*>("application/x-test"), npp, 1, 0, nullptr,
                                nullptr, nullptr),
                  NPERR_NO_ERROR);
        return npp;
    }
    void Destroy(NPP_t* npp) {
        EXPECT_EQ(m_plugin.destroy(npp, nullptr), NPERR_NO_ERROR);
        delete npp;
    }
    // A window record with no X window behind it (scripting only).
    void SetNoWindow(NPP npp) {
        NPWindow window{};
        // Any non-null value serves here. Setting some window is what gives the instance a
        // component, and without one the scriptable-object request fails (see
        // ScriptableObjectNeedsTheComponentOfAWindow).
        window.window = reinterpret_cast<void*>(0x7FFFFFF0);
        window.width = 100;
        window.height = 50;
        ASSERT_EQ(m_plugin.setwindow(npp, &window), NPERR_NO_ERROR);
    }
    // Each call is a separate getvalue request. Whether that request adds a reference depends on
    // the user agent, so callers release according to RetainingFollowsTheUserAgent.
    NPObject* Scriptable(NPP npp) {
        NPObject* object = nullptr;
        EXPECT_EQ(m_plugin.getvalue(npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
        return object;
    }
    // out is reset to Void first so it holds a defined value even when invoke fails. The args
    // vector lives for the whole call, so args.data() stays valid.
    bool Call(NPObject* object, const char* method, std::vector<NPVariant> args, NPVariant& out) {
        out = VVoid();
        return object->_class->invoke(object, GetStringIdentifier(method), args.data(),
                                      static_cast<std::uint32_t>(args.size()), &out);
    }

    NPPluginFuncs m_plugin{};
    int m_blocks = 0;
};

// A size of 0, or any size at least the full table, is accepted and rewritten to the full size. A
// smaller non-zero size is rejected and leaves the table untouched. For example, size 40 gives the
// error, and size and newp stay 40 and null.
TEST_F(Bridge, EntryPointTableSizes) {
    struct Case {
        std::uint16_t size;
        NPError answer;
    } cases[] = {{0, NPERR_NO_ERROR},
                 {sizeof(NPPluginFuncs), NPERR_NO_ERROR},
                 {sizeof(NPPluginFuncs) + 40, NPERR_NO_ERROR},
                 {1, NPERR_INVALID_FUNCTABLE_ERROR},
                 {40, NPERR_INVALID_FUNCTABLE_ERROR},
                 {sizeof(NPPluginFuncs) - 1, NPERR_INVALID_FUNCTABLE_ERROR}};
    for (const Case& c : cases) {
        NPPluginFuncs table{};
        table.size = c.size;
        EXPECT_EQ(NP_GetEntryPoints(&table), c.answer) << c.size;
        if (c.answer == NPERR_NO_ERROR) {
            EXPECT_EQ(table.size, sizeof(NPPluginFuncs));
            EXPECT_EQ(table.version, 19);
            EXPECT_NE(table.newp, nullptr);
            EXPECT_NE(table.getvalue, nullptr);
            EXPECT_EQ(table.javaClass, nullptr);
            // write reports the whole buffer as consumed (len 1234 in, 1234 out), and writeready
            // answers a fixed amount. Both are checked with null instance and stream.
            EXPECT_EQ(table.writeready(nullptr, nullptr), 0x0FFFFFFF);
            EXPECT_EQ(table.write(nullptr, nullptr, 0, 1234, nullptr), 1234);
        } else {
            EXPECT_EQ(table.size, c.size);
            EXPECT_EQ(table.newp, nullptr);
        }
    }
    // A null table is rejected before any field is read.
    EXPECT_EQ(NP_GetEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
}

TEST_F(Bridge, InitializeChecksVersionAndCopiesOnlyTheReportedSize) {
    NPNetscapeFuncs browser = Funcs();
    // A null browser table is rejected. A version of 0x0100 is rejected as incompatible.
    EXPECT_EQ(NP_Initialize(nullptr, nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    browser.version = 0x0100;
    EXPECT_EQ(NP_Initialize(&browser, nullptr), NPERR_INCOMPATIBLE_VERSION_ERROR);
    // A table that ends before createobject: the bridge never reads past it.
    browser.version = 27;
    // The size ends exactly where createobject would start, so the bridge must treat createobject
    // and every later entry as absent. The instance can still be created and given a window, but
    // cannot build a scriptable object.
    browser.size = offsetof(NPNetscapeFuncs, createobject);
    ASSERT_EQ(NP_Initialize(&browser, nullptr), NPERR_NO_ERROR);
    NPP_t* npp = NewInstance();
    SetNoWindow(npp);
    NPObject* object = reinterpret_cast<NPObject*>(1);
    // object is preset to a non-null value to prove that the failing getvalue writes null into it.
    EXPECT_EQ(m_plugin.getvalue(npp, NPPVpluginScriptableNPObject, &object), NPERR_GENERIC_ERROR);
    EXPECT_EQ(object, nullptr);
    Destroy(npp);
    // Re-initialises with the complete table, so TearDown's checks and NP_Shutdown run against a
    // full browser table.
    browser = Funcs();
    ASSERT_EQ(NP_Initialize(&browser, nullptr), NPERR_NO_ERROR);
}

TEST_F(Bridge, NullArgumentsAndUnservedVariables) {
    // Each entry point rejects a null instance with NPERR_INVALID_INSTANCE_ERROR, before looking
    // at its other arguments.
    EXPECT_EQ(m_plugin.newp(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(m_plugin.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(m_plugin.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(m_plugin.getvalue(nullptr, NPPVpluginNameString, nullptr),
              NPERR_INVALID_INSTANCE_ERROR);
    // An NPP that never went through newp has no bridge state. Destroying it succeeds, but setting
    // a window on it fails with a generic error.
    NPP_t bare{nullptr, nullptr};
    EXPECT_EQ(m_plugin.destroy(&bare, nullptr), NPERR_NO_ERROR);
    NPWindow window{};
    EXPECT_EQ(m_plugin.setwindow(&bare, &window), NPERR_GENERIC_ERROR);
    NPP_t* npp = NewInstance();
    // A real instance still refuses a null window record.
    EXPECT_EQ(m_plugin.setwindow(npp, nullptr), NPERR_GENERIC_ERROR);
    const char* text = nullptr;
    // Variable 3 is not one the bridge serves, so getvalue answers a generic error.
    EXPECT_EQ(m_plugin.getvalue(npp, static_cast<NPPVariable>(3), &text), NPERR_GENERIC_ERROR);
    ASSERT_EQ(m_plugin.getvalue(npp, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Test Plugin");
    ASSERT_EQ(m_plugin.getvalue(npp, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "\xD2\xE5\xF1\xF2\xEE\xE2\xFB\xE9 \xEF\xEB\xE0\xE3\xE8\xED");  // cp1251
    Destroy(npp);
}

// No setwindow happened, so the instance has no component, the request fails and the out pointer
// is cleared.
TEST_F(Bridge, ScriptableObjectNeedsTheComponentOfAWindow) {
    NPP_t* npp = NewInstance();
    NPObject* object = reinterpret_cast<NPObject*>(1);
    EXPECT_EQ(m_plugin.getvalue(npp, NPPVpluginScriptableNPObject, &object), NPERR_GENERIC_ERROR);
    EXPECT_EQ(object, nullptr);
    Destroy(npp);
}

TEST_F(Bridge, UiLibraryLivesFromTheFirstInstanceToTheLast) {
    // Both destroy orders are run. The message manager must appear with the first instance,
    // survive while either instance remains, and be gone after the last Destroy, whichever
    // instance that is.
    for (bool firstDestroyedFirst : {true, false}) {
        EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
        NPP_t* a = NewInstance();
        EXPECT_NE(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
        NPP_t* b = NewInstance();
        SetNoWindow(a);
        SetNoWindow(b);
        NPObject* oa = Scriptable(a);
        NPObject* ob = Scriptable(b);
        ASSERT_NE(oa, ob);
        Destroy(firstDestroyedFirst ? a : b);
        EXPECT_NE(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
        NPVariant out;
        NPObject* survivor = firstDestroyedFirst ? ob : oa;
        // The surviving instance's object still answers while the other instance is gone.
        ASSERT_TRUE(Call(survivor, "echo", {VInt(5)}, out));
        EXPECT_EQ(out.value.intValue, 5);
        Destroy(firstDestroyedFirst ? b : a);
        // Even with the UI library torn down, oa still answers echo, because the browser's
        // references keep the objects usable.
        EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
        // The browser's own references keep the objects usable until it drops them.
        ASSERT_TRUE(Call(oa, "echo", {VBool(true)}, out));
        EXPECT_TRUE(out.value.boolValue);
        // Both objects are released here, so liveObjects is zero before the next iteration checks
        // that no message manager exists, and again before TearDown.
        ReleaseObject(oa);
        ReleaseObject(ob);
    }
}

// The two agents whose engine token is below 420 leave one reference after two requests, so
// requests add no reference for them. The token 420, the later 537.36, and an agent without the
// token leave three. The match on the token ignores case, as the lowercase second case shows.
TEST_F(Bridge, RetainingFollowsTheUserAgent) {
    struct Case {
        const char* agent;
        std::uint32_t references;  // after two requests
    } cases[] = {
        {"Mozilla/5.0 (X11) AppleWebKit/312.8 (KHTML, like Gecko) Safari/312.6", 1},
        {"Mozilla/5.0 (X11) applewebkit/419 Safari", 1},
        {"Mozilla/5.0 (X11) AppleWebKit/420 Safari", 3},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)", 3},
        {"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/52.0", 3},
    };
    for (const Case& c : cases) {
        Browser().userAgent = c.agent;
        NPP_t* npp = NewInstance();
        SetNoWindow(npp);
        NPObject* first = Scriptable(npp);
        NPObject* second = Scriptable(npp);
        EXPECT_EQ(first, second) << c.agent;
        EXPECT_EQ(first->referenceCount, c.references) << c.agent;
        // Releases references − 1 times: twice when the count is 3, never when it is 1. Exactly
        // one reference is then left for Destroy to drop, which TearDown confirms through
        // liveObjects.
        for (std::uint32_t i = 1; i < c.references; ++i)
            ReleaseObject(first);
        Destroy(npp);
    }
}

TEST_F(Bridge, ValuesCrossInBothDirections) {
    NPP_t* npp = NewInstance();
    SetNoWindow(npp);
    NPObject* object = Scriptable(npp);
    // Non-ASCII text checks that strings keep every byte in both directions.
    std::string text = "Подпись \xF0\x9F\x94\x8F ok";
    struct Case {
        NPVariant in;
        NPVariantType back;
    } cases[] = {{VBool(true), NPVariantType_Bool},    {VInt(-42), NPVariantType_Int32},
                 {VDouble(2.5), NPVariantType_Double}, {VString(text), NPVariantType_String},
                 {VVoid(), NPVariantType_Void},        {VNull(), NPVariantType_Void}};
    for (const Case& c : cases) {
        NPVariant out;
        ASSERT_TRUE(Call(object, "echo", {c.in}, out));
        EXPECT_EQ(out.type, c.back);
        if (c.back == NPVariantType_String) {
            EXPECT_EQ(Text(out), text);
            // The returned string carries a terminating zero just past UTF8Length, so it can also
            // be read as a C string.
            EXPECT_EQ(out.value.stringValue.UTF8Characters[out.value.stringValue.UTF8Length], 0);
        }
        if (c.back == NPVariantType_Int32) {
            EXPECT_EQ(out.value.intValue, -42);
        }
        if (c.back == NPVariantType_Double) {
            EXPECT_EQ(out.value.doubleValue, 2.5);
        }
        // Each result is released, which frees the returned string. The memoryBlocks check in
        // TearDown would catch a string left behind.
        ReleaseVariantValue(&out);
    }
    NPVariant out;
    // Neither a 64-bit integer nor an array has an NPVariant form here. The call still succeeds,
    // with a Void result.
    for (const char* voided : {"int64", "array"}) {
        ASSERT_TRUE(Call(object, voided, {}, out));
        EXPECT_EQ(out.type, NPVariantType_Void) << voided;
    }
    ASSERT_TRUE(Call(object, "object", {}, out));
    ASSERT_EQ(out.type, NPVariantType_Object);
    NPVariant success = VVoid();
    ASSERT_TRUE(out.value.objectValue->_class->getProperty(
        out.value.objectValue, GetStringIdentifier("success"), &success));
    EXPECT_EQ(success.type, NPVariantType_Bool);
    // Releasing the variant drops the wrapper of the returned object, so liveObjects can return to
    // zero.
    ReleaseVariantValue(&out);
    // Names are case-sensitive; a missing method answers false.
    EXPECT_FALSE(Call(object, "Echo", {VInt(1)}, out));
    // Lookups are exact: "Echo" and "ECHO" are unknown, and invokeDefault is not supported, so
    // each of these returns false.
    EXPECT_FALSE(object->_class->invokeDefault(object, nullptr, 0, &out));
    EXPECT_FALSE(object->_class->hasMethod(object, GetStringIdentifier("ECHO")));
    EXPECT_TRUE(object->_class->hasMethod(object, GetStringIdentifier("echo")));
    ReleaseObject(object);
    Destroy(npp);
}

TEST_F(Bridge, PropertiesOfTheScriptableObject) {
    NPP_t* npp = NewInstance();
    SetNoWindow(npp);
    NPObject* object = Scriptable(npp);
    NPIdentifier count = GetStringIdentifier("count"), extra = GetStringIdentifier("extra");
    NPVariant value = VVoid();
    EXPECT_TRUE(object->_class->hasProperty(object, count));
    ASSERT_TRUE(object->_class->getProperty(object, count, &value));
    EXPECT_EQ(value.value.intValue, 7);
    // A missing property can be neither read nor removed, and a null value pointer is refused for
    // setProperty.
    EXPECT_FALSE(object->_class->getProperty(object, extra, &value));
    EXPECT_FALSE(object->_class->removeProperty(object, extra));
    EXPECT_FALSE(object->_class->setProperty(object, extra, nullptr));
    std::string text = "value";
    NPVariant set = VString(text);
    // Setting an unknown name with a valid value creates the property. The property can then be
    // read back, removed, and is reported as absent afterwards.
    ASSERT_TRUE(object->_class->setProperty(object, extra, &set));
    ASSERT_TRUE(object->_class->getProperty(object, extra, &value));
    EXPECT_EQ(Text(value), "value");
    ReleaseVariantValue(&value);
    EXPECT_TRUE(object->_class->removeProperty(object, extra));
    EXPECT_FALSE(object->_class->hasProperty(object, extra));
    NPIdentifier* names = nullptr;
    std::uint32_t n = 0;
    // Enumeration of properties is not offered, so enumerate returns false.
    EXPECT_FALSE(object->_class->enumerate(object, &names, &n));
    ReleaseObject(object);
    Destroy(npp);
}

TEST_F(Bridge, PageObjectsPassedInAreCalledBack) {
    NPP_t* npp = NewInstance();
    SetNoWindow(npp);
    NPObject* object = Scriptable(npp);
    // A page-side object from the harness. Its properties map is filled directly and later read to
    // see the plug-in's writes.
    NPObject* page = CreateObject(npp, PageClass());
    static_cast<PageObject*>(page)->properties["name"] = "page";
    std::string a = "a", b = "b";
    NPVariant out;
    ASSERT_TRUE(Call(object, "callPage", {VObject(page), VString(a), VString(b)}, out));
    EXPECT_EQ(Text(out), "called:a,b|page|hasnot|method");
    EXPECT_EQ(static_cast<PageObject*>(page)->properties["seen"], "yes");
    ReleaseVariantValue(&out);
    // The wrapper released the page object again: only the page's reference is left.
    EXPECT_EQ(page->referenceCount, 1u);
    ReleaseObject(page);
    ReleaseObject(object);
    Destroy(npp);
}

// With no instance, object conversions give Void in both directions, and an unknown variant type
// (77) also gives Void instead of failing.
TEST_F(Bridge, ConversionsWithoutAnInstance) {
    NPObject* page = CreateObject(nullptr, PageClass());
    EXPECT_TRUE(NPVariantToVar(VObject(page), nullptr).isVoid());
    NPVariant out;
    VarToNPVariant(juce::var(new juce::DynamicObject()), nullptr, out);
    EXPECT_EQ(out.type, NPVariantType_Void);
    VarToNPVariant(juce::var(), nullptr, out);
    EXPECT_EQ(out.type, NPVariantType_Void);
    NPVariant odd = VVoid();
    odd.type = static_cast<NPVariantType>(77);
    EXPECT_TRUE(NPVariantToVar(odd, nullptr).isVoid());
    ReleaseObject(page);
}

TEST(Holder, PaintsWhiteUnlessTheChildIsOpaque) {
    // This test has no Bridge fixture, so it initialises the UI library itself for the holder's
    // lifetime.
    juce::ScopedJuceInitialiser_GUI ui;
    for (bool opaque : {false, true}) {
        // The holder is built with a null argument. Setting its bounds must size the child to the
        // same rectangle.
        BrowserPluginHolderComponent holder(nullptr);
        holder.GetChild()->setOpaque(opaque);
        holder.setBounds(0, 0, 20, 10);
        EXPECT_EQ(holder.GetChild()->getBounds(), juce::Rectangle<int>(0, 0, 20, 10));
        EXPECT_TRUE(holder.isOpaque());
        EXPECT_FALSE(holder.getWantsKeyboardFocus());
        juce::Image image = holder.createComponentSnapshot(holder.getLocalBounds());
        // Samples the middle of a 20×10 snapshot: red when the child paints itself as opaque, and
        // the holder's white behind a transparent child.
        EXPECT_EQ(image.getPixelAt(5, 5).getARGB(), opaque ? 0xFFFF0000u : 0xFFFFFFFFu);
    }
}

TEST_F(Bridge, WindowAttachFollowDetach) {
    if (!DisplayEnvironment::HasDisplay())
        KV_SKIP_UNLESS_CI("no Xvfb");
    kvtest::display::BrowserWindow first(300, 200), second(120, 80);
    ASSERT_NE(first.Id(), 0u);
    NPP_t* npp = NewInstance();
    NPWindow window{};
    // The X window id itself is passed as the window handle.
    window.window = reinterpret_cast<void*>(first.Id());
    window.width = 300;
    window.height = 200;
    ASSERT_EQ(m_plugin.setwindow(npp, &window), NPERR_NO_ERROR);
    // HwndFromXWindow gives the handle of the same X window for the Win32-style calls that follow.
    HWND hwnd = HwndFromXWindow(first.Id());
    EXPECT_EQ(first.Children(), 1u);
    int w, h;
    first.ChildSize(w, h);
    EXPECT_EQ(w, 300);
    EXPECT_EQ(h, 200);
    // The window procedure steps: paint, erase, position changes follow the window's size.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&HolderWindowProc));
    EXPECT_EQ(SendMessageW(hwnd, WM_PAINT, 0, 0), 0);
    EXPECT_EQ(SendMessageW(hwnd, WM_ERASEBKGND, 0, 0), 1);
    first.Resize(410, 150);
    // After the browser window grows to 410×150, WM_WINDOWPOSCHANGED makes the child follow that
    // size.
    EXPECT_EQ(SendMessageW(hwnd, WM_WINDOWPOSCHANGED, 0, 0), 0);
    first.ChildSize(w, h);
    EXPECT_EQ(w, 410);
    EXPECT_EQ(h, 150);
    // The same window again changes nothing; another one moves the holder there.
    ASSERT_EQ(m_plugin.setwindow(npp, &window), NPERR_NO_ERROR);
    EXPECT_EQ(first.Children(), 1u);
    window.window = reinterpret_cast<void*>(second.Id());
    ASSERT_EQ(m_plugin.setwindow(npp, &window), NPERR_NO_ERROR);
    EXPECT_EQ(first.Children(), 0u);
    EXPECT_EQ(second.Children(), 1u);
    // Moving to the second window leaves the first handle with no procedure and no user data set.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_WNDPROC), 0);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
    Destroy(npp);
    // Destroy removes the child from the second window and clears that window's user data.
    EXPECT_EQ(second.Children(), 0u);
    EXPECT_EQ(GetWindowLongPtrW(HwndFromXWindow(second.Id()), GWLP_USERDATA), 0);
}

// The browser window is destroyed while the instance still refers to it. Destroy must still
// succeed afterwards, and the dead handle must read zero user data.
TEST_F(Bridge, WindowGoneBeforeTheInstance) {
    if (!DisplayEnvironment::HasDisplay())
        KV_SKIP_UNLESS_CI("no Xvfb");
    auto browserWindow = std::make_unique<kvtest::display::BrowserWindow>(200, 100);
    HWND hwnd = HwndFromXWindow(browserWindow->Id());
    NPP_t* npp = NewInstance();
    NPWindow window{};
    window.window = reinterpret_cast<void*>(browserWindow->Id());
    ASSERT_EQ(m_plugin.setwindow(npp, &window), NPERR_NO_ERROR);
    browserWindow->Destroy();
    EXPECT_FALSE(IsWindow(hwnd));
    Destroy(npp);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
}

// Runs this same executable again through /proc/<pid>/exe, with KV_TEST_NO_DISPLAY=1 and a filter
// that selects only this suite. The child's environment removes DISPLAY before any test runs, and
// the parent checks only that the child exits with status 0.
TEST(NoDisplay, ScriptingWithoutAnXServer) {
    if (!std::getenv("KV_TEST_NO_DISPLAY")) {
        std::string command = "KV_TEST_NO_DISPLAY=1 /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=NoDisplay.* >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    // In the child no fixture runs, so initialisation, the instance and the leak check are written
    // out here.
    NPNetscapeFuncs browser = Funcs();
    NPPluginFuncs plugin{};
    ASSERT_EQ(NP_Initialize(&browser, &plugin), NPERR_NO_ERROR);
    NPP_t npp{nullptr, nullptr};
    // A null MIME type is still accepted by newp.
    ASSERT_EQ(plugin.newp(nullptr, &npp, 1, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    NPWindow window{};
    window.window = reinterpret_cast<void*>(0x1234);
    // Any non-null window value lets the component be set up even with no X server, and scripting
    // then works as usual.
    ASSERT_EQ(plugin.setwindow(&npp, &window), NPERR_NO_ERROR);
    NPObject* object = nullptr;
    ASSERT_EQ(plugin.getvalue(&npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    NPVariant out = VVoid();
    NPVariant in = VInt(3);
    ASSERT_TRUE(object->_class->invoke(object, GetStringIdentifier("echo"), &in, 1, &out));
    EXPECT_EQ(out.value.intValue, 3);
    ReleaseObject(object);
    EXPECT_EQ(plugin.destroy(&npp, nullptr), NPERR_NO_ERROR);
    // Releasing the object and destroying the instance leave no live browser objects.
    EXPECT_EQ(Browser().liveObjects, 0);
}

}  // namespace
