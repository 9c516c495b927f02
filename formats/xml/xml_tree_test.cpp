// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "formats/xml/xml_libxml.h"
#include "formats/xml/xml_templates.h"
#include "formats/xml/xml_test_util.h"
#include "foundation/codecs.h"

using namespace kvtest;
using CNode = CBaseTree::CNode;

namespace {

// Parses the whole of text into tree, from offset 0 for wcslen(text) units, so the text must be
// terminated.
void Load(CSCLXMLTree& tree, const wchar_t* text) {
    tree.Parse(nullptr, nullptr, text, 0, static_cast<int>(wcslen(text)));
}

// With node left null the whole document is written, including the declaration and the DOCTYPE, as
// the first test's cases show; with a node, only that node and what it holds are written.
std::wstring Written(CSCLXMLTree& tree, CNode* node = nullptr) {
    CStringW out;
    tree.NodeToString(out, node);
    return W(out);
}

// A node's text is a slice of the source, read by pointer and length rather than as a terminated
// string. For an element it is the tag name and for the declaration its target. A node without
// text gives an empty string.
std::wstring NodeText(CNode* node) {
    CSCLXMLNode* x = CSCLXMLTree::NodeOf(node);
    return x->text ? std::wstring(x->text, x->length) : L"";
}

// Tags are written back with one space between attributes and none around '=' or before '/>' or
// '?>'. Each value keeps its own kind of quote, so <p x = "1"   y='2' /> comes back as <p x="1"
// y='2'/>.
TEST(XmlParser, KeepsSourceFormAndWritesItBack) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"<a><b></c></a>", L"<a><b></b></a>"},  // any end tag closes the innermost element
        {L"<p x = \"1\"   y='2' />", L"<p x=\"1\" y='2'/>"},
        {L"<?xml   version=\"1.0\"  encoding='UTF-8' ?><r/>",
         L"<?xml version=\"1.0\" encoding='UTF-8'?><r/>"},
        {L"<r>a &amp; b<!-- c --><![CDATA[<x>]]></r>",
         L"<r>a &amp; b<!-- c --><![CDATA[<x>]]></r>"},
        {L"<!DOCTYPE d [<!ENTITY e '>'>]><d/>", L"<!DOCTYPE d [<!ENTITY e '>'>]><d/>"},
        {L"<a><b>cut", L"<a><b>cut</b></a>"},  // what was completed before the end
        {L"text<", L"text"},
    };
    for (const auto& c : cases) {
        CSCLXMLTree tree;
        Load(tree, c.in);
        // The input, narrowed, names the failing case in the test output.
        EXPECT_EQ(Written(tree), c.out) << CStringA(c.in).GetString();
    }
}

TEST(XmlParser, NodesCarryTypesAndQuotedValues) {
    CSCLXMLTree tree;
    Load(tree, L"<?xml version='1.0'?><r a='x' ID=\"1\">t&amp;<e/></r>");
    // The first of the top-level nodes is the declaration, and its node text is the target name
    // xml.
    CNode* pi = CList<CNode*>::ElementOf(tree.roots.GetHead());
    EXPECT_EQ(CSCLXMLTree::NodeOf(pi)->type, 0xf00u);
    EXPECT_EQ(NodeText(pi), L"xml");
    // GetRootElement passes over the declaration to r.
    CNode* root = tree.GetRootElement();
    ASSERT_NE(root, nullptr);
    CStringW name, value;
    // Attributes are child nodes of their element and come before its content, so the head of r's
    // children is the attribute a.
    CNode* a = CList<CNode*>::ElementOf(root->children.GetHead());
    // Fills name and value for a and answers the attribute after it, which is ID.
    CNode* next = tree.GetAttribute(a, name, value);
    EXPECT_EQ(W(name), L"a");
    EXPECT_EQ(W(value), L"x");
    // The attribute's own child keeps the value as written, quotes and all, while GetAttribute
    // gave it without quotes.
    EXPECT_EQ(NodeText(CList<CNode*>::ElementOf(a->children.GetHead())), L"'x'");
    // Each call answers the next attribute; after the last one, NULL.
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(NodeText(next), L"ID");
    EXPECT_EQ(tree.GetAttribute(next, name, value), nullptr);
    EXPECT_EQ(W(name), L"ID");
    EXPECT_EQ(W(value), L"1");
    // A node that is not an attribute gives empty texts (and here no attribute follows it).
    CNode* content = CSCLXMLTree::Next(next);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(tree.GetAttribute(content, name, value), nullptr);
    EXPECT_TRUE(name.IsEmpty() && value.IsEmpty());
    CStringW text;
    // The text is answered with its reference resolved, so &amp; gives &; the child element e adds
    // nothing to it.
    EXPECT_EQ(tree.GetText(root, text), 1);
    EXPECT_EQ(W(text), L"t&");
    // Finds the attribute written ID and answers its value.
    EXPECT_EQ(tree.GetIdAttribute(root, text), 1);
    EXPECT_EQ(W(text), L"1");
    // The name Id still reaches the attribute written ID, so names match regardless of case here.
    // The old value is replaced, the written name and its double quotes stay, and < and > in the
    // new value are escaped.
    tree.SetAttribute(root, L"Id", -1, L"v<2>");
    EXPECT_EQ(Written(tree, root), L"<r a='x' ID=\"v&lt;2&gt;\">t&amp;<e/></r>");
    // The first child element skips both attributes and the text and lands on e, whose type
    // differs from the declaration's.
    EXPECT_EQ(CSCLXMLTree::NodeOf(tree.GetFirstChildElement(root))->type, 0x10u);
}

TEST(XmlTree, InsertXmlReplacesAndFills) {
    CSCLXMLTree tree;
    Load(tree, L"<r><first/><x/></r>");
    CNode* root = tree.GetRootElement();
    // Replacing the first child puts the new content at the end of the parent.
    tree.InsertXML(tree.GetFirstChildElement(root), L"<n/>", -1, 2);
    EXPECT_EQ(Written(tree), L"<r><x/><n/></r>");
    // x is now the first child; replacing it puts <m/> behind n, giving <r><n/><m/></r>.
    tree.InsertXML(tree.GetFirstChildElement(root), L"<m/>", -1, 2);
    EXPECT_EQ(Written(tree), L"<r><n/><m/></r>");
    CNode* n = tree.GetFirstChildElement(root);
    // Mode 1 puts the parsed text inside the target as its content instead of replacing it.
    tree.InsertXML(n, L"inner", -1, 1);
    EXPECT_EQ(Written(tree), L"<r><n>inner</n><m/></r>");
    // The temporary element is named NodeTemp and holds the given text.
    CNode* temp = tree.AddTempElement(root, L"0");
    EXPECT_EQ(Written(tree, temp), L"<NodeTemp>0</NodeTemp>");
    // With no target, mode 2 replaces the whole document: r and everything under it are gone, and
    // count reads 1 afterwards.
    tree.InsertXML(nullptr, L"<new/>", -1, 2);
    EXPECT_EQ(Written(tree), L"<new/>");
    EXPECT_EQ(tree.count, 1);
}

TEST(XmlTree, FindPathSteps) {
    CSCLXMLTree tree;
    Load(tree, L"<r><i a='1'>x</i><i a=\"b&amp;\">y</i><j><k>z</k></j><i><a>w</a></i></r>");
    auto text = [&](CNode* n) {
        CStringW t;
        tree.GetText(n, t);
        return n ? W(t) : std::wstring(L"<none>");
    };
    // Positions in a step count from 1, so [2] is the second i.
    EXPECT_EQ(text(tree.FindPath(nullptr, L"/r/i[2]", nullptr)), L"y");
    // An unquoted value is compared with the attribute's value as text.
    EXPECT_EQ(text(tree.FindPath(nullptr, L"/r/i[@a=1]", nullptr)), L"x");
    // A quoted value is compared with the attribute after its references are resolved, so b&amp;
    // matches as b&.
    EXPECT_EQ(text(tree.FindPath(nullptr, L"/r/i[@a='b&']", nullptr)), L"y");
    // Whole values are compared: b, only a prefix of b&, finds nothing.
    EXPECT_EQ(text(tree.FindPath(nullptr, L"/r/i[@a='b']", nullptr)), L"<none>");
    EXPECT_EQ(text(tree.FindPath(nullptr, L"/r/I[.='y']", nullptr)), L"y");
    // [a='w'] without @ looks at a child element named a. The fourth i matches, even though the
    // first i carries an attribute named a.
    CNode* withChild = tree.FindPath(nullptr, L"/r/i[a='w']", nullptr);
    ASSERT_NE(withChild, nullptr);
    EXPECT_EQ(text(tree.GetFirstChildElement(withChild)), L"w");
    // .. steps to the parent, and NodeText of an element is its name.
    CNode* parent = tree.FindPath(nullptr, L"/r/j/k/..", nullptr);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(NodeText(parent), L"j");
    CList<CNode*> all;
    // Only the two i elements that carry the attribute a match; the fourth i has a child named a,
    // which *[@a] passes over.
    tree.FindPathRecursive(nullptr, L"*[@a]", &all);
    EXPECT_EQ(all.GetCount(), 2);
    // The parent of the top-level element is no match, and nothing enters the list for it.
    CList<CNode*> above;
    EXPECT_EQ(tree.FindPath(nullptr, L"/r/..", &above), nullptr);
    EXPECT_EQ(above.GetCount(), 0);
    // Starting from the root element, .. is likewise no match.
    EXPECT_EQ(tree.FindPath(tree.GetRootElement(), L"..", &above), nullptr);
    EXPECT_EQ(above.GetCount(), 0);
}

TEST(XmlTree, DeepDocumentsStopAtTheBound) {
    // 100000 nested open tags and no end tag at all.
    std::wstring deep;
    for (int i = 0; i < 100000; ++i)
        deep += L"<a>";
    CSCLXMLTree tree;
    Load(tree, deep.c_str());
    // Parsing stops at the depth bound and reports it through TooDeep; count stays within
    // kMaxXmlDepth.
    EXPECT_TRUE(tree.TooDeep());
    EXPECT_LE(tree.count, kMaxXmlDepth);
    // The result is dropped: writing the tree only has to return.
    Written(tree);  // bounded walk, no stack exhaustion
}

TEST(XmlEscaping, BothDirections) {
    CStringW out;
    // Tab becomes &#9;, é (U+00E9) becomes &#233;, and both kinds of quote become named
    // references. Ж, above U+00FF, stays as it is.
    EscapeString(CStringW(L"\t<é&\"'Ж>"), out);
    EXPECT_EQ(W(out), L"&#9;&lt;&#233;&amp;&quot;&apos;Ж&gt;");
    // Character references for the controls and for U+0080 to U+00FF, to the code point.
    EscapeString(CStringW(L"\x1F\x20\x7F\x80\xFF\x100"), out);
    // The space and U+007F pass through unchanged, and U+0100 lies past the escaped range.
    EXPECT_EQ(W(out), L"&#31; \x7F&#128;&#255;\x100");
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"&LT;&#x41;&#65;&amp;", L"<AA&"},
        {L"&nbsp;x", L"nbsp;x"},         // an unknown name loses only its ampersand
        {L"&#12345678;", L"12345678;"},  // no ';' within reach: digits stay as text
        {L"&#x;", L""},
    };
    for (const auto& c : cases) {
        // out still holds the escaped text, so an equal result shows that UnescapeString replaces
        // its output rather than appending to it.
        UnescapeString(CStringW(c.in), out);
        EXPECT_EQ(W(out), c.out) << CStringA(c.in).GetString();
    }
}

// Codes by form: 0 and 1 for UTF-16 with a little- or big-endian mark, 2 for UTF-8 with a mark, 3
// for none, and 4 for a declared windows-1251. The declaration is matched regardless of case and
// of spacing around '='. A mismatched quote or another encoding name leaves the code at 3.
TEST(XmlBytes, EncodingCodesAndRoundTrips) {
    const struct {
        std::string bytes;
        int code;
    } cases[] = {
        {std::string("\xFF\xFE<\0a\0/\0>\0", 10), 0},
        {std::string("\xFE\xFF\0<\0a\0/\0>", 10), 1},
        {"\xEF\xBB\xBF<a/>", 2},
        {"<a/>", 3},
        {"<?xml version='1.0' encoding='windows-1251'?><a/>", 4},
        {"  <?XML version='1.0' ENCODING = \"WINDOWS-1251\"?><a/>", 4},
        {"<?xml version='1.0' encoding=\"windows-1251'?><a/>", 3},
        {"<?xml version='1.0' encoding='koi8-r'?><a/>", 3},
    };
    for (const auto& c : cases) {
        CStringW text;
        EXPECT_EQ(DecodeXMLBytes(static_cast<DWORD>(c.bytes.size()),
                                 reinterpret_cast<const BYTE*>(c.bytes.data()), text),
                  c.code);
        // The other inputs keep their declarations in the text, so only the marked forms are
        // compared with <a/>.
        if (c.code < 3) {
            EXPECT_EQ(W(text), L"<a/>");
        }
        DWORD size = 0;
        BYTE* encoded = EncodeXMLBytes(&size, text, c.code);
        // Code 3 writes each of its inputs back byte for byte, including declarations it did not
        // follow; code 4 is not compared.
        if (c.code != 4) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), size), c.bytes);
        }
        delete[] encoded;
    }
    // Ж and the pair for U+1F600 must survive each form, and decoding works out the form from the
    // bytes alone.
    CStringW cyrillic(L"<a>Ж\xD83D\xDE00</a>");
    for (int code : {0, 1, 2, 3}) {
        DWORD size = 0;
        BYTE* bytes = EncodeXMLBytes(&size, cyrillic, code);
        CStringW back;
        DecodeXMLBytes(size, bytes, back);
        EXPECT_EQ(W(back), W(cyrillic)) << code;
        delete[] bytes;
    }
    // Starting from 7 shows that size is set to 0 for an empty text rather than left alone.
    DWORD size = 7;
    EXPECT_EQ(EncodeXMLBytes(&size, CStringW(), 3), nullptr);
    EXPECT_EQ(size, 0u);
    size = 7;
    EXPECT_EQ(EncodeXMLBytes(&size, CStringW(), 4), nullptr);
    EXPECT_EQ(size, 0u);
    // The forms with a byte-order mark give the mark alone for an empty text.
    const struct {
        int code;
        std::string bytes;
    } marks[] = {{0, "\xFF\xFE"}, {1, "\xFE\xFF"}, {2, "\xEF\xBB\xBF"}};
    // size carries over from above, and each call sets it to the length of the mark.
    for (const auto& m : marks) {
        BYTE* mark = EncodeXMLBytes(&size, CStringW(), m.code);
        ASSERT_NE(mark, nullptr) << m.code;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mark), size), m.bytes) << m.code;
        delete[] mark;
    }
}

TEST(XmlBytes, InputFormsMarkupAndBase64) {
    CStringW out;
    // Leading white space is skipped, and plain markup answers 3, as it does in DecodeXMLBytes.
    EXPECT_EQ(DecodeXMLInput(-1, out, L"  <a>x</a>"), 3);
    EXPECT_EQ(W(out), L"<a>x</a>");
    // Markup is UTF-8 read through the ANSI code page.
    const std::string utf8 = "<a>Ж</a>";
    // The string is made from the UTF-8 bytes through the ANSI code page, and DecodeXMLInput still
    // gives back Ж.
    const CStringW asAnsi(utf8.c_str(), static_cast<int>(utf8.size()));
    EXPECT_EQ(DecodeXMLInput(-1, out, asAnsi.GetString()), 3);
    EXPECT_EQ(W(out), L"<a>Ж</a>");
    CStringW b64;
    const std::string le("\xFF\xFE<\0b\0/\0>\0", 10);
    // With no header or footer the Base64 has no line breaks. The decoded UTF-16 bytes, mark
    // included, give back <b/>.
    Base64Encode(reinterpret_cast<const BYTE*>(le.data()), static_cast<DWORD>(le.size()), nullptr,
                 nullptr, b64);
    EXPECT_EQ(DecodeXMLInput(-1, out, b64.GetString()), 0x10000);
    EXPECT_EQ(W(out), L"<b/>");
    // A lone '=' still counts as the Base64 form, but it decodes to no bytes and leaves out empty.
    EXPECT_EQ(DecodeXMLInput(-1, out, L"="), 0x10000);
    EXPECT_TRUE(out.IsEmpty());
}

TEST(FillTemplate, PlaceholdersAndBuiltInTemplates) {
    DWORD size = 0;
    // The decoded template must be exactly 583 bytes.
    std::unique_ptr<BYTE[]> signedInfo(Base64Decode(kSignedInfoTemplateB64, -1, &size));
    EXPECT_EQ(size, 583u);
    CHashMap<CStringW, CStringW> map;
    CStringA out;
    // With an empty map every placeholder is removed: the reference URI keeps only its '#', and no
    // _% is left anywhere.
    FillTemplate(signedInfo.get(), size, map, out);
    const std::string empty(out.GetString(), out.GetLength());
    EXPECT_NE(empty.find("<ds:Reference URI=\"#\">"), std::string::npos);
    EXPECT_EQ(empty.find("_%"), std::string::npos);

    // A 300-character value goes in whole; find and rfind differing shows that it landed in two
    // places.
    const std::string method(300, 'm');
    map.Set(L"_%conicalization%_", CStringW(std::wstring(method.begin(), method.end()).c_str()));
    map.Set(L"_%hash%_", CStringW(L"Ж€"));  // € is not in the code page: its default character
    FillTemplate(signedInfo.get(), size, map, out);
    const std::string filled(out.GetString(), out.GetLength());
    EXPECT_NE(filled.find(method), filled.rfind(method));  // both places
    EXPECT_NE(filled.find("<ds:DigestValue>\xC6\x88</ds:DigestValue>"), std::string::npos);

    // A _ and a % that stand apart do not open a placeholder, so the text is copied unchanged.
    const std::string plain = "no placeholders _ % here";
    FillTemplate(reinterpret_cast<const BYTE*>(plain.data()), static_cast<DWORD>(plain.size()), map,
                 out);
    EXPECT_EQ(std::string(out.GetString()), plain);
    // A placeholder cut off by the end of the input is dropped, leaving only what came before it.
    const std::string cut = "a_%hash";
    FillTemplate(reinterpret_cast<const BYTE*>(cut.data()), static_cast<DWORD>(cut.size()), map,
                 out);
    EXPECT_EQ(std::string(out.GetString()), "a");

    // size is reused and set again by the second decode, 334 bytes for the signature template.
    std::unique_ptr<BYTE[]> signature(Base64Decode(kSignatureTemplateB64, -1, &size));
    EXPECT_EQ(size, 334u);
}

}  // namespace

namespace {

// The entity budget of every parse of outside documents: references counted to the limit, and
// the text they expand to.
TEST(XmlEntityBudget, ReferencesAndExpansionWithinTheLimits) {
    // Builds a document declaring e as length x characters and referring to it references times.
    // XML_PARSE_NOENT has libxml2 substitute each reference, and ParseXmlSafely answers null when
    // the parse is refused.
    auto parse = [](unsigned long references, size_t length) {
        std::string doc = "<!DOCTYPE a [<!ENTITY e \"" + std::string(length, 'x') + "\">]><a>";
        for (unsigned long i = 0; i < references; ++i)
            doc += "&e;";
        doc += "</a>";
        return ParseXmlSafely(doc.data(), static_cast<int>(doc.size()), "budget.xml",
                              XML_PARSE_NOENT, false) != nullptr;
    };
    EXPECT_TRUE(parse(100, 1));
    // One reference over kMaxEntityReferences is refused, while half the limit passes.
    EXPECT_FALSE(parse(kMaxEntityReferences + 1, 1));
    EXPECT_TRUE(parse(kMaxEntityReferences / 2, 1));
    // (n / 1000 + 2) references of 1000 characters each expand to more than kMaxEntityExpansion by
    // over 1000 characters.
    EXPECT_FALSE(parse(kMaxEntityExpansion / 1000 + 2, 1000)) << "expanded beyond the budget";
}

// Every well-formed construct reads without loss: written back, the text is the same (the
// spacing inside tags aside); what cannot be read as written says so.
TEST(XmlParser, ReadsWellFormedTextWithoutLoss) {
    // A '>' in a quoted value, in a processing instruction, or in a DOCTYPE string, comment or PI
    // does not end the construct early, and neither does ']]' inside CDATA. A PI's text is kept as
    // written, spacing included.
    const struct {
        const wchar_t* in;
        const wchar_t* out;
        bool faithful;
    } cases[] = {
        {L"<a v=\"x > y\" w='&gt;'>t</a>", L"<a v=\"x > y\" w='&gt;'>t</a>", true},
        {L"<a><?pi data with no = pairs?><?pi a=\"1\"  b='2'?><?pi a=\"1\"?><?e?></a>",
         L"<a><?pi data with no = pairs?><?pi a=\"1\"  b='2'?><?pi a=\"1\"?><?e?></a>", true},
        {L"<a><?pi x > y ? z?></a>", L"<a><?pi x > y ? z?></a>", true},
        {L"<a><![CDATA[a[1]]]><![CDATA[]]]]><![CDATA[>]]></a>",
         L"<a><![CDATA[a[1]]]><![CDATA[]]]]><![CDATA[>]]></a>", true},
        {L"<!DOCTYPE a [<!ENTITY e \"]>\"><!-- ' ]> --><?p ]>?>]><a>&e;</a>",
         L"<!DOCTYPE a [<!ENTITY e \"]>\"><!-- ' ]> --><?p ]>?>]><a>&e;</a>", true},
        {L"<!DOCTYPE a SYSTEM \"x>y\"><a/>", L"<!DOCTYPE a SYSTEM \"x>y\"><a/>", true},
        {L"<a><b></c></a>", L"<a><b></b></a>", false},
        {L"<a><b>cut", L"<a><b>cut</b></a>", false},
        {L"text<", L"text", false},
        {L"<a x=\"1></a>", L"", false},
        {L"<a/></b><c/>", L"<a/>", false},
        {L"<a><!-- x -- y --></a>", L"<a><!-- x --></a>", false},
        {L"<a b></a>", L"<a></a>", false},
    };
    for (const auto& c : cases) {
        CSCLXMLTree tree;
        Load(tree, c.in);
        EXPECT_EQ(Written(tree), c.out) << CStringA(c.in).GetString();
        // Faithful is false when anything was dropped or repaired. An unterminated quote loses the
        // whole element, reading stops at a stray end tag, '--' cuts a comment short, and a bare
        // attribute name is dropped.
        EXPECT_EQ(tree.Faithful(), c.faithful) << CStringA(c.in).GetString();
    }
    // The bound on attributes per element.
    std::wstring many = L"<a";
    // Exactly kMaxXmlAttributes empty attributes, a0 onward; one more, z, puts the element over
    // the bound.
    for (int i = 0; i < kMaxXmlAttributes; ++i)
        many += L" a" + std::to_wstring(i) + L"=''";
    CSCLXMLTree fits;
    Load(fits, (many + L"/>").c_str());
    EXPECT_TRUE(fits.Faithful());
    CSCLXMLTree over;
    Load(over, (many + L" z=''/>").c_str());
    EXPECT_FALSE(over.Faithful());
}

TEST(XmlEscaping, ReferencesBeyondTheFirstPlane) {
    const struct {
        const wchar_t* in;
        std::wstring out;
    } cases[] = {
        {L"&#x1F600;", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {L"&#128512;!", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), L'!'}},
        {L"&#x00000000041;", L"A"},
        {L"&#x41;&#65;", L"AA"},
    };
    // U+1F600 comes out as the pair D83D DE00, whether it is written in hex or in decimal. Leading
    // zeros are accepted, so &#x00000000041; is still A.
    for (const auto& c : cases) {
        CStringW out;
        UnescapeString(CStringW(c.in), out);
        EXPECT_EQ(W(out), c.out) << CStringA(c.in).GetString();
    }
    CStringW value;
    // 17 is the length of the whole input. &amp; becomes &, the tab becomes a space, and the
    // reference becomes a surrogate pair.
    EXPECT_TRUE(ReadAttributeValue(L"a&amp;b\t&#x1F600;", 17, value));
    EXPECT_EQ(W(value), (std::wstring(L"a&b ") + wchar_t(0xD83D) + wchar_t(0xDE00)));
    // Unlike UnescapeString, ReadAttributeValue fails the whole value for an unknown name or a
    // malformed number.
    EXPECT_FALSE(ReadAttributeValue(L"a&e;", 4, value));
    EXPECT_FALSE(ReadAttributeValue(L"a&#xZZ;", 7, value));
}

}  // namespace
