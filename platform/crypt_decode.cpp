#include "platform/crypt_decode.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/memory.h"

namespace {

// One DER element inside a buffer: definite lengths, single-octet tags.
struct Der {
    BYTE tag = 0;
    const BYTE* whole = nullptr;
    DWORD wholeLength = 0;
    const BYTE* content = nullptr;
    DWORD length = 0;
};

// Reads the element at p (bounded by end) and advances p past it; CRYPT_E_ASN1_* on failure.
DWORD ReadElement(const BYTE*& p, const BYTE* end, Der& out) {
    if (p >= end)
        return CRYPT_E_ASN1_EOD;
    const BYTE* start = p;
    size_t left = static_cast<size_t>(end - p);
    BYTE tag = p[0];
    if ((tag & 0x1F) == 0x1F)
        return CRYPT_E_ASN1_BADTAG;
    if (left < 2)
        return CRYPT_E_ASN1_EOD;
    size_t pos = 1;
    BYTE first = p[pos++];
    size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        size_t n = first & 0x7F;
        if (n == 0)
            return CRYPT_E_ASN1_CORRUPT;  // indefinite: not DER
        if (n > 4)
            return CRYPT_E_ASN1_LARGE;
        if (left - pos < n)
            return CRYPT_E_ASN1_EOD;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | p[pos++];
    }
    if (length > left - pos)
        return CRYPT_E_ASN1_EOD;
    out.tag = tag;
    out.whole = start;
    out.content = p + pos;
    out.length = static_cast<DWORD>(length);
    out.wholeLength = static_cast<DWORD>(pos + length);
    p += pos + length;
    return 0;
}

// The one element that must fill the buffer exactly.
DWORD ReadOnly(const BYTE* data, DWORD size, Der& out) {
    const BYTE* p = data;
    const BYTE* end = data + size;
    DWORD code = ReadElement(p, end, out);
    if (code != 0)
        return code;
    return p == end ? 0 : CRYPT_E_ASN1_CORRUPT;
}

DWORD ReadChildren(const Der& parent, std::vector<Der>& children) {
    const BYTE* p = parent.content;
    const BYTE* end = parent.content + parent.length;
    while (p < end) {
        Der child;
        DWORD code = ReadElement(p, end, child);
        if (code != 0)
            return code;
        children.push_back(child);
    }
    return 0;
}

DWORD Expect(const Der& element, BYTE tag) {
    return element.tag == tag ? 0 : CRYPT_E_ASN1_BADTAG;
}

// Dotted text of OBJECT IDENTIFIER content; false for malformed content.
bool OidText(const Der& oid, std::string& text) {
    if (oid.tag != 0x06 || oid.length == 0)
        return false;
    text.clear();
    unsigned long long arc = 0;
    bool firstArc = true;
    int bytesInArc = 0;
    for (DWORD i = 0; i < oid.length; ++i) {
        BYTE b = oid.content[i];
        if (bytesInArc == 0 && b == 0x80)
            return false;  // non-minimal
        arc = (arc << 7) | (b & 0x7F);
        if (++bytesInArc > 9)
            return false;
        if (b & 0x80)
            continue;
        if (firstArc) {
            unsigned long long top = arc < 40 ? 0 : (arc < 80 ? 1 : 2);
            text = std::to_string(top) + "." + std::to_string(arc - top * 40);
            firstArc = false;
        } else {
            text += "." + std::to_string(arc);
        }
        arc = 0;
        bytesInArc = 0;
    }
    return bytesInArc == 0;
}

// The flattened output: the structure first, then every byte it points at, in one block.
// The first pass (base null) only measures.
class Flat {
public:
    Flat(BYTE* base, size_t capacity) : m_base(base), m_capacity(capacity) {}
    void* Alloc(size_t size) {
        m_used = (m_used + 7) & ~static_cast<size_t>(7);
        size_t offset = m_used;
        m_used += size;
        if (m_base == nullptr || m_used > m_capacity)
            return nullptr;
        std::memset(m_base + offset, 0, size);
        return m_base + offset;
    }
    BYTE* Bytes(const BYTE* data, DWORD size) {
        if (size == 0)
            return nullptr;
        size_t offset = m_used;
        m_used += size;
        if (m_base == nullptr || m_used > m_capacity)
            return nullptr;
        std::memcpy(m_base + offset, data, size);
        return m_base + offset;
    }
    char* Text(const std::string& text) {
        auto* out = reinterpret_cast<char*>(Bytes(reinterpret_cast<const BYTE*>(text.c_str()),
                                                  static_cast<DWORD>(text.size() + 1)));
        return out;
    }
    size_t Used() const { return m_used; }
    bool Writing() const { return m_base != nullptr; }

private:
    BYTE* m_base;
    size_t m_capacity;
    size_t m_used = 0;
};

void PutBlob(Flat& flat, CRYPT_DATA_BLOB* blob, const BYTE* data, DWORD size) {
    BYTE* copy = flat.Bytes(data, size);
    if (blob != nullptr) {
        blob->cbData = size;
        blob->pbData = copy;
    }
}

// Integers of CryptoAPI blobs are little-endian.
void PutReversed(Flat& flat, CRYPT_INTEGER_BLOB* blob, const Der& integer) {
    std::vector<BYTE> reversed(integer.content, integer.content + integer.length);
    std::reverse(reversed.begin(), reversed.end());
    PutBlob(flat, blob, reversed.data(), static_cast<DWORD>(reversed.size()));
}

// A decoder parses the encoding and writes the structure into the flat block (or measures it).
using Decoder = DWORD (*)(const Der& top, Flat& flat);

DWORD DecodeAlgorithmIdentifier(const Der& top, Flat& flat, CRYPT_ALGORITHM_IDENTIFIER* out) {
    if (DWORD code = Expect(top, 0x30))
        return code;
    std::vector<Der> parts;
    if (DWORD code = ReadChildren(top, parts))
        return code;
    if (parts.empty() || parts.size() > 2)
        return CRYPT_E_ASN1_CORRUPT;
    std::string oid;
    if (!OidText(parts[0], oid))
        return CRYPT_E_ASN1_CORRUPT;
    char* text = flat.Text(oid);
    if (out != nullptr)
        out->pszObjId = text;
    if (parts.size() == 2) {
        PutBlob(flat, out != nullptr ? &out->Parameters : nullptr, parts[1].whole,
                parts[1].wholeLength);
    }
    return 0;
}

DWORD DecodeAttribute(const Der& top, Flat& flat, CRYPT_ATTRIBUTE* out) {
    if (DWORD code = Expect(top, 0x30))
        return code;
    std::vector<Der> parts;
    if (DWORD code = ReadChildren(top, parts))
        return code;
    if (parts.size() != 2 || parts[1].tag != 0x31)
        return CRYPT_E_ASN1_CORRUPT;
    std::string oid;
    if (!OidText(parts[0], oid))
        return CRYPT_E_ASN1_CORRUPT;
    std::vector<Der> values;
    if (DWORD code = ReadChildren(parts[1], values))
        return code;
    char* text = flat.Text(oid);
    auto* blobs = static_cast<CRYPT_ATTR_BLOB*>(
        flat.Alloc(sizeof(CRYPT_ATTR_BLOB) * std::max<size_t>(values.size(), 1)));
    for (size_t i = 0; i < values.size(); ++i) {
        PutBlob(flat, blobs != nullptr ? &blobs[i] : nullptr, values[i].whole,
                values[i].wholeLength);
    }
    if (out != nullptr) {
        out->pszObjId = text;
        out->cValue = static_cast<DWORD>(values.size());
        out->rgValue = values.empty() ? nullptr : blobs;
    }
    return 0;
}

// The SET OF Attribute; the tag is that of the element (SET, or [0]/[1] in a SignerInfo).
DWORD DecodeAttributeList(const Der& top, Flat& flat, CRYPT_ATTRIBUTES* out) {
    std::vector<Der> items;
    if (DWORD code = ReadChildren(top, items))
        return code;
    auto* attrs = static_cast<CRYPT_ATTRIBUTE*>(
        flat.Alloc(sizeof(CRYPT_ATTRIBUTE) * std::max<size_t>(items.size(), 1)));
    for (size_t i = 0; i < items.size(); ++i) {
        if (DWORD code = DecodeAttribute(items[i], flat, attrs != nullptr ? &attrs[i] : nullptr)) {
            return code;
        }
    }
    if (out != nullptr) {
        out->cAttr = static_cast<DWORD>(items.size());
        out->rgAttr = items.empty() ? nullptr : attrs;
    }
    return 0;
}

// Days from 1601-01-01 to the civil date (proleptic Gregorian).
long long DaysFrom1601(int year, int month, int day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long daysFrom1970 = era * 146097 + static_cast<long long>(doe) - 719468;
    return daysFrom1970 + 134774;
}

bool Digits(const BYTE* p, int n, int& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// UTCTime (YYMMDDHHMM[SS]Z) or GeneralizedTime (YYYYMMDDHHMMSS[.fff]Z) into FILETIME.
DWORD DecodeTime(const Der& top, FILETIME* out) {
    const BYTE* p = top.content;
    DWORD n = top.length;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    DWORD pos = 0;
    if (top.tag == 0x17) {
        if (n < 11 || !Digits(p, 2, year))
            return CRYPT_E_ASN1_CORRUPT;
        year += year < 50 ? 2000 : 1900;
        pos = 2;
    } else if (top.tag == 0x18) {
        if (n < 13 || !Digits(p, 4, year))
            return CRYPT_E_ASN1_CORRUPT;
        pos = 4;
    } else {
        return CRYPT_E_ASN1_BADTAG;
    }
    if (!Digits(p + pos, 2, month) || !Digits(p + pos + 2, 2, day) ||
        !Digits(p + pos + 4, 2, hour) || !Digits(p + pos + 6, 2, minute)) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    pos += 8;
    if (pos + 2 <= n && p[pos] >= '0' && p[pos] <= '9') {
        if (!Digits(p + pos, 2, second))
            return CRYPT_E_ASN1_CORRUPT;
        pos += 2;
    }
    long long fraction100ns = 0;
    if (top.tag == 0x18 && pos < n && (p[pos] == '.' || p[pos] == ',')) {
        ++pos;
        long long scale = 1000000;
        while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
            fraction100ns += (p[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
    }
    if (pos + 1 != n || p[pos] != 'Z')
        return CRYPT_E_ASN1_CORRUPT;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        year < 1601) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    long long seconds =
        DaysFrom1601(year, month, day) * 86400LL + hour * 3600 + minute * 60 + second;
    unsigned long long ticks =
        static_cast<unsigned long long>(seconds) * 10000000ULL + fraction100ns;
    if (out != nullptr) {
        out->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
        out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    }
    return 0;
}

DWORD DecodeContentInfo(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x30))
        return code;
    std::vector<Der> parts;
    if (DWORD code = ReadChildren(top, parts))
        return code;
    if (parts.empty() || parts.size() > 2)
        return CRYPT_E_ASN1_CORRUPT;
    std::string oid;
    if (!OidText(parts[0], oid))
        return CRYPT_E_ASN1_CORRUPT;
    auto* out = static_cast<CRYPT_CONTENT_INFO*>(flat.Alloc(sizeof(CRYPT_CONTENT_INFO)));
    char* text = flat.Text(oid);
    if (out != nullptr)
        out->pszObjId = text;
    if (parts.size() == 2) {
        if (parts[1].tag != 0xA0)
            return CRYPT_E_ASN1_BADTAG;
        Der inner;
        if (DWORD code = ReadOnly(parts[1].content, parts[1].length, inner))
            return code;
        PutBlob(flat, out != nullptr ? &out->Content : nullptr, inner.whole, inner.wholeLength);
    }
    return 0;
}

DWORD DecodeSequenceOfAny(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x30))
        return code;
    std::vector<Der> items;
    if (DWORD code = ReadChildren(top, items))
        return code;
    auto* out = static_cast<CRYPT_SEQUENCE_OF_ANY*>(flat.Alloc(sizeof(CRYPT_SEQUENCE_OF_ANY)));
    auto* blobs = static_cast<CRYPT_DER_BLOB*>(
        flat.Alloc(sizeof(CRYPT_DER_BLOB) * std::max<size_t>(items.size(), 1)));
    for (size_t i = 0; i < items.size(); ++i) {
        PutBlob(flat, blobs != nullptr ? &blobs[i] : nullptr, items[i].whole, items[i].wholeLength);
    }
    if (out != nullptr) {
        out->cValue = static_cast<DWORD>(items.size());
        out->rgValue = items.empty() ? nullptr : blobs;
    }
    return 0;
}

DWORD DecodeInteger(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x02))
        return code;
    if (top.length == 0)
        return CRYPT_E_ASN1_CORRUPT;
    if (top.length > 4)
        return CRYPT_E_ASN1_LARGE;
    std::uint32_t value = (top.content[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (DWORD i = 0; i < top.length; ++i)
        value = (value << 8) | top.content[i];
    auto* out = static_cast<int*>(flat.Alloc(sizeof(int)));
    if (out != nullptr)
        *out = static_cast<int>(value);
    return 0;
}

DWORD DecodeAlgorithm(const Der& top, Flat& flat) {
    auto* out =
        static_cast<CRYPT_ALGORITHM_IDENTIFIER*>(flat.Alloc(sizeof(CRYPT_ALGORITHM_IDENTIFIER)));
    return DecodeAlgorithmIdentifier(top, flat, out);
}

DWORD DecodeOctetString(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x04))
        return code;
    auto* out = static_cast<CRYPT_DATA_BLOB*>(flat.Alloc(sizeof(CRYPT_DATA_BLOB)));
    PutBlob(flat, out, top.content, top.length);
    return 0;
}

DWORD DecodeChoiceOfTime(const Der& top, Flat& flat) {
    auto* out = static_cast<FILETIME*>(flat.Alloc(sizeof(FILETIME)));
    return DecodeTime(top, out);
}

DWORD DecodeSignerInfo(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x30))
        return code;
    std::vector<Der> parts;
    if (DWORD code = ReadChildren(top, parts))
        return code;
    auto* out = static_cast<CMSG_SIGNER_INFO*>(flat.Alloc(sizeof(CMSG_SIGNER_INFO)));
    size_t i = 0;
    auto next = [&](BYTE tag) -> const Der* {
        if (i < parts.size() && parts[i].tag == tag)
            return &parts[i++];
        return nullptr;
    };
    const Der* version = next(0x02);
    if (version == nullptr || version->length == 0 || version->length > 4) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    DWORD versionValue = 0;
    for (DWORD k = 0; k < version->length; ++k)
        versionValue = (versionValue << 8) | version->content[k];
    const Der* sid = next(0x30);
    if (sid == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    std::vector<Der> sidParts;
    if (DWORD code = ReadChildren(*sid, sidParts))
        return code;
    if (sidParts.size() != 2 || sidParts[0].tag != 0x30 || sidParts[1].tag != 0x02 ||
        sidParts[1].length == 0) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    const Der* digest = next(0x30);
    if (digest == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    const Der* signedAttrs = next(0xA0);
    const Der* signatureAlg = next(0x30);
    if (signatureAlg == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    const Der* signature = next(0x04);
    if (signature == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    const Der* unsignedAttrs = next(0xA1);
    if (i != parts.size())
        return CRYPT_E_ASN1_CORRUPT;

    if (out != nullptr)
        out->dwVersion = versionValue;
    PutBlob(flat, out != nullptr ? &out->Issuer : nullptr, sidParts[0].whole,
            sidParts[0].wholeLength);
    PutReversed(flat, out != nullptr ? &out->SerialNumber : nullptr, sidParts[1]);
    if (DWORD code = DecodeAlgorithmIdentifier(*digest, flat,
                                               out != nullptr ? &out->HashAlgorithm : nullptr)) {
        return code;
    }
    if (DWORD code = DecodeAlgorithmIdentifier(
            *signatureAlg, flat, out != nullptr ? &out->HashEncryptionAlgorithm : nullptr)) {
        return code;
    }
    PutBlob(flat, out != nullptr ? &out->EncryptedHash : nullptr, signature->content,
            signature->length);
    if (signedAttrs != nullptr) {
        if (DWORD code = DecodeAttributeList(*signedAttrs, flat,
                                             out != nullptr ? &out->AuthAttrs : nullptr)) {
            return code;
        }
    }
    if (unsignedAttrs != nullptr) {
        if (DWORD code = DecodeAttributeList(*unsignedAttrs, flat,
                                             out != nullptr ? &out->UnauthAttrs : nullptr)) {
            return code;
        }
    }
    return 0;
}

DWORD DecodeAttributeStruct(const Der& top, Flat& flat) {
    auto* out = static_cast<CRYPT_ATTRIBUTE*>(flat.Alloc(sizeof(CRYPT_ATTRIBUTE)));
    return DecodeAttribute(top, flat, out);
}

DWORD DecodeAttributesStruct(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x31))
        return code;
    auto* out = static_cast<CRYPT_ATTRIBUTES*>(flat.Alloc(sizeof(CRYPT_ATTRIBUTES)));
    return DecodeAttributeList(top, flat, out);
}

DWORD DecodeOcspSignedResponse(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x30))
        return code;
    std::vector<Der> parts;
    if (DWORD code = ReadChildren(top, parts))
        return code;
    if (parts.size() < 3 || parts.size() > 4 || parts[0].tag != 0x30 || parts[2].tag != 0x03 ||
        parts[2].length == 0 || parts[2].content[0] > 7) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    auto* out = static_cast<OCSP_BASIC_SIGNED_RESPONSE_INFO*>(
        flat.Alloc(sizeof(OCSP_BASIC_SIGNED_RESPONSE_INFO)));
    PutBlob(flat, out != nullptr ? &out->ToBeSigned : nullptr, parts[0].whole,
            parts[0].wholeLength);
    OCSP_SIGNATURE_INFO* info = out != nullptr ? &out->SignatureInfo : nullptr;
    if (DWORD code = DecodeAlgorithmIdentifier(
            parts[1], flat, info != nullptr ? &info->SignatureAlgorithm : nullptr)) {
        return code;
    }
    BYTE* bits = flat.Bytes(parts[2].content + 1, parts[2].length - 1);
    if (info != nullptr) {
        info->Signature.cbData = parts[2].length - 1;
        info->Signature.pbData = bits;
        info->Signature.cUnusedBits = parts[2].content[0];
    }
    if (parts.size() == 4) {
        if (parts[3].tag != 0xA0)
            return CRYPT_E_ASN1_BADTAG;
        Der list;
        if (DWORD code = ReadOnly(parts[3].content, parts[3].length, list))
            return code;
        if (DWORD code = Expect(list, 0x30))
            return code;
        std::vector<Der> certs;
        if (DWORD code = ReadChildren(list, certs))
            return code;
        auto* blobs = static_cast<CRYPT_DER_BLOB*>(
            flat.Alloc(sizeof(CRYPT_DER_BLOB) * std::max<size_t>(certs.size(), 1)));
        for (size_t k = 0; k < certs.size(); ++k) {
            PutBlob(flat, blobs != nullptr ? &blobs[k] : nullptr, certs[k].whole,
                    certs[k].wholeLength);
        }
        if (info != nullptr) {
            info->cCertEncoded = static_cast<DWORD>(certs.size());
            info->rgCertEncoded = certs.empty() ? nullptr : blobs;
        }
    }
    return 0;
}

DWORD DecodeOcspBasicResponse(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x30))
        return code;
    std::vector<Der> parts;
    if (DWORD code = ReadChildren(top, parts))
        return code;
    size_t i = 0;
    DWORD version = 0;
    if (i < parts.size() && parts[i].tag == 0xA0) {
        Der integer;
        if (DWORD code = ReadOnly(parts[i].content, parts[i].length, integer))
            return code;
        if (integer.tag != 0x02 || integer.length != 1)
            return CRYPT_E_ASN1_CORRUPT;
        version = integer.content[0];
        ++i;
    }
    if (i >= parts.size() || (parts[i].tag != 0xA1 && parts[i].tag != 0xA2)) {
        return CRYPT_E_ASN1_BADTAG;
    }
    const Der& responder = parts[i++];
    Der responderValue;
    if (DWORD code = ReadOnly(responder.content, responder.length, responderValue))
        return code;
    if (responder.tag == 0xA1 && responderValue.tag != 0x30)
        return CRYPT_E_ASN1_BADTAG;
    if (responder.tag == 0xA2 && responderValue.tag != 0x04)
        return CRYPT_E_ASN1_BADTAG;
    if (i >= parts.size() || parts[i].tag != 0x18)
        return CRYPT_E_ASN1_BADTAG;
    const Der& producedAt = parts[i++];
    if (i >= parts.size() || parts[i].tag != 0x30)
        return CRYPT_E_ASN1_BADTAG;
    std::vector<Der> entries;
    if (DWORD code = ReadChildren(parts[i++], entries))
        return code;
    if (i < parts.size() && parts[i].tag == 0xA1)
        ++i;
    if (i != parts.size())
        return CRYPT_E_ASN1_CORRUPT;

    auto* out =
        static_cast<OCSP_BASIC_RESPONSE_INFO*>(flat.Alloc(sizeof(OCSP_BASIC_RESPONSE_INFO)));
    if (DWORD code = DecodeTime(producedAt, out != nullptr ? &out->ProducedAt : nullptr)) {
        return code;
    }
    if (responder.tag == 0xA1) {
        PutBlob(flat, out != nullptr ? &out->ByNameResponderId : nullptr, responderValue.whole,
                responderValue.wholeLength);
    } else {
        PutBlob(flat, out != nullptr ? &out->ByKeyResponderId : nullptr, responderValue.content,
                responderValue.length);
    }
    if (out != nullptr) {
        out->dwVersion = version;
        out->dwResponderIdChoice = responder.tag == 0xA1 ? OCSP_BASIC_BY_NAME_RESPONDER_ID
                                                         : OCSP_BASIC_BY_KEY_RESPONDER_ID;
        out->cResponseEntry = static_cast<DWORD>(entries.size());
    }
    return 0;
}

Decoder FindDecoder(LPCSTR type) {
    if (type == PKCS_CONTENT_INFO)
        return DecodeContentInfo;
    if (type == X509_SEQUENCE_OF_ANY)
        return DecodeSequenceOfAny;
    if (type == X509_INTEGER)
        return DecodeInteger;
    if (type == X509_ALGORITHM_IDENTIFIER)
        return DecodeAlgorithm;
    if (type == X509_OCTET_STRING)
        return DecodeOctetString;
    if (type == X509_CHOICE_OF_TIME)
        return DecodeChoiceOfTime;
    if (type == PKCS7_SIGNER_INFO)
        return DecodeSignerInfo;
    if (type == PKCS_ATTRIBUTE)
        return DecodeAttributeStruct;
    if (type == PKCS_ATTRIBUTES)
        return DecodeAttributesStruct;
    if (type == OCSP_BASIC_SIGNED_RESPONSE)
        return DecodeOcspSignedResponse;
    if (type == OCSP_BASIC_RESPONSE)
        return DecodeOcspBasicResponse;
    return nullptr;
}

// Measures, then writes the structure into buffer when it is large enough.
DWORD DecodeInto(LPCSTR type, const BYTE* encoded, DWORD size, void* buffer, DWORD* bufferSize) {
    Decoder decoder = FindDecoder(type);
    if (decoder == nullptr)
        return ERROR_FILE_NOT_FOUND;
    if (encoded == nullptr || size == 0)
        return CRYPT_E_ASN1_EOD;
    Der top;
    if (DWORD code = ReadOnly(encoded, size, top))
        return code;
    Flat measure(nullptr, 0);
    if (DWORD code = decoder(top, measure))
        return code;
    size_t needed = std::max<size_t>(measure.Used(), 1);
    if (needed > 0xFFFFFFFFu)
        return CRYPT_E_ASN1_LARGE;
    DWORD available = *bufferSize;
    *bufferSize = static_cast<DWORD>(needed);
    if (buffer == nullptr)
        return 0;
    if (available < needed)
        return ERROR_MORE_DATA;
    Flat write(static_cast<BYTE*>(buffer), needed);
    return decoder(top, write);
}

bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

// DER writer for the attribute encoders.
void PutLength(std::vector<BYTE>& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<BYTE>(length));
        return;
    }
    BYTE bytes[4];
    int n = 0;
    while (length > 0) {
        bytes[n++] = static_cast<BYTE>(length & 0xFF);
        length >>= 8;
    }
    out.push_back(static_cast<BYTE>(0x80 | n));
    while (n > 0)
        out.push_back(bytes[--n]);
}

void PutElement(std::vector<BYTE>& out, BYTE tag, const std::vector<BYTE>& content) {
    out.push_back(tag);
    PutLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

bool PutOid(std::vector<BYTE>& out, const char* text) {
    if (text == nullptr)
        return false;
    std::vector<unsigned long long> arcs;
    const char* p = text;
    while (true) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned long long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 0xFFFFFFFFull)
                return false;
            ++p;
        }
        arcs.push_back(value);
        if (*p == 0)
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40))
        return false;
    std::vector<BYTE> content;
    auto putArc = [&content](unsigned long long arc) {
        BYTE tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<BYTE>(arc & 0x7F);
            arc >>= 7;
        } while (arc > 0);
        while (n > 1)
            content.push_back(static_cast<BYTE>(tmp[--n] | 0x80));
        content.push_back(tmp[0]);
    };
    putArc(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        putArc(arcs[i]);
    PutElement(out, 0x06, content);
    return true;
}

// A SET OF in DER: the encodings sorted as octet strings.
void PutSetOf(std::vector<BYTE>& out, std::vector<std::vector<BYTE>> items) {
    std::sort(items.begin(), items.end());
    std::vector<BYTE> content;
    for (const auto& item : items)
        content.insert(content.end(), item.begin(), item.end());
    PutElement(out, 0x31, content);
}

DWORD EncodeAttribute(const CRYPT_ATTRIBUTE& attribute, std::vector<BYTE>& out) {
    std::vector<BYTE> content;
    if (!PutOid(content, attribute.pszObjId))
        return CRYPT_E_BAD_ENCODE;
    std::vector<std::vector<BYTE>> values;
    for (DWORD i = 0; i < attribute.cValue; ++i) {
        const CRYPT_ATTR_BLOB& value = attribute.rgValue[i];
        if (value.cbData == 0 || value.pbData == nullptr)
            return CRYPT_E_BAD_ENCODE;
        Der check;
        if (ReadOnly(value.pbData, value.cbData, check) != 0)
            return CRYPT_E_BAD_ENCODE;
        values.emplace_back(value.pbData, value.pbData + value.cbData);
    }
    PutSetOf(content, std::move(values));
    PutElement(out, 0x30, content);
    return 0;
}

DWORD Encode(LPCSTR type, const void* info, std::vector<BYTE>& out) {
    if (info == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (type == PKCS_ATTRIBUTE) {
        return EncodeAttribute(*static_cast<const CRYPT_ATTRIBUTE*>(info), out);
    }
    if (type == PKCS_ATTRIBUTES) {
        const auto& attrs = *static_cast<const CRYPT_ATTRIBUTES*>(info);
        std::vector<std::vector<BYTE>> items;
        for (DWORD i = 0; i < attrs.cAttr; ++i) {
            std::vector<BYTE> item;
            if (DWORD code = EncodeAttribute(attrs.rgAttr[i], item))
                return code;
            items.push_back(std::move(item));
        }
        PutSetOf(out, std::move(items));
        return 0;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace

BOOL CryptDecodeObject(DWORD, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded, DWORD,
                       void* pvStructInfo, DWORD* pcbStructInfo) {
    if (pcbStructInfo == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD code = DecodeInto(lpszStructType, pbEncoded, cbEncoded, pvStructInfo, pcbStructInfo);
    if (code != 0)
        return Fail(code);
    return TRUE;
}

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, CRYPT_DECODE_PARA*, void* pvStructInfo,
                         DWORD* pcbStructInfo) {
    if (!(dwFlags & CRYPT_DECODE_ALLOC_FLAG)) {
        return CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags,
                                 pvStructInfo, pcbStructInfo);
    }
    if (pvStructInfo == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *static_cast<void**>(pvStructInfo) = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags,
                           nullptr, &size)) {
        return FALSE;
    }
    void* block = LocalAlloc(LMEM_ZEROINIT, size);
    if (block == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    if (!CryptDecodeObject(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded, dwFlags, block,
                           &size)) {
        DWORD code = GetLastError();
        LocalFree(block);
        return Fail(code);
    }
    *static_cast<void**>(pvStructInfo) = block;
    if (pcbStructInfo != nullptr)
        *pcbStructInfo = size;
    return TRUE;
}

BOOL CryptEncodeObject(DWORD, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded) {
    if (pcbEncoded == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<BYTE> out;
    if (DWORD code = Encode(lpszStructType, pvStructInfo, out))
        return Fail(code);
    DWORD available = *pcbEncoded;
    *pcbEncoded = static_cast<DWORD>(out.size());
    if (pbEncoded == nullptr)
        return TRUE;
    if (available < out.size())
        return Fail(ERROR_MORE_DATA);
    std::memcpy(pbEncoded, out.data(), out.size());
    return TRUE;
}

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                         DWORD dwFlags, CRYPT_ENCODE_PARA*, void* pvEncoded, DWORD* pcbEncoded) {
    if (!(dwFlags & CRYPT_ENCODE_ALLOC_FLAG)) {
        return CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo,
                                 static_cast<BYTE*>(pvEncoded), pcbEncoded);
    }
    if (pvEncoded == nullptr || pcbEncoded == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    *static_cast<BYTE**>(pvEncoded) = nullptr;
    std::vector<BYTE> out;
    if (DWORD code = Encode(lpszStructType, pvStructInfo, out))
        return Fail(code);
    auto* block = static_cast<BYTE*>(LocalAlloc(0, out.size()));
    if (block == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(block, out.data(), out.size());
    *static_cast<BYTE**>(pvEncoded) = block;
    *pcbEncoded = static_cast<DWORD>(out.size());
    return TRUE;
}

// The decoding message: the bytes fed so far and, once final, the parsed SignedData.
struct KV_CRYPTMSG {
    DWORD flags = 0;
    std::vector<BYTE> bytes;
    bool decoded = false;
    std::vector<BYTE> content;
    std::vector<Der> certificates;  // point into bytes
    std::vector<Der> signers;
};

namespace {

DWORD ParseSignedMessage(KV_CRYPTMSG& msg) {
    Der contentInfo;
    if (DWORD code =
            ReadOnly(msg.bytes.data(), static_cast<DWORD>(msg.bytes.size()), contentInfo)) {
        return code;
    }
    std::vector<Der> outer;
    if (contentInfo.tag != 0x30 || ReadChildren(contentInfo, outer) != 0 || outer.size() != 2 ||
        outer[1].tag != 0xA0) {
        return CRYPT_E_BAD_MSG;
    }
    std::string type;
    if (!OidText(outer[0], type) || type != "1.2.840.113549.1.7.2") {
        return CRYPT_E_INVALID_MSG_TYPE;
    }
    Der signedData;
    std::vector<Der> parts;
    if (ReadOnly(outer[1].content, outer[1].length, signedData) != 0 || signedData.tag != 0x30 ||
        ReadChildren(signedData, parts) != 0 || parts.size() < 4 || parts[0].tag != 0x02 ||
        parts[1].tag != 0x31 || parts[2].tag != 0x30) {
        return CRYPT_E_BAD_MSG;
    }
    std::vector<Der> encap;
    if (ReadChildren(parts[2], encap) != 0 || encap.empty() || encap[0].tag != 0x06 ||
        encap.size() > 2) {
        return CRYPT_E_BAD_MSG;
    }
    bool attached = encap.size() == 2;
    if (attached) {
        Der octets;
        if (encap[1].tag != 0xA0 || ReadOnly(encap[1].content, encap[1].length, octets) != 0 ||
            octets.tag != 0x04) {
            return CRYPT_E_BAD_MSG;
        }
        msg.content.assign(octets.content, octets.content + octets.length);
    }
    if (!attached && !(msg.flags & CMSG_DETACHED_FLAG))
        return CRYPT_E_BAD_MSG;
    size_t i = 3;
    if (i < parts.size() && parts[i].tag == 0xA0) {
        if (ReadChildren(parts[i], msg.certificates) != 0)
            return CRYPT_E_BAD_MSG;
        ++i;
    }
    if (i < parts.size() && parts[i].tag == 0xA1)
        ++i;
    if (i + 1 != parts.size() || parts[i].tag != 0x31)
        return CRYPT_E_BAD_MSG;
    if (ReadChildren(parts[i], msg.signers) != 0)
        return CRYPT_E_BAD_MSG;
    for (const Der& signer : msg.signers) {
        Flat measure(nullptr, 0);
        if (DecodeSignerInfo(signer, measure) != 0)
            return CRYPT_E_BAD_MSG;
    }
    return 0;
}

BOOL PutParam(const BYTE* data, size_t size, void* out, DWORD* outSize) {
    DWORD available = *outSize;
    *outSize = static_cast<DWORD>(size);
    if (out == nullptr)
        return TRUE;
    if (available < size)
        return Fail(ERROR_MORE_DATA);
    if (size > 0)
        std::memcpy(out, data, size);
    return TRUE;
}

BOOL PutDword(DWORD value, void* out, DWORD* outSize) {
    return PutParam(reinterpret_cast<const BYTE*>(&value), sizeof(value), out, outSize);
}

}  // namespace

HCRYPTMSG CryptMsgOpenToDecode(DWORD, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY, CERT_INFO*,
                               CMSG_STREAM_INFO* pStreamInfo) {
    if (pStreamInfo != nullptr || (dwMsgType != 0 && dwMsgType != CMSG_SIGNED)) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    auto* msg = new (std::nothrow) KV_CRYPTMSG;
    if (msg == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    msg->flags = dwFlags;
    return msg;
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
    if (hCryptMsg == nullptr || (pbData == nullptr && cbData != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (hCryptMsg->decoded)
        return Fail(CRYPT_E_MSG_ERROR);
    if (cbData > 0)
        hCryptMsg->bytes.insert(hCryptMsg->bytes.end(), pbData, pbData + cbData);
    if (!fFinal)
        return TRUE;
    if (DWORD code = ParseSignedMessage(*hCryptMsg)) {
        hCryptMsg->certificates.clear();
        hCryptMsg->signers.clear();
        hCryptMsg->content.clear();
        return Fail(code);
    }
    hCryptMsg->decoded = true;
    return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData,
                      DWORD* pcbData) {
    if (hCryptMsg == nullptr || pcbData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (!hCryptMsg->decoded)
        return Fail(CRYPT_E_MSG_ERROR);
    const KV_CRYPTMSG& msg = *hCryptMsg;
    switch (dwParamType) {
        case CMSG_TYPE_PARAM:
            return PutDword(CMSG_SIGNED, pvData, pcbData);
        case CMSG_CONTENT_PARAM:
            return PutParam(msg.content.data(), msg.content.size(), pvData, pcbData);
        case CMSG_SIGNER_COUNT_PARAM:
            return PutDword(static_cast<DWORD>(msg.signers.size()), pvData, pcbData);
        case CMSG_CERT_COUNT_PARAM:
            return PutDword(static_cast<DWORD>(msg.certificates.size()), pvData, pcbData);
        case CMSG_CERT_PARAM:
            if (dwIndex >= msg.certificates.size())
                return Fail(CRYPT_E_INVALID_INDEX);
            return PutParam(msg.certificates[dwIndex].whole, msg.certificates[dwIndex].wholeLength,
                            pvData, pcbData);
        case CMSG_SIGNER_INFO_PARAM: {
            if (dwIndex >= msg.signers.size())
                return Fail(CRYPT_E_INVALID_INDEX);
            const Der& signer = msg.signers[dwIndex];
            return CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, PKCS7_SIGNER_INFO,
                                     signer.whole, signer.wholeLength, 0, pvData, pcbData);
        }
        default:
            return Fail(CRYPT_E_INVALID_INDEX);
    }
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
    delete hCryptMsg;
    return TRUE;
}
