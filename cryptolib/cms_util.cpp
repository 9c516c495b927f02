// SPDX-License-Identifier: GPL-3.0-or-later
#include <openssl/err.h>
#include <openssl/objects.h>

#include "cryptolib/cms.h"
#include "cryptolib/der.h"
#include "cryptolib/ossl.h"

namespace kvcrypto {
namespace {

// Turns a dotted OID into a NID. An OID with no entry in OpenSSL's table, or one that does not
// parse, gives NID_undef.
int NidOf(const char* oid) {
    AsnObjPtr obj(OBJ_txt2obj(oid, 1));
    return obj ? OBJ_obj2nid(obj.get()) : NID_undef;
}

// Searches from the start (lastpos -1). A bad OID and a missing attribute both give false, and the
// error queue is cleared either way, so a failed lookup leaves no stale error behind.
template <typename Getter>
bool FindAttr(CMS_SignerInfo* si, const char* oid, Getter find) {
    AsnObjPtr obj(OBJ_txt2obj(oid, 1));
    bool found = obj && find(si, obj.get()) >= 0;
    ERR_clear_error();
    return found;
}

// Opens the current user's existing system store read-only. A store that cannot be opened gives an
// empty list rather than an error, and certificates that do not decode are skipped.
std::vector<X509Ptr> StoreCerts(const wchar_t* name) {
    std::vector<X509Ptr> out;
    HCERTSTORE store = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, 0, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
        name);
    if (!store) {
        return out;
    }
    PCCERT_CONTEXT ctx = nullptr;
    // Each call to CertEnumCertificatesInStore frees the previous context and returns null at the
    // end, so no context is left to free after the loop.
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        if (X509Ptr cert = X509FromDer(ctx->pbCertEncoded, ctx->cbCertEncoded)) {
            out.push_back(std::move(cert));
        }
    }
    CertCloseStore(store, 0);
    return out;
}

}  // namespace

bool HasSignedAttr(CMS_SignerInfo* si, const char* oid) {
    return FindAttr(si, oid, [](CMS_SignerInfo* s, ASN1_OBJECT* o) {
        return CMS_signed_get_attr_by_OBJ(s, o, -1);
    });
}

bool HasUnsignedAttr(CMS_SignerInfo* si, const char* oid) {
    return FindAttr(si, oid, [](CMS_SignerInfo* s, ASN1_OBJECT* o) {
        return CMS_unsigned_get_attr_by_OBJ(s, o, -1);
    });
}

// A message that is not SignedData, or one with zero or several signers, gives
// kCryptInvalidMsgType. The returned signer belongs to cms and lives only as long as cms does.
CMS_SignerInfo* SoleSigner(CMS_ContentInfo* cms, DWORD* code) {
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        *code = kCryptInvalidMsgType;
        return nullptr;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    if (!infos || sk_CMS_SignerInfo_num(infos) != 1) {
        *code = kCryptInvalidMsgType;
        return nullptr;
    }
    *code = 0;
    return sk_CMS_SignerInfo_value(infos, 0);
}

// When the signer check fails, the decoded message is freed here: null is returned, *si stays
// null, and SoleSigner's code is kept.
CmsPtr SoleSignerMessage(const BYTE* der, DWORD size, CMS_SignerInfo** si, DWORD* code) {
    *si = nullptr;
    CmsPtr cms = CmsFromDer(der, size);
    if (!cms) {
        *code = kCryptBadEncode;
        return nullptr;
    }
    *si = SoleSigner(cms.get(), code);
    if (!*si) {
        return nullptr;
    }
    return cms;
}

namespace {

// Whether the certificate's serial number (DER) may be the one the signer names: a cheap look
// before the certificate is decoded; true when the signer names it by key identifier.
bool SerialMayMatch(const Bytes& data, const der::Element& certificate, CMS_SignerInfo* si) {
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // With no serial to compare, every certificate stays a candidate.
    if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1 || serial == nullptr)
        return true;
    // Any layout this cannot read also answers true, which leaves the decision to the full
    // comparison.
    auto parts = der::Children(data, certificate);
    if (!parts || parts->empty())
        return true;
    // Walks the fields of the certificate's first child. The first field not tagged [0] is taken
    // as the serial, and only that field is compared. A mismatch gives false; a field that does
    // not decode as an INTEGER gives true.
    auto fields = der::Children(data, (*parts)[0]);
    if (!fields)
        return true;
    for (const der::Element& field : *fields) {
        if (field.tag == 0xA0)
            continue;  // the version
        const unsigned char* p = data.data() + field.start;
        ASN1_INTEGER* number =
            d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(field.end() - field.start));
        const bool same = number != nullptr && ASN1_INTEGER_cmp(number, serial) == 0;
        ASN1_INTEGER_free(number);
        ERR_clear_error();
        return same || number == nullptr;
    }
    return true;
}

// The SignedData decoded without its certificates, then given back those that name a signer;
// null when the message is not laid out plainly enough for that (the caller decodes it whole).
// OpenSSL keeps each decoded certificate whole, its public key included, at kilobytes apiece,
// so a message carrying tens of thousands of certificates would take hundreds of megabytes; here
// each one is decoded alone and let go unless it names a signer.
CmsPtr WithSignerCertificates(const BYTE* bytes, DWORD size) {
    // The input is copied once, so the der::Element offsets index this buffer.
    const Bytes data(bytes, bytes + size);
    auto info = der::Read(data, 0, data.size());
    auto top = info ? der::Children(data, *info) : std::nullopt;
    // Expects ContentInfo { type, [0] content }: exactly two children, the second tagged [0] and
    // holding a single element, the SignedData.
    if (!top || top->size() != 2 || (*top)[1].tag != 0xA0)
        return nullptr;
    auto wrapped = der::Children(data, (*top)[1]);
    if (!wrapped || wrapped->size() != 1)
        return nullptr;
    auto parts = der::Children(data, (*wrapped)[0]);
    if (!parts)
        return nullptr;
    Bytes signedData;
    std::optional<der::Element> certificates;
    // Only the first [0] child is taken as the certificate set. Every other child is copied into
    // signedData unchanged and in order.
    for (const der::Element& part : *parts) {
        if (part.tag == 0xA0 && !certificates) {
            certificates = part;
            continue;
        }
        const Bytes whole = part.whole(data);
        signedData.insert(signedData.end(), whole.begin(), whole.end());
    }
    if (!certificates)
        return nullptr;
    auto embedded = der::Children(data, *certificates);
    if (!embedded)
        return nullptr;
    // The bare message wraps the copied children in the SignedData's own tag, the [0] wrapper and
    // the outer tag, reusing the original content-type element.
    const Bytes bare = der::Tlv(
        info->tag,
        der::Cat({(*top)[0].whole(data), der::Tlv(0xA0, der::Tlv((*wrapped)[0].tag, signedData))}));
    CmsPtr cms = CmsFromDer(bare.data(), bare.size());
    STACK_OF(CMS_SignerInfo)* signers = cms ? CMS_get0_SignerInfos(cms.get()) : nullptr;
    if (signers == nullptr)
        return nullptr;
    for (const der::Element& certificate : *embedded) {
        // Another choice than a certificate: decoded with the whole message, as before.
        if (certificate.tag != 0x30)
            return nullptr;
        // candidate is true when any signer may name this certificate. A false answer drops the
        // certificate without the full CMS_SignerInfo_cert_cmp.
        bool candidate = false;
        for (int i = 0; i < sk_CMS_SignerInfo_num(signers) && !candidate; ++i)
            candidate = SerialMayMatch(data, certificate, sk_CMS_SignerInfo_value(signers, i));
        // A certificate that does not decode fails the whole message, as before.
        X509Ptr x509 =
            X509FromDer(data.data() + certificate.start, certificate.end() - certificate.start);
        if (!x509)
            return nullptr;
        if (!candidate)
            continue;
        bool names = false;
        for (int i = 0; i < sk_CMS_SignerInfo_num(signers) && !names; ++i)
            names = CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(signers, i), x509.get()) == 0;
        // CMS_add0_cert takes ownership only on success, so x509 lets go only then. A certificate
        // that is not kept is freed when x509 leaves scope.
        if (names && CMS_add0_cert(cms.get(), x509.get()) == 1)
            x509.release();
    }
    // Errors left by failed serial decodes and comparisons are cleared before the message is
    // handed back.
    ERR_clear_error();
    return cms;
}

}  // namespace

// The engine load is tried on every call, but its failure stops only Engine::Needed callers. When
// the trimmed decode succeeds, its signer result is final; only when it returns null is the
// message decoded whole.
DWORD OpenSoleSigner(const BYTE* der, DWORD size, Engine engine, CmsPtr& cms, CMS_SignerInfo*& si,
                     bool signerCertificates) {
    if (!EnsureGost() && engine == Engine::Needed) {
        return kNteProviderDllFail;
    }
    DWORD code = 0;
    if (signerCertificates) {
        cms = WithSignerCertificates(der, size);
        if (cms) {
            si = SoleSigner(cms.get(), &code);
            // A message with other than one signer is freed, so cms is null and the code says why.
            if (si == nullptr)
                cms.reset();
            return cms ? 0 : code;
        }
    }
    cms = SoleSignerMessage(der, size, &si, &code);
    return cms ? 0 : code;
}

// Embedded certificates are tried first, then the current user's MY store. CMS_get1_certs returns
// its own references, so the match is up-ref'd before that stack is freed.
X509Ptr FindSignerCert(CMS_ContentInfo* cms, CMS_SignerInfo* si) {
    X509StackPtr certs(CMS_get1_certs(cms));
    for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
        X509* c = sk_X509_value(certs.get(), i);
        if (CMS_SignerInfo_cert_cmp(si, c) == 0) {
            X509_up_ref(c);
            return X509Ptr(c);
        }
    }
    for (X509Ptr& c : StoreCerts(L"MY")) {
        if (CMS_SignerInfo_cert_cmp(si, c.get()) == 0) {
            // The matching store certificate is moved out; the others are freed with the vector.
            return std::move(c);
        }
    }
    ERR_clear_error();
    return nullptr;
}

// Roots come before intermediates in the list; a false flag skips that store.
std::vector<X509Ptr> TrustedCerts(bool roots, bool intermediates) {
    std::vector<X509Ptr> out;
    if (roots) {
        out = StoreCerts(L"ROOT");
    }
    if (intermediates) {
        for (X509Ptr& c : StoreCerts(L"CA")) {
            out.push_back(std::move(c));
        }
    }
    return out;
}

// Compares the signature algorithm's NID with built-in NIDs and with the NIDs of dotted OIDs,
// which are looked up once, on the first call. RSA matches both rsaEncryption and
// sha256WithRSAEncryption. A missing algorithm, or any other one, gives Unknown.
KeyKind SignerKind(CMS_SignerInfo* si) {
    X509_ALGOR* digest = nullptr;
    X509_ALGOR* sig = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, &sig);
    if (!sig) {
        return KeyKind::Unknown;
    }
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, sig);
    static const int k2001 = NidOf("1.2.643.2.2.3");
    static const int k2012_256 = NidOf("1.2.643.7.1.1.3.2");
    static const int k2012_512 = NidOf("1.2.643.7.1.1.3.3");
    int nid = OBJ_obj2nid(obj);
    if (nid == NID_id_GostR3410_2001 || nid == k2001) {
        return KeyKind::Gost2001;
    }
    if (nid == NID_id_GostR3410_2012_256 || nid == k2012_256) {
        return KeyKind::Gost2012_256;
    }
    if (nid == NID_id_GostR3410_2012_512 || nid == k2012_512) {
        return KeyKind::Gost2012_512;
    }
    if (nid == NID_rsaEncryption || nid == NID_sha256WithRSAEncryption) {
        return KeyKind::Rsa;
    }
    return KeyKind::Unknown;
}

const EVP_MD* SignerDigest(CMS_SignerInfo* si) {
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
    if (!digest) {
        return nullptr;
    }
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, digest);
    // The GOST engine is loaded before the lookup so that its digests resolve by object. A digest
    // OpenSSL cannot find gives null, which OfferedDigest rejects.
    EnsureGost();
    return EVP_get_digestbyobj(obj);
}

}  // namespace kvcrypto
