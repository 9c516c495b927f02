// SPDX-License-Identifier: GPL-3.0-or-later
// DER certificates into CERT_INFO.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "platform/cert_context.h"
#include "platform/der_reader.h"

namespace kv::platform {

namespace {

using der::Element;

// Accepts only times that der::ReadTime reports as Ok. Any other status makes the caller reject
// the whole certificate.
bool ParseTime(const Element& e, FILETIME& out) {
    return der::ReadTime(e.tag, e.content, e.length, out) == der::TimeStatus::Ok;
}

// Turns DER elements into CryptoAPI structures. OID texts and extensions are appended to the
// CertData given at construction, and the blobs point into whatever buffer the elements were read
// from.
class Parser {
public:
    explicit Parser(CertData& d) : d_(d) {}

    // Reads an AlgorithmIdentifier: a SEQUENCE of an OID and optional parameters, with nothing
    // after them. The parameters blob spans the whole parameter element, tag and length included,
    // so NULL parameters give the two bytes 05 00. Absent parameters give an empty blob.
    bool Algorithm(const Element& e, CRYPT_ALGORITHM_IDENTIFIER& out) {
        if (e.tag != 0x30)
            return false;
        size_t pos = 0;
        Element oid;
        if (!der::Read(e.content, e.length, pos, oid) || oid.tag != 0x06)
            return false;
        if (!Oid(oid, out.pszObjId))
            return false;
        out.Parameters = {};
        if (pos < e.length) {
            Element params;
            if (!der::Read(e.content, e.length, pos, params) || pos != e.length)
                return false;
            out.Parameters = Blob(params.start, params.size);
        }
        return true;
    }

    // Converts the encoded OID to dotted text, keeps the string in d_.oids and points out at its
    // characters.
    bool Oid(const Element& e, LPSTR& out) {
        std::string text;
        if (!der::OidText(e.content, e.length, text))
            return false;
        d_.oids.push_back(std::move(text));
        out = d_.oids.back().data();
        return true;
    }

    // A zero length gives a null pointer, so an empty blob never points at data.
    static CRYPT_INTEGER_BLOB Blob(const BYTE* p, size_t n) {
        return CRYPT_INTEGER_BLOB{static_cast<DWORD>(n), n == 0 ? nullptr : const_cast<BYTE*>(p)};
    }

    // The first content byte of a BIT STRING counts the unused bits in the last byte and must be
    // 0..7, and an empty string must have it 0. Content 03 F8 gives cUnusedBits 3 and one data
    // byte; content 00 gives cbData 0 and a null pointer.
    static bool Bits(const Element& e, CRYPT_BIT_BLOB& out) {
        if (e.length == 0 || e.content[0] > 7 || (e.length == 1 && e.content[0] != 0))
            return false;
        out.cUnusedBits = e.content[0];
        out.cbData = static_cast<DWORD>(e.length - 1);
        out.pbData = e.length > 1 ? const_cast<BYTE*>(e.content + 1) : nullptr;
        return true;
    }

    // wrapper is the [3] element and must hold exactly one SEQUENCE. Each item in it must be
    // SEQUENCE { OID, optional BOOLEAN, OCTET STRING } with nothing after.
    bool Extensions(const Element& wrapper) {
        size_t pos = 0;
        Element seq;
        if (!der::Read(wrapper.content, wrapper.length, pos, seq) || seq.tag != 0x30 ||
            pos != wrapper.length)
            return false;
        pos = 0;
        while (pos < seq.length) {
            Element ext;
            if (!der::Read(seq.content, seq.length, pos, ext) || ext.tag != 0x30)
                return false;
            size_t p = 0;
            Element oid, next;
            // Zero-initialising leaves fCritical FALSE when the BOOLEAN is absent.
            CERT_EXTENSION out{};
            if (!der::Read(ext.content, ext.length, p, oid) || oid.tag != 0x06)
                return false;
            if (!Oid(oid, out.pszObjId))
                return false;
            if (!der::Read(ext.content, ext.length, p, next))
                return false;
            if (next.tag == 0x01) {
                if (next.length != 1)
                    return false;
                out.fCritical = next.content[0] != 0;
                if (!der::Read(ext.content, ext.length, p, next))
                    return false;
            }
            if (next.tag != 0x04 || p != ext.length)
                return false;
            // Value points at the OCTET STRING's content only, without its tag and length.
            out.Value = Blob(next.content, next.length);
            d_.extensions.push_back(out);
        }
        return true;
    }

private:
    CertData& d_;
};

}  // namespace

// out must have room for 20 bytes, the SHA-1 digest length.
void Sha1(const BYTE* data, size_t size, BYTE out[20]) {
    unsigned int length = 20;
    EVP_Digest(data, size, out, &length, EVP_sha1(), nullptr);
}

// Copies the input into encoded first and reads only from that copy, so every pointer stored in
// info refers to memory owned by the returned CertData. out is set only on success; after the
// empty-input check, every failure is CRYPT_E_ASN1_CORRUPT.
DWORD ParseCertificate(const BYTE* der, size_t size, std::unique_ptr<CertData>& out) {
    if (der == nullptr || size == 0)
        return CRYPT_E_ASN1_EOD;
    auto d = std::make_unique<CertData>();
    d->encoded.assign(der, der + size);
    const BYTE* b = d->encoded.data();
    CERT_INFO& info = d->info;
    Parser parser(*d);

    size_t pos = 0;
    Element cert, tbs, sigAlg, sig;
    // The outer SEQUENCE must span the input exactly, so trailing bytes are rejected.
    if (!der::Read(b, size, pos, cert) || cert.tag != 0x30 || pos != size)
        return CRYPT_E_ASN1_CORRUPT;
    pos = 0;
    if (!der::Read(cert.content, cert.length, pos, tbs) || tbs.tag != 0x30 ||
        !der::Read(cert.content, cert.length, pos, sigAlg) || sigAlg.tag != 0x30 ||
        !der::Read(cert.content, cert.length, pos, sig) || sig.tag != 0x03 || pos != cert.length)
        return CRYPT_E_ASN1_CORRUPT;

    const BYTE* t = tbs.content;
    size_t n = tbs.length;
    pos = 0;
    Element e;
    if (!der::Read(t, n, pos, e))
        return CRYPT_E_ASN1_CORRUPT;
    // The version [0] is optional, and absent means CERT_V1. When present it must be a single-byte
    // INTEGER 0..2, which are the values of CERT_V1..CERT_V3.
    info.dwVersion = CERT_V1;
    if (e.tag == 0xA0) {
        size_t vp = 0;
        Element v;
        if (!der::Read(e.content, e.length, vp, v) || v.tag != 0x02 || v.length != 1 ||
            vp != e.length || v.content[0] > 2)
            return CRYPT_E_ASN1_CORRUPT;
        info.dwVersion = v.content[0];
        if (!der::Read(t, n, pos, e))
            return CRYPT_E_ASN1_CORRUPT;
    }
    if (e.tag != 0x02 || e.length == 0)
        return CRYPT_E_ASN1_CORRUPT;
    // CERT_INFO keeps serials least significant byte first, hence the reversed copy: encoded 01 02
    // becomes 02 01.
    d->serial.assign(e.content, e.content + e.length);
    std::reverse(d->serial.begin(), d->serial.end());
    info.SerialNumber = Parser::Blob(d->serial.data(), d->serial.size());

    Element alg, issuer, validity, subject, spki;
    if (!der::Read(t, n, pos, alg) || !parser.Algorithm(alg, info.SignatureAlgorithm))
        return CRYPT_E_ASN1_CORRUPT;
    if (!der::Read(t, n, pos, issuer) || issuer.tag != 0x30)
        return CRYPT_E_ASN1_CORRUPT;
    // The Issuer and Subject blobs span the whole Name SEQUENCE including tag and length, the form
    // CertNameToStr reads.
    info.Issuer = Parser::Blob(issuer.start, issuer.size);
    if (!der::Read(t, n, pos, validity) || validity.tag != 0x30)
        return CRYPT_E_ASN1_CORRUPT;
    {
        size_t vp = 0;
        Element from, to;
        if (!der::Read(validity.content, validity.length, vp, from) ||
            !der::Read(validity.content, validity.length, vp, to) || vp != validity.length ||
            !ParseTime(from, info.NotBefore) || !ParseTime(to, info.NotAfter))
            return CRYPT_E_ASN1_CORRUPT;
    }
    if (!der::Read(t, n, pos, subject) || subject.tag != 0x30)
        return CRYPT_E_ASN1_CORRUPT;
    info.Subject = Parser::Blob(subject.start, subject.size);
    if (!der::Read(t, n, pos, spki) || spki.tag != 0x30)
        return CRYPT_E_ASN1_CORRUPT;
    // The key info is kept as an offset from the start of encoded plus a size, not as a pointer.
    d->spkiOffset = static_cast<size_t>(spki.start - b);
    d->spkiSize = spki.size;
    {
        size_t kp = 0;
        Element kalg, key;
        if (!der::Read(spki.content, spki.length, kp, kalg) ||
            !parser.Algorithm(kalg, info.SubjectPublicKeyInfo.Algorithm) ||
            !der::Read(spki.content, spki.length, kp, key) || key.tag != 0x03 ||
            kp != spki.length || !Parser::Bits(key, info.SubjectPublicKeyInfo.PublicKey))
            return CRYPT_E_ASN1_CORRUPT;
    }
    // The optional fields after the key are issuerUniqueID [1], subjectUniqueID [2] and extensions
    // [3], each accepted in primitive or constructed tag form. The order must strictly increase,
    // so a repeat fails, and so does [3] before [1] (last is 3, then order 1 <= 3).
    int last = 0;
    while (pos < n) {
        if (!der::Read(t, n, pos, e))
            return CRYPT_E_ASN1_CORRUPT;
        int order = e.tag == 0x81   ? 1
                    : e.tag == 0xA1 ? 1
                    : e.tag == 0x82 ? 2
                    : e.tag == 0xA2 ? 2
                    : e.tag == 0xA3 ? 3
                                    : 0;
        if (order == 0 || order <= last)
            return CRYPT_E_ASN1_CORRUPT;
        last = order;
        if (order == 1 && !Parser::Bits(e, info.IssuerUniqueId))
            return CRYPT_E_ASN1_CORRUPT;
        if (order == 2 && !Parser::Bits(e, info.SubjectUniqueId))
            return CRYPT_E_ASN1_CORRUPT;
        if (order == 3 && !parser.Extensions(e))
            return CRYPT_E_ASN1_CORRUPT;
    }
    // The outer algorithm and signature are read only to validate them; the outer algorithm's OID
    // text still goes into oids.
    CRYPT_ALGORITHM_IDENTIFIER outer{};
    CRYPT_BIT_BLOB signature{};
    if (!parser.Algorithm(sigAlg, outer) || !Parser::Bits(sig, signature))
        return CRYPT_E_ASN1_CORRUPT;
    // Set only after every extension has been pushed, so rgExtension points at the vector's final
    // storage.
    info.cExtension = static_cast<DWORD>(d->extensions.size());
    info.rgExtension = d->extensions.empty() ? nullptr : d->extensions.data();
    out = std::move(d);
    return 0;
}

// The build stops if ContextImpl loses standard layout; only for such types does the language
// define offsetof and the conversion between a pointer to an object and to its first member.
static_assert(std::is_standard_layout_v<ContextImpl>);

// Takes ownership of the data. The context's encoded pointer and pCertInfo point into it, and
// hCertStore stays null until Attach ties the context to a store.
ContextImpl* NewContext(std::unique_ptr<CertData> data) {
    auto* impl = new ContextImpl{};
    impl->data = data.release();
    impl->ctx.dwCertEncodingType = X509_ASN_ENCODING;
    impl->ctx.pbCertEncoded = impl->data->encoded.data();
    impl->ctx.cbCertEncoded = static_cast<DWORD>(impl->data->encoded.size());
    impl->ctx.pCertInfo = &impl->data->info;
    impl->ctx.hCertStore = nullptr;
    return impl;
}

}  // namespace kv::platform
