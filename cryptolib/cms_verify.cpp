// SPDX-License-Identifier: GPL-3.0-or-later
// Verification and inspection of CMS signatures and of certificates.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ocsp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "cryptolib/cms.h"
#include "cryptolib/crypto_api.h"
#include "cryptolib/der.h"
#include "cryptolib/ossl.h"
#include "platform/memory.h"

namespace kvcrypto {
namespace {

// True as soon as any of the six unsigned attributes is present, so a certificate-values attribute
// alone already sends pkcs7Verify into the extension checks.
bool HasCadesExtensions(CMS_SignerInfo* si) {
    for (const char* oid : {kOidSignatureTimeStamp, kOidCertRefs, kOidRevocationRefs,
                            kOidCertValues, kOidRevocationValues, kOidEscTimeStamp}) {
        if (HasUnsignedAttr(si, oid)) {
            return true;
        }
    }
    return false;
}

// Takes the first value of the first attribute with this OID. That value must be a SEQUENCE, and
// its full DER, tag and length included, is returned. An absent attribute, a bad OID or another
// type gives empty bytes.
Bytes AttrSequenceValue(CMS_SignerInfo* si, const char* oid) {
    AsnObjPtr obj(OBJ_txt2obj(oid, 1));
    int idx = obj ? CMS_unsigned_get_attr_by_OBJ(si, obj.get(), -1) : -1;
    X509_ATTRIBUTE* attr = idx >= 0 ? CMS_unsigned_get_attr(si, idx) : nullptr;
    ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
    ERR_clear_error();
    if (!value || value->type != V_ASN1_SEQUENCE) {
        return {};
    }
    const ASN1_STRING* s = value->value.sequence;
    return Bytes(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
}

// The trust of the stores: roots of "ROOT" as anchors, "CA" and the extra certificates as
// intermediates.
struct Trust {
    // The two vectors own their certificates. store and untrusted only use them, and the members
    // are built in declaration order, so the vectors are filled before the constructor body adds
    // their certificates.
    std::vector<X509Ptr> roots = TrustedCerts(true, false);
    std::vector<X509Ptr> intermediates = TrustedCerts(false, true);
    X509StorePtr store{X509_STORE_new()};
    X509StackPtr untrusted{sk_X509_new_null()};

    // Certificates in extra are borrowed as well, so the caller's stack must outlive this Trust,
    // as it does in both callers.
    explicit Trust(STACK_OF(X509) * extra = nullptr) {
        for (const X509Ptr& c : roots) {
            X509_STORE_add_cert(store.get(), c.get());
        }
        for (const X509Ptr& c : intermediates) {
            sk_X509_push(untrusted.get(), c.get());
        }
        for (int i = 0; extra && i < sk_X509_num(extra); ++i) {
            sk_X509_push(untrusted.get(), sk_X509_value(extra, i));
        }
    }
    // untrusted is emptied before its deleter runs, so freeing the stack never touches
    // certificates owned by the vectors or by a caller's stack.
    ~Trust() {
        while (sk_X509_num(untrusted.get()) > 0) {
            sk_X509_pop(untrusted.get());  // owned elsewhere
        }
    }
    Trust(const Trust&) = delete;
    Trust& operator=(const Trust&) = delete;

    // True when the certificate chains to a root and suits the purpose (X509_PURPOSE_*).
    bool Verifies(X509* cert, int purpose) {
        X509StoreCtxPtr ctx(X509_STORE_CTX_new());
        // Any setup failure counts as not verified. The chain is checked at the current time with
        // no extra flags, and the error queue is cleared either way.
        bool ok = store && ctx && cert &&
                  X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) &&
                  X509_STORE_CTX_set_purpose(ctx.get(), purpose) &&
                  X509_verify_cert(ctx.get()) == 1;
        ERR_clear_error();
        return ok;
    }
    // The issuer of the certificate among the roots and intermediates, or null.
    X509* IssuerOf(X509* cert) {
        // Intermediates and extra certificates are searched before the roots, and the first one
        // that X509_check_issued accepts wins. The pointer returned is borrowed from this Trust or
        // from the caller's stack.
        for (int i = 0; i < sk_X509_num(untrusted.get()); ++i) {
            if (X509_check_issued(sk_X509_value(untrusted.get(), i), cert) == X509_V_OK) {
                return sk_X509_value(untrusted.get(), i);
            }
        }
        for (const X509Ptr& c : roots) {
            if (X509_check_issued(c.get(), cert) == X509_V_OK) {
                return c.get();
            }
        }
        return nullptr;
    }
};

// The certificates of the certificate-values attribute (empty when it is absent).
X509StackPtr CertificateValues(CMS_SignerInfo* si) {
    // The stack owns its certificates. Entries that do not decode are skipped, and an absent
    // attribute gives an empty stack.
    X509StackPtr out(sk_X509_new_null());
    Bytes values = AttrSequenceValue(si, kOidCertValues);
    auto top = der::Read(values, 0, values.size());
    auto certs = top ? der::Children(values, *top) : std::nullopt;
    for (size_t i = 0; certs && i < certs->size(); ++i) {
        Bytes certDer = (*certs)[i].whole(values);
        X509Ptr cert = X509FromDer(certDer.data(), certDer.size());
        if (cert && sk_X509_push(out.get(), cert.get())) {
            cert.release();
        }
    }
    ERR_clear_error();
    return out;
}

// Every certificate value must be one that the certificate references name by its hash.
DWORD CheckCertificateValues(CMS_SignerInfo* si) {
    // Checked only when certificate values are present. The references must then list exactly as
    // many entries, and each one must match a different value.
    if (!HasUnsignedAttr(si, kOidCertValues)) {
        return 0;
    }
    Bytes refs = AttrSequenceValue(si, kOidCertRefs);
    Bytes values = AttrSequenceValue(si, kOidCertValues);
    auto refsTop = der::Read(refs, 0, refs.size());
    auto valuesTop = der::Read(values, 0, values.size());
    auto refList = refsTop ? der::Children(refs, *refsTop) : std::nullopt;
    auto valueList = valuesTop ? der::Children(values, *valuesTop) : std::nullopt;
    // Unreadable lists or different counts fail: with two references and three values, the third
    // value would have no reference.
    if (!refList || !valueList || refList->size() != valueList->size()) {
        return kNteBadSignature;
    }
    // matched stops one value from answering two references, so equal counts with one match per
    // reference make a one-to-one pairing.
    std::vector<bool> matched(valueList->size(), false);
    for (const der::Element& ref : *refList) {
        // OtherCertID { OtherHash, issuerSerial }; OtherHash is a bare SHA-1 value or
        // OtherHashAlgAndValue { hashAlgorithm, hashValue }.
        auto id = der::Children(refs, ref);
        if (!id || id->empty()) {
            return kNteBadSignature;
        }
        // A bare OCTET STRING hash means SHA-1, and its body is the expected digest.
        const EVP_MD* md = EVP_sha1();
        Bytes expected = (*id)[0].body(refs);
        // A SEQUENCE is OtherHashAlgAndValue: the first child of its algorithm identifier must be
        // an OID, which is decoded to pick the digest. An OID OpenSSL has no digest for leaves md
        // null, so no value matches and the reference fails.
        if ((*id)[0].tag == 0x30) {
            auto hash = der::Children(refs, (*id)[0]);
            auto alg = hash && hash->size() == 2 ? der::Children(refs, (*hash)[0]) : std::nullopt;
            if (!alg || alg->empty() || (*alg)[0].tag != 0x06) {
                return kNteBadSignature;
            }
            Bytes oid = (*alg)[0].whole(refs);
            const unsigned char* p = oid.data();
            AsnObjPtr obj(d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.size())));
            md = obj ? EVP_get_digestbyobj(obj.get()) : nullptr;
            expected = (*hash)[1].body(refs);
        }
        bool found = false;
        for (size_t v = 0; md && v < valueList->size() && !found; ++v) {
            Bytes cert = (*valueList)[v].whole(values);
            // Each value's whole DER, tag included, is hashed and compared with the expected
            // bytes.
            found = !matched[v] && Digest(md, cert.data(), cert.size()) == expected;
            matched[v] = matched[v] || found;
        }
        ERR_clear_error();
        if (!found) {
            return kNteBadSignature;
        }
    }
    return 0;
}

// The OCSP values: some response, signed by a responder that the trust accepts for the signer's
// issuer, must say "good" for the signer.
DWORD CheckRevocationValues(CMS_SignerInfo* si, X509* signer) {
    Bytes values = AttrSequenceValue(si, kOidRevocationValues);
    // A missing attribute gives empty bytes and an empty SEQUENCE gives 30 00. Both are at most
    // two bytes, so either passes with nothing to check.
    if (values.size() <= 2) {
        return 0;
    }
    // The certificate values act as extra intermediates, both for finding the signer's issuer and
    // for chaining OCSP responders.
    X509StackPtr extra = CertificateValues(si);
    Trust trust(extra.get());
    X509* issuer = trust.IssuerOf(signer);
    auto top = der::Read(values, 0, values.size());
    auto kinds = top ? der::Children(values, *top) : std::nullopt;
    // Without an issuer in the trust, no certificate ID can be built for the request, so the check
    // fails.
    if (!issuer || !kinds) {
        return kNteBadSignature;
    }
    // The certificate ID comes from the signer and its issuer with the default digest of
    // OCSP_cert_to_id. OCSP_resp_find_status then looks for a response entry with the same ID.
    std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID_free>> id(
        OCSP_cert_to_id(nullptr, signer, issuer));
    for (const der::Element& kind : *kinds) {
        // RevocationValues { [0] crlVals, [1] ocspVals SEQUENCE OF BasicOCSPResponse, ... }
        auto wrapper = kind.tag == 0xA1 ? der::Children(values, kind) : std::nullopt;
        auto list =
            wrapper && !wrapper->empty() ? der::Children(values, (*wrapper)[0]) : std::nullopt;
        // A null id, meaning the ID could not be built, skips every response, and the check ends
        // in failure.
        for (size_t i = 0; id && list && i < list->size(); ++i) {
            Bytes response = (*list)[i].whole(values);
            const unsigned char* p = response.data();
            OcspBasicPtr basic(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(response.size())));
            int status = -1, reason = 0;
            ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
            // OCSP_basic_verify with flags 0 checks the response signature and chains the
            // responder to the store, taking extra certificates from untrusted. A response that
            // fails any step, or reports revoked or unknown, is passed over for the next one; the
            // first good one succeeds.
            if (basic &&
                OCSP_basic_verify(basic.get(), trust.untrusted.get(), trust.store.get(), 0) == 1 &&
                OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked,
                                      &thisUpdate, &nextUpdate) == 1 &&
                status == V_OCSP_CERTSTATUS_GOOD) {
                ERR_clear_error();
                return 0;
            }
            ERR_clear_error();
        }
    }
    // No acceptable good response among all of them makes the signature bad.
    return kNteBadSignature;
}

// A time-stamp token must verify, come from a time-stamping authority that chains to a
// trusted root, and cover the stamped bytes.
DWORD CheckTimeStampToken(const Bytes& token, const Bytes& stamped) {
    CmsPtr cms = CmsFromDer(token.data(), token.size());
    if (!cms) {
        return kNteBadSignature;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    // CMS_verify checks the token's signature using the certificates inside the token and writes
    // its content, the TSTInfo, to out. The signer's chain is left to the Trust check below.
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        return kNteBadSignature;
    }
    X509StackPtr tokenCerts(CMS_get1_certs(cms.get()));
    // The token's own certificates act as intermediates; tokenCerts owns them and outlives trust.
    Trust trust(tokenCerts.get());
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());  // the stack only is ours
    // Exactly one signer is required. That authority must chain to a root with the time-stamping
    // purpose.
    X509* authority = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    const bool trusted = authority && trust.Verifies(authority, X509_PURPOSE_TIMESTAMP_SIGN);
    sk_X509_free(signers);
    if (!trusted) {
        return kNteBadSignature;
    }
    // mem points into out's buffer and stays valid while out lives; the TSTInfo is parsed from it.
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(out.get(), &mem);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(mem->data);
    std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO_free>> info(
        d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(mem->length)));
    if (!info) {
        ERR_clear_error();
        return kNteBadSignature;
    }
    // The imprint's own algorithm picks the digest, and stamped is hashed with it. The result must
    // equal the imprint byte for byte; an unknown algorithm leaves expected empty, which fails.
    TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(info.get());
    const ASN1_OBJECT* alg = nullptr;
    X509_ALGOR_get0(&alg, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(mi));
    const EVP_MD* md = EVP_get_digestbyobj(alg);
    Bytes expected = md ? Digest(md, stamped.data(), stamped.size()) : Bytes();
    ASN1_OCTET_STRING* got = TS_MSG_IMPRINT_get_msg(mi);
    if (expected.empty() || static_cast<size_t>(ASN1_STRING_length(got)) != expected.size() ||
        std::memcmp(ASN1_STRING_get0_data(got), expected.data(), expected.size()) != 0) {
        return kNteBadSignature;
    }
    return 0;
}

// Copies the raw bytes of the signature value, without its OCTET STRING tag and length.
Bytes SignatureValueOf(CMS_SignerInfo* si) {
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    return Bytes(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
}

// The signature time stamp covers the signature value.
DWORD CheckSignatureTimeStamp(CMS_SignerInfo* si) {
    return CheckTimeStampToken(AttrSequenceValue(si, kOidSignatureTimeStamp), SignatureValueOf(si));
}

// The CAdES-C time stamp covers the signature value and the contents (type and values) of the
// signature time stamp, certificate references and revocation references attributes.
DWORD CheckCAdESCTimeStamp(CMS_SignerInfo* si) {
    // The signature value comes first, followed by each of the three attributes in this fixed
    // order. i2d_X509_ATTRIBUTE encodes SEQUENCE { type, SET of values }, and body() drops that
    // outer SEQUENCE's tag and length.
    Bytes stamped = SignatureValueOf(si);
    for (const char* oid : {kOidSignatureTimeStamp, kOidCertRefs, kOidRevocationRefs}) {
        AsnObjPtr obj(OBJ_txt2obj(oid, 1));
        int idx = obj ? CMS_unsigned_get_attr_by_OBJ(si, obj.get(), -1) : -1;
        X509_ATTRIBUTE* attr = idx >= 0 ? CMS_unsigned_get_attr(si, idx) : nullptr;
        unsigned char* p = nullptr;
        int n = attr ? i2d_X509_ATTRIBUTE(attr, &p) : -1;
        Bytes encoded(p, p + std::max(n, 0));
        OPENSSL_free(p);
        ERR_clear_error();
        auto element = der::Read(encoded, 0, encoded.size());
        // A missing attribute leaves encoded empty. When no element can be read, the CAdES-C stamp
        // is rejected.
        if (!element) {
            return kNteBadSignature;
        }
        Bytes content = element->body(encoded);
        stamped.insert(stamped.end(), content.begin(), content.end());
    }
    return CheckTimeStampToken(AttrSequenceValue(si, kOidEscTimeStamp), stamped);
}

// The digests HashEx offers: the three GOST digests and SHA-256/384/512.
bool OfferedDigest(const EVP_MD* md) {
    // Null, as from an unknown digest, is never offered. The test is by the digest's NID, so
    // SHA-1, SHA-224 or MD5 give false.
    if (md == nullptr) {
        return false;
    }
    switch (EVP_MD_get_type(md)) {
        case NID_id_GostR3411_94:
        case NID_id_GostR3411_2012_256:
        case NID_id_GostR3411_2012_512:
        case NID_sha256:
        case NID_sha384:
        case NID_sha512:
            return true;
        default:
            return false;
    }
}

// Checks a detached signer against a ready hash of the content.
DWORD VerifyAgainstHash(CMS_SignerInfo* si, X509* signer, const BYTE* hash, DWORD hashSize) {
    // The signer certificate is set first, so both paths use its public key.
    // CMS_signed_get_attr_count gives -1 when the signer has no signed attributes at all.
    CMS_SignerInfo_set1_signer_cert(si, signer);
    if (CMS_signed_get_attr_count(si) >= 0) {
        AsnObjPtr obj(OBJ_nid2obj(NID_pkcs9_messageDigest));
        // lastpos -3 asks for exactly one messageDigest attribute holding a single value of that
        // type. A missing or repeated one gives null and fails.
        ASN1_OCTET_STRING* digest = static_cast<ASN1_OCTET_STRING*>(
            CMS_signed_get0_data_by_OBJ(si, obj.get(), -3, V_ASN1_OCTET_STRING));
        if (!digest || static_cast<DWORD>(ASN1_STRING_length(digest)) != hashSize ||
            std::memcmp(ASN1_STRING_get0_data(digest), hash, hashSize) != 0) {
            ERR_clear_error();
            return kNteBadSignature;
        }
        // Once the digest matches, CMS_SignerInfo_verify checks the signature over the signed
        // attributes, so the content is never needed.
        int ok = CMS_SignerInfo_verify(si);
        ERR_clear_error();
        return ok == 1 ? 0 : kNteBadSignature;
    }
    // Without signed attributes the signature is over the content's hash itself. An RSA
    // signature (PKCS #1 v1.5) wraps that hash in a DigestInfo naming the signer's digest, which
    // the key must be told; GOST keys sign the bare hash.
    EVP_PKEY* key = X509_get0_pubkey(signer);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    bool ready = ctx && EVP_PKEY_verify_init(ctx.get()) > 0;
    // For RSA, the signer's digest must have the same length as the given hash, and setting it
    // tells the verifier which DigestInfo to expect. With a 32-byte hash and SHA-256 named, both
    // lengths are 32 and the check goes on.
    if (ready && EVP_PKEY_is_a(key, "RSA")) {
        const EVP_MD* md = SignerDigest(si);
        ready = md != nullptr && static_cast<DWORD>(EVP_MD_get_size(md)) == hashSize &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
                EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0;
    }
    // A failed setup leaves ok at -1, which counts as a bad signature just like a mismatch (0).
    int ok = ready ? EVP_PKEY_verify(ctx.get(), ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig),
                                     hash, hashSize)
                   : -1;
    ERR_clear_error();
    return ok == 1 ? 0 : kNteBadSignature;
}

}  // namespace
}  // namespace kvcrypto

using namespace kvcrypto;

KV_EXPORT DWORD pkcs7Verify(const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbHash,
                            DWORD cbHash, HGLOBAL* phContent, HGLOBAL* phSignerCert) {
    // Outputs are cleared first, so every failure leaves them null. A null hash with a nonzero
    // size is rejected; a null hash of size 0 is allowed, and only attached signatures can do
    // without one.
    if (phContent) {
        *phContent = nullptr;
    }
    if (phSignerCert) {
        *phSignerCert = nullptr;
    }
    if (!pbSignature || cbSignature == 0 || (!pbHash && cbHash > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    CmsPtr cms;
    CMS_SignerInfo* si = nullptr;
    // The trimmed decode keeps only the certificates that name a signer, which is enough for
    // FindSignerCert below. The GOST engine is required here.
    if (DWORD code = OpenSoleSigner(pbSignature, cbSignature, Engine::Needed, cms, si, true)) {
        return code;
    }
    // Only the digests the library hashes with are checked, attached or detached alike: a
    // signer that names another (SHA-1, SHA-224, MD5) is not supported rather than invalid.
    if (!OfferedDigest(SignerDigest(si))) {
        return kNteBadAlgId;
    }
    // The signer certificate is taken from the embedded ones or from the MY store. Its chain is
    // not checked here, only the signature.
    X509Ptr signer = FindSignerCert(cms.get(), si);
    if (!signer) {
        return kCryptSignerNotFound;
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    // Attached means the content slot exists and holds a string, even an empty one.
    const bool attached = content && *content;
    Bytes body;
    if (attached) {
        // Only the found signer certificate is offered, and CMS_NOINTERN stops CMS_verify from
        // looking anywhere else. Popping it before the stack is freed leaves signer as its owner.
        X509StackPtr certs(sk_X509_new_null());
        sk_X509_push(certs.get(), signer.get());
        BioPtr out(BIO_new(BIO_s_mem()));
        int ok = CMS_verify(cms.get(), certs.get(), nullptr, nullptr, out.get(),
                            CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY | CMS_NOINTERN);
        sk_X509_pop(certs.get());
        ERR_clear_error();
        if (ok != 1) {
            return kNteBadSignature;
        }
        body.assign(ASN1_STRING_get0_data(*content),
                    ASN1_STRING_get0_data(*content) + ASN1_STRING_length(*content));
        // A hash given with an attached signature must be the hash of its content.
        if (pbHash) {
            // The caller's hash is compared with the content hashed by the signer's digest; a
            // length mismatch fails before memcmp.
            Bytes own = Digest(SignerDigest(si), body.data(), body.size());
            if (own.size() != cbHash || std::memcmp(own.data(), pbHash, cbHash) != 0) {
                return kNteBadSignature;
            }
        }
    } else {
        if (!pbHash || cbHash == 0) {
            return ERROR_INVALID_PARAMETER;  // a detached signature needs the content's hash
        }
        if (DWORD rc = VerifyAgainstHash(si, signer.get(), pbHash, cbHash)) {
            return rc;
        }
    }
    // verdict stays 0 unless a GOST R 34.10-2001 signer with extensions is left undecided. Even
    // then kUndecided is returned only after the outputs are filled.
    DWORD verdict = 0;
    if (HasCadesExtensions(si)) {
        // The system's own verifier checks the CAdES extensions of GOST R 34.10-2001 signers;
        // for the others the library checks them itself.
        if (SignerKind(si) == KeyKind::Gost2001) {
            verdict = kUndecided;
        } else {
            // The checks run in a fixed order and the first failure returns. Revocation and
            // certificate values are always called, and each passes when its attribute is absent.
            if (HasUnsignedAttr(si, kOidSignatureTimeStamp)) {
                if (DWORD rc = CheckSignatureTimeStamp(si)) {
                    return rc;
                }
            }
            if (HasUnsignedAttr(si, kOidEscTimeStamp)) {
                if (DWORD rc = CheckCAdESCTimeStamp(si)) {
                    return rc;
                }
            }
            if (DWORD rc = CheckRevocationValues(si, signer.get())) {
                return rc;
            }
            if (DWORD rc = CheckCertificateValues(si)) {
                return rc;
            }
        }
    }
    // Content is handed out only for an attached signature; a detached one leaves *phContent null.
    if (phContent && attached) {
        if (DWORD rc = ToGlobal(body, phContent)) {
            return rc;
        }
    }
    if (phSignerCert) {
        Bytes der = DerOfX509(signer.get());
        if (DWORD rc = ToGlobal(der, phSignerCert)) {
            // If the certificate cannot be handed out, the content handle already allocated is
            // freed, so the call leaves no handle behind.
            if (phContent && *phContent) {
                GlobalFree(*phContent);
                *phContent = nullptr;
            }
            return rc;
        }
    }
    return verdict;
}

KV_EXPORT DWORD VerifyCertificate(const BYTE* pbCert, DWORD cbCert, LPVOID /*pReserved*/,
                                  DWORD /*dwFlags*/) {
    if (!pbCert || cbCert == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!EnsureGost()) {
        return kNteProviderDllFail;
    }
    X509Ptr cert = X509FromDer(pbCert, cbCert);
    if (!cert) {
        return kCryptBadEncode;
    }
    // The same trust as the Trust struct but with no extra certificates: roots are the anchors,
    // and the CA store supplies untrusted intermediates owned by the vector.
    X509StorePtr store(X509_STORE_new());
    X509StackPtr untrusted(sk_X509_new_null());
    std::vector<X509Ptr> roots = TrustedCerts(true, false);
    std::vector<X509Ptr> intermediates = TrustedCerts(false, true);
    for (const X509Ptr& c : roots) {
        X509_STORE_add_cert(store.get(), c.get());
    }
    for (const X509Ptr& c : intermediates) {
        sk_X509_push(untrusted.get(), c.get());
    }
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // A failed store or context setup is a general failure, not an invalid certificate.
    if (!store || !ctx ||
        !X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), untrusted.get())) {
        ERR_clear_error();
        return kNteFail;
    }
    // X509_PURPOSE_ANY accepts any key usage; the chain, validity times and signatures still
    // decide.
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
    int ok = X509_verify_cert(ctx.get());
    while (sk_X509_num(untrusted.get()) > 0) {
        sk_X509_pop(untrusted.get());  // owned by intermediates
    }
    ERR_clear_error();
    if (ok == 1) {
        return 0;
    }
    // An untrusted, expired or otherwise unacceptable certificate makes the signature invalid.
    return kNteBadSignature;
}

KV_EXPORT DWORD pkcs7GetType(const BYTE* pbSignature, DWORD cbSignature, int* pnType) {
    if (!pbSignature || cbSignature == 0 || !pnType) {
        return ERROR_INVALID_PARAMETER;
    }
    CmsPtr cms;
    CMS_SignerInfo* si = nullptr;
    // Engine::Optional is used because the type is read from attributes alone, so a missing engine
    // does not stop it.
    if (DWORD code = OpenSoleSigner(pbSignature, cbSignature, Engine::Optional, cms, si)) {
        return code;
    }
    // Any signed attribute means CMS, and a signing-certificate attribute of either version means
    // CAdES-BES. A signature time stamp raises it to CAdES-T. From there, both reference
    // attributes, the CAdES-C stamp and both value attributes choose among C, X Long, X Type 1 and
    // X Long Type 1.
    int type = KV_TYPE_PKCS7;
    if (CMS_signed_get_attr_count(si) > 0) {
        type = KV_TYPE_CMS;
        if (HasSignedAttr(si, kOidSigningCertV2) || HasSignedAttr(si, kOidSigningCert)) {
            type = KV_TYPE_CADES_BES;
            const bool stamp = HasUnsignedAttr(si, kOidSignatureTimeStamp);
            const bool refs =
                HasUnsignedAttr(si, kOidCertRefs) && HasUnsignedAttr(si, kOidRevocationRefs);
            const bool values =
                HasUnsignedAttr(si, kOidCertValues) && HasUnsignedAttr(si, kOidRevocationValues);
            const bool esc = HasUnsignedAttr(si, kOidEscTimeStamp);
            if (stamp) {
                type = KV_TYPE_CADES_T;
                if (refs) {
                    // For example, a stamp and references with values but no CAdES-C stamp give
                    // KV_TYPE_CADES_X_LONG, while references without a stamp stay CAdES-BES.
                    type = esc ? (values ? KV_TYPE_CADES_X_LONG_TYPE_1 : KV_TYPE_CADES_X_TYPE_1)
                               : (values ? KV_TYPE_CADES_X_LONG : KV_TYPE_CADES_C);
                }
            }
        }
    }
    *pnType = type;
    return 0;
}

KV_EXPORT DWORD pkcs7GetData(const BYTE* pbSignature, DWORD cbSignature, HGLOBAL* phContent) {
    if (!phContent || !pbSignature || cbSignature == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *phContent = nullptr;
    // Only the message type is checked, not the signer count or the signature; the content is
    // copied out as it is.
    CmsPtr cms = CmsFromDer(pbSignature, cbSignature);
    if (!cms) {
        return kCryptBadEncode;
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return kCryptInvalidMsgType;
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    if (!content || !*content) {
        return kCryptNotFound;  // detached: no content inside
    }
    return ToGlobal(ASN1_STRING_get0_data(*content), ASN1_STRING_length(*content), phContent);
}

KV_EXPORT DWORD pkcs7AttachData(const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbContent,
                                DWORD cbContent, DWORD /*dwFlags*/, HGLOBAL* phSignature) {
    // A null content with size 0 detaches the content; a null content with any other size is
    // rejected.
    if (!phSignature || !pbSignature || cbSignature == 0 || (!pbContent && cbContent > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    *phSignature = nullptr;
    CmsPtr cms;
    CMS_SignerInfo* si = nullptr;
    if (DWORD code = OpenSoleSigner(pbSignature, cbSignature, Engine::Optional, cms, si)) {
        return code;
    }
    if (!pbContent) {
        if (!CMS_set_detached(cms.get(), 1)) {
            ERR_clear_error();
            return kNteFail;
        }
    } else {
        // Only the content the signature covers may be attached.
        if (CMS_signed_get_attr_count(si) > 0) {
            // The content, hashed with the signer's digest, must equal the single messageDigest
            // value. For signers with attributes the signature itself is not checked again.
            AsnObjPtr obj(OBJ_nid2obj(NID_pkcs9_messageDigest));
            ASN1_OCTET_STRING* digest = static_cast<ASN1_OCTET_STRING*>(
                CMS_signed_get0_data_by_OBJ(si, obj.get(), -3, V_ASN1_OCTET_STRING));
            Bytes own = Digest(SignerDigest(si), pbContent, cbContent);
            if (!digest || own.empty() ||
                static_cast<size_t>(ASN1_STRING_length(digest)) != own.size() ||
                std::memcmp(ASN1_STRING_get0_data(digest), own.data(), own.size()) != 0) {
                ERR_clear_error();
                return kCryptHashValue;
            }
        } else {
            // No message digest to compare: the signature itself must cover the content.
            X509Ptr signer = FindSignerCert(cms.get(), si);
            Bytes own = Digest(SignerDigest(si), pbContent, cbContent);
            if (!signer || own.empty() ||
                VerifyAgainstHash(si, signer.get(), own.data(), static_cast<DWORD>(own.size())) !=
                    0) {
                ERR_clear_error();
                return kCryptHashValue;
            }
        }
        // CMS_set_detached(..., 0) creates an empty content string when none exists.
        // ASN1_STRING_set then fills it with a copy of the content, replacing any content already
        // attached.
        if (!CMS_set_detached(cms.get(), 0)) {
            ERR_clear_error();
            return kNteFail;
        }
        ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
        if (!content || !*content ||
            !ASN1_STRING_set(*content, pbContent, static_cast<int>(cbContent))) {
            ERR_clear_error();
            return kNteFail;
        }
    }
    // The message is encoded again; an empty encoding counts as failure.
    Bytes der = DerOfCms(cms.get());
    if (der.empty()) {
        return kNteFail;
    }
    return ToGlobal(der, phSignature);
}
