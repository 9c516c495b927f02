// SPDX-License-Identifier: GPL-3.0-or-later
// XML operations: the template-based XMLDSig signature (detached, enveloped, enveloping), the
// tree-based enveloped signature and the answer's byte form they share with CanonicalXML.
#include <sys/random.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_byte_scan.h"
#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_libxml.h"
#include "formats/xml/xml_templates.h"
#include "formats/xml/xml_tree.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/byte_escapes.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/codepage.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"
#include "signing/velloc_xml_job.h"
#include "signing/velloc_xml_output.h"

namespace {

const char kSourceSign[] = "CVellocImpl::SignXML";
const char kSourceSignC14[] = "CVellocImpl::SignXmlC14";

// Random (version 4) identifier fields in the layout of a GUID; all zero when no random bytes
// can be had.
struct SGuid {
    DWORD data1 = 0;
    WORD data2 = 0;
    WORD data3 = 0;
    BYTE data4[8] = {};
};

SGuid NewGuid() {
    BYTE bytes[16] = {};
    SGuid guid;
    if (const BYTE* fixed = velloc_xml::XmlSignSeams().guidBytes)
        std::memcpy(bytes, fixed, sizeof bytes);
    else if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return guid;
    bytes[6] = static_cast<BYTE>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<BYTE>((bytes[8] & 0x3F) | 0x80);
    guid.data1 =
        (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
    guid.data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    guid.data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.data4, bytes + 8, 8);
    return guid;
}

void EncodeOutputBytes(const BYTE* bytes, DWORD size, int inputCode, CStringW& out) {
    std::string declared;
    if ((inputCode & 0xFFFF) == 4) {
        declared = velloc_xml::WithWindows1251Declaration(
            std::string_view(reinterpret_cast<const char*>(bytes), size));
        bytes = reinterpret_cast<const BYTE*>(declared.data());
        size = static_cast<DWORD>(declared.size());
    }
    if (inputCode & 0x10000)
        Base64Encode(bytes, size, nullptr, nullptr, out);
    else
        out = CStringW(reinterpret_cast<const char*>(bytes), static_cast<int>(size));
}

}  // namespace

namespace velloc_xml {

void TraceSignedBytes(CLog* log, const char* source, XmlSignedPart part, const std::string& bytes) {
    if (log == nullptr || !log->IsOn())
        return;
    const CStringA format(part == XmlSignedPart::Digested
                              ? L"Хэшируемый канонический текст (%zu байт): %s"
                              : L"Подписываемый текст SignedInfo (%zu байт): %s");
    log->Write(kLogTrace, source,
               FormatStdString(format.GetString(), bytes.size(), bytes.c_str()).c_str());
}

XmlSignedBytes SignedBytesTrace(CLog* log, const char* source) {
    if (log == nullptr || !log->IsOn())
        return nullptr;
    return [log, source](XmlSignedPart part, const std::string& bytes) {
        TraceSignedBytes(log, source, part, bytes);
    };
}

std::string WithWindows1251Declaration(std::string_view bytes) {
    const size_t start = std::min(bytes.find_first_not_of(" \t\r\n"), bytes.size());
    const std::string_view rest = bytes.substr(start);
    if (rest.size() > 5 && rest.substr(0, 5) == "<?xml" &&
        (rest[5] == ' ' || rest[5] == '\t' || rest[5] == '\r' || rest[5] == '\n'))
        return std::string(bytes);
    std::string out = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";
    out.append(bytes);
    return out;
}

int AnswerFormOf(int inputCode, const CStringW& xml) {
    if (inputCode != 3)
        return inputCode;
    const wchar_t* text = xml.GetString();
    for (int i = 0; i < xml.GetLength(); ++i)
        if (static_cast<unsigned>(text[i]) >= 0x80)
            return inputCode;
    return inputCode | kXmlMarkupAsText | kXmlAsciiMarkup;
}

bool EncodeOutput(const CStringW& text, int inputCode, CStringW& out) {
    out.Clear();
    if (inputCode & kXmlMarkupAsText) {
        // The answer holds the text in the ANSI code page: all of it, or none.
        if (!AnsiKeeps(text))
            return false;
        out = text;
        return true;
    }
    const int code = (inputCode & 0xFFFF) == 4 ? 4 : 3;
    if (code == 4 && !AnsiKeeps(text))
        return false;
    DWORD size = 0;
    std::unique_ptr<BYTE[]> bytes(EncodeXMLBytes(&size, text, code));
    if (!bytes)
        return text.IsEmpty();
    EncodeOutputBytes(bytes.get(), size, inputCode, out);
    return true;
}

bool AnsiKeeps(const CStringW& text) {
    if (text.IsEmpty())
        return true;
    const CStringA ansi(text.GetString(), text.GetLength());
    const CStringW back(ansi.GetString(), ansi.GetLength());
    return back.GetLength() == text.GetLength() &&
           std::wmemcmp(back.GetString(), text.GetString(),
                        static_cast<size_t>(text.GetLength())) == 0;
}

SXmlSignSeams& XmlSignSeams() {
    static SXmlSignSeams seams;
    return seams;
}

}  // namespace velloc_xml

namespace {

using namespace velloc_xml;

// Runs a library function that answers an output block; the block's bytes as one Base64 line.
template <typename Call>
DWORD LibraryToBase64(Call call, CStringW& out) {
    HGLOBAL block = nullptr;
    const DWORD code = call(&block);
    if (code != 0) {
        if (block != nullptr)
            GlobalFree(block);
        return code;
    }
    out = CVellocImpl::TakeGlobalAsBase64(block, false);
    return 0;
}

// A filled Signature that an XML parser does not read is no signature.
bool SignatureParses(const CStringW& signature) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> bytes(EncodeXMLBytes(&size, signature, 3));
    if (!bytes)
        return false;
    CXmlDefaultsGuard defaults;
    return ParseXmlSafely(reinterpret_cast<const char*>(bytes.get()), static_cast<int>(size),
                          nullptr, XML_PARSE_NONET, true) != nullptr;
}

DWORD FillBuiltInTemplate(const wchar_t* templateB64, CHashMap<CStringW, CStringW>& map,
                          CStringA& out, const SXmlDsigAlgorithms* algorithms = nullptr) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> bytes(Base64Decode(templateB64, -1, &size));
    if (!bytes || size == 0)
        return kErrNotEncodable;
    if (algorithms == nullptr) {
        FillTemplate(bytes.get(), size, map, out);
        return 0;
    }
    // SignatureMethod names the algorithm the key signs with (the template's is GOST R
    // 34.10-2001's); DigestMethod stays GOST R 34.11-94, the library's Hash that the digest is.
    std::string text(reinterpret_cast<const char*>(bytes.get()), size);
    const std::string quoted = std::string("\"") + XmlDsigAlgorithmsFor(nullptr).signature + "\"";
    const size_t at = text.find(quoted);
    if (at != std::string::npos)
        text.replace(at, quoted.size(), std::string("\"") + algorithms->signature + "\"");
    FillTemplate(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), map,
                 out);
    return 0;
}

}  // namespace

namespace velloc_xml {

void SetCertificateFields(SXmlSignJob& job) {
    CStringW value;
    Base64Encode(job.certificate->pbCertEncoded, job.certificate->cbCertEncoded, nullptr, nullptr,
                 value);
    job.map.Set(L"_%certificate%_", value);
    job.map.Set(L"_%conicalization%_", TemplateAttributeText(job.method));
}

DWORD ReadDocument(SXmlSignJob& job, const wchar_t* strB64Data) {
    job.encoding = AnswerFormOf(DecodeXMLInput(-1, job.xml, strB64Data), job.xml);
    if (job.xml.IsEmpty())
        return kErrNoDocument;
    // The tree must hold the document as it was: it is written out and signed.
    job.tree.Parse(nullptr, nullptr, job.xml.GetString(), 0, job.xml.GetLength());
    if (!job.tree.Faithful())
        return kErrC14NFailed;
    job.root = job.tree.GetRootElement();
    return job.root == nullptr ? kErrInvalidData : 0;
}

// The root's own Id as the templates' attributes carry it, into the map; empty when it has
// none. An Id the tree cannot read (a reference to an entity of the document type), or one the
// ANSI code page cannot hold, is refused.
DWORD TakeOwnId(SXmlSignJob& job, bool found, const CStringW& rawId, CStringW& id) {
    if (found && !AttributeTextForTemplate(rawId.GetString(), rawId.GetLength(), id))
        return kErrInvalidData;
    if (id.IsEmpty())
        return 0;
    if (!AnsiKeeps(id))
        return kErrInvalidData;
    job.map.Set(L"_%dataID%_", id);
    job.map.Set(L"_%signatureID%_", id);
    return 0;
}

// A fresh Id for a root without one: the Signature's Id, and the GUID part the root gets.
CStringW NewIdentifiers(SXmlSignJob& job) {
    const SGuid g = NewGuid();
    const CStringW text(L"xmldsig-%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                        static_cast<unsigned long>(g.data1), g.data2, g.data3, g.data4[0],
                        g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                        g.data4[7]);
    const CStringW guidPart = text.Substring(8, 36);
    job.map.Set(L"_%dataID%_", guidPart);
    job.map.Set(L"_%signatureID%_", text);
    return guidPart;
}

// The Reference names the root's Id; a root without one gets a fresh one.
DWORD SetIdentifiers(SXmlSignJob& job) {
    CStringW rawId;
    CStringW id;
    const bool found = job.tree.GetIdAttributeText(job.root, rawId);
    if (DWORD c = TakeOwnId(job, found, rawId, id); c != 0 || !id.IsEmpty())
        return c;
    const CStringW guidPart = NewIdentifiers(job);
    job.tree.SetAttribute(job.root, L"Id", -1, guidPart.GetString());
    job.tree.NodeToString(job.xml, nullptr);
    return 0;
}

DWORD SetObjectData(SXmlSignJob& job, const CStringW& objectData) {
    if (!AnsiKeeps(objectData))
        return kErrInvalidData;
    job.map.Set(L"_%data%_", objectData);
    return 0;
}

// The canonical document; an enveloping signature carries it (or, for the normalising method,
// the normalised tree) as its Object.
DWORD Canonicalize(SXmlSignJob& job) {
    CSCLXMLNodeMap namespaces(17, 10);
    job.tree.CollectNamespaces(job.root, namespaces);
    const DWORD mode = C14NMethodToMode(job.method.GetString());
    if (DWORD c = CanonicalizeXML(job.xml, job.canonical, mode, namespaces); c != 0)
        return c;
    if (job.attachment == kEnveloping) {
        CStringW objectData = job.canonical;
        if (mode == kC14NNormalized)
            job.tree.NodeToString(objectData, job.root);
        return SetObjectData(job, objectData);
    }
    return 0;
}

// The digest is taken over the ANSI form: a text that form cannot hold is refused, or two
// documents would share one digest.
DWORD DigestedText(SXmlSignJob& job) {
    if (job.bytes)
        return AnsiOfUtf8(job.canonicalUtf8, job.digested) && AnsiKeeps(job.method)
                   ? 0
                   : kErrInvalidData;
    if (!AnsiKeeps(job.canonical) || !AnsiKeeps(job.method))
        return kErrInvalidData;
    const CStringA canonicalAnsi(job.canonical.GetString(), job.canonical.GetLength());
    job.digested.assign(canonicalAnsi.GetString(), static_cast<size_t>(canonicalAnsi.GetLength()));
    return 0;
}

// Canonical bytes of plain ASCII are their own ANSI text: hashed where they lie, unless a
// windows-1251 answer is made from the digested text.
bool DigestedWhereItLies(const SXmlSignJob& job) {
    const char* text = job.canonicalUtf8.data();
    const char* end = text + job.canonicalUtf8.size();
    return job.bytes && (job.encoding & 0xFFFF) != 4 && FirstNulOrHighByte(text, end) == end;
}

// The digest of the canonical document, for the Reference.
DWORD DigestReference(SXmlSignJob& job) {
    const bool whereItLies = DigestedWhereItLies(job);
    if (whereItLies && !AnsiKeeps(job.method))
        return kErrInvalidData;
    if (DWORD c = whereItLies ? 0 : DigestedText(job); c != 0)
        return c;
    const std::string& digested = whereItLies ? job.canonicalUtf8 : job.digested;
    TraceSignedBytes(job.log, kSourceSign, XmlSignedPart::Digested, digested);
    auto hashFn = CCryptoDll::Function<PFN_Hash>("Hash");
    if (hashFn == nullptr)
        return 1;
    CStringW hash;
    if (DWORD c = LibraryToBase64(
            [&](HGLOBAL* out) {
                return hashFn(reinterpret_cast<const BYTE*>(digested.data()),
                              static_cast<DWORD>(digested.size()), out);
            },
            hash);
        c != 0) {
        return c;
    }
    job.map.Set(L"_%hash%_", hash);
    // Only a windows-1251 answer is made from the digested text.
    if ((job.encoding & 0xFFFF) != 4)
        std::string().swap(job.digested);
    if (job.attachment == kEnveloped)
        job.map.Set(L"_%transform%_", CStringW(kEnvelopedTransformText));
    return 0;
}

// The SignedInfo filled from the fields so far, and its signature value.
DWORD SignSignedInfo(SXmlSignJob& job) {
    CStringA signedInfo;
    if (DWORD c = FillBuiltInTemplate(kSignedInfoTemplateB64, job.map, signedInfo,
                                      &XmlDsigAlgorithmsFor(job.certificate));
        c != 0)
        return c;
    job.map.Set(L"_%signedinfo%_", CStringW(signedInfo.GetString(), signedInfo.GetLength()));
    TraceSignedBytes(job.log, kSourceSign, XmlSignedPart::SignedInfo,
                     std::string(signedInfo.GetString(), signedInfo.GetLength()));
    // The filled template text is signed as it stands.
    auto signFn = CCryptoDll::Function<PFN_Sign>("Sign");
    if (signFn == nullptr)
        return 1;
    CStringW signatureValue;
    if (DWORD c = LibraryToBase64(
            [&](HGLOBAL* out) {
                return signFn(job.certificate,
                              reinterpret_cast<const BYTE*>(signedInfo.GetString()),
                              static_cast<DWORD>(signedInfo.GetLength()), TRUE, out);
            },
            signatureValue);
        c != 0) {
        return c;
    }
    job.map.Set(L"_%signature%_", signatureValue);
    return 0;
}

DWORD FillSignature(SXmlSignJob& job) {
    if (job.bytes && job.attachment == kEnveloping)
        return FillEnvelopingBytes(job);
    CStringA signatureText;
    if (DWORD c = FillBuiltInTemplate(kSignatureTemplateB64, job.map, signatureText); c != 0)
        return c;
    job.signature = CStringW(signatureText.GetString(), signatureText.GetLength());
    return SignatureParses(job.signature) ? 0 : kErrInvalidData;
}

// An enveloped Signature becomes the last child of the canonical document's root.
DWORD PlaceSignature(SXmlSignJob& job) {
    if (job.attachment != kEnveloped)
        return 0;
    if (job.bytes) {
        if (DWORD c = PlaceSignatureBytes(job); c != kTreeDecides)
            return c;
    }
    job.tree.RemoveAll();
    job.tree.Parse(nullptr, nullptr, job.canonical.GetString(), 0, job.canonical.GetLength());
    if (CBaseTree::CNode* newRoot = job.tree.GetRootElement()) {
        if (CBaseTree::CNode* temp = job.tree.AddTempElement(newRoot, L"0")) {
            job.tree.InsertXML(temp, job.signature.GetString(), job.signature.GetLength(), 2);
            if (!job.tree.Faithful())
                return kErrC14NFailed;
            job.tree.NodeToString(job.canonical, nullptr);
            job.signature = job.canonical;
        }
    }
    return 0;
}

// The answer's texts in the form the document came in.
DWORD EncodeAnswer(SXmlSignJob& job) {
    if (job.bytes && job.attachment == kEnveloping)
        return EncodeEnvelopingBytes(job);
    if (job.bytes && job.attachment == kEnveloped)
        return 0;  // placed in the answer's form
    CStringW encoded;
    if (!EncodeOutput(job.signature, job.encoding, encoded))
        return kErrNotEncodable;
    job.signature = encoded;
    if (EncodeOutput(job.canonical, job.encoding, encoded))
        job.canonical = encoded;
    return 0;
}

// The tree's way: the document's wide text, its tree, the Id set there and the text written
// again, canonicalised from that text.
DWORD DocumentByTree(SXmlSignJob& job, const wchar_t* text) {
    if (DWORD c = ReadDocument(job, text); c != 0)
        return c;
    if (DWORD c = SetIdentifiers(job); c != 0)
        return c;
    return Canonicalize(job);
}

DWORD DocumentByTree(SXmlSignJob& job, const char* text, int count) {
    const CStringW wide(text, count);
    return DocumentByTree(job, wide.GetString());
}

DWORD DocumentByTree(SXmlSignJob& job, const wchar_t* text, int) {
    return DocumentByTree(job, text);
}

DWORD RunSignatureSteps(SXmlSignJob& job) {
    using Step = DWORD (*)(SXmlSignJob&);
    for (Step step :
         {DigestReference, SignSignedInfo, FillSignature, PlaceSignature, EncodeAnswer}) {
        if (DWORD c = step(job); c != 0)
            return c;
    }
    return 0;
}

template <typename Char>
DWORD RunXmlSignSteps(SXmlSignJob& job, const Char* text, int count) {
    SetCertificateFields(job);
    DWORD code = XmlSignSeams().treeOnly ? kTreeDecides : DocumentByBytes(job, text, count);
    if (code == kTreeDecides)
        code = DocumentByTree(job, text, count);
    return code != 0 ? code : RunSignatureSteps(job);
}

// A Base64 document decoded where its text lies (the request's frame): no block of the
// document's size. What the bytes leave to the tree gets them as Base64 again, the text it
// would have read.
DWORD RunXmlSignStepsOverText(SXmlSignJob& job, CBase64Text& text) {
    SetCertificateFields(job);
    CDecodedBytes decoded;
    DWORD size = 0;
    DWORD code = DocumentByBytes(job, ReadUtf8Document(text, decoded, size));
    if (code == kTreeDecides) {
        CStringW again;
        if (decoded)
            Base64Encode(decoded.get(), size, nullptr, nullptr, again);
        decoded.reset();
        code = DocumentByTree(job, again.GetString());
    }
    return code != 0 ? code : RunSignatureSteps(job);
}

// The operation around its steps; run takes the job through them.
template <typename Run>
CResultObject* SignXmlWith(CVellocImpl& self, int nCertificateIndex, Run run,
                           const wchar_t* strCanonicalizationMethod, int nAttachmentVariant,
                           int nSignatureType) {
    COperationFrame frame(self, kSourceSign, {"message", "data", "signature"});
    CResultObject* result = frame.Result();
    const wchar_t* methodText =
        strCanonicalizationMethod != nullptr ? strCanonicalizationMethod : L"";
    const CStringA format(
        L"Подписание xml. Индекс сертификата %d, метод канонизации %s, вариант присоединения "
        L"данных %d, тип подписи %d");
    const CStringA method(methodText);
    self.LogText(kLogInfo, kSourceSign,
                 FormatStdString(format.GetString(), nCertificateIndex, method.GetString(),
                                 nAttachmentVariant, nSignatureType)
                     .c_str());

    DWORD code = frame.SelectCertificate(nCertificateIndex);
    if (code != 0) {
        CVellocImpl::SetErrorMessage(code, result, L"signXML error: Ошибка выбора сертификата");
        return frame.Finish();
    }

    SXmlSignJob job(frame.Certificate(), methodText, nAttachmentVariant);
    job.log = self.m_pLog;
    code = run(job);
    if (code == 0 && !SetAnswerTexts(job, result)) {
        code = kErrNotEncodable;
        result->SetString("data", L"");
        result->SetString("signature", L"");
    }
    if (code == 0) {
        result->SetString("message",
                          L"Формирование XML подписи (XMLDSig пакета) выполнено успешно");
        result->SetValue("success", "1");
    } else {
        CVellocImpl::SetErrorMessage(
            code, result, L"signXML error: Ошибка формирования XML подписи (XMLDSig пакета)");
    }
    return frame.Finish();
}

}  // namespace velloc_xml

using velloc_xml::SignXmlWith;

CResultObject* CVellocImpl::SignXML(int nCertificateIndex, const wchar_t* strB64Data,
                                    const wchar_t* strCanonicalizationMethod,
                                    int nAttachmentVariant, int nSignatureType) {
    const int count = strB64Data != nullptr ? static_cast<int>(std::wcslen(strB64Data)) : 0;
    const wchar_t* text = strB64Data != nullptr ? strB64Data : L"";
    return SignXmlWith(
        *this, nCertificateIndex,
        [text, count](velloc_xml::SXmlSignJob& job) {
            return velloc_xml::RunXmlSignSteps(job, text, count);
        },
        strCanonicalizationMethod, nAttachmentVariant, nSignatureType);
}

CResultObject* CVellocImpl::SignXML(int nCertificateIndex, CBase64Text xml,
                                    const wchar_t* strCanonicalizationMethod,
                                    int nAttachmentVariant, int nSignatureType) {
    if (xml.Ansi() == nullptr || xml.AnsiLength() > static_cast<size_t>(INT_MAX))
        return SignXML(nCertificateIndex, xml.Wide(), strCanonicalizationMethod, nAttachmentVariant,
                       nSignatureType);
    const wchar_t* methodText =
        strCanonicalizationMethod != nullptr ? strCanonicalizationMethod : L"";
    if (velloc_xml::IsBase64Form(xml) && C14NFromDocument(C14NMethodToMode(methodText)) &&
        !velloc_xml::XmlSignSeams().treeOnly) {
        return SignXmlWith(
            *this, nCertificateIndex,
            [&xml](velloc_xml::SXmlSignJob& job) {
                return velloc_xml::RunXmlSignStepsOverText(job, xml);
            },
            strCanonicalizationMethod, nAttachmentVariant, nSignatureType);
    }
    // The text ends at its first NUL, as a wide text handed on would.
    const int length = static_cast<int>(strnlen(xml.Ansi(), xml.AnsiLength()));
    const char* text = xml.Ansi();
    return SignXmlWith(
        *this, nCertificateIndex,
        [text, length](velloc_xml::SXmlSignJob& job) {
            return velloc_xml::RunXmlSignSteps(job, text, length);
        },
        strCanonicalizationMethod, nAttachmentVariant, nSignatureType);
}

CResultObject* CVellocImpl::SignXmlC14(const char* XML, int nCertificateIndex, const char* attrName,
                                       const char* attrValue, const char* signId) {
    COperationFrame frame(*this, kSourceSignC14);
    CResultObject* result = frame.Result();
    const CStringA format(L"Подписание XMLC14 Имя атрибута %s, значение атрибута %s id подписи %s");
    LogText(kLogInfo, kSourceSignC14,
            FormatStdString(format.GetString(), attrName != nullptr ? attrName : "",
                            attrValue != nullptr ? attrValue : "", signId != nullptr ? signId : "")
                .c_str());
    try {
        const DWORD code = frame.SelectCertificate(nCertificateIndex);
        if (code != 0) {
            SetErrorMessage(code, result, L"signXmlDsig error: Ошибка выбора сертификата");
        } else {
            std::string document;
            std::string error;
            if (SignXmlDsigEnveloped(XML, attrName, attrValue, signId, frame.Certificate(),
                                     document, error, &m_dwLastError,
                                     velloc_xml::SignedBytesTrace(m_pLog, kSourceSignC14))) {
                // Kept as the signed document's bytes, its Base64 lines made as the answer is
                // written: no text copy of the document, wide or narrow.
                const std::size_t size = document.size();
                auto signedDocument = std::make_shared<const std::string>(std::move(document));
                result->SetSharedBase64("body",
                                        std::shared_ptr<const unsigned char>(
                                            signedDocument, reinterpret_cast<const unsigned char*>(
                                                                signedDocument->data())),
                                        size, true);
                result->SetString("message", L"Xml DSign signed successfully");
                result->SetValue("success", "1");
            } else {
                if (m_dwLastError != 0) {
                    SetErrorMessage(m_dwLastError, result,
                                    L"signXmlDsig error: Not generated sign");
                } else {
                    result->SetString("message", CStringW(error.c_str()).GetString());
                }
                result->SetString(
                    "body",
                    CStringW(document.c_str(), static_cast<int>(document.size())).GetString());
            }
        }
    } catch (...) {
    }
    return frame.Finish();
}
