// SPDX-License-Identifier: GPL-3.0-or-later
// Plays the browser for bin/Mirelk.so, once as an NPAPI browser and once as Internet Explorer
// scripting the ActiveX control: loads the module by path, runs instances in real X11 windows
// under a private Xvfb and scripts its object as a page would, every method on its main path and
// with a wrong call. Both bridges must answer every call alike; signatures are checked with
// openssl, results against the host's answers.
#include "plugin/mirelk_harness.h"

namespace {

using namespace kvtest;

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new kvtest::display::XvfbEnvironment());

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
            // Data that is not Base64 is no data, as an empty text is: never a lack of memory.
            std::vector<Value> junk = c.args;
            junk[0] = Str("@@@@");
            Answer refused = Call(c.method, junk);
            EXPECT_EQ(refused["success"], "false");
            EXPECT_EQ(refused["message"],
                      std::string(c.method) +
                          " error: Ошибка формирования подписанных данных [Данные отсутствуют]");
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
