// SPDX-License-Identifier: GPL-3.0-or-later
// The node sets of the enveloped signer's expressions (the referenced content, the SignedInfo,
// the insertion marker), each decided by one walk over the tree; the marks live in the
// elements' _private until the next walk.
#pragma once

#include <libxml/tree.h>

#include <string>

namespace xmldsig {

// The XMLDSig namespace under a prefix of its own, for documents whose Signature carries it as
// its default namespace: an XPath name without a prefix never matches a namespaced element.
inline constexpr char kInternalPrefix[] = "kvdsig";

inline const xmlChar* X(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

bool IsDsigElement(const xmlNode* n, const char* local);

// The test "@name='value'" of an expression: the prefix has the namespace the expressions give
// it (the root's declarations, the internal prefix, xml).
struct SAttributeTest {
    bool any = true;  // no value: no test
    bool resolvable = true;
    const xmlChar* href = nullptr;  // no namespace
    std::string local;
    std::string value;
};

SAttributeTest MakeAttributeTest(const xmlNode* root, const std::string& name,
                                 const std::string& value);

// The reference: every node that has an ancestor-or-self with the attribute, and no
// ancestor-or-self Signature. Answers the first such element in document order.
xmlNodePtr MarkReference(xmlNodePtr first, bool matched, bool inSignature,
                         const SAttributeTest& test);
// SignedInfo: every node with an ancestor-or-self SignedInfo and an ancestor Signature whose Id
// is the identifier (any Signature without one).
void MarkSignedInfo(xmlNodePtr first, bool signatureAbove, bool inSignedInfo,
                    const std::string& signId);
// The exclusive canonical form, without comments, of the marked nodes.
bool C14NMarked(xmlDocPtr doc, std::string& out);
bool HasSignedInfo(const xmlNode* first);
// The nodes of the marker expression, at or below an element named XPath. Stops past two.
void CountMarkerNodes(xmlNodePtr first, bool inside, int& count, xmlNodePtr& single);

}  // namespace xmldsig
