// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_libxml.h"

#include <libxml/SAX2.h>
#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/relaxng.h>
#include <libxml/valid.h>
#include <libxml/xmlschemastypes.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "formats/xml/xml_error_collector.h"
#include "formats/xml/xml_tree.h"

namespace {

xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

xmlParserInputPtr RefuseResolve(void*, const xmlChar*, const xmlChar*) {
    return nullptr;
}

void SkipExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

const char* Find(const char* from, const char* end, const char* token) {
    const size_t n = std::strlen(token);
    for (const char* p = from; p + n <= end; ++p) {
        p = static_cast<const char*>(std::memchr(p, token[0], static_cast<size_t>(end - p)));
        if (p == nullptr || p + n > end)
            return nullptr;
        if (std::memcmp(p, token, n) == 0)
            return p;
    }
    return nullptr;
}

// Whether a predefined entity reference (&amp; &lt; &gt; &quot; &apos;) starts at p.
bool PredefinedReference(const char* p, const char* end) {
    for (const char* name : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
        const size_t n = std::strlen(name);
        if (static_cast<size_t>(end - p) >= n && std::memcmp(p, name, n) == 0)
            return true;
    }
    return false;
}

// The '>' ending a tag or declaration that starts at from: not inside a literal, nor (for a
// declaration) inside the brackets of an internal subset; NULL when none. The predefined
// references in a start tag's attribute values are added to *predefined.
const char* TagEnd(const char* from, const char* end, bool declaration, int* equals,
                   unsigned long* predefined) {
    char quote = 0;
    int bracket = 0;
    for (const char* p = from; p < end; ++p) {
        const char c = *p;
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else if (c == '&' && !declaration && PredefinedReference(p, end))
                ++*predefined;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (declaration && bracket > 0 && c == '<' && end - p >= 4 &&
                   std::memcmp(p, "<!--", 4) == 0) {
            const char* close = Find(p + 4, end, "-->");
            if (close == nullptr)
                return nullptr;
            p = close + 2;
        } else if (declaration && c == '[') {
            ++bracket;
        } else if (declaration && c == ']' && bracket > 0) {
            --bracket;
        } else if (c == '>' && bracket == 0) {
            return p;
        } else if (c == '=') {
            ++*equals;
        }
    }
    return nullptr;
}

// True unless a start tag holds more than kMaxXmlAttributes attributes (each one has its '='
// outside the literals). The parser compares every attribute of a start tag with the others
// before anything else sees it, so the bound is checked on the bytes first. *predefined gets
// the predefined references in attribute values, which the parser counts with the entity
// references although nothing is expanded for them.
bool AttributesWithinBound(const char* bytes, int size, unsigned long* predefined) {
    *predefined = 0;
    const char* end = bytes + size;
    const char* p = bytes;
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (p == nullptr)
            return true;
        const char* close = nullptr;
        int equals = 0;
        if (end - p >= 4 && std::memcmp(p, "<!--", 4) == 0) {
            close = Find(p + 4, end, "-->");
        } else if (end - p >= 9 && std::memcmp(p, "<![CDATA[", 9) == 0) {
            close = Find(p + 9, end, "]]>");
        } else if (end - p >= 2 && p[1] == '?') {
            close = Find(p + 2, end, "?>");
        } else if (end - p >= 2 && p[1] == '!') {
            close = TagEnd(p + 2, end, true, &equals, predefined);
            equals = 0;
        } else {
            close = TagEnd(p + 1, end, false, &equals, predefined);
            if (equals > kMaxXmlAttributes)
                return false;
        }
        if (close == nullptr)
            return true;  // the parser finds the document cut short
        p = close + 1;
    }
    return true;
}

// Default attributes of the internal subset are added to every start tag of their element.
struct SDeclaredAttributes {
    std::map<std::string, int> perElement;
    bool over = false;
};

// What a handler reaches through the parser context: the declared-attribute count the safe
// parse keeps, and the caller's own state.
struct SSafeParse {
    SDeclaredAttributes declared;
    void* user = nullptr;
};

void CountedAttributeDecl(void* context, const xmlChar* element, const xmlChar* name, int type,
                          int def, const xmlChar* defaultValue, xmlEnumerationPtr tree) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    auto* state = static_cast<SSafeParse*>(ctxt->_private);
    SDeclaredAttributes* counts = state != nullptr ? &state->declared : nullptr;
    if (counts != nullptr && element != nullptr &&
        ++counts->perElement[reinterpret_cast<const char*>(element)] > kMaxXmlAttributes) {
        xmlFreeEnumeration(tree);
        counts->over = true;
        xmlStopParser(ctxt);
        return;
    }
    xmlSAX2AttributeDecl(context, element, name, type, def, defaultValue, tree);
}

}  // namespace

CXmlDefaultsGuard::CXmlDefaultsGuard()
    : m_substitute(xmlSubstituteEntitiesDefaultValue),
      m_keepBlanks(xmlKeepBlanksDefaultValue),
      m_indent(xmlIndentTreeOutput),
      m_pedantic(xmlPedanticParserDefaultValue),
      m_warnings(xmlGetWarningsDefaultValue),
      m_loadExtDtd(xmlLoadExtDtdDefaultValue),
      m_structured(xmlStructuredError),
      m_structuredContext(xmlStructuredErrorContext),
      m_loader(xmlGetExternalEntityLoader()) {
    xmlSetExternalEntityLoader(RefuseExternalEntity);
    // Errors go to this module's collector: a handler another module left may be gone.
    xmlSetStructuredErrorFunc(nullptr, StructuredErrorHandler);
}

CXmlDefaultsGuard::~CXmlDefaultsGuard() {
    xmlSetExternalEntityLoader(m_loader);
    xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
    xmlGetWarningsDefaultValue = m_warnings;
    xmlLoadExtDtdDefaultValue = m_loadExtDtd;
    xmlPedanticParserDefault(m_pedantic);
    xmlKeepBlanksDefault(m_keepBlanks);
    xmlIndentTreeOutput = m_indent;  // after xmlKeepBlanksDefault, which may set it
    xmlSubstituteEntitiesDefault(m_substitute);
}

void SetDocumentParserDefaults() {
    xmlGetWarningsDefaultValue = 0;
    xmlPedanticParserDefault(0);
    xmlInitParser();
    xmlSetStructuredErrorFunc(nullptr, StructuredErrorHandler);
    xmlSchemaInitTypes();
    xmlRelaxNGInitTypes();
    xmlKeepBlanksDefault(0);
    xmlIndentTreeOutput = 1;
    xmlSubstituteEntitiesDefault(1);
}

namespace {

// Whether libxml2, forced to UTF-8, reads the bytes the same a block at a time as from its
// whole copy. With the copy it converts everything as UTF-8 before it looks at the first bytes
// or the declaration, so a switch they ask for changes nothing; read in blocks, the rest would
// be read in the other form. So: no pattern of UTF-16, UCS-4 or EBCDIC at the start, and a
// declared encoding that libxml2 knows (an unknown one fails the parse of the copy), which the
// parse then ignores. Small documents keep the copy: it costs them nothing.
bool ReadsTheSameInBlocks(const char* bytes, int size) {
    constexpr int kSmall = 64 << 10;
    if (size < kSmall)
        return false;
    std::string_view text(bytes, static_cast<size_t>(size));
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    const auto at = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (std::memchr(text.data(), 0, 4) != nullptr || at(0) == 0xFE || at(0) == 0xFF ||
        (at(0) == 0x4C && at(1) == 0x6F && at(2) == 0xA7 && at(3) == 0x94))
        return false;
    if (text.substr(0, 5) != "<?xml" || std::strchr(" \t\r\n", text[5]) == nullptr)
        return true;
    const size_t end = text.find("?>");
    if (end == std::string_view::npos || end > 1024)
        return false;
    const std::string_view declaration = text.substr(0, end);
    size_t i = declaration.find("encoding");
    if (i == std::string_view::npos)
        return true;
    i += 8;
    const auto skipSpace = [&] {
        while (i < declaration.size() && std::strchr(" \t\r\n", declaration[i]) != nullptr)
            ++i;
    };
    skipSpace();
    if (i >= declaration.size() || declaration[i] != '=')
        return false;
    ++i;
    skipSpace();
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\''))
        return false;
    const size_t close = declaration.find(declaration[i], i + 1);
    if (close == std::string_view::npos || close == i + 1)
        return false;
    const std::string name(declaration.substr(i + 1, close - i - 1));
    for (size_t k = 0; k < name.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(name[k]);
        if (!(std::isalpha(c) || (k > 0 && (std::isdigit(c) || c == '.' || c == '_' || c == '-'))))
            return false;
    }
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name.c_str());
    if (handler == nullptr)
        return false;
    xmlCharEncCloseFunc(handler);
    return true;
}

// The document handed to libxml2 a block at a time from where it lies, as a file is read: the
// parser keeps a few blocks, never a copy of the whole (nor, after the switch to UTF-8, a second
// one converted from it).
struct SChunkedInput {
    const char* at;
    const char* end;
};

int ReadChunk(void* context, char* buffer, int length) {
    auto* input = static_cast<SChunkedInput*>(context);
    const int n = static_cast<int>(std::min<std::ptrdiff_t>(length, input->end - input->at));
    std::memcpy(buffer, input->at, static_cast<size_t>(n));
    input->at += n;
    return n;
}

int CloseChunks(void*) {
    return 0;
}

xmlParserCtxtPtr ChunkedParserContext(SChunkedInput& input) {
    if (input.end <= input.at)
        return nullptr;  // as xmlCreateMemoryParserCtxt refuses no bytes
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr)
        return nullptr;
    xmlParserInputBufferPtr buffer =
        xmlParserInputBufferCreateIO(ReadChunk, CloseChunks, &input, XML_CHAR_ENCODING_NONE);
    xmlParserInputPtr stream =
        buffer != nullptr ? xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE) : nullptr;
    if (stream == nullptr) {
        if (buffer != nullptr)
            xmlFreeParserInputBuffer(buffer);
        xmlFreeParserCtxt(ctxt);
        return nullptr;
    }
    inputPush(ctxt, stream);
    return ctxt;
}

// The safe parse of bytes with the context's handlers as they stand (the tree builder's, or the
// caller's copied in by prepare). False when the document was refused; the document the
// handlers built, if any, goes to doc.
template <typename Prepare>
bool RunSafeParse(const char* bytes, int size, const char* url, int options, bool forceUtf8,
                  bool* contextCreated, void* user, Prepare prepare, XmlDocPtr* doc,
                  bool chunked = false) {
    if (contextCreated != nullptr)
        *contextCreated = false;
    chunked = chunked && forceUtf8 && ReadsTheSameInBlocks(bytes, size);
    SChunkedInput input{bytes, bytes + std::max(size, 0)};
    xmlParserCtxtPtr ctxt =
        chunked ? ChunkedParserContext(input) : xmlCreateMemoryParserCtxt(bytes, size);
    if (ctxt == nullptr)
        return false;
    if (contextCreated != nullptr)
        *contextCreated = true;
    unsigned long predefined = 0;
    if (!AttributesWithinBound(bytes, size, &predefined)) {
        xmlFreeParserCtxt(ctxt);
        return false;
    }
    SSafeParse state;
    state.user = user;
    ctxt->_private = &state;
    if (ctxt->sax != nullptr) {
        prepare(*ctxt->sax);
        ctxt->sax->resolveEntity = RefuseResolve;
        ctxt->sax->externalSubset = SkipExternalSubset;
        ctxt->sax->attributeDecl = CountedAttributeDecl;
        // Blank text stays, whatever another libxml2 user left as the process's default.
        if (!(options & XML_PARSE_NOBLANKS) &&
            ctxt->sax->ignorableWhitespace == xmlSAX2IgnorableWhitespace)
            ctxt->sax->ignorableWhitespace = xmlSAX2Characters;
    }
    options = (options | XML_PARSE_NONET) & ~XML_PARSE_DTDLOAD;
    // Bytes read as UTF-8 stay UTF-8 past an encoding declaration, as they do when libxml2
    // has converted its whole copy before it reads the declaration.
    if (chunked && forceUtf8)
        options |= XML_PARSE_IGNORE_ENC;
    xmlCtxtUseOptions(ctxt, options);
    // The parse takes nothing from the process's defaults, which another libxml2 user may have
    // changed.
    ctxt->replaceEntities = (options & XML_PARSE_NOENT) != 0;
    ctxt->keepBlanks = (options & XML_PARSE_NOBLANKS) == 0;
    ctxt->loadsubset = (options & XML_PARSE_DTDATTR) != 0 ? XML_COMPLETE_ATTRS : 0;
    ctxt->pedantic = (options & XML_PARSE_PEDANTIC) != 0;
    if (url != nullptr && ctxt->input != nullptr && ctxt->input->filename == nullptr)
        ctxt->input->filename = reinterpret_cast<char*>(xmlStrdup(BAD_CAST url));
    if (forceUtf8) {
        if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("utf-8"))
            xmlSwitchToEncoding(ctxt, utf8);
    }
    {
        // libxml2 stops past 256 levels; a document may nest as deep as the tree reads
        // (kMaxXmlDepth - 1 elements), no deeper.
        const unsigned int maxDepth = xmlParserMaxDepth;
        xmlParserMaxDepth = kMaxXmlDepth - 2;
        xmlParseDocument(ctxt);
        xmlParserMaxDepth = maxDepth;
    }
    doc->reset(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    const bool usable = ctxt->wellFormed || ctxt->recovery;
    const unsigned long references =
        ctxt->nbentities - std::min<unsigned long>(ctxt->nbentities, predefined);
    const bool overBudget =
        references > kMaxEntityReferences || ctxt->sizeentcopy > kMaxEntityExpansion;
    xmlFreeParserCtxt(ctxt);
    return usable && !overBudget && !state.declared.over;
}

}  // namespace

XmlDocPtr ParseXmlSafely(const char* bytes, int size, const char* url, int options, bool forceUtf8,
                         bool* contextCreated) {
    XmlDocPtr doc;
    if (!RunSafeParse(
            bytes, size, url, options, forceUtf8, contextCreated, nullptr, [](xmlSAXHandler&) {},
            &doc))
        return nullptr;
    return doc;
}

bool ParseXmlSafelyWith(const char* bytes, int size, int options, bool forceUtf8,
                        const xmlSAXHandler& handlers, void* user) {
    XmlDocPtr doc;
    return RunSafeParse(
        bytes, size, nullptr, options, forceUtf8, nullptr, user,
        [&handlers](xmlSAXHandler& sax) { sax = handlers; }, &doc, true);
}

namespace {

void KeepNoElementStart(void*, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**,
                        int, int, const xmlChar**) {}
void KeepNoElementEnd(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void KeepNoText(void*, const xmlChar*, int) {}
void KeepNoInstruction(void*, const xmlChar*, const xmlChar*) {}
void KeepNoComment(void*, const xmlChar*) {}

}  // namespace

bool XmlParsesSafely(const char* bytes, int size, int options, bool forceUtf8) {
    // The element handlers stay set (as no-ops), so the parse reads namespaces as the tree
    // builder's does; the document type's handlers are libxml2's.
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = KeepNoElementStart;
    sax.endElementNs = KeepNoElementEnd;
    sax.characters = KeepNoText;
    sax.ignorableWhitespace = KeepNoText;
    sax.cdataBlock = KeepNoText;
    sax.comment = KeepNoComment;
    sax.processingInstruction = KeepNoInstruction;
    return ParseXmlSafelyWith(bytes, size, options, forceUtf8, sax, nullptr);
}

void* SafeParseUser(void* context) {
    const auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    const auto* state = ctxt != nullptr ? static_cast<const SSafeParse*>(ctxt->_private) : nullptr;
    return state != nullptr ? state->user : nullptr;
}
