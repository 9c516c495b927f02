// Canonicalisation: method names to modes, the namespace declarations in scope, libxml2's
// C14N 1.0, 1.1 and exclusive 1.0 (with or without comments) and the normalisation form.
#pragma once

#include <string>

#include "formats/xml/xml_tree.h"

constexpr DWORD kC14NWithComments = 0x80000000u;
constexpr DWORD kC14NUnsupported = 0xFFFFFFFFu;
constexpr DWORD kErrC14NMethod = 0x11830001u;
constexpr DWORD kErrC14NFailed = 0x11830002u;

extern const wchar_t kXsiNamespace[];

// 0 for no method (NULL or empty), 1, 2, 4 or 8 plus the comments bit, or kC14NUnsupported.
DWORD C14NMethodToMode(const wchar_t* method);
// 0 or an error code; mode 0 copies the text.
DWORD CanonicalizeXML(const CStringW& text, CStringW& out, DWORD mode, CSCLXMLNodeMap& map);
// The normalisation of mode 8 (processing instructions, XML-Schema-instance attributes and
// whitespace-only text between elements removed, prefixes renamed). 0, or kErrC14NFailed for a
// document nested deeper than the tree allows.
DWORD NormalizeXml(const CStringW& text, CStringW& out);
// Modes 1, 2 and 4 (with or without the comments bit) of a UTF-8 document, from one libxml2
// parse, written as UTF-8. 0 or kErrC14NFailed.
DWORD CanonicalizeUtf8(const BYTE* utf8, size_t size, DWORD mode, std::string& out);
