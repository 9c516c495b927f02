// SPDX-License-Identifier: GPL-3.0-or-later
// Safe use of libxml2 for documents that come from pages: no external entity, external DTD or
// network is ever read, entity expansion has a fixed budget, and the process-wide defaults
// that parsing changes are put back afterwards, so another libxml2 user in the same process
// (a browser, the updater) keeps its own settings. xmlCleanupParser is never called here.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include <memory>

// Entity references and the text they expand to, per document.
constexpr unsigned long kMaxEntityReferences = 10000;
constexpr unsigned long kMaxEntityExpansion = 1UL << 20;

// Saves the libxml2 defaults that the canonicaliser and the signer change and restores them
// when it goes; meanwhile external entities resolve to nothing.
class CXmlDefaultsGuard {
public:
    CXmlDefaultsGuard();
    ~CXmlDefaultsGuard();
    CXmlDefaultsGuard(const CXmlDefaultsGuard&) = delete;
    CXmlDefaultsGuard& operator=(const CXmlDefaultsGuard&) = delete;

private:
    int m_substitute;
    int m_keepBlanks;
    int m_indent;
    int m_pedantic;
    int m_warnings;
    int m_loadExtDtd;
    xmlStructuredErrorFunc m_structured;
    void* m_structuredContext;
    xmlExternalEntityLoader m_loader;
};

// The defaults the enveloped signer and the update channel parse under, set inside a
// CXmlDefaultsGuard (which puts them back): no warnings or pedantry, errors to the collector,
// the schema types ready, blank text dropped, entities substituted.
void SetDocumentParserDefaults();

struct XmlDocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Parses bytes from memory with the options (XML_PARSE_NONET is always added, XML_PARSE_DTDLOAD
// always removed). NULL for no parser context, a document that is not well-formed (unless the
// parser recovered), or one whose entities went over the budget. contextCreated tells the
// caller whether a parser context could be made at all.
XmlDocPtr ParseXmlSafely(const char* bytes, int size, const char* url, int options, bool forceUtf8,
                         bool* contextCreated = nullptr);

// The same safe parse (same bounds and refusals) with the caller's SAX2 handlers in place of the
// tree builder: handlers is a full table (xmlSAXVersion 2 with some callbacks replaced) and user
// is what SafeParseUser gives back inside a callback. True when the document was read whole,
// well-formed and within the budget. Whatever the handlers left of a document is freed.
// The bytes are read a block at a time where they lie: a large document is not copied.
bool ParseXmlSafelyWith(const char* bytes, int size, int options, bool forceUtf8,
                        const xmlSAXHandler& handlers, void* user);
// ParseXmlSafely's answer (a document or none) without building the document: the same parse
// with handlers that keep nothing. True when ParseXmlSafely would give a document.
bool XmlParsesSafely(const char* bytes, int size, int options, bool forceUtf8);
// The user state of ParseXmlSafelyWith, from a callback's context (the parser context).
void* SafeParseUser(void* context);
