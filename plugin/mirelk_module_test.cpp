// SPDX-License-Identifier: GPL-3.0-or-later
// The signing plug-in's module as a browser first meets it (its identity, its class over COM,
// instances and reloads) and its method table through both bridges: every method by its name,
// every wrong call with its usage text, the rows that log.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "plugin/mirelk_harness.h"

namespace {

using namespace kvtest;

// Reads the version resource from the module file through the Win32 version API, then checks which
// symbols the loaded module exports.
TEST(MirelkModule, IdentityFromTheFileAndOnlyTheEntryPointsExported) {
    std::wstring path(ModulePath().begin(), ModulePath().end());
    // The handle argument is ignored by GetFileVersionInfoW. It starts at 1 only so a stray value
    // cannot go unnoticed.
    DWORD handle = 1;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), handle, size, block.data()));
    void* value = nullptr;
    UINT length = 0;
    // The query "\\" returns the fixed block; its first field must hold the fixed signature that
    // every VS_FIXEDFILEINFO carries.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
    auto* fixed = static_cast<VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    // The translation entry is a pair of 16-bit words, language then code page. Read as one
    // little-endian DWORD it holds the same pair that the string query below spells as 040904E4.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
    EXPECT_EQ(*static_cast<DWORD*>(value), 0x04E40409u);
    // Each row pairs a key in the string table with the exact text the resource must hold.
    // FileDescription is spelled as UTF-16 code points so the source file's encoding cannot change
    // it.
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
    // Every string is looked up under the one language and code page pair that the translation
    // entry names.
    for (const auto& s : strings) {
        std::wstring query = std::wstring(L"\\StringFileInfo\\040904E4\\") + s.key;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), &value, &length));
        EXPECT_EQ(std::wstring(static_cast<wchar_t*>(value)), s.text);
        // VerQueryValueW reports string lengths in characters, counting the terminating null, so
        // "Mirelk" must come back as 7.
        EXPECT_EQ(length, s.text.size() + 1);
    }
    // Only one string table exists; a query under any other language and code page pair finds
    // nothing.
    EXPECT_FALSE(
        VerQueryValueW(block.data(), L"\\StringFileInfo\\04190419\\ProductName", &value, &length));
    // A path with no file behind it yields a size of zero, not an error thrown from the call.
    EXPECT_EQ(GetFileVersionInfoSizeW(L"/nonexistent/Mirelk.so", &handle), 0u);

    kvtest::browser::Module module(ModulePath());
    ASSERT_TRUE(module.Loaded());
    // The NPAPI and COM entry points must each be visible, since a browser or container looks them
    // up by name.
    for (const char* name :
         {"NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "DllGetClassObject",
          "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(module.Symbol(name), nullptr) << name;
    // Internal functions, NPP_New and a mangled C++ library symbol must stay hidden, so the module
    // exports only its entry points.
    for (const char* name : {"GetPluginIdentity", "CreatePluginComponent", "NPP_New",
                             "_ZN4juce6String7fromUTF8EPKci", "kvVersionResource"})
        EXPECT_EQ(module.Symbol(name), nullptr) << name;
    // NP_GetMIMEDescription answers in the NPAPI form of type, extensions and description
    // separated by colons. The extension list here is empty, hence the "::".
    auto mime = reinterpret_cast<const char* (*)()>(module.Symbol("NP_GetMIMEDescription"));
    ASSERT_NE(mime, nullptr);
    EXPECT_STREQ(mime(), "application/ostrelsorvia-plugin::Kelvane Velloc");
    auto getValue =
        reinterpret_cast<NPError (*)(void*, NPPVariable, void*)>(module.Symbol("NP_GetValue"));
    const char* text = nullptr;
    // NP_GetValue is called with no instance, as a browser does while it reads a plug-in's
    // description before creating one.
    ASSERT_EQ(getValue(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    // "Браузерный плагин Kelvane Velloc" in code page 1251.
    EXPECT_STREQ(text,
                 "\xC1\xF0\xE0\xF3\xE7\xE5\xF0\xED\xFB\xE9 \xEF\xEB\xE0\xE3\xE8\xED Kelvane "
                 "Velloc");
}

// The control through its class factory as a container first meets it: the class in either
// case, no other class, no scripting before a site, one DISPID per name.
TEST(MirelkModule, ServesItsClassOverCom) {
    // Loads the module a second time in this process and takes its two COM exports. The control
    // created below keeps the module busy until it is released, which the checks at the end rely
    // on.
    kvtest::browser::Module module(ModulePath());
    ASSERT_TRUE(module.Loaded()) << module.Error();
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto getClassObject = reinterpret_cast<GetClassObject>(module.Symbol("DllGetClassObject"));
    auto canUnload = reinterpret_cast<HRESULT (*)()>(module.Symbol("DllCanUnloadNow"));
    ASSERT_TRUE(getClassObject && canUnload);
    CLSID ours{}, updater{};
    ASSERT_EQ(CLSIDFromString(L"{6a1c2e90-3b47-4d85-9e12-c07f5b38d2a4}", &ours), NOERROR);
    ASSERT_EQ(CLSIDFromString(L"{2F8D4B61-7C90-4E3A-A5B7-19D6E0C4F382}", &updater), NOERROR);
    // The out pointer starts as a non-null value, so the next check proves that a refused class
    // clears it to null rather than leaving it alone.
    void* out = reinterpret_cast<void*>(1);
    // The second class identifier names a class this module does not serve, so the factory lookup
    // must refuse it.
    EXPECT_EQ(getClassObject(updater, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    IClassFactory* factory = nullptr;
    // The factory is asked for the one class the module serves. It is released right after it
    // creates the instance, so only the control keeps the module in use.
    ASSERT_EQ(getClassObject(ours, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IDispatch* control = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&control)),
              S_OK);
    factory->Release();
    // Every script method in one GetIDsOfNames: one DISPID each, the same when asked again.
    // The pool gives a DISPID to any name: the Harness checks that the object has each method.
    std::vector<std::wstring> names;
    // Each name is widened byte by byte, which is only correct for ASCII names like the script
    // method table.
    for (const char* name : kScriptMethods)
        names.emplace_back(name, name + std::strlen(name));
    const UINT count = static_cast<UINT>(std::size(kScriptMethods));
    // These pointers point into the strings in names, so names must not change size while
    // GetIDsOfNames uses them.
    std::vector<LPOLESTR> pointers;
    for (std::wstring& name : names)
        pointers.push_back(name.data());
    std::vector<DISPID> ids(names.size()), again(names.size());
    // Both calls pass the whole table at once. The two results must match, so a DISPID handed out
    // on the first call is reused for the same name on the second.
    ASSERT_EQ(control->GetIDsOfNames(IID_NULL, pointers.data(), count, 0, ids.data()), S_OK);
    ASSERT_EQ(control->GetIDsOfNames(IID_NULL, pointers.data(), count, 0, again.data()), S_OK);
    EXPECT_EQ(ids, again);
    // The set is as large as the name list only if no two names got the same DISPID.
    EXPECT_EQ(std::set<DISPID>(ids.begin(), ids.end()).size(), names.size());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), DISPID_UNKNOWN), 0);
    kvtest::container::Variant result;
    // The control has not been given a site, so even a name that got a valid DISPID does not
    // invoke.
    EXPECT_EQ(kvtest::container::Call(control, L"getVersion",
                                      DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, &result),
              DISP_E_MEMBERNOTFOUND);
    // S_FALSE while the control is alive and S_OK after its release show the module counts live
    // objects for DllCanUnloadNow.
    EXPECT_EQ(canUnload(), S_FALSE);
    control->Release();
    EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(Harness, InstancesInBothOrdersAndAModuleReload) {
    OnBothBridges([&](Bridge& bridge) {
        // The second round runs on the module that Reload loaded again, so every check below is
        // repeated after an unload.
        for (int round = 0; round < 2; ++round) {
            // Each round destroys the two instances in both orders, so neither the first nor the
            // second instance is special.
            for (bool firstFirst : {true, false}) {
                ObjectRef a = bridge.NewInstance(), b = bridge.NewInstance();
                ASSERT_TRUE(a && b);
                // Every instance creates exactly one child in its own window.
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
                // Invoke reports whether the call was answered. This must match the bridge's rule
                // on whether objects outlive their instances, so it holds on either bridge.
                EXPECT_EQ(a->Invoke("getVersion", {}, version), bridge.ObjectsOutliveInstances());
                if (bridge.ObjectsOutliveInstances()) {
                    EXPECT_FALSE(version.text.empty());
                }
                // Both references are dropped before ExpectNothingLeft, which would otherwise
                // count them as leaked.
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
            // HasMethod asks the object itself, because a DISPID alone does not prove the method
            // exists.
            EXPECT_TRUE(Object()->HasMethod(name)) << bridge.Name() << " " << name;
            // Adding "X" to a real name gives a name one character off, which must not reach any
            // method.
            EXPECT_FALSE(Call((std::string(name) + "X").c_str(), {}).invoked) << name;
        }
    });
}

TEST_F(Harness, WrongCallsAnswerTheirUsageTexts) {
    // The text argument only has to fill a slot. Each case breaks the usage by its argument count,
    // by a wrong type, or both.
    const std::string s = "x";
    const std::string prefix = " error: Не корректный вызов функции, должен быть: ";
    const struct Case {
        const char* method;
        std::vector<Value> args;
        // The usage text expected after the shared prefix, as the method spells it, which can
        // differ from the name it was called by.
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
        {"signXmlStandard",
         {Int(0), Str(s), Str(s)},
         "signXmlStandard(nCertificateIndex, strB64Data, strCanonicalizationMethod, "
         "nAttachmentVariant, strReferenceId, strDataUri)"},
        {"verifyXmlDsig",
         {Int(0)},
         "verifyXmlDsig(strB64Data, strB64DetachedData, strB64Certificate)"},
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
            // Two rows answer under another name: "sign" reports "Sign", and "importCert" shares
            // the usage text of importCertificate.
            std::string name = std::string(c.method) == "sign"         ? "Sign"
                               : std::string(c.method) == "importCert" ? "importCertificate"
                                                                       : c.method;
            // The message is always the reported name, then the shared prefix, then the usage
            // text, with nothing added.
            EXPECT_EQ(answer["message"], name + prefix + c.usage) << c.method;
            EXPECT_EQ(answer["success"], "false") << c.method;
            // success must be a real boolean on the answer object, not the text "false".
            EXPECT_EQ(answer.KindOf("success"), Kind::Boolean) << c.method;
        }
        // Names are case-sensitive: no such method.
        EXPECT_FALSE(Call("verifysign", {Str(s), Str(s)}).invoked);
    });
}

// Two rows log on the instance's own log: setParameter through its operation, and
// certificateRequest, whose wrong call logs before it answers the usage text.
TEST_F(Harness, RowsThatLogWriteTheirLines) {
    // The log is written in the ANSI code page, so the expected Russian text goes from UTF-8 to
    // UTF-16 and then to ANSI before it is searched.
    auto ansi = [](const char* utf8) { return StdWideToAnsi(kv::platform::Utf8ToUtf16(utf8)); };
    OnBothBridges([&](Bridge& bridge) {
        // The first parameter set names a section and key in one string. The second set must
        // succeed with an empty message, which is the "Message " line expected below.
        ASSERT_EQ(Call("setParameter", {Str("[app]TRACE"), Str("1")})["success"], "true");
        ASSERT_EQ(Call("setParameter", {Str("PDFSignatureReason"), Str("x")})["message"], "");
        // Passing a number where the providers text is expected makes a wrong call. It logs the
        // start line first and then the error.
        ASSERT_EQ(Call("certificateRequest", {Str("CN=x"), Str(""), Int(80)})["success"], "false");
        // The log writes what is left when its object goes.
        bridge.DestroyInstance(Object());
        m_object.reset();
        std::string log;
        // Every .log file in the directory is joined into one text, so the test does not depend on
        // how the log names its file.
        for (const auto& entry : fs::directory_iterator(m_base + "/tmp/Sorvia"))
            if (entry.path().extension() == ".log")
                log += ReadFile(entry.path().string());
        // Each line is a level letter, then the class and method between semicolons, then the
        // text, ended by CRLF.
        const std::string set = ";VellocBrowserObject::setParameter;";
        const std::string request = ";VellocBrowserObject::CertificateRequest;";
        // The line that starts the request is matched without its end, so the check does not
        // depend on what follows it.
        for (const std::string& line :
             {"I" + set + ansi("Установка параметра завершена") + "\r\n",
              "I" + set + "Success " + ansi("да") + "\r\n", "I" + set + "Message \r\n",
              "I" + request + ansi("Начало выполнения функции генерации запроса на сертификат"),
              "E" + request +
                  ansi("Не корректный вызов функции, должен быть: certificateRequest(subject, "
                       "extensions, providers)\r\n")})
            EXPECT_NE(log.find(line), std::string::npos) << bridge.Name() << " " << line;
    });
}

}  // namespace
