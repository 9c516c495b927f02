// SPDX-License-Identifier: GPL-3.0-or-later
// Certificates and keys: sign type, import into "MY" with the matching container, and new
// keys with their certificate requests.
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

#include "cryptolib/cert_key.h"
#include "cryptolib/crypto_api.h"
#include "cryptolib/ossl.h"
#include "cryptolib/providers.h"
#include "platform/key_container.h"
#include "platform/memory.h"
#include "platform/wincrypt.h"

namespace kvcrypto {
namespace {

// Both encoding flags are passed to the CryptoAPI calls that create or add a certificate from DER.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The dotted identifier of the certificate's key algorithm.
std::string CertKeyOid(X509* cert) {
    // The result is empty when the certificate has no public key or its parameters cannot be read.
    // An empty identifier falls through to Unknown in KindOfKeyOid.
    const ASN1_OBJECT* obj = nullptr;
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    if (!pub ||
        !X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&obj), nullptr, nullptr, nullptr, pub)) {
        return std::string();
    }
    char oid[64] = {};
    // The final 1 asks for the dotted numeric form, so it compares with the literals in
    // KindOfKeyOid.
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    return oid;
}

// Any identifier not listed, including the empty one, is Unknown.
KeyKind KindOfKeyOid(const std::string& s) {
    if (s == "1.2.643.2.2.19") {
        return KeyKind::Gost2001;
    }
    if (s == "1.2.643.7.1.1.1.1") {
        return KeyKind::Gost2012_256;
    }
    if (s == "1.2.643.7.1.1.1.2") {
        return KeyKind::Gost2012_512;
    }
    if (s == "1.2.840.113549.1.1.1") {
        return KeyKind::Rsa;
    }
    return KeyKind::Unknown;
}

HCERTSTORE OpenMy() {
    // This opens the current user's "MY" system store. Each caller closes the handle it gets, and
    // returns early on null.
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

// Items are split at ';', trimmed of spaces and tabs, and empty ones dropped. For example, "a; ;b"
// gives {"a","b"}, and null or "" gives an empty list.
std::vector<std::string> SplitOids(const char* text) {
    std::vector<std::string> out;
    std::string s = text ? text : "";
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t next = s.find(';', pos);
        // With no ';' left, npos as the count takes the rest of the string.
        std::string item = s.substr(pos, next == std::string::npos ? next : next - pos);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (!item.empty()) {
            out.push_back(item);
        }
        // After the last item pos goes past the end, which ends the loop. Trace "a;;b": items "a",
        // "" (dropped) and "b", then pos 5 > 4.
        pos = next == std::string::npos ? s.size() + 1 : next + 1;
    }
    return out;
}

// "CN=Name, O=Org, C=RU" (',' or ';' between entries, values in double quotes may hold them).
bool ParseSubject(const std::string& text, X509_NAME* name) {
    // Aliases are matched without regard to case, and the key is replaced by the name that
    // X509_NAME_add_entry_by_txt knows.
    static const std::pair<const char*, const char*> kAliases[] = {
        {"E", "emailAddress"},
        {"S", "ST"},
        {"T", "title"},
        {"G", "GN"},
        {"STREET", "street"},
        {"INN", "1.2.643.3.131.1.1"},
        {"OGRN", "1.2.643.100.1"},
        {"SNILS", "1.2.643.100.3"},
        {"OGRNIP", "1.2.643.100.5"},
        {"INNLE", "1.2.643.100.4"},
    };
    std::vector<std::string> entries;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        // Quotes only toggle the state and are dropped. For example, CN="A, B" becomes the single
        // entry CN=A, B.
        if (c == '"') {
            quoted = !quoted;
        } else if ((c == ',' || c == ';') && !quoted) {
            entries.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // The last entry is pushed after the loop. A trailing separator leaves an empty entry that the
    // blank check skips.
    entries.push_back(current);
    int added = 0;
    for (std::string& e : entries) {
        size_t eq = e.find('=');
        if (eq == std::string::npos) {
            if (e.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
            // Non-blank text without '=' refuses the whole subject.
            return false;
        }
        std::string key = e.substr(0, eq);
        std::string value = e.substr(eq + 1);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        for (const auto& [alias, real] : kAliases) {
            if (OPENSSL_strcasecmp(key.c_str(), alias) == 0) {
                key = real;
            }
        }
        // Values go in as UTF-8, each appended as a new RDN. An empty key or value, or a name
        // OpenSSL does not know, refuses the subject.
        if (key.empty() || value.empty() ||
            !X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<int>(value.size()), -1, 0)) {
            ERR_clear_error();
            return false;
        }
        ++added;
    }
    // Text made only of blanks and separators gives false, so a request always has a subject
    // entry.
    return added > 0;
}

bool AddExtension(STACK_OF(X509_EXTENSION) * exts, int nid, const std::string& value) {
    // No configuration is passed, so only values that need none work, such as
    // "critical,digitalSignature".
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str());
    if (!ext) {
        ERR_clear_error();
        return false;
    }
    // The stack now owns ext; the pop_free deleter in CreateCertRequest frees it.
    sk_X509_EXTENSION_push(exts, ext);
    return true;
}

// certificatePolicies with bare policy identifiers (the text form needs a configuration).
bool AddPolicies(STACK_OF(X509_EXTENSION) * exts, const std::vector<std::string>& oids) {
    std::unique_ptr<CERTIFICATEPOLICIES, Deleter<CERTIFICATEPOLICIES_free>> policies(
        CERTIFICATEPOLICIES_new());
    for (const std::string& oid : oids) {
        POLICYINFO* info = POLICYINFO_new();
        ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
        if (!info || !obj) {
            POLICYINFO_free(info);
            ERR_clear_error();
            return false;
        }
        // The identifier already in the new POLICYINFO is freed before obj takes its place. info
        // then belongs to policies, which the deleter frees on every return.
        ASN1_OBJECT_free(info->policyid);
        info->policyid = obj;
        sk_POLICYINFO_push(policies.get(), info);
    }
    // The extension is encoded from the policies structure as non-critical. The structure itself
    // is still freed by the deleter.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_certificate_policies, 0, policies.get());
    if (!ext) {
        ERR_clear_error();
        return false;
    }
    sk_X509_EXTENSION_push(exts, ext);
    return true;
}

PkeyPtr GenerateKey(KeyKind kind) {
    // Every kind other than Gost2001 and Gost2012_512 takes the 256-bit GOST 2012 nid.
    int nid = kind == KeyKind::Gost2001       ? NID_id_GostR3410_2001
              : kind == KeyKind::Gost2012_512 ? NID_id_GostR3410_2012_512
                                              : NID_id_GostR3410_2012_256;
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
    EVP_PKEY* key = nullptr;
    // Parameter set "A" is asked for every kind. Failure at any step clears the queue and gives
    // null.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    return PkeyPtr(key);
}

using ExtensionsPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;

// The `;`-separated OIDs of text as one comma-separated list; false when one is not an OID.
bool OidList(const char* text, std::string& list) {
    list.clear();
    for (const std::string& oid : SplitOids(text)) {
        AsnObjPtr obj(OBJ_txt2obj(oid.c_str(), 1));
        if (!obj) {
            ERR_clear_error();
            return false;
        }
        // The OIDs are joined for X509V3_EXT_conf_nid: "1.2.3; 4.5.6" becomes "1.2.3,4.5.6".
        list += (list.empty() ? "" : ",") + oid;
    }
    return true;
}

// The request's extensions: key usage from the flag bits (1 digital signature,
// 2 non-repudiation, 4 key encipherment, 8 data encipherment), the extended key usages and the
// policies.
bool RequestExtensions(DWORD flags, LPCSTR extensions, LPCSTR policies,
                       STACK_OF(X509_EXTENSION) * exts) {
    std::string usage;
    const std::pair<DWORD, const char*> kUsage[] = {{1, "digitalSignature"},
                                                    {2, "nonRepudiation"},
                                                    {4, "keyEncipherment"},
                                                    {8, "dataEncipherment"}};
    for (const auto& [bit, name] : kUsage) {
        if (flags & bit) {
            // Only the first usage gets the "critical," prefix. For example, flags 5 give
            // "critical,digitalSignature,keyEncipherment".
            usage += (usage.empty() ? "critical," : ",") + std::string(name);
        }
    }
    if (!usage.empty() && !AddExtension(exts, NID_key_usage, usage)) {
        return false;
    }
    std::string list;
    if (!OidList(extensions, list) ||
        (!list.empty() && !AddExtension(exts, NID_ext_key_usage, list))) {
        return false;
    }
    // OidList here only checks that every policy is an identifier and whether the list is empty.
    // AddPolicies takes the split identifiers themselves.
    return OidList(policies, list) && (list.empty() || AddPolicies(exts, SplitOids(policies)));
}

// The request signed with its new key, and that key's SubjectPublicKeyInfo.
DWORD SignRequest(X509_REQ* req, STACK_OF(X509_EXTENSION) * exts, EVP_PKEY* key, KeyKind kind,
                  Bytes& request, Bytes& spki) {
    // Extensions are added only when there are any, and the public key is set before signing. This
    // is because X509_REQ_sign signs the request as it stands.
    if ((sk_X509_EXTENSION_num(exts) > 0 && !X509_REQ_add_extensions(req, exts)) ||
        !X509_REQ_set_pubkey(req, key) || X509_REQ_sign(req, key, DigestForKind(kind)) <= 0) {
        ERR_clear_error();
        return kNteFail;
    }
    // An empty encoding is treated as failure, as is an empty SubjectPublicKeyInfo below.
    request = DerOf(i2d_X509_REQ, req);
    if (request.empty()) {
        return kNteFail;
    }
    spki = DerOf(i2d_PUBKEY, key);
    return spki.empty() ? kNteFail : 0;
}

// A new container with the key, encrypted with the PIN when one is set.
DWORD StoreKey(EVP_PKEY* key, const Bytes& spki, std::string& container) {
    std::string pin = CurrentPin();
    BioPtr bio(BIO_new(BIO_s_mem()));
    int written =
        pin.empty()
            ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
            : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pin.data(),
                                            static_cast<int>(pin.size()), nullptr, nullptr);
    // The PIN copy is wiped as soon as the PEM is written, whether or not writing succeeded.
    OPENSSL_cleanse(pin.data(), pin.size());
    if (!written) {
        ERR_clear_error();
        return kNteFail;
    }
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    // mem points into the BIO, so the PEM is copied before the BIO is freed.
    std::string pem(mem->data, mem->length);
    DWORD rc = kv::platform::CreateKeyContainer(pem, spki, container);
    // The PEM copy is wiped after the container has been created, whatever the result.
    OPENSSL_cleanse(pem.data(), pem.size());
    return rc;
}

// The three outputs; on failure none is handed out and the new container goes again.
DWORD HandOutRequest(const Bytes& request, const std::string& container, DWORD providerId,
                     HGLOBAL* phRequest, HGLOBAL* phContainer, HGLOBAL* phType) {
    // The container text is "<name>_<id>": the caller splits it at the last '_'.
    std::string containerText = "Kelvane_" + container;
    std::string typeText = std::to_string(providerId);
    DWORD rc = 0;
    // The chain stops at the first failure, and rc holds its code. The two strings are handed out
    // with their terminating NUL.
    if ((rc = ToGlobal(request, phRequest)) != 0 ||
        (rc = ToGlobal(reinterpret_cast<const BYTE*>(containerText.c_str()),
                       containerText.size() + 1, phContainer)) != 0 ||
        (rc = ToGlobal(reinterpret_cast<const BYTE*>(typeText.c_str()), typeText.size() + 1,
                       phType)) != 0) {
        // CreateCertRequest nulled all three first, so only handles already filled are freed, and
        // each is left null.
        for (HGLOBAL* h : {phRequest, phContainer, phType}) {
            if (*h) {
                GlobalFree(*h);
                *h = nullptr;
            }
        }
        // The container made by StoreKey is removed, so a failed call leaves no key behind.
        kv::platform::DeleteKeyContainer(container);
        return rc;
    }
    return 0;
}

}  // namespace
}  // namespace kvcrypto

using namespace kvcrypto;

KV_EXPORT DWORD GetSignTypeByCert(const BYTE* pbCert, DWORD cbCert, int* pnValue) {
    // Null pointers or zero size are refused before any parsing.
    if (!pbCert || cbCert == 0 || !pnValue) {
        return ERROR_INVALID_PARAMETER;
    }
    // The host asks this of every certificate it lists at start: a plain certificate is read
    // here, which leaves OpenSSL's providers and decoders unloaded until a row needs them.
    std::string oid;
    // When the walk declines the bytes, d2i_X509 decides. Its refusal is CRYPT_E_BAD_ENCODE and
    // its identifier replaces the empty one.
    if (!PlainCertificateKeyOid(pbCert, cbCert, oid)) {
        X509Ptr cert = X509FromDer(pbCert, cbCert);
        if (!cert) {
            return kCryptBadEncode;
        }
        oid = CertKeyOid(cert.get());
    }
    // The answer is SignTypeOf's value plus one, and a negative value from it gives
    // kCryptUnknownAlgo with pnValue untouched.
    int type = SignTypeOf(KindOfKeyOid(oid));
    if (type < 0) {
        return kCryptUnknownAlgo;
    }
    *pnValue = type + 1;
    return 0;
}

KV_EXPORT DWORD ImportCertificatesToStore(void) {
    // Links certificates of "MY" that have no container yet to the container holding their key.
    HCERTSTORE store = OpenMy();
    if (!store) {
        // A store that cannot be opened is reported as no change.
        return 0;
    }
    DWORD changed = 0;
    PCCERT_CONTEXT ctx = nullptr;
    // Each call frees the previous context, and the last call returns null, so the loop leaves no
    // context to free.
    while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
        std::string name;
        // A certificate is skipped only when its linked container still exists. A stale link is
        // looked up and linked again.
        if (kv::platform::GetCertificateKeyContainer(ctx, name) == 0 &&
            kv::platform::KeyContainerExists(name)) {
            continue;
        }
        if (kv::platform::FindKeyContainerForCertificate(ctx, name) == 0 &&
            kv::platform::LinkCertificateToKeyContainer(ctx, name) == 0) {
            // changed stays 1 once any certificate is linked, so the result says whether anything
            // was linked.
            changed = 1;
        }
    }
    CertCloseStore(store, 0);
    return changed;
}

KV_EXPORT DWORD ImportCertificate(const BYTE* pbCert, DWORD cbCert, DWORD* pdwStoreMask) {
    if (!pbCert || cbCert == 0 || !pdwStoreMask) {
        return ERROR_INVALID_PARAMETER;
    }
    *pdwStoreMask = 0;
    // OpenSSL must parse the bytes before CryptoAPI sees them. Both refusals give kCryptBadEncode.
    if (!X509FromDer(pbCert, cbCert)) {
        return kCryptBadEncode;
    }
    PCCERT_CONTEXT loose = CertCreateCertificateContext(kEncoding, pbCert, cbCert);
    if (!loose) {
        return kCryptBadEncode;
    }
    std::string container;
    DWORD rc = kv::platform::FindKeyContainerForCertificate(loose, container);
    // The context made outside the store only serves the container lookup; only the container name
    // is kept.
    CertFreeCertificateContext(loose);
    if (rc != 0) {
        return kNteNoKey;  // an issued certificate goes with a key made here
    }
    HCERTSTORE store = OpenMy();
    if (!store) {
        // If GetLastError is zero, access denied is reported instead, so failure is never 0.
        return GetLastError() ? GetLastError() : ERROR_ACCESS_DENIED;
    }
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store, kEncoding, pbCert, cbCert,
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        rc = GetLastError() ? GetLastError() : kNteFail;
        CertCloseStore(store, 0);
        return rc;
    }
    *pdwStoreMask = KV_IMPORT_USER_STORE;
    // The link's code is returned. When it fails, the certificate stays in the store and the mask
    // carries only the user-store bit.
    rc = kv::platform::LinkCertificateToKeyContainer(added, container);
    if (rc == 0) {
        *pdwStoreMask |= KV_IMPORT_KEY_PAIR;
    }
    CertFreeCertificateContext(added);
    CertCloseStore(store, 0);
    return rc;
}

KV_EXPORT DWORD CreateCertRequest(LPCWSTR wszProvider, LPCWSTR wszSubject, DWORD dwFlags,
                                  LPCSTR szExtensions, LPCSTR szPolicies, LPCSTR /*szReserved*/,
                                  HGLOBAL* phRequest, HGLOBAL* phContainer, HGLOBAL* phType) {
    if (!phRequest || !phContainer || !phType || !wszSubject) {
        return ERROR_INVALID_PARAMETER;
    }
    *phRequest = *phContainer = *phType = nullptr;
    // GOST support is ensured before the provider lookup, and its failure is kNteProviderDllFail.
    if (!EnsureGost()) {
        return kNteProviderDllFail;
    }
    const Provider* provider = ProviderByName(WideToUtf8(wszProvider));
    if (!provider) {
        return kNteProvTypeNotDef;
    }
    X509ReqPtr req(X509_REQ_new());
    // Version 0 marks a v1 request. A subject that does not parse counts as an invalid parameter.
    if (!req || !X509_REQ_set_version(req.get(), 0) ||
        !ParseSubject(WideToUtf8(wszSubject), X509_REQ_get_subject_name(req.get()))) {
        return ERROR_INVALID_PARAMETER;
    }
    // The deleter frees the stack and every extension on it on each return path.
    ExtensionsPtr exts(sk_X509_EXTENSION_new_null(), [](STACK_OF(X509_EXTENSION) * s) {
        sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free);
    });
    if (!RequestExtensions(dwFlags, szExtensions, szPolicies, exts.get())) {
        return ERROR_INVALID_PARAMETER;
    }
    // provider->kind drives both key generation and the digest in SignRequest.
    PkeyPtr key = GenerateKey(provider->kind);
    if (!key) {
        return kNteFail;
    }
    Bytes request, spki;
    std::string container;
    if (DWORD rc = SignRequest(req.get(), exts.get(), key.get(), provider->kind, request, spki)) {
        return rc;
    }
    // Before this step no container exists, so earlier failures leave nothing to remove. After it,
    // HandOutRequest deletes the container if handing out fails.
    if (DWORD rc = StoreKey(key.get(), spki, container)) {
        return rc;
    }
    return HandOutRequest(request, container, provider->id, phRequest, phContainer, phType);
}
