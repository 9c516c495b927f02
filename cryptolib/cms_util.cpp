#include <openssl/err.h>
#include <openssl/objects.h>

#include "cryptolib/cms.h"
#include "cryptolib/ossl.h"

namespace kvcrypto {
namespace {

int NidOf(const char* oid) {
    AsnObjPtr obj(OBJ_txt2obj(oid, 1));
    return obj ? OBJ_obj2nid(obj.get()) : NID_undef;
}

template <typename Getter>
bool FindAttr(CMS_SignerInfo* si, const char* oid, Getter find) {
    AsnObjPtr obj(OBJ_txt2obj(oid, 1));
    bool found = obj && find(si, obj.get()) >= 0;
    ERR_clear_error();
    return found;
}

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

DWORD OpenSoleSigner(const BYTE* der, DWORD size, Engine engine, CmsPtr& cms, CMS_SignerInfo*& si) {
    if (!EnsureGost() && engine == Engine::Needed) {
        return kNteProviderDllFail;
    }
    DWORD code = 0;
    cms = SoleSignerMessage(der, size, &si, &code);
    return cms ? 0 : code;
}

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
            return std::move(c);
        }
    }
    ERR_clear_error();
    return nullptr;
}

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
    EnsureGost();
    return EVP_get_digestbyobj(obj);
}

}  // namespace kvcrypto
