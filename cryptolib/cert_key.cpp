// SPDX-License-Identifier: GPL-3.0-or-later
// The key algorithm of a plain DER certificate. Every check here is at least as strict as
// d2i_X509's, so that a certificate this accepts is one d2i_X509 accepts too; whatever is
// unusual goes to d2i_X509 instead.
#include "cryptolib/cert_key.h"

#include "platform/der_reader.h"

namespace kvcrypto {
namespace {

using kv::platform::der::DecimalDigits;
using kv::platform::der::Element;

constexpr size_t kMaxPlainCertificate = 64 * 1024;

// The elements of one constructed element's content, in turn.
class Children {
public:
    explicit Children(const Element& parent) : m_data(parent.content), m_size(parent.length) {}
    // The next element, in its shortest encoding.
    bool Next(Element& out) {
        if (!kv::platform::der::Read(m_data, m_size, m_pos, out))
            return false;
        const size_t header = static_cast<size_t>(out.content - out.start);
        size_t shortest = 2;
        for (size_t n = out.length; out.length >= 0x80 && n > 0; n >>= 8)
            ++shortest;
        return header == shortest;
    }
    bool Next(Element& out, BYTE tag) { return Next(out) && out.tag == tag; }
    bool AtEnd() const { return m_pos == m_size; }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

bool IsOid(const Element& e, std::string* text = nullptr) {
    std::string dotted;
    if (e.tag != 0x06 || !kv::platform::der::OidText(e.content, e.length, dotted))
        return false;
    if (text != nullptr)
        *text = std::move(dotted);
    return true;
}

// A positive INTEGER in its shortest form.
bool IsPlainInteger(const Element& e) {
    if (e.tag != 0x02 || e.length == 0 || e.length > 64 || e.content[0] >= 0x80)
        return false;
    return e.length == 1 || e.content[0] != 0 || e.content[1] >= 0x80;
}

bool IsBitString(const Element& e) {
    if (e.tag != 0x03 || e.length == 0 || e.content[0] > 7)
        return false;
    return e.length > 1 || e.content[0] == 0;
}

// AlgorithmIdentifier: an identifier, then nothing, NULL, an identifier or a sequence.
bool IsAlgorithm(const Element& e, std::string* oid = nullptr) {
    if (e.tag != 0x30)
        return false;
    Children c(e);
    Element id, params;
    if (!c.Next(id) || !IsOid(id, oid))
        return false;
    if (c.AtEnd())
        return true;
    if (!c.Next(params) || !c.AtEnd())
        return false;
    return (params.tag == 0x05 && params.length == 0) || IsOid(params) || params.tag == 0x30;
}

// UTF-8 of Unicode scalar values in the shortest form, without noncharacters.
bool IsUtf8Text(const BYTE* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const BYTE b = p[i];
        size_t extra = 0;
        unsigned long value = 0;
        if (b < 0x80) {
            ++i;
            continue;
        }
        if ((b & 0xE0) == 0xC0) {
            extra = 1;
            value = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            value = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            value = b & 0x07;
        } else {
            return false;
        }
        if (n - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        static const unsigned long kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (value < kLeast[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
            (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE)
            return false;
        i += extra + 1;
    }
    return true;
}

// An attribute value of a Name in one of the usual string types, its text convertible.
bool IsNameString(const Element& e) {
    switch (e.tag) {
        case 0x0C:  // UTF8String
            return IsUtf8Text(e.content, e.length);
        case 0x12:  // NumericString
        case 0x13:  // PrintableString
        case 0x14:  // TeletexString
        case 0x16:  // IA5String
            return true;
        case 0x1E:  // BMPString: whole units, no surrogates
            if (e.length % 2 != 0)
                return false;
            for (size_t i = 0; i < e.length; i += 2) {
                if (e.content[i] >= 0xD8 && e.content[i] <= 0xDF)
                    return false;
            }
            return true;
        default:
            return false;
    }
}

// Name: a sequence of non-empty sets of (identifier, string) pairs.
bool IsName(const Element& e) {
    if (e.tag != 0x30)
        return false;
    Children rdns(e);
    while (!rdns.AtEnd()) {
        Element rdn;
        if (!rdns.Next(rdn, 0x31) || rdn.length == 0)
            return false;
        Children attributes(rdn);
        while (!attributes.AtEnd()) {
            Element attribute, type, value;
            if (!attributes.Next(attribute, 0x30))
                return false;
            Children parts(attribute);
            if (!parts.Next(type) || !IsOid(type) || !parts.Next(value) || !IsNameString(value) ||
                !parts.AtEnd())
                return false;
        }
    }
    return true;
}

// UTCTime YYMMDDHHMMSSZ or GeneralizedTime YYYYMMDDHHMMSSZ, every field in range.
bool IsTime(const Element& e) {
    size_t digits;
    if (e.tag == 0x17 && e.length == 13)
        digits = 2;
    else if (e.tag == 0x18 && e.length == 15)
        digits = 4;
    else
        return false;
    const BYTE* p = e.content;
    unsigned year, month, day, hour, minute, second;
    if (!DecimalDigits(p, digits, year) || !DecimalDigits(p + digits, 2, month) ||
        !DecimalDigits(p + digits + 2, 2, day) || !DecimalDigits(p + digits + 4, 2, hour) ||
        !DecimalDigits(p + digits + 6, 2, minute) || !DecimalDigits(p + digits + 8, 2, second) ||
        p[digits + 10] != 'Z')
        return false;
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
           second <= 59;
}

// [3] { SEQUENCE OF { identifier, BOOLEAN 00 or FF (optional), OCTET STRING } }
bool IsExtensions(const Element& e) {
    Children outer(e);
    Element list;
    if (!outer.Next(list, 0x30) || !outer.AtEnd())
        return false;
    Children extensions(list);
    while (!extensions.AtEnd()) {
        Element extension, id, next;
        if (!extensions.Next(extension, 0x30))
            return false;
        Children parts(extension);
        if (!parts.Next(id) || !IsOid(id) || !parts.Next(next))
            return false;
        if (next.tag == 0x01) {
            if (next.length != 1 || (next.content[0] != 0x00 && next.content[0] != 0xFF) ||
                !parts.Next(next))
                return false;
        }
        if (next.tag != 0x04 || !parts.AtEnd())
            return false;
    }
    return true;
}

bool IsTbs(const Element& tbs, std::string& keyOid) {
    Children c(tbs);
    Element e;
    if (!c.Next(e))
        return false;
    int version = 0;  // v1 when the field is absent
    if (e.tag == 0xA0) {
        Children v(e);
        Element number;
        // An explicit v1 is not DER; v2 and v3 only.
        if (!v.Next(number, 0x02) || !v.AtEnd() || number.length != 1 || number.content[0] < 1 ||
            number.content[0] > 2)
            return false;
        version = number.content[0];
        if (!c.Next(e))
            return false;
    }
    Element signature, issuer, validity, subject, spki;
    if (!IsPlainInteger(e) || !c.Next(signature) || !IsAlgorithm(signature) || !c.Next(issuer) ||
        !IsName(issuer) || !c.Next(validity, 0x30) || !c.Next(subject) || !IsName(subject) ||
        !c.Next(spki, 0x30))
        return false;
    Children times(validity);
    Element from, to;
    if (!times.Next(from) || !IsTime(from) || !times.Next(to) || !IsTime(to) || !times.AtEnd())
        return false;
    Children key(spki);
    Element algorithm, bits;
    if (!key.Next(algorithm) || !IsAlgorithm(algorithm, &keyOid) || !key.Next(bits) ||
        !IsBitString(bits) || !key.AtEnd())
        return false;
    // Unique identifiers from v2 on, extensions in v3 only, each at most once and in order.
    BYTE last = 0;
    while (!c.AtEnd()) {
        if (!c.Next(e) || e.tag <= last)
            return false;
        last = e.tag;
        if ((e.tag == 0x81 || e.tag == 0x82) && version >= 1) {
            if (!IsBitString(Element{0x03, e.start, e.size, e.content, e.length}))
                return false;
        } else if (e.tag != 0xA3 || version != 2 || !IsExtensions(e)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool PlainCertificateKeyOid(const BYTE* der, size_t size, std::string& oid) {
    oid.clear();
    if (der == nullptr || size == 0 || size > kMaxPlainCertificate)
        return false;
    Element whole{0x30, der, size, der, size};
    Children top(whole);
    Element certificate;
    if (!top.Next(certificate, 0x30) || !top.AtEnd())
        return false;
    Children parts(certificate);
    Element tbs, algorithm, signature;
    std::string keyOid;
    if (!parts.Next(tbs, 0x30) || !IsTbs(tbs, keyOid) || !parts.Next(algorithm) ||
        !IsAlgorithm(algorithm) || !parts.Next(signature) || !IsBitString(signature) ||
        !parts.AtEnd())
        return false;
    oid = std::move(keyOid);
    return true;
}

}  // namespace kvcrypto
