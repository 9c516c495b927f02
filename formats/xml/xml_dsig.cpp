// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_dsig.h"

#include <iconv.h>
#include <libxml/c14n.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_dsig_nodes.h"
#include "formats/xml/xml_libxml.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/codecs.h"
#include "foundation/crypt_encoding.h"
#include "platform/codepage.h"
#include "platform/library.h"
#include "platform/memory.h"

// The namespace ReadRoot looks for among the root's declarations, and the one a new Signature
// declares for itself when the root declares none.
const char kXmlDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";

using xmldsig::C14NMarked;
using xmldsig::CountMarkerNodes;
using xmldsig::HasSignedInfo;
using xmldsig::kInternalPrefix;
using xmldsig::MakeAttributeTest;
using xmldsig::MarkReference;
using xmldsig::MarkSignedInfo;
using xmldsig::SAttributeTest;
using xmldsig::X;

namespace {

// Written both as the CanonicalizationMethod and as the reference's last Transform, so a verifier
// is told to use exclusive C14N for the SignedInfo and for the referenced content alike.
const char kExcC14N[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
// The reference's first Transform: a verifier drops the enclosing Signature before digesting,
// which matches DigestReference leaving every Signature out of what it hashes.
const char kEnvelopedSignature[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

// Each row holds a key OID, a SignatureMethod URI, a DigestMethod URI and a hash algorithm id.
// XmlDsigAlgorithmsFor matches rows by the first field and XmlDsigAlgorithmsNamed by the second. A
// zero id sends hashing to the library's plain Hash export and signing to HashAndSign, while a
// nonzero id goes to HashEx with that id. The first row is also the fallback.
constexpr SXmlDsigAlgorithms kAlgorithms[] = {
    {"1.2.643.2.2.19", "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411",
     "http://www.w3.org/2001/04/xmldsig-more#gostr3411", 0},
    {"1.2.643.7.1.1.1.1",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256", KV_CALG_GR3411_2012_256},
    {"1.2.643.7.1.1.1.2",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512",
     "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512", KV_CALG_GR3411_2012_512},
    // The library's RSA keys sign SHA-256 with PKCS #1 v1.5.
    {"1.2.840.113549.1.1.1", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
     "http://www.w3.org/2001/04/xmlenc#sha256", CALG_SHA_256},
};

}  // namespace

// A null certificate, missing certificate info or an unlisted key OID all fall through to the
// first row, so the caller always gets a row and never a null.
const SXmlDsigAlgorithms& XmlDsigAlgorithmsFor(PCCERT_CONTEXT certificate) {
    const char* oid = certificate != nullptr && certificate->pCertInfo != nullptr
                          ? certificate->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId
                          : nullptr;
    for (const SXmlDsigAlgorithms& a : kAlgorithms)
        if (oid != nullptr && std::strcmp(oid, a.keyOid) == 0)
            return a;
    return kAlgorithms[0];
}

// The lookup is exact and case-sensitive on the SignatureMethod URI. Unlike XmlDsigAlgorithmsFor
// there is no fallback: a null or unknown name gives nullptr.
const SXmlDsigAlgorithms* XmlDsigAlgorithmsNamed(const char* signatureMethod) {
    for (const SXmlDsigAlgorithms& a : kAlgorithms)
        if (signatureMethod != nullptr && std::strcmp(signatureMethod, a.signature) == 0)
            return &a;
    return nullptr;
}

// Returns the library's code, 0 on success, with the digest in a global block the caller must
// free. Returns 1 when the needed export is not loaded.
DWORD XmlDsigHash(const SXmlDsigAlgorithms& algorithms, const BYTE* data, DWORD size,
                  HGLOBAL* block) {
    // A zero id means the Hash export, which takes no algorithm argument, so the library picks the
    // hash itself.
    if (algorithms.hashAlgorithm == 0) {
        auto hashFn = kv::platform::CryptoFunction<PFN_Hash>("Hash");
        return hashFn != nullptr ? hashFn(data, size, block) : 1;
    }
    // A nonzero id is passed through unchanged, e.g. KV_CALG_GR3411_2012_256 for the 256-bit row.
    auto hashFn = kv::platform::CryptoFunction<PFN_HashEx>("HashEx");
    return hashFn != nullptr ? hashFn(data, size, algorithms.hashAlgorithm, block) : 1;
}

namespace {

using SAlgorithms = SXmlDsigAlgorithms;

const SAlgorithms& AlgorithmsFor(PCCERT_CONTEXT certificate) {
    return XmlDsigAlgorithmsFor(certificate);
}

// Used only to recognise a Security header as the insertion point, in which case KeyInfo refers to
// a token instead of embedding the certificate.
const char kWsSecurity[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
// Written as the ValueType of the token reference that AddKeyInfo builds.
const char kX509Token[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";
// Accepts ASCII letters, underscore and any byte of 0x80 or above, so the bytes of a UTF-8 encoded
// non-ASCII name pass one by one without decoding. A colon is not accepted, which makes the result
// an NCName test.
bool IsNameStart(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
}

// Digits, hyphen and dot are allowed only after the first character.
bool IsNameChar(unsigned char c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Examples: "ds" gives true, "1a" false, "" false and "a:b" false.
bool IsNCName(const std::string& part) {
    if (part.empty() || !IsNameStart(static_cast<unsigned char>(part[0])))
        return false;
    return std::all_of(part.begin(), part.end(),
                       [](char c) { return IsNameChar(static_cast<unsigned char>(c)); });
}

// The export of the library the signing service loaded, or NULL.
using kv::platform::CryptoFunction;

xmlNodePtr NewChild(xmlNodePtr parent, xmlNsPtr ns, const char* name) {
    return xmlNewChild(parent, ns, X(name), nullptr);
}

// The digest of the canonical text by the key's own hash; the library's code (1: no export).
DWORD HashWith(const SAlgorithms& algorithms, const std::string& text, HGLOBAL* block) {
    // The byte count is narrowed to DWORD, so the text must fit in 32 bits.
    return XmlDsigHash(algorithms, reinterpret_cast<const BYTE*>(text.data()),
                       static_cast<DWORD>(text.size()), block);
}

// Moves a library block into a LocalAlloc buffer, as HashAndSign hands its results over.
bool TakeBlock(HGLOBAL block, BYTE** out, DWORD* size) {
    *size = static_cast<DWORD>(GlobalSize(block));
    *out = static_cast<BYTE*>(LocalAlloc(0, *size > 0 ? *size : 1));
    // The block is freed on this failure too, so the caller never owns the block after the call.
    // On success *out is a LocalAlloc buffer for the caller to LocalFree, and a zero-size block
    // still gets a 1-byte buffer so *out is never null.
    if (*out == nullptr) {
        GlobalFree(block);
        return false;
    }
    // The copy must come before the unlock and free, because the pointer from GlobalLock is valid
    // only while the block is locked.
    std::memcpy(*out, GlobalLock(block), *size);
    GlobalUnlock(block);
    GlobalFree(block);
    return true;
}

// HashAndSign with the key's own hash (GOST R 34.11-2012 for GOST R 34.10-2012 keys).
bool HashAndSignWith(const SAlgorithms& algorithms, const std::string& text,
                     PCCERT_CONTEXT certificate, BYTE** hash, DWORD* hashLength, BYTE** value,
                     DWORD* valueLength, DWORD* code) {
    // Two library calls in order: hash the text, then sign that hash. Each result block is moved
    // into a LocalAlloc buffer. If signing fails, *hash is already set, and the caller
    // (SignSignedInfo) frees it.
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
    // Cleared so that a failed Sign is judged only by its own block, not by the hash block
    // TakeBlock has already freed.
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

// The document's bytes as the parser should read them. A page's text arrives as UTF-8 (the
// plug-in) or in the ANSI code page (the host): bytes that are no UTF-8 in a document that
// declares UTF-8 or nothing are windows-1251 text, and UTF-8 text in a document that declares
// windows-1251 is given to the parser in that code page. False when the text cannot be had.
std::string DeclaredEncodingName(const std::string& bytes) {
    // Finds the encoding pseudo-attribute of a leading XML declaration, lower-cased, or returns
    // empty. For example, `<?xml version='1.0' encoding="Windows-1251"?>` gives "windows-1251".
    const size_t start = bytes.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || bytes.compare(start, 5, "<?xml") != 0)
        return "";
    // Without a closing "?>" the declaration is taken as empty, so no encoding is found.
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
    // Only ASCII is lower-cased, which is enough for the comparisons with "utf-8" and
    // "windows-1251" to ignore case.
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name;
}

// Pure ASCII reads the same in UTF-8 and windows-1251, so DocumentBytes passes such text on
// untouched.
bool IsAscii(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The UTF-8 text in the named encoding; false when iconv does not know the name or the
// encoding lacks a character of the text.
bool ConvertUtf8To(const std::string& name, const std::string& utf8, std::string& out) {
    iconv_t cd = iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    // Four output bytes per input byte plus 16 for a closing shift sequence; 10 input bytes, for
    // example, get a 56-byte buffer.
    out.assign(utf8.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* at = out.data();
    size_t outLeft = out.size();
    // The second call, with null input, flushes any pending shift state. Requiring inLeft == 0
    // rejects a partial conversion.
    const bool ok = iconv(cd, &in, &inLeft, &at, &outLeft) != static_cast<size_t>(-1) &&
                    iconv(cd, nullptr, nullptr, &at, &outLeft) != static_cast<size_t>(-1) &&
                    inLeft == 0;
    iconv_close(cd);
    // A failed conversion leaves out empty rather than holding a prefix.
    out.resize(ok ? out.size() - outLeft : 0);
    return ok;
}

// Pure ASCII is returned as is. For a declared encoding other than UTF-8 or windows-1251, the text
// is converted into that encoding. Non-UTF-8 bytes declared UTF-8, or declaring nothing, are
// re-encoded from the ANSI code page to UTF-8. Valid UTF-8 declared windows-1251 is converted to
// the ANSI code page. Every other combination keeps the given bytes.
bool DocumentBytes(const std::string& given, std::string& out) {
    out = given;
    if (IsAscii(given))
        return true;
    const std::string declared = DeclaredEncodingName(given);
    CStringW text;
    const bool utf8 = DecodeUtf8Strict(reinterpret_cast<const BYTE*>(given.data()),
                                       static_cast<DWORD>(given.size()), text);
    if (!declared.empty() && declared != "utf-8" && declared != "windows-1251") {
        // The page's characters in the encoding the document declares, which the parser reads
        // it in; none of them replaced.
        if (utf8)
            return ConvertUtf8To(declared, given, out);
        // The bytes are not UTF-8, so they are widened through the ANSI code page and made UTF-8,
        // because ConvertUtf8To only reads UTF-8.
        const CStringW wide(given.c_str(), static_cast<int>(given.size()));
        const std::string characters = StdWideToAnsi(
            std::wstring(wide.GetString(), static_cast<size_t>(wide.GetLength())), CP_UTF8);
        return ConvertUtf8To(declared, characters, out);
    }
    // Here the parser would read the bytes as UTF-8, so they are re-encoded as UTF-8 from the ANSI
    // code page.
    if (!utf8 && (declared.empty() || declared == "utf-8")) {
        const CStringW wide(given.c_str(), static_cast<int>(given.size()));
        out = StdWideToAnsi(std::wstring(wide.GetString(), static_cast<size_t>(wide.GetLength())),
                            CP_UTF8);
    } else if (utf8 && declared == "windows-1251") {
        const CStringA ansi(text.GetString(), text.GetLength());
        const CStringW back(ansi.GetString(), ansi.GetLength());
        // A round trip through the ANSI code page must give back the same characters. A character
        // the code page lacks would come back changed, and the call fails instead of substituting
        // it.
        if (back.GetLength() != text.GetLength() ||
            std::wmemcmp(back.GetString(), text.GetString(),
                         static_cast<size_t>(text.GetLength())) != 0)
            return false;
        out.assign(ansi.GetString(), static_cast<size_t>(ansi.GetLength()));
    }
    return true;
}

}  // namespace

// At most one colon, with an NCName on each side. A second colon falls into the local part and
// fails, so "ds:Id" gives true while "a:b:c" and ":x" give false.
bool IsXmlQName(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos)
        return IsNCName(name);
    return IsNCName(name.substr(0, colon)) && IsNCName(name.substr(colon + 1));
}

// Replaces the node's content with the Base64 text. Wrap puts a newline before and after it, which
// is used only for the embedded certificate.
void SetNodeBase64(xmlNodePtr node, const BYTE* bytes, DWORD count, bool wrap) {
    CStringW text;
    Base64Encode(bytes, count, nullptr, nullptr, text);
    // Base64 output is ASCII, so narrowing it loses nothing.
    std::string content(CStringA(text.GetString(), text.GetLength()).GetString());
    if (wrap)
        content = "\n" + content + "\n";
    xmlNodeSetContentLen(node, X(content.c_str()), static_cast<int>(content.size()));
}

// CryptoAPI integer blobs are stored least significant byte first, so the bytes are written last
// first and in lower case; the serial bytes 0A 01 give "010a".
void CertSerialHex(const CRYPT_INTEGER_BLOB& serial, std::string& out) {
    BytesToHex(out, serial.cbData, serial.pbData, {.lower = true, .lastByteFirst = true});
}

// Out is cleared first, so a failed dump leaves it empty.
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

namespace {

// What the steps of one enveloped signature share, as a signature context does: the document,
// the signer, the nodes found and made so far. A step that fails answers false with its text in
// errorText (and the library's code in code).
struct SDsigContext {
    // The string and code members are references to the caller's objects, which must outlive the
    // context. The algorithm row is chosen once, from the signer's key.
    SDsigContext(xmlDocPtr document, PCCERT_CONTEXT signer, const std::string& name,
                 const std::string& value, const std::string& id, DWORD& libraryCode,
                 std::string& error)
        : doc(document),
          certificate(signer),
          attrName(name),
          attrValue(value),
          signId(id),
          code(libraryCode),
          errorText(error),
          algorithms(AlgorithmsFor(signer)) {}

    xmlDocPtr doc;
    PCCERT_CONTEXT certificate;
    const std::string& attrName;
    const std::string& attrValue;
    const std::string& signId;
    // Aliases the caller's errorCode when it is given, otherwise a local of SignXmlDsigEnveloped;
    // each library step writes its code here.
    DWORD& code;
    std::string& errorText;
    // Refers into kAlgorithms, so it lives as long as the program.
    const SAlgorithms& algorithms;
    // Set by ReadRoot; every later step relies on it.
    xmlNodePtr root = nullptr;
    xmlNsPtr signatureNs = nullptr;  // the root's declaration of the XMLDSig namespace
    xmlNsPtr wsSecurityNs = nullptr;
    // Built by FindInsertion and reused by DigestReference, so the same attribute test selects
    // both the insertion element and the digested content.
    SAttributeTest reference;
    xmlNodePtr insertion = nullptr;  // the Signature's parent
    // Created empty by AddSignatureTemplate and filled later by DigestReference; signatureValue
    // likewise by SignSignedInfo.
    xmlNodePtr digestValue = nullptr;
    xmlNodePtr signatureValue = nullptr;
    xmlNodePtr x509Certificate = nullptr;  // none when a token reference names the certificate
    // An optional observer of each canonical text before it is hashed.
    const XmlSignedBytes* shown = nullptr;
};

// Calls the observer only when one is set and holds a callable.
void Show(const SDsigContext& c, XmlSignedPart part, const std::string& bytes) {
    if (c.shown != nullptr && *c.shown)
        (*c.shown)(part, bytes);
}

// The three identifiers go into XPath expressions: quotes would end the literal, and the
// attribute name stands unquoted, so it must be a plain XML name.
bool CheckIdentifiers(const std::string& attrName, const std::string& attrValue,
                      const std::string& signId, std::string& errorText) {
    // An empty name is allowed here, and SignXmlDsigEnveloped later turns it into "Id" when a
    // value is given. A non-empty name such as "a b" fails the QName test, while "ds:Id" passes.
    if (attrName.find('\'') != std::string::npos || (!attrName.empty() && !IsXmlQName(attrName))) {
        errorText = "Error: injection find in digest content identificator attribute name.";
        return false;
    }
    if (attrValue.find('\'') != std::string::npos) {
        errorText = "Error: injection find in digest content identificator value.";
        return false;
    }
    if (signId.find('\'') != std::string::npos) {
        errorText = "Error: injection find in sign identificator value.";
        return false;
    }
    return true;
}

// A null document is parsed as empty text. If the bytes cannot be had, or exceed INT32_MAX, doc
// stays unset and the caller reports a parse error. NOENT substitutes entities and DTDATTR adds
// attribute defaults from the DTD.
XmlDocPtr ParseSignedDocument(const char* document) {
    // Blank text between elements is dropped, as the signer's keep-blanks default makes it; the
    // option says so for this parse whatever the process's defaults are.
    std::string bytes;
    const bool readable = DocumentBytes(document != nullptr ? document : "", bytes);
    bool contextCreated = false;
    XmlDocPtr doc;
    if (readable && bytes.size() <= static_cast<size_t>(INT32_MAX))
        doc = ParseXmlSafely(bytes.c_str(), static_cast<int>(bytes.size()), "signed.xml",
                             XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NOBLANKS, false,
                             &contextCreated);
    return doc;
}

// The root element and the namespaces it declares.
bool ReadRoot(SDsigContext& c) {
    // Comments, processing instructions and the DTD before the root are skipped; the loop stops at
    // the first element.
    for (xmlNodePtr n = c.doc->children; n != nullptr && c.root == nullptr; n = n->next)
        if (n->type == XML_ELEMENT_NODE)
            c.root = n;
    if (c.root == nullptr) {
        c.errorText = "Error: empty document.";
        return false;
    }
    // Refused when the first declaration on the root makes the XMLDSig namespace the default one.
    if (c.root->nsDef != nullptr && c.root->nsDef->prefix == nullptr &&
        xmlStrEqual(c.root->nsDef->href, X(kXmlDsigNamespace))) {
        c.errorText = "XMLDsig namespace is default namespace.";
        return false;
    }
    // A "ds" prefix on the root with no declaration of the XMLDSig namespace under any prefix is
    // an error.
    bool dsDeclared = false;
    for (xmlNsPtr ns = c.root->nsDef; ns != nullptr; ns = ns->next) {
        if (ns->prefix != nullptr && xmlStrEqual(ns->prefix, X("ds")))
            dsDeclared = true;
        // If the namespace is declared more than once, the first declaration is the one the
        // Signature elements use.
        if (c.signatureNs == nullptr && xmlStrEqual(ns->href, X(kXmlDsigNamespace)))
            c.signatureNs = ns;
        if (c.wsSecurityNs == nullptr && xmlStrEqual(ns->href, X(kWsSecurity)))
            c.wsSecurityNs = ns;
    }
    if (dsDeclared && c.signatureNs == nullptr) {
        c.errorText = "XMLDsig namespace is not found.";
        return false;
    }
    // SignSignedInfo marks the SignedInfo to sign by this identifier, so without one a document
    // that already has a SignedInfo is refused.
    if (c.signId.empty() && HasSignedInfo(c.doc->children)) {
        c.errorText =
            "The identifier for the new signature is not specified, but the document "
            "has one or more.";
        return false;
    }
    return true;
}

// Where the signature goes: the marker element's place, else the referenced element or the
// root.
bool FindInsertion(SDsigContext& c) {
    // The root is the default insertion point; a marker or a referenced element overrides it.
    c.insertion = c.root;
    int markers = 0;
    xmlNodePtr node = nullptr;
    CountMarkerNodes(c.doc->children, false, markers, node);
    c.reference = MakeAttributeTest(c.root, c.attrName, c.attrValue);
    // More than one marker node is refused, and exactly one must be an element.
    if (markers > 1) {
        c.errorText = "Error: to many xpath.";
        return false;
    }
    if (markers == 1) {
        if (node->type != XML_ELEMENT_NODE) {
            c.errorText = "Error: unable to find xpath expression for xpath.";
            return false;
        }
        c.insertion = node->parent;
        // The marker is unlinked before it is freed, so it appears neither in the digest nor in
        // the output. Its parent receives the Signature.
        xmlDOMWrapRemoveNode(nullptr, c.doc, node, 0);
        xmlFreeNode(node);
    } else if (!c.attrValue.empty()) {
        if (xmlNodePtr referenced = MarkReference(c.doc->children, false, false, c.reference))
            c.insertion = referenced;
    }
    return true;
}

// The KeyInfo: a token reference inside a WS-Security header, else the certificate itself
// (filled last).
void AddKeyInfo(SDsigContext& c, xmlNodePtr signature, xmlNsPtr ns) {
    xmlNodePtr keyInfo = NewChild(signature, ns, "KeyInfo");
    // Holds only when the insertion is an element named Security in the WS-Security namespace
    // declared on the root.
    if (c.wsSecurityNs != nullptr && c.insertion->ns == c.wsSecurityNs &&
        xmlStrEqual(c.insertion->name, X("Security"))) {
        xmlNodePtr tokenReference = NewChild(keyInfo, c.wsSecurityNs, "SecurityTokenReference");
        xmlNodePtr tokenLink = NewChild(tokenReference, c.wsSecurityNs, "Reference");
        std::string serial;
        if (c.certificate != nullptr && c.certificate->pCertInfo != nullptr)
            CertSerialHex(c.certificate->pCertInfo->SerialNumber, serial);
        // With serial bytes 0A 01 the URI is "#certId-010a". Without a certificate the serial is
        // empty, giving "#certId-".
        xmlNewProp(tokenLink, X("URI"), X(("#certId-" + serial).c_str()));
        xmlNewProp(tokenLink, X("ValueType"), X(kX509Token));
    } else {
        // Left empty here; AddCertificate fills it after signing.
        c.x509Certificate = NewChild(NewChild(keyInfo, ns, "X509Data"), ns, "X509Certificate");
    }
}

// The Signature element with its SignedInfo and empty values, the last child of the insertion.
bool AddSignatureTemplate(SDsigContext& c) {
    // Appended as the last child of the insertion, so it is already in the tree when the digest is
    // taken.
    xmlNodePtr signature = xmlNewChild(c.insertion, c.signatureNs, X("Signature"), nullptr);
    if (signature == nullptr) {
        c.errorText = "Error: failed to canonicalize XML 1.";
        return false;
    }
    xmlNsPtr ns = c.signatureNs;
    // The root declares no XMLDSig namespace, so the Signature declares it as its own default and
    // every child made with ns uses it.
    if (c.signatureNs == nullptr) {
        ns = xmlNewNs(signature, X(kXmlDsigNamespace), nullptr);
        xmlSetNs(signature, ns);
    }
    if (!c.signId.empty())
        xmlNewProp(signature, X("Id"), X(c.signId.c_str()));
    xmlNodePtr signedInfo = NewChild(signature, ns, "SignedInfo");
    xmlNewProp(NewChild(signedInfo, ns, "CanonicalizationMethod"), X("Algorithm"), X(kExcC14N));
    xmlNewProp(NewChild(signedInfo, ns, "SignatureMethod"), X("Algorithm"),
               X(c.algorithms.signature));
    xmlNodePtr referenceNode = NewChild(signedInfo, ns, "Reference");
    // An empty URI refers to the whole document; otherwise the URI is "#" plus the identifier
    // value.
    const std::string uri = c.attrValue.empty() ? "" : "#" + c.attrValue;
    xmlNewProp(referenceNode, X("URI"), X(uri.c_str()));
    xmlNodePtr transforms = NewChild(referenceNode, ns, "Transforms");
    xmlNewProp(NewChild(transforms, ns, "Transform"), X("Algorithm"), X(kEnvelopedSignature));
    xmlNewProp(NewChild(transforms, ns, "Transform"), X("Algorithm"), X(kExcC14N));
    xmlNewProp(NewChild(referenceNode, ns, "DigestMethod"), X("Algorithm"), X(c.algorithms.digest));
    c.digestValue = NewChild(referenceNode, ns, "DigestValue");
    c.signatureValue = NewChild(signature, ns, "SignatureValue");
    AddKeyInfo(c, signature, ns);
    return true;
}

// The reference's DigestValue: the digest of the referenced content, every Signature left out.
bool DigestReference(SDsigContext& c) {
    std::string canonical;
    // Marks the referenced nodes, and C14NMarked then canonicalises only the marked set.
    MarkReference(c.doc->children, false, false, c.reference);
    if (!C14NMarked(c.doc, canonical)) {
        c.errorText = "Error: failed to canonicalize XML 1.";
        return false;
    }
    // The observer sees exactly the bytes that are hashed.
    Show(c, XmlSignedPart::Digested, canonical);
    HGLOBAL hashBlock = nullptr;
    c.code = HashWith(c.algorithms, canonical, &hashBlock);
    if (c.code != 0) {
        if (hashBlock != nullptr)
            GlobalFree(hashBlock);
        c.errorText = "Failed to get message hash. Error: ";
        return false;
    }
    const BYTE* bytes = static_cast<const BYTE*>(GlobalLock(hashBlock));
    // The digest bytes go in as the library gives them; only the signature value is reversed.
    SetNodeBase64(c.digestValue, bytes, static_cast<DWORD>(GlobalSize(hashBlock)), false);
    GlobalUnlock(hashBlock);
    GlobalFree(hashBlock);
    return true;
}

// The SignatureValue over the canonical SignedInfo.
bool SignSignedInfo(SDsigContext& c) {
    // Must run after DigestReference, because the SignedInfo it signs contains the filled
    // DigestValue.
    std::string canonical;
    MarkSignedInfo(c.doc->children, c.signId.empty(), false, c.signId);
    if (!C14NMarked(c.doc, canonical)) {
        c.errorText = "Error: failed to canonicalize XML 2.";
        return false;
    }
    Show(c, XmlSignedPart::SignedInfo, canonical);
    BYTE* hash = nullptr;
    DWORD hashLength = 0;
    BYTE* value = nullptr;
    DWORD valueLength = 0;
    // A zero hash id uses the library's HashAndSign; any other id hashes with that algorithm
    // first.
    const bool signedOk = c.algorithms.hashAlgorithm == 0
                              ? HashAndSign(reinterpret_cast<const BYTE*>(canonical.data()),
                                            static_cast<DWORD>(canonical.size()), c.certificate,
                                            &hash, &hashLength, &value, &valueLength, &c.code)
                              : HashAndSignWith(c.algorithms, canonical, c.certificate, &hash,
                                                &hashLength, &value, &valueLength, &c.code);
    // Either buffer may already exist when a later step fails, so both are checked and freed.
    if (!signedOk) {
        if (hash != nullptr)
            LocalFree(hash);
        if (value != nullptr)
            LocalFree(value);
        c.errorText = "Error: failed to sign.";
        return false;
    }
    // The library gives the value least significant byte first; XMLDSig wants the reverse.
    std::reverse(value, value + valueLength);
    SetNodeBase64(c.signatureValue, value, valueLength, false);
    // The hash was needed only for signing.
    LocalFree(hash);
    LocalFree(value);
    return true;
}

// Runs last: KeyInfo lies outside SignedInfo, so filling it after signing changes no signed bytes.
// It does nothing when a token reference names the certificate, and it always succeeds.
bool AddCertificate(SDsigContext& c) {
    if (c.x509Certificate != nullptr && c.certificate != nullptr)
        SetNodeBase64(c.x509Certificate, c.certificate->pbCertEncoded, c.certificate->cbCertEncoded,
                      true);
    return true;
}

}  // namespace

// Returns 1 on success and 0 on failure, with errorText set and, for library failures, the code.
// Once parsing succeeds, outDocument holds the dumped document even when a later step has failed.
int SignXmlDsigEnveloped(const char* document, const char* attrNameIn, const char* attrValueIn,
                         const char* signIdIn, PCCERT_CONTEXT certificate, std::string& outDocument,
                         std::string& errorText, DWORD* errorCode, const XmlSignedBytes& shown) {
    DWORD localCode = 0;
    DWORD& code = errorCode != nullptr ? *errorCode : localCode;
    code = 0;
    outDocument.clear();
    errorText.clear();
    std::string attrName = attrNameIn != nullptr ? attrNameIn : "";
    const std::string attrValue = attrValueIn != nullptr ? attrValueIn : "";
    const std::string signId = signIdIn != nullptr ? signIdIn : "";
    // Checked before "Id" is filled in, so the default name is never tested.
    if (!CheckIdentifiers(attrName, attrValue, signId, errorText))
        return 0;
    if (!attrValue.empty() && attrName.empty())
        attrName = "Id";

    // Created before SetDocumentParserDefaults changes libxml2's process-wide settings, and held
    // until the function returns.
    CXmlDefaultsGuard defaults;
    SetDocumentParserDefaults();
    XmlDocPtr doc = ParseSignedDocument(document);
    if (!doc) {
        errorText = "Error: unable to parse XML.";
        return 0;
    }
    SDsigContext context(doc.get(), certificate, attrName, attrValue, signId, code, errorText);
    context.shown = &shown;
    bool done = true;
    // The order matters: each step reads fields that the steps before it set, and the first
    // failure stops the chain.
    for (bool (*step)(SDsigContext&) : {ReadRoot, FindInsertion, AddSignatureTemplate,
                                        DigestReference, SignSignedInfo, AddCertificate}) {
        if (!step(context)) {
            done = false;
            break;
        }
    }
    // Reached after a failed step too, so the output may hold a partly built Signature.
    DumpDocument(doc.get(), outDocument);
    return done ? 1 : 0;
}
