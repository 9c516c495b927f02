// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_c14n_stream.h"

#include <gtest/gtest.h>
#include <libxml/globals.h>

#include <string>
#include <vector>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_test_util.h"

using namespace kvtest;

namespace {

// Pairs a mode's flag bits with the xmllint option that gives the same canonical form. Only the
// modes that keep comments carry an option, so the others are checked against libxml2's tree
// alone.
struct SStreamMode {
    DWORD mode;
    const char* xmllint;  // the peer's option, for the modes that keep comments
};

// Each of the three forms appears once without kC14NWithComments and once with it, so every loop
// over this table runs six modes.
const SStreamMode kStreamModes[] = {
    {kC14N10, nullptr},        {kC14N10 | kC14NWithComments, "--c14n"},
    {kC14N11, nullptr},        {kC14N11 | kC14NWithComments, "--c14n11"},
    {kC14NExclusive, nullptr}, {kC14NExclusive | kC14NWithComments, "--exc-c14n"},
};

// Clears the comments bit and maps what is left to libxml2's enum; comments travel separately as a
// bool. Any other value, kC14N10 included, falls to XML_C14N_1_0, so kC14NExclusive |
// kC14NWithComments gives XML_C14N_EXCLUSIVE_1_0.
xmlC14NMode LibxmlMode(DWORD mode) {
    switch (mode & ~kC14NWithComments) {
        case kC14N11:
            return XML_C14N_1_1;
        case kC14NExclusive:
            return XML_C14N_EXCLUSIVE_1_0;
        default:
            return XML_C14N_1_0;
    }
}

// Builds depth elements around one character, so Nested(2) is "<a><a>x</a></a>". Depth zero yields
// a bare "x", which has no document element.
std::string Nested(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    text += "x";
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

// A named input and how the streaming path is expected to answer it.
struct SDocument {
    const char* name;
    std::string bytes;
    bool streamed;  // false: the document declares entities and goes through the tree
};

// Where writing as the parser reads is easy to get wrong.
std::vector<SDocument> Documents() {
    // Only the "entities" entry has streamed false, so it alone expects NeedsTree. Every other
    // entry expects Written in all six modes.
    return {
        {"namespaces redeclared and undeclared",
         "<a xmlns=\"urn:a\" xmlns:p=\"urn:p\"><b xmlns=\"\"><c xmlns=\"urn:a\"/><p:d "
         "xmlns:p=\"urn:p2\" p:x=\"1\"/><b2 xmlns=\"\"/></b><e xmlns:p=\"urn:p\" "
         "xmlns=\"urn:a\"><f xmlns=\"urn:z\"/></e></a>",
         true},
        {"exclusive with inherited prefixes",
         "<r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" xmlns:u=\"urn:u\"><a:x b:y=\"1\"><a:z><b:w "
         "a:k=\"2\"/></a:z></a:x><q xmlns=\"urn:d\"><q2 xmlns=\"\"><q3/></q2></q><s "
         "xmlns:a=\"urn:other\"><a:t/></s></r>",
         true},
        {"default namespace undeclared at the root", "<r xmlns=\"\"><s xmlns=\"\"/></r>", true},
        {"attributes sorted by namespace name and local name",
         "<r xmlns:b=\"urn:a\" xmlns:a=\"urn:b\" z=\"1\" a:z=\"2\" b:a=\"3\" a=\"4\" "
         "xml:lang=\"ru\" xml:base=\"\" xml:space=\"preserve\" b:z=\"5\"/>",
         true},
        {"prefixes bound to no namespace", "<p:r q:a=\"1\" b=\"2\" q:b=\"3\"><p:s/></p:r>", true},
        {"default attributes from an internal document type",
         "<!DOCTYPE r [<!ATTLIST r d CDATA \"dv\" xmlns:f CDATA #FIXED \"urn:f\">"
         "<!ATTLIST e t (x|y) \"x\" n NMTOKENS \" a  b \" f:g CDATA \"h\"><!-- in the subset -->"
         "<?pi in the subset?>]><r><e/><e t=\"y\" n=\" c   d \"/></r>",
         true},
        {"entities",
         "<!DOCTYPE r [<!ENTITY e \"<i a='&#38;amp;'>x&#38;amp;y</i>\">"
         "<!ENTITY t \"text\">]><r a=\"&t;\">&e;&t;&e;</r>",
         false},
        {"CR, LF and tab in attributes and text",
         "<r a=\"x&#13;&#10;&#9;y\" b=\"l1\nl2\tt\r\nu\" c='q\"&lt;&gt;&amp;'>t&#13;x\r\n"
         ">]]&gt;<![CDATA[c<&>\r\n]]>&#x9;</r>",
         true},
        {"processing instructions and comments outside the root",
         "<?xml version=\"1.0\"?>\n<!-- c1 -->\n<?p1 data?>\n<?p2?><r><!--in\r\n--><?p3 x ?>"
         "</r>\n<!-- c2 -->\n<?p4 d&amp;?>\n",
         true},
        {"empty elements and whitespace", "<r>\n  <e/>\n  <e></e> <e a=\"\"/>\n</r>", true},
        {"nesting past 256 levels", Nested(257), true},
        {"byte-order mark", "\xEF\xBB\xBF<r a=\"\xD0\xB4\">\xD0\x96\xF0\x9F\x98\x80</r>", true},
    };
}

// Each call overwrites doc.xml in dir with the new bytes, then runs xmllint with --nonet and
// stderr discarded. A nonzero exit is recorded as a failure tagged with the option, but whatever
// was captured is still returned and compared.
std::string XmllintC14N(const TempDir& dir, const std::string& bytes, const char* option) {
    const fs::path file = dir.path() / "doc.xml";
    WriteFile(file, bytes);
    std::string out;
    EXPECT_EQ(RunCommand("xmllint --nonet " + std::string(option) + " " + Quote(file.string()) +
                             " 2>/dev/null",
                         &out),
              0)
        << option;
    return out;
}

// The stream against libxml2's tree for every mode, and against xmllint where it has the mode.
void ExpectAsLibxml(const TempDir& dir, const std::string& utf8, const std::string& original,
                    const char* name, bool streamed) {
    // The tree and CanonicalizeUtf8 must both return 0 before their texts are compared. A failed
    // ASSERT leaves this call at once, skipping the modes that follow.
    for (const SStreamMode& m : kStreamModes) {
        std::string tree;
        ASSERT_EQ(CanonicalizeUtf8WithTree(reinterpret_cast<const BYTE*>(utf8.data()), utf8.size(),
                                           m.mode, tree),
                  0u)
            << name;
        std::string ours;
        ASSERT_EQ(
            CanonicalizeUtf8(reinterpret_cast<const BYTE*>(utf8.data()), utf8.size(), m.mode, ours),
            0u)
            << name;
        // std::hex prints the mode's flag bits in hexadecimal.
        EXPECT_EQ(ours, tree) << name << ", mode " << std::hex << m.mode;
        std::string streamedText;
        const C14NStreamResult result = CanonicalizeUtf8Streaming(
            reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), LibxmlMode(m.mode),
            (m.mode & kC14NWithComments) != 0, streamedText);
        // Written for documents that stream, NeedsTree for those declaring entities; refusal is
        // never expected here.
        EXPECT_EQ(result, streamed ? C14NStreamResult::Written : C14NStreamResult::NeedsTree)
            << name;
        // xmllint reads original, not utf8. For the windows-1251 case these bytes differ, so
        // xmllint decodes the declared encoding itself and must still agree with the UTF-8 path.
        if (m.xmllint != nullptr) {
            EXPECT_EQ(ours, XmllintC14N(dir, original, m.xmllint)) << name << " " << m.xmllint;
        }
    }
}

TEST(CanonicalizeUtf8Streaming, WritesWhatLibxmlWritesFromItsTree) {
    TempDir dir;
    // Here the canonicalised bytes and the bytes xmllint reads are the same string.
    for (const SDocument& d : Documents())
        ExpectAsLibxml(dir, d.bytes, d.bytes, d.name, d.streamed);

    // A windows-1251 document reaches the canonicaliser as UTF-8, its declaration unchanged.
    const std::string cp1251 =
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<r a=\"\xE4\xE0\">\xC6\xE8\xE2"
        "<!-- \xEA --></r>";
    // The windows-1251 bytes are decoded to wide text and re-encoded with Utf8 before
    // canonicalising. The streaming path is still expected to write, not defer to the tree.
    CStringW text;
    DecodeXMLBytes(static_cast<DWORD>(cp1251.size()), reinterpret_cast<const BYTE*>(cp1251.data()),
                   text);
    ExpectAsLibxml(dir, Utf8(text), cp1251, "windows-1251", true);
}

// As deep as the tree reads, with declarations at every level: the same text as the tree's in
// every mode.
TEST(CanonicalizeUtf8Streaming, ReadsAsDeepAsTheTree) {
    // Builds 300 nested levels, each declaring p0 to p15 with names unique to its level, so every
    // level rebinds all 16 prefixes. Every seventh level also sets a default namespace and a p3:a
    // attribute. Level 7, for example, opens as <e7 xmlns:p0="urn:7:0" ... xmlns:p15="urn:7:15"
    // xmlns="urn:d7" p3:a="v">.
    std::string declared;
    for (int level = 0; level < 300; ++level) {
        declared += "<e" + std::to_string(level);
        for (int k = 0; k < 16; ++k)
            declared += " xmlns:p" + std::to_string(k) + "=\"urn:" + std::to_string(level) + ":" +
                        std::to_string(k) + "\"";
        if (level % 7 == 0)
            declared += " xmlns=\"urn:d" + std::to_string(level) + "\" p3:a=\"v\"";
        declared += ">";
    }
    declared += "x";
    for (int level = 299; level >= 0; --level)
        declared += "</e" + std::to_string(level) + ">";
    // Nested(kMaxXmlDepth - 1) is one level short of the Nested(kMaxXmlDepth) that the next test
    // expects refused, so it is the deepest nesting both paths must accept.
    for (const std::string& bytes : {Nested(kMaxXmlDepth - 1), declared}) {
        for (const SStreamMode& m : kStreamModes) {
            std::string tree;
            std::string ours;
            ASSERT_EQ(CanonicalizeUtf8WithTree(reinterpret_cast<const BYTE*>(bytes.data()),
                                               bytes.size(), m.mode, tree),
                      0u)
                << bytes.size();
            ASSERT_EQ(CanonicalizeUtf8(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(),
                                       m.mode, ours),
                      0u)
                << bytes.size();
            // EXPECT_TRUE on == rather than EXPECT_EQ, so a failure prints only the input size and
            // mode, not both long texts.
            EXPECT_TRUE(ours == tree) << bytes.size() << ", mode " << std::hex << m.mode;
        }
    }
}

TEST(CanonicalizeUtf8Streaming, RefusesWhatTheTreeRefuses) {
    // Each input must fail with kErrC14NFailed on both paths in all six modes. The empty input is
    // refused like the others.
    const std::string refused[] = {
        Nested(kMaxXmlDepth),             // deeper than the tree reads
        "<r xmlns=\"relative\"/>",        // C14N wants absolute namespace names
        "<r><s xmlns:p=\"a/b:c\"/></r>",  // nor relative ones below the root
        "<r>",                            // cut short
        "<!-- only a comment -->",        // no document element
        "<r>&undeclared;</r>",            // an entity nobody declared
        "",
    };
    for (const std::string& bytes : refused) {
        for (const SStreamMode& m : kStreamModes) {
            std::string tree;
            // Seeded with text so the check below shows that a refusal empties the output rather
            // than leaving it as it was.
            std::string ours = "left over";
            EXPECT_EQ(CanonicalizeUtf8WithTree(reinterpret_cast<const BYTE*>(bytes.data()),
                                               bytes.size(), m.mode, tree),
                      kErrC14NFailed)
                << bytes.substr(0, 40);
            EXPECT_EQ(CanonicalizeUtf8(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(),
                                       m.mode, ours),
                      kErrC14NFailed)
                << bytes.substr(0, 40);
            EXPECT_TRUE(ours.empty());
        }
    }
}

TEST(CanonicalizeUtf8Streaming, LeavesLibxmlDefaultsAsFound) {
    // Records libxml2's process-wide defaults and its external entity loader. After a parse that
    // must apply a document type's default attribute, all four must read as before, so the
    // canonicaliser cannot leave its parse settings behind.
    const int substitute = xmlSubstituteEntitiesDefaultValue;
    const int keepBlanks = xmlKeepBlanksDefaultValue;
    const int loadExtDtd = xmlLoadExtDtdDefaultValue;
    const xmlExternalEntityLoader loader = xmlGetExternalEntityLoader();
    const std::string doc = "<!DOCTYPE r [<!ATTLIST r d CDATA \"v\">]><r>x</r>";
    std::string out;
    ASSERT_EQ(CanonicalizeUtf8(reinterpret_cast<const BYTE*>(doc.data()), doc.size(), kC14N10, out),
              0u);
    // C14N 1.0 writes the attribute d with the value that the internal subset's ATTLIST supplies.
    EXPECT_EQ(out, "<r d=\"v\">x</r>");
    EXPECT_EQ(xmlSubstituteEntitiesDefaultValue, substitute);
    EXPECT_EQ(xmlKeepBlanksDefaultValue, keepBlanks);
    EXPECT_EQ(xmlLoadExtDtdDefaultValue, loadExtDtd);
    EXPECT_EQ(xmlGetExternalEntityLoader(), loader);
}

}  // namespace

// The stream's parse reads a large document's bytes a block at a time where they lie, the
// tree's from libxml2's copy of them: the same answer for every document, whatever its start
// and declaration name, and for characters and markup cut at a block's end.
TEST(CanonicalizeUtf8Streaming, ReadsBlocksWhereTheyLieAsFromACopy) {
    // Repeats a chunk until the body reaches at least 100000 bytes. Element names cycle p:e0 to
    // p:e6, and each chunk holds two- and four-byte UTF-8 characters, a comment, an entity
    // reference, a character reference and a CDATA section, so a block's end is likely to fall
    // inside a character or inside markup.
    std::string body;
    for (int i = 0; body.size() < 100000; ++i)
        body += "<p:e" + std::to_string(i % 7) + " a=\"\xD0\x96" + std::to_string(i) +
                "\"><!-- \xD0\xB4 -->\xF0\x9F\x98\x80 &amp; &#169; <![CDATA[<\xD0\xB4>]]></p:e" +
                std::to_string(i % 7) + ">";
    const std::string root = "<r xmlns:p=\"urn:p\" a=\"\xD0\xB4\">" + body + "</r>";
    std::vector<std::string> documents;
    // Each start is prepended to the same root: declarations that name various encodings, an
    // unknown one, an empty one, one left unclosed, a byte-order mark, leading blanks, a control
    // byte and nothing at all.
    for (const char* start :
         {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<?xml version='1.0' encoding='utf8'?>",
          "<?xml version=\"1.0\" encoding=\"windows-1251\"?>",
          "<?xml version=\"1.0\" encoding = 'ISO-8859-1' standalone=\"yes\"?>",
          "<?xml version=\"1.0\" encoding=\"ISG-8859-1\"?>",  // no such encoding
          "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", "<?xml version=\"1.0\" encoding=\"\"?>",
          "<?xml version=\"1.0\" encoding=\"8bit\"?>", "<?xml version=\"1.0\"?>",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"", "\xEF\xBB\xBF",
          "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"koi8-r\"?>", "  ", "\x01", ""})
        documents.push_back(start + root);
    // Further inputs open with the first bytes other encodings would use, carry a byte that is not
    // valid UTF-8 or a NUL, or stop three bytes short of the end.
    documents.push_back(std::string("<\0?\0x\0m\0", 8) + root);      // UTF-16's pattern
    documents.push_back("Lo\xA7\x94" + root);                        // EBCDIC's
    documents.push_back("<r>\xD0" + root + "</r>");                  // not UTF-8
    documents.push_back(std::string("<r>a\0b", 7) + root + "</r>");  // a NUL inside
    documents.push_back(root.substr(0, root.size() - 3));  // cut short, far from its start
    for (const std::string& bytes : documents) {
        for (const SStreamMode& m : kStreamModes) {
            std::string tree;
            std::string streamed;
            // Only agreement is required: whether the tree accepts or refuses, the block-reading
            // path must return the same code and the same text.
            const DWORD fromCopy = CanonicalizeUtf8WithTree(
                reinterpret_cast<const BYTE*>(bytes.data()), bytes.size(), m.mode, tree);
            const DWORD inBlocks = CanonicalizeUtf8(reinterpret_cast<const BYTE*>(bytes.data()),
                                                    bytes.size(), m.mode, streamed);
            EXPECT_EQ(inBlocks, fromCopy) << bytes.substr(0, 60);
            // EXPECT_TRUE on == keeps a failure's message to the input's first 60 bytes and the
            // mode.
            EXPECT_TRUE(streamed == tree) << bytes.substr(0, 60) << ", mode " << std::hex << m.mode;
        }
    }
}
