// Dunvar.so as a browser loads it: the NPAPI entry points, its identity and the scriptable
// object's getVersion, canUpdate and doIt against a channel server on 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/codepage.h"
#include "platform/registry.h"
#include "plugin/bridge/test_browser.h"
#include "updater/updater_test_support.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;
using namespace test_browser;
using kv::updater::testing::PublisherPki;
using kv::updater::testing::Slurp;
using kv::updater::testing::TestServer;
using kv::updater::testing::UpdaterWorld;
using kv::updater::testing::WaitForFile;
using kv::updater::testing::WriteText;

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// A script's view of a result object.
struct Result {
    NPObject* object = nullptr;
    ~Result() {
        if (object != nullptr)
            ReleaseObject(object);
    }
    bool Has(const char* name) const {
        return object->_class->hasProperty(object, GetStringIdentifier(name));
    }
    NPVariant Get(const char* name) const {
        NPVariant v = VVoid();
        object->_class->getProperty(object, GetStringIdentifier(name), &v);
        return v;
    }
    std::string Text(const char* name) const {
        NPVariant v = Get(name);
        std::string text = test_browser::Text(v);
        ReleaseVariantValue(&v);
        return text;
    }
    bool Bool(const char* name) const {
        NPVariant v = Get(name);
        return v.type == NPVariantType_Bool && v.value.boolValue;
    }
    bool IsBool(const char* name) const { return Get(name).type == NPVariantType_Bool; }
};

class DunvarModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_module.Loaded()) << m_module.Error();
        NPNetscapeFuncs browser = Funcs();
        ASSERT_EQ(m_module.Initialize(&browser, &m_plugin), NPERR_NO_ERROR);
        m_www = m_world.scratch() + "/www";
        fs::create_directories(m_www + "/dl");
        m_markers = m_world.scratch() + "/markers";
        fs::create_directories(m_markers);
        m_server = std::make_unique<TestServer>("http", m_world.scratch() + "/http.log", m_www);
        ASSERT_GT(m_server->port(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(Browser().liveObjects, 0);
        EXPECT_EQ(m_module.Shutdown(), NPERR_NO_ERROR);
    }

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
        EXPECT_EQ(m_plugin.destroy(npp, nullptr), NPERR_NO_ERROR);
        delete npp;
    }
    NPObject* Scriptable(NPP npp) {
        NPObject* object = nullptr;
        EXPECT_EQ(m_plugin.getvalue(npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
        return object;
    }
    bool Call(NPObject* object, const char* method, std::vector<NPVariant> args, Result& out) {
        NPVariant v = VVoid();
        bool ok = object->_class->invoke(object, GetStringIdentifier(method), args.data(),
                                         static_cast<std::uint32_t>(args.size()), &v);
        EXPECT_EQ(v.type, NPVariantType_Object) << method;
        out.object = v.type == NPVariantType_Object ? v.value.objectValue : nullptr;
        return ok && out.object != nullptr;
    }
    std::string Channel(const std::string& name, const std::string& version,
                        const std::string& installer) {
        WriteText(m_www + "/" + name, "<update version='" + version + "' src='" +
                                          m_server->url("/dl/" + installer) + "'><detail>Сборка " +
                                          version + "</detail></update>");
        return m_server->url("/" + name);
    }
    void Register() {
        kv::updater::testing::RegisterSigningPlugin(L"" KV_BIN_DIR "/FakeMirelk.so");
    }

    UpdaterWorld m_world;
    Module m_module{KV_BIN_DIR "/Dunvar.so"};
    NPPluginFuncs m_plugin{};
    std::string m_www, m_markers;
    std::unique_ptr<TestServer> m_server;
};

TEST_F(DunvarModule, IdentityAndVersionResource) {
    NPP_t* npp = NewInstance();
    char* text = nullptr;
    ASSERT_EQ(m_plugin.getvalue(npp, NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "Kelvane Velloc Updater");
    ASSERT_EQ(m_plugin.getvalue(npp, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    std::string description = text;
    EXPECT_EQ(std::wstring(CStringW(description.c_str())), L"Браузерный плагин обновления Sorvia");
    Destroy(npp);
    std::string version;
    ASSERT_TRUE(GetFileVersionText(L"" KV_BIN_DIR "/Dunvar.so", version));
    EXPECT_EQ(version, "1.0.9.19");
}

TEST_F(DunvarModule, ScriptMethods) {
    PublisherPki pki(m_world.scratch() + "/pki");
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.TrustCa());
    const std::string installer = m_www + "/dl/setup.exe";
    WriteText(installer, "#!/bin/sh\necho ran > '" + m_markers + "/setup.exe'\n");
    ASSERT_TRUE(pki.Sign(installer, installer + ".p7s"));

    NPP_t* npp = NewInstance();
    NPObject* updater = Scriptable(npp);
    ASSERT_NE(updater, nullptr);
    for (const char* name : {"getVersion", "canUpdate", "doIt"})
        EXPECT_TRUE(updater->_class->hasMethod(updater, GetStringIdentifier(name))) << name;
    {
        Result r;
        ASSERT_TRUE(Call(updater, "getVersion", {}, r));
        EXPECT_TRUE(r.IsBool("success"));
        EXPECT_FALSE(r.Bool("success"));
        EXPECT_FALSE(r.Has("message")) << "only success without the signing plug-in";
        EXPECT_FALSE(r.Has("version"));
    }
    Register();
    {
        Result r;
        ASSERT_TRUE(Call(updater, "getVersion", {VInt(7)}, r));
        EXPECT_TRUE(r.Bool("success"));
        EXPECT_EQ(r.Text("message"), "Success in getting a version.");
        EXPECT_EQ(r.Text("version"), "2.2.0.0");
    }
    for (std::vector<NPVariant> args :
         {std::vector<NPVariant>{}, std::vector<NPVariant>{VString("a"), VString("b")}}) {
        Result can, doIt;
        ASSERT_TRUE(Call(updater, "canUpdate", args, can));
        EXPECT_FALSE(can.Bool("success"));
        EXPECT_EQ(can.Text("message"),
                  "canUpdate error: Not correct call; Need call canUpdate(updateChannelUrl)");
        EXPECT_FALSE(can.Has("version"));
        ASSERT_TRUE(Call(updater, "doIt", args, doIt));
        EXPECT_FALSE(doIt.Bool("success"));
        EXPECT_EQ(doIt.Text("message"),
                  "doIt error: Not correct call; Need call doIt(updateChannelUrl)");
        EXPECT_FALSE(doIt.Has("needUpdate"));
    }
    const std::string same = Channel("same.xml", "2.2.0.0", "setup.exe");
    const std::string newer = Channel("newer.xml", "2.3.0.0", "setup.exe");
    {
        Result r;
        ASSERT_TRUE(Call(updater, "canUpdate", {VString(same)}, r));
        EXPECT_FALSE(r.Bool("success"));
        EXPECT_EQ(
            r.Text("message"),
            Utf8(L"Ошибка проверки наличия обновления Sorvia, код: 6 [Обновление не требуется]"));
        EXPECT_EQ(r.Text("version"), "2.2.0.0");
        EXPECT_EQ(r.Text("serverVersion"), "2.2.0.0");
        EXPECT_EQ(r.Text("detail"), "Сборка 2.2.0.0");
        EXPECT_FALSE(r.Has("src"));
    }
    {
        Result r;
        ASSERT_TRUE(Call(updater, "canUpdate", {VString(newer)}, r));
        EXPECT_TRUE(r.Bool("success"));
        EXPECT_EQ(r.Text("message"), "Success in getting a version.");
        EXPECT_EQ(r.Text("serverVersion"), "2.3.0.0");
        EXPECT_EQ(r.Text("detail"), "Сборка 2.3.0.0");
    }
    {
        Result r;  // a number is taken as its text: no such channel
        ASSERT_TRUE(Call(updater, "canUpdate", {VInt(5)}, r));
        EXPECT_EQ(r.Text("message"),
                  Utf8(L"Ошибка проверки наличия обновления Sorvia, код: 4 [Ошибка опроса канала "
                       L"обновления Sorvia]"));
        EXPECT_EQ(r.Text("version"), "2.2.0.0");
        EXPECT_EQ(r.Text("serverVersion"), "");
    }
    {
        Result r;
        ASSERT_TRUE(Call(updater, "doIt", {VString(same)}, r));
        EXPECT_FALSE(r.Bool("success"));
        EXPECT_EQ(r.Text("message"), "Обновление не требуется");
        EXPECT_TRUE(r.IsBool("needUpdate"));
        EXPECT_FALSE(r.Bool("needUpdate"));
    }
    {
        Result r;
        ASSERT_TRUE(Call(updater, "doIt", {VString(newer)}, r));
        EXPECT_TRUE(r.Bool("success"));
        EXPECT_EQ(r.Text("message"), "");
        EXPECT_FALSE(r.Bool("needUpdate"));
        EXPECT_TRUE(WaitForFile(m_markers + "/setup.exe"));
    }
    EXPECT_TRUE(fs::exists(m_world.downloads() + "/setup.exe"));
    // Every new updater object empties the download folder.
    NPP_t* second = NewInstance();
    EXPECT_FALSE(fs::exists(m_world.downloads()));
    ReleaseObject(updater);
    Destroy(second);
    Destroy(npp);
}

}  // namespace
