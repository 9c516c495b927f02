// SPDX-License-Identifier: GPL-3.0-or-later
// CanonicalXML: the canonical form of a document, from its bytes where libxml2 writes the form
// from one parse, else through the document's text and tree.
#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_tree.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/byte_escapes.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/codepage.h"
#include "signing/velloc_impl.h"
#include "signing/velloc_xml_job.h"
#include "signing/velloc_xml_output.h"

namespace {

using namespace velloc_xml;

const char kSourceCanonical[] = "CVellocImpl::CanonicalXML";

void SetUtf8(SUtf8Document& doc, std::unique_ptr<BYTE[]> bytes, size_t offset, size_t size) {
    doc.owned = std::move(bytes);
    if (size > 0 && IsStrictUtf8(doc.owned.get() + offset, size)) {
        doc.data = doc.owned.get() + offset;
        doc.size = size;
    }
}

// The same over bytes that lie in someone else's block.
void SetBorrowedUtf8(SUtf8Document& doc, const BYTE* bytes, size_t size) {
    if (size > 0 && IsStrictUtf8(bytes, size)) {
        doc.data = bytes;
        doc.size = size;
    }
}

void SetText(SUtf8Document& doc, const CStringW& text) {
    if (text.IsEmpty())
        return;
    std::unique_ptr<BYTE[]> utf8(new BYTE[3 * static_cast<size_t>(text.GetLength())]);
    const size_t size = EncodeUtf8Proper(text.GetString(), text.GetLength(), utf8.get());
    doc.owned = std::move(utf8);
    doc.data = doc.owned.get();
    doc.size = size;
}

// windows-1251 bytes (the ANSI code page) as UTF-8, as DecodeXMLBytes and SetText give them but
// a block at a time, one character a byte: no wide copy of the whole text. False when the code
// page gives a block nothing.
bool SetAnsiAsUtf8(SUtf8Document& doc, const BYTE* bytes, DWORD size) {
    constexpr DWORD kBlock = 1 << 16;
    if (size == 0)
        return true;
    std::unique_ptr<BYTE[]> utf8(new BYTE[3 * static_cast<size_t>(size)]);
    std::unique_ptr<wchar_t[]> wide(new wchar_t[kBlock]);
    size_t at = 0;
    for (DWORD from = 0; from < size; from += kBlock) {
        const int n = static_cast<int>(std::min(kBlock, size - from));
        const int units = MultiByteToWideChar(
            CP_ACP, 0, reinterpret_cast<const char*>(bytes + from), n, wide.get(), n);
        if (units <= 0)
            return false;
        at += EncodeUtf8Proper(wide.get(), units, utf8.get() + at);
    }
    doc.owned = std::move(utf8);
    doc.data = doc.owned.get();
    doc.size = at;
    return true;
}

// Markup arrives as UTF-8 read through the ANSI code page: back to those bytes.
std::unique_ptr<BYTE[]> AnsiBytes(const wchar_t* text, int count, int& n) {
    n = WideCharToMultiByte(CP_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return nullptr;
    std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[static_cast<size_t>(n)]);
    if (bytes)
        WideCharToMultiByte(CP_ACP, 0, text, count, reinterpret_cast<char*>(bytes.get()), n,
                            nullptr, nullptr);
    return bytes;
}

// 8-bit text is in the ANSI code page already: its bytes are the ones wanted.
std::unique_ptr<BYTE[]> AnsiBytes(const char* text, int count, int& n) {
    n = count;
    std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[static_cast<size_t>(n)]);
    if (bytes)
        std::memcpy(bytes.get(), text, static_cast<size_t>(n));
    return bytes;
}

// The markup's ANSI bytes give its characters back (always so for 8-bit text).
bool AnsiRoundTrips(const wchar_t* text, int count, const BYTE* bytes, int n) {
    const CStringW back(reinterpret_cast<const char*>(bytes), n);
    return back.GetLength() == count &&
           std::wmemcmp(back.GetString(), text, static_cast<size_t>(count)) == 0;
}
bool AnsiRoundTrips(const char*, int, const BYTE*, int) {
    return true;
}

CStringW WideText(const wchar_t* text, int count) {
    return CStringW(text, count);
}
CStringW WideText(const char* text, int count) {
    return CStringW(text, count);
}

wchar_t UnitOf(wchar_t c) {
    return c;
}
wchar_t UnitOf(char c) {
    return AnsiCharToWide(c);
}

// Markup of plain ASCII answers as text (see kXmlAsciiMarkup).
void MarkAsciiMarkup(SUtf8Document& doc) {
    if (doc.size > 0 && FirstNulOrHighByte(reinterpret_cast<const char*>(doc.data),
                                           reinterpret_cast<const char*>(doc.data) + doc.size) ==
                            reinterpret_cast<const char*>(doc.data) + doc.size)
        doc.encoding |= kXmlMarkupAsText | kXmlAsciiMarkup;
}

// A Base64 input's decoded bytes (owned, or lying where owned is null) as DecodeXMLInput reads
// them: UTF-8 where they lie, other forms converted.
SUtf8Document DocumentOfDecoded(std::unique_ptr<BYTE[]> owned, const BYTE* bytes, DWORD size) {
    SUtf8Document doc;
    doc.encoding = 0x10000;
    if (bytes == nullptr || size == 0)
        return doc;
    const int form = XMLBytesForm(size, bytes);
    doc.encoding = form + 0x10000;
    if (form == 2 || form == 3) {
        const size_t skip = form == 2 ? 3 : 0;
        if (owned)
            SetUtf8(doc, std::move(owned), skip, size - skip);
        else
            SetBorrowedUtf8(doc, bytes + skip, size - skip);
    } else if (form == 4 && SetAnsiAsUtf8(doc, bytes, size)) {
    } else {
        CStringW decoded;
        DecodeXMLBytes(size, bytes, decoded);
        owned.reset();
        SetText(doc, decoded);
    }
    return doc;
}

template <typename Char>
SUtf8Document ReadDocumentOf(const Char* text, int count) {
    SUtf8Document doc;
    int i = 0;
    while (i < count && WideIsSpace(UnitOf(text[i])))
        ++i;
    if (i >= count)
        return doc;
    if (text[i] != '<') {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> bytes(Base64Decode(text + i, count - i, &size));
        const BYTE* decoded = bytes.get();
        return DocumentOfDecoded(std::move(bytes), decoded, decoded != nullptr ? size : 0);
    }
    if constexpr (std::is_same_v<Char, char>) {
        // 8-bit markup that is UTF-8 is read where it lies: the request outlives the operation.
        const auto* markup = reinterpret_cast<const BYTE*>(text + i);
        if (IsStrictUtf8(markup, static_cast<size_t>(count - i))) {
            doc.data = markup;
            doc.size = static_cast<size_t>(count - i);
            MarkAsciiMarkup(doc);
            return doc;
        }
    }
    int n = 0;
    std::unique_ptr<BYTE[]> bytes = AnsiBytes(text + i, count - i, n);
    if (bytes && n > 0 && IsStrictUtf8(bytes.get(), static_cast<size_t>(n)) &&
        AnsiRoundTrips(text + i, count - i, bytes.get(), n)) {
        SetUtf8(doc, std::move(bytes), 0, static_cast<size_t>(n));
        MarkAsciiMarkup(doc);
        return doc;
    }
    // Markup that is no UTF-8 read through the ANSI code page is the markup as ordinary text,
    // as DecodeXMLInput reads it.
    bytes.reset();
    const CStringW wide = WideText(text + i, count - i);
    CStringW decoded;
    doc.encoding = DecodeXMLInput(wide.GetLength(), decoded, wide.GetString());
    SetText(doc, decoded);
    return doc;
}

}  // namespace

namespace velloc_xml {

SUtf8Document ReadUtf8Document(const wchar_t* text, int count) {
    return ReadDocumentOf(text, count);
}

SUtf8Document ReadUtf8Document(const char* text, int count) {
    return ReadDocumentOf(text, count);
}

bool IsBase64Form(const CBase64Text& text) {
    const char* ansi = text.Ansi();
    if (ansi == nullptr || text.AnsiLength() > static_cast<size_t>(INT_MAX) ||
        std::memchr(ansi, 0, text.AnsiLength()) != nullptr)
        return false;
    size_t i = 0;
    while (i < text.AnsiLength() && WideIsSpace(AnsiCharToWide(ansi[i])))
        ++i;
    return i < text.AnsiLength() && ansi[i] != '<';
}

SUtf8Document ReadUtf8Document(CBase64Text& text, CDecodedBytes& decoded, DWORD& size) {
    size = 0;
    text.DecodeInPlace(decoded, &size);
    if (!decoded)
        size = 0;
    // Bytes decoded into a block of their own stay in decoded as well: the caller keeps them.
    return DocumentOfDecoded(nullptr, decoded.get(), size);
}

}  // namespace velloc_xml

namespace {

// The canonical forms libxml2 writes from one parse of the document; the normalising method,
// no method and an unknown one go through the document's text.
bool CanonicalFromBytes(DWORD mode) {
    return C14NFromDocument(mode);
}

// Sets the answer's "data" on success: the canonical bytes kept as they are (their Base64 is
// written out from them, markup goes as their ANSI text); text forms through the text.
DWORD CanonicalXmlBytes(SUtf8Document doc, DWORD mode, CResultObject* result) {
    if (doc.size == 0)
        return kErrNoDocument;
    // Deeper nesting than the tree allows never reaches here: libxml2 refuses it sooner.
    std::string canonical;
    DWORD code = CanonicalizeUtf8(doc.data, doc.size, mode, canonical);
    const int encoding = doc.encoding;
    doc = SUtf8Document{};
    if (code != 0)
        return code;
    if (canonical.size() > 0xFFFFFFFFu)
        return kErrC14NFailed;
    if ((encoding & kXmlAsciiMarkup) != 0) {
        // Markup given as text answers as text: the characters in the ANSI code page.
        std::string ansi;
        if (!AnsiOfUtf8(canonical, ansi))
            return kErrNotEncodable;
        std::string().swap(canonical);
        result->SetAnsiString("data", std::move(ansi));
        return 0;
    }
    if ((encoding & 0xFFFF) != 4 && (encoding & kXmlMarkupAsText) == 0) {
        // UTF-8 out: libxml2's bytes are the answer's.
        if (encoding & 0x10000) {
            // The answer's Base64 is made from the canonical text where it lies.
            const size_t size = canonical.size();
            auto owner = std::make_shared<const std::string>(std::move(canonical));
            result->SetSharedBase64(
                "data",
                std::shared_ptr<const unsigned char>(
                    owner, reinterpret_cast<const unsigned char*>(owner->data())),
                size, false);
        } else {
            result->SetAnsiString("data", std::move(canonical));
        }
        return 0;
    }
    CStringW text;
    if (!DecodeUtf8Strict(reinterpret_cast<const BYTE*>(canonical.data()),
                          static_cast<DWORD>(canonical.size()), text))
        return kErrC14NFailed;
    std::string().swap(canonical);
    CStringW data;
    if (!EncodeOutput(text, encoding, data))
        return kErrNotEncodable;
    result->SetString("data", data.GetString());
    return 0;
}

void LogCanonicalAction(CVellocImpl& self, const wchar_t* strCanonicalizationMethod) {
    const CStringA format(L"Приведение XML к каноническому виду. Метод приведения %s");
    const CStringA method(strCanonicalizationMethod != nullptr ? strCanonicalizationMethod : L"");
    self.LogText(kLogInfo, kSourceCanonical,
                 FormatStdString(format.GetString(), method.GetString()).c_str());
}

// The answer; `data` is set here unless the operation set it already (nullptr).
CResultObject* CanonicalAnswer(DWORD code, const CStringW* data, COperationFrame& frame) {
    CResultObject* result = frame.Result();
    if (code == 0) {
        if (data != nullptr)
            result->SetString("data", data->GetString());
        result->SetString("message", L"Приведение XML к каноническому виду C14N выполнено успешно");
        result->SetValue("success", "1");
    } else {
        CVellocImpl::SetErrorMessage(
            code, result, L"canonicalXML error: Ошибка приведения XML к каноническому виду C14N");
    }
    return frame.Finish();
}
}  // namespace

CResultObject* CVellocImpl::CanonicalXML(const wchar_t* strB64Data,
                                         const wchar_t* strCanonicalizationMethod) {
    COperationFrame frame(*this, kSourceCanonical);
    CResultObject* result = frame.Result();
    LogCanonicalAction(*this, strCanonicalizationMethod);
    const DWORD mode =
        strCanonicalizationMethod == nullptr ? 1 : C14NMethodToMode(strCanonicalizationMethod);
    CStringW data;
    DWORD code = 0;
    if (CanonicalFromBytes(mode)) {
        const int count = strB64Data != nullptr ? static_cast<int>(std::wcslen(strB64Data)) : 0;
        code = CanonicalXmlBytes(ReadUtf8Document(strB64Data, count), mode, result);
        return CanonicalAnswer(code, nullptr, frame);
    }
    CStringW xml;
    const int encoding = AnswerFormOf(DecodeXMLInput(-1, xml, strB64Data), xml);
    CStringW canonical;
    if (xml.IsEmpty()) {
        code = kErrNoDocument;
    } else {
        CSCLXMLTree tree;
        tree.Parse(nullptr, nullptr, xml.GetString(), 0, xml.GetLength());
        CSCLXMLNodeMap namespaces(17, 10);
        if (tree.TooDeep()) {
            code = kErrC14NFailed;
        } else {
            if (CBaseTree::CNode* root = tree.GetRootElement())
                tree.CollectNamespaces(root, namespaces);
            code = CanonicalizeXML(xml, canonical, mode, namespaces);
        }
    }
    if (code == 0 && !EncodeOutput(canonical, encoding, data))
        code = kErrNotEncodable;
    return CanonicalAnswer(code, &data, frame);
}

CResultObject* CVellocImpl::CanonicalXML(CBase64Text xml,
                                         const wchar_t* strCanonicalizationMethod) {
    const DWORD mode =
        strCanonicalizationMethod == nullptr ? 1 : C14NMethodToMode(strCanonicalizationMethod);
    if (xml.Ansi() == nullptr || xml.AnsiLength() > static_cast<size_t>(INT_MAX))
        return CanonicalXML(xml.Wide(), strCanonicalizationMethod);
    // The text ends at its first NUL, as a wide text handed on would.
    const int length = static_cast<int>(strnlen(xml.Ansi(), xml.AnsiLength()));
    if (!CanonicalFromBytes(mode)) {
        const CStringW text(xml.Ansi(), length);
        return CanonicalXML(text.GetString(), strCanonicalizationMethod);
    }
    COperationFrame frame(*this, kSourceCanonical);
    LogCanonicalAction(*this, strCanonicalizationMethod);
    if (IsBase64Form(xml)) {
        // Decoded where the text lies: no block of the document's size.
        CDecodedBytes decoded;
        DWORD size = 0;
        const DWORD code =
            CanonicalXmlBytes(ReadUtf8Document(xml, decoded, size), mode, frame.Result());
        return CanonicalAnswer(code, nullptr, frame);
    }
    const DWORD code =
        CanonicalXmlBytes(ReadUtf8Document(xml.Ansi(), length), mode, frame.Result());
    return CanonicalAnswer(code, nullptr, frame);
}
