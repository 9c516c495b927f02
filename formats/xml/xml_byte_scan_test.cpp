// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_byte_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "formats/xml/xml_test_util.h"
#include "formats/xml/xml_utf8.h"

using namespace kvtest;

namespace {

// What the tree makes of a UTF-8 text: what the scan must say, and the text it writes once the
// root has the Id.
struct STreeReading {
    bool faithful = false;
    bool hasRoot = false;
    bool idFound = false;
    std::string idRaw;
    std::string written;
};

STreeReading TreeReading(const std::string& utf8, const std::string& id) {
    STreeReading r;
    CStringW text;
    EXPECT_TRUE(DecodeUtf8Strict(reinterpret_cast<const BYTE*>(utf8.data()),
                                 static_cast<DWORD>(utf8.size()), text));
    CSCLXMLTree tree;
    tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
    r.faithful = tree.Faithful();
    CBaseTree::CNode* root = tree.GetRootElement();
    r.hasRoot = root != nullptr;
    CStringW raw;
    r.idFound = tree.GetIdAttributeText(root, raw);
    r.idRaw = Utf8(raw);
    if (root != nullptr) {
        tree.SetAttribute(root, L"Id", -1, CStringW(id.c_str()).GetString());
        CStringW out;
        tree.NodeToString(out, nullptr);
        r.written = Utf8(out);
    }
    return r;
}

std::string Repeated(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

std::string ManyAttributes(int n) {
    std::string out = "<r";
    for (int i = 0; i < n; ++i)
        out += " a" + std::to_string(i) + "='1'";
    return out + "/>";
}

// Over documents the tree reads in every way it can (odd spacing it writes back otherwise,
// processing instructions and the declaration, every construct, the root's Id in each form,
// Cyrillic, texts it cannot hold), the scan says what the tree says, and writes what the tree
// writes with the Id set.
TEST(XmlByteScan, ReadsAndWritesAsTheTree) {
    const std::string documents[] = {
        "<r/>",
        "<r></r>",
        "<r a='1' b=\"2\"><x/></r>",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r xmlns:p=\"urn:p\"><p:x/></r>\n",
        "<?xml   version='1.0'  encoding=\"UTF-8\" ?><r/>",
        "<?xml version=\"1.0\" standalone?><r/>",
        "<?xml version=\"1.0\"encoding='x'?><r/>",
        "<?pi  data  ?><r><?pi?><?pi x=\"1\"?><?pi x = '1'?><?pi\tz?></r><?end ?>",
        "<?pi>x?><r/>",
        "<r   a = '1'\n\tb=\"2\"  >text</r >",
        "< r a='1' / >",
        "<r a='1'b='2'/>",
        "<r a='>' b=\"'\"/>",
        "<r><![CDATA[a < b ]] ]]><![cdata[x]]></r>",
        "<!DOCTYPE r [<!ENTITY e 'v'><!-- ] > --><?p ]>?>]>\n<r>&e;</r>",
        "<!-- before --><r><!-- in --></r><!-- after -->",
        " \n<r/> tail <x/>",
        "<r Id=\"doc1\"/>",
        "<r id='lower' ID='upper'/>",
        "<r Id=\"\"/>",
        "<r ID = \"a&amp;b\"></r>",
        "<r x:Id='p'/>",
        "<r><c Id='child'/></r>",
        "<\xD0\xB6 \xD0\xB0='\xD0\xB1'>\xD0\x96\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C</\xD0\xB6>",
        "<r \xD0\xB8\xD0\xB4='x'/>",
        "<a><b></c></a>",
        "<a><b></a>",
        "<a>",
        "</a><r/>",
        "<r><!-- a -- b --></r>",
        "<r a='1' b/>",
        "<r a=1/>",
        "<r a='1/>",
        "<r><!-- open",
        "<r/><",
        ManyAttributes(256),
        ManyAttributes(257),
        Repeated("<a>", 999) + Repeated("</a>", 999),
        Repeated("<a>", 1000) + Repeated("</a>", 1000),
        "",
        "text only",
    };
    const std::string id = "01234567-89ab-4cde-8f01-23456789abcd";
    for (const std::string& doc : documents) {
        SCOPED_TRACE(doc.substr(0, 60));
        const STreeReading tree = TreeReading(doc, id);
        const SXmlByteScan scan = ScanXmlBytes(doc.data(), static_cast<int>(doc.size()));
        EXPECT_EQ(scan.faithful, tree.faithful);
        if (!tree.faithful)
            continue;
        EXPECT_EQ(scan.hasRoot, tree.hasRoot);
        EXPECT_EQ(scan.idFound, tree.idFound);
        EXPECT_EQ(scan.idRaw, tree.idRaw);
        std::string written;
        const bool wrote =
            WriteXmlBytesWithId(doc.data(), static_cast<int>(doc.size()), id, written);
        EXPECT_EQ(wrote, tree.hasRoot && scan.asciiRootNames);
        if (wrote) {
            EXPECT_EQ(written, tree.written);
        }
    }
}

// Text the tree writes back unchanged (canonical XML always is), and where its root's end tag
// starts; anything the writer changes, or a root written as an empty-element tag, is not.
TEST(XmlByteScan, TellsTextTheTreeWritesBackUnchanged) {
    const struct {
        const char* text;
        bool unchanged;
        size_t rootEnd;
    } cases[] = {
        {"<r></r>", true, 3},
        {"<!--a-->\n<?p d?>\n<r a=\"1\" xmlns=\"urn:x\"><x>t</x><!-- </r> --></r>\n<!--z-->", true,
         61},
        {"<r><x></x></r>", true, 10},
        {"<r/>", false, 0},
        {"<r ></r>", false, 0},
        {"<r></r >", false, 0},
        {"<?p  d?><r></r>", false, 0},
        {"<r><![cdata[x]]></r>", false, 0},
        {"<r><a></r>", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        size_t rootEnd = 0;
        EXPECT_EQ(XmlBytesAsWritten(c.text, static_cast<int>(std::strlen(c.text)), &rootEnd),
                  c.unchanged);
        if (c.unchanged) {
            EXPECT_EQ(rootEnd, c.rootEnd);
        }
    }
}

}  // namespace
