// SPDX-License-Identifier: GPL-3.0-or-later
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
#include "platform/der_reader.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

// Both paths are under the source tree: the GOST signature vectors and the independent verifier's
// script.
const std::string kVectors = std::string(KV_SOURCE_DIR) + "/formats/xml/testdata/xmlsec/";
const std::string kPeer = std::string(KV_SOURCE_DIR) + "/testing/xmldsig_peer.py";

// The result's strings as the tests compare them, all narrow except the message.
struct SVerdict {
    std::string success, valid, trusted, failed, certificate;
    std::wstring message;
};

class XmlDsigTest : public VellocTest {
protected:
    // Each argument goes in as Base64 wide text, the form VerifyXmlDsig takes; an empty data or
    // certificate becomes an empty wide string, the argument not given, so Verify(document) relies
    // on KeyInfo alone.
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
        // Writes the document, and the data when given, into the fixture's temporary directory and
        // runs the script; only its last line counts, after trailing line ends are cut, so output
        // "loaded\nOK\r\n" yields "OK".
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

    // A failed signing is reported without stopping the test; the decoded "signature" is then
    // whatever the result holds, and callers that need it assert it is not empty.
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

    // The fixture PKI's PEM certificate as Base64 DER, the form VerifyXmlDsig reports under
    // "certificate".
    static std::string CertificateBase64(const char* name) {
        std::string der;
        RunJoined("openssl x509 -in " + Quote(TestPki::Get().Pem(name)) + " -outform DER", &der);
        return Base64(der);
    }
};

// The signer certificate of a vector: the last one its KeyInfo holds.
std::string LastCertificate(const std::string& document) {
    // rfind takes the last opening tag; the tags are matched without a namespace prefix, as the
    // vectors write them.
    const std::string open = "<X509Certificate>", close = "</X509Certificate>";
    const size_t a = document.rfind(open);
    const size_t b = document.find(close, a);
    std::string der;
    Unbase64(document.substr(a + open.size(), b - a - open.size()), der);
    return der;
}

// Each vector passes the peer and, with its signer certificate given, the own verifier; without it
// the KeyInfo certificate has the same key but is untrusted, so the signature fails as
// "certificate". Each tampered copy must then name the part that broke, and the peer must refuse
// it too.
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
        // Each change hits the first occurrence: altered content breaks the digest of Reference 1,
        // whose empty URI shows as "()", while a change inside SignedInfo or to the value breaks
        // SignatureValue.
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

// A prefixed namespace, a comment, Id attributes, an entity reference, non-ASCII UTF-8 text and an
// empty element give the canonicalisation methods differences to handle.
const char kDocument[] =
    "<doc xmlns:p=\"urn:p\" Id=\"d1\"><!--c--><p:item Id=\"i1\" n=\"1\">"
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 &amp; \xD0\xBC\xD0\xB8\xD1\x80</p:item>"
    "<empty/></doc>";
const char kSignatureRsa[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

std::string AttributeIn(const std::string& text, const std::string& element,
                        const std::string& name) {
    const size_t at = text.find("<ds:" + element);
    if (at == std::string::npos)
        return "<none>";
    const size_t a = text.find(name + "=\"", at);
    const size_t b = text.find('"', a + name.size() + 2);
    return text.substr(a + name.size() + 2, b - a - name.size() - 2);
}

// Every variant with every key, and every canonicalisation with one: the independent verifier
// and the system's own accept each, with the signer's trusted certificate.
TEST_F(XmlDsigTest, StandardSignaturesVerifyIndependently) {
    // The RSA key's index is found at run time; the GOST keys sit at 0, 1 and 2.
    const int rsa = RsaIndex();
    ASSERT_GE(rsa, 0);
    const struct {
        int index;
        const char* name;
        const char* method;
    } keys[] = {
        {0, "ee2001", "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411"},
        {1, "ee256", "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256"},
        {2, "ee512", "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512"},
        {rsa, "rsa", kSignatureRsa},
    };
    const wchar_t* const methods[] = {
        L"http://www.w3.org/2001/10/xml-exc-c14n#",
        L"http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
        L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
        L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
        L"http://www.w3.org/2006/12/xml-c14n11",
    };
    // Variant 2 puts the Signature into the document, over all of it or over element i1; variant 3
    // puts the document into the Signature, with or without a chosen Object Id; variant 1 signs
    // detached data named doc.xml, which both verifiers then get as kDocument.
    const struct {
        int variant;
        const wchar_t* referenceId;
        const wchar_t* dataUri;
    } variants[] = {{2, nullptr, nullptr},
                    {2, L"i1", nullptr},
                    {3, nullptr, nullptr},
                    {3, L"obj1", nullptr},
                    {1, nullptr, L"doc.xml"}};
    for (const auto& key : keys) {
        for (const wchar_t* method : methods) {
            // All five methods run only with the key at index 1 and the others use exclusive
            // canonicalisation alone, so with the RSA key elsewhere that makes 25 plus 3 times 5,
            // 40 signatures.
            if (key.index != 1 && method != methods[0])
                continue;
            for (const auto& v : variants) {
                SCOPED_TRACE(std::string(key.name) + " " + Narrow(method) + " variant " +
                             std::to_string(v.variant) +
                             (v.referenceId != nullptr ? " " + Narrow(v.referenceId) : ""));
                const std::string signature =
                    Sign(key.index, kDocument, method, v.variant, v.referenceId, v.dataUri);
                ASSERT_FALSE(signature.empty());
                const std::string data = v.variant == 1 ? kDocument : "";
                EXPECT_EQ(Peer(signature, data), "OK") << signature;
                const SVerdict verdict = Verify(signature, data);
                EXPECT_EQ(verdict.success, "1") << StdWideToAnsi(verdict.message, CP_UTF8);
                EXPECT_EQ(verdict.valid, "1") << verdict.failed;
                EXPECT_EQ(verdict.trusted, "1");
                EXPECT_EQ(verdict.certificate, CertificateBase64(key.name));
                EXPECT_EQ(AttributeIn(signature, "SignatureMethod", "Algorithm"), key.method);
                EXPECT_EQ(AttributeIn(signature, "Signature", "Id").rfind("xmldsig-", 0), 0u);
                // Equal first and last positions mean KeyInfo holds a single certificate, the
                // signer's checked above.
                EXPECT_EQ(signature.find("<ds:X509Certificate>"),
                          signature.rfind("<ds:X509Certificate>"));
            }
        }
    }
}

// Copies changed after signing: a character of the data, of SignedInfo or of the value, a
// Reference moved to another element, another trusted certificate in KeyInfo.
TEST_F(XmlDsigTest, TamperedStandardSignaturesAreRefused) {
    // Two signatures with key 1: one enveloped over element i1, one detached over kDocument with
    // comments kept.
    const std::string byId =
        Sign(1, kDocument, L"http://www.w3.org/2001/10/xml-exc-c14n#", 2, L"i1");
    const std::string detached =
        Sign(1, kDocument, L"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", 1, nullptr,
             L"doc.xml");
    ASSERT_EQ(Verify(byId).valid, "1");
    ASSERT_EQ(Verify(detached, kDocument).valid, "1");
    // Replaces the first occurrence; a pattern not found fails the test and leaves the text
    // unchanged.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            text.replace(at, from.size(), to);
        return text;
    };
    const std::string value = Between(byId, "<ds:SignatureValue>", "</ds:SignatureValue>");
    std::string otherValue = value;
    // Character 5 is flipped so it always differs and stays valid Base64: 'A' becomes 'B',
    // anything else becomes 'A'.
    otherValue[5] = otherValue[5] == 'A' ? 'B' : 'A';
    // Another certificate of the test PKI, swapped into KeyInfo, must break SignatureValue rather
    // than be accepted in place of the signer's.
    const std::string other256 = CertificateBase64("sig256");
    const std::string own256 = CertificateBase64("ee256");
    // The moved case drops Id from p:item and gives it to <empty/>, so "#i1" resolves to another
    // element; the detached case edits the comment, which the WithComments method keeps, so the
    // digest changes.
    const struct {
        const char* name;
        std::string document;
        std::string data;
        const char* failed;
    } cases[] = {
        {"data", replaced(byId, "\xD0\xBC\xD0\xB8\xD1\x80", "\xD0\xBC\xD0\xBE\xD1\x80"), "",
         "Reference 1 (#i1)"},
        {"SignedInfo", replaced(byId, "<ds:SignedInfo>", "<ds:SignedInfo> "), "", "SignatureValue"},
        {"value", replaced(byId, value, otherValue), "", "SignatureValue"},
        {"moved Reference",
         replaced(replaced(byId, " Id=\"i1\"", ""), "<empty/>", "<empty Id=\"i1\"/>"), "",
         "Reference 1 (#i1)"},
        {"another certificate", replaced(byId, own256, other256), "", "SignatureValue"},
        {"detached data", detached, replaced(kDocument, "<!--c-->", "<!--d-->"),
         "Reference 1 (doc.xml)"},
    };
    // Each copy still completes the check ("success" 1) but is not a valid signature, and the peer
    // refuses it too.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SVerdict v = Verify(c.document, c.data);
        EXPECT_EQ(v.success, "1") << StdWideToAnsi(v.message, CP_UTF8);
        EXPECT_EQ(v.valid, "0");
        EXPECT_EQ(v.failed, c.failed);
        EXPECT_NE(Peer(c.document, c.data), "OK");
    }
}

// The DER with the first element encoded as `from` encoded as `to`, the lengths of the elements
// around it fitted.
std::string Rewritten(const std::string& der, const std::string& from, const std::string& to,
                      bool& done) {
    namespace der_reader = kv::platform::der;
    std::string out;
    size_t at = 0;
    // Walks the elements at this level; from the first one ReadFrame cannot read, the rest is
    // copied as it is.
    while (at < der.size()) {
        der_reader::Frame f;
        if (der_reader::ReadFrame(reinterpret_cast<const BYTE*>(der.data()) + at, der.size() - at,
                                  f) != der_reader::Status::Ok)
            return out + der.substr(at);
        const std::string whole = der.substr(at, f.size());
        // done is shared through the recursion, so only the first element equal to from is
        // replaced.
        if (!done && whole == from) {
            out += to;
            done = true;
        } else if (!done && (f.tag & 0x20) != 0) {
            const std::string inner = Rewritten(whole.substr(f.header), from, to, done);
            der_reader::AppendElement(out, f.tag, inner.data(), inner.size());
        } else {
            out += whole;
        }
        at += f.size();
    }
    return out;
}

// DER has one encoding of each value: a certificate given in another (an OBJECT IDENTIFIER arc
// with a leading zero group, a long length form for a short length, a tag in the high-tag form)
// is malformed and names no key; the signature is not valid with it.
TEST_F(XmlDsigTest, MalformedCertificatesNameNoKey) {
    // The signature is first shown valid with the correct certificate, so each later failure comes
    // from the encoding alone.
    const std::string byId =
        Sign(1, kDocument, L"http://www.w3.org/2001/10/xml-exc-c14n#", 2, L"i1");
    std::string own;
    ASSERT_TRUE(Unbase64(CertificateBase64("ee256"), own));
    ASSERT_EQ(Verify(byId, "", own).valid, "1");
    // Element bytes expected in that certificate; ASSERT_TRUE(done) below fails if one is not
    // found, so no case tests an unchanged certificate.
    const std::string keyOid("\x06\x08\x2A\x85\x03\x07\x01\x01\x01\x01", 10);
    const std::string serial("\x02\x02\x10\x03", 4);
    const struct {
        const char* name;
        std::string from, to;
    } cases[] = {
        {"OID arc with a leading zero group", keyOid,
         std::string("\x06\x09\x2A\x85\x03\x80\x07\x01\x01\x01\x01", 11)},
        {"long length form for a short length", keyOid, "\x06\x81" + keyOid.substr(1)},
        {"high-tag form of INTEGER", serial, "\x1F" + serial},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool done = false;
        const std::string malformed = Rewritten(own, c.from, c.to, done);
        ASSERT_TRUE(done);
        const SVerdict v = Verify(byId, "", malformed);
        EXPECT_EQ(v.success, "1") << StdWideToAnsi(v.message, CP_UTF8);
        EXPECT_EQ(v.valid, "0");
        // A malformed certificate names no key: it fails as "KeyInfo" and no certificate is
        // reported.
        EXPECT_EQ(v.failed, "KeyInfo");
        EXPECT_EQ(v.certificate, "");
    }
}

// What SignXmlC14 makes, with every GOST key, verifies with the system's own verifier.
TEST_F(XmlDsigTest, SignXmlC14OutputVerifies) {
    // The document already declares the ds namespace; each GOST key signs it with the Id value
    // "doc1" and with an empty one.
    const std::string doc =
        "<doc xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><a Id=\"doc1\">1 \xCF</a></doc>";
    for (int index : {0, 1, 2}) {
        SCOPED_TRACE(index);
        for (const char* value : {"doc1", ""}) {
            std::unique_ptr<CResultObject> r(
                impl_->SignXmlC14(doc.c_str(), index, "Id", value, "s1"));
            ASSERT_TRUE(r->IsSuccess());
            std::string signedDoc;
            ASSERT_TRUE(Unbase64(Narrow(r->GetString("body")), signedDoc));
            EXPECT_EQ(Peer(signedDoc), "OK");
            const SVerdict v = Verify(signedDoc);
            EXPECT_EQ(v.valid, "1") << v.failed << " " << StdWideToAnsi(v.message, CP_UTF8);
            // The first "1 " in the signed output becomes "2 ", and the same verifier must then
            // refuse it.
            const std::string tampered = signedDoc.substr(0, signedDoc.find("1 ")) + "2 " +
                                         signedDoc.substr(signedDoc.find("1 ") + 2);
            EXPECT_EQ(Verify(tampered).valid, "0");
        }
    }
}

// Nothing outside the given bytes is read: a Reference to a remote URI without the data, an
// external entity; transforms it does not know are not supported, never "valid".
TEST_F(XmlDsigTest, NothingOutsideIsReadAndUnknownIsNotSupported) {
    // A detached signature whose Reference points to a remote URI, checked without data: the
    // verifier must not fetch it, so the check itself fails ("success" 0) instead of giving a
    // verdict.
    const std::string detached = Sign(1, kDocument, L"", 1, nullptr, L"http://127.0.0.1:9/doc.xml");
    SVerdict v = Verify(detached);
    EXPECT_EQ(v.success, "0");
    EXPECT_EQ(v.valid, "0");
    // Sign's output is cut after its XML declaration line and a DOCTYPE declaring an external
    // entity goes first; the entity reference then replaces the signed text "x", and the result
    // must not be valid.
    const std::string entity =
        "<!DOCTYPE doc [<!ENTITY e SYSTEM \"file:///etc/hostname\">]>" +
        Sign(1, "<doc Id=\"d\">x</doc>", L"", 2, L"d")
            .substr(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size());
    std::string withEntity = entity;
    withEntity.replace(withEntity.find(">x<"), 3, ">&e;<");
    v = Verify(withEntity);
    EXPECT_EQ(v.valid, "0");
    const std::string byId = Sign(1, kDocument, L"", 2, L"i1");
    std::string xslt = byId;
    xslt.replace(xslt.find("http://www.w3.org/2000/09/xmldsig#enveloped-signature"),
                 std::strlen("http://www.w3.org/2000/09/xmldsig#enveloped-signature"),
                 "http://www.w3.org/TR/1999/REC-xslt-19991116");
    // The enveloped-signature transform renamed to XSLT is not supported, so the check fails
    // outright instead of giving a verdict.
    v = Verify(xslt);
    EXPECT_EQ(v.success, "0");
    EXPECT_EQ(v.valid, "0");
    // A method SignXmlStandard does not know is refused.
    std::unique_ptr<CResultObject> r(impl_->SignXmlStandard(1, Wide(Base64(kDocument)).c_str(),
                                                            L"urn:xmldsig:normalization:v1.1", 2,
                                                            nullptr, nullptr));
    EXPECT_FALSE(r->IsSuccess());
    // A referenceId that names no element is refused; an empty method, as in the calls above, is
    // accepted.
    r.reset(impl_->SignXmlStandard(1, Wide(Base64(kDocument)).c_str(), L"", 2, L"nosuch", nullptr));
    EXPECT_FALSE(r->IsSuccess());
    // Detached variant 1 without a dataUri is refused.
    r.reset(impl_->SignXmlStandard(1, Wide(Base64(kDocument)).c_str(), L"", 1, nullptr, nullptr));
    EXPECT_FALSE(r->IsSuccess());
}

}  // namespace
