// Plays the browser for bin/Mirelk.so, once as an NPAPI browser and once as Internet Explorer
// scripting the ActiveX control: loads the module by path, runs instances in real X11 windows
// under a private Xvfb and scripts its object as a page would, every method on its main path and
// with a wrong call. Both bridges must answer every call alike; signatures are checked with
// openssl, results against the host's answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "foundation/json_value.h"
#include "foundation/log.h"
#include "host/request_parser.h"
#include "platform/version_info.h"
#include "plugin/harness/test_display.h"
#include "plugin/harness/test_page.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using kvtest::Base64;
using kvtest::ReadFile;
using kvtest::TestPki;
using kvtest::Unbase64;
using kvtest::WriteFile;
using kvtest::page::Answer;
using kvtest::page::Boolean;
using kvtest::page::Bridge;
using kvtest::page::Double;
using kvtest::page::Int;
using kvtest::page::Kind;
using kvtest::page::Obj;
using kvtest::page::ObjectRef;
using kvtest::page::Str;
using kvtest::page::Value;
namespace fs = std::filesystem;

namespace {

constexpr int kEe256 = 1;

const std::string& ModulePath() {
    static const std::string path = std::string(KV_BIN_DIR) + "/Mirelk.so";
    return path;
}

const kvtest::page::ModuleSpec& Spec() {
    static const kvtest::page::ModuleSpec spec{ModulePath(), "application/ostrelsorvia-plugin",
                                            "{6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4}", true};
    return spec;
}

// A cancelling zenity first on PATH (or one that prints $KV_ZENITY_OUT), so no dialog waits.
const char kZenity[] =
    "#!/bin/sh\n[ -n \"$KV_ZENITY_OUT\" ] && { echo \"$KV_ZENITY_OUT\"; exit 0; }\nexit 1\n";

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new kvtest::display::XvfbEnvironment());

std::string Bytes(const Answer& answer, const char* key) {
    std::string bytes;
    EXPECT_TRUE(Unbase64(answer[key], bytes)) << key;
    return bytes;
}

// A PDF of one empty page.
std::string OnePagePdf() {
    const std::string pdf =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]"
        "/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n";
    std::string xref = "xref\n0 4\n0000000000 65535 f \n";
    for (const char* marker : {"1 0 obj", "2 0 obj", "3 0 obj"}) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.find(marker));
        xref += line;
    }
    return pdf + xref + "trailer<</Size 4/Root 1 0 R>>\nstartxref\n" + std::to_string(pdf.size()) +
           "\n%%EOF\n";
}

// Each case runs over both bridges, each run in a fresh home and temporary folder.
class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TestPki::Get().error_, "");
        for (const char* name : {"KELVANE_HOME", "TMPDIR", "PATH"})
            m_saved.emplace_back(name, getenv(name) ? getenv(name) : "");
    }
    void TearDown() override { RestoreEnvironment(); }
    void RestoreEnvironment() {
        for (const auto& [name, value] : m_saved) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
    }

    void OnBothBridges(const std::function<void(Bridge&)>& body) {
        kvtest::page::OnBothBridges(
            Spec(), [this] { return MakeWorld(); }, [this] { fs::remove_all(m_base); },
            [&](Bridge& bridge) {
                m_bridge = &bridge;
                body(bridge);
                m_object.reset();
                m_bridge = nullptr;
            });
    }

    std::string MakeWorld() {
        RestoreEnvironment();
        m_base = kvtest::MakeTempDir("kv-signing-plugin");
        fs::copy(TestPki::Get().root_, m_base + "/home", fs::copy_options::recursive);
        fs::create_directories(m_base + "/tmp");
        fs::create_directories(m_base + "/bin");
        WriteFile(m_base + "/bin/zenity", kZenity);
        fs::permissions(m_base + "/bin/zenity", fs::perms::owner_all);
        setenv("KELVANE_HOME", (m_base + "/home").c_str(), 1);
        setenv("TMPDIR", (m_base + "/tmp").c_str(), 1);
        setenv("PATH", (m_base + "/bin:" + m_saved.back().second).c_str(), 1);
        unsetenv("KV_ZENITY_OUT");
        return m_base;
    }

    // The scriptable object of the run's first instance.
    const ObjectRef& Object() {
        if (!m_object)
            m_object = m_bridge->NewInstance();
        return m_object;
    }
    // Calls a method as a page script does.
    Answer Call(const char* method, const std::vector<Value>& args) {
        return Object()->Call(method, args);
    }

    std::string m_base;
    std::vector<std::pair<std::string, std::string>> m_saved;
    Bridge* m_bridge = nullptr;
    ObjectRef m_object;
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
        members[kvtest::Narrow(key)] = kvtest::Narrow(value->GetText());
    return members;
}

// openssl cms -verify of a Base64 signature, detached over data when given.
void ExpectOpensslVerifies(const std::string& b64, const std::string* data) {
    std::string der, log, content;
    ASSERT_TRUE(Unbase64(b64, der));
    EXPECT_EQ(kvtest::OpensslVerify(der, TestPki::Get().Pem("ca"), data, &content, &log), 0) << log;
}

// One field as openssl reads it from a certificate file ("serial", "startdate", "enddate"),
// without its name; dates as DD.MM.YYYY.
std::string OpensslField(const std::string& pem, const std::string& field) {
    std::string out;
    kvtest::RunJoined(
        "openssl x509 -noout -dateopt iso_8601 -" + field + " -in " + kvtest::Quote(pem), &out);
    out = out.substr(out.find('=') + 1);
    out = out.substr(0, out.find_first_of("\r\n"));
    if (field != "serial" && out.size() >= 10)  // YYYY-MM-DD hh:mm:ssZ
        out = out.substr(8, 2) + "." + out.substr(5, 2) + "." + out.substr(0, 4);
    return out;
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

    kvtest::browser::Module module(ModulePath());
    ASSERT_TRUE(module.Loaded());
    for (const char* name :
         {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "DllGetClassObject",
          "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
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

// The control through its class factory as a container first meets it: the class in either
// case, no other class, no scripting before a site, one DISPID per name.
// The script methods of the signing object, as pages call them.
const char* const kScriptMethods[] = {
    "getVersion",
    "getCertificateInfo",
    "getCertificatesCount",
    "updateCertificateList",
    "haveGostCrypto",
    "getParameter",
    "setParameter",
    "setPINCode",
    "signDataCryptoAPI",
    "verifySign",
    "verifyByHash",
    "selectCertificate",
    "certificateRequest",
    "importCert",
    "importCertificate",
    "hashData",
    "signDataCryptoAPIwP",
    "getCapicomDocumentName",
    "getCapicomDocumentDescription",
    "signHash",
    "signConvertCreateContext",
    "signDataCAdESBES",
    "signDataCAdESBESwithParams",
    "signDataCAdESXLT1",
    "signDataCAdESXLT1withParams",
    "enchanceCAdESBES",
    "getCAdESType",
    "displayCAdESignature",
    "signXmlDsig",
    "signXML",
    "sign",
    "canonicalXML",
    "signPDF",
    "GetSignedAttributes",
    "SelectFile",
    "LoadFile",
    "pkcs7DetachData",
    "checkEnvironment",
    "getProviders",
};

TEST(MirelkModule, ServesItsClassOverCom) {
    kvtest::browser::Module module(ModulePath());
    ASSERT_TRUE(module.Loaded()) << module.Error();
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto getClassObject = reinterpret_cast<GetClassObject>(module.Symbol("DllGetClassObject"));
    auto canUnload = reinterpret_cast<HRESULT (*)()>(module.Symbol("DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnload);
    CLSID ours{}, updater{};
    ASSERT_EQ(CLSIDFromString(L"{6a1c2e90-3b47-4d85-9e12-c07f5b38d2a4}", &ours), NOERROR);
    ASSERT_EQ(CLSIDFromString(L"{2F8D4B61-7C90-4E3A-A5B7-19D6E0C4F382}", &updater), NOERROR);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(updater, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(ours, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IDispatch* control = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)),
              S_OK);
    factory->Release();
    // The 39 script methods in one GetIDsOfNames: one DISPID each, the same when asked again.
    // The pool gives a DISPID to any name: the Harness checks that the object has each method.
    std::vector<std::wstring> names;
    for (const char* name : kScriptMethods)
        names.emplace_back(name, name + std::strlen(name));
    ASSERT_EQ(names.size(), 39u);
    std::vector<LPOLESTR> pointers;
    for (std::wstring& name : names)
        pointers.push_back(name.data());
    std::vector<DISPID> ids(names.size()), again(names.size());
    ASSERT_EQ(control->GetIDsOfNames(IID_NULL, pointers.data(), 39, 0, ids.data()), S_OK);
    ASSERT_EQ(control->GetIDsOfNames(IID_NULL, pointers.data(), 39, 0, again.data()), S_OK);
    EXPECT_EQ(ids, again);
    EXPECT_EQ(std::set<DISPID>(ids.begin(), ids.end()).size(), 39u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), DISPID_UNKNOWN), 0);
    kvtest::container::Variant result;
    EXPECT_EQ(kvtest::container::Call(control, L"getVersion", DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                   {}, &result),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(canUnload(), S_FALSE);
    control->Release();
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(Harness, InstancesInBothOrdersAndAModuleReload) {
    OnBothBridges([&](Bridge& bridge) {
        for (int round = 0; round < 2; ++round) {
            for (bool firstFirst : {true, false}) {
                ObjectRef a = bridge.NewInstance(), b = bridge.NewInstance();
                ASSERT_TRUE(a && b);
                EXPECT_EQ(bridge.WindowChildren(a), 1u);
                EXPECT_EQ(bridge.WindowChildren(b), 1u);
                // Each instance has an object of its own.
                ASSERT_TRUE(a->Put("mark", Str("a")));
                Value mark;
                ASSERT_TRUE(a->Get("mark", mark));
                EXPECT_EQ(mark.text, "a");
                EXPECT_FALSE(b->Has("mark"));
                bridge.DestroyInstance(firstFirst ? a : b);
                // The other instance keeps working with its own collection.
                Answer count = (firstFirst ? b : a)->Call("getCertificatesCount", {});
                EXPECT_EQ(count.value.kind, Kind::Int);
                EXPECT_GT(count.value.integer, 0);
                bridge.DestroyInstance(firstFirst ? b : a);
                // An NPAPI page still holds the objects: they answer until it lets go. A control
                // without its site answers nothing.
                Value version;
                EXPECT_EQ(a->Invoke("getVersion", {}, version), bridge.ObjectsOutliveInstances());
                if (bridge.ObjectsOutliveInstances()) {
                    EXPECT_FALSE(version.text.empty());
                }
                a.reset();
                b.reset();
                bridge.ExpectNothingLeft();
            }
            // Unload and load again in one process.
            bridge.Reload();
        }
    });
}

// Every method with a usage text, called the wrong way, answers it and runs nothing.
// The object has each script method by that name (NPAPI asks the object itself; a DISPID
// alone proves nothing), and nothing by a name close to one.
TEST_F(Harness, EveryScriptMethodIsOneOfTheObjects) {
    OnBothBridges([&](Bridge& bridge) {
        for (const char* name : kScriptMethods) {
            EXPECT_TRUE(Object()->HasMethod(name)) << bridge.Name() << " " << name;
            EXPECT_FALSE(Call((std::string(name) + "X").c_str(), {}).invoked) << name;
        }
        EXPECT_EQ(std::size(kScriptMethods), 39u);
    });
}

TEST_F(Harness, WrongCallsAnswerTheirUsageTexts) {
    const std::string s = "x";
    const std::string prefix = " error: Не корректный вызов функции, должен быть: ";
    const struct Case {
        const char* method;
        std::vector<Value> args;
        std::string usage;
    } cases[] = {
        {"getCertificateInfo", {Str(s)}, "getCertificateInfo(nCertificateIndex)"},
        {"getParameter", {}, "getParameter(strParameter)"},
        {"setParameter", {Str(s)}, "setParameter(strParameter, strValue)"},
        {"setPINCode", {Int(1)}, "setPINCode(strPINcode)"},
        {"signDataCryptoAPI",
         {Str(s)},
         "signDataCryptoAPI(strB64Data, nCertificateIndex, blDetached, strAttributes)"},
        {"verifySign", {Str(s)}, "verifySign(strB64Sign, strB64Data)"},
        {"verifyByHash", {Str(s)}, "verifyByHash(strB64Sign, strB64Hash)"},
        {"selectCertificate", {Int(0)}, "selectCertificate()"},
        {"certificateRequest",
         {Str(s), Str(s), Int(80)},
         "certificateRequest(subject, extensions, providers)"},
        {"importCert", {}, "importCertificate(strB64Certificate)"},
        {"importCertificate", {Int(1)}, "importCertificate(strB64Certificate)"},
        {"hashData", {Int(1)}, "hashData(strB64Data)"},
        {"signDataCryptoAPIwP",
         {Str(s), Int(0), Str(s), Str(s), Str(s)},
         "signDataCryptoAPIwP(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)"},
        {"getCapicomDocumentName", {}, "getCapicomDocumentName(strB64Sign)"},
        {"getCapicomDocumentDescription", {}, "getCapicomDocumentDescription(strB64Sign)"},
        {"signHash",
         {Int(0), Str(s), Int(1), Int(93), Int(5)},
         "signHash(nCertificateIndex, strB64Hash, nAlgType, nSignType, strTspUrl, strAttributes)"},
        {"signConvertCreateContext",
         {Int(1), Int(2)},
         "signConvertCreateContext(strB64Sign, strB64data)"},
        {"signDataCAdESBES",
         {Str(s), Str(s)},
         "signDataCAdESBES(strB64Data, nCertificateIndex, blDetached, strAttributes)"},
        {"signDataCAdESBESwithParams",
         {Str(s), Int(0), Boolean(true), Str(s)},
         "signDataCAdESBESwithParams(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)"},
        {"signDataCAdESXLT1",
         {Str(s), Int(0), Boolean(true), Int(1)},
         "signDataCAdESXLT1(strB64Data, nCertificateIndex, blDetached, strTspUrl, strAttributes)"},
        {"signDataCAdESXLT1withParams",
         {Str(s), Int(0), Boolean(true), Str(s), Str(s)},
         "signDataCAdESXLT1withParams(strB64Data, nCertificateIndex, blDetached, strTspUrl, "
         "strDocName, strDocDescription, strAttributes)"},
        // One argument more than the longest form takes.
        {"signDataCryptoAPI",
         {Str(s), Int(0), Boolean(true), Str(s), Str(s)},
         "signDataCryptoAPI(strB64Data, nCertificateIndex, blDetached, strAttributes)"},
        {"signDataCryptoAPIwP",
         {Str(s), Int(0), Boolean(true), Str(s), Str(s), Str(s), Str(s)},
         "signDataCryptoAPIwP(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)"},
        {"signDataCAdESBESwithParams",
         {Str(s), Int(0), Boolean(true), Str(s), Str(s), Str(s), Str(s)},
         "signDataCAdESBESwithParams(strB64Data, nCertificateIndex, blDetached, strDocName, "
         "strDocDescription, strAttributes)"},
        {"signDataCAdESXLT1withParams",
         {Str(s), Int(0), Boolean(true), Str(s), Str(s), Str(s), Str(s), Str(s)},
         "signDataCAdESXLT1withParams(strB64Data, nCertificateIndex, blDetached, strTspUrl, "
         "strDocName, strDocDescription, strAttributes)"},
        {"enchanceCAdESBES",
         {Str(s), Str(s), Double(2.0)},
         "enchanceCAdESBES(strB64Sign, strTspUrl, blVerifySigner)"},
        {"getCAdESType", {Int(0)}, "getCAdESType(strB64Sign)"},
        {"displayCAdESignature",
         {Str(s), Int(1), Int(2), Int(3)},
         "displayCAdESignature(strB64Sign)"},
        {"signXmlDsig",
         {Str(s)},
         "signXmlDsig(XML, nCertificateIndex, attrName, attrValue, signId)"},
        {"signXML",
         {Int(0), Str(s), Str(s), Int(0), Str(s)},
         "signXML(nCertificateIndex, strB64Data, strCanonicalizationMethod, nAttachmentVariant, "
         "nSignatureType)"},
        {"sign",
         {Double(0.5), Int(1), Str(s), Boolean(true)},
         "Sign(nCertificateIdx,nAlgId,strB64Data,bCalcHash)"},
        {"canonicalXML", {Str(s), Int(1)}, "canonicalXML(strB64Data, strCanonicalizationMethod)"},
        {"signPDF",
         {Int(0)},
         "signPDF(nCertificateIndex, strB64Data) или signPDF(nCertificateIndex, strPathNameSrc, "
         "strPathNameDst)"},
        {"GetSignedAttributes", {}, "GetSignedAttributes(strB64Sign)"},
        {"LoadFile", {Str(s), Str(s)}, "LoadFile(strPathName)"},
        {"pkcs7DetachData", {}, "pkcs7DetachData(strB64SignedData)"},
    };
    OnBothBridges([&](Bridge&) {
        for (const Case& c : cases) {
            Answer answer = Call(c.method, c.args);
            ASSERT_TRUE(answer.invoked) << c.method;
            std::string name = std::string(c.method) == "sign"         ? "Sign"
                               : std::string(c.method) == "importCert" ? "importCertificate"
                                                                       : c.method;
            EXPECT_EQ(answer["message"], name + prefix + c.usage) << c.method;
            EXPECT_EQ(answer["success"], "false") << c.method;
            EXPECT_EQ(answer.KindOf("success"), Kind::Boolean) << c.method;
        }
        // Names are case-sensitive: no such method.
        EXPECT_FALSE(Call("verifysign", {Str(s), Str(s)}).invoked);
    });
}

TEST_F(Harness, CertificatesParametersAndEnvironment) {
    OnBothBridges([&](Bridge&) {
        Answer count = Call("getCertificatesCount", {});
        ASSERT_EQ(count.value.kind, Kind::Int);
        // Numbers out of the int range are INT_MIN, never wrapped onto a real index.
        for (double outOfRange : {2147483648.0, 4294967297.0, -4294967295.0, 1e300}) {
            Answer none = Call("getCertificateInfo", {Double(outOfRange)});
            EXPECT_EQ(none["success"], "false") << outOfRange;
            EXPECT_FALSE(none.Has("Index")) << outOfRange;
        }
        Answer info = Call("getCertificateInfo", {Double(1.9)});  // truncated to 1
        EXPECT_EQ(info["success"], "true") << info["message"];
        EXPECT_EQ(info["Index"], "1");
        EXPECT_EQ(info.KindOf("Algorithm"), Kind::Int);
        EXPECT_EQ(info["count"], std::to_string(count.value.integer));
        EXPECT_NE(info["Subject"].find("CN="), std::string::npos);
        info.Record({"Algorithm", "Index", "count", "Certificate", "EndDate", "Issuer",
                     "SerialNumber", "StartDate", "Subject"});
        // What the certificate itself holds, as openssl reads it.
        const std::string pem = TestPki::Get().Pem("ee256");
        std::string serial = OpensslField(pem, "serial");
        if (!serial.empty() && serial[0] >= '8')
            serial = "00" + serial;  // the integer's sign byte, as CryptoAPI keeps it
        EXPECT_EQ(info["SerialNumber"], serial);
        EXPECT_EQ(info["StartDate"], OpensslField(pem, "startdate"));
        EXPECT_EQ(info["EndDate"], OpensslField(pem, "enddate"));
        EXPECT_NE(info["Subject"].find("CN=Test GOST 2012-256"), std::string::npos)
            << info["Subject"];
        EXPECT_NE(info["Issuer"].find("Kelvane Test Root CA"), std::string::npos) << info["Issuer"];
        std::string der, pemDer;
        ASSERT_TRUE(Unbase64(info["Certificate"], der));
        kvtest::RunJoined("openssl x509 -outform DER -in " + kvtest::Quote(pem) + " | base64 -w0",
                          &pemDer);
        std::string expectedDer;
        ASSERT_TRUE(Unbase64(pemDer, expectedDer));
        EXPECT_EQ(der, expectedDer);
        // The same through the host's dispatcher.
        auto host = HostResult(R"({"id":"7","function":"GetCertificate","params":{"Index":1}})");
        for (const char* key :
             {"SerialNumber", "Index", "count", "Certificate", "StartDate", "EndDate"})
            EXPECT_EQ(info[key], host[key]) << key;

        Answer update = Call("updateCertificateList", {});
        EXPECT_EQ(update["success"], "true");
        EXPECT_FALSE(update.Has("message"));
        Answer gost = Call("haveGostCrypto", {});
        EXPECT_EQ(kvtest::page::Spell(gost.value), "true");
        EXPECT_EQ(gost.value.kind, Kind::Boolean);
        Answer version = Call("getVersion", {Int(1)});
        EXPECT_EQ(version.value.kind, Kind::String);
        EXPECT_FALSE(version.value.text.empty());

        const std::string name = "PDFSignatureReason", value = "Согласовано";
        Answer set = Call("setParameter", {Str(name), Str(value)});
        EXPECT_EQ(set["success"], "true") << set["message"];
        Answer get = Call("getParameter", {Str(name)});
        EXPECT_EQ(get["success"], "true");
        EXPECT_EQ(get["value"], value);
        EXPECT_EQ(get["message"], "");
        // Bounded as in the registry (1 MiB in UTF-16): refused, and the stored value stays.
        Answer tooLong = Call("setParameter", {Str(name), Str(std::string(524288, 'v'))});
        EXPECT_EQ(tooLong["success"], "false");
        EXPECT_EQ(tooLong["message"],
                  "setParameter error: Ошибка установки значения параметра "
                  "[Параметр задан неверно]");
        EXPECT_TRUE(Call("getParameter", {Str(name)})["value"] == value);  // not printed whole
        Answer pin = Call("setPINCode", {Str("1234")});
        EXPECT_EQ(pin["success"], "true") << pin["message"];
        EXPECT_TRUE(pin.Has("message"));

        Answer environment = Call("checkEnvironment", {});
        EXPECT_EQ(environment.KindOf("success"), Kind::Boolean);
        EXPECT_TRUE(environment.Has("messages"));
        EXPECT_FALSE(environment.Has("message"));
        EXPECT_EQ(environment["messages"].find(";;"), std::string::npos);
        environment.Record({"messages"});
        Answer providers = Call("getProviders", {});
        EXPECT_EQ(providers["success"], "true") << providers["message"];
        std::string json = providers["providers"];
        ASSERT_FALSE(json.empty());
        EXPECT_EQ(json.front(), '[');
        EXPECT_NE(json.find("\"algorithm\":"), std::string::npos);
        for (unsigned char c : json)
            EXPECT_LT(c, 0x80);
        providers.Record({"providers"});
    });
}

TEST_F(Harness, DataSignaturesVerifyWithOpenssl) {
    const std::string data = "данные страницы", b64 = Base64(data);
    const std::string attributes = "1.2.643.100.200=abc";
    ASSERT_TRUE(TestPki::Get().StartServices());
    const std::string tsp = TestPki::Get().TspUrl();
    const std::string docName = "Документ", docDescription = "Описание";
    const struct Case {
        const char* method;
        std::vector<Value> args;
        bool detached;
    } cases[] = {
        {"signDataCryptoAPI", {Str(b64), Int(kEe256)}, false},
        {"signDataCryptoAPI", {Str(b64), Int(kEe256), Boolean(true), Str(attributes)}, true},
        {"signDataCryptoAPIwP",
         {Str(b64), Double(kEe256), Boolean(true), Str(docName), Str(docDescription)},
         true},
        {"signDataCAdESBES", {Str(b64), Int(kEe256), Boolean(false)}, false},
        // Only the boolean true asks for a detached signature, not any truthy value.
        {"signDataCAdESBES", {Str(b64), Int(kEe256), Int(1)}, false},
        {"signDataCryptoAPI", {Str(b64), Int(kEe256), Str("true")}, false},
        {"signDataCAdESBESwithParams",
         {Str(b64), Int(kEe256), Boolean(true), Str(docName), Str(docDescription), Str(attributes)},
         true},
        {"signDataCAdESXLT1", {Str(b64), Int(kEe256), Boolean(true), Str(tsp)}, true},
        {"signDataCAdESXLT1withParams",
         {Str(b64), Int(kEe256), Boolean(false), Str(tsp), Str(docName), Str(docDescription)},
         false},
    };
    OnBothBridges([&](Bridge&) {
        std::string withParams;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method);
            Answer answer = Call(c.method, c.args);
            ASSERT_EQ(answer["success"], "true") << answer["message"];
            ExpectOpensslVerifies(answer["body"], c.detached ? &data : nullptr);
            Answer verify = Call("verifySign", {Str(answer["body"]), Str(c.detached ? b64 : "")});
            if (c.detached) {
                EXPECT_EQ(verify["success"], "true") << verify["message"];
                EXPECT_EQ(verify["valid"], "true");
                EXPECT_EQ(verify.KindOf("valid"), Kind::Boolean);
                verify.Record({"valid", "documentName", "documentDescription"});
            }
            if (std::string(c.method) == "signDataCAdESBESwithParams")
                withParams = answer["body"];
        }

        Answer name = Call("getCapicomDocumentName", {Str(withParams)});
        EXPECT_EQ(name["documentName"], docName);
        Answer description = Call("getCapicomDocumentDescription", {Str(withParams)});
        EXPECT_EQ(description["documentDescription"], docDescription);
        Answer type = Call("getCAdESType", {Str(withParams)});
        EXPECT_EQ(type["success"], "true") << type["message"];
        EXPECT_EQ(type["detached"], "true");
        EXPECT_NE(type["type"], "");
        type.Record({"type", "name", "detached"});

        // Signed attributes as a script array; every spelling of the getter reaches the
        // elements.
        Answer attributesAnswer = Call("GetSignedAttributes", {Str(withParams)});
        ASSERT_EQ(attributesAnswer["success"], "true") << attributesAnswer["message"];
        int size = std::stoi(attributesAnswer["size"]);
        EXPECT_GE(size, 3);
        const ObjectRef& array = attributesAnswer.Object();
        for (const char* getter : {"GetAt", "getAt", "Getat", "getat"}) {
            Answer element = array->Call(getter, {Int(0)});
            ASSERT_TRUE(element.IsObject()) << getter;
            EXPECT_EQ(element["OID"].rfind("1.", 0), 0u);
            element.Record({"OID", "string"});
        }
        EXPECT_EQ(array->Call("GetAt", {Int(-1)}).value.kind, Kind::Undefined);
        EXPECT_EQ(array->Call("GetAt", {}).value.kind, Kind::Undefined);

        // Extension of a CAdES-BES signature through the time-stamp service.
        Answer bes = Call("signDataCAdESBES", {Str(b64), Int(kEe256), Boolean(true)});
        Answer extended = Call("enchanceCAdESBES", {Str(bes["body"]), Str(tsp), Boolean(false)});
        EXPECT_EQ(extended["success"], "true") << extended["message"];
        ExpectOpensslVerifies(extended["body"], &data);
    });
}

TEST_F(Harness, HashesAttachDetachAndRawSignatures) {
    const std::string data = "hash me", b64 = Base64(data);
    // The host answers the same hash.
    auto host =
        HostResult(R"({"id":"1","function":"HashData","params":{"B64Data":")" + b64 + R"("}})");
    OnBothBridges([&](Bridge&) {
        // A string algorithm falls back to 1.
        Answer hash = Call("hashData", {Str(b64), Str("2")});
        ASSERT_EQ(hash["success"], "true") << hash["message"];
        EXPECT_EQ(hash["body"], host["body"]);
        hash.Record({"body"});

        // A GOST R 34.11-94 hash does not go with the 2012 key: the certificate is refused.
        Answer mismatched =  // URL text "5"
            Call("signHash", {Int(kEe256), Str(hash["body"]), Int(1), Int(1), Int(5)});
        EXPECT_EQ(mismatched["success"], "false");
        EXPECT_EQ(mismatched["message"].rfind("signHash error: Ошибка выбора сертификата", 0), 0u)
            << mismatched["message"];
        // Its own hash is signed, and openssl verifies the signature over the data.
        const std::string dataFile = m_base + "/hash-me";
        WriteFile(dataFile, data);
        std::string hash256;
        kvtest::RunJoined("openssl dgst -engine gost -md_gost12_256 -binary " +
                              kvtest::Quote(dataFile) + " | base64 -w0",
                          &hash256);
        hash256 = hash256.substr(0, hash256.find_first_of("\r\n"));
        Answer hashSigned = Call("signHash", {Int(kEe256), Str(hash256), Int(2), Int(1), Int(5)});
        ASSERT_EQ(hashSigned["success"], "true") << hashSigned["message"];
        ExpectOpensslVerifies(hashSigned["body"], &data);
        EXPECT_NE(hashSigned["message"], "");

        Answer detached = Call("signDataCAdESBES", {Str(b64), Int(kEe256), Boolean(true)});
        Answer attached = Call("signConvertCreateContext", {Str(detached["body"]), Str(b64)});
        ASSERT_EQ(attached["success"], "true") << attached["message"];
        ExpectOpensslVerifies(attached["body"], nullptr);
        Answer split = Call("pkcs7DetachData", {Str(attached["body"])});
        ASSERT_EQ(split["success"], "true") << split["message"];
        EXPECT_EQ(Bytes(split, "data"), data);
        split.Record({"data"});
        ExpectOpensslVerifies(split["body"], &data);

        Answer byHash = Call("verifyByHash", {Str(detached["body"]), Str(hash["body"])});
        EXPECT_TRUE(byHash.Has("valid"));
        byHash.Record({"valid"});

        Answer raw = Call("sign", {Int(0), Int(1), Str(b64), Boolean(true)});
        EXPECT_TRUE(raw.Has("signature"));
        EXPECT_EQ(raw["success"], "true") << raw["message"];
    });
}

TEST_F(Harness, DocumentsFilesDialogsAndRequests) {
    // PDF: the signed document's signature verifies with openssl over its byte ranges.
    const std::string document = OnePagePdf();
    OnBothBridges([&](Bridge&) {
        Answer signedPdf = Call("signPDF", {Int(kEe256), Str(Base64(document))});
        ASSERT_EQ(signedPdf["success"], "true") << signedPdf["message"];
        std::string bytes = Bytes(signedPdf, "data");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(bytes, m,
                                      std::regex(R"(/ByteRange\s*\[\s*(\d+) (\d+) (\d+) (\d+))")));
        long b = std::stol(m[2]), c = std::stol(m[3]), d = std::stol(m[4]);
        std::string hex = bytes.substr(static_cast<size_t>(b + 1), static_cast<size_t>(c - b - 2));
        std::string der;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        // The padding after the DER goes by the DER's own length: its last bytes may be zeros.
        ASSERT_GE(der.size(), 2u);
        size_t length = static_cast<unsigned char>(der[1]), header = 2;
        if (length & 0x80) {
            const size_t n = length & 0x7F;
            ASSERT_LE(2 + n, der.size());
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = length << 8 | static_cast<unsigned char>(der[2 + i]);
            header += n;
        }
        ASSERT_LE(header + length, der.size());
        der.resize(header + length);
        std::string content = bytes.substr(0, static_cast<size_t>(b)) +
                              bytes.substr(static_cast<size_t>(c), static_cast<size_t>(d));
        std::string log;
        EXPECT_EQ(kvtest::OpensslVerify(der, TestPki::Get().Pem("ca"), &content, nullptr, &log), 0)
            << log;

        // XML.
        const std::string xml = "<doc><a b=\"1\"   c=\"2\">text</a></doc>";
        Answer canonical = Call("canonicalXML", {Str(Base64(xml))});
        ASSERT_EQ(canonical["success"], "true") << canonical["message"];
        EXPECT_EQ(Bytes(canonical, "data"), "<doc><a b=\"1\" c=\"2\">text</a></doc>");
        canonical.Record({"data"});
        Answer dsig = Call("signXmlDsig", {Str("<doc><item Id=\"x\">данные</item></doc>"),
                                           Int(kEe256), Str("Id"), Str("x"), Str("sig1")});
        EXPECT_EQ(dsig["success"], "true") << dsig["message"];
        EXPECT_NE(dsig["body"], "");
        const std::string method = "http://www.w3.org/2001/10/xml-exc-c14n#";
        Answer signedXml =
            Call("signXML", {Int(kEe256), Str(Base64(xml)), Str(method), Int(1), Int(0)});
        EXPECT_TRUE(signedXml.Has("signature"));
        EXPECT_NE(signedXml["message"], "");

        // Files: the dialog (scripted to answer a path, then cancelled), and loading the file
        // the user picked.
        const std::string file = m_base + "/tmp/page.bin";
        WriteFile(file, "file bytes");
        setenv("KV_ZENITY_OUT", file.c_str(), 1);
        setenv("DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ":0", 1);
        Answer picked = Call("SelectFile", {Str("page.bin"), Int(3)});
        EXPECT_EQ(picked["success"], "true") << picked["message"];
        EXPECT_EQ(picked["path"], file);
        picked.Record({"path"});
        unsetenv("KV_ZENITY_OUT");
        Answer loaded = Call("LoadFile", {Str(file)});
        ASSERT_EQ(loaded["success"], "true") << loaded["message"];
        EXPECT_EQ(Bytes(loaded, "data"), "file bytes");
        Answer cancelled = Call("SelectFile", {});
        EXPECT_EQ(cancelled["success"], "false");
        EXPECT_FALSE(cancelled.Has("path"));
        Answer selection = Call("selectCertificate", {});
        EXPECT_EQ(selection["success"], "false");
        EXPECT_EQ(selection["Index"], "-1");
        EXPECT_NE(selection["message"], "");
        Answer shown = Call("displayCAdESignature", {Str(signedPdf["data"].substr(0, 8)), Int(1)});
        EXPECT_EQ(shown["success"], "false");

        // Certificate request and import of a certificate.
        Answer requested =
            Call("certificateRequest", {Str("CN=Request"), Str(""), Str("80;x;-3;75")});
        EXPECT_TRUE(requested.Has("message"));
        // More identifiers than a host request may carry: no provider list at all.
        std::string many = "1";
        for (int i = 0; i < 99999; ++i)
            many += ";1";
        EXPECT_EQ(Call("certificateRequest", {Str("CN=Request"), Str(""), Str(many)})["message"],
                  "certificateRequest error: Не заполнен список провайдеров");
        std::string pem = ReadFile(TestPki::Get().Pem("ee256"));
        std::regex body("-----BEGIN CERTIFICATE-----\\s*([\\s\\S]*?)-----END CERTIFICATE-----");
        ASSERT_TRUE(std::regex_search(pem, m, body));
        const std::string certificate = m[1];
        Answer first = Call("importCert", {Str(certificate)});
        Answer second = Call("importCertificate", {Str(certificate)});
        EXPECT_EQ(first["success"], second["success"]);
        EXPECT_EQ(first["message"], second["message"]);
        EXPECT_EQ(first["keyPairStore"], second["keyPairStore"]);
        first.Record({"keyPairStore", "userStore"});
    });
}

// The file methods reach only what the instance's user picked: never the state (the signing
// key), never a file the page names, never a hidden file; a signed file replacing a picked one
// keeps its mode. Another instance has picked nothing.
TEST_F(Harness, FileMethodsReachOnlyWhatTheUserPicked) {
    const std::string document = OnePagePdf();
    OnBothBridges([&](Bridge& bridge) {
        std::string key;
        for (const auto& e : fs::recursive_directory_iterator(m_base + "/home"))
            if (e.path().filename() == "key.pem" && key.empty())
                key = e.path().string();
        ASSERT_FALSE(key.empty());
        const std::string keyBytes = ReadFile(key);
        const std::string docs = m_base + "/docs", contract = docs + "/contract.pdf";
        fs::create_directories(docs);
        WriteFile(contract, document);
        ASSERT_EQ(chmod(contract.c_str(), 0600), 0);
        WriteFile(m_base + "/.bashrc", "echo hi\n");

        EXPECT_EQ(Call("LoadFile", {Str(key)})["success"], "false");
        EXPECT_EQ(Call("LoadFile", {Str(contract)})["success"], "false");
        Answer unpicked = Call("signPDF", {Int(kEe256), Str(contract), Str(docs + "/out.pdf")});
        EXPECT_EQ(unpicked["success"], "false");
        EXPECT_FALSE(fs::exists(docs + "/out.pdf"));

        setenv("DISPLAY", getenv("DISPLAY") ? getenv("DISPLAY") : ":0", 1);
        for (const std::string& path : {contract, key}) {
            setenv("KV_ZENITY_OUT", path.c_str(), 1);
            EXPECT_EQ(Call("SelectFile", {})["success"], "true");
        }
        unsetenv("KV_ZENITY_OUT");
        EXPECT_EQ(Bytes(Call("LoadFile", {Str(contract)}), "data"), document);
        EXPECT_EQ(Call("LoadFile", {Str(key)})["success"], "false");
        ObjectRef other = bridge.NewInstance();
        EXPECT_EQ(other->Call("LoadFile", {Str(contract)})["success"], "false");

        for (const std::string& destination :
             {m_base + "/.bashrc", docs + "/.bashrc", key, docs + "/../.bashrc"}) {
            Answer refused = Call("signPDF", {Int(kEe256), Str(contract), Str(destination)});
            EXPECT_EQ(refused["success"], "false") << destination;
        }
        EXPECT_EQ(ReadFile(m_base + "/.bashrc"), "echo hi\n");
        EXPECT_FALSE(fs::exists(docs + "/.bashrc"));
        EXPECT_EQ(ReadFile(key), keyBytes);

        Answer beside = Call("signPDF", {Int(kEe256), Str(contract), Str(docs + "/signed.pdf")});
        EXPECT_EQ(beside["success"], "true") << beside["message"];
        Answer over = Call("signPDF", {Int(kEe256), Str(contract), Str(contract)});
        EXPECT_EQ(over["success"], "true") << over["message"];
        struct stat st {};
        ASSERT_EQ(stat(contract.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(ReadFile(contract).compare(0, document.size(), document), 0);
        EXPECT_GT(ReadFile(contract).size(), document.size());
    });
}

// Page objects passed as arguments are wrapped and their properties read and written; a page
// object put into one of the plug-in's objects comes back as an object the page calls, and the
// call reaches the page's own object.
TEST_F(Harness, ObjectsCrossBothWays) {
    OnBothBridges([&](Bridge& bridge) {
        ObjectRef page = bridge.NewPageObject();
        {
            Answer info = Call("getCertificateInfo", {Int(kEe256)});
            const ObjectRef& answer = info.Object();
            ASSERT_TRUE(answer);
            ASSERT_TRUE(answer->Put("Subject", Str("changed")));
            Value back;
            ASSERT_TRUE(answer->Get("Subject", back));
            EXPECT_EQ(back.text, "changed");
            // Only an NPAPI page can delete a property.
            const bool removable = std::string(bridge.Name()) == "NPAPI";
            ASSERT_EQ(answer->Remove("Subject"), removable);
            EXPECT_EQ(answer->Has("Subject"), !removable);

            // A page object as data: its text form is signed; the wrapper goes with the call.
            Answer asData =
                Call("signDataCAdESXLT1", {Obj(page), Int(kEe256), Boolean(true), Str("changed")});
            EXPECT_EQ(asData["success"], "false");
            EXPECT_EQ(bridge.ForeignReferences(page), 0);

            // A page object where any text is taken reads as a browser reads it: the page's
            // toString(), or the empty text for an object without one (the plug-in's own),
            // never the object's address.
            Answer named = Call("signDataCryptoAPIwP", {Str(Base64("data")), Int(kEe256),
                                                        Boolean(true), Obj(page), Obj(answer)});
            ASSERT_EQ(named["success"], "true") << named["message"];
            EXPECT_EQ(Call("getCapicomDocumentName", {Str(named["body"])})["documentName"],
                      "[object Page]");
            EXPECT_EQ(
                Call("getCapicomDocumentDescription", {Str(named["body"])})["documentDescription"],
                "");
            EXPECT_EQ(bridge.ForeignReferences(page), 0);

            ASSERT_TRUE(answer->Put("page", Obj(page)));
            Value held;
            ASSERT_TRUE(answer->Get("page", held));
            ASSERT_EQ(held.kind, Kind::Object);
            // The page's objects answer in their own ways: not for the transcript.
            Value called;
            ASSERT_TRUE(held.object->Invoke("callback", {Str("a"), Str("b")}, called));
            EXPECT_EQ(called.text, bridge.CallbackAnswer({"a", "b"}));
            EXPECT_EQ(bridge.CallbackArguments(page), (std::vector<std::string>{"a", "b"}));
            EXPECT_FALSE(held.object->Call("nothing", {}).invoked);
        }
        // The plug-in's objects are gone and with them its references on the page object.
        EXPECT_EQ(bridge.ForeignReferences(page), 0);
    });
}

}  // namespace
