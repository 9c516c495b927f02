// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_dsig_standard.h"

#include <libxml/c14n.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_libxml.h"
#include "foundation/codecs.h"
#include "platform/crypt_decode.h"
#include "platform/der_reader.h"
#include "platform/library.h"
#include "platform/memory.h"

namespace {

using kv::platform::CryptoFunction;

// Reinterprets the C text as libxml2's xmlChar without conversion, so the text must already be
// UTF-8.
const xmlChar* X(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// The Transform that leaves out the Signature holding the Reference; the verifier maps it to
// set.excluded.
const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
// The XPath Transform URI; only the signature-excluding expression IsSignatureFilter recognises is
// accepted under it.
const char kXPathFilter[] = "http://www.w3.org/TR/1999/REC-xpath-19991116";
// Exclusive canonicalisation: the signer's default method and the namespace of InclusiveNamespaces
// elements.
const char kExcNamespace[] = "http://www.w3.org/2001/10/xml-exc-c14n#";

// A canonicalisation method: the URI a document names it by, the libxml2 mode, and whether
// comments are kept.
struct SMethod {
    const char* uri;
    xmlC14NMode mode;
    bool comments;
};
// The accepted URIs; lookups are exact string comparisons, so a URI with any other fragment or
// extra whitespace is unsupported.
constexpr SMethod kMethods[] = {
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", XML_C14N_1_0, false},
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", XML_C14N_1_0, true},
    {"http://www.w3.org/2006/12/xml-c14n11", XML_C14N_1_1, false},
    {"http://www.w3.org/2006/12/xml-c14n11#WithComments", XML_C14N_1_1, true},
    {"http://www.w3.org/2001/10/xml-exc-c14n#", XML_C14N_EXCLUSIVE_1_0, false},
    {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", XML_C14N_EXCLUSIVE_1_0, true},
};

// Answers a pointer into kMethods, valid for the program's lifetime, or nullptr for an unknown
// URI.
const SMethod* MethodNamed(const std::string& uri) {
    for (const SMethod& m : kMethods)
        if (uri == m.uri)
            return &m;
    return nullptr;
}

// The digests a Reference may name, as HashEx takes them (0: the library's Hash).
struct SDigest {
    const char* uri;
    DWORD hashAlgorithm;
};
// Looked up by exact URI for each Reference; a DigestMethod not listed ends verification as not
// supported.
constexpr SDigest kDigests[] = {
    {"http://www.w3.org/2001/04/xmldsig-more#gostr3411", 0},
    {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256", KV_CALG_GR3411_2012_256},
    {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512", KV_CALG_GR3411_2012_512},
    {"http://www.w3.org/2001/04/xmlenc#sha256", CALG_SHA_256},
    {"http://www.w3.org/2001/04/xmldsig-more#sha384", CALG_SHA_384},
    {"http://www.w3.org/2001/04/xmlenc#sha512", CALG_SHA_512},
};

// The digest OID of a signature row, for the CMS the library checks the value in.
const char* DigestOidOf(DWORD hashAlgorithm) {
    // Any hash id not listed gets the last OID, so every RSA row shares it.
    switch (hashAlgorithm) {
        case 0:
            return "1.2.643.2.2.9";
        case KV_CALG_GR3411_2012_256:
            return "1.2.643.7.1.1.2.2";
        case KV_CALG_GR3411_2012_512:
            return "1.2.643.7.1.1.2.3";
        default:
            return "2.16.840.1.101.3.4.2.1";
    }
}

// XmlDsigHash takes a whole row, so one is built with empty identifiers and the given hash id; on
// failure code holds the library's code and out is left unchanged.
bool Hash(DWORD hashAlgorithm, const std::string& data, std::vector<BYTE>& out, DWORD& code) {
    SXmlDsigAlgorithms row{"", "", "", hashAlgorithm};
    HGLOBAL block = nullptr;
    code = XmlDsigHash(row, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), &block);
    if (code != 0) {
        // A failed call may still have allocated the block, which is freed here.
        if (block != nullptr)
            GlobalFree(block);
        return false;
    }
    const auto* bytes = static_cast<const BYTE*>(GlobalLock(block));
    out.assign(bytes, bytes + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
    return true;
}

// Base64 text is ASCII, so narrowing the wide result loses nothing.
std::string Base64Of(const BYTE* bytes, size_t size) {
    CStringW text;
    Base64Encode(bytes, static_cast<DWORD>(size), nullptr, nullptr, text);
    return std::string(CStringA(text.GetString(), text.GetLength()).GetString());
}

// Empty or undecodable text answers false, so an empty DigestValue or SignatureValue counts as
// unreadable rather than as zero bytes.
bool FromBase64(const std::string& text, std::vector<BYTE>& out) {
    DWORD size = 0;
    const CStringW wide(text.c_str(), static_cast<int>(text.size()));
    std::unique_ptr<BYTE[]> bytes(Base64Decode(wide.GetString(), wide.GetLength(), &size));
    if (!bytes || size == 0)
        return false;
    out.assign(bytes.get(), bytes.get() + size);
    return true;
}

// ---- what a Reference selects ----

// The nodes a Reference's transforms leave: the subtree of root (the whole document when
// none), without the excluded Signature (or every Signature), comments only when kept.
struct SNodeSet {
    // Null root means the whole document; excluded is the single Signature an enveloped transform
    // removes.
    xmlNodePtr root = nullptr;
    xmlNodePtr excluded = nullptr;
    bool allSignatures = false;
    bool comments = false;
};

// Matched by namespace URI and local name, so a Signature under any prefix, or under a default
// namespace, counts.
bool IsSignature(xmlNodePtr n) {
    return n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X("Signature")) &&
           n->ns != nullptr && xmlStrEqual(n->ns->href, X(kXmlDsigNamespace));
}

// xmlC14NExecute's visibility callback: namespace and attribute nodes are judged by their owner
// element, then the ancestors are walked to the top; any excluded Signature on the way hides the
// node, and it shows only if root is met or no root is set. Example: root is an Object, so text
// inside it reaches the Object and shows, while text beside the Signature never does.
int IsVisible(void* user, xmlNodePtr node, xmlNodePtr parent) {
    const auto* set = static_cast<const SNodeSet*>(user);
    if (node == nullptr)
        return 0;
    // Comments are hidden here unless the set keeps them, on top of the comments flag given to
    // xmlC14NExecute.
    if (node->type == XML_COMMENT_NODE && !set->comments)
        return 0;
    xmlNodePtr owner = node;
    if (node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE)
        owner = parent;
    bool inRoot = set->root == nullptr;
    for (xmlNodePtr n = owner; n != nullptr; n = n->parent) {
        if (n == set->excluded || (set->allSignatures && IsSignature(n)))
            return 0;
        if (n == set->root)
            inRoot = true;
    }
    return inRoot ? 1 : 0;
}

struct XmlCharDeleter {
    void operator()(xmlChar* p) const { xmlFree(p); }
};

// Canonicalises what IsVisible accepts into out; prefixes become the NULL-terminated inclusive
// list used in exclusive mode (empty string for #default), passed as NULL when empty. list borrows
// from prefixes, so prefixes must outlive the call.
bool Canonicalize(xmlDocPtr doc, const SNodeSet& set, const SMethod& method,
                  const std::vector<std::string>& prefixes, std::string& out) {
    std::vector<xmlChar*> list;
    for (const std::string& p : prefixes)
        list.push_back(const_cast<xmlChar*>(X(p.c_str())));
    list.push_back(nullptr);
    // An in-memory buffer; its content is copied out before the close that frees it.
    xmlOutputBufferPtr buffer = xmlAllocOutputBuffer(nullptr);
    if (buffer == nullptr)
        return false;
    const int n =
        xmlC14NExecute(doc, IsVisible, const_cast<SNodeSet*>(&set), method.mode,
                       prefixes.empty() ? nullptr : list.data(), method.comments ? 1 : 0, buffer);
    // On failure out is left as it was.
    bool ok = n >= 0;
    if (ok) {
        const xmlChar* content = xmlOutputBufferGetContent(buffer);
        out.assign(reinterpret_cast<const char*>(content), xmlOutputBufferGetSize(buffer));
    }
    xmlOutputBufferClose(buffer);
    return ok;
}

// Reads the attribute in no namespace; absent and empty both give "", so callers that must tell
// them apart also call HasAttribute.
std::string AttributeText(xmlNodePtr node, const char* name) {
    std::unique_ptr<xmlChar, XmlCharDeleter> value(xmlGetNoNsProp(node, X(name)));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

bool HasAttribute(xmlNodePtr node, const char* name) {
    return xmlHasNsProp(node, X(name), nullptr) != nullptr;
}

std::string ContentText(xmlNodePtr node) {
    std::unique_ptr<xmlChar, XmlCharDeleter> value(xmlNodeGetContent(node));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

// The element whose Id (Id, ID, id or xml:id) is the value; NULL for none or more than one.
void FindIds(xmlNodePtr n, const std::string& id, xmlNodePtr& found, int& count, int depth) {
    // Stops once a second element matches, so count is one only for a unique element; an element
    // counts once even when several of its Id spellings match, and only attributes in no namespace
    // are read here.
    for (; n != nullptr && count < 2; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        for (const char* name : {"Id", "ID", "id"}) {
            if (HasAttribute(n, name) && AttributeText(n, name) == id) {
                found = n;
                ++count;
                break;
            }
        }
        // Recursion stops at depth 512, so deeper elements are never matched by this walk.
        if (depth < 512)
            FindIds(n->children, id, found, count, depth + 1);
    }
}

// Two elements with Id="x" give count 2 and nullptr; when no element matches by name, the parser's
// ID table (xmlGetID) is asked, which can find an element the walk missed.
xmlNodePtr ElementWithId(xmlDocPtr doc, const std::string& id) {
    xmlNodePtr found = nullptr;
    int count = 0;
    FindIds(doc->children, id, found, count, 0);
    if (count == 0) {
        if (xmlAttrPtr attr = xmlGetID(doc, X(id.c_str())))
            return attr->parent;
    }
    return count == 1 ? found : nullptr;
}

// The dsig element children of a node, by local name.
std::vector<xmlNodePtr> Children(xmlNodePtr parent, const char* name,
                                 const char* ns = kXmlDsigNamespace) {
    // Direct children only, in document order, matched by local name and namespace URI; a null
    // parent gives an empty vector, so Child calls can chain across missing elements.
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr n = parent != nullptr ? parent->children : nullptr; n != nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X(name)) && n->ns != nullptr &&
            xmlStrEqual(n->ns->href, X(ns)))
            out.push_back(n);
    return out;
}

// The first such child; later duplicates are ignored.
xmlNodePtr Child(xmlNodePtr parent, const char* name) {
    std::vector<xmlNodePtr> all = Children(parent, name);
    return all.empty() ? nullptr : all.front();
}

// The prefixes an exclusive canonicalisation keeps inclusive (InclusiveNamespaces PrefixList).
std::vector<std::string> InclusivePrefixes(xmlNodePtr method) {
    // Reads every InclusiveNamespaces child and splits each PrefixList on XML whitespace. Example:
    // " ds  #default\tsoap" gives ds, the empty prefix, then soap.
    std::vector<std::string> out;
    for (xmlNodePtr n : Children(method, "InclusiveNamespaces", kExcNamespace)) {
        const std::string list = AttributeText(n, "PrefixList");
        size_t at = 0;
        while (at < list.size()) {
            const size_t start = list.find_first_not_of(" \t\r\n", at);
            if (start == std::string::npos)
                break;
            const size_t end = std::min(list.find_first_of(" \t\r\n", start), list.size());
            std::string p = list.substr(start, end - start);
            out.push_back(p == "#default" ? "" : p);
            at = end;
        }
    }
    return out;
}

// The one XPath filter understood: every Signature left out, "not(ancestor-or-self::P:Signature)"
// with P bound to the XMLDSig namespace where the expression stands.
bool IsSignatureFilter(xmlNodePtr transform) {
    // All whitespace is stripped before matching, so "not( ancestor-or-self::ds:Signature )" is
    // accepted too.
    xmlNodePtr xpath = Child(transform, "XPath");
    if (xpath == nullptr)
        return false;
    std::string text = ContentText(xpath);
    text.erase(
        std::remove_if(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }),
        text.end());
    const std::string head = "not(ancestor-or-self::";
    const std::string tail = ":Signature)";
    // The length check demands a non-empty prefix between head and tail.
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string prefix = text.substr(head.size(), text.size() - head.size() - tail.size());
    // The prefix is resolved among the namespaces in scope at the XPath element, so a prefix bound
    // to another namespace is rejected.
    xmlNsPtr ns = xmlSearchNs(xpath->doc, xpath, X(prefix.c_str()));
    return ns != nullptr && xmlStrEqual(ns->href, X(kXmlDsigNamespace));
}

// ---- the CMS in which the library checks a value ----

std::string Tlv(unsigned char tag, const std::string& content) {
    // One DER element of the given tag around content, its length written by AppendElement.
    std::string out;
    kv::platform::der::AppendElement(out, tag, content.data(), content.size());
    return out;
}

std::string Oid(const char* dotted) {
    std::string out;
    kv::platform::der::AppendOid(out, dotted);
    return out;
}

// The certificate's issuer Name and serial INTEGER (as encoded) and its key's algorithm OID;
// false for a certificate that is not DER.
bool CertificateFields(const std::string& certificate, std::string& issuer, std::string& serial,
                       std::string& keyOid) {
    namespace der = kv::platform::der;
    const auto* bytes = reinterpret_cast<const BYTE*>(certificate.data());
    // Reads the next element inside outer's content, advancing at.
    auto read = [](const der::Element& outer, size_t& at, der::Element& out) {
        return der::Read(outer.content, outer.length, at, out);
    };
    // at walks the whole buffer and inWhole the certificate's content, whose first element is
    // taken as the to-be-signed part.
    size_t at = 0, inWhole = 0;
    der::Element whole, tbs;
    if (!der::Read(bytes, certificate.size(), at, whole) || !read(whole, inWhole, tbs))
        return false;
    std::vector<der::Element> fields;
    // At most eight fields are read; a leading [0] field is the explicit version and skipped, so
    // fields[0] is the serial whether or not a version is present; any unreadable field fails the
    // whole read.
    for (size_t inTbs = 0; inTbs < tbs.length && fields.size() < 8;) {
        der::Element field;
        if (!read(tbs, inTbs, field))
            return false;
        if (!(fields.empty() && field.tag == 0xA0))  // the version
            fields.push_back(field);
    }
    // serial, signature, issuer, validity, subject, subjectPublicKeyInfo
    if (fields.size() < 6)
        return false;
    auto text = [](const der::Element& e) {
        return std::string(reinterpret_cast<const char*>(e.start), e.size);
    };
    // text keeps each element's full encoding (tag, length and content), so issuer and serial can
    // be spliced into the SignerInfo unchanged.
    serial = text(fields[0]);
    issuer = text(fields[2]);
    der::Element algorithm, oid;
    size_t inKey = 0, inAlgorithm = 0;
    // The key's algorithm OID is the first element of subjectPublicKeyInfo's first element, given
    // back in dotted text.
    return read(fields[5], inKey, algorithm) && read(algorithm, inAlgorithm, oid) &&
           oid.tag == 0x06 && der::OidText(oid.content, oid.length, keyOid);
}

// A detached PKCS #7 without signed attributes whose signer signed the hash itself: the
// library's pkcs7Verify checks the value with the certificate's key (GOST: the bare hash; RSA:
// PKCS #1 v1.5 over a DigestInfo).
std::string ValueAsCms(const std::string& certificate, const std::string& issuer,
                       const std::string& serial, const SXmlDsigAlgorithms& row,
                       const std::vector<BYTE>& value) {
    // One AlgorithmIdentifier serves both the SignedData digest set and the SignerInfo.
    const std::string digestAlg = Tlv(0x30, Oid(DigestOidOf(row.hashAlgorithm)));
    const std::string signatureAlg = Tlv(0x30, Oid(row.keyOid));
    // The SignerInfo names the signer by issuer and serial and carries no signed attributes, so
    // the signature value is checked directly against the hash passed to pkcs7Verify.
    const std::string signerInfo =
        Tlv(0x30, Tlv(0x02, std::string(1, '\x01')) + Tlv(0x30, issuer + serial) + digestAlg +
                      signatureAlg + Tlv(0x04, std::string(value.begin(), value.end())));
    // SignedData holds the certificate and an empty data content type, so the content is supplied
    // to the check as the hash.
    const std::string signedData =
        Tlv(0x30, Tlv(0x02, std::string(1, '\x01')) + Tlv(0x31, digestAlg) +
                      Tlv(0x30, Oid("1.2.840.113549.1.7.1")) + Tlv(0xA0, certificate) +
                      Tlv(0x31, signerInfo));
    return Tlv(0x30, Oid("1.2.840.113549.1.7.2") + Tlv(0xA0, signedData));
}

// 0 valid, NTE_BAD_SIGNATURE invalid, else the library's code.
DWORD CheckValue(const std::string& certificate, const SXmlDsigAlgorithms& row,
                 const std::vector<BYTE>& hash, const std::vector<BYTE>& value) {
    // A certificate that cannot be read, or whose key algorithm differs from the row's, is
    // answered as a bad signature, so the caller moves on to its next candidate instead of
    // failing.
    std::string issuer, serial, keyOid;
    if (!CertificateFields(certificate, issuer, serial, keyOid) || keyOid != row.keyOid)
        return NTE_BAD_SIGNATURE;
    const std::string cms = ValueAsCms(certificate, issuer, serial, row, value);
    // Resolved from the crypto library on each call; when it is missing, 1 is answered, which the
    // caller treats as a library failure and not as a mismatch.
    auto verify = CryptoFunction<PFN_pkcs7Verify>("pkcs7Verify");
    if (verify == nullptr)
        return 1;
    HGLOBAL content = nullptr, signer = nullptr;
    const DWORD code =
        verify(reinterpret_cast<const BYTE*>(cms.data()), static_cast<DWORD>(cms.size()),
               hash.data(), static_cast<DWORD>(hash.size()), &content, &signer);
    // Both output blocks are freed whatever the verdict.
    if (content != nullptr)
        GlobalFree(content);
    if (signer != nullptr)
        GlobalFree(signer);
    return code;
}

// ---- signing ----

xmlNodePtr NewDsig(xmlNodePtr parent, xmlNsPtr ns, const char* name) {
    // Appends an empty element in the given namespace as parent's last child.
    return xmlNewChild(parent, ns, X(name), nullptr);
}

void SetAlgorithm(xmlNodePtr node, const char* uri) {
    // Adds the unqualified Algorithm attribute every method element carries.
    xmlNewProp(node, X("Algorithm"), X(uri));
}

// Owns the buffer xmlDocDumpMemoryEnc returns, freeing it on every return path.
struct SXmlText {
    xmlChar* text = nullptr;
    int size = 0;
    ~SXmlText() { xmlFree(text); }
};

}  // namespace

// Builds an enveloped (attachment 2), enveloping (3) or otherwise detached signature: choose the
// canonicalisation, parse the data, build the Signature skeleton, digest the Reference's canonical
// bytes into DigestValue, canonicalise SignedInfo, sign its hash, then serialise into out. Answers
// 0 or an error code; libraryCode holds the library's code when a library call failed.
DWORD SignXmlDsigStandard(const SXmlDsigSignRequest& request, PCCERT_CONTEXT certificate,
                          std::string& out, std::string& errorText, DWORD& libraryCode) {
    out.clear();
    errorText.clear();
    libraryCode = 0;
    // An empty method name falls back to exclusive canonicalisation without comments.
    const SMethod* method =
        MethodNamed(request.method.empty() ? std::string(kExcNamespace) : request.method);
    if (method == nullptr) {
        errorText = "Error: the canonicalization method is not supported.";
        return kErrXmlDsigNotSupported;
    }
    const bool enveloped = request.attachment == 2;
    const bool enveloping = request.attachment == 3;
    if (!enveloped && !enveloping && request.dataUri.empty()) {
        errorText = "Error: a detached signature needs the URI of its data.";
        return ERROR_INVALID_PARAMETER;
    }
    // The parser takes an int length, so larger documents are rejected before the cast.
    if (request.document.size() > static_cast<size_t>(INT32_MAX))
        return kErrXmlDsigBadDocument;
    CXmlDefaultsGuard defaults;
    XmlDocPtr data =
        ParseXmlSafely(request.document.data(), static_cast<int>(request.document.size()), nullptr,
                       XML_PARSE_NOENT | XML_PARSE_DTDATTR, true);
    if (!data || xmlDocGetRootElement(data.get()) == nullptr) {
        errorText = "Error: unable to parse XML.";
        return kErrXmlDsigBadDocument;
    }
    // The certificate decides SignatureMethod, DigestMethod and the hash used for both digests.
    const SXmlDsigAlgorithms& row = XmlDsigAlgorithmsFor(certificate);

    // Where the Signature stands and what its Reference selects.
    XmlDocPtr own;
    xmlDocPtr doc = data.get();
    SNodeSet set;
    std::string uri;
    // The Signature is created outside any document, bound to the ds prefix, then placed either
    // inside the data document or as the root of a new one.
    xmlNodePtr signature = xmlNewDocNode(nullptr, nullptr, X("Signature"), nullptr);
    xmlNsPtr ns = xmlNewNs(signature, X(kXmlDsigNamespace), X("ds"));
    xmlSetNs(signature, ns);
    if (enveloped) {
        // With a referenceId only the single element carrying that Id is covered, under URI "#id";
        // without one the URI stays empty and the whole document is covered.
        if (!request.referenceId.empty()) {
            set.root = ElementWithId(doc, request.referenceId);
            if (set.root == nullptr) {
                // The Signature is not yet in any tree, so it must be freed here by hand.
                xmlFreeNode(signature);
                errorText = "Error: no single element has the referenced Id.";
                return kErrXmlDsigBadDocument;
            }
            uri = "#" + request.referenceId;
        }
        // The Signature becomes the root element's last child; set.excluded keeps it out of its
        // own digest, as the enveloped transform does for a verifier.
        xmlAddChild(xmlDocGetRootElement(doc), signature);
        set.excluded = signature;
    } else {
        // Enveloping and detached output goes into a new document whose root is the Signature;
        // data keeps owning the parsed input.
        own.reset(xmlNewDoc(X("1.0")));
        doc = own.get();
        xmlDocSetRootElement(doc, signature);
        uri = request.dataUri;
    }
    // Gives the Signature subtree its document, which xmlNewDocNode with a null document left
    // unset.
    xmlSetTreeDoc(signature, doc);
    if (!request.signatureId.empty())
        xmlNewProp(signature, X("Id"), X(request.signatureId.c_str()));
    // Elements are added in XMLDSig order; DigestValue and SignatureValue stay empty until their
    // values are known.
    xmlNodePtr signedInfo = NewDsig(signature, ns, "SignedInfo");
    SetAlgorithm(NewDsig(signedInfo, ns, "CanonicalizationMethod"), method->uri);
    SetAlgorithm(NewDsig(signedInfo, ns, "SignatureMethod"), row.signature);
    xmlNodePtr reference = NewDsig(signedInfo, ns, "Reference");
    xmlNodePtr transforms = NewDsig(reference, ns, "Transforms");
    // Enveloped first, then the canonicalisation, the order ReferencedBytes accepts, since a
    // canonicalisation must be the last transform.
    if (enveloped)
        SetAlgorithm(NewDsig(transforms, ns, "Transform"), kEnveloped);
    SetAlgorithm(NewDsig(transforms, ns, "Transform"), method->uri);
    SetAlgorithm(NewDsig(reference, ns, "DigestMethod"), row.digest);
    xmlNodePtr digestValue = NewDsig(reference, ns, "DigestValue");
    xmlNodePtr signatureValue = NewDsig(signature, ns, "SignatureValue");
    xmlNodePtr x509 =
        NewDsig(NewDsig(NewDsig(signature, ns, "KeyInfo"), ns, "X509Data"), ns, "X509Certificate");
    xmlNodeSetContent(x509,
                      X(Base64Of(certificate->pbCertEncoded, certificate->cbCertEncoded).c_str()));
    xmlDocPtr digested = doc;
    // Enveloping: a copy of the data's root goes into an Object whose Id is referenceId, else
    // signatureId plus "-object"; for example signatureId s1 and no referenceId give Id s1-object
    // and URI #s1-object.
    if (enveloping) {
        xmlNodePtr object = NewDsig(signature, ns, "Object");
        const std::string objectId =
            request.referenceId.empty() ? request.signatureId + "-object" : request.referenceId;
        xmlNewProp(object, X("Id"), X(objectId.c_str()));
        xmlAddChild(object, xmlDocCopyNode(xmlDocGetRootElement(data.get()), doc, 1));
        uri = "#" + objectId;
        set.root = object;
    } else if (!enveloped) {
        // Detached: the data document itself, parsed as a verifier parses it.
        digested = data.get();
        // Detached: the whole data document is digested, with comments only when the method keeps
        // them.
        set.comments = method->comments;
    }
    // Set only now because the enveloping branch decides the URI last.
    xmlNewProp(reference, X("URI"), X(uri.c_str()));

    // The canonical bytes of the nodes, shown to the caller, and their digest; a failed
    // canonicalisation answers with the step's own text.
    auto digestCanonical = [&](xmlDocPtr from, const SNodeSet& nodes, XmlSignedPart part,
                               const char* canonicalizeError, std::vector<BYTE>& digest) {
        // Shares method, row and request with the caller and writes errorText and libraryCode by
        // reference; a non-zero code is returned by the caller unchanged.
        std::string canonical;
        if (!Canonicalize(from, nodes, *method, {}, canonical)) {
            errorText = canonicalizeError;
            return kErrXmlDsigBadDocument;
        }
        if (request.shown)
            request.shown(part, canonical);
        if (!Hash(row.hashAlgorithm, canonical, digest, libraryCode)) {
            errorText = "Failed to get message hash.";
            return libraryCode;
        }
        return DWORD{0};
    };
    std::vector<BYTE> digest;
    if (DWORD code = digestCanonical(digested, set, XmlSignedPart::Digested,
                                     "Error: failed to canonicalize XML 1.", digest);
        code != 0)
        return code;
    // DigestValue lies inside SignedInfo, so it must be filled before SignedInfo is canonicalised.
    xmlNodeSetContent(digestValue, X(Base64Of(digest.data(), digest.size()).c_str()));

    SNodeSet signedInfoSet;
    signedInfoSet.root = signedInfo;
    // Comments are let through the set, so only the method's own flag decides whether they appear.
    signedInfoSet.comments = true;
    std::vector<BYTE> hash;
    if (DWORD code = digestCanonical(doc, signedInfoSet, XmlSignedPart::SignedInfo,
                                     "Error: failed to canonicalize XML 2.", hash);
        code != 0)
        return code;
    // The hash of the canonical SignedInfo is signed; a missing Sign export gives code 1 and the
    // same failure text.
    auto signFn = CryptoFunction<PFN_Sign>("Sign");
    HGLOBAL block = nullptr;
    libraryCode = signFn != nullptr ? signFn(certificate, hash.data(),
                                             static_cast<DWORD>(hash.size()), FALSE, &block)
                                    : 1;
    if (libraryCode != 0) {
        if (block != nullptr)
            GlobalFree(block);
        errorText = "Error: failed to sign.";
        return libraryCode;
    }
    // The library's value is least significant byte first; XMLDSig's is the reverse (s || r).
    const auto* bytes = static_cast<const BYTE*>(GlobalLock(block));
    std::vector<BYTE> value(bytes, bytes + GlobalSize(block));
    GlobalUnlock(block);
    GlobalFree(block);
    std::reverse(value.begin(), value.end());
    xmlNodeSetContent(signatureValue, X(Base64Of(value.data(), value.size()).c_str()));

    SXmlText text;
    // Serialised as UTF-8; a null buffer is reported as out of memory.
    xmlDocDumpMemoryEnc(doc, &text.text, &text.size, "UTF-8");
    if (text.text == nullptr) {
        errorText = "Error: failed to write the document.";
        return ERROR_OUTOFMEMORY;
    }
    out.assign(reinterpret_cast<const char*>(text.text), static_cast<size_t>(text.size));
    return 0;
}

namespace {

// State ReferencedBytes needs: the parsed document, the Signature under check, optional detached
// bytes, and the caller's error outputs by reference.
struct SVerifyContext {
    xmlDocPtr doc = nullptr;
    xmlNodePtr signature = nullptr;
    const std::string* detachedData = nullptr;
    std::string& errorText;
    DWORD& libraryCode;
};

// Depth-first in document order; only the first Signature found is ever verified, and nothing
// below depth 512 is searched.
xmlNodePtr FirstSignature(xmlNodePtr n, int depth) {
    for (; n != nullptr; n = n->next) {
        if (IsSignature(n))
            return n;
        if (n->type == XML_ELEMENT_NODE && depth < 512)
            if (xmlNodePtr found = FirstSignature(n->children, depth + 1))
                return found;
    }
    return nullptr;
}

// The canonical bytes a Reference covers; a code when it cannot be had or uses what is not
// supported.
DWORD ReferencedBytes(SVerifyContext& c, xmlNodePtr reference, std::string& out) {
    // The URI is read with HasAttribute as well, because URI="" covers the whole document without
    // comments, while an absent URI falls to the last branch and needs detached data.
    const std::string uri = AttributeText(reference, "URI");
    const bool hasUri = HasAttribute(reference, "URI");
    SNodeSet set;
    xmlDocPtr doc = c.doc;
    XmlDocPtr external;
    bool octets = false;
    if (hasUri && uri.empty()) {
        // The whole document without comments.
    } else if (uri == "#xpointer(/)") {
        // The whole document with comments allowed; the method still decides whether they appear.
        set.comments = true;
    } else if (!uri.empty() && uri[0] == '#') {
        // A bare-name reference covers the subtree of the single element with that Id.
        set.root = ElementWithId(c.doc, uri.substr(1));
        if (set.root == nullptr) {
            c.errorText = "Error: no single element has the Id " + uri + ".";
            return kErrXmlDsigBadDocument;
        }
    } else {
        // Data outside the document is never fetched: only the data given stands for it.
        if (c.detachedData == nullptr) {
            c.errorText = "Error: the Reference names data outside the document (" + uri +
                          ") and none was given.";
            return kErrXmlDsigBadDocument;
        }
        // Any other URI stands for the detached bytes; octets then allows only canonicalisation
        // transforms.
        octets = true;
        set.comments = true;
    }
    // Inclusive canonicalisation 1.0 without comments applies when no canonicalisation transform
    // is listed.
    const SMethod* method = &kMethods[0];
    std::vector<std::string> prefixes;
    xmlNodePtr transforms = Child(reference, "Transforms");
    const std::vector<xmlNodePtr> list = Children(transforms, "Transform");
    // Enveloped excludes this Signature, the recognised XPath filter excludes every Signature, a
    // canonicalisation is accepted only as the last transform, anything else stops verification.
    // Example: enveloped then exc-c14n passes; exc-c14n then enveloped is rejected.
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string algorithm = AttributeText(list[i], "Algorithm");
        if (algorithm == kEnveloped) {
            set.excluded = c.signature;
        } else if (algorithm == kXPathFilter && IsSignatureFilter(list[i])) {
            set.allSignatures = true;
        } else if (const SMethod* m = MethodNamed(algorithm);
                   m != nullptr && i + 1 == list.size()) {
            method = m;
            prefixes = InclusivePrefixes(list[i]);
        } else {
            c.errorText = "Error: the transform " + algorithm + " is not supported.";
            return kErrXmlDsigNotSupported;
        }
        // For detached data even the enveloped and XPath transforms accepted above are refused.
        if (octets && !MethodNamed(algorithm)) {
            c.errorText = "Error: the transform " + algorithm + " is not supported.";
            return kErrXmlDsigNotSupported;
        }
    }
    if (octets) {
        // With no transforms the detached bytes are digested as given; otherwise they are parsed
        // and canonicalised.
        if (list.empty()) {
            out = *c.detachedData;
            return 0;
        }
        if (c.detachedData->size() > static_cast<size_t>(INT32_MAX))
            return kErrXmlDsigBadDocument;
        external = ParseXmlSafely(c.detachedData->data(), static_cast<int>(c.detachedData->size()),
                                  nullptr, XML_PARSE_NOENT | XML_PARSE_DTDATTR, false);
        if (!external) {
            c.errorText = "Error: unable to parse the data.";
            return kErrXmlDsigBadDocument;
        }
        doc = external.get();
    }
    // Comments survive only when both the method and the URI form keep them: URI="" with a
    // WithComments method still drops them. Both the flag and IsVisible's filter are set alike.
    SMethod applied = *method;
    applied.comments = method->comments && set.comments;
    set.comments = applied.comments;
    if (!Canonicalize(doc, set, applied, prefixes, out)) {
        c.errorText = "Error: failed to canonicalize XML 1.";
        return kErrXmlDsigBadDocument;
    }
    return 0;
}

// The certificates KeyInfo holds, in order.
std::vector<std::vector<BYTE>> KeyInfoCertificates(xmlNodePtr signature) {
    // X509Certificate entries that do not decode as base64 are skipped.
    std::vector<std::vector<BYTE>> out;
    for (xmlNodePtr data : Children(Child(signature, "KeyInfo"), "X509Data")) {
        for (xmlNodePtr cert : Children(data, "X509Certificate")) {
            std::vector<BYTE> der;
            if (FromBase64(ContentText(cert), der))
                out.push_back(std::move(der));
        }
    }
    return out;
}

}  // namespace

// Verifies the first Signature in the document. A mismatch answers 0 with verified false and
// failed naming the first failing part; a non-zero answer means the check could not be made
// (parse, unsupported method or transform, library failure).
DWORD VerifyXmlDsigStandard(const std::string& document, const std::string* detachedData,
                            const std::vector<BYTE>* certificate, SXmlDsigVerdict& verdict,
                            std::string& errorText, DWORD& libraryCode) {
    verdict = SXmlDsigVerdict{};
    errorText.clear();
    libraryCode = 0;
    if (document.size() > static_cast<size_t>(INT32_MAX))
        return kErrXmlDsigBadDocument;
    CXmlDefaultsGuard defaults;
    XmlDocPtr doc = ParseXmlSafely(document.data(), static_cast<int>(document.size()), nullptr,
                                   XML_PARSE_NOENT | XML_PARSE_DTDATTR, true);
    if (!doc) {
        errorText = "Error: unable to parse XML.";
        return kErrXmlDsigBadDocument;
    }
    SVerifyContext c{doc.get(), FirstSignature(doc->children, 0), detachedData, errorText,
                     libraryCode};
    if (c.signature == nullptr) {
        errorText = "Error: the document holds no Signature.";
        return kErrXmlDsigBadDocument;
    }
    xmlNodePtr signedInfo = Child(c.signature, "SignedInfo");
    xmlNodePtr canonicalization = Child(signedInfo, "CanonicalizationMethod");
    xmlNodePtr signatureMethod = Child(signedInfo, "SignatureMethod");
    xmlNodePtr signatureValue = Child(c.signature, "SignatureValue");
    const std::vector<xmlNodePtr> references = Children(signedInfo, "Reference");
    // Child gives null for any missing piece, so all are checked together with one message.
    if (signedInfo == nullptr || canonicalization == nullptr || signatureMethod == nullptr ||
        signatureValue == nullptr || references.empty()) {
        errorText = "Error: the Signature lacks SignedInfo, its methods, a Reference or its value.";
        return kErrXmlDsigBadDocument;
    }
    const SMethod* method = MethodNamed(AttributeText(canonicalization, "Algorithm"));
    const SXmlDsigAlgorithms* row =
        XmlDsigAlgorithmsNamed(AttributeText(signatureMethod, "Algorithm").c_str());
    if (method == nullptr || row == nullptr) {
        errorText = "Error: the canonicalization or signature method is not supported.";
        return kErrXmlDsigNotSupported;
    }

    // Every Reference, in order; the first that does not match is the answer's.
    for (size_t i = 0; i < references.size(); ++i) {
        const std::string digestUri =
            AttributeText(Child(references[i], "DigestMethod"), "Algorithm");
        const SDigest* digest = nullptr;
        for (const SDigest& d : kDigests)
            if (digestUri == d.uri)
                digest = &d;
        if (digest == nullptr) {
            errorText = "Error: the digest method " + digestUri + " is not supported.";
            return kErrXmlDsigNotSupported;
        }
        std::string bytes;
        // A Reference that cannot be resolved stops verification with its code, while a wrong
        // digest is only recorded, so the later References are still checked.
        if (DWORD code = ReferencedBytes(c, references[i], bytes); code != 0)
            return code;
        std::vector<BYTE> own, stated;
        if (!Hash(digest->hashAlgorithm, bytes, own, libraryCode))
            return libraryCode;
        if (!FromBase64(ContentText(Child(references[i], "DigestValue")), stated) ||
            stated != own) {
            // Only the first mismatch is kept; Reference 1 matching and Reference 2 not give
            // "Reference 2 (#id)", with the URI as written.
            if (verdict.failed.empty())
                verdict.failed = "Reference " + std::to_string(i + 1) + " (" +
                                 AttributeText(references[i], "URI") + ")";
        }
    }

    SNodeSet set;
    set.root = signedInfo;
    set.comments = true;
    std::string canonical;
    // SignedInfo is canonicalised by its own method with its InclusiveNamespaces; comments are
    // allowed through the set so the method decides.
    if (!Canonicalize(doc.get(), set, *method, InclusivePrefixes(canonicalization), canonical)) {
        errorText = "Error: failed to canonicalize XML 2.";
        return kErrXmlDsigBadDocument;
    }
    std::vector<BYTE> hash, value;
    if (!Hash(row->hashAlgorithm, canonical, hash, libraryCode))
        return libraryCode;
    // An unreadable value does not end verification here: a certificate is still picked for the
    // verdict, and the result is then a SignatureValue failure.
    const bool valueRead = FromBase64(ContentText(signatureValue), value);

    std::vector<std::vector<BYTE>> candidates;
    // A certificate from the caller replaces KeyInfo's entirely.
    if (certificate != nullptr)
        candidates.push_back(*certificate);
    else
        candidates = KeyInfoCertificates(c.signature);
    bool valueMatches = false;
    // Candidates whose key algorithm differs from SignatureMethod's row are skipped; the first
    // suitable one is reported even when no value matches, and a match replaces it with the
    // certificate that verified.
    for (const std::vector<BYTE>& candidate : candidates) {
        const std::string der(candidate.begin(), candidate.end());
        std::string issuer, serial, keyOid;
        if (!CertificateFields(der, issuer, serial, keyOid) || keyOid != row->keyOid)
            continue;
        if (verdict.certificate.empty())
            verdict.certificate = candidate;
        if (!valueRead)
            break;
        const DWORD code = CheckValue(der, *row, hash, value);
        if (code == 0) {
            verdict.certificate = candidate;
            valueMatches = true;
            break;
        }
        // NTE_BAD_SIGNATURE moves on to the next candidate; any other code aborts with the
        // library's code.
        if (code != NTE_BAD_SIGNATURE) {
            libraryCode = code;
            errorText = "Error: the library could not check the value.";
            return code;
        }
    }
    // A Reference failure recorded earlier takes precedence; otherwise "KeyInfo" when no candidate
    // suited the signature method, else "SignatureValue".
    if (!valueMatches && verdict.failed.empty())
        verdict.failed = verdict.certificate.empty() ? "KeyInfo" : "SignatureValue";
    verdict.verified = verdict.failed.empty();
    return 0;
}
