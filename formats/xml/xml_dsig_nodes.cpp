// SPDX-License-Identifier: GPL-3.0-or-later
// The node sets of the enveloped signer's expressions, decided by walks over the tree.
// Evaluating the expressions and looking each node up in their sets takes time with the square
// of the document's size; one walk decides the same for every node.
#include "formats/xml/xml_dsig_nodes.h"

#include <libxml/c14n.h>

#include <cstdint>

#include "formats/xml/xml_dsig.h"

namespace xmldsig {

namespace {

bool HasAttribute(const xmlNode* element, const SAttributeTest& t) {
    for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
        if (!xmlStrEqual(a->name, X(t.local.c_str())))
            continue;
        if (t.href == nullptr ? a->ns != nullptr
                              : a->ns == nullptr || !xmlStrEqual(a->ns->href, t.href))
            continue;
        xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        const bool equal = content != nullptr ? t.value == reinterpret_cast<const char*>(content)
                                              : t.value.empty();
        xmlFree(content);
        if (equal)
            return true;
    }
    return false;
}

// Marks kept in each element's _private: the element and its attributes are selected (1), its
// namespace nodes and character data are (2).
constexpr intptr_t kSelf = 1;
constexpr intptr_t kContent = 2;

intptr_t MarksOf(const xmlNode* element) {
    return reinterpret_cast<intptr_t>(element->_private);
}

void SetMarks(xmlNodePtr element, intptr_t marks) {
    element->_private = reinterpret_cast<void*>(marks);
}

int MarkedVisible(void*, xmlNodePtr node, xmlNodePtr parent) {
    switch (node->type) {
        case XML_ELEMENT_NODE:
            return (MarksOf(node) & kSelf) != 0;
        case XML_ATTRIBUTE_NODE:
            return parent != nullptr && (MarksOf(parent) & kSelf) != 0;
        case XML_NAMESPACE_DECL:
            return parent != nullptr && (MarksOf(parent) & kContent) != 0;
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
        case XML_COMMENT_NODE:
            return parent != nullptr && parent->type == XML_ELEMENT_NODE &&
                   (MarksOf(parent) & kContent) != 0;
        default:
            return 0;
    }
}

int AppendToString(void* context, const char* buffer, int length) {
    static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
    return length;
}

int CloseNothing(void*) {
    return 0;
}

}  // namespace

bool IsDsigElement(const xmlNode* n, const char* local) {
    return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
           xmlStrEqual(n->ns->href, X(kXmlDsigNamespace)) && xmlStrEqual(n->name, X(local));
}

SAttributeTest MakeAttributeTest(const xmlNode* root, const std::string& name,
                                 const std::string& value) {
    SAttributeTest t;
    if (value.empty())
        return t;
    t.any = false;
    t.value = value;
    const size_t colon = name.find(':');
    t.local = colon == std::string::npos ? name : name.substr(colon + 1);
    if (colon == std::string::npos)
        return t;
    const std::string prefix = name.substr(0, colon);
    if (prefix == kInternalPrefix) {
        t.href = X(kXmlDsigNamespace);
    } else if (prefix == "xml") {
        t.href = XML_XML_NAMESPACE;
    } else {
        for (const xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next)
            if (ns->prefix != nullptr && xmlStrEqual(ns->prefix, X(prefix.c_str())))
                t.href = ns->href;
        t.resolvable = t.href != nullptr;
    }
    return t;
}

// The reference: every node that has an ancestor-or-self with the attribute, and no
// ancestor-or-self Signature. Answers the first such element in document order.
xmlNodePtr MarkReference(xmlNodePtr first, bool matched, bool inSignature,
                         const SAttributeTest& test) {
    xmlNodePtr found = nullptr;
    for (xmlNodePtr e = first; e != nullptr; e = e->next) {
        if (e->type != XML_ELEMENT_NODE)
            continue;
        const bool m = matched || test.any || HasAttribute(e, test);
        const bool s = inSignature || IsDsigElement(e, "Signature");
        const bool selected = m && !s && test.resolvable;
        SetMarks(e, selected ? kSelf | kContent : 0);
        if (selected && found == nullptr)
            found = e;
        xmlNodePtr below = MarkReference(e->children, m, s, test);
        if (found == nullptr)
            found = below;
    }
    return found;
}

// SignedInfo: every node with an ancestor-or-self SignedInfo and an ancestor Signature whose Id
// is the identifier (any Signature without one); for namespace nodes and character data the
// element that holds them counts as an ancestor.
void MarkSignedInfo(xmlNodePtr first, bool signatureAbove, bool inSignedInfo,
                    const std::string& signId) {
    for (xmlNodePtr e = first; e != nullptr; e = e->next) {
        if (e->type != XML_ELEMENT_NODE)
            continue;
        SAttributeTest id;
        id.any = false;
        id.local = "Id";
        id.value = signId;
        const bool selfSignature =
            IsDsigElement(e, "Signature") && (signId.empty() || HasAttribute(e, id));
        const bool withSelf = signatureAbove || selfSignature;
        const bool s = inSignedInfo || IsDsigElement(e, "SignedInfo");
        SetMarks(e, (signatureAbove && s ? kSelf : 0) | (withSelf && s ? kContent : 0));
        MarkSignedInfo(e->children, withSelf, s, signId);
    }
}

// The exclusive canonical form, without comments, of the marked nodes.
bool C14NMarked(xmlDocPtr doc, std::string& out) {
    out.clear();
    xmlOutputBufferPtr buffer =
        xmlOutputBufferCreateIO(AppendToString, CloseNothing, &out, nullptr);
    if (buffer == nullptr)
        return false;
    const int written =
        xmlC14NExecute(doc, MarkedVisible, nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, buffer);
    const int closed = xmlOutputBufferClose(buffer);
    return written >= 0 && closed >= 0 && !out.empty();
}

bool HasSignedInfo(const xmlNode* first) {
    for (const xmlNode* e = first; e != nullptr; e = e->next) {
        if (e->type == XML_ELEMENT_NODE &&
            (IsDsigElement(e, "SignedInfo") || HasSignedInfo(e->children)))
            return true;
    }
    return false;
}

// The nodes of the marker expression: elements, their character data and comments, and their
// attributes, at or below an element named XPath (no namespace). Stops past two.
void CountMarkerNodes(xmlNodePtr first, bool inside, int& count, xmlNodePtr& single) {
    for (xmlNodePtr e = first; e != nullptr && count < 2; e = e->next) {
        if (e->type != XML_ELEMENT_NODE)
            continue;
        const bool in = inside || (e->ns == nullptr && xmlStrEqual(e->name, X("XPath")));
        if (in) {
            if (++count == 1)
                single = e;
            for (xmlAttrPtr a = e->properties; a != nullptr; a = a->next)
                ++count;
            for (xmlNodePtr c = e->children; c != nullptr; c = c->next)
                if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE ||
                    c->type == XML_COMMENT_NODE)
                    ++count;
        }
        CountMarkerNodes(e->children, in, count, single);
    }
}

}  // namespace xmldsig
