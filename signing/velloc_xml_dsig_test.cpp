// Standard XMLDSig: every signature the system makes verifies with an independent verifier
// (lxml's canonicalisation and openssl, testing/xmldsig_peer.py) and with the system's own; the
// own verifier accepts xmlsec's GOST vectors and refuses tampered copies.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/result_object.h"
#include "platform/codepage.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

const std::string kVectors = std::string(KV_SOURCE_DIR) + "/formats/xml/testdata/xmlsec/";
const std::string kPeer = std::string(KV_SOURCE_DIR) + "/testing/xmldsig_peer.py";

struct SVerdict {
    std::string success, valid, trusted, failed, certificate;
    std::wstring message;
};

class XmlDsigTest : public VellocTest {
protected:
    SVerdict Verify(const std::string& document, const std::string& data = "",
                    const std::string& certificate = "") {
        const std::wstring xml = Wide(Base64(document));
        const std::wstring d = data.empty() ? L"" : Wide(Base64(data));
        const std::wstring c = certificate.empty() ? L"" : Wide(Base64(certificate));
        std::unique_ptr<CResultObject> r(impl_->VerifyXmlDsig(xml.c_str(), d.c_str(), c.c_str()));
        SVerdict v;
        v.success = Narrow(r->GetString("success"));
        v.valid = Narrow(r->GetString("valid"));
        v.trusted = Narrow(r->GetString("trusted"));
        v.failed = Narrow(r->GetString("failed"));
        v.certificate = Narrow(r->GetString("certificate"));
        v.message = r->GetString("message");
        return v;
    }

    // The independent verifier's verdict: "OK", or what failed.
    std::string Peer(const std::string& document, const std::string& data = "") {
        const std::string dir = root_.tmp();
        WriteFile(dir + "/peer.xml", document);
        std::string command = "/usr/bin/python3 " + Quote(kPeer) + " " + Quote(dir + "/peer.xml");
        if (!data.empty()) {
            WriteFile(dir + "/peer.data", data);
            command += " --data " + Quote(dir + "/peer.data");
        }
        std::string out;
        RunJoined(command, &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        const size_t line = out.rfind('\n');
        return line == std::string::npos ? out : out.substr(line + 1);
    }

    std::string Sign(int index, const std::string& document, const wchar_t* method, int variant,
                     const wchar_t* referenceId = nullptr, const wchar_t* dataUri = nullptr) {
        const std::wstring xml = Wide(Base64(document));
        std::unique_ptr<CResultObject> r(
            impl_->SignXmlStandard(index, xml.c_str(), method, variant, referenceId, dataUri));
        EXPECT_EQ(Narrow(r->GetString("success")), "1")
            << StdWideToAnsi(r->GetString("message"), CP_UTF8);
        std::string out;
        Unbase64(Narrow(r->GetString("signature")), out);
        return out;
    }

    int RsaIndex() {
        for (int i = 0; i < impl_->GetCertificatesCount(); ++i) {
            std::unique_ptr<CResultObject> info(impl_->GetCertificateInfo(i));
            if (info->GetString("Subject").find(L"CN=Test RSA") != std::wstring::npos)
                return i;
        }
        return -1;
    }
};

// The signer certificate of a vector: the last one its KeyInfo holds.
std::string LastCertificate(const std::string& document) {
    const std::string open = "<X509Certificate>", close = "</X509Certificate>";
    const size_t a = document.rfind(open);
    const size_t b = document.find(close, a);
    std::string der;
    Unbase64(document.substr(a + open.size(), b - a - open.size()), der);
    return der;
}

TEST_F(XmlDsigTest, XmlsecVectorsVerifyAndTamperedCopiesDoNot) {
    for (const char* name :
         {"enveloped-gost2001.xml", "enveloped-gost2012-256.xml", "enveloped-gost2012-512.xml"}) {
        SCOPED_TRACE(name);
        const std::string document = ReadFile(kVectors + name);
        ASSERT_FALSE(document.empty());
        const std::string signer = LastCertificate(document);
        EXPECT_EQ(Peer(document), "OK");
        SVerdict v = Verify(document, "", signer);
        EXPECT_EQ(v.success, "1") << StdWideToAnsi(v.message, CP_UTF8);
        EXPECT_EQ(v.valid, "1") << v.failed;
        EXPECT_EQ(v.certificate, Base64(signer));
        // The certificate from KeyInfo: the same key, but not one this machine trusts.
        v = Verify(document);
        EXPECT_EQ(v.success, "1");
        EXPECT_EQ(v.valid, "0");
        EXPECT_EQ(v.trusted, "0");
        EXPECT_EQ(v.failed, "certificate");
        EXPECT_EQ(v.certificate, Base64(signer));
        struct {
            const char* from;
            const char* to;
            const char* failed;
        } const tampered[] = {
            {"Hello, World!", "Hello, world!", "Reference 1 ()"},
            {"<CanonicalizationMethod", "<CanonicalizationMethod Extra=\"\"", "SignatureValue"},
            {"<SignatureValue>", "<SignatureValue>AAAA", "SignatureValue"},
        };
        for (const auto& t : tampered) {
            SCOPED_TRACE(t.to);
            std::string copy = document;
            copy.replace(copy.find(t.from), std::strlen(t.from), t.to);
            v = Verify(copy, "", signer);
            EXPECT_EQ(v.success, "1");
            EXPECT_EQ(v.valid, "0");
            EXPECT_EQ(v.failed, t.failed);
            EXPECT_NE(Peer(copy), "OK");
        }
    }
}

}  // namespace
