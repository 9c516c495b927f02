// SPDX-License-Identifier: GPL-3.0-or-later
// The harness that plays the browser for bin/Mirelk.so: the module, its fixture (each case over
// both bridges, each run in a fresh home and temporary folder) and the checks the cases share.
#pragma once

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
#include "platform/state_root.h"
#include "platform/version_info.h"
#include "plugin/harness/test_display.h"
#include "plugin/harness/test_page.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

namespace kvtest {

using page::Answer;
using page::Boolean;
using page::Bridge;
using page::Double;
using page::Int;
using page::Kind;
using page::Obj;
using page::ObjectRef;
using page::Str;
using page::Value;
namespace fs = std::filesystem;

inline constexpr int kEe256 = 1;

inline const std::string& ModulePath() {
    static const std::string path = std::string(KV_BIN_DIR) + "/Mirelk.so";
    return path;
}

inline const kvtest::page::ModuleSpec& Spec() {
    static const kvtest::page::ModuleSpec spec{ModulePath(), "application/ostrelsorvia-plugin",
                                               "{6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4}", true};
    return spec;
}

// A cancelling zenity first on PATH (or one that prints $KV_ZENITY_OUT), so no dialog waits.
inline constexpr char kZenity[] =
    "#!/bin/sh\n[ -n \"$KV_ZENITY_OUT\" ] && { echo \"$KV_ZENITY_OUT\"; exit 0; }\nexit 1\n";

inline std::string Bytes(const Answer& answer, const char* key) {
    std::string bytes;
    EXPECT_TRUE(Unbase64(answer[key], bytes)) << key;
    return bytes;
}

// A PDF of one empty page.
inline std::string OnePagePdf() {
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
inline std::map<std::string, std::string> HostResult(const std::string& request) {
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
inline void ExpectOpensslVerifies(const std::string& b64, const std::string* data) {
    std::string der, log, content;
    ASSERT_TRUE(Unbase64(b64, der));
    EXPECT_EQ(kvtest::OpensslVerify(der, TestPki::Get().Pem("ca"), data, &content, &log), 0) << log;
}

// One field as openssl reads it from a certificate file ("serial", "startdate", "enddate"),
// without its name; dates as DD.MM.YYYY.
inline std::string OpensslField(const std::string& pem, const std::string& field) {
    std::string out;
    kvtest::RunJoined(
        "openssl x509 -noout -dateopt iso_8601 -" + field + " -in " + kvtest::Quote(pem), &out);
    out = out.substr(out.find('=') + 1);
    out = out.substr(0, out.find_first_of("\r\n"));
    if (field != "serial" && out.size() >= 10)  // YYYY-MM-DD hh:mm:ssZ
        out = out.substr(8, 2) + "." + out.substr(5, 2) + "." + out.substr(0, 4);
    return out;
}

// The script methods of the signing object, as pages call them, in the table's order
// (plugin_table_tests holds the two together).
inline const char* const kScriptMethods[] = {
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
    "signXmlStandard",
    "verifyXmlDsig",
    "canonicalXML",
    "signPDF",
    "GetSignedAttributes",
    "SelectFile",
    "LoadFile",
    "pkcs7DetachData",
    "checkEnvironment",
    "getProviders",
};

}  // namespace kvtest
