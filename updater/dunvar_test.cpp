// SPDX-License-Identifier: GPL-3.0-or-later
// Dunvar.so as a browser loads it: the NPAPI entry points, its identity, and the scriptable
// object's getVersion, canUpdate and doIt against a channel server on 127.0.0.1, through NPAPI
// and through the ActiveX control.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include <libxml/globals.h>
#include <libxml/parser.h>

#include "formats/xml/xml_c14n.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "plugin/harness/test_browser.h"
#include "plugin/harness/test_display.h"
#include "plugin/harness/test_page.h"
#include "updater/updater_test_support.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;

// The scriptable object runs in real windows.
const auto* const g_display =
    ::testing::AddGlobalTestEnvironment(new kvtest::display::XvfbEnvironment());
using namespace kvtest::browser;
using kvtest::PublisherPki;
using kvtest::ReadFile;
using kvtest::TestServer;
using kvtest::UpdaterWorld;
using kvtest::WaitForFile;
using kvtest::WriteFile;

// Converts UTF-16 to UTF-8 in two passes: the first asks WideCharToMultiByte for the size, the
// second fills a string of exactly that size. The explicit length counts no terminating NUL, and
// empty text gives an empty string.
std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Loads the module per test, hands it the harness's browser function table and receives the
// plug-in's table in m_plugin. Every test must end with no live scriptable objects before
// Shutdown.
class DunvarModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_module.Loaded()) << m_module.Error();
        NPNetscapeFuncs browser = Funcs();
        ASSERT_EQ(m_module.Initialize(&browser, &m_plugin), NPERR_NO_ERROR);
    }
    void TearDown() override {
        EXPECT_EQ(Browser().liveObjects, 0);
        EXPECT_EQ(m_module.Shutdown(), NPERR_NO_ERROR);
    }

    // Creates an instance for the updater MIME type with no arguments and gives it a 10 by 10
    // window, as a browser does before scripting it. The caller owns the returned NPP_t and must
    // pass it to Destroy.
    NPP_t* NewInstance() {
        auto* npp = new NPP_t{nullptr, nullptr};
        EXPECT_EQ(m_plugin.newp(const_cast<char*>("application/ostrelupdater"), npp, 1, 0, nullptr,
                                nullptr, nullptr),
                  NPERR_NO_ERROR);
        NPWindow window{};
        window.window = reinterpret_cast<void*>(0x7FFFFFF0);
        window.width = 10;
        window.height = 10;
        EXPECT_EQ(m_plugin.setwindow(npp, &window), NPERR_NO_ERROR);
        return npp;
    }
    void Destroy(NPP_t* npp) {
        // The plug-in's destroy runs before the NPP_t is freed, since destroy is handed that same
        // structure.
        EXPECT_EQ(m_plugin.destroy(npp, nullptr), NPERR_NO_ERROR);
        delete npp;
    }
    UpdaterWorld m_world;
    Module m_module{KV_BIN_DIR "/Dunvar.so"};
    NPPluginFuncs m_plugin{};
};

TEST_F(DunvarModule, IdentityAndVersionResource) {
    NPP_t* npp = NewInstance();
    char* text = nullptr;
    ASSERT_EQ(m_plugin.getvalue(npp, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Kelvane Velloc Updater");
    ASSERT_EQ(m_plugin.getvalue(npp, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    std::string description = text;
    // The narrow description is widened through CStringW before being compared with the wide
    // literal.
    EXPECT_EQ(std::wstring(CStringW(description.c_str())), L"Браузерный плагин обновления Sorvia");
    Destroy(npp);
    std::string version;
    ASSERT_TRUE(GetFileVersionText(L"" KV_BIN_DIR "/Dunvar.so", version));
    EXPECT_EQ(version, "1.0.9.19");
}

// One run's world for the script methods: a fresh state root and temporary folder, a channel
// server on 127.0.0.1 and a trusted publisher whose signed installer writes a marker file.
struct ScriptWorld {
    UpdaterWorld world;
    // www and markers are initialised from world.scratch(), which works only because world is
    // declared above them. Reordering the members would read a world not yet constructed.
    std::string www = world.scratch() + "/www", markers = world.scratch() + "/markers";
    std::unique_ptr<TestServer> server;
    std::unique_ptr<PublisherPki> pki;

    // The installer is a shell script that writes a file named after itself into markers, so a run
    // of it shows up as that file. It is signed into a detached .p7s beside it, after the
    // publisher's CA has been made trusted.
    ScriptWorld() {
        fs::create_directories(www + "/dl");
        fs::create_directories(markers);
        server = std::make_unique<TestServer>("http", world.scratch() + "/http.log", www);
        EXPECT_GT(server->port(), 0);
        pki = std::make_unique<PublisherPki>(world.scratch() + "/pki");
        EXPECT_TRUE(pki->ok);
        EXPECT_TRUE(pki->TrustCa());
        const std::string installer = www + "/dl/setup.exe";
        WriteFile(installer, "#!/bin/sh\necho ran > '" + markers + "/setup.exe'\n");
        EXPECT_TRUE(pki->Sign(installer, installer + ".p7s"));
    }
    // Writes a channel document whose version, detail text and src (pointing at /dl/<installer> on
    // the same server) all derive from the arguments, and returns its URL for script calls.
    std::string Channel(const std::string& name, const std::string& version,
                        const std::string& installer) {
        WriteFile(www + "/" + name, "<update version='" + version + "' src='" +
                                        server->url("/dl/" + installer) + "'><detail>Сборка " +
                                        version + "</detail></update>");
        return server->url("/" + name);
    }
};

void ScriptMethods(kvtest::page::Bridge& bridge, ScriptWorld& w) {
    using kvtest::page::Answer;
    using kvtest::page::Int;
    using kvtest::page::Kind;
    using kvtest::page::Str;
    using kvtest::page::Value;
    kvtest::page::ObjectRef updater = bridge.NewInstance();
    ASSERT_TRUE(updater);
    // Every method answers an object.
    auto call = [&](const char* method, const std::vector<Value>& args) {
        Answer answer = updater->Call(method, args);
        EXPECT_TRUE(answer.invoked && answer.IsObject()) << method;
        return answer;
    };
    for (const char* name : {"getVersion", "canUpdate", "doIt"})
        EXPECT_TRUE(updater->HasMethod(name)) << name;
    {
        // Before a signing plug-in is registered, getVersion fails with nothing but a boolean
        // success field.
        Answer r = call("getVersion", {});
        EXPECT_EQ(r.KindOf("success"), Kind::Boolean);
        EXPECT_EQ(r["success"], "false");
        EXPECT_FALSE(r.Has("message")) << "only success without the signing plug-in";
        EXPECT_FALSE(r.Has("version"));
    }
    kvtest::RegisterSigningPlugin(L"" KV_BIN_DIR "/FakeMirelk.so");
    {
        Answer r = call("getVersion", {Int(7)});
        EXPECT_EQ(r["success"], "true");
        EXPECT_EQ(r["message"], "Success in getting a version.");
        EXPECT_EQ(r["version"], "2.2.0.0");
        r.Record({"version"});
    }
    // Zero and two arguments are both wrong calls. Each method answers with its own fixed message
    // and without its result field.
    for (const std::vector<Value>& args :
         {std::vector<Value>{}, std::vector<Value>{Str("a"), Str("b")}}) {
        Answer can = call("canUpdate", args);
        EXPECT_EQ(can["success"], "false");
        EXPECT_EQ(can["message"],
                  "canUpdate error: Not correct call; Need call canUpdate(updateChannelUrl)");
        EXPECT_FALSE(can.Has("version"));
        Answer doIt = call("doIt", args);
        EXPECT_EQ(doIt["success"], "false");
        EXPECT_EQ(doIt["message"],
                  "doIt error: Not correct call; Need call doIt(updateChannelUrl)");
        EXPECT_FALSE(doIt.Has("needUpdate"));
    }
    const std::string same = w.Channel("same.xml", "2.2.0.0", "setup.exe");
    const std::string newer = w.Channel("newer.xml", "2.3.0.0", "setup.exe");
    {
        // Equal versions answer failure with code 6 while still giving both versions and the
        // detail, but no src.
        Answer r = call("canUpdate", {Str(same)});
        EXPECT_EQ(r["success"], "false");
        EXPECT_EQ(
            r["message"],
            Utf8(L"Ошибка проверки наличия обновления Sorvia, код: 6 [Обновление не требуется]"));
        EXPECT_EQ(r["version"], "2.2.0.0");
        EXPECT_EQ(r["serverVersion"], "2.2.0.0");
        EXPECT_EQ(r["detail"], "Сборка 2.2.0.0");
        EXPECT_FALSE(r.Has("src"));
        r.Record({"version", "serverVersion", "detail"});
    }
    {
        Answer r = call("canUpdate", {Str(newer)});
        EXPECT_EQ(r["success"], "true");
        EXPECT_EQ(r["message"], "Success in getting a version.");
        EXPECT_EQ(r["serverVersion"], "2.3.0.0");
        EXPECT_EQ(r["detail"], "Сборка 2.3.0.0");
        r.Record({"version", "serverVersion", "detail"});
    }
    {
        Answer r = call("canUpdate", {Int(5)});  // a number is taken as its text
        // The text "5" is no channel that can be queried, so the answer is code 4 with an empty
        // server version, while the local version is still given.
        EXPECT_EQ(r["message"],
                  Utf8(L"Ошибка проверки наличия обновления Sorvia, код: 4 [Ошибка опроса канала "
                       L"обновления Sorvia]"));
        EXPECT_EQ(r["version"], "2.2.0.0");
        EXPECT_EQ(r["serverVersion"], "");
        r.Record({"version", "serverVersion", "detail"});
    }
    // NaN and a page object read as a browser reads them ("NaN", the object's toString()), as in
    // the signing plug-in: neither is a channel.
    for (const Value& odd :
         {kvtest::page::Double(std::nan("")), kvtest::page::Obj(bridge.NewPageObject())}) {
        Answer r = call("canUpdate", {odd});
        EXPECT_EQ(r["success"], "false");
        EXPECT_EQ(r["message"],
                  Utf8(L"Ошибка проверки наличия обновления Sorvia, код: 4 [Ошибка опроса канала "
                       L"обновления Sorvia]"));
        EXPECT_EQ(r["serverVersion"], "");
    }
    {
        // On an equal version, doIt answers a bare message and a boolean needUpdate of false.
        Answer r = call("doIt", {Str(same)});
        EXPECT_EQ(r["success"], "false");
        EXPECT_EQ(r["message"], "Обновление не требуется");
        EXPECT_EQ(r.KindOf("needUpdate"), Kind::Boolean);
        EXPECT_EQ(r["needUpdate"], "false");
        r.Record({"needUpdate"});
    }
    {
        // On a newer channel, doIt succeeds with an empty message and needUpdate still false. The
        // marker is awaited with WaitForFile instead of checked at once, so an installer that
        // finishes after doIt returns still counts.
        Answer r = call("doIt", {Str(newer)});
        EXPECT_EQ(r["success"], "true");
        EXPECT_EQ(r["message"], "");
        EXPECT_EQ(r["needUpdate"], "false");
        EXPECT_TRUE(WaitForFile(w.markers + "/setup.exe"));
        r.Record({"needUpdate"});
    }
    // The installer was downloaded into the world's download folder before it ran.
    EXPECT_TRUE(fs::exists(w.world.downloads() + "/setup.exe"));
    // Every new updater object empties the download folder.
    kvtest::page::ObjectRef second = bridge.NewInstance();
    // Creating the second instance is enough to remove the folder; no method is called on it.
    EXPECT_FALSE(fs::exists(w.world.downloads()));
}

// The scriptable object as a page scripts it, through NPAPI and through the ActiveX control;
// both must answer alike.
TEST(DunvarScript, MethodsThroughBothBridges) {
    const kvtest::page::ModuleSpec spec{KV_BIN_DIR "/Dunvar.so", "application/ostrelupdater",
                                        "{2F8D4B61-7C90-4E3A-A5B7-19D6E0C4F382}", false};
    std::unique_ptr<ScriptWorld> w;
    kvtest::page::OnBothBridges(
        spec,
        [&] {
            // The previous run's world is destroyed before the next is built, so two worlds never
            // exist at once. The scratch folder is returned to the bridge.
            w.reset();
            w = std::make_unique<ScriptWorld>();
            return w->world.scratch();
        },
        [&] { w.reset(); }, [&](kvtest::page::Bridge& bridge) { ScriptMethods(bridge, *w); });
}

// The browser, the signing plug-in and Dunvar share one libxml2 in a process: after a
// canUpdate and Dunvar's unloading, the library's defaults and handler are what they were, and
// another user's canonicalisation (and its parse error) works as without Dunvar.
TEST(DunvarScript, LeavesTheProcessLibxml2AsItWas) {
    // The parser is initialised first so the globals are read as the library stands once set up.
    xmlInitParser();
    const int substitute = xmlSubstituteEntitiesDefaultValue;
    const int keepBlanks = xmlKeepBlanksDefaultValue;
    const int loadExtDtd = xmlLoadExtDtdDefaultValue;
    const int indent = xmlIndentTreeOutput;
    // Five process-wide libxml2 settings are recorded here and compared after canUpdate while the
    // module is still loaded.
    const xmlStructuredErrorFunc handler = xmlStructuredError;
    {
        ScriptWorld w;
        kvtest::RegisterSigningPlugin(L"" KV_BIN_DIR "/FakeMirelk.so");
        const std::string channel = w.Channel("c.xml", "2.3.0.0", "setup.exe");
        kvtest::page::NpapiBridge bridge({KV_BIN_DIR "/Dunvar.so", "application/ostrelupdater",
                                          "{2F8D4B61-7C90-4E3A-A5B7-19D6E0C4F382}", false});
        kvtest::page::ObjectRef updater = bridge.NewInstance();
        ASSERT_TRUE(updater);
        // Two queries in a row must both parse, so nothing the first leaves in libxml2 may break
        // the second.
        for (int i = 0; i < 2; ++i) {
            kvtest::page::Answer r = updater->Call("canUpdate", {kvtest::page::Str(channel)});
            EXPECT_EQ(r["serverVersion"], "2.3.0.0") << r["message"];
            EXPECT_EQ(r["detail"], "Сборка 2.3.0.0");
        }
        EXPECT_EQ(xmlSubstituteEntitiesDefaultValue, substitute);
        EXPECT_EQ(xmlKeepBlanksDefaultValue, keepBlanks);
        EXPECT_EQ(xmlLoadExtDtdDefaultValue, loadExtDtd);
        EXPECT_EQ(xmlIndentTreeOutput, indent);
        EXPECT_EQ(xmlStructuredError, handler);
    }
    // Dunvar.so is unloaded now.
    const CStringW spaced(L"<a>\n  <b> x </b>\n</a>");
    CStringW out;
    CSCLXMLNodeMap map;
    // The canonicaliser must keep spaced's blank text nodes exactly, as it does when the process's
    // keep-blanks default is unchanged.
    ASSERT_EQ(CanonicalizeXML(spaced, out, 1, map), 0u);
    EXPECT_EQ(std::wstring(out.GetString(), out.GetLength()), L"<a>\n  <b> x </b>\n</a>");
    // A malformed document must still be reported as kErrC14NFailed.
    EXPECT_EQ(CanonicalizeXML(CStringW(L"<a><b></a>"), out, 1, map), kErrC14NFailed);
    // 10 is the length of "<a><b></a>". A direct libxml2 read with network access off must also
    // fail with a null document.
    xmlDocPtr doc = xmlReadMemory("<a><b></a>", 10, nullptr, nullptr, XML_PARSE_NONET);
    EXPECT_EQ(doc, nullptr);
}

}  // namespace
