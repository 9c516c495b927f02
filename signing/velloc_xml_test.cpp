// SPDX-License-Identifier: GPL-3.0-or-later
// The XML operations, checked outside the system: canonical forms by xmllint and libxml2's own
// C14N, digests by openssl dgst, signature values by openssl dgst -verify with the
// certificate's public key.
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_dsig_xpath_test_util.h"
#include "formats/xml/xml_tree.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/codepage.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

// Key indexes as SignXML and SignXmlC14 take them; they also index kKeyNames and kKeyDigests, so
// the three lists must keep this order: 0 pairs ee2001 with -md_gost94, 1 pairs ee256 with
// -md_gost12_256, 2 pairs ee512 with -md_gost12_512.
constexpr int kEe2001 = 0;
constexpr int kEe256 = 1;
constexpr int kEe512 = 2;
// Names under which TestPki::Get().Pem finds each key's certificate; OpensslVerifies and
// CertificateBase64 pass them on unchanged.
const char* const kKeyNames[] = {"ee2001", "ee256", "ee512"};
// The openssl dgst option for the hash each key signs with. It is used to verify signature values;
// SignXML's DigestValue is checked with -md_gost94 whatever the key.
const char* const kKeyDigests[] = {"-md_gost94", "-md_gost12_256", "-md_gost12_512"};
// Exclusive C14N without comments, the method most requests here name; ExclusiveC14N below is
// libxml2's counterpart of it.
const wchar_t kExcC14N[] = L"http://www.w3.org/2001/10/xml-exc-c14n#";
// What a whole document answered in windows-1251 begins with.
const std::string kDeclared1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";

// Carries its own Id, so the signer references "#doc1" and generates none. xmlns:p is declared on
// the root but used only by p:item, so exclusive C14N moves it down to p:item. The &amp; and
// <empty/> exercise escaping and the expansion of empty elements.
const char kDocument[] =
    "<doc Id=\"doc1\" xmlns:p=\"urn:p\">\n  <p:item n=\"1\">one &amp; two</p:item>\n"
    "  <empty/>\n</doc>";

// UTF-8 form of a wide text. Messages are compared through it because they hold Cyrillic, which a
// plain narrowing would not keep.
std::string Narrow8(const std::wstring& text) {
    return StdWideToAnsi(text, CP_UTF8);
}

// Two passes of MultiByteToWideChar: the first, with no buffer, returns the count of UTF-16 units;
// the second fills exactly that many. An empty input gives n = 0 and an empty string.
std::wstring Utf16Of(const std::string& utf8) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // The length is given explicitly, so no terminating NUL is counted and the string needs no
    // trimming.
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Removes every XMLDSig Signature element (the prefix dsig registered in the context).
void DropSignatures(xmlXPathContextPtr context) {
    // The dsig prefix resolves only because the caller has registered it in the context; otherwise
    // the expression selects nothing.
    xmlXPathObjectPtr signatures = xmlXPathEvalExpression(BAD_CAST "//dsig:Signature", context);
    for (int i = 0; signatures->nodesetval && i < signatures->nodesetval->nodeNr; ++i) {
        // The node is unlinked before it is freed, so the tree does not keep a pointer to freed
        // memory while later nodes of the set are handled.
        xmlUnlinkNode(signatures->nodesetval->nodeTab[i]);
        xmlFreeNode(signatures->nodesetval->nodeTab[i]);
    }
    xmlXPathFreeObject(signatures);
}

// libxml2's exclusive C14N, without comments, of the nodes the expression selects, in the
// document as written (every Signature element first removed: the enveloped transform).
std::string ExclusiveC14N(const std::string& document, const std::string& expression,
                          bool dropSignatures) {
    // XML_PARSE_NONET forbids network access. Without XML_PARSE_NOENT, references to the document
    // type's entities stay in the tree as references.
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    // A marker that equals no canonical text, so a comparison against it fails and shows the
    // reason.
    if (doc == nullptr)
        return "<unparsable>";
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(context, BAD_CAST "dsig", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
    if (dropSignatures)
        DropSignatures(context);
    // With "(//. | //@* | //namespace::*)" the set holds every node, which is the XPath form of
    // the whole document; a predicate such as [ancestor-or-self::dsig:SignedInfo] narrows it to
    // one subtree.
    xmlXPathObjectPtr set = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
    xmlChar* text = nullptr;
    // Exclusive 1.0 with no inclusive prefixes and comments off (the 0). The call returns the
    // output length, or a negative value on failure.
    int n = xmlC14NDocDumpMemory(doc, set->nodesetval, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &text);
    std::string out = n >= 0 && text ? std::string(reinterpret_cast<char*>(text), n) : "<failed>";
    xmlFree(text);
    xmlXPathFreeObject(set);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return out;
}

// libxml2's exclusive C14N of the whole document, entities replaced; optionally without its
// Signature elements and without the root's Id (the one the signer generated).
std::string Canonical(const std::string& document, bool dropSignatures, bool dropRootId) {
    // XML_PARSE_NOENT replaces entities by their text, so documents declaring entities compare by
    // what they expand to, as the signed tree holds them.
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOENT);
    if (doc == nullptr)
        return "<unparsable>";
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(context, BAD_CAST "dsig", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
    if (dropSignatures)
        DropSignatures(context);
    // A generated Id exists only in the signed copy; removing it from the root lets that copy
    // compare equal to the original document.
    if (dropRootId)
        xmlUnsetProp(xmlDocGetRootElement(doc), BAD_CAST "Id");
    // The context served only for removing Signatures; the dump below takes the whole document and
    // no node set.
    xmlXPathFreeContext(context);
    xmlChar* text = nullptr;
    // A null node set makes libxml2 canonicalise the whole document.
    int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &text);
    std::string out = n >= 0 && text ? std::string(reinterpret_cast<char*>(text), n) : "<failed>";
    xmlFree(text);
    xmlFreeDoc(doc);
    return out;
}

// A libxml2 attribute of the first element with that name, or "<none>".
std::string AttributeOf(const std::string& document, const char* element, const char* name) {
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    if (doc == nullptr)
        return "<unparsable>";
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    // local-name() matches the element whatever its prefix. string() of an empty node set is "",
    // so a missing element or attribute yields an empty string, which the checks for absent
    // Injected attributes rely on.
    const std::string expression =
        "string((//*[local-name()='" + std::string(element) + "'])[1]/@" + name + ")";
    xmlXPathObjectPtr value = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
    // An evaluation that fails gives a null object and is answered as an empty string as well.
    std::string out = value && value->stringval ? reinterpret_cast<char*>(value->stringval) : "";
    xmlXPathFreeObject(value);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return out;
}

// Counts elements of a local name in any namespace; -1 when the document does not parse, so a
// check for 1 or 0 fails on broken output.
int CountElements(const std::string& document, const char* localName) {
    xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    if (doc == nullptr)
        return -1;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    const std::string expression = "count(//*[local-name()='" + std::string(localName) + "'])";
    xmlXPathObjectPtr value = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
    // XPath count() yields a double, truncated here to int.
    const int n = value ? static_cast<int>(value->floatval) : -1;
    xmlXPathFreeObject(value);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return n;
}

// VellocTest supplies impl_ (the service), log_ and root_ (a temporary directory).
class VellocXmlTest : public VellocTest {
protected:
    // Every openssl helper below writes fixed file names in this directory, so each call
    // overwrites the files of the one before; calls must stay sequential.
    std::string Dir() { return root_.tmp(); }

    // The log's text with every line written: the service and the log closed.
    std::string ClosedLogText() {
        // The file name is read while the log still exists. The service and then the log are
        // released so that every line has been written before the file is read; afterwards impl_
        // and log_ are gone, so this must be a test's last use of either.
        const std::string file = log_->GetFileName();
        impl_.reset();
        log_.reset();
        return ReadFile(file);
    }

    // The data goes through a file to openssl dgst with the GOST engine, binary output. The hash
    // comes back in Base64 so that it compares directly with a DigestValue's text.
    std::string OpensslDigest(const std::string& data, const char* md) {
        WriteFile(Dir() + "/digest.in", data);
        std::string out;
        RunJoined("openssl dgst -engine gost " + std::string(md) + " -binary -out " +
                  Quote(Dir() + "/digest.out") + " " + Quote(Dir() + "/digest.in"));
        return Base64(ReadFile(Dir() + "/digest.out"));
    }

    // openssl dgst -verify of the signature bytes over the data with the certificate's key.
    bool OpensslVerifies(const std::string& data, const std::string& signature, const char* key,
                         const char* md, std::string* log) {
        // The certificate's public key is extracted to a PEM file first, because dgst -verify
        // takes a key and not a certificate.
        const std::string pub = Dir() + "/pub.pem";
        RunJoined("openssl x509 -engine gost -pubkey -noout -in " + Quote(TestPki::Get().Pem(key)) +
                  " > " + Quote(pub));
        WriteFile(Dir() + "/data.bin", data);
        WriteFile(Dir() + "/sig.bin", signature);
        // True only when openssl exits with 0, meaning the signature verified; its output goes to
        // log so that a failure can show it.
        return RunJoined("openssl dgst -engine gost " + std::string(md) + " -verify " + Quote(pub) +
                             " -signature " + Quote(Dir() + "/sig.bin") + " " +
                             Quote(Dir() + "/data.bin"),
                         log) == 0;
    }

    // DER bytes in Base64: the form an X509Certificate element holds, so it compares as text.
    std::string CertificateBase64(const char* key) {
        std::string der;
        RunJoined("openssl x509 -in " + Quote(TestPki::Get().Pem(key)) + " -outform DER", &der);
        return Base64(der);
    }
};

// Every attachment variant with every key: the digest is the GOST R 34.11-94 hash of the
// canonical document (for the enveloped variant, of the signed document without its
// Signature), and the value verifies, once reversed, over the filled SignedInfo text.
TEST_F(VellocXmlTest, SignXmlVariantsVerifyWithOpenssl) {
    // Computed once, because the digest covers the document alone; the same canonical text is
    // expected for every key and every variant.
    const std::string canonical = ExclusiveC14N(kDocument, "(//. | //@* | //namespace::*)", false);
    for (int key : {kEe2001, kEe256, kEe512}) {
        for (int variant : {1, 2, 3}) {
            SCOPED_TRACE(std::string(kKeyNames[key]) + " variant " + std::to_string(variant));
            // A Base64 input, so data and signature come back in Base64 and are decoded before the
            // checks.
            const std::wstring input = Wide(Base64(kDocument));
            std::unique_ptr<CResultObject> result(
                impl_->SignXML(key, input.c_str(), kExcC14N, variant, 1));
            ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
            std::string data;
            std::string signature;
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), data));
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("signature")), signature));

            // Variant 2 (enveloped) answers the document with the Signature inside it, so the
            // Signature is removed and the rest canonicalised before the comparison; variants 1
            // and 3 answer the canonical text itself.
            const std::string covered =
                variant == 2 ? ExclusiveC14N(data, "(//. | //@* | //namespace::*)", true) : data;
            EXPECT_EQ(covered, canonical);
            // The Reference is hashed with GOST R 34.11-94 for every key, so -md_gost94 is used
            // here, not kKeyDigests[key].
            EXPECT_EQ(Between(signature, "<ds:DigestValue>", "</ds:DigestValue>"),
                      OpensslDigest(canonical, "-md_gost94"));
            // The document's own Id "doc1" is reused as the Reference's target; no Id is
            // generated.
            EXPECT_NE(signature.find("<ds:Reference URI=\"#doc1\">"), std::string::npos);
            EXPECT_NE(signature.find("Id=\"doc1\">"), std::string::npos);
            EXPECT_EQ(Between(signature, "<ds:X509Certificate>", "</ds:X509Certificate>"),
                      CertificateBase64(kKeyNames[key]));

            // The signed text is SignedInfo exactly as written in the answer, with the two spaces
            // that precede it in the template. It is not canonicalised, so a change of one byte of
            // that spacing changes what must verify.
            const std::string signedInfo =
                "  <ds:SignedInfo>" + Between(signature, "<ds:SignedInfo>", "</ds:SignedInfo>") +
                "</ds:SignedInfo>";
            std::string value;
            ASSERT_TRUE(
                Unbase64(Between(signature, "<ds:SignatureValue>", "</ds:SignatureValue>"), value));
            // SignXML's value is stored in the reverse byte order of what openssl dgst -verify
            // expects; SignXmlC14's values further down verify without reversal.
            std::string reversed(value.rbegin(), value.rend());
            std::string log;
            EXPECT_TRUE(
                OpensslVerifies(signedInfo, reversed, kKeyNames[key], kKeyDigests[key], &log))
                << log;

            const std::string object = Between(signature, "<ds:Object>", "</ds:Object>");
            const size_t transform = signature.find("xmldsig#enveloped-signature");
            // Enveloped: data and signature are the same document, and the enveloped-signature
            // transform must come before the exclusive C14N transform.
            if (variant == 2) {
                EXPECT_EQ(data, signature);
                EXPECT_LT(
                    transform,
                    signature.find(
                        "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">"));
                // "</ds:Signature>" is 15 characters and "</doc>" is 6, so 21: the Signature is
                // the root's last child and nothing follows it.
                EXPECT_EQ(signature.rfind("</ds:Signature></doc>"), signature.size() - 21);
            } else {
                EXPECT_EQ(transform, std::string::npos);
                // No enveloped transform outside variant 2. Variant 3 (enveloping) carries the
                // canonical document in ds:Object; variant 1 leaves that Object empty.
                EXPECT_EQ(object, variant == 3 ? canonical : "");
            }
        }
    }
}

TEST_F(VellocXmlTest, SignXmlGeneratesIdAndKeepsTheInputForm) {
    // Markup in, markup out; no Id: a fresh one of 36 characters.
    const std::wstring markup = L"<r><v>1</v></r>";
    // Markup given as wide text, so the answer is plain text and is read without decoding.
    std::unique_ptr<CResultObject> result(impl_->SignXML(kEe256, markup.c_str(), L"", 1, 0));
    ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
    const std::string signature = Narrow(result->GetString("signature"));
    std::smatch m;
    // Eight, four, four, four and twelve lowercase hex digits with four hyphens: 32 + 4 = 36
    // characters.
    ASSERT_TRUE(std::regex_search(
        signature, m,
        std::regex("URI=\"#([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\"")));
    const std::string id = m[1];
    // The Signature's own Id is the same value under the "xmldsig-" prefix.
    EXPECT_NE(signature.find("Id=\"xmldsig-" + id + "\""), std::string::npos);
    // An empty method canonicalises nothing: the digest covers the tree written with its Id.
    const std::string data = Narrow(result->GetString("data"));
    // The generated Id is written as the root's first attribute. With no canonicalisation, the
    // bytes hashed are exactly the answered data.
    EXPECT_EQ(data, "<r Id=\"" + id + "\"><v>1</v></r>");
    EXPECT_EQ(Between(signature, "<ds:DigestValue>", "</ds:DigestValue>"),
              OpensslDigest(data, "-md_gost94"));

    // windows-1251 in, windows-1251 out.
    const std::string cp1251 =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r Id=\"x\">\xC6</r>";
    // A windows-1251 document given in Base64.
    result.reset(impl_->SignXML(kEe256, Wide(Base64(cp1251)).c_str(), kExcC14N, 1, 0));
    ASSERT_TRUE(result->IsSuccess());
    std::string bytes;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), bytes));
    // The input's declaration had no newline after it, yet the answer begins with kDeclared1251:
    // the canonical text loses the declaration and the service adds its own.
    EXPECT_EQ(bytes, kDeclared1251 + "<r Id=\"x\">\xC6</r>");
}

// With tracing on, the log shows what SignXML digests and signs, the tree's way (markup) and
// the bytes' way (Base64): the canonical text whose hash is the DigestValue, and the SignedInfo
// that carries it.
TEST_F(VellocXmlTest, TraceShowsTheBytesDigestedAndSigned) {
    // Tracing on: SignedBytesTrace builds its trace only while the log traces.
    log_->m_trace = 1;
    const std::string doc = "<r Id=\"t\"><v>1</v></r>";
    // The document is already in exclusive canonical form, so the digested text equals it. Its
    // length is 10 + 8 + 4 = 22 bytes (<r Id="t">, <v>1</v>, </r>), the count the log line states.
    const std::string digest = OpensslDigest(doc, "-md_gost94");
    // One request as markup (the tree's way) and one as Base64 (the bytes' way); both must trace
    // the same texts.
    for (const std::wstring& input : {Wide(doc), Wide(Base64(doc))}) {
        std::unique_ptr<CResultObject> result(
            impl_->SignXML(kEe256, input.c_str(), kExcC14N, 1, 0));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
    }
    const std::string text = ClosedLogText();
    // The literal goes through CStringA, that is through the ANSI code page, so that it matches
    // the bytes of the log file.
    const std::string digested =
        CStringA(L"Хэшируемый канонический текст (22 байт): ").GetString() + doc;
    const std::string signedInfo = CStringA(L"Подписываемый текст SignedInfo (").GetString();
    size_t at = 0;
    // at only moves forward, so the two requests must appear in order: each digested text, then
    // the SignedInfo line after it.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        at = text.find(digested, at);
        ASSERT_NE(at, std::string::npos) << text;
        at = text.find(signedInfo, at);
        ASSERT_NE(at, std::string::npos) << text;
        // For the second request end is npos and substr runs to the end of the log. The
        // DigestValue must lie between the SignedInfo line and the next digested text, so it
        // belongs to this request.
        const size_t end = text.find(digested, at);
        EXPECT_NE(text.substr(at, end - at).find("<ds:DigestValue>" + digest + "</ds:DigestValue>"),
                  std::string::npos)
            << text.substr(at);
    }
}

// The XMLDSig signers trace the same two texts: the canonical bytes of the Reference, and the
// canonical SignedInfo that holds their digest and that the SignatureValue covers.
TEST_F(VellocXmlTest, TraceShowsWhatTheXmlDsigSignersDigestAndSign) {
    const std::string doc = "<r Id=\"t\"><v>1</v></r>";
    // Each row signs the same document by its own entry; body names the answer's key where the
    // Base64 signed document lies.
    const struct {
        const char* name;
        std::function<CResultObject*(CVellocImpl&)> sign;
        const char* body;  // the answer's key of the signed document (Base64)
    } signers[] = {
        {"SignXmlC14",
         [&](CVellocImpl& s) { return s.SignXmlC14(doc.c_str(), kEe2001, "", "", ""); }, "body"},
        {"SignXmlStandard",
         [&](CVellocImpl& s) {
             // Enveloped variant 2, so the answer's signature holds the whole signed document
             // whose SignedInfo is recomputed below.
             return s.SignXmlStandard(kEe256, Wide(Base64(doc)).c_str(), kExcC14N, 2, nullptr,
                                      nullptr);
         },
         "signature"},
    };
    // Tracing goes on only after the table is built, so only the two signing calls are traced.
    log_->m_trace = 1;
    std::vector<std::string> documents;
    for (const auto& signer : signers) {
        std::unique_ptr<CResultObject> result(signer.sign(*impl_));
        ASSERT_TRUE(result->IsSuccess()) << signer.name << Narrow8(result->GetString("message"));
        documents.emplace_back();
        // The signed documents are kept so that the expected SignedInfo trace can be computed from
        // each after the log is closed.
        ASSERT_TRUE(Unbase64(Narrow(result->GetString(signer.body)), documents.back()));
    }
    const std::string text = ClosedLogText();
    const std::string digested =
        CStringA(L"Хэшируемый канонический текст (22 байт): ").GetString() + doc;
    size_t at = 0;
    for (size_t i = 0; i < documents.size(); ++i) {
        SCOPED_TRACE(signers[i].name);
        at = text.find(digested, at);
        ASSERT_NE(at, std::string::npos) << text;
        // The expected trace is libxml2's exclusive C14N of the SignedInfo subtree of the signed
        // document; the line states its byte count through %zu.
        const std::string signedInfo = ExclusiveC14N(
            documents[i], "(//. | //@* | //namespace::*)[ancestor-or-self::dsig:SignedInfo]",
            false);
        // The search resumes at the digested text of this signer, so each signer's SignedInfo must
        // follow its own digested text.
        at = text.find(
            FormatStdString(CStringA(L"Подписываемый текст SignedInfo (%zu байт): ").GetString(),
                            signedInfo.size()) +
                signedInfo,
            at);
        ASSERT_NE(at, std::string::npos) << signedInfo << "\n" << text;
    }
}

TEST_F(VellocXmlTest, SignXmlFailures) {
    // detail, when given, is a text that must occur somewhere in the message after its prefix.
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
        // Variant 1 with each case; index 999 names no certificate.
        std::unique_ptr<CResultObject> result(impl_->SignXML(c.index, c.xml, c.method, 1, 0));
        EXPECT_FALSE(result->IsSuccess());
        const std::string message = Narrow8(result->GetString("message"));
        // find(...) == 0 means the message begins with the operation's prefix: the certificate
        // prefix for index 999, the signature-building prefix for everything else.
        EXPECT_EQ(message.find(c.index == 999 ? "signXML error: Ошибка выбора сертификата"
                                              : "signXML error: Ошибка формирования XML подписи"),
                  0u)
            << message;
        if (c.detail != nullptr) {
            EXPECT_NE(message.find(c.detail), std::string::npos) << message;
        }
        // A failure answers neither data nor signature.
        EXPECT_EQ(result->GetString("data"), L"");
        EXPECT_EQ(result->GetString("signature"), L"");
    }
}

TEST_F(VellocXmlTest, CanonicalXmlForms) {
    // A declaration, a doubled space, single quotes, a namespace declared after an attribute, a
    // comment and an empty element: every one of them changes under C14N.
    const std::string doc = "<?xml version=\"1.0\"?><a  b='1' xmlns:u=\"urn:u\"><!--c--><x/></a>";
    // No method: C14N 1.0 without comments; Base64 in, Base64 out.
    std::unique_ptr<CResultObject> result(impl_->CanonicalXML(Wide(Base64(doc)).c_str(), nullptr));
    ASSERT_TRUE(result->IsSuccess());
    std::string bytes;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), bytes));
    // The declaration and the comment are gone, the namespace declaration precedes the attribute,
    // quotes are doubled, the extra space is dropped and <x/> becomes <x></x>.
    EXPECT_EQ(bytes, "<a xmlns:u=\"urn:u\" b=\"1\"><x></x></a>");
    // Markup with comments kept, compared with xmllint.
    WriteFile(Dir() + "/c.xml", doc);
    std::string lint;
    // xmllint's exclusive canonical form of the same file is the expected answer for the
    // WithComments method.
    RunJoined("xmllint --nonet --exc-c14n " + Quote(Dir() + "/c.xml"), &lint);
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

// The canonical forms made from the document's bytes answer what the document's text gives,
// through both entries (a wide text, a request's 8-bit view), for every byte form and for the
// inputs that fail.
TEST_F(VellocXmlTest, CanonicalXmlFromBytesAnswersAsFromText) {
    // One document with a DOCTYPE that adds a defaulted attribute and an entity, a comment, UTF-8
    // Cyrillic and CDATA, so the byte and text readings are compared where they most easily
    // differ.
    const std::string body =
        "<!DOCTYPE r [<!ATTLIST r d CDATA 'def'><!ENTITY e 'ent'>]>\n"
        "<r xmlns:u=\"urn:u\"  a='1'><!--c-->&e; \xD0\x96\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C"
        "<u:x/><![CDATA[a < b]]></r>";
    const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body;
    // UTF-16 little- and big-endian with their byte-order marks, built from ASCII one byte at a
    // time: each character gets a zero byte after it (LE) or before it (BE).
    std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF";
    for (unsigned char c : std::string("<a b='1'>x<!--c--></a>")) {
        utf16le += {static_cast<char>(c), '\0'};
        utf16be += {'\0', static_cast<char>(c)};
    }
    // windows-1251 bytes of "Жизнь" under a declaration that names them.
    const std::string cp1251 =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>\xC6\xE8\xE7\xED\xFC</r>";
    // 300 nested elements.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<a>";
    for (int i = 0; i < 300; ++i)
        deep += "</a>";
    // Base64 of every byte form, empty and undecodable input, raw markup with and without leading
    // space, broken markup and 8-bit texts that are not UTF-8: each entry must agree with the text
    // path, failures included.
    const std::string inputs[] = {
        Base64(utf8),
        Base64("\xEF\xBB\xBF" + utf8),
        Base64(utf16le),
        Base64(utf16be),
        Base64(cp1251),
        Base64("<a>\xC3\x28</a>"),
        Base64(deep),
        Base64(""),
        "@@@",
        "  ",
        "<a  b='1'><!--c--><x/></a>",
        "  <a><b></a>",
        "<?xml version=\"1.0\"?>" + body,
        // A no-break space before the markup, a NUL that ends the text, bytes that are no UTF-8.
        "\xA0<a>\xD0\x96</a>",
        std::string("<a/>\0<b>", 8),
        "\xC6\xE8<a/>",
    };
    const wchar_t* methods[] = {nullptr, L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
                                L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
                                L"http://www.w3.org/2006/12/xml-c14n11#WithComments",
                                L"http://www.w3.org/2001/10/xml-exc-c14n#"};
    for (const std::string& input : inputs) {
        for (const wchar_t* method : methods) {
            // What the text gives: the document decoded, canonicalised, encoded back.
            CStringW text;
            // A request's text is in the ANSI code page.
            const std::wstring wideInput = StdAnsiToWide(input);
            // DecodeXMLInput gives the text and a code: the low 16 bits are 4 for windows-1251 and
            // 3 for UTF-8 in what follows, bit 0x10000 marks a Base64 input, and kXmlMarkupAsText
            // marks markup answered as text.
            const int encoding = DecodeXMLInput(-1, text, wideInput.c_str());
            // A null method means mode 1, the mode CanonicalXML is expected to use by default.
            const DWORD mode = method == nullptr ? 1 : C14NMethodToMode(method);
            CSCLXMLNodeMap map;
            CStringW canonical;
            // Success needs a non-empty text and CanonicalizeXML returning 0.
            const bool ok = !text.IsEmpty() && CanonicalizeXML(text, canonical, mode, map) == 0;
            std::wstring expected;
            // Markup answered as text: the canonical wide text itself is the expected data.
            if (ok && (encoding & kXmlMarkupAsText)) {
                expected.assign(canonical.GetString(), canonical.GetLength());
            } else if (ok) {
                DWORD size = 0;
                std::unique_ptr<BYTE[]> bytes(
                    EncodeXMLBytes(&size, canonical, (encoding & 0xFFFF) == 4 ? 4 : 3));
                std::string raw(reinterpret_cast<const char*>(bytes.get()), size);
                // A document answered in windows-1251 says so.
                if ((encoding & 0xFFFF) == 4)
                    raw = kDeclared1251 + raw;
                // A Base64 input answers Base64 of the bytes; markup answers the bytes widened
                // through the ANSI code page. For cp1251: code 4 with the Base64 bit set gives
                // Base64(kDeclared1251 + canonical bytes).
                expected = encoding & 0x10000 ? Wide(Base64(raw)) : StdAnsiToWide(raw);
            }
            const std::string label = input.substr(0, 40) + " / " +
                                      (method != nullptr ? Narrow(method) : std::string("null"));
            // Three entries must agree: a wide text, a read-only 8-bit view, and a writable view
            // decoded over itself.
            std::unique_ptr<CResultObject> wide(impl_->CanonicalXML(wideInput.c_str(), method));
            EXPECT_EQ(wide->IsSuccess(), ok) << label;
            EXPECT_EQ(wide->GetString("data"), expected) << label;
            std::unique_ptr<CResultObject> view(
                impl_->CanonicalXML(CBase64Text(input.data(), input.size()), method));
            EXPECT_EQ(view->IsSuccess(), ok) << label;
            EXPECT_EQ(view->GetString("data"), expected) << label;
            EXPECT_EQ(view->GetString("message"), wide->GetString("message")) << label;
            // As the host hands on a request's text: decoded over itself.
            std::string request = input;
            std::unique_ptr<CResultObject> over(
                impl_->CanonicalXML(CBase64Text::Writable(request.data(), request.size()), method));
            // The writable view must give the very same result, written out whole, as the
            // read-only one.
            EXPECT_EQ(over->ToText(), view->ToText()) << label;
        }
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
        // An exact success message, not only a success flag.
        EXPECT_EQ(Narrow8(result->GetString("message")), "Xml DSign signed successfully");
        const std::string body = Narrow(result->GetString("body"));
        EXPECT_TRUE(IsLineForm(body));
        std::string document;
        ASSERT_TRUE(Unbase64(body, document));

        // The Reference's expression evaluated over the signed document with every Signature
        // removed: the enveloped transform, as a verifier applies it.
        const std::string reference = ExclusiveC14N(document, c.reference, true);
        EXPECT_EQ(Between(document, "DigestValue>", "</"), OpensslDigest(reference, "-md_gost94"))
            << reference;
        const std::string signedInfo = ExclusiveC14N(document, c.signedInfo, false);
        std::string value;
        ASSERT_TRUE(Unbase64(Between(document, "SignatureValue>", "</"), value));
        std::string log;
        // ee2001 signs with GOST R 34.11-94; the value is checked as it stands, with no byte
        // reversal.
        EXPECT_TRUE(OpensslVerifies(signedInfo, value, "ee2001", "-md_gost94", &log))
            << log << signedInfo;
        // The marker element is consumed: the Signature takes its place.
        EXPECT_EQ(document.find("<XPath"), std::string::npos);
    }
}

// In a WS-Security header the key is named by a reference to the certificate's token, the
// serial number in hexadecimal as the certificate writes it.
TEST_F(VellocXmlTest, SignXmlC14NamesTheTokenOfAWsSecurityHeader) {
    // The Signature goes into wsse:Security, where the marker stands; the signed element is the
    // SOAP Body with Id "body".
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
    RunJoined("openssl x509 -noout -serial -in " + Quote(TestPki::Get().Pem("ee2001")), &serial);
    // openssl prints "serial=<hex>"; the text after '=' up to the line end is kept.
    serial = serial.substr(serial.find('=') + 1);
    serial = serial.substr(0, serial.find_first_of("\r\n"));
    // Lower case, because the expected Reference URI spells the serial in lower case.
    for (char& c : serial)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For example 8A1F becomes 8a1f, then 008a1f; 7A1F stays 7a1f.
    if (!serial.empty() && std::strchr("89abcdef", serial[0]) != nullptr)
        serial = "00" + serial;  // the integer's sign byte, as CryptoAPI keeps it
    EXPECT_NE(signedDocument.find("<wsse:SecurityTokenReference><wsse:Reference URI=\"#certId-" +
                                  serial + "\""),
              std::string::npos)
        << serial << "\n"
        << signedDocument;
    // In this form the key is named only through the token reference; no certificate is embedded.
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
    // An index outside the certificates gives the certificate error at the start of the message.
    std::unique_ptr<CResultObject> result(impl_->SignXmlC14("<d/>", 999, "", "", ""));
    EXPECT_EQ(
        Narrow8(result->GetString("message")).find("signXmlDsig error: Ошибка выбора сертификата"),
        0u);
}

// Hostile documents get the operations' errors: nothing read from outside, no hang, no crash.
TEST_F(VellocXmlTest, HostileDocuments) {
    // A file whose text must never show up in any answer.
    const std::string secret = Dir() + "/secret.txt";
    WriteFile(secret, "TOP-SECRET");
    // Ten levels, each entity holding ten references to the one below: &l10; would expand to 10^10
    // copies of "ha", 2 * 10^10 bytes.
    std::string laughs = "<!DOCTYPE l [<!ENTITY l0 'ha'>";
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><l Id='a'>&l10;</l>";
    std::string deep;
    // 100000 opening tags that are never closed: deeper than any limit and unterminated.
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    // An external entity pointing at the secret file; with XML_PARSE_NONET and no entity loading
    // its text must not enter the answer.
    const std::string xxe =
        "<!DOCTYPE x [<!ENTITY e SYSTEM 'file://" + secret + "'>]><x Id='a'>&e;</x>";
    // Each of the three operations must refuse both documents rather than expand or recurse.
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
    // Unbase64's result is not checked: a refused request answers an empty body, and the search
    // then holds as well.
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

namespace {

// The tree's reading is what gets signed: a well-formed document comes back whole, with the
// Signature as the only addition, and the digest covers exactly that document.
TEST_F(VellocXmlTest, SignXmlKeepsWellFormedDocumentsWhole) {
    const struct {
        const char* document;
        bool generatedId;
    } cases[] = {
        {"<doc Id=\"d1\"><item cond=\"a &gt; b\">x</item></doc>", false},
        {"<doc Id=\"d1\"><item cond='a > b' other=\"1\">x</item></doc>", false},
        {"<doc Id=\"d1\"><?pi some data, not attributes ?><a/><?pi a=\"1\"  b='2'?></doc>", false},
        {"<doc Id=\"d1\"><![CDATA[a[1]]]><![CDATA[]]]]><![CDATA[>]]></doc>", false},
        {"<doc Id=\"d1\" v=\"&#x416;&#0000000001046;\">&#x416;</doc>", false},
        {"<!DOCTYPE doc [<!ENTITY e \"ent]>\"><!-- it's ] > --><?p ']>?>]><doc Id=\"d1\">&e;<a "
         "v='&e;'/></doc>",
         false},
        {"<doc><item cond=\"a &gt; b\">x</item><![CDATA[a[1]]]><?pi data?>&#x416;</doc>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // libxml2's canonical reading of the input, entities replaced, is what the signed copy
        // must equal.
        const std::string expected = Canonical(c.document, false, false);
        ASSERT_NE(expected, "<unparsable>");
        std::unique_ptr<CResultObject> result(
            impl_->SignXML(kEe256, Wide(Base64(c.document)).c_str(), kExcC14N, 2, 1));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        std::string data;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), data));
        // With the Signature removed (and the generated Id when there is one), the signed document
        // must read exactly as the input did.
        EXPECT_EQ(Canonical(data, true, c.generatedId), expected) << data;
        EXPECT_EQ(CountElements(data, "Signature"), 1);
        // The digest is over the canonical text in windows-1251.
        EXPECT_EQ(
            Between(data, "<ds:DigestValue>", "</ds:DigestValue>"),
            OpensslDigest(StdWideToAnsi(Utf16Of(Canonical(data, true, false))), "-md_gost94"));
        // Without canonicalisation the tree's own writing is what is hashed.
        result.reset(impl_->SignXML(kEe256, Wide(Base64(c.document)).c_str(), L"", 1, 1));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), data));
        EXPECT_EQ(Canonical(data, false, c.generatedId), expected) << data;
    }
    // The normalisation reads attribute values through the tree: a character beyond the first
    // plane stays itself, an entity of the document type stays its replacement text.
    const std::string plane = "<r v=\"&#x1F600;\" w=\"&#128512;\">&#x1F600;</r>";
    const std::string entity = "<!DOCTYPE r [<!ENTITY e 'ent'>]><r v=\"a&e;\"/>";
    for (const std::string& doc : {plane, entity}) {
        std::unique_ptr<CResultObject> result(
            impl_->CanonicalXML(Wide(Base64(doc)).c_str(), L"urn:xmldsig:normalization:v1.1"));
        ASSERT_TRUE(result->IsSuccess());
        std::string bytes;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), bytes));
        // The normalisation method must answer libxml2's canonical form of the document.
        EXPECT_EQ(bytes, Canonical(doc, false, false));
    }
    // What the tree cannot read as it was written is refused, never signed.
    for (const char* broken : {"<r Id='a'><b x=\"1></r>", "<r><b></c></r>", "<r Id='a'>x</r></q>y",
                               "<r Id='a'><!-- a -- b --></r>"}) {
        SCOPED_TRACE(broken);
        // Refused both with and without canonicalisation.
        for (const wchar_t* method : {L"", kExcC14N}) {
            std::unique_ptr<CResultObject> result(
                impl_->SignXML(kEe256, Wide(Base64(broken)).c_str(), method, 1, 1));
            EXPECT_FALSE(result->IsSuccess()) << Narrow(result->GetString("data"));
            EXPECT_EQ(result->GetString("signature"), L"");
        }
    }
}

// The digest is taken over windows-1251: a character it cannot hold would make two documents
// share one digest, so such a document is refused; and so is a windows-1251 answer that would
// hold a "?" in its place.
TEST_F(VellocXmlTest, TextsWindows1251CannotHoldAreRefused) {
    // Each holds a character that windows-1251 lacks, so every variant must refuse.
    for (const char* text : {"1000 \u20bd", "caf\u00e9", "\u4e2d\u6587"}) {
        const std::string doc = std::string("<r Id=\"a\">") + text + "</r>";
        SCOPED_TRACE(doc);
        for (int variant : {1, 2, 3}) {
            std::unique_ptr<CResultObject> result(
                impl_->SignXML(kEe256, Wide(Base64(doc)).c_str(), kExcC14N, variant, 1));
            EXPECT_FALSE(result->IsSuccess());
            // The refusal begins with SignXML's signature-building error.
            EXPECT_EQ(Narrow8(result->GetString("message"))
                          .find("signXML error: Ошибка формирования XML подписи"),
                      0u);
        }
    }
    // The enveloping variant carries the tree's text, comments and all, in ds:Object.
    const std::string commented = "<r Id=\"a\"><!--Gr\u00fc\u00dfe-->x</r>";
    // The comment's characters are missing from windows-1251; variant 3 puts the comment into
    // ds:Object, so it is refused.
    std::unique_ptr<CResultObject> result(impl_->SignXML(kEe256, Wide(Base64(commented)).c_str(),
                                                         L"urn:xmldsig:normalization:v1.1", 3, 1));
    EXPECT_FALSE(result->IsSuccess());
    // The same document in variant 1 signs, so the refusal above comes from what the Object
    // carries.
    result.reset(impl_->SignXML(kEe256, Wide(Base64(commented)).c_str(),
                                L"urn:xmldsig:normalization:v1.1", 1, 1));
    EXPECT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
    // Cyrillic is windows-1251 and signs.
    result.reset(impl_->SignXML(
        kEe256, Wide(Base64("<r Id=\"a\">1000 \u0440\u0443\u0431</r>")).c_str(), kExcC14N, 3, 1));
    EXPECT_TRUE(result->IsSuccess());
    // A windows-1251 document answered in windows-1251 cannot hold U+20BD.
    const std::string cp1251 =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>&#x20BD;\xC6</r>";
    result.reset(impl_->CanonicalXML(Wide(Base64(cp1251)).c_str(), nullptr));
    EXPECT_FALSE(result->IsSuccess());
    EXPECT_EQ(result->GetString("data"), L"");
    result.reset(impl_->CanonicalXML(
        Wide(Base64("<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>\xC6</r>")).c_str(),
        nullptr));
    ASSERT_TRUE(result->IsSuccess());
    std::string bytes;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), bytes));
    // The same document without that character answers its own bytes under the service's
    // declaration.
    EXPECT_EQ(bytes, kDeclared1251 + "<r>\xC6</r>");
}

// What goes into the templates' attributes is escaped: the Signature parses and names the Id
// the document holds.
TEST_F(VellocXmlTest, IdsAreEscapedInTheTemplates) {
    const struct {
        const char* document;
        // id is the Id as libxml2 reads it, entities resolved and whitespace normalised.
        const char* id;  // as libxml2 reads it
    } cases[] = {
        {"<r Id=\"a&amp;b\">x</r>", "a&b"},
        {"<r Id='x\"&gt;&lt;ds:Object&gt;injected&lt;/ds:Object&gt;&lt;i a=\"'>x</r>",
         "x\"><ds:Object>injected</ds:Object><i a=\""},
        {"<r Id=\"a&#9;b\tc\">x</r>", "a\tb c"},
        // Quotes written as references stay references: no attribute is added.
        {"<r Id=\"a&quot; Injected=&quot;1\">x</r>", "a\" Injected=\"1"},
        {"<r Id='a&#34; Injected=\"1'>x</r>", "a\" Injected=\"1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        for (int variant : {1, 2}) {
            std::unique_ptr<CResultObject> result(
                impl_->SignXML(kEe256, Wide(Base64(c.document)).c_str(), kExcC14N, variant, 1));
            ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
            std::string signature;
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("signature")), signature));
            // The Reference URI is '#' followed by the Id as read, so the escaping in the template
            // must give back exactly that value.
            EXPECT_EQ(AttributeOf(signature, "Reference", "URI"), std::string("#") + c.id)
                << signature;
            EXPECT_EQ(AttributeOf(signature, "Signature", "Id"), c.id);
            // Exactly one ds:Object in variants 1 and 2: the Id's "<ds:Object>" stays text inside
            // an attribute and adds no element.
            EXPECT_EQ(CountElements(signature, "Object"), 1);
            // No element named i either, which the Id's "<i a=" would have opened.
            EXPECT_EQ(CountElements(signature, "i"), 0);
            EXPECT_EQ(AttributeOf(signature, "Reference", "Injected"), "");
            EXPECT_EQ(AttributeOf(signature, "Signature", "Injected"), "");
        }
    }
    // What was well-formed before keeps its bytes: characters are written as characters.
    for (const char* id : {"&#1046;x&gt;", "\xD0\x96x>"}) {
        const std::string doc = std::string("<r Id=\"") + id + "\">x</r>";
        std::unique_ptr<CResultObject> result(
            impl_->SignXML(kEe256, Wide(Base64(doc)).c_str(), kExcC14N, 1, 1));
        ASSERT_TRUE(result->IsSuccess());
        std::string signature;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("signature")), signature));
        EXPECT_NE(signature.find("<ds:Reference URI=\"#\xD0\x96x>\">"), std::string::npos)
            << signature;
    }
    // An Id the tree cannot read (an entity of the document type) is refused.
    std::unique_ptr<CResultObject> result(impl_->SignXML(
        kEe256, Wide(Base64("<!DOCTYPE r [<!ENTITY e 'v'>]><r Id=\"&e;\">x</r>")).c_str(), kExcC14N,
        1, 1));
    EXPECT_FALSE(result->IsSuccess());
}

// A page writes its XML as a script string: Cyrillic markup as ordinary text works in either
// declared encoding and comes back as ordinary text.
TEST_F(VellocXmlTest, CyrillicMarkupAsText) {
    const std::wstring body = L"<r Id=\"a\">\u041f\u0440\u0438\u0432\u0435\u0442</r>";
    // The bare markup and the markup under either declaration must each answer the bare body: the
    // declaration does not come back.
    for (const std::wstring& markup :
         {body, L"<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + body,
          L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body}) {
        SCOPED_TRACE(Narrow8(markup));
        std::unique_ptr<CResultObject> result(
            impl_->SignXML(kEe256, markup.c_str(), kExcC14N, 1, 1));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        EXPECT_EQ(result->GetString("data"), body);
        const std::string signature = Narrow8(result->GetString("signature"));
        EXPECT_EQ(Between(signature, "<ds:DigestValue>", "</ds:DigestValue>"),
                  OpensslDigest(StdWideToAnsi(body), "-md_gost94"));
        result.reset(impl_->CanonicalXML(markup.c_str(), nullptr));
        ASSERT_TRUE(result->IsSuccess());
        EXPECT_EQ(result->GetString("data"), body);
    }
    // UTF-8 bytes read as windows-1251 characters answer in that form, byte for byte.
    const std::string utf8 = Narrow8(body);
    // UTF-8 bytes widened one by one through the ANSI code page, as a page would hand on a legacy
    // string; the answer must return that very text.
    const std::wstring legacy = StdAnsiToWide(utf8);
    std::unique_ptr<CResultObject> result(impl_->SignXML(kEe256, legacy.c_str(), kExcC14N, 1, 1));
    ASSERT_TRUE(result->IsSuccess());
    EXPECT_EQ(result->GetString("data"), legacy);

    // The tree-based signer takes the page's text as the host gives it (windows-1251) and as
    // the plug-in gives it (UTF-8), whatever the document declares.
    const std::string cyrillic1251 = StdWideToAnsi(L"\u041f\u0440\u0438\u0432\u0435\u0442");
    const std::string cyrillicUtf8 = Narrow8(L"\u041f\u0440\u0438\u0432\u0435\u0442");
    const struct {
        std::string document;
        std::string expected;  // in the signed document
    } forms[] = {
        {"<doc><a>" + cyrillic1251 + "</a></doc>", cyrillicUtf8},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><doc><a>" + cyrillic1251 + "</a></doc>",
         cyrillicUtf8},
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><doc><a>" + cyrillicUtf8 + "</a></doc>",
         cyrillic1251},
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><doc><a>" + cyrillic1251 + "</a></doc>",
         cyrillic1251},
        {"<doc><a>" + cyrillicUtf8 + "</a></doc>", cyrillicUtf8},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.document);
        result.reset(impl_->SignXmlC14(f.document.c_str(), kEe2001, "", "", ""));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        std::string document;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), document));
        // As written (the signer's writer may give characters as references), and as read.
        EXPECT_NE(Canonical(document, true, false).find("<a>" + cyrillicUtf8 + "</a>"),
                  std::string::npos)
            << document;
        // Only windows-1251 output is checked byte for byte, because the UTF-8 writer may write
        // the characters as references.
        if (f.expected == cyrillic1251) {
            EXPECT_NE(document.find("<a>" + f.expected + "</a>"), std::string::npos) << document;
        }
        const std::string reference =
            ExclusiveC14N(document, "(//. | //@* | //namespace::*)", true);
        // The reference's canonical form is UTF-8, so it holds the UTF-8 word whatever the
        // document's encoding.
        EXPECT_NE(reference.find(cyrillicUtf8), std::string::npos);
        EXPECT_EQ(Between(document, "DigestValue>", "</"), OpensslDigest(reference, "-md_gost94"));
    }
}

// SignXML names the algorithm the key signs with: the GOST R 34.10-2012 pairs with Streebog and
// RSA with SHA-256, beside the GOST R 34.11-94 digest that the Reference holds; the value
// (library order, over the filled SignedInfo text) verifies under that name.
TEST_F(VellocXmlTest, SignXmlNamesTheAlgorithmOfTheKey) {
    // The index of an RSA certificate from the fixture; a negative value would mean the PKI has
    // none.
    const int rsa = RsaIndex();
    ASSERT_GE(rsa, 0);
    const struct {
        int index;
        const char* key;
        const char* md;
        const char* method;
    } keys[] = {
        {kEe2001, "ee2001", "-md_gost94",
         "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411"},
        {kEe256, "ee256", "-md_gost12_256",
         "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256"},
        {kEe512, "ee512", "-md_gost12_512",
         "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512"},
        {rsa, "rsa", "-sha256", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        std::unique_ptr<CResultObject> result(
            impl_->SignXML(k.index, Wide(Base64(kDocument)).c_str(), kExcC14N, 1, 1));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        std::string signature;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("signature")), signature));
        EXPECT_EQ(AttributeOf(signature, "SignatureMethod", "Algorithm"), k.method);
        // The Reference's digest method is GOST R 34.11-94 for every key, RSA included.
        EXPECT_EQ(AttributeOf(signature, "DigestMethod", "Algorithm"),
                  "http://www.w3.org/2001/04/xmldsig-more#gostr3411");
        EXPECT_EQ(Between(signature, "<ds:DigestValue>", "</ds:DigestValue>"),
                  OpensslDigest(ExclusiveC14N(kDocument, "(//. | //@* | //namespace::*)", false),
                                "-md_gost94"));
        // As in SignXmlVariantsVerifyWithOpenssl, the filled SignedInfo text with the template's
        // two leading spaces is what verifies.
        const std::string signedInfo = "  <ds:SignedInfo>" +
                                       Between(signature, "<ds:SignedInfo>", "</ds:SignedInfo>") +
                                       "</ds:SignedInfo>";
        std::string value;
        ASSERT_TRUE(
            Unbase64(Between(signature, "<ds:SignatureValue>", "</ds:SignatureValue>"), value));
        std::string log;
        // Reversed to openssl's byte order before verifying under the key's own hash.
        EXPECT_TRUE(OpensslVerifies(signedInfo, std::string(value.rbegin(), value.rend()), k.key,
                                    k.md, &log))
            << log;
    }
}

// Markup of plain ASCII reads the same as UTF-8 or as text, and answers as text: a character
// reference gives its character, not that character's UTF-8 bytes read through the ANSI code
// page; one that code page lacks is refused rather than replaced.
TEST_F(VellocXmlTest, CharacterReferencesInMarkupAnswerTheirCharacters) {
    // &#1055; is decimal 1055, that is 0x41F, the character in pe.
    const std::wstring pe = L"\u041f";
    for (const wchar_t* method :
         {static_cast<const wchar_t*>(nullptr), kExcC14N,
          L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", L"urn:xmldsig:normalization:v1.1"}) {
        SCOPED_TRACE(method != nullptr ? Narrow(method) : "none");
        const std::string markup = "<a>&#1055;</a>";
        std::unique_ptr<CResultObject> wide(impl_->CanonicalXML(Wide(markup).c_str(), method));
        ASSERT_TRUE(wide->IsSuccess()) << Narrow8(wide->GetString("message"));
        // Markup of plain ASCII answers as text: the reference comes back as the character.
        EXPECT_EQ(wide->GetString("data"), L"<a>" + pe + L"</a>");
        std::unique_ptr<CResultObject> view(
            impl_->CanonicalXML(CBase64Text(markup.data(), markup.size()), method));
        EXPECT_EQ(view->GetString("data"), L"<a>" + pe + L"</a>");
        // Both texts hold U+20BD, which the ANSI code page lacks; U+20AC alone would fit, so the
        // first text shows that one missing character is enough for a refusal.
        for (const std::string lacking : {"<a>&#x20AC;&#x20BD;</a>", "<a>&#x20BD;</a>"}) {
            std::unique_ptr<CResultObject> refused(
                impl_->CanonicalXML(CBase64Text(lacking.data(), lacking.size()), method));
            EXPECT_FALSE(refused->IsSuccess());
            EXPECT_EQ(refused->GetString("data"), L"");
            refused.reset(impl_->CanonicalXML(Wide(lacking).c_str(), method));
            EXPECT_FALSE(refused->IsSuccess());
        }
    }
    // SignXML answers the document it signed: the character, digested in the ANSI code page.
    const std::string markup = "<a Id=\"i\">&#1055;</a>";
    for (int variant : {1, 2, 3}) {
        SCOPED_TRACE(variant);
        for (bool view : {false, true}) {
            std::unique_ptr<CResultObject> result(
                view ? impl_->SignXML(kEe256, CBase64Text(markup.data(), markup.size()), kExcC14N,
                                      variant, 1)
                     : impl_->SignXML(kEe256, Wide(markup).c_str(), kExcC14N, variant, 1));
            ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
            // In variant 2 data is the whole signed document, so only the presence of the
            // element's start followed by the character is checked.
            const std::wstring data = result->GetString("data");
            EXPECT_NE(data.find(L"<a Id=\"i\">" + pe), std::wstring::npos) << Narrow8(data);
            const std::wstring signature = result->GetString("signature");
            // U+0420 U+045F is what the two UTF-8 bytes of U+041F become when read through
            // windows-1251; the signature must never hold that misreading.
            EXPECT_EQ(signature.find(L"\u0420\u045f"), std::wstring::npos) << Narrow8(signature);
            // Outside variant 2 the data is exactly what was digested, through the ANSI code page.
            if (variant != 2) {
                EXPECT_EQ(Between(Narrow8(signature), "<ds:DigestValue>", "</ds:DigestValue>"),
                          OpensslDigest(StdWideToAnsi(data), "-md_gost94"));
            }
        }
    }
}

// A whole document answered in windows-1251 names that encoding in its declaration, so that
// a parser reads it; the digest is the one taken without it.
TEST_F(VellocXmlTest, Windows1251AnswersDeclareTheirEncoding) {
    // A body of windows-1251 bytes, hashed without the declaration below.
    const std::string body = "<r Id=\"a\">\xCF\xF0\xE8\xE2\xE5\xF2</r>";  // "Привет"
    const std::string doc = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + body;
    const std::string expectedText = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    // Parses the bytes as libxml2 would and returns the text of the first element of that local
    // name, in UTF-8.
    auto readsAsUtf8Text = [](const std::string& bytes, const char* element) {
        xmlDocPtr parsed = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr,
                                         nullptr, XML_PARSE_NONET);
        if (parsed == nullptr)
            return std::string("<unparsable>");
        xmlXPathContextPtr context = xmlXPathNewContext(parsed);
        const std::string expression =
            std::string("string((//*[local-name()='") + element + "'])[1])";
        xmlXPathObjectPtr value = xmlXPathEvalExpression(BAD_CAST expression.c_str(), context);
        std::string out =
            value && value->stringval ? reinterpret_cast<char*>(value->stringval) : "";
        xmlXPathFreeObject(value);
        xmlXPathFreeContext(context);
        xmlFreeDoc(parsed);
        return out;
    };
    for (const wchar_t* method :
         {static_cast<const wchar_t*>(nullptr), kExcC14N, L"urn:xmldsig:normalization:v1.1"}) {
        std::unique_ptr<CResultObject> result(
            impl_->CanonicalXML(Wide(Base64(doc)).c_str(), method));
        ASSERT_TRUE(result->IsSuccess());
        std::string bytes;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), bytes));
        // rfind(prefix, 0) == 0 is a starts-with test: the answer opens with the service's
        // windows-1251 declaration.
        EXPECT_EQ(bytes.rfind(kDeclared1251, 0), 0u) << bytes;
        // Thanks to the declaration libxml2 decodes the bytes as windows-1251 and reads the
        // Cyrillic word.
        EXPECT_EQ(readsAsUtf8Text(bytes, "r"), expectedText);
    }
    for (int variant : {1, 2, 3}) {
        SCOPED_TRACE(variant);
        std::unique_ptr<CResultObject> result(
            impl_->SignXML(kEe256, Wide(Base64(doc)).c_str(), kExcC14N, variant, 1));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        std::string data, signature;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), data));
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("signature")), signature));
        // Data and signature are each a whole document in windows-1251, so each must declare it.
        for (const std::string* whole : {&data, &signature}) {
            EXPECT_EQ(whole->rfind(kDeclared1251, 0), 0u) << *whole;
        }
        // In variant 2 the root also contains the Signature, whose text follows the word; only the
        // beginning is compared.
        EXPECT_EQ(readsAsUtf8Text(data, "r").substr(0, expectedText.size()), expectedText);
        EXPECT_NE(readsAsUtf8Text(signature, "DigestValue"), "<unparsable>");
        // The signed bytes are the document's own, without the declaration.
        EXPECT_EQ(Between(signature, "<ds:DigestValue>", "</ds:DigestValue>"),
                  OpensslDigest(body, "-md_gost94"));
    }
}

// The tree-based signer writes the page's characters in the encoding the document declares,
// or refuses; never the windows-1251 or UTF-8 bytes read as another encoding.
TEST_F(VellocXmlTest, SignXmlC14ConvertsToTheDeclaredEncoding) {
    const std::string cyrillicUtf8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
    const std::string cyrillic1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
    // Encoding names are matched case-insensitively, and both byte forms of the word must be
    // converted into the declared encoding.
    for (const char* encoding : {"koi8-r", "ISO-8859-5", "KOI8-R"}) {
        for (const std::string* text : {&cyrillicUtf8, &cyrillic1251}) {
            const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + encoding +
                                    "\"?><doc><a Id=\"x\">" + *text + "</a></doc>";
            SCOPED_TRACE(doc);
            std::unique_ptr<CResultObject> result(
                impl_->SignXmlC14(doc.c_str(), kEe2001, "Id", "x", "s"));
            ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
            std::string document;
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), document));
            const std::string reference =
                ExclusiveC14N(document, "(//. | //@* | //namespace::*)[ancestor-or-self::a]", true);
            // Read back, the referenced element holds the UTF-8 word for both input forms, so the
            // bytes were converted and not copied.
            EXPECT_EQ(reference, "<a Id=\"x\">" + cyrillicUtf8 + "</a>") << document;
            EXPECT_EQ(Between(document, "DigestValue>", "</"),
                      OpensslDigest(reference, "-md_gost94"));
        }
    }
    // A name iconv does not know, or a character the declared encoding lacks: refused.
    for (const std::string doc :
         {"<?xml version=\"1.0\" encoding=\"x-no-such\"?><doc>" + cyrillicUtf8 + "</doc>",
          std::string("<?xml version=\"1.0\" encoding=\"koi8-r\"?><doc>\xE2\x82\xAC</doc>")}) {
        SCOPED_TRACE(doc);
        std::unique_ptr<CResultObject> result(impl_->SignXmlC14(doc.c_str(), kEe2001, "", "", ""));
        EXPECT_FALSE(result->IsSuccess());
        // A refusal answers an empty body.
        EXPECT_EQ(result->GetString("body"), L"");
    }
}

// A page's text that goes into an XML attribute comes back as its value, escaped, and adds no
// attribute: the canonicalisation method (SignXML), the signature's Id and the referenced value
// (SignXmlC14).
TEST_F(VellocXmlTest, QuotesInPageTextsStayInsideTheirAttribute) {
    // The method is escaped where it goes into the template (the Id on its own way, see
    // IdsAreEscapedInTheTemplates): each character that must stay a reference there.
    for (const std::wstring method :
         {L"urn:x\" Injected=\"1/xml-exc-c14n#", L"urn:a&amp;b&#34;/xml-exc-c14n#",
          L"urn:a<b/xml-exc-c14n#", L"urn:a\tb\nc/xml-exc-c14n#"}) {
        for (int variant : {1, 2, 3}) {
            SCOPED_TRACE(Narrow(method) + " " + std::to_string(variant));
            std::unique_ptr<CResultObject> result(impl_->SignXML(
                kEe256, Wide(Base64("<r Id=\"a\">x</r>")).c_str(), method.c_str(), variant, 1));
            ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
            std::string signature;
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("signature")), signature));
            EXPECT_EQ(AttributeOf(signature, "CanonicalizationMethod", "Algorithm"),
                      Narrow(method));
            // In variant 2 the first Transform is the enveloped one; in the others the method
            // itself is the first Transform.
            EXPECT_EQ(AttributeOf(signature, "Transform", "Algorithm"),
                      variant == 2 ? "http://www.w3.org/2000/09/xmldsig#enveloped-signature"
                                   : Narrow(method));
            // Still one CanonicalizationMethod: the quote added no element.
            EXPECT_EQ(CountElements(signature, "CanonicalizationMethod"), 1);
            EXPECT_EQ(signature.find("Injected=\"1\""), std::string::npos) << signature;
            EXPECT_EQ(AttributeOf(signature, "CanonicalizationMethod", "Injected"), "");
        }
    }
    // SignXmlC14 accepts a double quote in the referenced value and in the Signature's Id, unlike
    // the single quote it refuses, and must escape both.
    const std::string doc = "<doc><a Id='v\" Injected=\"1'>1</a></doc>";
    std::unique_ptr<CResultObject> result(
        impl_->SignXmlC14(doc.c_str(), kEe2001, "Id", "v\" Injected=\"1", "s\" Injected=\"1"));
    ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
    std::string document;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), document));
    // Read back, both values are whole, quotes included, and no Injected attribute appears.
    EXPECT_EQ(AttributeOf(document, "Signature", "Id"), "s\" Injected=\"1");
    EXPECT_EQ(AttributeOf(document, "Reference", "URI"), "#v\" Injected=\"1");
    EXPECT_EQ(AttributeOf(document, "Signature", "Injected"), "");
    EXPECT_EQ(AttributeOf(document, "Reference", "Injected"), "");
}

// A document declared windows-1251 holding a character that code page lacks is refused by
// every XML row, as the plug-in hands it (wide text, UTF-8) and as a character reference;
// never signed or answered with "?" in its place.
TEST_F(VellocXmlTest, Windows1251DocumentsWithCharactersItLacksAreRefused) {
    // Declared windows-1251 but holding U+20BD, given as a wide text; reference spells the same
    // character as &#x20BD;.
    const std::wstring markup =
        L"<?xml version=\"1.0\" encoding=\"windows-1251\"?><r Id=\"a\">1000 \u20bd</r>";
    const std::string utf8 = Narrow8(markup);
    const std::string reference =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r Id=\"a\">1000 &#x20BD;</r>";
    // As wide markup and as Base64 of the reference form, CanonicalXML and every SignXML variant
    // refuse and answer nothing.
    for (const std::wstring& input : {markup, Wide(Base64(reference))}) {
        SCOPED_TRACE(Narrow8(input));
        std::unique_ptr<CResultObject> result(impl_->CanonicalXML(input.c_str(), kExcC14N));
        EXPECT_FALSE(result->IsSuccess());
        EXPECT_EQ(result->GetString("data"), L"");
        for (int variant : {1, 2, 3}) {
            result.reset(impl_->SignXML(kEe256, input.c_str(), kExcC14N, variant, 1));
            EXPECT_FALSE(result->IsSuccess());
            EXPECT_EQ(result->GetString("signature"), L"");
        }
    }
    // The UTF-8 bytes of the literal character cannot be written in windows-1251, so SignXmlC14
    // refuses them.
    std::unique_ptr<CResultObject> result(impl_->SignXmlC14(utf8.c_str(), kEe2001, "", "", ""));
    EXPECT_FALSE(result->IsSuccess());
    EXPECT_EQ(result->GetString("body"), L"");
    // A reference stays a reference in the signed document: the character, never "?".
    result.reset(impl_->SignXmlC14(reference.c_str(), kEe2001, "", "", ""));
    ASSERT_TRUE(result->IsSuccess());
    std::string document;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), document));
    EXPECT_EQ(document.find("1000 ?"), std::string::npos) << document;
    // The character's UTF-8 bytes are found once the signed document is read and canonicalised.
    EXPECT_NE(Canonical(document, true, false).find("1000 \xE2\x82\xBD"), std::string::npos);
}

}  // namespace

namespace {

// xmlsec1's processing of the signed document's Reference: the bytes it would digest. Debian's
// xmlsec1 has no GOST, so its copy names algorithms it knows and has no KeyInfo; neither
// changes what the Reference selects.
std::string XmlsecPreDigest(const std::string& dir, std::string document, const char* idElement) {
    // Each GOST algorithm URI is swapped for an HMAC or SHA-256 URI that xmlsec1 knows, so that it
    // processes the Reference; the transforms, and so the predigest bytes, stay untouched.
    const char* const swaps[][2] = {
        {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
         "http://www.w3.org/2001/04/xmldsig-more#hmac-sha256"},
        {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512",
         "http://www.w3.org/2001/04/xmldsig-more#hmac-sha256"},
        {"http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411",
         "http://www.w3.org/2001/04/xmldsig-more#hmac-sha256"},
        {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256",
         "http://www.w3.org/2001/04/xmlenc#sha256"},
        {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512",
         "http://www.w3.org/2001/04/xmlenc#sha256"},
        {"http://www.w3.org/2001/04/xmldsig-more#gostr3411",
         "http://www.w3.org/2001/04/xmlenc#sha256"},
    };
    for (const auto& swap : swaps) {
        // The quotes make only whole attribute values match, so one URI is never replaced inside a
        // longer one.
        const std::string from = std::string("\"") + swap[0] + "\"";
        // Searches from the start after every replacement; it ends because no replacement contains
        // the text searched for.
        for (size_t at = document.find(from); at != std::string::npos; at = document.find(from))
            document.replace(at, from.size(), std::string("\"") + swap[1] + "\"");
    }
    // KeyInfo is removed whatever its prefix; [\s\S] also matches newlines, and the greedy match
    // runs to the last closing KeyInfo.
    document = std::regex_replace(
        document, std::regex("<([A-Za-z0-9]+:)?KeyInfo>[\\s\\S]*</([A-Za-z0-9]+:)?KeyInfo>"), "");
    WriteFile(dir + "/xmlsec.xml", document);
    // The HMAC key is arbitrary: the signature check is expected to fail, but --store-references
    // prints each Reference's predigest buffer anyway.
    WriteFile(dir + "/hmac.bin", "k");
    // Without a DTD xmlsec1 does not know Id as an ID attribute; --id-attr names it for the
    // element, so that URI="#doc1" resolves.
    std::string id = idElement != nullptr ? std::string(" --id-attr:Id ") + idElement : "";
    std::string out;
    RunJoined("xmlsec1 verify --hmackey " + Quote(dir + "/hmac.bin") + " --store-references" + id +
                  " --print-debug " + Quote(dir + "/xmlsec.xml"),
              &out);
    const std::string open = "== PreDigest data - start buffer:\n";
    const size_t a = out.find(open);
    // The buffer is the text between the two debug markers.
    const size_t b = out.find("\n== PreDigest data - end buffer", a);
    if (a == std::string::npos || b == std::string::npos)
        return "<no reference processed>\n" + out;
    return out.substr(a + open.size(), b - a - open.size());
}

// GOST R 34.10-2012 keys sign with their own hash and name its algorithms; 2001 keys keep the 2001
// ones.
TEST_F(VellocXmlTest, SignXmlC14WithEveryKeyKind) {
    const char* const signatureUris[] = {
        "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411",
        "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
        "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512"};
    const char* const digestUris[] = {
        "http://www.w3.org/2001/04/xmldsig-more#gostr3411",
        "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256",
        "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512"};
    const struct {
        const char* document;
        const char* attrValue;
        const char* idElement;
    } documents[] = {
        {"<doc xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><a Id=\"doc1\">one <b>x</b></a>"
         "<c>two</c></doc>",
         "doc1", "a"},
        {"<doc>\n  <a>one</a>\n  <!-- c -->\n</doc>", "", nullptr},
    };
    for (int key : {kEe2001, kEe256, kEe512}) {
        for (const auto& d : documents) {
            SCOPED_TRACE(std::string(kKeyNames[key]) + " " + d.document);
            // With an Id the element is referenced and the Signature named "s1"; without one all
            // three parameters are empty and the whole document is signed.
            std::unique_ptr<CResultObject> result(impl_->SignXmlC14(
                d.document, key, *d.attrValue ? "Id" : "", d.attrValue, *d.attrValue ? "s1" : ""));
            ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
            std::string document;
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), document));
            // Blank text between elements goes, as it always has.
            EXPECT_EQ(document.find("\n  <a>"), std::string::npos) << document;
            // The signature and digest URIs follow the key: kEe2001 gets the 2001 URIs, the 2012
            // keys their own.
            EXPECT_EQ(AttributeOf(document, "SignatureMethod", "Algorithm"), signatureUris[key]);
            EXPECT_EQ(AttributeOf(document, "DigestMethod", "Algorithm"), digestUris[key]);
            // The digest is checked against what xmlsec1, an independent processor, selects and
            // canonicalises, hashed with the key's own digest.
            const std::string reference = XmlsecPreDigest(Dir(), document, d.idElement);
            EXPECT_EQ(Between(document, "DigestValue>", "</"),
                      OpensslDigest(reference, kKeyDigests[key]))
                << reference;
            const std::string signedInfo = ExclusiveC14N(
                document, "(//. | //@* | //namespace::*)[ancestor-or-self::dsig:SignedInfo]",
                false);
            std::string value;
            ASSERT_TRUE(Unbase64(Between(document, "SignatureValue>", "</"), value));
            std::string log;
            // SignXmlC14's value verifies as it stands, with no reversal.
            EXPECT_TRUE(OpensslVerifies(signedInfo, value, kKeyNames[key], kKeyDigests[key], &log))
                << log << signedInfo;
        }
    }
}

// The signer's selections walked over the tree select what the XPath node sets of its
// expressions select, evaluated by libxml2 over the signed document.
TEST_F(VellocXmlTest, SignXmlC14SelectsWhatItsExpressionsSelect) {
    const std::string ds = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
    const struct {
        std::string document;
        const char* attrName;
        const char* attrValue;
        const char* signId;
    } cases[] = {
        {"<doc><a Id=\"x\"><b Id=\"x\">t</b></a><c Id=\"x\"/><d>u</d></doc>", "Id", "x", "s"},
        {"<doc " + ds +
             "><ds:Signature Id=\"old\"><ds:SignedInfo><ds:Reference URI=\"\"/></ds:SignedInfo>"
             "</ds:Signature><a Id=\"x\">t<!--c--><?p d?><![CDATA[c]]><e "
             "xml:lang=\"ru\"/></a></doc>",
         "Id", "x", "new"},
        {"<doc " + ds +
             "><ds:Signature Id=\"s\"><ds:SignedInfo><ds:Reference URI=\"\"/></ds:SignedInfo>"
             "</ds:Signature><a>t</a></doc>",
         "", "", "s"},
        {"<r:doc xmlns:r=\"urn:r\" xmlns:q=\"urn:q\"><r:a q:Id=\"x\" xmlns:z=\"urn:z\"><z:b "
         "xmlns=\"urn:d\"><c/></z:b></r:a><r:a Id=\"x\"/></r:doc>",
         "q:Id", "x", ""},
        {"<e xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><wsse:Security><XPath/></wsse:Security>"
         "<b Id=\"x\">t</b></e>",
         "Id", "x", ""},
        {"<doc>\n  <a>1</a>\n  <b><XPath/></b>\n</doc>", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        std::unique_ptr<CResultObject> result(
            impl_->SignXmlC14(c.document.c_str(), kEe256, c.attrName, c.attrValue, c.signId));
        ASSERT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        std::string document;
        ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), document));
        xmlDocPtr doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                      nullptr, XML_PARSE_NONET | XML_PARSE_NOENT);
        ASSERT_NE(doc, nullptr);
        xmlNodePtr root = xmlDocGetRootElement(doc);
        // The expressions use the prefix the root declares for XMLDSig when it declares one;
        // otherwise the signer's default, so that they name the same Signature the signer wrote.
        std::string prefix = "kvdsig";
        for (xmlNsPtr ns = root->nsDef; ns != nullptr; ns = ns->next)
            if (ns->prefix != nullptr && xmlStrEqual(ns->href, BAD_CAST kXmlDsigNamespace)) {
                prefix = reinterpret_cast<const char*>(ns->prefix);
                break;
            }
        std::string reference;
        std::string signedInfo;
        ASSERT_TRUE(
            C14NNodeSet(BuildReferenceXPath(c.attrName, c.attrValue, prefix), doc, reference));
        ASSERT_TRUE(C14NNodeSet(BuildSignedInfoXPath(c.signId, prefix), doc, signedInfo));
        xmlFreeDoc(doc);
        EXPECT_EQ(Between(document, "DigestValue>", "</"),
                  OpensslDigest(reference, "-md_gost12_256"))
            << reference;
        std::string value;
        ASSERT_TRUE(Unbase64(Between(document, "SignatureValue>", "</"), value));
        std::string log;
        EXPECT_TRUE(OpensslVerifies(signedInfo, value, "ee256", "-md_gost12_256", &log))
            << log << signedInfo;
    }
}

// One element holds at most 256 attributes, namespace declarations and attributes completed
// from the document type included; past it every operation answers its error.
// Predefined and character references expand no entity: any number of them is read, while
// references to the document type's entities stay bounded wherever they stand.
TEST_F(VellocXmlTest, OnlyEntityReferencesCountAgainstTheEntityBudget) {
    // Builds <a Id="a"> with count copies of item inside it, after an optional prolog.
    auto repeat = [](const std::string& prolog, const std::string& item, int count) {
        std::string doc = prolog + "<a Id=\"a\">";
        for (int i = 0; i < count; ++i)
            doc += item;
        return doc + "</a>";
    };
    const std::string entity = "<!DOCTYPE a [<!ENTITY e \"x\">]>";
    const struct {
        std::string prolog, item;
        int count;
        const char* canonical;  // of each item; null: refused
    } cases[] = {
        {"", "<b c=\"&amp;\"/>", 10001, "<b c=\"&amp;\"></b>"},
        {"", "<b c=\"&lt;&gt;&quot;&apos;\"/>", 5000, "<b c=\"&lt;>&quot;'\"></b>"},
        {"", "<b c=\"&#38;\" d=\"&#x3C;\"/>", 10001, "<b c=\"&amp;\" d=\"&lt;\"></b>"},
        {entity, "<b c=\"&amp;\"/>", 10001, "<b c=\"&amp;\"></b>"},
        {entity, "<b c=\"&e;\"/>", 10001, nullptr},
        {entity, "<b c=\"&amp;&e;\"/>", 10001, nullptr},
        {entity, "&e;", 10001, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prolog + c.item + " x " + std::to_string(c.count));
        const std::string document = repeat(c.prolog, c.item, c.count);
        std::unique_ptr<CResultObject> result(
            impl_->CanonicalXML(Wide(Base64(document)).c_str(), kExcC14N));
        ASSERT_EQ(result->IsSuccess(), c.canonical != nullptr)
            << Narrow8(result->GetString("message"));
        if (c.canonical != nullptr) {
            std::string canonical;
            ASSERT_TRUE(Unbase64(Narrow(result->GetString("data")), canonical));
            // The expected text drops the prolog, since C14N leaves the DOCTYPE out.
            EXPECT_TRUE(canonical == repeat("", c.canonical, c.count));
        }
        // SignXML must accept and refuse the same documents as CanonicalXML.
        result.reset(impl_->SignXML(kEe256, Wide(Base64(document)).c_str(), kExcC14N, 2, 1));
        EXPECT_EQ(result->IsSuccess(), c.canonical != nullptr)
            << Narrow8(result->GetString("message"));
    }
}

TEST_F(VellocXmlTest, AttributesPerElementAreBounded) {
    // Id plus attributes-1 more, so element(256, ...) holds 256 attributes and element(257, ...)
    // one more. With "xmlns:p" the extras are namespace declarations, which count the same.
    auto element = [](int attributes, const char* name) {
        std::string e = "<r Id=\"a\"";
        for (int i = 1; i < attributes; ++i)
            e += " " + std::string(name) + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
        return e + "><x/></r>";
    };
    // 300 attributes with defaults declared for x, so x receives them from the document type
    // alone.
    std::string declared = "<!DOCTYPE r [<!ATTLIST x";
    for (int i = 0; i < 300; ++i)
        declared += " d" + std::to_string(i) + " CDATA \"v\"";
    declared += ">]><r Id=\"a\"><x/></r>";
    for (const char* name : {"a", "xmlns:p"}) {
        const std::string fits = element(256, name);
        const std::string over = element(257, name);
        std::unique_ptr<CResultObject> result(impl_->CanonicalXML(Wide(fits).c_str(), nullptr));
        EXPECT_TRUE(result->IsSuccess());
        result.reset(impl_->SignXmlC14(fits.c_str(), kEe256, "Id", "a", ""));
        EXPECT_TRUE(result->IsSuccess()) << Narrow8(result->GetString("message"));
        // Past the bound, every operation answers its own error.
        for (const std::string& doc : {over, declared}) {
            result.reset(impl_->CanonicalXML(Wide(doc).c_str(), nullptr));
            EXPECT_FALSE(result->IsSuccess());
            EXPECT_NE(Narrow8(result->GetString("message"))
                          .find("Ошибка приведения XML к каноническому виду C14N"),
                      std::string::npos);
            result.reset(impl_->SignXML(kEe256, Wide(doc).c_str(), kExcC14N, 2, 1));
            EXPECT_FALSE(result->IsSuccess());
            result.reset(impl_->SignXmlC14(doc.c_str(), kEe256, "Id", "a", ""));
            // SignXmlC14 reports such a document as one it cannot parse.
            EXPECT_EQ(Narrow8(result->GetString("message")), "Error: unable to parse XML.");
        }
    }
}

}  // namespace
