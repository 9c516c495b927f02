#include "formats/xml/xml_dsig.h"

#include <libxml/c14n.h>
#include <libxml/relaxng.h>
#include <libxml/xmlschemastypes.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_error_collector.h"
#include "formats/xml/xml_libxml.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/codecs.h"
#include "foundation/crypt_encoding.h"
#include "platform/codepage.h"
#include "platform/library.h"
#include "platform/memory.h"

const char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";

namespace {

const char kExcC14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kEnvelopedSignature[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// The algorithms by the certificate's key: its own hash, and the identifiers that name them.
struct SAlgorithms {
    const char* keyOid;
    const char* signature;
    const char* digest;
    DWORD hashAlgorithm;  // 0: the library's Hash and HashAndSign, as for GOST R 34.10-2001
};
constexpr SAlgorithms kAlgorithms[] = {
    {"1.2.643.2.2.19", "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411",
     "http://www.w3.org/2001/04/xmldsig-more#gostr3411", 0},
    {"1.2.643.7.1.1.1.1",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256", KV_CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.1.2",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512", KV_CALG_GR3411_2012_512},
};

const SAlgorithms& AlgorithmsFor(PCCERT_CONTEXT certificate) {
    const char* oid = certificate != nullptr && certificate->pCertInfo != nullptr
                          ? certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                          : nullptr;
    for (const SAlgorithms& a : kAlgorithms)
        if (oid != nullptr && std::strcmp(oid, a.keyOid) == 0)
            return a;
    return kAlgorithms[0];
}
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
using kv::platform::CryptoFunction;

xmlNodePtr NewChild(xmlNodePtr parent, xmlNsPtr ns, const char* name) {
    return xmlNewChild(parent, ns, X(name), nullptr);
}

// The digest of the canonical text by the key's own hash; the library's code (1: no export).
DWORD HashWith(const SAlgorithms& algorithms, const std::string& text, HGLOBAL* block) {
    const BYTE* data = reinterpret_cast<const BYTE*>(text.data());
    const DWORD size = static_cast<DWORD>(text.size());
    if (algorithms.hashAlgorithm == 0) {
        auto hashFn = CryptoFunction<PFN_Hash>("Hash");
        return hashFn != nullptr ? hashFn(data, size, block) : 1;
    }
    auto hashFn = CryptoFunction<PFN_HashEx>("HashEx");
    return hashFn != nullptr ? hashFn(data, size, algorithms.hashAlgorithm, block) : 1;
}

// Moves a library block into a LocalAlloc buffer, as HashAndSign hands its results over.
bool TakeBlock(HGLOBAL block, BYTE** out, DWORD* size) {
    *size = static_cast<DWORD>(GlobalSize(block));
    *out = static_cast<BYTE*>(LocalAlloc(0, *size > 0 ? *size : 1));
    if (*out == nullptr) {
        GlobalFree(block);
        return false;
    }
    std::memcpy(*out, GlobalLock(block), *size);
    GlobalUnlock(block);
    GlobalFree(block);
    return true;
}

// HashAndSign with the key's own hash (GOST R 34.11-2012 for GOST R 34.10-2012 keys).
bool HashAndSignWith(const SAlgorithms& algorithms, const std::string& text,
                     PCCERT_CONTEXT certificate, BYTE** hash, DWORD* hashLength, BYTE** value,
                     DWORD* valueLength, DWORD* code) {
    HGLOBAL block = nullptr;
    *code = HashWith(algorithms, text, &block);
    if (*code != 0) {
        if (block != nullptr)
            GlobalFree(block);
        return false;
    }
    if (!TakeBlock(block, hash, hashLength)) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    auto signFn = CryptoFunction<PFN_Sign>("Sign");
    block = nullptr;
    *code = signFn != nullptr ? signFn(certificate, *hash, *hashLength, FALSE, &block) : 1;
    if (*code != 0) {
        if (block != nullptr)
            GlobalFree(block);
        return false;
    }
    if (!TakeBlock(block, value, valueLength)) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    return true;
}

// ---- the node sets of the signer's expressions, walked over the tree ----
// Evaluating the expressions and looking each node up in their sets takes time with the square
// of the document's size; one walk decides the same for every node.

bool IsDsigElement(const xmlNode* n, const char* local) {
    return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
           xmlStrEqual(n->ns->href, X(kXmlDsigNamespace)) && xmlStrEqual(n->name, X(local));
}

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

// The document's bytes as the parser should read them. A page's text arrives as UTF-8 (the
// plug-in) or in the ANSI code page (the host): bytes that are no UTF-8 in a document that
// declares UTF-8 or nothing are windows-1251 text, and UTF-8 text in a document that declares
// windows-1251 is given to the parser in that code page. False when the text cannot be had.
std::string DeclaredEncodingName(const std::string& bytes) {
    const size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || bytes.compare(start, 5, "<?xml") != 0)
        return "";
    const size_t close = bytes.find("?>", start);
    const std::string declaration =
        bytes.substr(start, close == std::string::npos ? 0 : close - start);
    const size_t at = declaration.find("encoding");
    if (at == std::string::npos)
        return "";
    size_t p = declaration.find_first_of("\"'", at);
    if (p == std::string::npos)
        return "";
    const size_t q = declaration.find(declaration[p], p + 1);
    std::string name = declaration.substr(p + 1, q == std::string::npos ? 0 : q - p - 1);
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

bool IsAscii(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool DocumentBytes(const std::string& given, std::string& out) {
    out = given;
    if (IsAscii(given))
        return true;
    const std::string declared = DeclaredEncodingName(given);
    CStringW text;
    const bool utf8 = DecodeUtf8Strict(reinterpret_cast<const BYTE*>(given.data()),
                                       static_cast<DWORD>(given.size()), text);
    if (!utf8 && (declared.empty() || declared == "utf-8")) {
        const CStringW wide(given.c_str(), static_cast<int>(given.size()));
        out = StdWideToAnsi(std::wstring(wide.GetString(), static_cast<size_t>(wide.GetLength())),
                            CP_UTF8);
    } else if (utf8 && declared == "windows-1251") {
        const CStringA ansi(text.GetString(), text.GetLength());
        const CStringW back(ansi.GetString(), ansi.GetLength());
        if (back.GetLength() != text.GetLength() ||
            std::wmemcmp(back.GetString(), text.GetString(),
                         static_cast<size_t>(text.GetLength())) != 0)
            return false;
        out.assign(ansi.GetString(), static_cast<size_t>(ansi.GetLength()));
    }
    return true;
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

    // Blank text between elements is dropped, as the keep-blanks default above has always made
    // it; the option says so for this parse whatever the process's defaults are.
    std::string bytes;
    const bool readable = DocumentBytes(document != nullptr ? document : "", bytes);
    bool contextCreated = false;
    XmlDocPtr doc;
    if (readable && bytes.size() <= static_cast<size_t>(INT32_MAX))
        doc = ParseXmlSafely(bytes.c_str(), static_cast<int>(bytes.size()), "signed.xml",
                             XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NOBLANKS, false,
                             &contextCreated);
    std::string().swap(bytes);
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
        if (signId.empty() && HasSignedInfo(doc->children)) {
            errorText =
                "The identifier for the new signature is not specified, but the document "
                "has one or more.";
            return;
        }

        // Where the signature goes: the marker element's place, else the referenced element
        // or the root.
        xmlNodePtr insertion = root;
        int markers = 0;
        xmlNodePtr node = nullptr;
        CountMarkerNodes(doc->children, false, markers, node);
        const SAttributeTest reference = MakeAttributeTest(root, attrName, attrValue);
        if (markers > 1) {
            errorText = "Error: to many xpath.";
            return;
        }
        if (markers == 1) {
            if (node->type != XML_ELEMENT_NODE) {
                errorText = "Error: unable to find xpath expression for xpath.";
                return;
            }
            insertion = node->parent;
            xmlDOMWrapRemoveNode(nullptr, doc.get(), node, 0);
            xmlFreeNode(node);
        } else if (!attrValue.empty()) {
            if (xmlNodePtr referenced = MarkReference(doc->children, false, false, reference))
                insertion = referenced;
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
        const SAlgorithms& algorithms = AlgorithmsFor(certificate);
        xmlNewProp(NewChild(signedInfo, ns, "SignatureMethod"), X("Algorithm"),
                   X(algorithms.signature));
        xmlNodePtr referenceNode = NewChild(signedInfo, ns, "Reference");
        const std::string uri = attrValue.empty() ? "" : "#" + attrValue;
        xmlNewProp(referenceNode, X("URI"), X(uri.c_str()));
        xmlNodePtr transforms = NewChild(referenceNode, ns, "Transforms");
        xmlNewProp(NewChild(transforms, ns, "Transform"), X("Algorithm"), X(kEnvelopedSignature));
        xmlNewProp(NewChild(transforms, ns, "Transform"), X("Algorithm"), X(kExcC14N));
        xmlNewProp(NewChild(referenceNode, ns, "DigestMethod"), X("Algorithm"),
                   X(algorithms.digest));
        xmlNodePtr digestValue = NewChild(referenceNode, ns, "DigestValue");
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
        MarkReference(doc->children, false, false, reference);
        if (!C14NMarked(doc.get(), canonical)) {
            errorText = "Error: failed to canonicalize XML 1.";
            return;
        }
        HGLOBAL hashBlock = nullptr;
        code = HashWith(algorithms, canonical, &hashBlock);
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
        MarkSignedInfo(doc->children, signId.empty(), false, signId);
        if (!C14NMarked(doc.get(), canonical)) {
            errorText = "Error: failed to canonicalize XML 2.";
            return;
        }
        BYTE* hash = nullptr;
        DWORD hashLength = 0;
        BYTE* value = nullptr;
        DWORD valueLength = 0;
        const bool signedOk = algorithms.hashAlgorithm == 0
                                  ? HashAndSign(reinterpret_cast<const BYTE*>(canonical.data()),
                                                static_cast<DWORD>(canonical.size()), certificate,
                                                &hash, &hashLength, &value, &valueLength, &code)
                                  : HashAndSignWith(algorithms, canonical, certificate, &hash,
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
