// SPDX-License-Identifier: GPL-3.0-or-later
#define OPENSSL_SUPPRESS_DEPRECATED  // the GOST keys need the engine interface
// Keys on tokens: an EVP_PKEY over the certificate's public key whose signing goes to the
// token. Its methods are the GOST engine's (or OpenSSL's RSA ones) with only the signature
// replaced, through a small engine of this library that is never made a default, so that CMS,
// CAdES and the raw rows sign with it exactly as with a key read from a file container.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "cryptolib/ossl.h"
#include "cryptolib/token_keys.h"
#include "platform/tokens.h"

namespace kvcrypto {
namespace {

constexpr unsigned long kMechGostWith94 = 0x1202;  // CKM_GOSTR3410_WITH_GOSTR3411
constexpr unsigned long kMechGostWith256 = 0xD4321008;
constexpr unsigned long kMechGostWith512 = 0xD4321009;

struct TokenKey {
    std::string container;
    KeyKind kind = KeyKind::Unknown;
    std::vector<unsigned long> mechanisms;
    DWORD error = 0;  // what the token answered last, for the export's own answer
};

bool Offers(const TokenKey& key, unsigned long mechanism) {
    return std::find(key.mechanisms.begin(), key.mechanisms.end(), mechanism) !=
           key.mechanisms.end();
}

unsigned long RawMechanism(KeyKind kind) {
    return kind == KeyKind::Rsa ? 0x0001 : kind == KeyKind::Gost2012_512 ? 0xD4321006 : 0x1201;
}

unsigned long CombinedMechanism(KeyKind kind) {
    switch (kind) {
        case KeyKind::Gost2001:
            return kMechGostWith94;
        case KeyKind::Gost2012_256:
            return kMechGostWith256;
        case KeyKind::Gost2012_512:
            return kMechGostWith512;
        default:
            return 0;
    }
}

DWORD SignOnToken(TokenKey& token, unsigned long mechanism, const Bytes& input, Bytes& out);

void FreeTokenKey(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<TokenKey*>(ptr);
}

// OpenSSL outlives this library in a process that unloads it (a plug-in's instances come and
// go): the index is given back when the library is unloaded, so that freeing a key later never
// calls into code that is no longer mapped.
struct ExIndexHolder {
    int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTokenKey);
    ~ExIndexHolder() {
        if (index >= 0)
            CRYPTO_free_ex_index(CRYPTO_EX_INDEX_EVP_PKEY, index);
    }
};

int ExIndex() {
    static const ExIndexHolder holder;
    return holder.index;
}

TokenKey* TokenKeyOf(const EVP_PKEY* key) {
    return key ? static_cast<TokenKey*>(EVP_PKEY_get_ex_data(key, ExIndex())) : nullptr;
}

std::mutex g_pinNoteLock;
kv::platform::PinTries g_pinNote = kv::platform::PinTries::Unknown;

void NotePinTries(kv::platform::PinTries tries) {
    std::lock_guard lock(g_pinNoteLock);
    g_pinNote = tries;
}

// The DigestInfo prefix of the digest a signature's RSA padding names.
Bytes DigestInfoPrefix(int mdNid) {
    switch (mdNid) {
        case NID_sha256:
            return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        case NID_sha384:
            return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                    0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
        case NID_sha512:
            return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                    0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
        default:
            return {};
    }
}

int TokenSignCallback(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen,
                      const unsigned char* tbs, size_t tbslen) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    TokenKey* token = TokenKeyOf(pkey);
    if (!token || !siglen) {
        return 0;
    }
    if (!sig) {
        *siglen = static_cast<size_t>(EVP_PKEY_get_size(pkey));
        return 1;
    }
    Bytes input(tbs, tbs + tbslen);
    const unsigned long mechanism = RawMechanism(token->kind);
    if (token->kind == KeyKind::Rsa) {
        const EVP_MD* md = nullptr;
        if (EVP_PKEY_CTX_get_signature_md(ctx, &md) <= 0 || !md) {
            md = EVP_sha256();
        }
        Bytes prefix = DigestInfoPrefix(EVP_MD_get_type(md));
        if (prefix.empty() || static_cast<size_t>(EVP_MD_get_size(md)) != tbslen) {
            token->error = kNteBadAlgId;
            return 0;
        }
        input.insert(input.begin(), prefix.begin(), prefix.end());
    }
    if (!Offers(*token, mechanism)) {
        // Only the combined mechanisms: a ready hash cannot be signed on this token.
        token->error = kNteBadAlgId;
        return 0;
    }
    Bytes signature;
    if (SignOnToken(*token, mechanism, input, signature) != 0) {
        return 0;
    }
    if (signature.size() > *siglen) {
        token->error = kNteFail;
        return 0;
    }
    std::memcpy(sig, signature.data(), signature.size());
    *siglen = signature.size();
    return 1;
}

DWORD SignOnToken(TokenKey& token, unsigned long mechanism, const Bytes& input, Bytes& out) {
    std::string pin = CurrentPin();
    kv::platform::PinTries tries = kv::platform::PinTries::Unknown;
    token.error = kv::platform::TokenSign(token.container, mechanism, input.data(), input.size(),
                                          pin, out, &tries);
    OPENSSL_cleanse(pin.data(), pin.size());
    NotePinTries(token.error == kScardWrongPin ? tries : kv::platform::PinTries::Unknown);
    return token.error;
}

constexpr int kNids[] = {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256,
                         NID_id_GostR3410_2012_512, NID_rsaEncryption};

// The method of the key type with the signature sent to the token; made once.
EVP_PKEY_METHOD* MethodFor(int nid) {
    static std::mutex lock;
    // Never destroyed: OpenSSL may still hold the methods while the process exits.
    static auto& methods = *new std::map<int, EVP_PKEY_METHOD*>;
    std::lock_guard guard(lock);
    auto it = methods.find(nid);
    if (it != methods.end()) {
        return it->second;
    }
    const EVP_PKEY_METHOD* base = nullptr;
    if (nid == NID_rsaEncryption) {
        base = EVP_PKEY_meth_find(nid);
    } else if (ENGINE* gost = ENGINE_get_pkey_meth_engine(nid)) {
        base = ENGINE_get_pkey_meth(gost, nid);
        ENGINE_finish(gost);
    }
    EVP_PKEY_METHOD* method = nullptr;
    if (base) {
        int id = 0, flags = 0;
        EVP_PKEY_meth_get0_info(&id, &flags, base);
        method = EVP_PKEY_meth_new(nid, flags);
        if (method) {
            EVP_PKEY_meth_copy(method, base);
            int (*init)(EVP_PKEY_CTX*) = nullptr;
            int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) =
                nullptr;
            EVP_PKEY_meth_get_sign(base, &init, &sign);
            EVP_PKEY_meth_set_sign(method, init, TokenSignCallback);
            // Digest-and-sign in one call would pass the token by.
            EVP_PKEY_meth_set_digestsign(method, nullptr);
            EVP_PKEY_meth_set_signctx(method, nullptr, nullptr);
        }
    }
    ERR_clear_error();
    methods[nid] = method;
    return method;
}

int PkeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
    if (!method) {
        *nids = kNids;
        return static_cast<int>(sizeof kNids / sizeof kNids[0]);
    }
    *method = MethodFor(nid);
    return *method != nullptr;
}

// This library's engine: only key methods, found through the key, never a default.
ENGINE* TokenEngine() {
    static ENGINE* engine = [] {
        ENGINE* e = ENGINE_new();
        if (!e || !ENGINE_set_id(e, "kelvane-token") ||
            !ENGINE_set_name(e, "Kelvane keys on PKCS#11 tokens") ||
            !ENGINE_set_pkey_meths(e, PkeyMethods) || !ENGINE_init(e)) {
            ENGINE_free(e);
            ERR_clear_error();
            return static_cast<ENGINE*>(nullptr);
        }
        return e;  // kept for the life of the process, as the GOST engine is
    }();
    return engine;
}

}  // namespace

DWORD LoadTokenKey(PCCERT_CONTEXT cert, const std::string& container, PkeyPtr& key) {
    key.reset();
    X509Ptr x509 = X509FromDer(cert->pbCertEncoded, cert->cbCertEncoded);
    if (!x509) {
        return kCryptBadEncode;
    }
    KeyKind kind = KindOfKey(X509_get0_pubkey(x509.get()));
    if (kind == KeyKind::Unknown) {
        ERR_clear_error();
        return kCryptUnknownAlgo;
    }
    kv::platform::TokenKeyFacts facts;
    if (DWORD rc = kv::platform::GetTokenKeyFacts(container, facts)) {
        return rc;
    }
    // A key of its own, apart from the certificate's: the engine and the link are set on it.
    PkeyPtr pkey;
    Bytes spki = DerOf(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(x509.get()));
    const unsigned char* p = spki.data();
    if (kind == KeyKind::Rsa) {
        RSA* rsa = d2i_RSA_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
        pkey.reset(rsa ? EVP_PKEY_new() : nullptr);
        if (!pkey || !EVP_PKEY_assign_RSA(pkey.get(), rsa)) {
            RSA_free(rsa);
            pkey.reset();
        }
    } else {
        pkey.reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    }
    ENGINE* engine = TokenEngine();
    auto* token = new TokenKey{container, kind, facts.mechanisms, 0};
    if (!pkey || !engine || !EVP_PKEY_set_ex_data(pkey.get(), ExIndex(), token)) {
        delete token;
        ERR_clear_error();
        return kNteBadKeyset;
    }
    if (!EVP_PKEY_set1_engine(pkey.get(), engine)) {
        ERR_clear_error();
        return kNteBadKeyset;
    }
    key = std::move(pkey);
    return 0;
}

DWORD TokenKeyFailure(const EVP_PKEY* key, DWORD otherwise) {
    const TokenKey* token = TokenKeyOf(key);
    return token && token->error ? token->error : otherwise;
}

DWORD SignDataOnToken(EVP_PKEY* key, const BYTE* data, size_t size, Bytes& signature) {
    signature.clear();
    TokenKey* token = TokenKeyOf(key);
    if (!token || Offers(*token, RawMechanism(token->kind))) {
        return 0;
    }
    unsigned long combined = CombinedMechanism(token->kind);
    if (!combined || !Offers(*token, combined)) {
        return kNteBadAlgId;
    }
    return SignOnToken(*token, combined, Bytes(data, data + size), signature);
}

const std::string* TokenContainerOf(const EVP_PKEY* key) {
    const TokenKey* token = TokenKeyOf(key);
    return token ? &token->container : nullptr;
}

kv::platform::PinTries LastWrongPinTries() {
    std::lock_guard lock(g_pinNoteLock);
    return g_pinNote;
}

}  // namespace kvcrypto
