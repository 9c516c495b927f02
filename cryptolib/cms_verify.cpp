// Verification and inspection of CMS signatures and of certificates.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "cryptolib/cms.h"
#include "cryptolib/crypto_api.h"
#include "cryptolib/der.h"
#include "cryptolib/ossl.h"
#include "platform/memory.h"

namespace kvcrypto {
namespace {

bool HasCadesExtensions(CMS_SignerInfo* si) {
    for (const char* oid : {kOidSignatureTimeStamp, kOidCertRefs, kOidRevocationRefs,
                            kOidCertValues, kOidRevocationValues, kOidEscTimeStamp}) {
        if (HasUnsignedAttr(si, oid)) {
            return true;
        }
    }
    return false;
}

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

// The signature time stamp of the signer: the token must verify and cover the signature value.
DWORD CheckSignatureTimeStamp(CMS_SignerInfo* si) {
    Bytes token = AttrSequenceValue(si, kOidSignatureTimeStamp);
    CmsPtr cms = CmsFromDer(token.data(), token.size());
    if (!cms) {
        return kNteBadSignature;
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(),
                   CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
        ERR_clear_error();
        return kNteBadSignature;
    }
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(out.get(), &mem);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(mem->data);
    std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO_free>> info(
        d2i_TS_TST_INFO(nullptr, &p, static_cast<long>(mem->length)));
    if (!info) {
        ERR_clear_error();
        return kNteBadSignature;
    }
    TS_MSG_IMPRINT* mi = TS_TST_INFO_get_msg_imprint(info.get());
    const ASN1_OBJECT* alg = nullptr;
    X509_ALGOR_get0(&alg, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(mi));
    const EVP_MD* md = EVP_get_digestbyobj(alg);
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    Bytes expected = Digest(md, ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig));
    ASN1_OCTET_STRING* got = TS_MSG_IMPRINT_get_msg(mi);
    if (expected.empty() || static_cast<size_t>(ASN1_STRING_length(got)) != expected.size() ||
        std::memcmp(ASN1_STRING_get0_data(got), expected.data(), expected.size()) != 0) {
        return kNteBadSignature;
    }
    return 0;
}

// Checks a detached signer against a ready hash of the content.
DWORD VerifyAgainstHash(CMS_SignerInfo* si, X509* signer, const BYTE* hash, DWORD hashSize) {
    CMS_SignerInfo_set1_signer_cert(si, signer);
    if (CMS_signed_get_attr_count(si) >= 0) {
        AsnObjPtr obj(OBJ_nid2obj(NID_pkcs9_messageDigest));
        ASN1_OCTET_STRING* digest = static_cast<ASN1_OCTET_STRING*>(
            CMS_signed_get0_data_by_OBJ(si, obj.get(), -3, V_ASN1_OCTET_STRING));
        if (!digest || static_cast<DWORD>(ASN1_STRING_length(digest)) != hashSize ||
            std::memcmp(ASN1_STRING_get0_data(digest), hash, hashSize) != 0) {
            ERR_clear_error();
            return kNteBadSignature;
        }
        int ok = CMS_SignerInfo_verify(si);
        ERR_clear_error();
        return ok == 1 ? 0 : kNteBadSignature;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(signer), nullptr));
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    int ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0
                 ? EVP_PKEY_verify(ctx.get(), ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig),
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
    if (phContent) {
        *phContent = nullptr;
    }
    if (phSignerCert) {
        *phSignerCert = nullptr;
    }
    if (!pbSignature || cbSignature == 0 || (!pbHash && cbHash > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!EnsureGost()) {
        return kNteProviderDllFail;
    }
    DWORD code = 0;
    CMS_SignerInfo* si = nullptr;
    CmsPtr cms = SoleSignerMessage(pbSignature, cbSignature, &si, &code);
    if (!cms) {
        return code;
    }
    X509Ptr signer = FindSignerCert(cms.get(), si);
    if (!signer) {
        return kCryptSignerNotFound;
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    const bool attached = content && *content;
    Bytes body;
    if (attached) {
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
    DWORD verdict = 0;
    if (HasCadesExtensions(si)) {
        // The system's own verifier checks the CAdES extensions of GOST R 34.10-2001 signers;
        // for the others the library checks the signature time stamp itself.
        if (SignerKind(si) == KeyKind::Gost2001) {
            verdict = kUndecided;
        } else if (HasUnsignedAttr(si, kOidSignatureTimeStamp)) {
            if (DWORD rc = CheckSignatureTimeStamp(si)) {
                return rc;
            }
        }
    }
    if (phContent && attached) {
        if (DWORD rc = ToGlobal(body, phContent)) {
            return rc;
        }
    }
    if (phSignerCert) {
        Bytes der = DerOfX509(signer.get());
        if (DWORD rc = ToGlobal(der, phSignerCert)) {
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
    if (!store || !ctx ||
        !X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), untrusted.get())) {
        ERR_clear_error();
        return kNteFail;
    }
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
    EnsureGost();
    DWORD code = 0;
    CMS_SignerInfo* si = nullptr;
    CmsPtr cms = SoleSignerMessage(pbSignature, cbSignature, &si, &code);
    if (!cms) {
        return code;
    }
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
    if (!phSignature || !pbSignature || cbSignature == 0 || (!pbContent && cbContent > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    *phSignature = nullptr;
    EnsureGost();
    DWORD code = 0;
    CMS_SignerInfo* si = nullptr;
    CmsPtr cms = SoleSignerMessage(pbSignature, cbSignature, &si, &code);
    if (!cms) {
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
    Bytes der = DerOfCms(cms.get());
    if (der.empty()) {
        return kNteFail;
    }
    return ToGlobal(der, phSignature);
}
