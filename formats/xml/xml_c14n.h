// SPDX-License-Identifier: GPL-3.0-or-later
// Canonicalisation: method names to modes, the namespace declarations in scope, libxml2's
// C14N 1.0, 1.1 and exclusive 1.0 (with or without comments) and the normalisation form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formats/xml/xml_tree.h"

// A mode: the form in the low bits, kC14NWithComments to keep comments; kC14NUnsupported for a
// method named that is none of these.
constexpr DWORD kC14NNone = 0;  // the text is taken as it is
constexpr DWORD kC14N10 = 1;
constexpr DWORD kC14N11 = 2;
constexpr DWORD kC14NExclusive = 4;
constexpr DWORD kC14NNormalized = 8;  // normalisation, then C14N 1.0 without comments
constexpr DWORD kC14NWithComments = 0x80000000u;
constexpr DWORD kC14NUnsupported = 0xFFFFFFFFu;
constexpr DWORD kErrC14NMethod = 0x11830001u;
constexpr DWORD kErrC14NFailed = 0x11830002u;

extern const wchar_t kXsiNamespace[];

// kC14NNone for no method (NULL or empty), a form plus the comments bit, or kC14NUnsupported.
DWORD C14NMethodToMode(const wchar_t* method);
// The entry of names that a method name stands for: the one it spells out, else the shortest one
// it is a leading part of (letter case ignored; between equal lengths the name that sorts
// first), so that the order of the entries decides nothing. -1 for none.
int NearestMethodName(std::wstring_view name, const std::vector<const wchar_t*>& names);
// The mode is one of the forms libxml2 writes from the document as it is (not none, not
// unknown, not the normalising one).
bool C14NFromDocument(DWORD mode);
// 0 or an error code; mode 0 copies the text.
DWORD CanonicalizeXML(const CStringW& text, CStringW& out, DWORD mode, CSCLXMLNodeMap& map);
// The normalisation of kC14NNormalized (processing instructions, XML-Schema-instance attributes and
// whitespace-only text between elements removed, prefixes renamed). 0, or kErrC14NFailed for a
// document nested deeper than the tree allows.
DWORD NormalizeXml(const CStringW& text, CStringW& out);
// The forms of C14NFromDocument (with or without the comments bit) of a UTF-8 document, from
// one libxml2 parse, written as UTF-8: streamed as the parser reads, through libxml2's tree for a
// document that declares entities. 0 or kErrC14NFailed.
DWORD CanonicalizeUtf8(const BYTE* utf8, size_t size, DWORD mode, std::string& out);
// The same text always through libxml2's tree and its C14N (what the stream is checked against).
DWORD CanonicalizeUtf8WithTree(const BYTE* utf8, size_t size, DWORD mode, std::string& out);
