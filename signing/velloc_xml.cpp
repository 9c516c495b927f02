// XML operations: the canonical form of a document, the template-based XMLDSig signature
// (detached, enveloped, enveloping) and the tree-based enveloped signature.
#include <sys/random.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_libxml.h"
#include "formats/xml/xml_templates.h"
#include "formats/xml/xml_tree.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

namespace {

const char kSourceCanonical[] = "CVellocImpl::CanonicalXML";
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
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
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

bool AnsiKeeps(const CStringW& text);

// The output form: "windows-1251" bytes for a windows-1251 input, else UTF-8; Base64 for a
// Base64 input, else the bytes read back through the ANSI code page. False when the encoder
// yields nothing for a non-empty text, or when windows-1251 cannot hold a character of it
// (a "?" in its place would be another document).
bool EncodeOutput(const CStringW& text, int inputCode, CStringW& out) {
    out.Clear();
    if (inputCode & kXmlMarkupAsText) {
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
    if (inputCode & 0x10000)
        Base64Encode(bytes.get(), size, nullptr, nullptr, out);
    else
        out = CStringW(reinterpret_cast<const char*>(bytes.get()), static_cast<int>(size));
    return true;
}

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

// The data of a document that works from these operations is invalid data otherwise.
constexpr DWORD kErrInvalidData = 13;

// True when the ANSI code page gives the text back unchanged: no character replaced or
// approximated (the digest and the templates are taken in that code page).
bool AnsiKeeps(const CStringW& text) {
    if (text.IsEmpty())
        return true;
    const CStringA ansi(text.GetString(), text.GetLength());
    const CStringW back(ansi.GetString(), ansi.GetLength());
    return back.GetLength() == text.GetLength() &&
           std::wmemcmp(back.GetString(), text.GetString(),
                        static_cast<size_t>(text.GetLength())) == 0;
}

// A value for an attribute of a template: the characters that would end it or break the
// markup escaped.
CStringW TemplateAttribute(const CStringW& value) {
    std::wstring out;
    out.reserve(static_cast<size_t>(value.GetLength()));
    for (int i = 0; i < value.GetLength(); ++i) {
        const wchar_t c = value.GetString()[i];
        switch (c) {
            case '&':
                out += L"&amp;";
                break;
            case '<':
                out += L"&lt;";
                break;
            case '"':
                out += L"&quot;";
                break;
            default:
                out += c;
        }
    }
    return CStringW(out.c_str(), static_cast<int>(out.size()));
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
                          CStringA& out) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> bytes(Base64Decode(templateB64, -1, &size));
    if (!bytes || size == 0)
        return 14;
    FillTemplate(bytes.get(), size, map, out);
    return 0;
}

}  // namespace

CResultObject* CVellocImpl::CanonicalXML(const wchar_t* strB64Data,
                                         const wchar_t* strCanonicalizationMethod) {
    auto* result = new CResultObject();
    result->SetValue("success", "0");
    result->SetString("message", L"");
    const CStringA format(L"Приведение XML к каноническому виду. Метод приведения %s");
    const CStringA method(strCanonicalizationMethod != nullptr ? strCanonicalizationMethod : L"");
    LogText(4, kSourceCanonical, FormatStdString(format.GetString(), method.GetString()).c_str());

    CStringW xml;
    const int encoding = DecodeXMLInput(-1, xml, strB64Data);
    DWORD code = 0;
    CStringW canonical;
    if (xml.IsEmpty()) {
        code = 259;
    } else {
        CSCLXMLTree tree;
        tree.Parse(nullptr, nullptr, xml.GetString(), 0, xml.GetLength());
        CSCLXMLNodeMap namespaces(17, 10);
        if (tree.TooDeep()) {
            code = kErrC14NFailed;
        } else {
            if (CBaseTree::CNode* root = tree.GetRootElement())
                tree.CollectNamespaces(root, namespaces);
            const DWORD mode = strCanonicalizationMethod == nullptr
                                   ? 1
                                   : C14NMethodToMode(strCanonicalizationMethod);
            code = CanonicalizeXML(xml, canonical, mode, namespaces);
        }
    }
    CStringW data;
    if (code == 0 && !EncodeOutput(canonical, encoding, data))
        code = 14;
    if (code == 0) {
        result->SetString("data", data.GetString());
        result->SetString("message", L"Приведение XML к каноническому виду C14N выполнено успешно");
        result->SetValue("success", "1");
    } else {
        SetErrorMessage(code, result,
                        L"canonicalXML error: Ошибка приведения XML к каноническому виду C14N");
    }
    return LogResult(result, this, kSourceCanonical);
}

CResultObject* CVellocImpl::SignXML(int nCertificateIndex, const wchar_t* strB64Data,
                                    const wchar_t* strCanonicalizationMethod,
                                    int nAttachmentVariant, int nSignatureType) {
    auto* result = new CResultObject();
    result->SetValue("success", "0");
    result->SetString("message", L"");
    result->SetString("data", L"");
    result->SetString("signature", L"");
    const wchar_t* methodText =
        strCanonicalizationMethod != nullptr ? strCanonicalizationMethod : L"";
    const CStringA format(
        L"Подписание xml. Индекс сертификата %d, метод канонизации %s, вариант присоединения "
        L"данных %d, тип подписи %d");
    const CStringA method(methodText);
    LogText(4, kSourceSign,
            FormatStdString(format.GetString(), nCertificateIndex, method.GetString(),
                            nAttachmentVariant, nSignatureType)
                .c_str());

    PCCERT_CONTEXT certificate = nullptr;
    int signType = 1;
    DWORD code = GetCertificateByIndex(static_cast<unsigned>(nCertificateIndex), &certificate,
                                       &signType, this);
    if (code != 0) {
        SetErrorMessage(code, result, L"signXML error: Ошибка выбора сертификата");
        if (certificate != nullptr)
            CertFreeCertificateContext(certificate);
        return LogResult(result, this, kSourceSign);
    }

    CHashMap<CStringW, CStringW> map(17, 10);
    CSCLXMLTree tree;
    CStringW canonical;
    CStringW signature;
    int encoding = 3;
    code = [&]() -> DWORD {
        CStringW value;
        Base64Encode(certificate->pbCertEncoded, certificate->cbCertEncoded, nullptr, nullptr,
                     value);
        map.Set(L"_%certificate%_", value);
        const CStringW method(methodText);
        map.Set(L"_%conicalization%_", TemplateAttribute(method));

        CStringW xml;
        encoding = DecodeXMLInput(-1, xml, strB64Data);
        if (xml.IsEmpty())
            return 259;
        // The tree must hold the document as it was: it is written out and signed.
        tree.Parse(nullptr, nullptr, xml.GetString(), 0, xml.GetLength());
        if (!tree.Faithful())
            return kErrC14NFailed;
        CBaseTree::CNode* root = tree.GetRootElement();
        if (root == nullptr)
            return 13;

        // The Reference names the root's Id; a root without one gets a fresh one.
        // Its value as the templates' attributes carry it: an Id the tree cannot read (a
        // reference to an entity of the document type) is refused.
        CStringW rawId;
        CStringW id;
        if (tree.GetIdAttributeText(root, rawId) &&
            !AttributeTextForTemplate(rawId.GetString(), rawId.GetLength(), id))
            return kErrInvalidData;
        if (!id.IsEmpty()) {
            if (!AnsiKeeps(id))
                return kErrInvalidData;
            map.Set(L"_%dataID%_", id);
            map.Set(L"_%signatureID%_", id);
        } else {
            const SGuid g = NewGuid();
            const CStringW text(L"xmldsig-%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                                static_cast<unsigned long>(g.data1), g.data2, g.data3, g.data4[0],
                                g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                                g.data4[6], g.data4[7]);
            const CStringW guidPart = text.Substring(8, 36);
            tree.SetAttribute(root, L"Id", -1, guidPart.GetString());
            tree.NodeToString(xml, nullptr);
            map.Set(L"_%dataID%_", guidPart);
            map.Set(L"_%signatureID%_", text);
        }

        CSCLXMLNodeMap namespaces(17, 10);
        tree.CollectNamespaces(root, namespaces);
        const DWORD mode = C14NMethodToMode(methodText);
        if (DWORD c = CanonicalizeXML(xml, canonical, mode, namespaces); c != 0)
            return c;
        if (nAttachmentVariant == 3) {
            CStringW objectData = canonical;
            if (mode == 8)
                tree.NodeToString(objectData, root);
            if (!AnsiKeeps(objectData))
                return kErrInvalidData;
            map.Set(L"_%data%_", objectData);
        }

        // The digest is taken over the ANSI form: a text that form cannot hold is refused, or
        // two documents would share one digest.
        if (!AnsiKeeps(canonical) || !AnsiKeeps(method))
            return kErrInvalidData;
        const CStringA canonicalAnsi(canonical.GetString(), canonical.GetLength());
        auto hashFn = Function<PFN_Hash>("Hash");
        if (hashFn == nullptr)
            return 1;
        CStringW hash;
        if (DWORD c = LibraryToBase64(
                [&](HGLOBAL* out) {
                    return hashFn(reinterpret_cast<const BYTE*>(canonicalAnsi.GetString()),
                                  static_cast<DWORD>(canonicalAnsi.GetLength()), out);
                },
                hash);
            c != 0) {
            return c;
        }
        map.Set(L"_%hash%_", hash);
        if (nAttachmentVariant == 2)
            map.Set(L"_%transform%_", CStringW(kEnvelopedTransformText));

        CStringA signedInfo;
        if (DWORD c = FillBuiltInTemplate(kSignedInfoTemplateB64, map, signedInfo); c != 0)
            return c;
        map.Set(L"_%signedinfo%_", CStringW(signedInfo.GetString(), signedInfo.GetLength()));
        // The filled template text is signed as it stands.
        auto signFn = Function<PFN_Sign>("Sign");
        if (signFn == nullptr)
            return 1;
        CStringW signatureValue;
        if (DWORD c = LibraryToBase64(
                [&](HGLOBAL* out) {
                    return signFn(certificate,
                                  reinterpret_cast<const BYTE*>(signedInfo.GetString()),
                                  static_cast<DWORD>(signedInfo.GetLength()), TRUE, out);
                },
                signatureValue);
            c != 0) {
            return c;
        }
        map.Set(L"_%signature%_", signatureValue);

        CStringA signatureText;
        if (DWORD c = FillBuiltInTemplate(kSignatureTemplateB64, map, signatureText); c != 0)
            return c;
        signature = CStringW(signatureText.GetString(), signatureText.GetLength());
        if (!SignatureParses(signature))
            return kErrInvalidData;

        if (nAttachmentVariant == 2) {
            // The Signature becomes the last child of the canonical document's root.
            tree.RemoveAll();
            tree.Parse(nullptr, nullptr, canonical.GetString(), 0, canonical.GetLength());
            if (CBaseTree::CNode* newRoot = tree.GetRootElement()) {
                if (CBaseTree::CNode* temp = tree.AddTempElement(newRoot, L"0")) {
                    tree.InsertXML(temp, signature.GetString(), signature.GetLength(), 2);
                    if (!tree.Faithful())
                        return kErrC14NFailed;
                    tree.NodeToString(canonical, nullptr);
                    signature = canonical;
                }
            }
        }

        CStringW encoded;
        if (!EncodeOutput(signature, encoding, encoded))
            return 14;
        signature = encoded;
        if (EncodeOutput(canonical, encoding, encoded))
            canonical = encoded;
        return 0;
    }();

    if (code == 0) {
        result->SetString("data", canonical.GetString());
        result->SetString("signature", signature.GetString());
        result->SetString("message",
                          L"Формирование XML подписи (XMLDSig пакета) выполнено успешно");
        result->SetValue("success", "1");
    } else {
        SetErrorMessage(code, result,
                        L"signXML error: Ошибка формирования XML подписи (XMLDSig пакета)");
    }
    CertFreeCertificateContext(certificate);
    return LogResult(result, this, kSourceSign);
}

CResultObject* CVellocImpl::SignXmlC14(const char* XML, int nCertificateIndex, const char* attrName,
                                       const char* attrValue, const char* signId) {
    auto* result = new CResultObject();
    result->SetValue("success", "0");
    result->SetString("message", L"");
    const CStringA format(L"Подписание XMLC14 Имя атрибута %s, значение атрибута %s id подписи %s");
    LogText(4, kSourceSignC14,
            FormatStdString(format.GetString(), attrName != nullptr ? attrName : "",
                            attrValue != nullptr ? attrValue : "", signId != nullptr ? signId : "")
                .c_str());
    PCCERT_CONTEXT certificate = nullptr;
    try {
        int signType = 1;
        const DWORD code = GetCertificateByIndex(static_cast<unsigned>(nCertificateIndex),
                                                 &certificate, &signType, this);
        if (code != 0) {
            SetErrorMessage(code, result, L"signXmlDsig error: Ошибка выбора сертификата");
        } else {
            std::string document;
            std::string error;
            if (SignXmlDsigEnveloped(XML, attrName, attrValue, signId, certificate, document, error,
                                     &m_dwLastError)) {
                CStringW body;
                Base64Encode(reinterpret_cast<const BYTE*>(document.data()),
                             static_cast<DWORD>(document.size()), L"", nullptr, body);
                result->SetString("body", body.GetString());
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
    if (certificate != nullptr)
        CertFreeCertificateContext(certificate);
    return LogResult(result, this, kSourceSignC14);
}
