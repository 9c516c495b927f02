// SPDX-License-Identifier: GPL-3.0-or-later
// The XPath expressions an enveloped signature names, evaluated by libxml2: the tests' reference
// for the node sets the signer picks by walking the tree.
#pragma once

#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string>

#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_dsig_nodes.h"

// Selects every element, text and comment node that is, or lies inside, an element named XPath
// with no prefix, plus those elements' attributes. Namespace nodes are not selected.
inline std::string InsertionMarkerXPath() {
    return "(//* | //*/text() | //*/comment())[ancestor-or-self::XPath] | "
           "//*[ancestor-or-self::XPath]/@*";
}

// Picks the referenced content and leaves out each Signature subtree. With attrName "Id",
// attrValue "a1" and prefix "ds", the condition is "ancestor-or-self::node()/@Id='a1' and
// not(ancestor-or-self::ds:Signature)". An empty attrValue selects the whole document except
// signatures. Attributes are added by the second union branch, because the first branch's node
// tests match no attribute nodes.
inline std::string BuildReferenceXPath(const std::string& attrName, const std::string& attrValue,
                                       const std::string& prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    const std::string condition =
        attrValue.empty() ? ""
                          : "ancestor-or-self::node()/@" + attrName + "='" + attrValue + "' and ";
    return "(//* | //*/text() | //namespace::* | //*/comment())[" + condition +
           "not(ancestor-or-self::" + p + "Signature)] | //*[" + condition +
           "not(ancestor-or-self::" + p + "Signature)]/@*";
}

// Uses ancestor:: rather than ancestor-or-self:: for Signature because SignedInfo sits below
// Signature. An empty signId takes the SignedInfo of every Signature.
inline std::string BuildSignedInfoXPath(const std::string& signId, const std::string& prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    const std::string condition =
        signId.empty() ? "" : "ancestor::" + p + "Signature/@Id='" + signId + "' and ";
    return "(//* | //*/text() | //namespace::* | //*/comment())[" + condition +
           "ancestor-or-self::" + p + "SignedInfo] | //*[" + condition + "ancestor-or-self::" + p +
           "SignedInfo]/@*";
}

// NULL when the document has no root element or the expression does not evaluate.
inline xmlXPathObjectPtr EvalXPathOnDocument(xmlDocPtr doc, const std::string& expression) {
    using xmldsig::X;
    // Sets a process-wide libxml2 parser default, so it affects later parses, not the already
    // parsed doc.
    xmlSubstituteEntitiesDefault(1);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr)
        return nullptr;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    if (context == nullptr)
        return nullptr;
    // Only prefixes declared on the root are registered, so a prefix first declared deeper cannot
    // be used in the expression.
    for (xmlNsPtr ns = root->nsDef; ns != nullptr; ns = ns->next) {
        if (ns->prefix == nullptr)
            continue;
        if (xmlXPathRegisterNs(context, ns->prefix, ns->href) != 0) {
            xmlXPathFreeContext(context);
            return nullptr;
        }
    }
    // Lets the expressions name XMLDSig elements with the internal prefix whatever prefix the
    // document itself uses.
    if (xmlXPathRegisterNs(context, X(xmldsig::kInternalPrefix), X(kXmlDsigNamespace)) != 0) {
        xmlXPathFreeContext(context);
        return nullptr;
    }
    // The result does not depend on the context, so the context is freed here. The caller frees
    // the result with xmlXPathFreeObject.
    xmlXPathObjectPtr result = xmlXPathEvalExpression(X(expression.c_str()), context);
    xmlXPathFreeContext(context);
    return result;
}

// The exclusive canonical form of the expression's node set; false when it selects nothing.
inline bool C14NNodeSet(const std::string& expression, xmlDocPtr doc, std::string& out) {
    struct Deleter {
        void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
    };
    out.clear();
    std::unique_ptr<xmlXPathObject, Deleter> result(EvalXPathOnDocument(doc, expression));
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr)
        return false;
    xmlChar* text = nullptr;
    // No inclusive-namespace prefix list and 0 for with-comments, so comments are dropped.
    const int n =
        xmlC14NDocDumpMemory(doc, result->nodesetval, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &text);
    const bool ok = n >= 0 && text != nullptr;
    if (ok)
        out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
    xmlFree(text);
    // An empty selection returns false with out left empty.
    return ok && n > 0;
}

// True when the document already holds a SignedInfo element, by the expression.
inline bool HasSignatures(xmlDocPtr doc, const std::string& prefix) {
    xmlXPathObjectPtr result = EvalXPathOnDocument(doc, BuildSignedInfoXPath("", prefix));
    const bool found = result != nullptr && result->type == XPATH_NODESET &&
                       result->nodesetval != nullptr && result->nodesetval->nodeNr > 0;
    // Also reached with a null result.
    xmlXPathFreeObject(result);
    return found;
}
