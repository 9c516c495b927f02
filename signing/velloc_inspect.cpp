// SPDX-License-Identifier: GPL-3.0-or-later
// Looking into a CMS signature without verifying it: the CAPICOM document name and description,
// the signature's type, the signed attributes of the first signer and the signer dialog.
#include <memory>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/tlv_field.h"
#include "platform/codepage.h"
#include "platform/dialogs.h"
#include "signing/cms_verifier.h"
#include "signing/velloc_impl.h"

namespace {

// Tag paths into the DER signature, one tag per step (A0 context [0], 30 SEQUENCE, 31 SET, 04
// OCTET STRING). This one ends at the signed-attributes block whose children GetSignedAttributes
// lists one by one.
const wchar_t kPathSignedAttributes[] = L"A0/30/31[2]/30/A0";
// The name and description paths continue into the attribute SEQUENCE selected by the bytes of its
// 06 (OID) child. They end at the OCTET STRING inside its value SET, which ReadCapicomAttribute
// reads.
const wchar_t kPathDocumentName[] = L"A0/30/31[2]/30/A0/30[06=2B060104018237580201]/31/04";
const wchar_t kPathDocumentDescription[] = L"A0/30/31[2]/30/A0/30[06=2B060104018237580202]/31/04";
// The embedded content's OCTET STRING; GetCAdESType answers "detached" "1" when Find does not
// reach it.
const wchar_t kPathContent[] = L"A0/30/30/A0/04";

// Holds the texts that differ between the two CAPICOM lookups, so that GetCapicomText serves both
// the name and the description.
struct SCapicomLookup {
    const char* source;
    const wchar_t* action;
    const wchar_t* path;
    const char* key;
    const wchar_t* found;
    const wchar_t* absent;
};

const SCapicomLookup kDocumentName = {
    "CVellocImpl::GetCapicomDocumentName",
    L"Получение CAPICOM имени документа из подписи",
    kPathDocumentName,
    "documentName",
    L"Наименование документа определено успешно",
    L"Наименование документа в подписанных данных отсутствует",
};
const SCapicomLookup kDocumentDescription = {
    "CVellocImpl::GetCapicomDocumentDescription",
    L"Получение CAPICOM описания документа из подписи",
    kPathDocumentDescription,
    "documentDescription",
    L"Описание документа определено успешно",
    L"Описание документа в подписанных данных отсутствует",
};

// Maps a pkcs7GetType code to the "type" key text and the display name; a code with no row here
// gets no success answer.
struct SSignatureType {
    int code;
    const char* type;
    const wchar_t* name;
};
const SSignatureType kTypes[] = {
    {KV_TYPE_PKCS7, "PKCS7", L"PKCS#7"},
    {KV_TYPE_CMS, "CMS", L"CMS"},
    {KV_TYPE_CADES_BES, "CADES_BES", L"CAdES-BES"},
    {KV_TYPE_CADES_T, "CADES_T", L"CAdES-T"},
    {KV_TYPE_CADES_C, "CADES_C", L"CAdES-C"},
    {KV_TYPE_CADES_X_LONG, "CADES_X_LONG", L"CAdES-X Long"},
    {KV_TYPE_CADES_X_TYPE_1, "CADES_X_TYPE_1", L"CAdES-X Type 1"},
    {KV_TYPE_CADES_X_LONG_TYPE_1, "CADES_X_LONG_TYPE_1", L"CAdES-X Long Type 1"},
};

// The text up to its first NUL.
CStringW CutAtNul(const CStringW& text) {
    // Counts units up to the first NUL: for "ab\0c" n is 2 and "ab" is returned, while a text
    // without a NUL comes back unchanged.
    int n = 0;
    while (n < text.GetLength() && text.GetString()[n] != 0)
        ++n;
    return n == text.GetLength() ? text : CStringW(text.GetString(), n);
}

// UTF-16LE code units, length / 2 of them.
CStringW Utf16LeText(const BYTE* bytes, DWORD length) {
    std::wstring units;
    // Stepping two bytes at a time drops a trailing odd byte: 41 00 42 00 gives "AB", and a length
    // of 3 gives one unit.
    for (DWORD i = 0; i + 1 < length; i += 2) {
        units.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return CutAtNul(CStringW(units.c_str(), static_cast<int>(units.size())));
}

// The same with the high byte first, as BMPString values are stored.
CStringW Utf16BeText(const BYTE* bytes, DWORD length) {
    std::wstring units;
    for (DWORD i = 0; i + 1 < length; i += 2) {
        units.push_back(static_cast<wchar_t>((bytes[i] << 8) | bytes[i + 1]));
    }
    return CutAtNul(CStringW(units.c_str(), static_cast<int>(units.size())));
}

// Makes two MultiByteToWideChar calls: the first only counts the wide units, and the second fills
// a buffer of that size. A failed count gives an empty text.
CStringW AnsiText(const BYTE* bytes, DWORD length) {
    if (length == 0)
        return CStringW();
    const char* text = reinterpret_cast<const char*>(bytes);
    int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
    if (n <= 0)
        return CStringW();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), out.data(), n);
    return CutAtNul(CStringW(out.c_str(), n));
}

// Uses the same two-call shape with DecodeUtf8: a null buffer for the count, then the filled
// buffer.
CStringW Utf8Text(const BYTE* bytes, DWORD length) {
    if (length == 0)
        return CStringW();
    int n = DecodeUtf8(bytes, nullptr, static_cast<int>(length), 0);
    if (n <= 0)
        return CStringW();
    std::wstring out(static_cast<size_t>(n), L'\0');
    DecodeUtf8(bytes, out.data(), static_cast<int>(length), n);
    return CutAtNul(CStringW(out.c_str(), n));
}

// The first value of an attribute read as text by its string tag.
CStringW ValueText(CSCLTLVField& value) {
    // A null value is read as zero length, so each converter below returns an empty text.
    const BYTE* content = value.GetValue();
    DWORD length = value.GetLength();
    if (content == nullptr)
        length = 0;
    // These are universal string tags. 0C (UTF8String) goes through UTF-8, while 12, 13, 16 and 1C
    // go through the ANSI code page. 1E (BMPString) is read as big-endian UTF-16, and any other
    // tag gives an empty text.
    switch (value.GetTag()) {
        case 0x0C:
            return Utf8Text(content, length);
        case 0x12:
        case 0x13:
        case 0x16:
        case 0x1C:
            return AnsiText(content, length);
        case 0x1E:
            return Utf16BeText(content, length);
        default:
            return CStringW();
    }
}

}  // namespace

// Clears text first, so every false answer leaves it empty. It answers false for no bytes, a
// signature that does not load, or no attribute at the path, and true with an empty text when the
// found field has no value.
bool CVellocImpl::ReadCapicomAttribute(const BYTE* signature, DWORD size, bool description,
                                       CStringW& text) {
    text = CStringW();
    if (signature == nullptr || size == 0)
        return false;
    CSCLTLVField root;
    if (root.Load(signature, size) == 0)
        return false;
    // Find hands back a new field, which the unique_ptr deletes on every way out.
    std::unique_ptr<CSCLTLVField> field(
        root.Find(description ? kPathDocumentDescription : kPathDocumentName));
    if (!field)
        return false;
    // The OCTET STRING's content is read as UTF-16LE and cut at its first NUL.
    text = Utf16LeText(field->GetValue(), field->GetValue() != nullptr ? field->GetLength() : 0);
    return true;
}

CResultObject* CVellocImpl::GetCapicomText(CBase64Text strB64Sign, bool description) {
    const SCapicomLookup& lookup = description ? kDocumentDescription : kDocumentName;
    COperationFrame frame(*this, lookup.source);
    CResultObject* result = frame.Result();
    // The key is present as an empty text even when the attribute is absent or the argument does
    // not decode.
    result->SetString(lookup.key, L"");
    LogAction(lookup.source, lookup.action);
    try {
        std::unique_ptr<BYTE[]> bytes;
        DWORD size = 0;
        // The decode code is not checked here; ReadCapicomAttribute itself answers false for null
        // bytes or size 0, which leads to the absent branch.
        DecodeBase64Argument(strB64Sign, bytes, size);
        CStringW text;
        if (ReadCapicomAttribute(bytes.get(), size, description, text)) {
            result->SetString(lookup.key, text.GetString());
            result->SetString("message", lookup.found);
        } else {
            SetErrorMessage(0, result, lookup.absent);
        }
        // Set after either branch, so a signature without the attribute still answers success,
        // with the absent text written through SetErrorMessage with code 0.
        result->SetValue("success", "1");
    } catch (...) {
    }
    return frame.Finish();
}

CResultObject* CVellocImpl::GetCapicomDocumentName(CBase64Text strB64Sign) {
    return GetCapicomText(strB64Sign, false);
}

CResultObject* CVellocImpl::GetCapicomDocumentDescription(CBase64Text strB64Sign) {
    return GetCapicomText(strB64Sign, true);
}

CResultObject* CVellocImpl::GetCAdESType(CBase64Text strB64Sign) {
    const char* source = "CVellocImpl::GetCAdESType";
    // type and name start as empty texts, so an answer without a matching row still carries both
    // keys.
    COperationFrame frame(*this, source, {"message", "type", "name"});
    CResultObject* result = frame.Result();
    LogAction(source, L"Получение типа подписи");

    std::unique_ptr<BYTE[]> bytes;
    DWORD size = 0;
    DWORD code = DecodeBase64Argument(strB64Sign, bytes, size);
    int type = 0;
    bool hasContent = false;
    if (code == 0) {
        auto getType = Function<PFN_pkcs7GetType>("pkcs7GetType");
        // Code 1 stands for a missing pkcs7GetType export. The content check below runs on the
        // same bytes whatever type code comes back.
        code = getType != nullptr ? getType(bytes.get(), size, &type) : 1;
        CSCLTLVField root;
        if (root.Load(bytes.get(), size) != 0) {
            std::unique_ptr<CSCLTLVField> content(root.Find(kPathContent));
            hasContent = content != nullptr;
        }
        // The decoded signature is freed once both reads are done, before the answer is built.
        bytes.reset();
    }
    if (code != 0) {
        SetErrorMessage(code, result,
                        L"getCAdESType error: Ошибка определения типа подписанных данных");
    } else {
        // Success is written only inside a matching row. A type code absent from kTypes leaves the
        // frame's failure, with empty type, name and message.
        for (const SSignatureType& row : kTypes) {
            if (row.code != type)
                continue;
            result->SetValue("success", "1");
            result->SetValue("type", row.type);
            result->SetString("name", row.name);
            CStringW message(L"Тип подписанных данных: «");
            // Builds the message from the prefix, the row's display name and the closing quote;
            // the CAdES-BES row, for example, ends the message with CAdES-BES».
            message = CStringW((std::wstring(message.GetString()) + row.name + L"»").c_str());
            result->SetString("message", message.GetString());
            result->SetValue("detached", hasContent ? "0" : "1");
            break;
        }
    }
    return frame.Finish();
}

// Lists the signed attributes as numbered sub-objects "0", "1", and so on. Each holds the OID
// text, the hex of the attribute's whole value SET and its first value as text, and the count goes
// into "size".
CResultObject* CVellocImpl::GetSignedAttributes(CBase64Text strB64Sign) {
    const char* source = "CVellocImpl::GetSignedAttributes";
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();
    unsigned counter = 0;
    LogAction(source, L"Полученме атрифутов подписи");

    std::unique_ptr<BYTE[]> bytes;
    DWORD size = 0;
    DWORD code = DecodeBase64Argument(strB64Sign, bytes, size);
    if (code == 0) {
        CSCLTLVField root;
        DWORD loaded = root.Load(bytes.get(), size);
        bytes.reset();
        // A signature that does not load, or has no attribute block, still answers success with
        // size 0, since code stays 0.
        std::unique_ptr<CSCLTLVField> attributes(loaded != 0 ? root.Find(kPathSignedAttributes)
                                                             : nullptr);
        if (attributes && attributes->GetValue() != nullptr) {
            CList<CSCLTLVField*> list;
            // Each child of the attribute block becomes one list element; DeleteAll frees those
            // fields after the loop.
            CSCLTLVField::ParseList(list, attributes->GetValue(), attributes->GetLength());
            for (auto* node = list.GetHead(); node != nullptr; node = node->next) {
                CSCLTLVField* attribute = CList<CSCLTLVField*>::ElementOf(node);
                std::unique_ptr<CSCLTLVField> type(attribute->Find(L"06"));
                // An attribute without an OID child gets no entry and no number, so the numbering
                // has no gaps. Of three attributes where the second lacks 06, the others become
                // "0" and "1", and size is "2".
                if (!type)
                    continue;
                CStringW oid;
                OidToString(type->GetValue(), type->GetLength(), oid);
                CStringW valueHex, valueText;
                std::unique_ptr<CSCLTLVField> values(attribute->Find(L"31"));
                if (values && values->GetValue() != nullptr && values->GetLength() > 0) {
                    // "value" is the hex of the SET's whole content, with every value included,
                    // while "string" comes from the first value alone.
                    BytesToHex(valueHex, values->GetLength(), values->GetValue());
                    CSCLTLVField first;
                    // Load reads the first TLV of the SET's content, that is, its first value.
                    if (first.Load(values->GetValue(), values->GetLength()) != 0) {
                        valueText = ValueText(first);
                    }
                }
                CResultObject entry;
                entry.SetString("OID", CutAtNul(oid).GetString());
                entry.SetString("value", valueHex.GetString());
                entry.SetString("string", valueText.GetString());
                result->SetObject(&entry, std::to_string(counter).c_str());
                ++counter;
            }
            list.DeleteAll();
        }
    }
    // size is written even when decoding failed, and is then 0.
    result->SetValue("size", std::to_string(counter));
    if (code == 0) {
        result->SetValue("success", "1");
    } else {
        SetErrorMessage(code, result,
                        L"GetSignedAttributes error: Ошибка получения списка параметров "
                        L"подписываемых атрибутов");
    }
    return frame.Finish();
}

// Opens the platform signer dialog over the decoded signature, owned by the foreground window. The
// result goes back through Release, so no result log line is written.
CResultObject* CVellocImpl::displayCAdESignature(CBase64Text strB64Sign) {
    COperationFrame frame(*this, "CVellocImpl::displayCAdESignature");
    CResultObject* result = frame.Result();
    std::unique_ptr<BYTE[]> bytes;
    try {
        DWORD size = 0;
        if (DecodeBase64Argument(strB64Sign, bytes, size) != 0)
            return frame.Release();
        CRYPT_DATA_BLOB signature{size, bytes.get()};
        // Cleared first, so that a code left by an earlier dialog or XML signing is not reported
        // for this one.
        m_dwLastError = 0;
        if (ShowSignerInfoDialog(GetForegroundWindow(), &signature, &m_dwLastError)) {
            result->SetValue("success", "1");
        } else if (m_dwLastError != 0) {
            SetErrorMessage(m_dwLastError, result, L"displayCAdESignature error");
        } else {
            result->SetString("message", L"displayCAdESignature() error");
        }
    } catch (...) {
    }
    return frame.Release();
}
