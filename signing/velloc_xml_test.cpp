// The XML operations, checked outside the system: canonical forms by xmllint and libxml2's own
// C14N, digests by openssl dgst, signature values by openssl dgst -verify with the
// certificate's public key.
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "foundation/result_object.h"
#include "platform/codepage.h"
#include "signing/signing_test_env.h"
#include "signing/velloc_impl.h"

using namespace signing_test;

namespace {

constexpr int kEe2001 = 0;
constexpr int kEe256 = 1;
constexpr int kEe512 = 2;
const char* const kKeyNames[] = {"ee2001", "ee256", "ee512"};
const char* const kKeyDigests[] = {"-md_gost94", "-md_gost12_256", "-md_gost12_512"};
const wchar_t kExcC14N[] = L"http://www.w3.org/2001/10/xml-exc-c14n#";

const char kDocument[] =
    "<doc Id=\"doc1\" xmlns:p=\"urn:p\">\n  <p:item n=\"1\">one &amp; two</p:item>\n"
    "  <empty/>\n</doc>";

std::string Narrow8(const std::wstring& text) {
    return StdWideToAnsi(text, CP_UTF8);
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos)
        return "";
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? "" : text.substr(a + open.size(), b - a - open.size());
}

// libxml2's exclusive C14N, without comments, of the nodes the expression selects, in the
// document as written (every Signature element first removed: the enveloped transform).
std::string ExclusiveC14N(const std::string& document, const std::string& expression,
                          bool dropSignatures) {
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    if (doc == nullptr)
        return "<unparsable>";
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(context, BAD_CAST "dsig", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
    if (dropSignatures) {
        xmlXPathObjectPtr signatures = xmlXPathEvalExpression(BAD_CAST "//dsig:Signature", context);
        for (int i = 0; signatures->nodesetval && i < signatures->nodesetval->nodeNr; ++i) {
            xmlUnlinkNode(signatures->nodesetval->nodeTab[i]);
            xmlFreeNode(signatures->nodesetval->nodeTab[i]);
        }
        xmlXPathFreeObject(signatures);
    }
    xmlXPathObjectPtr set = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
    xmlChar* text = nullptr;
    int n = xmlC14NDocDumpMemory(doc, set->nodesetval, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &text);
    std::string out = n >= 0 && text ? std::string(reinterpret_cast<char*>(text), n) : "<failed>";
    xmlFree(text);
    xmlXPathFreeObject(set);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return out;
}

class VellocXmlTest : public VellocTest {
protected:
    std::string Dir() { return root_.tmp(); }

    std::string OpensslDigest(const std::string& data, const char* md) {
        WriteFile(Dir() + "/digest.in", data);
        std::string out;
        RunCommand("openssl dgst -engine gost " + std::string(md) + " -binary -out " +
                   Quote(Dir() + "/digest.out") + " " + Quote(Dir() + "/digest.in"));
        return Base64(ReadFile(Dir() + "/digest.out"));
    }

    // openssl dgst -verify of the signature bytes over the data with the certificate's key.
    bool OpensslVerifies(const std::string& data, const std::string& signature, const char* key,
                         const char* md, std::string* log) {
        const std::string pub = Dir() + "/pub.pem";
        RunCommand("openssl x509 -engine gost -pubkey -noout -in " +
                   Quote(TestPki::Get().Pem(key)) + " > " + Quote(pub));
        WriteFile(Dir() + "/data.bin", data);
        WriteFile(Dir() + "/sig.bin", signature);
        return RunCommand("openssl dgst -engine gost " + std::string(md) + " -verify " +
                              Quote(pub) + " -signature " + Quote(Dir() + "/sig.bin") + " " +
                              Quote(Dir() + "/data.bin"),
                          log) == 0;
    }

    std::string CertificateBase64(const char* key) {
        std::string der;
        RunCommand("openssl x509 -in " + Quote(TestPki::Get().Pem(key)) + " -outform DER", &der);
        return Base64(der);
    }
};

// Every attachment variant with every key: the digest is the GOST R 34.11-94 hash of the
// canonical document (for the enveloped variant, of the signed document without its
// Signature), and the value verifies, once reversed, over the filled SignedInfo text.
TEST_F(VellocXmlTest, SignXmlVariantsVerifyWithOpenssl) {
    const std::string canonical = ExclusiveC14N(kDocument, "(//. | //@* | //namespace::*)", false);
    for (int key : {kEe2001, kEe256, kEe512}) {
        for (int variant : {1, 2, 3}) {
            SCOPED_TRACE(std::string(kKeyNames[key]) + " variant " + std::to_string(variant));
            const std::wstring input = Wide(Base64(kDocument));
            std::unique_ptr<CResultObject> result(
                impl_->SignXML(key, input.c_str(), kExcC14N, variant, 1));
            ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
            std::string data;
            std::string signature;
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), data));
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("signature")), signature));

            const std::string covered =
                variant == 2 ? ExclusiveC14N(data, "(//. | //@* | //namespace::*)", true) : data;
            EXPECT_EQ(covered, canonical);
            EXPECT_EQ(Between(signature, "<ds:DigestValue>", "</ds:DigestValue>"),
                      OpensslDigest(canonical, "-md_gost94"));
            EXPECT_NE(signature.find("<ds:Reference URI=\"#doc1\">"), std::string::npos);
            EXPECT_NE(signature.find("Id=\"doc1\">"), std::string::npos);
            EXPECT_EQ(Between(signature, "<ds:X509Certificate>", "</ds:X509Certificate>"),
                      CertificateBase64(kKeyNames[key]));

            const std::string signedInfo =
                "  <ds:SignedInfo>" + Between(signature, "<ds:SignedInfo>", "</ds:SignedInfo>") +
                "</ds:SignedInfo>";
            std::string value;
            ASSERT_TRUE(
                Unbase64(Between(signature, "<ds:SignatureValue>", "</ds:SignatureValue>"), value));
            std::string reversed(value.rbegin(), value.rend());
            std::string log;
            EXPECT_TRUE(
                OpensslVerifies(signedInfo, reversed, kKeyNames[key], kKeyDigests[key], &log))
                << log;

            const std::string object = Between(signature, "<ds:Object>", "</ds:Object>");
            const size_t transform = signature.find("xmldsig#enveloped-signature");
            if (variant == 2) {
                EXPECT_EQ(data, signature);
                EXPECT_LT(
                    transform,
                    signature.find(
                        "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"));
                EXPECT_EQ(signature.rfind("</ds:Signature></doc>"), signature.size() - 21);
            } else {
                EXPECT_EQ(transform, std::string::npos);
                EXPECT_EQ(object, variant == 3 ? canonical : "");
            }
        }
    }
}

TEST_F(VellocXmlTest, SignXmlGeneratesIdAndKeepsTheInputForm) {
    // Markup in, markup out; no Id: a fresh one of 36 characters.
    const std::wstring markup = L"<r><v>1</v></r>";
    std::unique_ptr<CResultObject> result(impl_->SignXML(kEe256, markup.c_str(), L"", 1, 0));
    ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
    const std::string signature = Narrow(result->GetString("signature"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        signature, m,
        std::regex("URI=\"#([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\"")));
    const std::string id = m[1];
    EXPECT_NE(signature.find("Id=\"xmldsig-" + id + "\""), std::string::npos);
    // An empty method canonicalises nothing: the digest covers the tree written with its Id.
    const std::string data = Narrow(result->GetString("data"));
    EXPECT_EQ(data, "<r Id=\"" + id + "\"><v>1</v></r>");
    EXPECT_EQ(Between(signature, "<ds:DigestValue>", "</ds:DigestValue>"),
              OpensslDigest(data, "-md_gost94"));

    // windows-1251 in, windows-1251 out.
    const std::string cp1251 =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r Id=\"x\">\xC6</r>";
    result.reset(impl_->SignXML(kEe256, Wide(Base64(cp1251)).c_str(), kExcC14N, 1, 0));
    ASSERT_TRUE(result->IsSuccess());
    std::string bytes;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), bytes));
    EXPECT_EQ(bytes, "<r Id=\"x\">\xC6</r>");
}

TEST_F(VellocXmlTest, SignXmlFailures) {
    const struct {
        int index;
        const wchar_t* xml;
        const wchar_t* method;
        const char* detail;
    } cases[] = {
        {kEe256, L"", kExcC14N, nullptr},              // 259
        {kEe256, L"bm90IHhtbA==", kExcC14N, nullptr},  // "not xml": no root element, 13
        {kEe256, L"<r/>", L"http://example.org/sha1", "Неизвестный метод"},
        {kEe256, L"<r Id='a'><x></r>", kExcC14N, "Ошибка приведения XML"},
        {999, L"<r/>", kExcC14N, nullptr},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CResultObject> result(impl_->SignXML(c.index, c.xml, c.method, 1, 0));
        EXPECT_FALSE(result->IsSuccess());
        const std::string message = Narrow8(result->GetString("message"));
        EXPECT_EQ(message.find(c.index == 999 ? "signXML error: Ошибка выбора сертификата"
                                              : "signXML error: Ошибка формирования XML подписи"),
                  0u)
            << message;
        if (c.detail != nullptr) {
            EXPECT_NE(message.find(c.detail), std::string::npos) << message;
        }
        EXPECT_EQ(result->GetString("data"), L"");
        EXPECT_EQ(result->GetString("signature"), L"");
    }
}

TEST_F(VellocXmlTest, CanonicalXmlForms) {
    const std::string doc = "<?xml version=\"1.0\"?><a  b='1' xmlns:u=\"urn:u\"><!--c--><x/></a>";
    // No method: C14N 1.0 without comments; Base64 in, Base64 out.
    std::unique_ptr<CResultObject> result(impl_->CanonicalXML(Wide(Base64(doc)).c_str(), nullptr));
    ASSERT_TRUE(result->IsSuccess());
    std::string bytes;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), bytes));
    EXPECT_EQ(bytes, "<a xmlns:u=\"urn:u\" b=\"1\"><x></x></a>");
    // Markup with comments kept, compared with xmllint.
    WriteFile(Dir() + "/c.xml", doc);
    std::string lint;
    RunCommand("xmllint --nonet --exc-c14n " + Quote(Dir() + "/c.xml"), &lint);
    result.reset(impl_->CanonicalXML(Wide(doc).c_str(),
                                     L"http://www.w3.org/2001/10/xml-exc-c14n#WithComments"));
    ASSERT_TRUE(result->IsSuccess());
    EXPECT_EQ(Narrow(result->GetString("data")), lint);
    // An empty method answers the document as it came.
    result.reset(impl_->CanonicalXML(Wide(doc).c_str(), L""));
    EXPECT_EQ(Narrow(result->GetString("data")), doc);

    const struct {
        const wchar_t* xml;
        const wchar_t* method;
        const char* message;
    } failures[] = {
        {L"", nullptr, "canonicalXML error: Ошибка приведения XML к каноническому виду C14N"},
        {L"<a/>", L"urn:unknown", "Неизвестный метод приведения XML к каноническому виду C14N"},
        {L"<a><b></a>", nullptr, "[Ошибка приведения XML к каноническому виду C14N]"},
    };
    for (const auto& f : failures) {
        result.reset(impl_->CanonicalXML(f.xml, f.method));
        EXPECT_FALSE(result->IsSuccess());
        EXPECT_NE(Narrow8(result->GetString("message")).find(f.message), std::string::npos)
            << Narrow8(result->GetString("message"));
        EXPECT_EQ(result->GetString("data"), L"");
    }
}

// The tree-based signer: digest over the referenced element without Signature elements, value
// over the exclusive canonical SignedInfo, as it stands.
TEST_F(VellocXmlTest, SignXmlC14VerifiesWithOpenssl) {
    const struct {
        const char* document;
        const char* attrName;
        const char* attrValue;
        const char* signId;
        const char* reference;
        const char* signedInfo;
    } cases[] = {
        {"<doc xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><a Id=\"doc1\">one</a><b>two</b>"
         "</doc>",
         "Id", "doc1", "sig1", "(//. | //@* | //namespace::*)[ancestor-or-self::*[@Id='doc1']]",
         "(//. | //@* | //namespace::*)[ancestor-or-self::dsig:SignedInfo]"},
        // No XMLDSig declaration on the root: the Signature declares it as its default.
        {"<doc>\n  <a>one</a>\n  <b>два</b>\n</doc>", "", "", "", "(//. | //@* | //namespace::*)",
         "(//. | //@* | //namespace::*)[ancestor-or-self::dsig:SignedInfo]"},
        // The marker element gives the place.
        {"<doc><a ID=\"x1\">one</a><slot><XPath/></slot></doc>", "ID", "x1", "s",
         "(//. | //@* | //namespace::*)[ancestor-or-self::*[@ID='x1']]",
         "(//. | //@* | //namespace::*)[ancestor-or-self::dsig:SignedInfo]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        std::unique_ptr<CResultObject> result(
            impl_->SignXmlC14(c.document, kEe2001, c.attrName, c.attrValue, c.signId));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        EXPECT_EQ(Narrow8(result->GetString("message")), "Xml DSign signed successfully");
        const std::string body = Narrow(result->GetString("body"));
        EXPECT_TRUE(IsLineForm(body));
        std::string document;
        ASSERT_TRUE(Unbase64(body, document));

        const std::string reference = ExclusiveC14N(document, c.reference, true);
        EXPECT_EQ(Between(document, "DigestValue>", "</"), OpensslDigest(reference, "-md_gost94"))
            << reference;
        const std::string signedInfo = ExclusiveC14N(document, c.signedInfo, false);
        std::string value;
        ASSERT_TRUE(Unbase64(Between(document, "SignatureValue>", "</"), value));
        std::string log;
        EXPECT_TRUE(OpensslVerifies(signedInfo, value, "ee2001", "-md_gost94", &log))
            << log << signedInfo;
        EXPECT_EQ(document.find("<XPath"), std::string::npos);
    }
}

// In a WS-Security header the key is named by a reference to the certificate's token, the
// serial number in hexadecimal as the certificate writes it.
TEST_F(VellocXmlTest, SignXmlC14NamesTheTokenOfAWsSecurityHeader) {
    const char* document =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><s:Header><wsse:Security><XPath/>"
        "</wsse:Security></s:Header><s:Body Id=\"body\">one</s:Body></s:Envelope>";
    std::unique_ptr<CResultObject> result(
        impl_->SignXmlC14(document, kEe2001, "Id", "body", "sig"));
    ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
    std::string signedDocument;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), signedDocument));
    std::string serial;
    RunCommand("openssl x509 -noout -serial -in " + Quote(TestPki::Get().Pem("ee2001")), &serial);
    serial = serial.substr(serial.find('=') + 1);
    serial = serial.substr(0, serial.find_first_of("\r\n"));
    for (char& c : serial)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!serial.empty() && std::strchr("89abcdef", serial[0]) != nullptr)
        serial = "00" + serial;  // the integer's sign byte, as CryptoAPI keeps it
    EXPECT_NE(signedDocument.find("<wsse:SecurityTokenReference><wsse:Reference URI=\"#certId-" +
                                  serial + "\""),
              std::string::npos)
        << serial << "\n"
        << signedDocument;
    EXPECT_EQ(signedDocument.find("X509Certificate"), std::string::npos);
}

TEST_F(VellocXmlTest, SignXmlC14Refusals) {
    const struct {
        const char* document;
        const char* attrName;
        const char* attrValue;
        const char* signId;
        const char* message;
    } cases[] = {
        {"<d Id='a'/>", "Id", "a' or '1'='1", "",
         "Error: injection find in digest content identificator value."},
        {"<d Id='a'/>", "I'd", "a", "",
         "Error: injection find in digest content identificator attribute name."},
        {"<d Id='a'/>", "Id or 1=1", "a", "",
         "Error: injection find in digest content identificator attribute name."},
        {"<d Id='a'/>", "Id]|//*[@x", "a", "",
         "Error: injection find in digest content identificator attribute name."},
        {"<d Id='a'/>", "Id", "a", "x'y", "Error: injection find in sign identificator value."},
        {"<d><e></d>", "", "", "", "Error: unable to parse XML."},
        {"<d xmlns='http://www.w3.org/2000/09/xmldsig#'/>", "", "", "",
         "XMLDsig namespace is default namespace."},
        {"<d xmlns:ds='urn:other'/>", "", "", "", "XMLDsig namespace is not found."},
        {"<d><XPath/><XPath/></d>", "", "", "", "Error: to many xpath."},
        {"<d "
         "xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:Signature><ds:SignedInfo/></"
         "ds:Signature></d>",
         "", "", "",
         "The identifier for the new signature is not specified, but the document has one or "
         "more."},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CResultObject> result(
            impl_->SignXmlC14(c.document, kEe2001, c.attrName, c.attrValue, c.signId));
        EXPECT_FALSE(result->IsSuccess());
        EXPECT_EQ(Narrow8(result->GetString("message")), c.message) << c.document;
    }
    std::unique_ptr<CResultObject> result(impl_->SignXmlC14("<d/>", 999, "", "", ""));
    EXPECT_EQ(
        Narrow8(result->GetString("message")).find("signXmlDsig error: Ошибка выбора сертификата"),
        0u);
}

// Hostile documents get the operations' errors: nothing read from outside, no hang, no crash.
TEST_F(VellocXmlTest, HostileDocuments) {
    const std::string secret = Dir() + "/secret.txt";
    WriteFile(secret, "TOP-SECRET");
    std::string laughs = "<!DOCTYPE l [<!ENTITY l0 'ha'>";
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><l Id='a'>&l10;</l>";
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    const std::string xxe =
        "<!DOCTYPE x [<!ENTITY e SYSTEM 'file://" + secret + "'>]><x Id='a'>&e;</x>";
    for (const std::string& doc : {laughs, deep}) {
        std::unique_ptr<CResultObject> result(
            impl_->CanonicalXML(Wide(Base64(doc)).c_str(), nullptr));
        EXPECT_FALSE(result->IsSuccess());
        result.reset(impl_->SignXML(kEe256, Wide(Base64(doc)).c_str(), kExcC14N, 2, 0));
        EXPECT_FALSE(result->IsSuccess());
        result.reset(impl_->SignXmlC14(doc.c_str(), kEe2001, "Id", "a", "s"));
        EXPECT_FALSE(result->IsSuccess());
    }
    std::unique_ptr<CResultObject> result(impl_->CanonicalXML(Wide(Base64(xxe)).c_str(), nullptr));
    EXPECT_EQ(Narrow(result->GetString("data")).find("VE9QLVNFQ1JFVA"), std::string::npos);
    result.reset(impl_->SignXmlC14(xxe.c_str(), kEe2001, "Id", "a", "s"));
    std::string body;
    Unbase64(Narrow(result->GetString("body")), body);
    EXPECT_EQ(body.find("TOP-SECRET"), std::string::npos);
    // Malformed UTF-8 and UTF-16, truncated.
    for (const std::string& doc :
         {std::string("<a>\xC3\x28</a>"), std::string("\xFF\xFE<\0\x00\xD8", 6),
          std::string("<a><b>cut")}) {
        result.reset(impl_->CanonicalXML(Wide(Base64(doc)).c_str(), nullptr));
        EXPECT_FALSE(result->IsSuccess());
    }
}

}  // namespace
