// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_libxml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds levels nested a elements, all opened and then all closed: Nested(2) is "<a><a></a></a>".
// The cases below use it at the adjacent depths 256 and 257.
std::string Nested(int levels) {
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += "<a>";
    for (int i = 0; i < levels; ++i)
        out += "</a>";
    return out;
}

// The parse that keeps nothing refuses what the parse that builds the document refuses, and
// nothing else: broken markup, names, namespaces, depth, attribute and entity bounds.
TEST(XmlParsesSafely, AnswersAsTheDocumentParse) {
    // One empty element with 257 attributes, a0 through a256, each with the value 1.
    std::string attributes = "<r";
    for (int i = 0; i < 257; ++i)
        attributes += " a" + std::to_string(i) + "='1'";
    attributes += "/>";
    // 10001 references to one internal entity, one more than kMaxEntityReferences.
    std::string entities = "<!DOCTYPE r [<!ENTITY e 'x'>]><r>";
    for (int i = 0; i < 10001; ++i)
        entities += "&e;";
    entities += "</r>";
    // Well-formed, broken and borderline inputs alike, the empty one last. The test states no
    // verdict for any of them, only that both parses give the same answer.
    const std::string documents[] = {
        "<r/>",
        "<ds:S xmlns:ds=\"urn:ds\"><ds:O><x a='&lt;&amp;' b=\"&#xD;\">t</x></ds:O></ds:S>",
        "<p:r/>",
        "<r xmlns:a=\"rel\"><a:x/></r>",
        "<r a='1' a='2'/>",
        "<r a='\x01'/>",
        "<r><x></r>",
        "<r>&undefined;</r>",
        "<?xml version=\"1.0\"?><r><!--c--><?p d?><![CDATA[<]]></r>",
        "\xEF\xBB\xBF<r>\xD0\x96</r>",
        "<r>\xC3\x28</r>",
        Nested(256),
        Nested(257),
        attributes,
        entities,
        "",
    };
    for (const std::string& doc : documents) {
        SCOPED_TRACE(doc.substr(0, 60));
        // A fresh guard for each document puts the libxml2 defaults back after both parses of it.
        CXmlDefaultsGuard defaults;
        // Only whether a document came back counts; the temporary XmlDocPtr frees it at the end of
        // the statement.
        const bool built = ParseXmlSafely(doc.data(), static_cast<int>(doc.size()), nullptr,
                                          XML_PARSE_NONET, true) != nullptr;
        EXPECT_EQ(XmlParsesSafely(doc.data(), static_cast<int>(doc.size()), XML_PARSE_NONET, true),
                  built);
    }
}

}  // namespace
