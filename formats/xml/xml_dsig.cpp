#include "formats/xml/xml_dsig.h"

#include <libxml/c14n.h>
#include <libxml/relaxng.h>
#include <libxml/xmlschemastypes.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_error_collector.h"
#include "formats/xml/xml_libxml.h"
#include "foundation/codecs.h"
#include "foundation/crypt_encoding.h"
#include "platform/library.h"
#include "platform/memory.h"

const char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";

namespace {

const char kExcC14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kGostSignature[] = "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411";
const char kEnvelopedSignature[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char kGostDigest[] = "http://www.w3.org/2001/04/xmldsig-more#gostr3411";
const char kWsSecurity[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
const char kX509Token[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";
// The XMLDSig namespace under a prefix of its own, for documents whose Signature carries it as
// its default namespace: an XPath name without a prefix never matches a namespaced element.
const char kInternalPrefix[] = "kvdsig";

struct XPathObjectDeleter {
    void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;

const xmlChar* X(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

bool IsNameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsNCName(const std::string& part) {
    if (part.empty() || !IsNameStart(static_cast<unsigned char>(part[0])))
        return false;
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return IsNameChar(static_cast<unsigned char>(c)); });
}

std::string Condition(const std::string& attrName, const std::string& attrValue) {
    if (attrValue.empty())
        return "";
    return "ancestor-or-self::node()/@" + attrName + "='" + attrValue + "' and ";
}

// The export of the library the signing service loaded, or NULL.
template <class Fn>
Fn CryptoFunction(const char* name) {
    HMODULE module = KvCryptoLibraryModule != nullptr ? KvCryptoLibraryModule() : nullptr;
    return module != nullptr ? reinterpret_cast<Fn>(GetProcAddress(module, name)) : nullptr;
}

xmlNodePtr NewChild(xmlNodePtr parent, xmlNsPtr ns, const char* name) {
    return xmlNewChild(parent, ns, X(name), nullptr);
}

}  // namespace

std::string InsertionMarkerXPath() {
    return "(//* | //*/text() | //*/comment())[ancestor-or-self::XPath] | "
           "//*[ancestor-or-self::XPath]/@*";
}

std::string BuildReferenceXPath(const std::string& attrName, const std::string& attrValue,
                                const std::string& prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    const std::string condition = Condition(attrName, attrValue);
    return "(//* | //*/text() | //namespace::* | //*/comment())[" + condition +
           "not(ancestor-or-self::" + p + "Signature)] | //*[" + condition +
           "not(ancestor-or-self::" + p + "Signature)]/@*";
}

std::string BuildSignedInfoXPath(const std::string& signId, const std::string& prefix) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    const std::string condition =
        signId.empty() ? "" : "ancestor::" + p + "Signature/@Id='" + signId + "' and ";
    return "(//* | //*/text() | //namespace::* | //*/comment())[" + condition +
           "ancestor-or-self::" + p + "SignedInfo] | //*[" + condition + "ancestor-or-self::" + p +
           "SignedInfo]/@*";
}

bool IsXmlQName(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos)
        return IsNCName(name);
    return IsNCName(name.substr(0, colon)) && IsNCName(name.substr(colon + 1));
}

xmlXPathObjectPtr EvalXPathOnDocument(xmlDocPtr doc, const std::string& expression) {
    xmlSubstituteEntitiesDefault(1);
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (root == nullptr)
        return nullptr;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    if (context == nullptr)
        return nullptr;
    for (xmlNsPtr ns = root->nsDef; ns != nullptr; ns = ns->next) {
        if (ns->prefix == nullptr)
            continue;
        if (xmlXPathRegisterNs(context, ns->prefix, ns->href) != 0) {
            xmlXPathFreeContext(context);
            return nullptr;
        }
    }
    if (xmlXPathRegisterNs(context, X(kInternalPrefix), X(kXmlDsigNamespace)) != 0) {
        xmlXPathFreeContext(context);
        return nullptr;
    }
    xmlXPathObjectPtr result = xmlXPathEvalExpression(X(expression.c_str()), context);
    xmlXPathFreeContext(context);
    return result;
}

bool C14NNodeSet(const std::string& expression, xmlDocPtr doc, std::string& out) {
    out.clear();
    XPathObjectPtr result(EvalXPathOnDocument(doc, expression));
    if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr)
        return false;
    xmlChar* text = nullptr;
    const int n =
        xmlC14NDocDumpMemory(doc, result->nodesetval, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &text);
    const bool ok = n >= 0 && text != nullptr;
    if (ok)
        out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
    xmlFree(text);
    return ok && n > 0;
}

bool HasSignatures(xmlDocPtr doc, const std::string& prefix) {
    XPathObjectPtr result(EvalXPathOnDocument(doc, BuildSignedInfoXPath("", prefix)));
    return result && result->type == XPATH_NODESET && result->nodesetval != nullptr &&
           result->nodesetval->nodeNr > 0;
}

void SetNodeBase64(xmlNodePtr node, const BYTE* bytes, DWORD count, bool wrap) {
    CStringW text;
    Base64Encode(bytes, count, nullptr, nullptr, text);
    std::string content(CStringA(text.GetString(), text.GetLength()).GetString());
    if (wrap)
        content = "\n" + content + "\n";
    xmlNodeSetContentLen(node, X(content.c_str()), static_cast<int>(content.size()));
}

void CertSerialHex(const CRYPT_INTEGER_BLOB& serial, std::string& out) {
    static const char kDigits[] = "0123456789abcdef";
    out.clear();
    for (DWORD i = serial.cbData; i > 0; --i) {
        const BYTE b = serial.pbData[i - 1];
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
}

void DumpDocument(xmlDocPtr doc, std::string& out) {
    out.clear();
    xmlChar* text = nullptr;
    int size = 0;
    // Written as the digest saw it: added indentation would be content the digest never covered.
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, nullptr, 0);
    if (text != nullptr)
        out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
    xmlFree(text);
}

int SignXmlDsigEnveloped(const char* document, const char* attrNameIn, const char* attrValueIn,
                         const char* signIdIn, PCCERT_CONTEXT certificate, std::string& outDocument,
                         std::string& errorText, DWORD* errorCode) {
    DWORD localCode = 0;
    DWORD& code = errorCode != nullptr ? *errorCode : localCode;
    code = 0;
    outDocument.clear();
    errorText.clear();
    std::string attrName = attrNameIn != nullptr ? attrNameIn : "";
    const std::string attrValue = attrValueIn != nullptr ? attrValueIn : "";
    const std::string signId = signIdIn != nullptr ? signIdIn : "";

    // The three identifiers go into XPath expressions: quotes would end the literal, and the
    // attribute name stands unquoted, so it must be a plain XML name.
    if (attrName.find('\'') != std::string::npos || (!attrName.empty() && !IsXmlQName(attrName))) {
        errorText = "Error: injection find in digest content identificator attribute name.";
        return 0;
    }
    if (attrValue.find('\'') != std::string::npos) {
        errorText = "Error: injection find in digest content identificator value.";
        return 0;
    }
    if (signId.find('\'') != std::string::npos) {
        errorText = "Error: injection find in sign identificator value.";
        return 0;
    }
    if (!attrValue.empty() && attrName.empty())
        attrName = "Id";

    CXmlDefaultsGuard defaults;
    xmlGetWarningsDefaultValue = 0;
    xmlPedanticParserDefault(0);
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, StructuredErrorHandler);
    xmlSchemaInitTypes();
    xmlRelaxNGInitTypes();
    xmlKeepBlanksDefault(0);
    xmlIndentTreeOutput = 1;
    xmlSubstituteEntitiesDefault(1);

    const size_t length = document != nullptr ? std::strlen(document) : 0;
    bool contextCreated = false;
    XmlDocPtr doc =
        ParseXmlSafely(document != nullptr ? document : "", static_cast<int>(length), "signed.xml",
                       XML_PARSE_NOENT | XML_PARSE_DTDATTR, false, &contextCreated);
    if (!doc) {
        errorText = "Error: unable to parse XML.";
        return 0;
    }

    int result = 0;
    [&] {
        xmlNodePtr root = nullptr;
        for (xmlNodePtr n = doc->children; n != nullptr && root == nullptr; n = n->next)
            if (n->type == XML_ELEMENT_NODE)
                root = n;
        if (root == nullptr) {
            errorText = "Error: empty document.";
            return;
        }
        // The namespaces of the root element.
        if (root->nsDef != nullptr && root->nsDef->prefix == nullptr &&
            xmlStrEqual(root->nsDef->href, X(kXmlDsigNamespace))) {
            errorText = "XMLDsig namespace is default namespace.";
            return;
        }
        bool dsDeclared = false;
        xmlNsPtr signatureNs = nullptr;
        xmlNsPtr wsSecurityNs = nullptr;
        for (xmlNsPtr ns = root->nsDef; ns != nullptr; ns = ns->next) {
            if (ns->prefix != nullptr && xmlStrEqual(ns->prefix, X("ds")))
                dsDeclared = true;
            if (signatureNs == nullptr && xmlStrEqual(ns->href, X(kXmlDsigNamespace)))
                signatureNs = ns;
            if (wsSecurityNs == nullptr && xmlStrEqual(ns->href, X(kWsSecurity)))
                wsSecurityNs = ns;
        }
        if (dsDeclared && signatureNs == nullptr) {
            errorText = "XMLDsig namespace is not found.";
            return;
        }
        const std::string prefix = signatureNs != nullptr && signatureNs->prefix != nullptr
                                       ? reinterpret_cast<const char*>(signatureNs->prefix)
                                       : "";
        // In the expressions, the signature's namespace needs a prefix even when the Signature
        // element carries it as its default namespace.
        const std::string xpathPrefix = prefix.empty() ? kInternalPrefix : prefix;

        if (signId.empty() && HasSignatures(doc.get(), xpathPrefix)) {
            errorText =
                "The identifier for the new signature is not specified, but the document "
                "has one or more.";
            return;
        }

        // Where the signature goes: the marker element's place, else the referenced element
        // or the root.
        xmlNodePtr insertion = root;
        XPathObjectPtr marker(EvalXPathOnDocument(doc.get(), InsertionMarkerXPath()));
        const int markers = marker && marker->nodesetval ? marker->nodesetval->nodeNr : 0;
        if (markers > 1) {
            errorText = "Error: to many xpath.";
            return;
        }
        if (markers == 1) {
            xmlNodePtr node = marker->nodesetval->nodeTab[0];
            if (node->type != XML_ELEMENT_NODE) {
                errorText = "Error: unable to find xpath expression for xpath.";
                return;
            }
            insertion = node->parent;
            xmlDOMWrapRemoveNode(nullptr, doc.get(), node, 0);
            xmlFreeNode(node);
        } else if (!attrValue.empty()) {
            XPathObjectPtr referenced(EvalXPathOnDocument(
                doc.get(), BuildReferenceXPath(attrName, attrValue, xpathPrefix)));
            if (referenced && referenced->nodesetval && referenced->nodesetval->nodeNr > 0 &&
                referenced->nodesetval->nodeTab[0]->type == XML_ELEMENT_NODE) {
                insertion = referenced->nodesetval->nodeTab[0];
            }
        }

        // The Signature element.
        xmlNodePtr signature = xmlNewChild(insertion, signatureNs, X("Signature"), nullptr);
        if (signature == nullptr) {
            errorText = "Error: failed to canonicalize XML 1.";
            return;
        }
        xmlNsPtr ns = signatureNs;
        if (signatureNs == nullptr) {
            ns = xmlNewNs(signature, X(kXmlDsigNamespace), nullptr);
            xmlSetNs(signature, ns);
        }
        if (!signId.empty())
            xmlNewProp(signature, X("Id"), X(signId.c_str()));
        xmlNodePtr signedInfo = NewChild(signature, ns, "SignedInfo");
        xmlNewProp(NewChild(signedInfo, ns, "CanonicalizationMethod"), X("Algorithm"), X(kExcC14N));
        xmlNewProp(NewChild(signedInfo, ns, "SignatureMethod"), X("Algorithm"), X(kGostSignature));
        xmlNodePtr reference = NewChild(signedInfo, ns, "Reference");
        const std::string uri = attrValue.empty() ? "" : "#" + attrValue;
        xmlNewProp(reference, X("URI"), X(uri.c_str()));
        xmlNodePtr transforms = NewChild(reference, ns, "Transforms");
        xmlNewProp(NewChild(transforms, ns, "Transform"), X("Algorithm"), X(kEnvelopedSignature));
        xmlNewProp(NewChild(transforms, ns, "Transform"), X("Algorithm"), X(kExcC14N));
        xmlNewProp(NewChild(reference, ns, "DigestMethod"), X("Algorithm"), X(kGostDigest));
        xmlNodePtr digestValue = NewChild(reference, ns, "DigestValue");
        xmlNodePtr signatureValue = NewChild(signature, ns, "SignatureValue");
        xmlNodePtr keyInfo = NewChild(signature, ns, "KeyInfo");
        xmlNodePtr x509Certificate = nullptr;
        if (wsSecurityNs != nullptr && insertion->ns == wsSecurityNs &&
            xmlStrEqual(insertion->name, X("Security"))) {
            xmlNodePtr tokenReference = NewChild(keyInfo, wsSecurityNs, "SecurityTokenReference");
            xmlNodePtr tokenLink = NewChild(tokenReference, wsSecurityNs, "Reference");
            std::string serial;
            if (certificate != nullptr && certificate->pCertInfo != nullptr)
                CertSerialHex(certificate->pCertInfo->SerialNumber, serial);
            xmlNewProp(tokenLink, X("URI"), X(("#certId-" + serial).c_str()));
            xmlNewProp(tokenLink, X("ValueType"), X(kX509Token));
        } else {
            x509Certificate = NewChild(NewChild(keyInfo, ns, "X509Data"), ns, "X509Certificate");
        }

        // Digest of the referenced content, every Signature left out.
        std::string canonical;
        if (!C14NNodeSet(BuildReferenceXPath(attrName, attrValue, xpathPrefix), doc.get(),
                         canonical)) {
            errorText = "Error: failed to canonicalize XML 1.";
            return;
        }
        auto hashFn = CryptoFunction<PFN_Hash>("Hash");
        code = 1;
        HGLOBAL hashBlock = nullptr;
        if (hashFn != nullptr) {
            code = hashFn(reinterpret_cast<const BYTE*>(canonical.data()),
                          static_cast<DWORD>(canonical.size()), &hashBlock);
        }
        if (code != 0) {
            if (hashBlock != nullptr)
                GlobalFree(hashBlock);
            errorText = "Failed to get message hash. Error: ";
            return;
        }
        {
            const BYTE* bytes = static_cast<const BYTE*>(GlobalLock(hashBlock));
            SetNodeBase64(digestValue, bytes, static_cast<DWORD>(GlobalSize(hashBlock)), false);
            GlobalUnlock(hashBlock);
            GlobalFree(hashBlock);
        }

        // Signature over the canonical SignedInfo.
        if (!C14NNodeSet(BuildSignedInfoXPath(signId, xpathPrefix), doc.get(), canonical)) {
            errorText = "Error: failed to canonicalize XML 2.";
            return;
        }
        BYTE* hash = nullptr;
        DWORD hashLength = 0;
        BYTE* value = nullptr;
        DWORD valueLength = 0;
        const bool signedOk = HashAndSign(reinterpret_cast<const BYTE*>(canonical.data()),
                                          static_cast<DWORD>(canonical.size()), certificate, &hash,
                                          &hashLength, &value, &valueLength, &code);
        if (!signedOk) {
            if (hash != nullptr)
                LocalFree(hash);
            if (value != nullptr)
                LocalFree(value);
            errorText = "Error: failed to sign.";
            return;
        }
        // The library gives the value least significant byte first; XMLDSig wants the reverse.
        std::reverse(value, value + valueLength);
        SetNodeBase64(signatureValue, value, valueLength, false);
        LocalFree(hash);
        LocalFree(value);
        if (x509Certificate != nullptr && certificate != nullptr)
            SetNodeBase64(x509Certificate, certificate->pbCertEncoded, certificate->cbCertEncoded,
                          true);
        result = 1;
    }();
    DumpDocument(doc.get(), outDocument);
    return result;
}
