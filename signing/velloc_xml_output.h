// SPDX-License-Identifier: GPL-3.0-or-later
// What the XML operations share: their error codes and the answer's byte form.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "formats/xml/xml_dsig.h"
#include "foundation/codecs.h"
#include "foundation/strings.h"
#include "platform/win_types.h"

class CLog;

namespace velloc_xml {

// What a signature covers, at trace level: the first thing to compare when a peer refuses it.
void TraceSignedBytes(CLog* log, const char* source, XmlSignedPart part, const std::string& bytes);
// The same for a signer of formats/xml; empty while the log is off, so that nothing is built.
XmlSignedBytes SignedBytesTrace(CLog* log, const char* source);

// No document to work on.
constexpr DWORD kErrNoDocument = ERROR_NO_MORE_ITEMS;  // 259
// The data of a document that works from these operations is invalid data otherwise.
constexpr DWORD kErrInvalidData = ERROR_INVALID_DATA;  // 13
// The answer's byte form yields nothing for the text, or a built-in template does not decode.
constexpr DWORD kErrNotEncodable = ERROR_OUTOFMEMORY;  // 14

// Added with kXmlMarkupAsText to the code of markup that is plain ASCII: read as UTF-8 bytes or
// as text it is the same document, and its answer goes as text (a character reference in it
// gives its character, never the character's UTF-8 bytes read through the ANSI code page).
constexpr int kXmlAsciiMarkup = 0x40000;

// A whole document answered in windows-1251 names it in its declaration, or every parser
// would read it as UTF-8: the bytes with that declaration ahead of them unless they have one.
std::string WithWindows1251Declaration(std::string_view bytes);

// DecodeXMLInput's code with the flags above for markup of plain ASCII.
int AnswerFormOf(int inputCode, const CStringW& xml);

// The output form: "windows-1251" bytes for a windows-1251 input, else UTF-8; Base64 for a
// Base64 input, else the bytes read back through the ANSI code page (markup given as text: the
// text itself). False when the encoder yields nothing for a non-empty text, or when
// windows-1251 cannot hold a character of it (a "?" in its place would be another document).
bool EncodeOutput(const CStringW& text, int inputCode, CStringW& out);

// True when the ANSI code page gives the text back unchanged: no character replaced or
// approximated (the digest and the templates are taken in that code page).
bool AnsiKeeps(const CStringW& text);

// For tests that compare SignXML's two ways through a document: the tree's way forced, the
// random bytes of a generated Id fixed (16 bytes).
struct SXmlSignSeams {
    bool treeOnly = false;
    const BYTE* guidBytes = nullptr;
};
SXmlSignSeams& XmlSignSeams();

// A request's document as UTF-8, read as DecodeXMLInput reads it but without its wide text when
// the document comes as UTF-8 (the usual form): libxml2 reads those bytes as they are. Empty
// when DecodeXMLInput would give no text.
struct SUtf8Document {
    std::unique_ptr<BYTE[]> owned;
    const BYTE* data = nullptr;
    size_t size = 0;
    int encoding = 3;  // DecodeXMLInput's answer
};

SUtf8Document ReadUtf8Document(const wchar_t* text, int count);
// 8-bit text is taken as the request's ANSI text; UTF-8 markup is read where it lies.
SUtf8Document ReadUtf8Document(const char* text, int count);
// 8-bit text without a NUL whose first character past white space is not '<': a Base64 input.
bool IsBase64Form(const CBase64Text& text);
// Such a text decoded over itself where its holder lets it (else into decoded's own block), as
// the text form above would read it; the document's bytes lie in decoded, which outlives it.
SUtf8Document ReadUtf8Document(CBase64Text& text, CDecodedBytes& decoded, DWORD& size);

}  // namespace velloc_xml
