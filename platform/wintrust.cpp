// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wintrust.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "platform/file_io.h"
#include "platform/wincrypt.h"

// The identifier callers pass as the action; WinVerifyTrust only checks that one is given, not
// what it holds.
const BYTE WINTRUST_ACTION_GENERIC_VERIFY_V2[16] = {0xaa, 0xc5, 0x6b, 0x00, 0xcd, 0x44, 0xd0, 0x11,
                                                    0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee};

namespace {

// One deleter for each OpenSSL type used here; the stack overload also frees every certificate the
// stack holds.
struct Free {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Every certificate of one of the user's stores, parsed by OpenSSL.
Owned<STACK_OF(X509)> StoreCertificates(const wchar_t* name) {
    Owned<STACK_OF(X509)> out(sk_X509_new_null());
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, name);
    // When the store cannot be opened the empty stack is returned, so a missing store counts as
    // having no certificates.
    if (store == nullptr || !out)
        return out;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c)) {
        const unsigned char* p = c->pbCertEncoded;
        // An entry that does not parse is skipped instead of failing the whole store.
        if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(c->cbCertEncoded)))
            sk_X509_push(out.get(), x);
    }
    CertCloseStore(store, 0);
    return out;
}

// Only validity-period errors map to CERT_E_EXPIRED; every other chain failure, a missing issuer
// included, is CERT_E_UNTRUSTEDROOT.
LONG ChainError(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CERT_E_EXPIRED;
        default:
            return CERT_E_UNTRUSTEDROOT;
    }
}

LONG CheckSigner(X509* signer, X509_STORE* trusted, STACK_OF(X509) * untrusted) {
    Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), trusted, signer, untrusted) != 1)
        return CERT_E_UNTRUSTEDROOT;
    if (X509_verify_cert(ctx.get()) != 1)
        return ChainError(X509_STORE_CTX_get_error(ctx.get()));
    // Runs only after the chain verifies, and only for a certificate with an extended key usage
    // extension; without one any usage is allowed.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0)
        return CERT_E_WRONG_USAGE;
    return 0;
}

LONG VerifyFile(const std::string& path) {
    Owned<BIO> content(BIO_new_file(path.c_str(), "rb"));
    if (!content)
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    Owned<BIO> signature(BIO_new_file((path + ".p7s").c_str(), "rb"));
    // A missing .p7s and one that is not DER CMS both leave cms null; either, like CMS content of
    // another type, answers TRUST_E_NOSIGNATURE.
    Owned<CMS_ContentInfo> cms(signature ? d2i_CMS_bio(signature.get(), nullptr) : nullptr);
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return TRUST_E_NOSIGNATURE;

    // The CA store lets CMS_verify find a signer certificate the signature does not carry;
    // CMS_NO_SIGNER_CERT_VERIFY limits that step to digest and signature.
    Owned<STACK_OF(X509)> intermediates = StoreCertificates(L"CA");
    // Signature and content first, the signers' chains after, so each failure keeps its code.
    if (CMS_verify(cms.get(), intermediates.get(), nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // Signers found means the bytes or signature do not match; none found means no signer
        // certificate was available.
        STACK_OF(X509)* found = CMS_get0_signers(cms.get());
        bool haveSigners = found != nullptr && sk_X509_num(found) > 0;
        sk_X509_free(found);
        return haveSigners ? TRUST_E_BAD_DIGEST : TRUST_E_NO_SIGNER_CERT;
    }
    Owned<X509_STORE> trusted(X509_STORE_new());
    Owned<STACK_OF(X509)> publishers = StoreCertificates(L"TrustedPublisher");
    // An empty TrustedPublisher store leaves nothing to chain to, so no chain is built at all.
    if (!trusted || !publishers || sk_X509_num(publishers.get()) == 0)
        return CERT_E_UNTRUSTEDROOT;
    for (int i = 0; i < sk_X509_num(publishers.get()); ++i)
        X509_STORE_add_cert(trusted.get(), sk_X509_value(publishers.get(), i));
    // A trusted publisher certificate is an anchor by itself, root or not.
    X509_STORE_set_flags(trusted.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // The store imposes no purpose; code signing is checked per signer in CheckSigner.
    X509_STORE_set_purpose(trusted.get(), X509_PURPOSE_ANY);

    Owned<STACK_OF(X509)> untrusted(sk_X509_new_null());
    // CMS_get1_certs hands over one reference per certificate; those move into untrusted, so only
    // the carrying stack is freed.
    STACK_OF(X509)* carried = CMS_get1_certs(cms.get());
    for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i)
        sk_X509_push(untrusted.get(), sk_X509_value(carried, i));
    sk_X509_free(carried);  // the certificates now belong to untrusted
    for (int i = 0; i < sk_X509_num(intermediates.get()); ++i) {
        X509* x = sk_X509_value(intermediates.get(), i);
        // The extra reference lets intermediates and untrusted each free the same certificate.
        X509_up_ref(x);
        sk_X509_push(untrusted.get(), x);
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    // With no signers the loop does not run and the result stays TRUST_E_NO_SIGNER_CERT; otherwise
    // the first failing signer's code is returned.
    LONG result = signers == nullptr || sk_X509_num(signers) == 0 ? TRUST_E_NO_SIGNER_CERT : 0;
    for (int i = 0; result == 0 && i < sk_X509_num(signers); ++i)
        result = CheckSigner(sk_X509_value(signers, i), trusted.get(), untrusted.get());
    sk_X509_free(signers);
    return result;
}

}  // namespace

LONG WinVerifyTrust(HWND, const void* pgActionID, LPVOID pWVTData) {
    auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
    // The structure size must match exactly, and only the file choice with a non-null path is
    // accepted.
    if (pgActionID == nullptr || data == nullptr || data->cbStruct != sizeof(WINTRUST_DATA) ||
        data->dwUnionChoice != WTD_CHOICE_FILE || data->pFile == nullptr ||
        data->pFile->pcwszFilePath == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string path = KvNativePath(data->pFile->pcwszFilePath);
    if (path.empty())
        return TRUST_E_SUBJECT_FORM_UNKNOWN;
    return VerifyFile(path);
}
