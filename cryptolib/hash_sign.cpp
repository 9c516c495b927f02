// SPDX-License-Identifier: GPL-3.0-or-later
// Hashing, raw signatures and the check of a raw GOST R 34.10-2001 signature.
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "cryptolib/crypto_api.h"
#include "cryptolib/der.h"
#include "cryptolib/ossl.h"
#include "cryptolib/token_keys.h"

namespace kvcrypto {
namespace {

// Maps a HashEx algorithm id to its digest. The ids 0, 1 and KV_CALG_GR3411 all give GOST R
// 34.11-94. Any other id, such as 2, gives null, which callers answer with kNteBadAlgId. The GOST
// digests come from the engine, so EnsureGost must have succeeded first.
const EVP_MD* DigestById(DWORD algId) {
    switch (algId) {
        case 0:
        case 1:
        case KV_CALG_GR3411:
            return GostDigest(NID_id_GostR3411_94);
        case KV_CALG_GR3411_2012_256:
            return GostDigest(NID_id_GostR3411_2012_256);
        case KV_CALG_GR3411_2012_512:
            return GostDigest(NID_id_GostR3411_2012_512);
        // The digests of RSA signers, for checking their signatures against data.
        case CALG_SHA_256:
            return EVP_sha256();
        case CALG_SHA_384:
            return EVP_sha384();
        case CALG_SHA_512:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

// Holds the shared body of Hash and HashEx. *out is cleared right after the argument check, so
// every later failure leaves the caller's handle null. Null data is accepted only with size 0,
// which hashes the empty input. The engine is loaded before the id is looked up, because the GOST
// digests exist only with it.
DWORD HashTo(DWORD algId, const BYTE* data, DWORD size, HGLOBAL* out) {
    if (!out || (!data && size > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    if (!EnsureGost()) {
        return kNteProviderDllFail;
    }
    const EVP_MD* md = DigestById(algId);
    if (!md) {
        return kNteBadAlgId;
    }
    Bytes hash = Digest(md, data, size);
    if (hash.empty()) {
        return kNteFail;
    }
    return ToGlobal(hash, out);
}

// A HashBegUpdEnd context. It hands out GOST R 34.11-94 but runs the GOST R 34.11-2012
// digests beside it: a GOST R 34.10-2012 key signing that hash (the PDF hook passes it to
// pkcs7Sign) must sign the Streebog hash of the same data.
struct StagedHash {
    // All three digests are fed the same bytes in step. Only gost94's result is returned, and the
    // other two are kept for HashForKey.
    MdCtxPtr gost94, streebog256, streebog512;
};

// Contexts of one kind that are alive: a context value the library did not hand out is refused
// instead of being dereferenced.
template <class T>
class LiveContexts {
public:
    // Looks the value up as a pointer without dereferencing it, so a foreign or stale value just
    // gives null. With remove set, the entry leaves the set and the caller owns the object.
    // Without it, the object stays registered and the caller only borrows it.
    T* Take(ULONG_PTR value, bool remove) {
        auto* ctx = reinterpret_cast<T*>(value);
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_live.find(ctx);
        if (it == m_live.end()) {
            return nullptr;
        }
        if (remove) {
            m_live.erase(it);
        }
        return ctx;
    }
    // Records the pointer before releasing it, so the returned value is already live when the
    // caller sees it.
    ULONG_PTR HandOut(std::unique_ptr<T> ctx) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_live.insert(ctx.get());
        return reinterpret_cast<ULONG_PTR>(ctx.release());
    }

private:
    std::mutex m_lock;
    std::unordered_set<T*> m_live;
};

// This is a function-local static, built on first use with initialisation that the language makes
// thread-safe.
LiveContexts<StagedHash>& Contexts() {
    static LiveContexts<StagedHash> live;
    return live;
}

StagedHash* TakeContext(ULONG_PTR value, bool remove) {
    return Contexts().Take(value, remove);
}

// A zero size returns true at once, so a null pointer with no bytes never reaches OpenSSL. The &&
// chain stops at the first failing digest and reports false.
bool Update(StagedHash& h, const BYTE* data, size_t size) {
    return size == 0 || (EVP_DigestUpdate(h.gost94.get(), data, size) &&
                         EVP_DigestUpdate(h.streebog256.get(), data, size) &&
                         EVP_DigestUpdate(h.streebog512.get(), data, size));
}

// The buffer is sized for the largest digest and then trimmed to the real length: 32 bytes for
// GOST R 34.11-94 and Streebog-256, and 64 for Streebog-512. The result is empty on failure, which
// callers treat as an error.
Bytes Final(EVP_MD_CTX* ctx) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!EVP_DigestFinal_ex(ctx, out.data(), &len)) {
        return {};
    }
    out.resize(len);
    return out;
}

// The last staged hash of a thread, with its Streebog companions.
struct LastStaged {
    // Holds the results of one ended HashBegUpdEnd: the GOST R 34.11-94 hash that was handed out,
    // plus the two Streebog hashes of the same data.
    Bytes gost94, streebog256, streebog512;
};

// Kept per thread in the module's own memory rather than as thread_local: this module is loaded
// and unloaded once per service object, and the dynamic TLS of a module that came and went is
// what the leak checker's scan of thread state trips over.
class StagedHashes {
public:
    // Returns a copy, so the caller can use it after the lock is released. A thread that never
    // ended a staged hash gets all three fields empty.
    LastStaged Get() {
        std::lock_guard lock(m_mutex);
        auto it = m_byThread.find(std::this_thread::get_id());
        return it == m_byThread.end() ? LastStaged{} : it->second;
    }
    // Replaces this thread's previous entry, so only its most recent end stage counts.
    void Set(LastStaged staged) {
        std::lock_guard lock(m_mutex);
        m_byThread[std::this_thread::get_id()] = std::move(staged);
    }

private:
    std::mutex m_mutex;
    std::map<std::thread::id, LastStaged> m_byThread;
};

StagedHashes& Staged() {
    static StagedHashes staged;
    return staged;
}

// A HashExBegUpdEnd context: one digest of HashEx's ids, nothing beside it.
struct SingleHash {
    MdCtxPtr md;
};

// This registry is kept apart from Contexts(), so a value from one stepwise export is refused by
// the other.
LiveContexts<SingleHash>& Singles() {
    static LiveContexts<SingleHash> live;
    return live;
}

SingleHash* TakeSingle(ULONG_PTR value, bool remove) {
    return Singles().Take(value, remove);
}

// As with the staged hash, a zero size skips OpenSSL, so null data with no bytes is allowed.
bool Update(SingleHash& h, const BYTE* data, size_t size) {
    return size == 0 || EVP_DigestUpdate(h.md.get(), data, size);
}

// The end stage's context of both stepwise exports, taken out of the live ones: 0, or the
// stage's answer.
template <class T>
DWORD EndStage(LiveContexts<T>& live, ULONG_PTR* context, HGLOBAL* out, std::unique_ptr<T>& ctx) {
    // Clears *out, then moves the context out of the live set into ctx, so it is freed when the
    // caller returns, whatever happens next. Zeroing *context marks the handle as spent. A null
    // out returns before the lookup and leaves the context live.
    if (!out) {
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    ctx.reset(live.Take(*context, true));
    if (!ctx) {
        return ERROR_INVALID_HANDLE;
    }
    *context = 0;
    return 0;
}

// The update stage of both stepwise exports.
template <class T>
DWORD UpdateStage(LiveContexts<T>& live, ULONG_PTR context, const BYTE* data, size_t size) {
    // Borrows the context without removing it, so it stays live even after a failed update. On
    // failure, the error queue is cleared so that no stale OpenSSL error reaches a later call on
    // this thread.
    T* ctx = live.Take(context, false);
    if (!ctx) {
        return ERROR_INVALID_HANDLE;
    }
    if (!Update(*ctx, data, size)) {
        ERR_clear_error();
        return kNteFail;
    }
    return 0;
}

// The GOST R 34.10-2001 public-key parameter sets and GOST R 34.11-94 hash parameter sets,
// by the flags of the signing core's table.
struct ParamFlag {
    // Pairs one bit of the caller's parameter flags with the OID that bit selects.
    DWORD flag;
    const char* oid;
};
constexpr ParamFlag kKeyParams[] = {
    {0x1, "1.2.643.2.2.35.0"}, {0x2, "1.2.643.2.2.35.1"},  {0x4, "1.2.643.2.2.35.2"},
    {0x8, "1.2.643.2.2.35.3"}, {0x80, "1.2.643.2.2.36.0"},
};
constexpr ParamFlag kHashParams[] = {
    {0x100, "1.2.643.2.2.30.0"}, {0x200, "1.2.643.2.2.30.1"},  {0x400, "1.2.643.2.2.30.2"},
    {0x800, "1.2.643.2.2.30.3"}, {0x1000, "1.2.643.2.2.30.4"},
};

// Returns the OID of the first entry whose flag is set, so table order decides when several are
// set. For example, flags 0x3 give the 0x1 entry's OID, and flags 0 give the fallback.
template <size_t N>
const char* FirstFlagged(const ParamFlag (&table)[N], DWORD flags, const char* fallback) {
    for (const ParamFlag& p : table) {
        if (flags & p.flag) {
            return p.oid;
        }
    }
    return fallback;
}

}  // namespace

// A GOST R 34.10-2001 public key from the bytes inside the certificate's key OCTET STRING.
PkeyPtr Gost2001KeyFromRaw(const BYTE* key, DWORD size, DWORD flags) {
    using namespace der;
    // Builds the DER SubjectPublicKeyInfo that d2i_PUBKEY reads. It consists of an
    // AlgorithmIdentifier whose parameters are the chosen key and hash OIDs, followed by a BIT
    // STRING that wraps the key as an OCTET STRING.
    Bytes params = Seq({Oid(FirstFlagged(kKeyParams, flags, "1.2.643.2.2.35.1")),
                        Oid(FirstFlagged(kHashParams, flags, "1.2.643.2.2.30.1"))});
    // The first byte of a BIT STRING's content counts its unused bits, which is zero for whole
    // bytes.
    Bytes bits{0x00};
    Bytes octets = Octets(key, size);
    bits.insert(bits.end(), octets.begin(), octets.end());
    Bytes spki = Seq({Seq({Oid("1.2.643.2.2.19"), params}), Tlv(0x03, bits)});
    const unsigned char* p = spki.data();
    // A parse failure gives null, and the error it queued is dropped on the next line.
    PkeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
    ERR_clear_error();
    return pkey;
}

// Copies the given hash and compares it with this thread's last staged GOST R 34.11-94 result.
// Only a match together with a 2012 key swaps in the Streebog hash of that key's size. Any other
// key kind, or a hash made elsewhere, gets the given bytes back.
Bytes HashForKey(KeyKind kind, const BYTE* hash, size_t size) {
    Bytes given(hash, hash + size);
    LastStaged lastStaged = Staged().Get();
    // The emptiness test keeps an empty given hash from matching a thread that never staged one.
    if (!lastStaged.gost94.empty() && given == lastStaged.gost94) {
        if (kind == KeyKind::Gost2012_256) {
            return lastStaged.streebog256;
        }
        if (kind == KeyKind::Gost2012_512) {
            return lastStaged.streebog512;
        }
    }
    return given;
}

}  // namespace kvcrypto

using namespace kvcrypto;

// Always uses GOST R 34.11-94, the same as HashEx with id KV_CALG_GR3411.
KV_EXPORT DWORD Hash(const BYTE* pbData, DWORD cbData, HGLOBAL* phHash) {
    return HashTo(KV_CALG_GR3411, pbData, cbData, phHash);
}

KV_EXPORT DWORD HashEx(const BYTE* pbData, DWORD cbData, DWORD dwAlgId, HGLOBAL* phHash) {
    return HashTo(dwAlgId, pbData, cbData, phHash);
}

// Computes a stepwise GOST R 34.11-94 hash. Begin puts a context in *pContext, update adds bytes,
// and end returns the hash and frees the context. Every stage may carry data.
KV_EXPORT DWORD HashBegUpdEnd(const BYTE* pbData, DWORD cbData, DWORD dwStage, ULONG_PTR* pContext,
                              HGLOBAL* phHash) {
    if (!pContext || (!pbData && cbData > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    switch (dwStage) {
        case KV_HASH_BEGIN: {
            if (!EnsureGost()) {
                return kNteProviderDllFail;
            }
            // A begin on a handle that is still live frees the old context first. A value that was
            // never handed out is found nowhere, and deleting null does nothing.
            delete TakeContext(*pContext, true);
            *pContext = 0;
            auto ctx = std::make_unique<StagedHash>();
            ctx->gost94.reset(EVP_MD_CTX_new());
            ctx->streebog256.reset(EVP_MD_CTX_new());
            ctx->streebog512.reset(EVP_MD_CTX_new());
            // Any failure here returns while ctx is still owned locally, so all three OpenSSL
            // contexts are freed.
            if (!ctx->gost94 || !ctx->streebog256 || !ctx->streebog512 ||
                !EVP_DigestInit_ex(ctx->gost94.get(), GostDigest(NID_id_GostR3411_94), nullptr) ||
                !EVP_DigestInit_ex(ctx->streebog256.get(), GostDigest(NID_id_GostR3411_2012_256),
                                   nullptr) ||
                !EVP_DigestInit_ex(ctx->streebog512.get(), GostDigest(NID_id_GostR3411_2012_512),
                                   nullptr) ||
                !Update(*ctx, pbData, cbData)) {
                ERR_clear_error();
                return kNteFail;
            }
            *pContext = Contexts().HandOut(std::move(ctx));
            return 0;
        }
        case KV_HASH_UPDATE:
            return UpdateStage(Contexts(), *pContext, pbData, cbData);
        case KV_HASH_END: {
            std::unique_ptr<StagedHash> ctx;
            if (DWORD rc = EndStage(Contexts(), pContext, phHash, ctx)) {
                return rc;
            }
            LastStaged last;
            // The end stage's own data is hashed before the three digests are finalised.
            if (!Update(*ctx, pbData, cbData) || (last.gost94 = Final(ctx->gost94.get())).empty() ||
                (last.streebog256 = Final(ctx->streebog256.get())).empty() ||
                (last.streebog512 = Final(ctx->streebog512.get())).empty()) {
                ERR_clear_error();
                return kNteFail;
            }
            // A failed copy into global memory returns before Set, so the thread's last staged
            // hashes stay as they were.
            if (DWORD rc = ToGlobal(last.gost94, phHash)) {
                return rc;
            }
            // Recorded only after the hash has been handed out, so HashForKey can find it when the
            // same thread signs that hash.
            Staged().Set(std::move(last));
            return 0;
        }
        default:
            // Any stage other than begin, update and end is refused.
            return kNteBadFlags;
    }
}

KV_EXPORT DWORD Sign(PCCERT_CONTEXT pCert, const BYTE* pbData, DWORD cbData, BOOL bHashFirst,
                     HGLOBAL* phSignature) {
    // Data is required and must be non-empty in both modes. It is the message itself when hashing
    // first, and a ready hash otherwise.
    if (!phSignature || !pbData || cbData == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *phSignature = nullptr;
    PkeyPtr key;
    if (DWORD rc = LoadPrivateKey(pCert, key)) {
        return rc;
    }
    // The digest follows the key kind and is null for a kind with no digest.
    const EVP_MD* md = DigestForKind(KindOfKey(key.get()));
    if (!md) {
        return kCryptUnknownAlgo;
    }
    Bytes signature;
    // A token without the raw mechanism hashes the data itself.
    if (bHashFirst) {
        if (DWORD rc = SignDataOnToken(key.get(), pbData, cbData, signature)) {
            return rc;
        }
    }
    Bytes hash;
    if (signature.empty()) {
        // Without bHashFirst, the data is used as the hash just as it is.
        hash = bHashFirst ? Digest(md, pbData, cbData) : Bytes(pbData, pbData + cbData);
    }
    // A ready hash must be exactly the digest's size, otherwise signing is refused. For a GOST R
    // 34.10-2001 key that size is 32 bytes.
    if (signature.empty() && hash.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
        return kNteBadHash;
    }
    if (signature.empty()) {
        if (DWORD rc = SignDigest(key.get(), hash, signature)) {
            return rc;
        }
    }
    // CryptoAPI gives signature values least significant byte first: the reverse of the
    // order they have in CMS and XMLDSig.
    std::reverse(signature.begin(), signature.end());
    return ToGlobal(signature, phSignature);
}

// Checks a raw GOST R 34.10-2001 signature of a ready hash against a raw public key. Both reserved
// arguments are ignored.
KV_EXPORT DWORD Verify(const BYTE* pbHash, DWORD cbHash, DWORD /*dwReserved*/,
                       const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbPublicKey,
                       DWORD cbPublicKey, DWORD dwParamFlags, DWORD /*dwReserved2*/) {
    if (!pbHash || cbHash == 0 || !pbSignature || cbSignature == 0 || !pbPublicKey) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!EnsureGost()) {
        return kNteProviderDllFail;
    }
    // Only a 64-byte key and a 32-byte hash are accepted. When both sizes are wrong, the key error
    // is the one reported.
    if (cbPublicKey != 64 || cbHash != 32) {
        return cbPublicKey != 64 ? kNteBadKey : kNteBadHash;
    }
    // dwParamFlags picks the parameter sets. With no matching flag, the fallback OIDs in
    // Gost2001KeyFromRaw apply.
    PkeyPtr key = Gost2001KeyFromRaw(pbPublicKey, cbPublicKey, dwParamFlags);
    if (!key) {
        return kNteBadKey;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // EVP_PKEY_verify gives 1 for a valid signature, 0 for an invalid one and a negative value on
    // error. The -1 here also covers a failed context creation or init.
    int ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0
                 ? EVP_PKEY_verify(ctx.get(), pbSignature, cbSignature, pbHash, cbHash)
                 : -1;
    ERR_clear_error();
    // Anything other than 1 counts as a bad signature, errors included.
    return ok == 1 ? 0 : kNteBadSignature;
}

// Computes a stepwise hash with one digest from HashEx's ids, chosen at begin; the id passed to
// later stages is not read. A free stage drops a context without producing a hash.
KV_EXPORT DWORD HashExBegUpdEnd(const BYTE* pbData, DWORD cbData, DWORD dwAlgId, DWORD dwStage,
                                ULONG_PTR* pContext, HGLOBAL* phHash) {
    if (!pContext || (!pbData && cbData > 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    switch (dwStage) {
        case KV_HASH_BEGIN: {
            if (!EnsureGost()) {
                return kNteProviderDllFail;
            }
            // The old context is freed and *pContext is zeroed before the id is checked, so a
            // refused begin still leaves no handle behind.
            delete TakeSingle(*pContext, true);
            *pContext = 0;
            const EVP_MD* md = DigestById(dwAlgId);
            if (!md) {
                return kNteBadAlgId;
            }
            auto ctx = std::make_unique<SingleHash>();
            ctx->md.reset(EVP_MD_CTX_new());
            if (!ctx->md || !EVP_DigestInit_ex(ctx->md.get(), md, nullptr) ||
                !Update(*ctx, pbData, cbData)) {
                ERR_clear_error();
                return kNteFail;
            }
            *pContext = Singles().HandOut(std::move(ctx));
            return 0;
        }
        case KV_HASH_UPDATE:
            return UpdateStage(Singles(), *pContext, pbData, cbData);
        case KV_HASH_END: {
            std::unique_ptr<SingleHash> ctx;
            if (DWORD rc = EndStage(Singles(), pContext, phHash, ctx)) {
                return rc;
            }
            Bytes hash;
            // The final data goes in first, then the digest is finalised once; an empty result
            // counts as a failure.
            if (!Update(*ctx, pbData, cbData) || (hash = Final(ctx->md.get())).empty()) {
                ERR_clear_error();
                return kNteFail;
            }
            return ToGlobal(hash, phHash);
        }
        case KV_HASH_FREE: {
            // Frees a live context and zeroes *pContext either way. A value not in the live set
            // gives ERROR_INVALID_HANDLE.
            std::unique_ptr<SingleHash> ctx(TakeSingle(*pContext, true));
            *pContext = 0;
            return ctx ? 0 : ERROR_INVALID_HANDLE;
        }
        default:
            return kNteBadFlags;
    }
}

// Duplicates a live HashExBegUpdEnd context's digest state under a new handle. The source is only
// borrowed and stays live. The two contexts then go on independently, and each must be ended or
// freed on its own. HashBegUpdEnd values are refused, because they live in the other registry.
KV_EXPORT DWORD HashExCopy(ULONG_PTR context, ULONG_PTR* pCopy) {
    if (!pCopy) {
        return ERROR_INVALID_PARAMETER;
    }
    *pCopy = 0;
    const SingleHash* source = TakeSingle(context, false);
    if (!source) {
        return ERROR_INVALID_HANDLE;
    }
    auto copy = std::make_unique<SingleHash>();
    copy->md.reset(EVP_MD_CTX_new());
    if (!copy->md || !EVP_MD_CTX_copy_ex(copy->md.get(), source->md.get())) {
        ERR_clear_error();
        return kNteFail;
    }
    *pCopy = Singles().HandOut(std::move(copy));
    return 0;
}
