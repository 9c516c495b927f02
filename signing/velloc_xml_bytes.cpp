// SPDX-License-Identifier: GPL-3.0-or-later
// SignXML's byte path: the document read the tree's way over its bytes, canonicalised by the
// stream, digested, signed and answered from bytes.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/xml/xml_byte_scan.h"
#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_libxml.h"
#include "formats/xml/xml_templates.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/codecs.h"
#include "platform/codepage.h"
#include "signing/velloc_xml_job.h"
#include "signing/velloc_xml_output.h"

namespace velloc_xml {

std::shared_ptr<const unsigned char> SAnswerBytes::Share() && {
    if (bytes)
        return std::shared_ptr<const unsigned char>(bytes.release(),
                                                    std::default_delete<unsigned char[]>());
    auto owner = std::make_shared<const std::string>(std::move(text));
    return std::shared_ptr<const unsigned char>(
        owner, reinterpret_cast<const unsigned char*>(owner->data()));
}

namespace {

// The bytes of a template text in an XML byte form, as EncodeXMLBytes writes its wide text.
std::string XmlBytesOf(const CStringW& text, int code) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> bytes(EncodeXMLBytes(&size, text, code));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes.get()), size) : std::string();
}

std::string XmlBytesOf(const CStringA& ansi, int code) {
    return XmlBytesOf(CStringW(ansi.GetString(), ansi.GetLength()), code);
}

// The three texts one after the other, in room taken once: a document-sized text is never
// copied twice.
void Join(SAnswerBytes& out, std::string_view a, std::string_view b, std::string_view c) {
    out = SAnswerBytes{};
    const size_t size = a.size() + b.size() + c.size();
    out.bytes.reset(new unsigned char[size]);
    unsigned char* at = out.bytes.get();
    for (std::string_view part : {a, b, c}) {
        if (part.empty())
            continue;  // an empty view may have no address
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    out.size = size;
}

// The answer's data is the enveloping Signature's middle, so the text it was taken from goes.
void DataInSignature(SXmlSignJob& job, size_t at, std::string& from) {
    job.dataInSignature = true;
    job.dataAt = at;
    job.dataSize = from.size();
    std::string().swap(from);
}

// The document's bytes read the tree's way without the tree, its Id set, and canonicalised
// from those bytes by the stream. Where the bytes alone cannot tell what the tree would do (a
// text the tree holds unfaithfully or without a root, the normalising method, no method), the
// tree decides.
DWORD DocumentOfUtf8(SXmlSignJob& job, SUtf8Document doc) {
    const DWORD mode = C14NMethodToMode(job.method.GetString());
    if (!C14NFromDocument(mode))
        return kTreeDecides;
    job.encoding = doc.encoding;
    if (doc.size == 0)
        return kErrNoDocument;
    if (doc.size > static_cast<size_t>(INT_MAX))
        return kTreeDecides;
    const char* bytes = reinterpret_cast<const char*>(doc.data);
    int size = static_cast<int>(doc.size);
    const SXmlByteScan scan = ScanXmlBytes(bytes, size);
    if (!scan.faithful || !scan.hasRoot || !scan.asciiRootNames)
        return kTreeDecides;
    CStringW rawId;
    CStringW id;
    if (scan.idFound && !DecodeUtf8Strict(reinterpret_cast<const BYTE*>(scan.idRaw.data()),
                                          static_cast<DWORD>(scan.idRaw.size()), rawId))
        return kTreeDecides;
    if (DWORD c = TakeOwnId(job, scan.idFound, rawId, id); c != 0)
        return c;
    std::string written;
    if (id.IsEmpty()) {
        const CStringA guidPart(NewIdentifiers(job).GetString());
        if (!WriteXmlBytesWithId(bytes, size, guidPart.GetString(), written))
            return kTreeDecides;
        doc = SUtf8Document{};
        bytes = written.data();
        size = static_cast<int>(written.size());
    }
    const DWORD code = CanonicalizeUtf8(reinterpret_cast<const BYTE*>(bytes),
                                        static_cast<size_t>(size), mode, job.canonicalUtf8);
    if (code != 0)
        return code;
    if ((job.encoding & kXmlMarkupAsText) == 0 || (job.encoding & kXmlAsciiMarkup) != 0) {
        job.bytes = true;
        return 0;
    }
    // Markup that came as wide text answers as wide text: the rest goes the tree's way.
    DecodeUtf8Strict(reinterpret_cast<const BYTE*>(job.canonicalUtf8.data()),
                     static_cast<DWORD>(job.canonicalUtf8.size()), job.canonical);
    std::string().swap(job.canonicalUtf8);
    return job.attachment == kEnveloping ? SetObjectData(job, job.canonical) : 0;
}

}  // namespace

namespace {

// The byte of each character the ANSI code page holds exactly (its byte gives it back, as
// AnsiKeeps asks), plus one; 0 for the characters it holds only approximately or not at all.
const std::vector<std::uint16_t>& ExactAnsiBytes() {
    static const std::vector<std::uint16_t> table = [] {
        std::vector<std::uint16_t> bytes(0x10000, 0);
        for (int b = 0; b < 256; ++b) {
            const char byte = static_cast<char>(b);
            wchar_t unit = 0;
            char back = 0;
            if (MultiByteToWideChar(CP_ACP, 0, &byte, 1, &unit, 1) == 1 &&
                static_cast<unsigned>(unit) <= 0xFFFF &&
                WideCharToMultiByte(CP_ACP, 0, &unit, 1, &back, 1, nullptr, nullptr) == 1 &&
                back == byte)
                bytes[static_cast<unsigned>(unit)] = static_cast<std::uint16_t>(b + 1);
        }
        return bytes;
    }();
    return table;
}

// The same text character by character through that table, in one pass; false for anything
// else (a character the code page lacks, one beyond the BMP, bytes that are no strict UTF-8),
// which the character-by-character way below then decides.
bool ExactAnsiOfUtf8(const std::string& utf8, std::string& ansi) {
    const std::vector<std::uint16_t>& table = ExactAnsiBytes();
    ansi.resize(utf8.size());
    const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
    const unsigned char* const end = in + utf8.size();
    char* out = ansi.data();
    const auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (in < end) {
        while (end - in >= 8) {
            std::uint64_t word;
            std::memcpy(&word, in, 8);
            if (word & 0x8080808080808080u)
                break;
            std::memcpy(out, in, 8);
            in += 8;
            out += 8;
        }
        if (in == end)
            break;
        const unsigned char c = *in;
        unsigned unit = 0;
        if (c < 0x80) {
            unit = c;
            in += 1;
        } else if (c >= 0xC2 && c <= 0xDF && end - in >= 2 && continuation(in[1])) {
            unit = ((c & 0x1Fu) << 6) | (in[1] & 0x3Fu);
            in += 2;
        } else if (c >= 0xE0 && c <= 0xEF && end - in >= 3 && continuation(in[1]) &&
                   continuation(in[2]) && (c != 0xE0 || in[1] >= 0xA0) &&
                   (c != 0xED || in[1] <= 0x9F)) {
            unit = ((c & 0x0Fu) << 12) | ((in[1] & 0x3Fu) << 6) | (in[2] & 0x3Fu);
            in += 3;
        } else {
            return false;
        }
        const std::uint16_t byte = table[unit];
        if (byte == 0)
            return false;
        *out++ = static_cast<char>(byte - 1);
    }
    ansi.resize(static_cast<size_t>(out - ansi.data()));
    return true;
}

}  // namespace

bool AnsiOfUtf8(const std::string& utf8, std::string& ansi) {
    return ExactAnsiOfUtf8(utf8, ansi) || AnsiOfUtf8ByCharacters(utf8, ansi);
}

// The UTF-8 text in the ANSI code page, as CStringA gives it from the text's characters; false
// when that code page does not give every character back (AnsiKeeps). Taken in blocks, so no
// wide copy of the whole text is made; ASCII is the same in both.
bool AnsiOfUtf8ByCharacters(const std::string& utf8, std::string& ansi) {
    constexpr size_t kBlock = 1 << 16;
    ansi.clear();
    ansi.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const BYTE*>(utf8.data());
    size_t at = 0;
    CStringW wide;
    while (at < utf8.size()) {
        size_t end = std::min(utf8.size(), at + kBlock);
        while (end < utf8.size() && (bytes[end] & 0xC0) == 0x80)
            --end;  // a block ends before a character's first byte
        size_t ascii = at;
        while (ascii < end && bytes[ascii] < 0x80)
            ++ascii;
        if (ascii == end) {
            ansi.append(utf8, at, end - at);
        } else {
            if (!DecodeUtf8Strict(bytes + at, static_cast<DWORD>(end - at), wide) ||
                !AnsiKeeps(wide))
                return false;
            const CStringA block(wide.GetString(), wide.GetLength());
            ansi.append(block.GetString(), static_cast<size_t>(block.GetLength()));
        }
        at = end;
    }
    return true;
}

// The enveloping Signature of the byte path: the template filled on either side of the data,
// the canonical bytes between (the ANSI text of the whole is the two halves' around the
// digested text), and checked as the whole would be.
DWORD FillEnvelopingBytes(SXmlSignJob& job) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> bytes(Base64Decode(kSignatureTemplateB64, -1, &size));
    if (!bytes || size == 0)
        return kErrNotEncodable;
    const std::string_view text(reinterpret_cast<const char*>(bytes.get()), size);
    const std::string_view placeholder = "_%data%_";
    const size_t at = std::min(text.find(placeholder), text.size());
    job.signatureHasData = at < text.size();
    FillTemplate(bytes.get(), static_cast<DWORD>(at), job.map, job.signatureHead);
    const size_t tail = std::min(at + placeholder.size(), text.size());
    FillTemplate(bytes.get() + tail, static_cast<DWORD>(size - tail), job.map, job.signatureTail);
    const std::string head = XmlBytesOf(job.signatureHead, 3);
    SAnswerBytes& utf8 = job.signatureBytes;
    Join(utf8, head,
         job.signatureHasData ? std::string_view(job.canonicalUtf8) : std::string_view(),
         XmlBytesOf(job.signatureTail, 3));
    // A windows-1251 answer is made again from the digested text.
    if (job.signatureHasData && (job.encoding & 0xFFFF) != 4)
        DataInSignature(job, head.size(), job.canonicalUtf8);
    else if (job.signatureHasData)
        std::string().swap(job.canonicalUtf8);
    if (utf8.size > static_cast<size_t>(INT_MAX))
        return kErrInvalidData;
    CXmlDefaultsGuard defaults;
    return XmlParsesSafely(utf8.data(), static_cast<int>(utf8.size), XML_PARSE_NONET, true)
               ? 0
               : kErrInvalidData;
}

// The byte path's enveloped document: the canonical bytes with the Signature, as the tree
// writes it when it is parsed into place, before the root's end tag, in the answer's byte form.
// Canonical text the tree would not write back unchanged goes the tree's way.
DWORD PlaceSignatureBytes(SXmlSignJob& job) {
    const std::string& c = job.canonicalUtf8;
    size_t rootEnd = 0;
    if (c.size() > static_cast<size_t>(INT_MAX) ||
        !XmlBytesAsWritten(c.data(), static_cast<int>(c.size()), &rootEnd)) {
        DecodeUtf8Strict(reinterpret_cast<const BYTE*>(c.data()), static_cast<DWORD>(c.size()),
                         job.canonical);
        job.bytes = false;
        std::string().swap(job.canonicalUtf8);
        std::string().swap(job.digested);
        return kTreeDecides;
    }
    CSCLXMLTree host;
    const wchar_t kHost[] = L"<r></r>";
    host.Parse(nullptr, nullptr, kHost, 0, 7);
    CBaseTree::CNode* root = host.GetRootElement();
    if (CBaseTree::CNode* temp = host.AddTempElement(root, L"0"))
        host.InsertXML(temp, job.signature.GetString(), job.signature.GetLength(), 2);
    if (!host.Faithful())
        return kErrC14NFailed;
    CStringW written;
    host.NodeToString(written, root);
    const CStringW placed = written.Substring(3, written.GetLength() - 7);
    if ((job.encoding & 0xFFFF) == 4) {
        if (!AnsiKeeps(placed))
            return kErrNotEncodable;
        // One byte a character in the ANSI text.
        size_t split = 0;
        for (size_t i = 0; i < rootEnd; ++i)
            split += (static_cast<unsigned char>(c[i]) & 0xC0) != 0x80;
        const std::string_view digested = job.digested;
        Join(job.signatureBytes, digested.substr(0, split), XmlBytesOf(placed, 4),
             digested.substr(split));
    } else {
        // Into the canonical text where it lies: only what follows the root's end tag moves
        // (the text was given room for it).
        job.canonicalUtf8.insert(rootEnd, XmlBytesOf(placed, 3));
        job.signatureBytes = SAnswerBytes{};
        job.signatureBytes.size = job.canonicalUtf8.size();
        job.signatureBytes.text = std::move(job.canonicalUtf8);
    }
    std::string().swap(job.canonicalUtf8);
    std::string().swap(job.digested);
    return 0;
}

// The byte path's enveloping Signature in the answer's form: UTF-8 as it stands, windows-1251
// as EncodeOutput gives it (the halves each, the digested text between).
DWORD EncodeEnvelopingBytes(SXmlSignJob& job) {
    if ((job.encoding & 0xFFFF) != 4)
        return 0;
    const CStringW head(job.signatureHead.GetString(), job.signatureHead.GetLength());
    const CStringW tail(job.signatureTail.GetString(), job.signatureTail.GetLength());
    if (!AnsiKeeps(head) || !AnsiKeeps(tail))
        return kErrNotEncodable;
    const std::string headBytes = XmlBytesOf(job.signatureHead, 4);
    Join(job.signatureBytes, headBytes,
         job.signatureHasData ? std::string_view(job.digested) : std::string_view(),
         XmlBytesOf(job.signatureTail, 4));
    if (job.signatureHasData)
        DataInSignature(job, headBytes.size(), job.digested);
    return 0;
}

// Markup answered as text: the UTF-8 bytes' characters in the ANSI code page; else the bytes
// read through it. False when that code page lacks a character.
bool SetMarkupBytes(CResultObject* result, const char* key, std::string bytes, int encoding) {
    if ((encoding & kXmlMarkupAsText) == 0) {
        result->SetAnsiString(key, std::move(bytes));
        return true;
    }
    std::string ansi;
    if (!AnsiOfUtf8(bytes, ansi))
        return false;
    std::string().swap(bytes);
    result->SetAnsiString(key, std::move(ansi));
    return true;
}

// An answer's text from the bytes of its output form, kept as bytes: Base64 is written out
// from them, markup goes as text.
bool SetOutputBytes(CResultObject* result, const char* key, std::string_view bytes, int encoding) {
    std::string declared;
    if ((encoding & 0xFFFF) == 4) {
        declared = WithWindows1251Declaration(bytes);
        bytes = declared;
    }
    if ((encoding & 0x10000) == 0)
        return SetMarkupBytes(result, key, std::string(bytes), encoding);
    std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    result->SetBase64(key, std::move(copy), bytes.size(), false);
    return true;
}

// The same, taken over without a copy where the answer keeps bytes.
bool SetOutputBytes(CResultObject* result, const char* key, SAnswerBytes&& bytes, int encoding) {
    SAnswerBytes taken = std::move(bytes);
    if ((encoding & 0xFFFF) == 4)
        return SetOutputBytes(result, key, std::string_view(taken.data(), taken.size), encoding);
    if ((encoding & 0x10000) == 0)
        return SetMarkupBytes(result, key, std::string(taken.data(), taken.size), encoding);
    const std::size_t size = taken.size;
    result->SetSharedBase64(key, std::move(taken).Share(), size, false);
    return true;
}

// The answer's "data" and "signature": from the byte path the canonical bytes (an enveloped
// document's as both, an enveloping Signature's as the signature) in the output form; else the
// encoded texts. The document-sized texts go as soon as the answer holds them.
bool SetAnswerTexts(SXmlSignJob& job, CResultObject* result) {
    if (!job.bytes) {
        result->SetString("data", job.canonical.GetString());
        result->SetString("signature", job.signature.GetString());
        return true;
    }
    SAnswerBytes& signature = job.signatureBytes;
    if (job.attachment == kEnveloped && (job.encoding & 0x10000) != 0 &&
        (job.encoding & 0xFFFF) != 4) {
        // "data" and "signature" are the same signed document: one block answers both.
        const std::size_t size = signature.size;
        std::shared_ptr<const unsigned char> shared = std::move(signature).Share();
        result->SetSharedBase64("data", shared, size, false);
        result->SetSharedBase64("signature", std::move(shared), size, false);
        return true;
    }
    if (job.attachment == kEnveloped || job.dataInSignature) {
        const std::string_view whole(signature.data(), signature.size);
        return SetOutputBytes(result, "data",
                              job.dataInSignature ? whole.substr(job.dataAt, job.dataSize) : whole,
                              job.encoding) &&
               SetOutputBytes(result, "signature", std::move(signature), job.encoding);
    }
    const bool windows1251 = (job.encoding & 0xFFFF) == 4;
    std::string& data = windows1251 ? job.digested : job.canonicalUtf8;
    std::string().swap(windows1251 ? job.canonicalUtf8 : job.digested);
    const bool kept = SetOutputBytes(result, "data", data, job.encoding);
    std::string().swap(data);
    if (!kept)
        return false;
    if (job.attachment == kEnveloping)
        return SetOutputBytes(result, "signature", std::move(signature), job.encoding);
    result->SetString("signature", job.signature.GetString());
    return true;
}

template <typename Char>
DWORD DocumentOfBytes(SXmlSignJob& job, const Char* text, int count) {
    if (!C14NFromDocument(C14NMethodToMode(job.method.GetString())))
        return kTreeDecides;
    return DocumentOfUtf8(job, ReadUtf8Document(text, count));
}

DWORD DocumentByBytes(SXmlSignJob& job, const wchar_t* text, int count) {
    return DocumentOfBytes(job, text, count);
}

DWORD DocumentByBytes(SXmlSignJob& job, const char* text, int count) {
    return DocumentOfBytes(job, text, count);
}

DWORD DocumentByBytes(SXmlSignJob& job, SUtf8Document doc) {
    return DocumentOfUtf8(job, std::move(doc));
}

}  // namespace velloc_xml
