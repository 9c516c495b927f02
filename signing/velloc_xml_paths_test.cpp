// SPDX-License-Identifier: GPL-3.0-or-later
// SignXML's two ways through a document, compared: the bytes (read the tree's way without the
// tree, canonicalised by the stream) must answer exactly what the tree answers.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "formats/xml/xml_c14n.h"
#include "foundation/result_object.h"
#include "platform/codepage.h"
#include "signing/velloc_impl.h"
#include "signing/velloc_xml_job.h"
#include "signing/velloc_xml_output.h"
#include "testing/signing/service_fixture.h"
#include "testing/text.h"

using namespace kvtest;
using namespace velloc_xml;

namespace {

constexpr int kEe256 = 1;

// The answer's text with the signature value (a fresh one in every signature) put aside.
std::string Masked(const std::wstring& value, bool base64) {
    std::string text;
    if (!base64)
        text = StdWideToAnsi(value, CP_UTF8);
    else if (!Unbase64(Narrow(value), text))
        return "not Base64: " + Narrow(value);
    const std::string open = "<ds:SignatureValue>";
    const size_t a = text.find(open);
    const size_t b = a == std::string::npos ? a : text.find("</ds:SignatureValue>", a);
    if (b != std::string::npos)
        text.replace(a + open.size(), b - a - open.size(), "*");
    return text;
}

// Where the bytes decide a detached request with a form libxml2 writes from the document.
enum EDecides { kTree, kBytes, kBytesAsMarkup };

struct SDocument {
    const char* label;
    std::string bytes;
    bool markup;  // also sent as markup (UTF-8 read through the ANSI code page)
    EDecides decides;
};

std::string Deep(int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += "<a>";
    for (int i = 0; i < levels; ++i)
        out += "</a>";
    return out;
}

std::string Utf16Le(const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii)
        out += {c, '\0'};
    return out;
}

// How many of a request's two texts (wide, and 8-bit as the host hands it on) the byte path takes
// itself, as SignXML asks it before the tree (each text ends at its first NUL).
int DecidedByBytes(const wchar_t* method, int variant, const std::wstring& wide,
                   const std::string& ansi) {
    SXmlSignJob byWide(nullptr, method, variant);
    SXmlSignJob byAnsi(nullptr, method, variant);
    const int wideCount = static_cast<int>(std::wcslen(wide.c_str()));
    const int ansiCount = static_cast<int>(strnlen(ansi.c_str(), ansi.size()));
    return (DocumentByBytes(byWide, wide.c_str(), wideCount) != kTreeDecides) +
           (DocumentByBytes(byAnsi, ansi.c_str(), ansiCount) != kTreeDecides);
}

class VellocXmlPathsTest : public VellocTest {
protected:
    void TearDown() override {
        XmlSignSeams() = SXmlSignSeams{};
        VellocTest::TearDown();
    }
};

// Over documents of every kind (with and without an Id, namespaces, comments and processing
// instructions outside the root, a byte-order mark, windows-1251 and UTF-8, Cyrillic, entities,
// texts the tree holds otherwise than libxml2 reads them, broken ones), every method and
// variant, as Base64 and as markup, wide or as the request's 8-bit text: the answer (success,
// message, data, signature, and the whole result as it is written out and logged) is the tree's,
// with the same generated Id.
TEST_F(VellocXmlPathsTest, BytesAnswerAsTheTree) {
    const std::string cyrillic = "\xD0\x96\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C";  // UTF-8
    const SDocument documents[] = {
        {"own Id, namespaces, outside",
         "<?xml version=\"1.0\"?>\n<!--a--><?p d?>\n<doc Id=\"doc1\" "
         "xmlns:p=\"urn:p\"  xmlns=\"urn:d\">\n<p:item n='1'>one &amp; "
         "two</p:item><e/></doc>\n<!--z-->",
         true, kBytes},
        {"no Id, odd spacing",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reg:r xmlns:reg=\"urn:r\">"
         "<reg:x   a='1'\n b=\"2\" >t<!-- c --><![CDATA[a < b]]><e /></reg:x ></reg:r>",
         true, kBytes},
        {"empty Id", "<r ID=''><x/></r>", true, kBytes},
        {"Id and id", "<r id='first' Id='second'/>", true, kBytes},
        {"Cyrillic", "<r a='" + cyrillic + "'>" + cyrillic + "<" + "\xD0\xB6/></r>", true, kBytes},
        {"entities", "<!DOCTYPE r [<!ENTITY e 'ent'><!ATTLIST r d CDATA 'def'>]>\n<r>&e;</r>", true,
         kBytes},
        {"entity in the Id", "<!DOCTYPE r [<!ENTITY e 'v'>]><r Id='&e;'/>", true, kBytes},
        {"BOM", "\xEF\xBB\xBF<r Id='b'>" + cyrillic + "</r>", false, kBytes},
        {"windows-1251", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>\xC6\xE8\xE7</r>",
         false, kBytes},
        {"windows-1251 with Id",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r Id='\xC6'>\xE8</r>", false, kBytes},
        {"UTF-16", Utf16Le("<r a='1'>x</r>"), false, kBytes},
        {"attributes run together", "<r a='1'b='2'><x/></r>", true, kBytes},
        {"attributes run together, Id", "<r Id='i' a='1'b='2'/>", true, kBytes},
        {"declaration the tree rewrites", "<?xml version=\"1.0\"encoding=\"UTF-8\"?><r/>", true,
         kBytes},
        {"not in windows-1251", "<r>\xE4\xB8\xAD</r>", true, kBytes},
        {"Id not in windows-1251", "<r Id='\xE4\xB8\xAD'/>", true, kBytes},
        {"relative namespace", "<r xmlns:a=\"rel\"><a:x/></r>", true, kBytes},
        {"non-ASCII attribute name", "<r \xD0\xB8\xD0\xB4='x'/>", true, kTree},
        {"deep", Deep(300), true, kBytes},
        {"deep, for an Object", Deep(254), true, kBytes},
        {"too deep for an Object", Deep(255), true, kBytes},
        {"mismatched", "<r><a></b></r>", true, kTree},
        {"no root", "text only", true, kBytesAsMarkup},
        {"cut short", "<r><a>", true, kTree},
        {"two roots", "<a/><b/>", true, kBytes},
        {"whitespace", "   ", true, kBytesAsMarkup},
    };
    const wchar_t* methods[] = {
        L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
        L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
        L"http://www.w3.org/2006/12/xml-c14n11",
        L"http://www.w3.org/2001/10/xml-exc-c14n#",
        L"http://www.w3.org/2001/10/xml-exc-c14n#WithComments",
        L"",
        L"urn:xmldsig:normalization:v1.1",
        L"http://example.org/unknown",
        // Supported, but no attribute value of a Signature that parses.
        L"\x01/xml-exc-c14n#",
    };
    const BYTE guid[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    XmlSignSeams().guidBytes = guid;
    int decided = 0;
    for (const SDocument& doc : documents) {
        for (const wchar_t* method : methods) {
            for (int variant : {1, 2, 3}) {
                for (bool base64 : {true, false}) {
                    if (!base64 && !doc.markup)
                        continue;
                    const std::string input = base64 ? Base64(doc.bytes) : doc.bytes;
                    const std::wstring wide = StdAnsiToWide(input);
                    const std::string label = std::string(doc.label) + " / " + Narrow(method) +
                                              " / variant " + std::to_string(variant) +
                                              (base64 ? " / Base64" : " / markup");
                    SCOPED_TRACE(label);
                    XmlSignSeams().treeOnly = true;
                    std::unique_ptr<CResultObject> tree(
                        impl_->SignXML(kEe256, wide.c_str(), method, variant, 1));
                    XmlSignSeams().treeOnly = false;
                    // As the host hands on a request's text: decoded over itself.
                    std::string request = input;
                    std::unique_ptr<CResultObject> answers[] = {
                        std::unique_ptr<CResultObject>(impl_->SignXML(
                            kEe256, CBase64Text::Writable(request.data(), request.size()), method,
                            variant, 1)),
                        std::unique_ptr<CResultObject>(
                            impl_->SignXML(kEe256, wide.c_str(), method, variant, 1)),
                        std::unique_ptr<CResultObject>(impl_->SignXML(
                            kEe256, CBase64Text(input.data(), input.size()), method, variant, 1)),
                    };
                    const bool bytes =
                        (doc.decides == kBytes || (doc.decides == kBytesAsMarkup && !base64)) &&
                        C14NFromDocument(C14NMethodToMode(method));
                    const int byBytes = DecidedByBytes(method, variant, wide, input);
                    EXPECT_EQ(byBytes, bytes ? 2 : 0);
                    decided += byBytes;
                    const bool b64Answer = base64 && tree->IsSuccess();
                    const std::string treeData = Masked(tree->GetString("data"), b64Answer);
                    const std::string treeSignature =
                        Masked(tree->GetString("signature"), b64Answer);
                    tree->SetString("signature", L"*");
                    if (variant == 2)
                        tree->SetString("data", L"*");
                    for (auto& answer : answers) {
                        EXPECT_EQ(answer->IsSuccess(), tree->IsSuccess());
                        EXPECT_EQ(answer->GetString("message"), tree->GetString("message"));
                        EXPECT_EQ(Masked(answer->GetString("data"), b64Answer), treeData);
                        EXPECT_EQ(Masked(answer->GetString("signature"), b64Answer), treeSignature);
                        // The whole result as it is written out and logged, the data in its
                        // form; only the signature's value differs.
                        answer->SetString("signature", L"*");
                        if (variant == 2)
                            answer->SetString("data", L"*");
                        EXPECT_EQ(answer->ToText(), tree->ToText());
                    }
                }
            }
        }
    }
    EXPECT_GT(decided, 100);
}

// Documents past the blocks the byte path converts in (UTF-8 and windows-1251 with Cyrillic
// across every block's end), in each variant.
TEST_F(VellocXmlPathsTest, LargeDocumentsAnswerAsTheTree) {
    std::string utf8 = "<r xmlns=\"urn:r\">";
    std::string cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><r>";
    for (int i = 0; utf8.size() < 200000; ++i) {
        utf8 += "<v n='" + std::to_string(i) + "'>\xD0\x96\xD0\xB8 &amp; x</v>";
        cp1251 += "<v n='" + std::to_string(i) + "'>\xC6\xE8 &amp; x</v>";
    }
    utf8 += "</r>";
    cp1251 += "</r>";
    const BYTE guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    XmlSignSeams().guidBytes = guid;
    const wchar_t method[] = L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
    for (const std::string& doc : {utf8, cp1251}) {
        for (int variant : {1, 2, 3}) {
            SCOPED_TRACE(doc.substr(0, 30) + " / variant " + std::to_string(variant));
            const std::wstring input = StdAnsiToWide(Base64(doc));
            XmlSignSeams().treeOnly = true;
            std::unique_ptr<CResultObject> tree(
                impl_->SignXML(kEe256, input.c_str(), method, variant, 1));
            XmlSignSeams().treeOnly = false;
            std::unique_ptr<CResultObject> bytes(
                impl_->SignXML(kEe256, input.c_str(), method, variant, 1));
            ASSERT_TRUE(tree->IsSuccess());
            ASSERT_TRUE(bytes->IsSuccess());
            EXPECT_EQ(Masked(bytes->GetString("data"), true),
                      Masked(tree->GetString("data"), true));
            EXPECT_EQ(Masked(bytes->GetString("signature"), true),
                      Masked(tree->GetString("signature"), true));
        }
    }
}

}  // namespace

// The digested text's one pass through the code page's table gives what the conversion
// through wide text gives, for every character windows-1251 holds and for those it does not.
TEST(AnsiOfUtf8Test, TableAnswersAsTheWideConversion) {
    std::vector<std::string> texts = {"",
                                      "plain ASCII <a b=\"c\">d</a>",
                                      std::string("a\0b", 3),
                                      "Запись № 1 &amp; «ёЁ» — €‰™",
                                      "À best-fit only",
                                      "emoji \xF0\x9F\x98\x80",
                                      "cut \xD0",
                                      "overlong \xC0\xAF",
                                      "surrogate \xED\xA0\x80",
                                      "\xEF\xBF\xBE noncharacter"};
    std::string every;
    for (int b = 1; b < 256; ++b) {
        const char byte = static_cast<char>(b);
        wchar_t unit = 0;
        if (MultiByteToWideChar(CP_ACP, 0, &byte, 1, &unit, 1) == 1)
            every += StdWideToAnsi(std::wstring(1, unit), CP_UTF8);
    }
    texts.push_back(every);
    std::string large;
    while (large.size() < 200000)
        large += "ascii run of some length, then Ж, ";  // a 64 KiB block ends inside Ж
    texts.push_back(large);
    texts.push_back(large + "\xE2\x82\xAC\xC3\x80");
    for (int from = 0x80; from < 0x800; ++from) {  // every two-byte character
        texts.push_back(StdWideToAnsi(std::wstring(1, static_cast<wchar_t>(from)), CP_UTF8));
    }
    for (const std::string& text : texts) {
        std::string table = "left over";
        std::string wide = "left over";
        const bool byTable = AnsiOfUtf8(text, table);
        const bool byWide = AnsiOfUtf8ByCharacters(text, wide);
        EXPECT_EQ(byTable, byWide) << text.substr(0, 40);
        if (byWide)
            EXPECT_TRUE(table == wide) << text.substr(0, 40);
    }
}
