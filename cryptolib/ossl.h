// SPDX-License-Identifier: GPL-3.0-or-later
// Internal helpers of crypto.so: owning handles for OpenSSL objects, the GOST engine, and the
// Windows/CryptoAPI codes the library answers.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/win_types.h"
#include "platform/wincrypt.h"

namespace kvcrypto {

template <auto Fn>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Fn(p);
    }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using TsReqPtr = std::unique_ptr<TS_REQ, Deleter<TS_REQ_free>>;
using TsRespPtr = std::unique_ptr<TS_RESP, Deleter<TS_RESP_free>>;
using OcspReqPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST_free>>;
using OcspRespPtr = std::unique_ptr<OCSP_RESPONSE, Deleter<OCSP_RESPONSE_free>>;
using OcspBasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP_free>>;
using AsnObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;

struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

using Bytes = std::vector<BYTE>;

// Codes answered by the exports (CryptoAPI values where one fits).
constexpr DWORD kNteBadHash = 0x80090002;
constexpr DWORD kNteBadKey = 0x80090003;
constexpr DWORD kNteBadLen = 0x80090004;
constexpr DWORD kNteBadData = 0x80090005;
constexpr DWORD kNteBadSignature = 0x80090006;
constexpr DWORD kNteBadAlgId = 0x80090008;
constexpr DWORD kNteBadFlags = 0x80090009;
constexpr DWORD kNteNoKey = 0x8009000D;
constexpr DWORD kNteBadKeyset = 0x80090016;
constexpr DWORD kNteProviderDllFail = 0x8009001D;
constexpr DWORD kNteFail = 0x80090020;
constexpr DWORD kCryptUnknownAlgo = 0x80091002;
constexpr DWORD kCryptInvalidMsgType = 0x80091004;
constexpr DWORD kCryptHashValue = 0x80091007;
constexpr DWORD kCryptSignerNotFound = 0x8009100E;
constexpr DWORD kCryptBadEncode = 0x80092002;
constexpr DWORD kCryptNotFound = 0x80092004;
constexpr DWORD kCryptRevoked = 0x80092010;
constexpr DWORD kCryptRevocationOffline = 0x80092013;
constexpr DWORD kScardWrongPin = 0x8010006B;
// The library's own codes.
constexpr DWORD kUndecided = 0x12000000;        // the caller's own verifier decides
constexpr DWORD kTspUnavailable = 0x12000001;   // the time-stamp service did not answer
constexpr DWORD kTspBadReply = 0x12000002;      // its answer is no granted time stamp
constexpr DWORD kOcspUnavailable = 0x12000003;  // the OCSP responder did not answer
constexpr DWORD kOcspBadReply = 0x12000004;     // its answer is unusable
constexpr DWORD kNoOcspAddress = 0x12000005;    // the certificate names no OCSP responder
constexpr DWORD kNoTspAddress = 0x12000006;     // CAdES-X Long Type 1 without a service address
constexpr DWORD kNotCades = 0x12000007;         // the signature is no CAdES-BES

// The key families the library signs with.
enum class KeyKind { Unknown, Rsa, Gost2001, Gost2012_256, Gost2012_512 };

// Loads the GOST engine once per process (from its fixed path, independent of OPENSSL_CONF)
// and makes it the default for its algorithms. False when it cannot be loaded.
bool EnsureGost();

KeyKind KindOfKey(const EVP_PKEY* key);
// The digest that goes with the key (GOST R 34.11-94 for 2001, Streebog for 2012, SHA-256
// for RSA); null without the engine.
const EVP_MD* DigestForKind(KeyKind kind);
const EVP_MD* GostDigest(int nid);

// A hash of data with the digest; empty on failure.
Bytes Digest(const EVP_MD* md, const BYTE* data, size_t size);

// A new global-memory block holding the bytes (a zero-length block for none).
DWORD ToGlobal(const BYTE* data, size_t size, HGLOBAL* out);
inline DWORD ToGlobal(const Bytes& b, HGLOBAL* out) {
    return ToGlobal(b.data(), b.size(), out);
}

// The DER of a CMS message written straight into a new global-memory block.
DWORD CmsToGlobal(CMS_ContentInfo* cms, HGLOBAL* out);

// DER of OpenSSL objects.
// The DER of an OpenSSL object through its i2d function; empty when it fails.
template <class T>
Bytes DerOf(int (*i2d)(const T*, unsigned char**), const T* object) {
    unsigned char* p = nullptr;
    int n = i2d(object, &p);
    if (n <= 0) {
        return {};
    }
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}
// An OpenSSL object read from DER through its d2i function; null (and no error left queued)
// when it does not parse.
template <class T>
T* FromDer(T* (*d2i)(T**, const unsigned char**, long), const BYTE* data, size_t size) {
    if (!data || size == 0) {
        return nullptr;
    }
    const unsigned char* p = data;
    T* object = d2i(nullptr, &p, static_cast<long>(size));
    ERR_clear_error();
    return object;
}
Bytes DerOfCms(CMS_ContentInfo* cms);
Bytes DerOfX509(X509* cert);
X509Ptr X509FromDer(const BYTE* data, size_t size);
CmsPtr CmsFromDer(const BYTE* data, size_t size);

// Text of a wide (UTF-16 units) argument as UTF-8; empty for null.
std::string WideToUtf8(LPCWSTR text);

// The private key of a certificate's key container (decrypted with the PIN of SetPINCode when
// it is encrypted).
DWORD LoadPrivateKey(PCCERT_CONTEXT cert, PkeyPtr& key);
// The PIN last set (UTF-8), empty when none.
std::string CurrentPin();

// The hash a key signs for a ready hash: the GOST R 34.11-2012 hash of the same data when the
// given one is the GOST R 34.11-94 hash HashBegUpdEnd last made on this thread and the key is
// a GOST R 34.10-2012 one; else the given hash.
Bytes HashForKey(KeyKind kind, const BYTE* hash, size_t size);

// Raw signature of a ready hash, as OpenSSL and CMS give it (not reversed).
DWORD SignDigest(EVP_PKEY* key, const Bytes& hash, Bytes& signature);

}  // namespace kvcrypto
