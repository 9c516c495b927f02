#include "formats/xml/xml_libxml.h"

#include <libxml/globals.h>
#include <libxml/parserInternals.h>

namespace {

xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

xmlParserInputPtr RefuseResolve(void*, const xmlChar*, const xmlChar*) {
    return nullptr;
}

void SkipExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

}  // namespace

CXmlDefaultsGuard::CXmlDefaultsGuard()
    : m_substitute(xmlSubstituteEntitiesDefaultValue),
      m_keepBlanks(xmlKeepBlanksDefaultValue),
      m_indent(xmlIndentTreeOutput),
      m_pedantic(xmlPedanticParserDefaultValue),
      m_warnings(xmlGetWarningsDefaultValue),
      m_structured(xmlStructuredError),
      m_structuredContext(xmlStructuredErrorContext),
      m_loader(xmlGetExternalEntityLoader()) {
    xmlSetExternalEntityLoader(RefuseExternalEntity);
}

CXmlDefaultsGuard::~CXmlDefaultsGuard() {
    xmlSetExternalEntityLoader(m_loader);
    xmlSetStructuredErrorFunc(m_structuredContext, m_structured);
    xmlGetWarningsDefaultValue = m_warnings;
    xmlPedanticParserDefault(m_pedantic);
    xmlKeepBlanksDefault(m_keepBlanks);
    xmlIndentTreeOutput = m_indent;  // after xmlKeepBlanksDefault, which may set it
    xmlSubstituteEntitiesDefault(m_substitute);
}

XmlDocPtr ParseXmlSafely(const char* bytes, int size, const char* url, int options, bool forceUtf8,
                         bool* contextCreated) {
    if (contextCreated != nullptr)
        *contextCreated = false;
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes, size);
    if (ctxt == nullptr)
        return nullptr;
    if (contextCreated != nullptr)
        *contextCreated = true;
    if (ctxt->sax != nullptr) {
        ctxt->sax->resolveEntity = RefuseResolve;
        ctxt->sax->externalSubset = SkipExternalSubset;
    }
    xmlCtxtUseOptions(ctxt, (options | XML_PARSE_NONET) & ~XML_PARSE_DTDLOAD);
    if (url != nullptr && ctxt->input != nullptr && ctxt->input->filename == nullptr)
        ctxt->input->filename = reinterpret_cast<char*>(xmlStrdup(BAD_CAST url));
    if (forceUtf8) {
        if (xmlCharEncodingHandlerPtr utf8 = xmlFindCharEncodingHandler("utf-8"))
            xmlSwitchToEncoding(ctxt, utf8);
    }
    xmlParseDocument(ctxt);
    XmlDocPtr doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    const bool usable = ctxt->wellFormed || ctxt->recovery;
    const bool overBudget =
        ctxt->nbentities > kMaxEntityReferences || ctxt->sizeentcopy > kMaxEntityExpansion;
    xmlFreeParserCtxt(ctxt);
    if (!usable || overBudget)
        return nullptr;
    return doc;
}
