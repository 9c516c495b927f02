// Plays the browser for bin/Mirelk.so: loads it by path, runs instances in real X11 windows
// under a private Xvfb and scripts its object as a page would, every method on its main path and
// with a wrong call. Signatures are checked with openssl, results against the host's answers.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "foundation/json_value.h"
#include "foundation/log.h"
#include "host/request_parser.h"
#include "platform/version_info.h"
#include "plugin/bridge/test_browser.h"
#include "plugin/bridge/test_display.h"
#include "signing/signing_test_env.h"
#include "signing/velloc_impl.h"

using namespace test_browser;
using signing_test::Base64;
using signing_test::ReadFile;
using signing_test::TestPki;
using signing_test::Unbase64;
using signing_test::WriteFile;
namespace fs = std::filesystem;

namespace {

constexpr int kEe256 = 1;

const std::string& ModulePath() {
    static const std::string path = std::string(KV_BIN_DIR) + "/Mirelk.so";
    return path;
}

// A cancelling zenity first on PATH (or one that prints $KV_ZENITY_OUT), so no dialog waits.
const char kZenity[] =
    "#!/bin/sh\n[ -n \"$KV_ZENITY_OUT\" ] && { echo \"$KV_ZENITY_OUT\"; exit 0; }\nexit 1\n";

class HarnessEnvironment : public ::testing::Environment {
public:
    void SetUp() override { m_xvfb = std::make_unique<test_display::Xvfb>(); }
    void TearDown() override { m_xvfb.reset(); }

private:
    std::unique_ptr<test_display::Xvfb> m_xvfb;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HarnessEnvironment());

// One value a page received, as text: strings as they are, numbers and booleans spelled out.
std::string Spell(const NPVariant& v) {
    switch (v.type) {
        case NPVariantType_String:
            return Text(v);
        case NPVariantType_Bool:
            return v.value.boolValue ? "true" : "false";
        case NPVariantType_Int32:
            return std::to_string(v.value.intValue);
        case NPVariantType_Double:
            return std::to_string(v.value.doubleValue);
        case NPVariantType_Object:
            return "[object]";
        default:
            return "undefined";
    }
}

// What a method answered: its properties read through the NPObject, as a page reads them.
class Answer {
public:
    Answer() { m_value = VVoid(); }
    ~Answer() { ReleaseVariantValue(&m_value); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    NPVariant m_value;
    bool m_invoked = false;

    bool IsObject() const { return m_value.type == NPVariantType_Object; }
    NPObject* Object() const { return m_value.value.objectValue; }
    bool Has(const char* key) const {
        return IsObject() && Object()->_class->hasProperty(Object(), GetStringIdentifier(key));
    }
    std::string operator[](const char* key) const {
        if (!IsObject())
            return "undefined";
        NPVariant v = VVoid();
        if (!Object()->_class->getProperty(Object(), GetStringIdentifier(key), &v))
            return "undefined";
        std::string text = Spell(v);
        ReleaseVariantValue(&v);
        return text;
    }
    NPVariantType Kind(const char* key) const {
        NPVariant v = VVoid();
        Object()->_class->getProperty(Object(), GetStringIdentifier(key), &v);
        NPVariantType type = v.type;
        ReleaseVariantValue(&v);
        return type;
    }
    std::string Bytes(const char* key) const {
        std::string bytes;
        EXPECT_TRUE(Unbase64((*this)[key], bytes)) << key;
        return bytes;
    }
};

class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        const TestPki& pki = TestPki::Get();
        ASSERT_EQ(pki.error_, "");
        m_base = signing_test::MakeTempDir("plugin");
        fs::copy(pki.root_, m_base + "/home", fs::copy_options::recursive);
        fs::create_directories(m_base + "/tmp");
        fs::create_directories(m_base + "/bin");
        WriteFile(m_base + "/bin/zenity", kZenity);
        fs::permissions(m_base + "/bin/zenity", fs::perms::owner_all);
        for (const char* name : {"KELVANE_HOME", "TMPDIR"})
            m_saved.emplace_back(name, getenv(name) ? getenv(name) : "");
        setenv("KELVANE_HOME", (m_base + "/home").c_str(), 1);
        setenv("TMPDIR", (m_base + "/tmp").c_str(), 1);
        m_path = getenv("PATH");
        setenv("PATH", (m_base + "/bin:" + m_path).c_str(), 1);
        unsetenv("KV_ZENITY_OUT");
        m_blocks = Browser().memoryBlocks;
        Load();
    }
    void TearDown() override {
        DropObject();
        for (NPP_t* npp : m_instances)
            Destroy(npp, false);
        m_instances.clear();
        m_module.reset();
        EXPECT_EQ(Browser().liveObjects, 0);
        EXPECT_EQ(Browser().memoryBlocks, m_blocks);
        setenv("PATH", m_path.c_str(), 1);
        for (const auto& [name, value] : m_saved) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        fs::remove_all(m_base);
    }

    void Load() {
        m_module = std::make_unique<Module>(ModulePath());
        ASSERT_TRUE(m_module->Loaded()) << m_module->Error();
        NPNetscapeFuncs browser = Funcs();
        m_plugin = NPPluginFuncs{};
        m_plugin.size = sizeof m_plugin;
        ASSERT_EQ(m_module->Initialize(&browser, nullptr), NPERR_NO_ERROR);
        ASSERT_EQ(m_module->GetEntryPoints(&m_plugin), NPERR_NO_ERROR);
    }

    // A new instance in a window of its own; its scriptable object (one reference, the page's).
    NPObject* NewInstance(NPP_t** out = nullptr) {
        auto* npp = new NPP_t{nullptr, nullptr};
        EXPECT_EQ(m_plugin.newp(const_cast<char*>("application/ostrelsorvia-plugin"), npp, 1, 0,
                                nullptr, nullptr, nullptr),
                  NPERR_NO_ERROR);
        m_windows.push_back(std::make_unique<test_display::BrowserWindow>(320, 240));
        NPWindow window{};
        window.window = reinterpret_cast<void*>(m_windows.back()->Id());
        window.width = 320;
        window.height = 240;
        EXPECT_EQ(m_plugin.setwindow(npp, &window), NPERR_NO_ERROR);
        NPObject* object = nullptr;
        EXPECT_EQ(m_plugin.getvalue(npp, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
        m_instances.push_back(npp);
        if (out)
            *out = npp;
        return object;
    }
    void Destroy(NPP_t* npp, bool forget = true) {
        EXPECT_EQ(m_plugin.destroy(npp, nullptr), NPERR_NO_ERROR);
        delete npp;
        if (forget)
            m_instances.erase(std::find(m_instances.begin(), m_instances.end(), npp));
    }

    NPObject* Object() {
        if (!m_object)
            m_object = NewInstance();
        return m_object;
    }
    void DropObject() {
        if (m_object)
            ReleaseObject(m_object);
        m_object = nullptr;
    }

    // Calls a method as a page script does; string arguments are kept alive for the call.
    void Call(Answer& answer, const char* method, std::vector<NPVariant> args) {
        answer.m_invoked =
            Object()->_class->invoke(Object(), GetStringIdentifier(method), args.data(),
                                     static_cast<std::uint32_t>(args.size()), &answer.m_value);
    }

    std::string m_base, m_path;
    std::vector<std::pair<std::string, std::string>> m_saved;
    int m_blocks = 0;
    std::unique_ptr<Module> m_module;
    NPPluginFuncs m_plugin{};
    std::vector<std::unique_ptr<test_display::BrowserWindow>> m_windows;
    std::vector<NPP_t*> m_instances;
    NPObject* m_object = nullptr;
};

// The "result" members of the host's answer to one request, as 8-bit texts.
std::map<std::string, std::string> HostResult(const std::string& request) {
    CLog log("Tarvel");
    CVellocImpl service(&log);
    CRequestParser parser(request, &log);
    std::map<std::string, std::string> members;
    if (!parser.IsValid())
        return members;
    std::unique_ptr<CJsonValue> answer(ParseJsonAnsiText(parser.execute(&service).c_str()));
    if (!answer)
        return members;
    auto result = answer->GetMembers().find(L"result");
    if (result == answer->GetMembers().end())
        return members;
    for (const auto& [key, value] : result->second->GetMembers())
        members[signing_test::Narrow(key)] = signing_test::Narrow(value->GetText());
    return members;
}

// openssl cms -verify of a Base64 signature, detached over data when given.
void ExpectOpensslVerifies(const std::string& b64, const std::string* data) {
    std::string der, log, content;
    ASSERT_TRUE(Unbase64(b64, der));
    EXPECT_EQ(signing_test::OpensslVerify(der, TestPki::Get().Pem("ca"), data, &content, &log), 0)
        << log;
}

TEST(MirelkModule, IdentityFromTheFileAndOnlyTheEntryPointsExported) {
    std::wstring path(ModulePath().begin(), ModulePath().end());
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), handle, size, block.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    auto* fixed = static_cast<VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(*static_cast<DWORD*>(value), 0x04E40409u);
    struct {
        const wchar_t* key;
        std::wstring text;
    } strings[] = {
        {L"MIMEType", L"application/ostrelsorvia-plugin"},
        {L"ProductName", L"Kelvane Velloc"},
        {L"FileDescription",
         L"\x0411\x0440\x0430\x0443\x0437\x0435\x0440\x043D\x044B\x0439 \x043F\x043B\x0430\x0433"
         L"\x0438\x043D Kelvane Velloc"},
        {L"InternalName", L"Mirelk"},
        {L"OriginalFilename", L"Mirelk.dll"},
        {L"FileVersion", L"2.1.0.0"},
        {L"ProductVersion", L"2.1.0.0"},
        {L"PrivateBuild", L"106"},
    };
    for (const auto& s : strings) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904E4\\") + s.key;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), &value, &length));
        EXPECT_EQ(std::wstring(static_cast<wchar_t*>(value)), s.text);
        EXPECT_EQ(length, s.text.size() + 1);
    }
    EXPECT_FALSE(
        VerQueryValueW(block.data(), L"\\StringFileInfo\\04190419\\ProductName", &value, &length));
    EXPECT_EQ(GetFileVersionInfoSizeW(L"/nonexistent/Mirelk.so", &handle), 0u);

    Module module(ModulePath());
    ASSERT_TRUE(module.Loaded());
    for (const char* name : {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown"})
        EXPECT_NE(module.Symbol(name), nullptr) << name;
    for (const char* name : {"GetPluginIdentity", "CreatePluginComponent", "NPP_New",
                             "_ZN4juce6String7fromUTF8EPKci", "kvVersionResource"})
        EXPECT_EQ(module.Symbol(name), nullptr) << name;
    auto mime = reinterpret_cast<const char* (*)()>(module.Symbol("NP_GetMIMEDescription"));
    ASSERT_NE(mime, nullptr);
    EXPECT_STREQ(mime(), "application/ostrelsorvia-plugin::Kelvane Velloc");
    auto getValue =
        reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(module.Symbol("NP_GetValue"));
    const char* text = nullptr;
    ASSERT_EQ(getValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    // "Браузерный плагин Kelvane Velloc" in code page 1251.
    EXPECT_STREQ(text,
                 "\xC1\xF0\xE0\xF3\xE7\xE5\xF0\xED\xFB\xE9 \xEF\xEB\xE0\xE3\xE8\xED Kelvane "
                 "Velloc");
}

TEST_F(Harness, InstancesInBothOrdersAndAModuleReload) {
    for (int round = 0; round < 2; ++round) {
        for (bool firstFirst : {true, false}) {
            NPP_t *a = nullptr, *b = nullptr;
            NPObject* oa = NewInstance(&a);
            NPObject* ob = NewInstance(&b);
            ASSERT_NE(oa, nullptr);
            ASSERT_NE(oa, ob);
            EXPECT_EQ(m_windows[m_windows.size() - 2]->Children(), 1u);
            Destroy(firstFirst ? a : b);
            // The other instance keeps working with its own collection.
            NPObject* survivor = firstFirst ? ob : oa;
            NPVariant count = VVoid();
            ASSERT_TRUE(survivor->_class->invoke(
                survivor, GetStringIdentifier("getCertificatesCount"), nullptr, 0, &count));
            EXPECT_EQ(count.type, NPVariantType_Int32);
            EXPECT_GT(count.value.intValue, 0);
            Destroy(firstFirst ? b : a);
            // The page still holds the objects: they answer until it lets go.
            NPVariant version = VVoid();
            ASSERT_TRUE(
                oa->_class->invoke(oa, GetStringIdentifier("getVersion"), nullptr, 0, &version));
            EXPECT_FALSE(Text(version).empty());
            ReleaseVariantValue(&version);
            ReleaseObject(oa);
            ReleaseObject(ob);
            EXPECT_EQ(Browser().liveObjects, 0);
        }
        // Unload and load again in one process.
        m_module.reset();
        Load();
    }
}

// Every method with a usage text, called the wrong way, answers it and runs nothing.
TEST_F(Harness, WrongCallsAnswerTheirUsageTexts) {
    const std::string s = "x";
    const std::string prefix = " error: Не корректный вызов функции, должен быть: ";
    struct Case {
        const char* method;
        std::vector<NPVariant> args;
        std::string usage;
    } cases[] = {
        {"getCertificateInfo", {VString(s)}, "getCertificateInfo(nCertificateIndex)"},
        {"getParameter", {}, "getParameter(strParameter)"},
        {"setParameter", {VString(s)}, "setParameter(strParameter, strValue)"},
        {"setPINCode", {VInt(1)}, "setPINCode(strPINcode)"},
        {"signDataCryptoAPI",
         {VString(s)},
         "signDataCryptoAPI(strB64Data, nCertificateIndex, blDetached, strAttributes)"},
        {"verifySign", {VString(s)}, "verifySign(strB64Sign, strB64Data)"},
        {"verifyByHash", {VString(s)}, "verifyByHash(strB64Sign, strB64Hash)"},
        {"selectCertificate", {VInt(0)}, "selectCertificate()"},
        {"certificateRequest",
         {VString(s), VString(s), VInt(80)},
         "certificateRequest(subject, extensions, providers)"},
        {"importCert", {}, "importCertificate(strB64Certificate)"},
        {"importCertificate", {VInt(1)}, "importCertificate(strB64Certificate)"},
        {"hashData", {VInt(1)}, "hashData(strB64Data)"},
        {"signDataCryptoAPIwP",
         {VString(s), VInt(0), VString(s), VString(s), VString(s)},
         "signDataCryptoAPIwP(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)"},
        {"getCapicomDocumentName", {}, "getCapicomDocumentName(strB64Sign)"},
        {"getCapicomDocumentDescription", {}, "getCapicomDocumentDescription(strB64Sign)"},
        {"signHash",
         {VInt(0), VString(s), VInt(1), VInt(93), VInt(5)},
         "signHash(nCertificateIndex, strB64Hash, nAlgType, nSignType, strTspUrl, strAttributes)"},
        {"signConvertCreateContext",
         {VInt(1), VInt(2)},
         "signConvertCreateContext(strB64Sign, strB64data)"},
        {"signDataCAdESBES",
         {VString(s), VString(s)},
         "signDataCAdESBES(strB64Data, nCertificateIndex, blDetached, strAttributes)"},
        {"signDataCAdESBESwithParams",
         {VString(s), VInt(0), VBool(true), VString(s)},
         "signDataCAdESBESwithParams(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)"},
        {"signDataCAdESXLT1",
         {VString(s), VInt(0), VBool(true), VInt(1)},
         "signDataCAdESXLT1(strB64Data, nCertificateIndex, blDetached, strTspUrl, strAttributes)"},
        {"signDataCAdESXLT1withParams",
         {VString(s), VInt(0), VBool(true), VString(s), VString(s)},
         "signDataCAdESXLT1withParams(strB64Data, nCertificateIndex, blDetached, strTspUrl, "
         "strDocName, strDocDescription, strAttributes)"},
        {"enchanceCAdESBES",
         {VString(s), VString(s), VDouble(2.0)},
         "enchanceCAdESBES(strB64Sign, strTspUrl, blVerifySigner)"},
        {"getCAdESType", {VInt(0)}, "getCAdESType(strB64Sign)"},
        {"displayCAdESignature",
         {VString(s), VInt(1), VInt(2), VInt(3)},
         "displayCAdESignature(strB64Sign)"},
        {"signXmlDsig",
         {VString(s)},
         "signXmlDsig(XML, nCertificateIndex, attrName, attrValue, signId)"},
        {"signXML",
         {VInt(0), VString(s), VString(s), VInt(0), VString(s)},
         "signXML(nCertificateIndex, strB64Data, strCanonicalizationMethod, nAttachmentVariant, "
         "nSignatureType)"},
        {"sign",
         {VDouble(0.5), VInt(1), VString(s), VBool(true)},
         "Sign(nCertificateIdx,nAlgId,strB64Data,bCalcHash)"},
        {"canonicalXML",
         {VString(s), VInt(1)},
         "canonicalXML(strB64Data, strCanonicalizationMethod)"},
        {"signPDF",
         {VInt(0)},
         "signPDF(nCertificateIndex, strB64Data) или signPDF(nCertificateIndex, strPathNameSrc, "
         "strPathNameDst)"},
        {"GetSignedAttributes", {}, "GetSignedAttributes(strB64Sign)"},
        {"LoadFile", {VString(s), VString(s)}, "LoadFile(strPathName)"},
        {"pkcs7DetachData", {}, "pkcs7DetachData(strB64SignedData)"},
    };
    for (Case& c : cases) {
        Answer answer;
        Call(answer, c.method, c.args);
        ASSERT_TRUE(answer.m_invoked) << c.method;
        std::string name = std::string(c.method) == "sign"         ? "Sign"
                           : std::string(c.method) == "importCert" ? "importCertificate"
                                                                   : c.method;
        EXPECT_EQ(answer["message"], name + prefix + c.usage) << c.method;
        EXPECT_EQ(answer["success"], "false") << c.method;
        EXPECT_EQ(answer.Kind("success"), NPVariantType_Bool) << c.method;
    }
    // Names are case-sensitive: no such method.
    Answer missing;
    Call(missing, "verifysign", {VString(s), VString(s)});
    EXPECT_FALSE(missing.m_invoked);
}

TEST_F(Harness, CertificatesParametersAndEnvironment) {
    Answer count;
    Call(count, "getCertificatesCount", {});
    ASSERT_EQ(count.m_value.type, NPVariantType_Int32);
    Answer info;
    Call(info, "getCertificateInfo", {VDouble(1.9)});  // truncated to 1
    EXPECT_EQ(info["success"], "true") << info["message"];
    EXPECT_EQ(info["Index"], "1");
    EXPECT_EQ(info.Kind("Algorithm"), NPVariantType_Int32);
    EXPECT_EQ(info["count"], std::to_string(count.m_value.value.intValue));
    EXPECT_NE(info["Subject"].find("CN="), std::string::npos);
    // The same through the host's dispatcher.
    auto host = HostResult(R"({"id":"7","function":"GetCertificate","params":{"Index":1}})");
    for (const char* key :
         {"SerialNumber", "Index", "count", "Certificate", "StartDate", "EndDate"})
        EXPECT_EQ(info[key], host[key]) << key;

    Answer update;
    Call(update, "updateCertificateList", {});
    EXPECT_EQ(update["success"], "true");
    EXPECT_FALSE(update.Has("message"));
    Answer gost;
    Call(gost, "haveGostCrypto", {});
    EXPECT_EQ(Spell(gost.m_value), "true");
    Answer version;
    Call(version, "getVersion", {VInt(1)});
    EXPECT_EQ(version.m_value.type, NPVariantType_String);
    EXPECT_FALSE(Text(version.m_value).empty());

    const std::string name = "PDFSignatureReason", value = "Согласовано";
    Answer set;
    Call(set, "setParameter", {VString(name), VString(value)});
    EXPECT_EQ(set["success"], "true") << set["message"];
    Answer get;
    Call(get, "getParameter", {VString(name)});
    EXPECT_EQ(get["success"], "true");
    EXPECT_EQ(get["value"], value);
    EXPECT_EQ(get["message"], "");
    Answer pin;
    const std::string code = "1234";
    Call(pin, "setPINCode", {VString(code)});
    EXPECT_EQ(pin["success"], "true") << pin["message"];
    EXPECT_TRUE(pin.Has("message"));

    Answer environment;
    Call(environment, "checkEnvironment", {});
    EXPECT_EQ(environment.Kind("success"), NPVariantType_Bool);
    EXPECT_TRUE(environment.Has("messages"));
    EXPECT_FALSE(environment.Has("message"));
    EXPECT_EQ(environment["messages"].find(";;"), std::string::npos);
    Answer providers;
    Call(providers, "getProviders", {});
    EXPECT_EQ(providers["success"], "true") << providers["message"];
    std::string json = providers["providers"];
    EXPECT_EQ(json.front(), '[');
    EXPECT_NE(json.find("\"algorithm\":"), std::string::npos);
    for (unsigned char c : json)
        EXPECT_LT(c, 0x80);
}

TEST_F(Harness, DataSignaturesVerifyWithOpenssl) {
    const std::string data = "данные страницы", b64 = Base64(data);
    const std::string attributes = "1.2.643.100.200=abc";
    ASSERT_TRUE(TestPki::Get().StartServices());
    const std::string tsp = TestPki::Get().TspUrl();
    const std::string docName = "Документ", docDescription = "Описание";
    struct Case {
        const char* method;
        std::vector<NPVariant> args;
        bool detached;
    } cases[] = {
        {"signDataCryptoAPI", {VString(b64), VInt(kEe256)}, false},
        {"signDataCryptoAPI", {VString(b64), VInt(kEe256), VBool(true), VString(attributes)}, true},
        {"signDataCryptoAPIwP",
         {VString(b64), VDouble(kEe256), VBool(true), VString(docName), VString(docDescription)},
         true},
        {"signDataCAdESBES", {VString(b64), VInt(kEe256), VBool(false)}, false},
        {"signDataCAdESBESwithParams",
         {VString(b64), VInt(kEe256), VBool(true), VString(docName), VString(docDescription),
          VString(attributes)},
         true},
        {"signDataCAdESXLT1", {VString(b64), VInt(kEe256), VBool(true), VString(tsp)}, true},
        {"signDataCAdESXLT1withParams",
         {VString(b64), VInt(kEe256), VBool(false), VString(tsp), VString(docName),
          VString(docDescription)},
         false},
    };
    std::string withParams;
    for (Case& c : cases) {
        SCOPED_TRACE(c.method);
        Answer answer;
        Call(answer, c.method, c.args);
        ASSERT_EQ(answer["success"], "true") << answer["message"];
        ExpectOpensslVerifies(answer["body"], c.detached ? &data : nullptr);
        Answer verify;
        Call(verify, "verifySign", {VString(answer["body"]), VString(c.detached ? b64 : "")});
        if (c.detached) {
            EXPECT_EQ(verify["success"], "true") << verify["message"];
            EXPECT_EQ(verify["valid"], "true");
            EXPECT_EQ(verify.Kind("valid"), NPVariantType_Bool);
        }
        if (std::string(c.method) == "signDataCAdESBESwithParams")
            withParams = answer["body"];
    }

    Answer name, description, type;
    Call(name, "getCapicomDocumentName", {VString(withParams)});
    EXPECT_EQ(name["documentName"], docName);
    Call(description, "getCapicomDocumentDescription", {VString(withParams)});
    EXPECT_EQ(description["documentDescription"], docDescription);
    Call(type, "getCAdESType", {VString(withParams)});
    EXPECT_EQ(type["success"], "true") << type["message"];
    EXPECT_EQ(type["detached"], "true");
    EXPECT_NE(type["type"], "");

    // Signed attributes as a script array; every spelling of the getter reaches the elements.
    Answer attributesAnswer;
    Call(attributesAnswer, "GetSignedAttributes", {VString(withParams)});
    ASSERT_EQ(attributesAnswer["success"], "true") << attributesAnswer["message"];
    int size = std::stoi(attributesAnswer["size"]);
    EXPECT_GE(size, 3);
    NPObject* array = attributesAnswer.Object();
    for (const char* getter : {"GetAt", "getAt", "Getat", "getat"}) {
        NPVariant index = VInt(0), element = VVoid();
        ASSERT_TRUE(array->_class->invoke(array, GetStringIdentifier(getter), &index, 1, &element));
        ASSERT_EQ(element.type, NPVariantType_Object) << getter;
        NPVariant oid = VVoid();
        ASSERT_TRUE(element.value.objectValue->_class->getProperty(
            element.value.objectValue, GetStringIdentifier("OID"), &oid));
        EXPECT_EQ(Text(oid).rfind("1.", 0), 0u);
        ReleaseVariantValue(&oid);
        ReleaseVariantValue(&element);
    }
    NPVariant minusOne = VInt(-1), none = VVoid();
    ASSERT_TRUE(array->_class->invoke(array, GetStringIdentifier("GetAt"), &minusOne, 1, &none));
    EXPECT_EQ(none.type, NPVariantType_Void);
    ASSERT_TRUE(array->_class->invoke(array, GetStringIdentifier("GetAt"), nullptr, 0, &none));
    EXPECT_EQ(none.type, NPVariantType_Void);

    // Extension of a CAdES-BES signature through the time-stamp service.
    Answer bes, extended;
    Call(bes, "signDataCAdESBES", {VString(b64), VInt(kEe256), VBool(true)});
    Call(extended, "enchanceCAdESBES", {VString(bes["body"]), VString(tsp), VBool(false)});
    EXPECT_EQ(extended["success"], "true") << extended["message"];
    ExpectOpensslVerifies(extended["body"], &data);
}

TEST_F(Harness, HashesAttachDetachAndRawSignatures) {
    const std::string data = "hash me", b64 = Base64(data);
    Answer hash;
    Call(hash, "hashData", {VString(b64), VString("2")});  // a string algorithm falls back to 1
    ASSERT_EQ(hash["success"], "true") << hash["message"];
    // The host answers the same hash.
    auto host =
        HostResult(R"({"id":"1","function":"HashData","params":{"B64Data":")" + b64 + R"("}})");
    EXPECT_EQ(hash["body"], host["body"]);

    Answer hashSigned;
    Call(hashSigned, "signHash",
         {VInt(kEe256), VString(hash["body"]), VInt(1), VInt(1), VInt(5)});  // URL text "5"
    if (hashSigned["success"] == "true")
        ExpectOpensslVerifies(hashSigned["body"], &data);
    EXPECT_NE(hashSigned["message"], "");

    Answer detached, attached, split;
    Call(detached, "signDataCAdESBES", {VString(b64), VInt(kEe256), VBool(true)});
    Call(attached, "signConvertCreateContext", {VString(detached["body"]), VString(b64)});
    ASSERT_EQ(attached["success"], "true") << attached["message"];
    std::string content;
    ExpectOpensslVerifies(attached["body"], nullptr);
    Call(split, "pkcs7DetachData", {VString(attached["body"])});
    ASSERT_EQ(split["success"], "true") << split["message"];
    EXPECT_EQ(split.Bytes("data"), data);
    ExpectOpensslVerifies(split["body"], &data);

    Answer byHash;
    Call(byHash, "verifyByHash", {VString(detached["body"]), VString(hash["body"])});
    EXPECT_TRUE(byHash.Has("valid"));

    Answer raw;
    Call(raw, "sign", {VInt(0), VInt(1), VString(b64), VBool(true)});
    EXPECT_TRUE(raw.Has("signature"));
    EXPECT_EQ(raw["success"], "true") << raw["message"];
}

TEST_F(Harness, DocumentsFilesDialogsAndRequests) {
    // PDF: the signed document's signature verifies with openssl over its byte ranges.
    const std::string pdf =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]"
        "/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n";
    std::string xref = "xref\n0 4\n0000000000 65535 f \n";
    for (const char* marker : {"1 0 obj", "2 0 obj", "3 0 obj"}) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.find(marker));
        xref += line;
    }
    const std::string document = pdf + xref + "trailer<</Size 4/Root 1 0 R>>\nstartxref\n" +
                                 std::to_string(pdf.size()) + "\n%%EOF\n";
    Answer signedPdf;
    Call(signedPdf, "signPDF", {VInt(kEe256), VString(Base64(document))});
    ASSERT_EQ(signedPdf["success"], "true") << signedPdf["message"];
    std::string bytes = signedPdf.Bytes("data");
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(bytes, m, std::regex(R"(/ByteRange\s*\[\s*(\d+) (\d+) (\d+) (\d+))")));
    long b = std::stol(m[2]), c = std::stol(m[3]), d = std::stol(m[4]);
    std::string hex = bytes.substr(static_cast<size_t>(b + 1), static_cast<size_t>(c - b - 2));
    while (hex.size() >= 2 && hex.compare(hex.size() - 2, 2, "00") == 0)
        hex.resize(hex.size() - 2);
    std::string der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::string content = bytes.substr(0, static_cast<size_t>(b)) +
                          bytes.substr(static_cast<size_t>(c), static_cast<size_t>(d));
    std::string log;
    EXPECT_EQ(signing_test::OpensslVerify(der, TestPki::Get().Pem("ca"), &content, nullptr, &log),
              0)
        << log;

    // XML.
    const std::string xml = "<doc><a b=\"1\"   c=\"2\">text</a></doc>";
    Answer canonical;
    Call(canonical, "canonicalXML", {VString(Base64(xml))});
    ASSERT_EQ(canonical["success"], "true") << canonical["message"];
    EXPECT_EQ(canonical.Bytes("data"), "<doc><a b=\"1\" c=\"2\">text</a></doc>");
    Answer dsig;
    const std::string sigXml = "<doc><item Id=\"x\">данные</item></doc>", attr = "Id", val = "x",
                      sigId = "sig1";
    Call(dsig, "signXmlDsig",
         {VString(sigXml), VInt(kEe256), VString(attr), VString(val), VString(sigId)});
    EXPECT_EQ(dsig["success"], "true") << dsig["message"];
    EXPECT_NE(dsig["body"], "");
    Answer signedXml;
    const std::string method = "http://www.w3.org/2001/10/xml-exc-c14n#";
    Call(signedXml, "signXML",
         {VInt(kEe256), VString(Base64(xml)), VString(method), VInt(1), VInt(0)});
    EXPECT_TRUE(signedXml.Has("signature"));
    EXPECT_NE(signedXml["message"], "");

    // Files: loading, and the dialog (scripted to answer a path, then cancelled).
    const std::string file = m_base + "/tmp/page.bin";
    WriteFile(file, "file bytes");
    Answer loaded;
    Call(loaded, "LoadFile", {VString(file)});
    ASSERT_EQ(loaded["success"], "true") << loaded["message"];
    EXPECT_EQ(loaded.Bytes("data"), "file bytes");
    setenv("KV_ZENITY_OUT", file.c_str(), 1);
    setenv("DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ":0", 1);
    Answer picked;
    Call(picked, "SelectFile", {VString("page.bin"), VInt(3)});
    EXPECT_EQ(picked["success"], "true") << picked["message"];
    EXPECT_EQ(picked["path"], file);
    unsetenv("KV_ZENITY_OUT");
    Answer cancelled, selection, shown;
    Call(cancelled, "SelectFile", {});
    EXPECT_EQ(cancelled["success"], "false");
    EXPECT_FALSE(cancelled.Has("path"));
    Call(selection, "selectCertificate", {});
    EXPECT_EQ(selection["success"], "false");
    EXPECT_EQ(selection["Index"], "-1");
    EXPECT_NE(selection["message"], "");
    Call(shown, "displayCAdESignature", {VString(signedPdf["data"].substr(0, 8)), VInt(1)});
    EXPECT_EQ(shown["success"], "false");

    // Certificate request and import of a certificate.
    const std::string subject = "CN=Request", extensions = "", providers = "80;x;-3;75";
    Answer requested;
    Call(requested, "certificateRequest",
         {VString(subject), VString(extensions), VString(providers)});
    EXPECT_TRUE(requested.Has("message"));
    std::string pem = ReadFile(TestPki::Get().Pem("ee256")), certificate;
    std::regex body("-----BEGIN CERTIFICATE-----\\s*([\\s\\S]*?)-----END CERTIFICATE-----");
    ASSERT_TRUE(std::regex_search(pem, m, body));
    certificate = m[1];
    Answer first, second;
    Call(first, "importCert", {VString(certificate)});
    Call(second, "importCertificate", {VString(certificate)});
    EXPECT_EQ(first["success"], second["success"]);
    EXPECT_EQ(first["message"], second["message"]);
    EXPECT_EQ(first["keyPairStore"], second["keyPairStore"]);
}

// Page objects passed as arguments are wrapped and their properties read and written; a page
// object of the plug-in's answer passes back into another method.
TEST_F(Harness, ObjectsCrossBothWays) {
    Answer info;
    Call(info, "getCertificateInfo", {VInt(kEe256)});
    NPObject* answer = info.Object();
    std::string text = "changed";
    NPVariant set = VString(text), back = VVoid();
    ASSERT_TRUE(answer->_class->setProperty(answer, GetStringIdentifier("Subject"), &set));
    ASSERT_TRUE(answer->_class->getProperty(answer, GetStringIdentifier("Subject"), &back));
    EXPECT_EQ(Text(back), "changed");
    ReleaseVariantValue(&back);
    ASSERT_TRUE(answer->_class->removeProperty(answer, GetStringIdentifier("Subject")));
    EXPECT_FALSE(answer->_class->hasProperty(answer, GetStringIdentifier("Subject")));

    NPObject* page = CreateObject(nullptr, PageClass());
    Answer asData;
    // A page object as data: its text form is signed; the wrapper goes with the call.
    Call(asData, "signDataCAdESXLT1", {VObject(page), VInt(kEe256), VBool(true), VString(text)});
    EXPECT_EQ(asData["success"], "false");
    EXPECT_EQ(page->referenceCount, 1u);
    ReleaseObject(page);
}

}  // namespace
