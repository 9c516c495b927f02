// SPDX-License-Identifier: GPL-3.0-or-later
// One SignXML request as its steps share it, and the steps of the byte path, which take the
// document from its bytes without the tree or a wide copy where the bytes tell what the tree
// would give.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_tree.h"
#include "foundation/hash_map.h"
#include "foundation/result_object.h"
#include "foundation/strings.h"

class CLog;

namespace velloc_xml {

// A document-sized answer text that the answer takes over without a copy: a block of its own,
// or the text it was made in.
struct SAnswerBytes {
    std::unique_ptr<unsigned char[]> bytes;
    std::string text;  // the bytes when there is no block
    std::size_t size = 0;
    const char* data() const {
        return bytes ? reinterpret_cast<const char*>(bytes.get()) : text.data();
    }
    // The bytes in storage the answer's values share.
    std::shared_ptr<const unsigned char> Share() &&;
};

// One SignXML request on its way through the steps: the templates' fields, the document's
// tree, its canonical form and the filled Signature.
struct SXmlSignJob {
    SXmlSignJob(PCCERT_CONTEXT cert, const wchar_t* methodText, int attachmentVariant)
        : certificate(cert), method(methodText), attachment(attachmentVariant), map(17, 10) {}

    PCCERT_CONTEXT certificate;
    CLog* log = nullptr;  // where the bytes digested and signed are traced
    CStringW method;      // the canonicalization method as the page named it
    int attachment;       // 2: the Signature goes into the document; 3: the document into it
    CHashMap<CStringW, CStringW> map;
    CSCLXMLTree tree;
    CBaseTree::CNode* root = nullptr;
    CStringW xml;
    int encoding = 3;
    CStringW canonical;
    CStringW signature;
    // The byte path: the canonical text as libxml2 wrote it, with no tree and no wide copy.
    bool bytes = false;
    std::string canonicalUtf8;
    // The canonical text in the ANSI code page: what the digest covers.
    std::string digested;
    // The byte path's enveloping Signature: the template's text before and after the data (in
    // the ANSI code page), and the Signature in the answer's byte form.
    CStringA signatureHead;
    CStringA signatureTail;
    bool signatureHasData = false;
    SAnswerBytes signatureBytes;
    // An enveloping Signature holds the answer's data at this place: the text it came from is
    // released as soon as it is in the Signature.
    bool dataInSignature = false;
    std::size_t dataAt = 0;
    std::size_t dataSize = 0;
};

struct SUtf8Document;

constexpr int kEnveloped = 2;
constexpr int kEnveloping = 3;
// What the byte path leaves to the tree: never an answer's code.
constexpr DWORD kTreeDecides = 0xFFFFFFFFu;

// The shared steps of both ways (velloc_xml.cpp).
DWORD TakeOwnId(SXmlSignJob& job, bool found, const CStringW& rawId, CStringW& id);
CStringW NewIdentifiers(SXmlSignJob& job);
DWORD SetObjectData(SXmlSignJob& job, const CStringW& objectData);

// The byte path (velloc_xml_bytes.cpp).
DWORD DocumentByBytes(SXmlSignJob& job, const wchar_t* text, int count);
DWORD DocumentByBytes(SXmlSignJob& job, const char* text, int count);
// The same from a document already read (velloc_xml_output.h).
DWORD DocumentByBytes(SXmlSignJob& job, SUtf8Document doc);
// The UTF-8 text in the ANSI code page; false when that code page does not give every
// character back (AnsiKeeps). One pass through a table where it can, else the way below.
bool AnsiOfUtf8(const std::string& utf8, std::string& ansi);
// The same through wide text and CStringA, a block at a time: what the table is checked against.
bool AnsiOfUtf8ByCharacters(const std::string& utf8, std::string& ansi);
DWORD FillEnvelopingBytes(SXmlSignJob& job);
DWORD PlaceSignatureBytes(SXmlSignJob& job);
DWORD EncodeEnvelopingBytes(SXmlSignJob& job);
// False when an answer given as text holds a character the ANSI code page lacks.
bool SetAnswerTexts(SXmlSignJob& job, CResultObject* result);

}  // namespace velloc_xml
