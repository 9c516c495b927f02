// SPDX-License-Identifier: GPL-3.0-or-later
// The enveloped signer decides its node sets by walking the tree; what it digests and signs must
// be what the XPath expressions of the signature select, which libxml2 evaluates here.
#include "formats/xml/xml_dsig_nodes.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>

#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_dsig_xpath_test_util.h"

namespace {

// Frees the parsed document when the owning pointer leaves scope, so a failed ASSERT that returns
// early from a case frees the document it parsed.
struct DocDeleter {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocDeleter>;

// Parses without network access, with entities substituted and blank text nodes dropped; a text
// that is not well-formed gives an empty pointer, which each test checks with ASSERT_TRUE before
// use.
DocPtr Parse(const std::string& text) {
    return DocPtr(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOBLANKS));
}

// The prefix the expressions name the XMLDSig namespace by, as the signer chooses it.
std::string DsigPrefix(const xmlNode* root) {
    // Only the root's own declarations are searched, the same place MakeAttributeTest resolves
    // prefixes; a default declaration has a null prefix and is passed over, because an unprefixed
    // XPath name never matches a namespaced element.
    for (const xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next)
        if (ns->prefix != nullptr && xmlStrEqual(ns->href, BAD_CAST kXmlDsigNamespace))
            return reinterpret_cast<const char*>(ns->prefix);
    // No prefix on the root is bound to the XMLDSig namespace, so the expressions use the internal
    // prefix, which MakeAttributeTest also maps to that namespace.
    return xmldsig::kInternalPrefix;
}

// The first element of the expression's node set, in document order.
xmlNodePtr FirstElement(xmlDocPtr doc, const std::string& expression) {
    // A null object or a null node set both leave first null, which then stands for an empty
    // selection.
    xmlXPathObjectPtr set = EvalXPathOnDocument(doc, expression);
    xmlNodePtr first = nullptr;
    if (set != nullptr && set->nodesetval != nullptr) {
        // Sorting puts the set in document order, so the first element found here is comparable
        // with MarkReference's first element; attributes and text nodes in the set are skipped.
        xmlXPathNodeSetSort(set->nodesetval);
        for (int i = 0; i < set->nodesetval->nodeNr && first == nullptr; ++i)
            if (set->nodesetval->nodeTab[i]->type == XML_ELEMENT_NODE)
                first = set->nodesetval->nodeTab[i];
    }
    // first points into the document and not into the set, so it stays valid after the set is
    // freed.
    xmlXPathFreeObject(set);
    return first;
}

// Declares the ds prefix on the test documents' root, which DsigPrefix then picks up.
const std::string kDs = "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"";
// An earlier Signature whose Id is old: the reference walk must leave it out, and the SignedInfo
// walk selects its SignedInfo when the identifier is old or empty.
const std::string kOldSignature =
    "<ds:Signature Id=\"old\"><ds:SignedInfo><ds:Reference URI=\"#x\">t</ds:Reference>"
    "</ds:SignedInfo><ds:SignatureValue>v</ds:SignatureValue></ds:Signature>";

}  // namespace

// For each case the tree walks and the XPath expressions built from the same inputs must give
// byte-identical exclusive canonical output, and the walk's first referenced element must be the
// expression's first element.
TEST(DsigNodeSets, WalksSelectWhatTheExpressionsSelect) {
    // The attribute test, the new signature's identifier, the document.
    const struct {
        const char* attrName;
        const char* attrValue;
        const char* signId;
        std::string document;
    } cases[] = {
        {"Id", "x", "", "<doc><a Id=\"x\">t<b Id=\"y\">u</b></a><c Id=\"x\"/></doc>"},
        {"Id", "x", "old",
         "<doc " + kDs + "><a Id=\"x\">t<!--c--><?p d?><![CDATA[c]]>" + kOldSignature +
             "</a></doc>"},
        {"", "", "old", "<doc " + kDs + ">" + kOldSignature + "<a>t</a></doc>"},
        {"", "", "", "<doc " + kDs + ">" + kOldSignature + "<a>t</a></doc>"},
        // A prefixed attribute is looked up by its namespace; the unprefixed one is another.
        {"n:Id", "x", "",
         "<m:top xmlns:m=\"urn:m\" xmlns:n=\"urn:n\"><m:p n:Id=\"x\" xmlns:k=\"urn:k\"><k:q "
         "xmlns=\"urn:e\"><r/></k:q></m:p><m:p Id=\"x\"/></m:top>"},
        {"xml:lang", "ru", "",
         "<doc xmlns:s=\"http://www.w3.org/2000/09/xmldsig#\"><s:Signature><s:SignedInfo "
         "xml:lang=\"ru\">i</s:SignedInfo></s:Signature><a xml:lang=\"ru\">t</a></doc>"},
    };
    // Cases cover two elements with the same Id, a Signature inside the referenced element beside
    // comment, PI and CDATA, no attribute test at all, a prefixed attribute against an unprefixed
    // one of the same local name, and xml:lang.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        DocPtr doc = Parse(c.document);
        ASSERT_TRUE(doc);
        xmlNodePtr root = xmlDocGetRootElement(doc.get());
        const std::string prefix = DsigPrefix(root);

        const xmldsig::SAttributeTest test =
            xmldsig::MakeAttributeTest(root, c.attrName, c.attrValue);
        // Starting at doc->children lets the walk see the root element; the marks it leaves in
        // _private are read by C14NMarked next and then overwritten by MarkSignedInfo below.
        const xmlNodePtr referenced = xmldsig::MarkReference(doc->children, false, false, test);
        std::string walked;
        // Every case's reference set holds nodes, so the canonical form is non-empty and
        // C14NMarked, which fails on empty output, must succeed.
        ASSERT_TRUE(xmldsig::C14NMarked(doc.get(), walked));
        const std::string referenceXPath = BuildReferenceXPath(c.attrName, c.attrValue, prefix);
        std::string selected;
        ASSERT_TRUE(C14NNodeSet(referenceXPath, doc.get(), selected));
        EXPECT_EQ(walked, selected);
        // The Signature goes into the first referenced element.
        EXPECT_EQ(referenced, FirstElement(doc.get(), referenceXPath));

        // A document without a SignedInfo selects nothing either way.
        xmldsig::MarkSignedInfo(doc->children, std::string(c.signId).empty(), false, c.signId);
        // With an empty identifier the walk started as if already under a Signature, so every
        // SignedInfo is selected; a false result here means nothing was selected, and that must
        // agree with the XPath side.
        const bool walkedAny = xmldsig::C14NMarked(doc.get(), walked);
        const bool selectedAny =
            C14NNodeSet(BuildSignedInfoXPath(c.signId, prefix), doc.get(), selected);
        EXPECT_EQ(walkedAny, selectedAny);
        EXPECT_EQ(walked, selected);
        // The walk's test for any SignedInfo must agree with the expression that finds signatures
        // under the same prefix.
        EXPECT_EQ(xmldsig::HasSignedInfo(doc->children), HasSignatures(doc.get(), prefix));
    }
}

// CountMarkerNodes stops once it reaches two, so the XPath count is capped at two before
// comparing; the documents add an attribute, a text node, a second XPath, and XPath elements in a
// default or prefixed namespace, which must not count.
TEST(DsigNodeSets, CountsTheMarkerExpressionsNodesUpToTwo) {
    const char* const documents[] = {
        "<d/>",
        "<d><XPath/></d>",
        "<d><s><XPath/></s></d>",
        "<d><XPath a=\"1\"/></d>",
        "<d><XPath>t</XPath></d>",
        "<d><XPath/><e><XPath/></e></d>",
        "<d xmlns=\"urn:x\"><XPath/></d>",
        "<d xmlns:p=\"urn:x\"><p:XPath/></d>",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        DocPtr doc = Parse(text);
        ASSERT_TRUE(doc);
        int walked = 0;
        xmlNodePtr single = nullptr;
        // The count must start at zero and single at null; the walk only writes single when the
        // count reaches one.
        xmldsig::CountMarkerNodes(doc->children, false, walked, single);
        xmlXPathObjectPtr set = EvalXPathOnDocument(doc.get(), InsertionMarkerXPath());
        ASSERT_NE(set, nullptr);
        const int selected = set->nodesetval != nullptr ? set->nodesetval->nodeNr : 0;
        EXPECT_EQ(walked, selected < 2 ? selected : 2);
        // With exactly one node selected it can only be the XPath element itself, since any
        // attribute or text of it would add a second node.
        if (selected == 1) {
            EXPECT_EQ(single, set->nodesetval->nodeTab[0]);
        }
        xmlXPathFreeObject(set);
    }
}
