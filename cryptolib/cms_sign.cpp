// SPDX-License-Identifier: GPL-3.0-or-later
// pkcs7Sign: PKCS#7, CMS, CAdES-BES and CAdES-X Long Type 1 signatures over data or a hash.
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

#include "cryptolib/cms.h"
#include "cryptolib/crypto_api.h"
#include "cryptolib/ossl.h"
#include "cryptolib/token_keys.h"
#include "platform/char_codes.h"

namespace kvcrypto {
namespace {

// Any bit outside this set makes pkcs7Sign reject the flags with kNteBadFlags, so a new flag has
// to be added here before a caller can use it.
constexpr DWORD kKnownFlags = KV_SIGN_DATA | KV_SIGN_DETACHED | KV_SIGN_XLT1_EXTRA | KV_SIGN_PKCS7 |
                              KV_SIGN_CMS | KV_SIGN_CADES_BES | KV_SIGN_CADES_XLT1;

// The UTF-16LE bytes of a wide text, as the CAPICOM attributes store it.
Bytes Utf16Le(LPCWSTR text) {
    // Each wide unit is masked to 16 bits and written low byte first, so L"Ab" gives 41 00 62 00.
    // No terminator is written, and an empty text gives no bytes.
    Bytes out;
    for (; *text; ++text) {
        unsigned unit = static_cast<unsigned>(*text) & 0xFFFF;
        out.push_back(static_cast<BYTE>(unit & 0xFF));
        out.push_back(static_cast<BYTE>(unit >> 8));
    }
    return out;
}

std::string Trim(const std::string& s) {
    // Spaces, tabs, CR and LF are stripped from both ends. A string made only of these, or an
    // empty one, gives an empty string because b is npos.
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Needs a non-empty, even count of hex digits: "0A1b" gives 0A 1B. On failure out may hold the
// bytes decoded so far, so callers must ignore it.
bool HexToBytes(const std::string& hex, Bytes& out) {
    if (hex.empty() || hex.size() % 2) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = kv::platform::HexDigitValue(hex[i]);
        const int low = kv::platform::HexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<BYTE>(high * 16 + low));
    }
    return true;
}

// The attributes text: entries "OID=value" separated by ';' or line feeds. A value is stored
// as a UTF8String; a value "#" followed by hexadecimal digits is the DER of the value itself.
DWORD AddTextAttributes(CMS_SignerInfo* si, const std::string& text) {
    // pos may run one past the end so that the last entry, which has no separator after it, is
    // still read. For "a=1;b=2" the entries are "a=1" and then "b=2", after which pos becomes 8
    // and the loop stops.
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t next = text.find_first_of(";\n", pos);
        std::string entry = Trim(text.substr(pos, next == std::string::npos ? next : next - pos));
        pos = next == std::string::npos ? text.size() + 1 : next + 1;
        // Empty entries are skipped, not rejected. These come from ";;", a trailing separator or a
        // blank line.
        if (entry.empty()) {
            continue;
        }
        // Only the first '=' splits the entry, so the value keeps any later '='. Apart from the
        // hex form, the value is not trimmed: "a = b" stores " b".
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            return ERROR_INVALID_PARAMETER;
        }
        std::string oid = Trim(entry.substr(0, eq));
        std::string value = entry.substr(eq + 1);
        // With no_name set to 1, OBJ_txt2obj accepts only the dotted numeric form, not short or
        // long names.
        AsnObjPtr obj(OBJ_txt2obj(oid.c_str(), 1));
        if (!obj) {
            ERR_clear_error();
            return ERROR_INVALID_PARAMETER;
        }
        int ok = 0;
        if (!value.empty() && value[0] == '#') {
            Bytes der;
            if (!HexToBytes(Trim(value.substr(1)), der)) {
                return ERROR_INVALID_PARAMETER;
            }
            const unsigned char* p = der.data();
            std::unique_ptr<ASN1_TYPE, Deleter<ASN1_TYPE_free>> type(
                d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size())));
            // The hex must decode to exactly one complete DER value; any bytes left after it are
            // rejected.
            if (!type || p != der.data() + der.size()) {
                ERR_clear_error();
                return ERROR_INVALID_PARAMETER;
            }
            // A BOOLEAN keeps its value inline in the ASN1_TYPE, so its address is passed; every
            // other type passes its stored pointer. A length of -1 tells OpenSSL the data is
            // already an ASN.1 value of that type.
            ok = CMS_signed_add1_attr_by_OBJ(si, obj.get(), type->type,
                                             type->type == V_ASN1_BOOLEAN
                                                 ? static_cast<const void*>(&type->value.boolean)
                                                 : type->value.ptr,
                                             -1);
        } else {
            // A plain value becomes a UTF8String made from its bytes; an empty value gives an
            // empty string.
            ok = CMS_signed_add1_attr_by_OBJ(si, obj.get(), MBSTRING_UTF8, value.data(),
                                             static_cast<int>(value.size()));
        }
        if (!ok) {
            ERR_clear_error();
            return ERROR_INVALID_PARAMETER;
        }
    }
    return 0;
}

// Stores the bytes as an OCTET STRING attribute. Any failure, including an OID that does not
// parse, gives kNteFail rather than a parameter error.
DWORD AddOctetAttribute(CMS_SignerInfo* si, const char* oid, const Bytes& value) {
    AsnObjPtr obj(OBJ_txt2obj(oid, 1));
    if (!obj || !CMS_signed_add1_attr_by_OBJ(si, obj.get(), V_ASN1_OCTET_STRING, value.data(),
                                             static_cast<int>(value.size()))) {
        ERR_clear_error();
        return kNteFail;
    }
    return 0;
}

// The caller's bytes as a message's content, taken back before the message is freed.
class SLentContent {
public:
    SLentContent() = default;
    SLentContent(const SLentContent&) = delete;
    SLentContent& operator=(const SLentContent&) = delete;
    ~SLentContent() {
        // Taken back by hand: ASN1_STRING_set0 would free them.
        if (m_content != nullptr) {
            m_content->data = nullptr;
            m_content->length = 0;
        }
    }
    // Refuses when the message has no content slot or the slot is already filled, so this call
    // must follow CMS_set_detached(..., 1), which empties the slot. The new string then points
    // straight at the caller's data, with no copy.
    bool Lend(CMS_ContentInfo* cms, const BYTE* data, DWORD size) {
        ASN1_OCTET_STRING** slot = CMS_get0_content(cms);
        if (slot == nullptr || *slot != nullptr)
            return false;
        *slot = ASN1_OCTET_STRING_new();
        if (*slot == nullptr)
            return false;
        m_content = *slot;
        ASN1_STRING_set0(m_content, const_cast<BYTE*>(data), static_cast<int>(size));
        return true;
    }

private:
    // The octet string inside the message that points at the caller's buffer; it is null until
    // Lend succeeds. lent is declared after message in pkcs7Sign, so its destructor runs first and
    // clears this string before the message frees it.
    ASN1_OCTET_STRING* m_content = nullptr;
};

}  // namespace
}  // namespace kvcrypto

using namespace kvcrypto;

KV_EXPORT DWORD pkcs7Sign(PCCERT_CONTEXT pCert, const BYTE* pbData, DWORD cbData, DWORD dwFlags,
                          LPCWSTR wszAttributes, LPCWSTR wszDocName, LPCWSTR wszDocDescription,
                          LPCWSTR wszTspUrl, HGLOBAL* phSignature) {
    // Both data and hash need at least one byte. The output handle is cleared before anything can
    // fail, so every error path leaves it null.
    if (!phSignature || !pCert || !pbData || cbData == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *phSignature = nullptr;
    // The kinds nest: X Long Type 1 implies CAdES-BES, which implies CMS, and PKCS#7 counts only
    // when no CMS-family bit is set. With KV_SIGN_CADES_BES | KV_SIGN_PKCS7, cms is true and pkcs7
    // is false.
    const bool isData = dwFlags & KV_SIGN_DATA;
    const bool detached = dwFlags & KV_SIGN_DETACHED;
    const bool xlt1 = dwFlags & KV_SIGN_CADES_XLT1;
    const bool cades = xlt1 || (dwFlags & KV_SIGN_CADES_BES);
    const bool cms = cades || (dwFlags & KV_SIGN_CMS);
    const bool pkcs7 = !cms && (dwFlags & KV_SIGN_PKCS7);
    // A hash cannot be embedded as content; the extra bit belongs to CAdES-X Long Type 1.
    if ((dwFlags & ~kKnownFlags) || (!cms && !pkcs7) || (!isData && !detached) ||
        ((dwFlags & KV_SIGN_XLT1_EXTRA) && !xlt1)) {
        return kNteBadFlags;
    }
    std::string tspUrl = WideToUtf8(wszTspUrl);
    // The time-stamp address matters only for X Long Type 1. An empty one fails before the private
    // key is loaded.
    if (xlt1 && tspUrl.empty()) {
        return kNoTspAddress;
    }
    PkeyPtr key;
    if (DWORD rc = LoadPrivateKey(pCert, key)) {
        return rc;
    }
    X509Ptr signer = X509FromDer(pCert->pbCertEncoded, pCert->cbCertEncoded);
    // The digest follows the kind of the private key. A key kind with no digest gives
    // kCryptUnknownAlgo.
    const EVP_MD* md = DigestForKind(KindOfKey(key.get()));
    if (!signer) {
        return kCryptBadEncode;
    }
    if (!md) {
        return kCryptUnknownAlgo;
    }
    // When pbData is a hash rather than data, HashForKey's result must have the digest's length,
    // else kNteBadHash. With data, CMS_final digests the bytes later.
    const Bytes hash = isData ? Bytes() : HashForKey(KindOfKey(key.get()), pbData, cbData);
    if (!isData && hash.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
        return kNteBadHash;
    }
    std::string attributes = WideToUtf8(wszAttributes);
    // A name or description counts only when it is non-null and non-empty. Either one, or any
    // non-blank attribute text, makes even a PKCS#7 signature carry signed attributes.
    const bool hasName = wszDocName && *wszDocName;
    const bool hasDescription = wszDocDescription && *wszDocDescription;
    // PKCS#7 carries no signed attributes unless the caller asks for some.
    const bool noAttributes = pkcs7 && !hasName && !hasDescription && Trim(attributes).empty();

    // CMS_PARTIAL leaves the message unfinished, so the signer can be added and attributes set
    // before the signature is computed. CMS_BINARY keeps the content bytes untranslated.
    unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    if (detached) {
        flags |= CMS_DETACHED;
    }
    if (noAttributes) {
        flags |= CMS_NOATTR;
    }
    // With no certificate and no key, CMS_sign only builds an empty SignedData; the next call adds
    // the signer.
    CmsPtr message(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    // CMS_CADES makes OpenSSL add the signing-certificate attribute, which pkcs7GetType reads as
    // the mark of CAdES-BES.
    CMS_SignerInfo* si = message ? CMS_add1_signer(message.get(), signer.get(), key.get(), md,
                                                   flags | (cades ? CMS_CADES : 0))
                                 : nullptr;
    if (!si) {
        ERR_clear_error();
        return kNteFail;
    }
    if (!noAttributes) {
        if (DWORD rc = AddTextAttributes(si, attributes)) {
            return rc;
        }
        if (hasName) {
            if (DWORD rc = AddOctetAttribute(si, kOidDocName, Utf16Le(wszDocName))) {
                return rc;
            }
        }
        if (hasDescription) {
            if (DWORD rc = AddOctetAttribute(si, kOidDocDescription, Utf16Le(wszDocDescription))) {
                return rc;
            }
        }
    }
    // Attached content is digested where it lies and lent to the message after, as the
    // octet string the signing would have filled: no copy into a growing buffer.
    SLentContent lent;
    // Attached data is first marked detached, so CMS_final digests the caller's buffer through the
    // BIO without storing a copy in the message. Lend refills the emptied slot at the end.
    if (isData && !detached && !CMS_set_detached(message.get(), 1)) {
        ERR_clear_error();
        return kNteFail;
    }
    if (isData) {
        // The memory BIO reads pbData in place. A failure is passed through TokenKeyFailure
        // together with the key, and TokenKeyFailure picks the code returned.
        BioPtr content(BIO_new_mem_buf(pbData, static_cast<int>(cbData)));
        if (!content || !CMS_final(message.get(), content.get(), nullptr, flags)) {
            ERR_clear_error();
            return TokenKeyFailure(key.get(), kNteFail);
        }
    } else if (noAttributes) {
        // Without signed attributes the signature value covers the content's hash itself.
        Bytes signature;
        if (DWORD rc = SignDigest(key.get(), hash, signature)) {
            return rc;
        }
        ASN1_STRING_set(CMS_SignerInfo_get0_signature(si), signature.data(),
                        static_cast<int>(signature.size()));
    } else {
        // The content type of data is added only when that OID is not already among the signed
        // attributes, so a content type given in the caller's text is not doubled.
        if (!HasSignedAttr(si, "1.2.840.113549.1.9.3") &&
            !CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                         OBJ_nid2obj(NID_pkcs7_data), -1)) {
            ERR_clear_error();
            return kNteFail;
        }
        // The message digest is the caller's hash, and CMS_SignerInfo_sign then signs the encoded
        // signed attributes. On this path the content itself is never read.
        if (!CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING,
                                         hash.data(), static_cast<int>(hash.size())) ||
            !CMS_SignerInfo_sign(si)) {
            ERR_clear_error();
            return TokenKeyFailure(key.get(), kNteFail);
        }
    }
    // The extension runs only after the signature value is final; the verification side checks the
    // signature time stamp against that value. The extra flag is passed as checkSigner.
    if (xlt1) {
        if (DWORD rc = ExtendToXLongType1(si, signer.get(), tspUrl, dwFlags & KV_SIGN_XLT1_EXTRA)) {
            return rc;
        }
    }
    // The content is lent last, after signing and extension, so it enters only the encoding. If
    // lending fails, the message is freed without it.
    if (isData && !detached && !lent.Lend(message.get(), pbData, cbData)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // lent still holds the content while the message is encoded into the handle, and clears it
    // only when the function returns.
    return CmsToGlobal(message.get(), phSignature);
}
