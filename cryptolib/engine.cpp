// SPDX-License-Identifier: GPL-3.0-or-later
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <mutex>

#include "cryptolib/ossl.h"
#include "cryptolib/token_keys.h"
#include "platform/memory.h"
#include "platform/state_root.h"

namespace kvcrypto {
namespace {

constexpr const char* kEnginePath = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so";

ENGINE* LoadEngine() {
    // Another module of the process (or its OPENSSL_CONF) may have loaded the engine already;
    // loading it a second time fails, so reuse it.
    if (ENGINE* e = ENGINE_by_id("gost")) {
        // ENGINE_by_id hands back a structural reference; if initialising it fails, that reference
        // is freed and the dynamic load below is tried instead.
        if (ENGINE_init(e)) {
            ENGINE_set_default(e, ENGINE_METHOD_ALL);
            return e;
        }
        ENGINE_free(e);
    }
    // Clears errors left by the failed lookup so later OpenSSL calls start with an empty error
    // queue.
    ERR_clear_error();
    ENGINE* e = ENGINE_by_id("dynamic");
    if (!e) {
        return nullptr;
    }
    // The dynamic engine needs SO_PATH, then ID, then LOAD before init; any failing step frees it
    // and the function returns null.
    if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", kEnginePath, 0) ||
        !ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) ||
        !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) || !ENGINE_init(e)) {
        ENGINE_free(e);
        ERR_clear_error();
        return nullptr;
    }
    // Making the engine the default for every method is what lets EVP lookups by nid, such as
    // GostDigest, find the GOST algorithms.
    ENGINE_set_default(e, ENGINE_METHOD_ALL);
    ERR_clear_error();
    return e;  // kept for the life of the process
}

}  // namespace

// call_once makes the load thread-safe and attempts it once per process; a failed load is
// remembered and never retried, so every later call returns false.
bool EnsureGost() {
    static std::once_flag once;
    static ENGINE* engine = nullptr;
    std::call_once(once, [] { engine = LoadEngine(); });
    return engine != nullptr;
}

KeyKind KindOfKey(const EVP_PKEY* key) {
    switch (EVP_PKEY_get_base_id(key)) {
        case NID_id_GostR3410_2001:
            return KeyKind::Gost2001;
        case NID_id_GostR3410_2012_256:
            return KeyKind::Gost2012_256;
        case NID_id_GostR3410_2012_512:
            return KeyKind::Gost2012_512;
        case EVP_PKEY_RSA:
            return KeyKind::Rsa;
        default:
            return KeyKind::Unknown;
    }
}

// Loads the engine first so GOST nids can resolve; returns null when no digest is registered for
// nid.
const EVP_MD* GostDigest(int nid) {
    EnsureGost();
    return EVP_get_digestbynid(nid);
}

// Unknown kinds give null, which Digest turns into an empty result.
const EVP_MD* DigestForKind(KeyKind kind) {
    switch (kind) {
        case KeyKind::Gost2001:
            return GostDigest(NID_id_GostR3411_94);
        case KeyKind::Gost2012_256:
            return GostDigest(NID_id_GostR3411_2012_256);
        case KeyKind::Gost2012_512:
            return GostDigest(NID_id_GostR3411_2012_512);
        case KeyKind::Rsa:
            return EVP_sha256();
        default:
            return nullptr;
    }
}

// The buffer starts at EVP_MAX_MD_SIZE and is trimmed to the written length, for example 32 bytes
// for GOST R 34.11-2012-256; a null md or any failing step yields empty bytes.
Bytes Digest(const EVP_MD* md, const BYTE* data, size_t size) {
    if (!md) {
        return {};
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr) ||
        !EVP_DigestUpdate(ctx.get(), data, size) ||
        !EVP_DigestFinal_ex(ctx.get(), out.data(), &len)) {
        ERR_clear_error();
        return {};
    }
    out.resize(len);
    return out;
}

// *out is nulled before anything can fail, so every error leaves it null; a size of 0 allocates a
// block but skips locking and copying.
DWORD ToGlobal(const BYTE* data, size_t size, HGLOBAL* out) {
    if (!out) {
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!h) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (size > 0) {
        void* p = GlobalLock(h);
        if (!p) {
            GlobalFree(h);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        std::copy(data, data + size, static_cast<BYTE*>(p));
        GlobalUnlock(h);
    }
    *out = h;
    return 0;
}

Bytes DerOfCms(CMS_ContentInfo* cms) {
    return DerOf(i2d_CMS_ContentInfo, cms);
}

DWORD CmsToGlobal(CMS_ContentInfo* cms, HGLOBAL* out) {
    *out = nullptr;
    // The first i2d call only measures; the second writes into the locked block and advances p,
    // and a length that differs between the passes counts as failure.
    const int n = i2d_CMS_ContentInfo(cms, nullptr);
    if (n <= 0) {
        ERR_clear_error();
        return kNteFail;
    }
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, static_cast<SIZE_T>(n));
    auto* p = h != nullptr ? static_cast<unsigned char*>(GlobalLock(h)) : nullptr;
    if (p == nullptr) {
        GlobalFree(h);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const int written = i2d_CMS_ContentInfo(cms, &p);
    GlobalUnlock(h);
    if (written != n) {
        ERR_clear_error();
        GlobalFree(h);
        return kNteFail;
    }
    *out = h;
    return 0;
}

Bytes DerOfX509(X509* cert) {
    return DerOf(i2d_X509, cert);
}

X509Ptr X509FromDer(const BYTE* data, size_t size) {
    return X509Ptr(FromDer(d2i_X509, data, size));
}

CmsPtr CmsFromDer(const BYTE* data, size_t size) {
    return CmsPtr(FromDer(d2i_CMS_ContentInfo, data, size));
}

// A null pointer gives an empty string.
std::string WideToUtf8(LPCWSTR text) {
    return text ? kv::platform::Utf16ToUtf8(text) : std::string();
}

// The first EVP_PKEY_sign call, with a null buffer, reports a maximum length; the second writes
// the signature and sets len to the actual size. An init failure reports kNteBadKey, and a failing
// final sign goes through TokenKeyFailure with kNteBadHash.
DWORD SignDigest(EVP_PKEY* key, const Bytes& hash, Bytes& signature) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) {
        ERR_clear_error();
        return kNteBadKey;
    }
    // RSA keys get PKCS#1 padding with SHA-256, so their hash must be a SHA-256 digest, which
    // DigestForKind supplies for Rsa.
    if (KindOfKey(key) == KeyKind::Rsa) {
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256());
    }
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, hash.data(), hash.size()) <= 0) {
        ERR_clear_error();
        return kNteBadHash;
    }
    signature.resize(len);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, hash.data(), hash.size()) <= 0) {
        ERR_clear_error();
        return TokenKeyFailure(key, kNteBadHash);
    }
    signature.resize(len);
    return 0;
}

}  // namespace kvcrypto
