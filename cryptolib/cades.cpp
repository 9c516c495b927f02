// SPDX-License-Identifier: GPL-3.0-or-later
// CAdES-X Long Type 1: signature time stamp, OCSP revocation values, complete references,
// certificate values and the CAdES-C time stamp, fetched over HTTP.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "cryptolib/cms.h"
#include "cryptolib/crypto_api.h"
#include "cryptolib/der.h"
#include "cryptolib/ossl.h"
#include "platform/lazy_symbols.h"

namespace kvcrypto {
namespace {

// Upper bound on a reply body: 1 << 20 = 1,048,576 bytes, enforced chunk by chunk in Collect.
constexpr size_t kMaxReply = 1 << 20;
// Limit for the whole transfer; connecting has its own limit of 10 seconds, set in Post.
constexpr long kTimeoutSeconds = 20;

// libcurl write callback that appends each chunk of size × count bytes to the Bytes set as
// CURLOPT_WRITEDATA. Returning less than was offered makes libcurl fail the transfer, so a reply
// that grows too large ends as a failed perform. Example: with 1,048,000 bytes held, a 1,000-byte
// chunk would reach 1,049,000, which is over 1,048,576, so it is refused.
size_t Collect(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<Bytes*>(user);
    size_t n = size * count;
    if (out->size() + n > kMaxReply) {
        return 0;  // aborts the transfer
    }
    out->insert(out->end(), data, data + n);
    return n;
}

// libcurl is opened on the first request that goes over the network: most sessions never
// fetch anything, and linking it would load it and its dependencies at every start.
struct SCurl {
    // Each pointer has the type of the real libcurl function, so calls through it are checked
    // against curl.h while the library is bound only at run time.
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_setopt) setopt = nullptr;
    decltype(&curl_easy_perform) perform = nullptr;
    decltype(&curl_easy_getinfo) getinfo = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

// Null when libcurl cannot be loaded; the handle stays open for the process.
const SCurl* Curl() {
    // The static is initialised by the lambda once, on the first call, and C++ makes concurrent
    // first callers wait for it. A failed load is cached as null too, so later calls never retry
    // dlopen.
    static const SCurl* loaded = []() -> const SCurl* {
        // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps libcurl's symbols out
        // of the global namespace.
        void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return nullptr;
        // The table is static so that the pointer returned from the lambda stays valid for the
        // rest of the process.
        static SCurl api;
        // All eight symbols must bind. If any is missing, the library is closed and no partly
        // filled table is handed out.
        if (!BindSymbol(handle, "curl_global_init", api.globalInit) ||
            !BindSymbol(handle, "curl_easy_init", api.easyInit) ||
            !BindSymbol(handle, "curl_easy_cleanup", api.easyCleanup) ||
            !BindSymbol(handle, "curl_easy_setopt", api.setopt) ||
            !BindSymbol(handle, "curl_easy_perform", api.perform) ||
            !BindSymbol(handle, "curl_easy_getinfo", api.getinfo) ||
            !BindSymbol(handle, "curl_slist_append", api.slistAppend) ||
            !BindSymbol(handle, "curl_slist_free_all", api.slistFreeAll)) {
            dlclose(handle);
            return nullptr;
        }
        // Global initialisation runs once, before the first easy handle is created; its result is
        // not checked.
        api.globalInit(CURL_GLOBAL_DEFAULT);
        return &api;
    }();
    return loaded;
}

// POSTs a request; false when the service cannot be reached or answers no 200.
bool Post(const std::string& url, const char* contentType, const Bytes& body, Bytes& reply) {
    // The first request loads libcurl here; without the library every request reports the service
    // as unavailable.
    const SCurl* api = Curl();
    if (api == nullptr) {
        return false;
    }
    // Both libcurl objects are owned by unique_ptrs whose deleters call through the loaded table,
    // so every early return frees them, the header list before the easy handle.
    auto easyCleanup = [api](CURL* c) { api->easyCleanup(c); };
    std::unique_ptr<CURL, decltype(easyCleanup)> curl(api->easyInit(), easyCleanup);
    if (!curl) {
        return false;
    }
    std::string header = std::string("Content-Type: ") + contentType;
    auto slistFree = [api](curl_slist* l) { api->slistFreeAll(l); };
    std::unique_ptr<curl_slist, decltype(slistFree)> headers(
        api->slistAppend(nullptr, header.c_str()), slistFree);
    // Cleared first because Collect only appends; a reused buffer would otherwise keep earlier
    // bytes.
    reply.clear();
    CURL* c = curl.get();
    api->setopt(c, CURLOPT_URL, url.c_str());
    // Only http and https are allowed and redirects are not followed, so the request reaches
    // exactly the given URL. NOSIGNAL stops libcurl from using signals for its timeouts.
    api->setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api->setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    api->setopt(c, CURLOPT_NOSIGNAL, 1L);
    api->setopt(c, CURLOPT_TIMEOUT, kTimeoutSeconds);
    api->setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    api->setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The body is passed with an explicit size because DER may contain zero bytes; without a size
    // libcurl would measure it with strlen.
    api->setopt(c, CURLOPT_POSTFIELDS, body.data());
    api->setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    api->setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    api->setopt(c, CURLOPT_WRITEDATA, &reply);
    // A transport error, a timeout, or a reply over kMaxReply all end here.
    if (api->perform(c) != CURLE_OK) {
        return false;
    }
    long status = 0;
    // Only status 200 counts. A body that came with any other status stays in reply, but false is
    // returned.
    api->getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
}

// POSTs the DER of a request; kNteFail when it does not encode, unavailable when the service
// cannot be reached or answers no 200.
template <class Request>
DWORD Ask(const std::string& url, const char* contentType,
          int (*i2d)(const Request*, unsigned char**), const Request* request, DWORD unavailable,
          Bytes& reply) {
    // DerOf serialises request with the given i2d function, and an empty result means encoding
    // failed. Example: GetTimeStamp passes kTspUnavailable, so an unreachable TSA yields
    // kTspUnavailable, while a request that cannot be encoded yields kNteFail.
    Bytes query = DerOf(i2d, request);
    if (query.empty()) {
        return kNteFail;
    }
    return Post(url, contentType, query, reply) ? 0 : unavailable;
}

// Copies the signer's signature octets; this is the data the signature time stamp covers and the
// first part of the CAdES-C stamped data.
Bytes SignatureValue(CMS_SignerInfo* si) {
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    return Bytes(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
}

// An AlgorithmIdentifier that holds only the digest's OID, with no parameters. Flag 1 makes
// OBJ_obj2txt write the numeric dotted form, never a short name.
Bytes AlgorithmId(const EVP_MD* md) {
    char dotted[80] = {};
    OBJ_obj2txt(dotted, sizeof dotted, OBJ_nid2obj(EVP_MD_get_type(md)), 1);
    return der::Seq({der::Oid(dotted)});
}

// OtherHash ::= OtherHashAlgAndValue { hashAlgorithm, hashValue }.
Bytes OtherHash(const EVP_MD* md, const Bytes& data) {
    // Used for both the certificate references and the OCSP response reference, always with the
    // signer's digest.
    return der::Seq({AlgorithmId(md), der::Octets(Digest(md, data.data(), data.size()))});
}

// token is set on success; tsaCert is set only when the token carries certificates.
struct TimeStamp {
    Bytes token;  // the TimeStampToken (ContentInfo)
    X509Ptr tsaCert;
};

// A time stamp over data from the service at url.
DWORD GetTimeStamp(const std::string& url, const EVP_MD* md, const Bytes& data, TimeStamp& out) {
    // The imprint is the digest of data under the signer's digest, so the TSA receives only the
    // hash.
    Bytes imprint = Digest(md, data.data(), data.size());
    TsReqPtr req(TS_REQ_new());
    std::unique_ptr<TS_MSG_IMPRINT, Deleter<TS_MSG_IMPRINT_free>> mi(TS_MSG_IMPRINT_new());
    std::unique_ptr<X509_ALGOR, Deleter<X509_ALGOR_free>> alg(X509_ALGOR_new());
    std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>> nonce(ASN1_INTEGER_new());
    BYTE nonceBytes[8];
    if (imprint.empty() || !req || !mi || !alg || !nonce ||
        RAND_bytes(nonceBytes, sizeof nonceBytes) != 1) {
        return kNteFail;
    }
    // Clearing the top bit keeps the 64-bit big-endian nonce positive when it is encoded as an
    // INTEGER.
    nonceBytes[0] &= 0x7F;
    std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(BN_bin2bn(nonceBytes, sizeof nonceBytes, nullptr));
    X509_ALGOR_set0(alg.get(), OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr);
    // TS_REQ_set_cert_req asks the TSA to include certificates in its token, which is where
    // tsaCert comes from. Any failure while building the request clears the OpenSSL error queue
    // before returning.
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), nonce.get()) || !TS_REQ_set_version(req.get(), 1) ||
        !TS_MSG_IMPRINT_set_algo(mi.get(), alg.get()) ||
        !TS_MSG_IMPRINT_set_msg(mi.get(), imprint.data(), static_cast<int>(imprint.size())) ||
        !TS_REQ_set_msg_imprint(req.get(), mi.get()) || !TS_REQ_set_nonce(req.get(), nonce.get()) ||
        !TS_REQ_set_cert_req(req.get(), 1)) {
        ERR_clear_error();
        return kNteFail;
    }
    Bytes reply;
    // A non-zero code from Ask, either kNteFail or kTspUnavailable, is passed on unchanged.
    if (DWORD rc = Ask(url, "application/timestamp-query", i2d_TS_REQ, req.get(), kTspUnavailable,
                       reply)) {
        return rc;
    }
    const unsigned char* rp = reply.data();
    TsRespPtr resp(d2i_TS_RESP(nullptr, &rp, static_cast<long>(reply.size())));
    if (!resp) {
        ERR_clear_error();
        return kTspBadReply;
    }
    // The answer must be granted and match the request (version, imprint, nonce).
    std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX_free>> vctx(
        TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    // The token is null when the response carries none, for example when the request was rejected.
    PKCS7* token = TS_RESP_get_token(resp.get());
    if (!vctx || !token || TS_RESP_verify_response(vctx.get(), resp.get()) != 1) {
        ERR_clear_error();
        return kTspBadReply;
    }
    Bytes tokenDer = DerOf(i2d_PKCS7, token);
    if (tokenDer.empty()) {
        return kTspBadReply;
    }
    out.token = std::move(tokenDer);
    // The first certificate in the token's SignedData is kept as the TSA certificate. The extra
    // reference keeps it alive after resp is freed.
    STACK_OF(X509)* certs = PKCS7_type_is_signed(token) ? token->d.sign->cert : nullptr;
    if (certs && sk_X509_num(certs) > 0) {
        X509* c = sk_X509_value(certs, 0);
        X509_up_ref(c);
        out.tsaCert.reset(c);
    }
    ERR_clear_error();
    return 0;
}

// Returns the first certificate in pool that X509_check_issued accepts as cert's issuer. The
// pointer returned is still owned by pool.
X509* FindIssuer(const std::vector<X509Ptr>& pool, X509* cert) {
    for (const X509Ptr& c : pool) {
        if (X509_check_issued(c.get(), cert) == X509_V_OK) {
            return c.get();
        }
    }
    return nullptr;
}

struct OcspEvidence {
    Bytes basic;  // BasicOCSPResponse DER
    X509Ptr responder;
};

// The OCSP status of the certificates (all issued by issuer) from the responder the first one
// names; every status must be good.
DWORD GetOcsp(const std::vector<X509*>& certs, X509* issuer, const std::vector<X509Ptr>& trust,
              OcspEvidence& out) {
    // Only the first certificate's OCSP addresses are read, and only the first address is used;
    // every certificate in certs is then asked about at that one responder. certs must not be
    // empty.
    std::unique_ptr<STACK_OF(OPENSSL_STRING), Deleter<X509_email_free>> urls(
        X509_get1_ocsp(certs[0]));
    if (!urls || sk_OPENSSL_STRING_num(urls.get()) == 0) {
        return kNoOcspAddress;
    }
    std::string url = sk_OPENSSL_STRING_value(urls.get(), 0);
    OcspReqPtr req(OCSP_REQUEST_new());
    std::vector<OCSP_CERTID*> ids;
    for (X509* c : certs) {
        // Every id is built with the same issuer, so each certificate must have been issued by it
        // for its status entry to match.
        OCSP_CERTID* id = OCSP_cert_to_id(nullptr, c, issuer);
        if (!id || !OCSP_request_add0_id(req.get(), id)) {
            // On failure the id is not yet owned by the request, so it is freed here.
            OCSP_CERTID_free(id);
            return kNteFail;
        }
        // The raw pointers are kept so each certificate's status can be looked up in the reply.
        ids.push_back(id);  // owned by the request
    }
    // Adds a random nonce chosen by OpenSSL; the reply must echo it.
    if (!OCSP_request_add1_nonce(req.get(), nullptr, -1)) {
        return kNteFail;
    }
    Bytes reply;
    if (DWORD rc = Ask(url, "application/ocsp-request", i2d_OCSP_REQUEST, req.get(),
                       kOcspUnavailable, reply)) {
        return rc;
    }
    const unsigned char* rp = reply.data();
    OcspRespPtr resp(d2i_OCSP_RESPONSE(nullptr, &rp, static_cast<long>(reply.size())));
    // Only a response with status successful yields a basic response. Any other status, or bytes
    // that do not parse, become kOcspBadReply.
    OcspBasicPtr basic(resp && OCSP_response_status(resp.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL
                           ? OCSP_response_get1_basic(resp.get())
                           : nullptr);
    // A nonce that is missing from the reply or differs from the request makes OCSP_check_nonce
    // return 0 or less, so the reply is rejected.
    if (!basic || OCSP_check_nonce(req.get(), basic.get()) <= 0) {
        ERR_clear_error();
        return kOcspBadReply;
    }
    // The store holds only the trusted list, and no extra certificates are supplied, so the
    // response must verify against those certificates alone.
    X509StorePtr store(X509_STORE_new());
    X509StackPtr extra(sk_X509_new_null());
    for (const X509Ptr& c : trust) {
        X509_STORE_add_cert(store.get(), c.get());
    }
    if (OCSP_basic_verify(basic.get(), extra.get(), store.get(), 0) != 1) {
        ERR_clear_error();
        return kOcspBadReply;
    }
    // Every requested certificate must have an entry in the reply. Revoked gives kCryptRevoked,
    // and any other status that is not good gives kCryptRevocationOffline. Example: signer good
    // but TSA unknown gives kCryptRevocationOffline.
    for (OCSP_CERTID* id : ids) {
        int status = -1;
        int reason = 0;
        ASN1_GENERALIZEDTIME *rev = nullptr, *thisUpd = nullptr, *nextUpd = nullptr;
        if (!OCSP_resp_find_status(basic.get(), id, &status, &reason, &rev, &thisUpd, &nextUpd)) {
            return kOcspBadReply;
        }
        if (status == V_OCSP_CERTSTATUS_REVOKED) {
            return kCryptRevoked;
        }
        if (status != V_OCSP_CERTSTATUS_GOOD) {
            return kCryptRevocationOffline;
        }
    }
    X509* responder = nullptr;
    // The responder certificate is kept with its own reference when it can be found; if it cannot,
    // that is not an error.
    if (OCSP_resp_get0_signer(basic.get(), &responder, nullptr) == 1 && responder) {
        X509_up_ref(responder);
        out.responder.reset(responder);
    }
    Bytes basicDer = DerOf(i2d_OCSP_BASICRESP, basic.get());
    if (basicDer.empty()) {
        return kOcspBadReply;
    }
    out.basic = std::move(basicDer);
    ERR_clear_error();
    return 0;
}

// OcspIdentifier { responderID, producedAt } as they stand in the BasicOCSPResponse.
bool OcspIdentifier(const Bytes& basic, Bytes& out) {
    // Descends from the BasicOCSPResponse to its first child, tbsResponseData, and then to that
    // element's children. Example: children [A0 version, responderID, producedAt, ...] give i = 1,
    // so children 1 and 2 are taken. Both keep their original encodings and are wrapped in a new
    // SEQUENCE.
    auto top = der::Read(basic, 0, basic.size());
    auto parts = top ? der::Children(basic, *top) : std::nullopt;
    auto tbs = parts && !parts->empty() ? der::Children(basic, (*parts)[0]) : std::nullopt;
    if (!tbs) {
        return false;
    }
    size_t i = (!tbs->empty() && (*tbs)[0].tag == 0xA0) ? 1 : 0;  // skip the version
    if (tbs->size() < i + 2) {
        return false;
    }
    out = der::Tlv(0x30, der::Cat({(*tbs)[i].whole(basic), (*tbs)[i + 1].whole(basic)}));
    return true;
}

// IssuerSerial { issuer GeneralNames, serialNumber }.
Bytes IssuerSerial(X509* cert) {
    // The issuer is written as directoryName [4] (0xA4) inside a GeneralNames SEQUENCE, followed
    // by the serial INTEGER.
    Bytes name = DerOf(i2d_X509_NAME, X509_get_issuer_name(cert));
    Bytes serial = DerOf(i2d_ASN1_INTEGER, X509_get_serialNumber(cert));
    return der::Seq({der::Seq({der::Tlv(0xA4, name)}), serial});
}

// Attribute { type, SET { value } } as DER, and its content (type and value set) for the
// CAdES-C time-stamped data.
Bytes AttributeContent(const char* oid, const Bytes& value) {
    // Returns the content without its outer SEQUENCE, because the CAdES-C stamped data
    // concatenates these contents.
    return der::Cat({der::Oid(oid), der::Tlv(0x31, value)});
}

DWORD AddUnsigned(CMS_SignerInfo* si, const char* oid, const Bytes& value) {
    // value is handed over as the DER of a SEQUENCE, and every value passed here begins with tag
    // 0x30.
    AsnObjPtr obj(OBJ_txt2obj(oid, 1));
    if (!obj || !CMS_unsigned_add1_attr_by_OBJ(si, obj.get(), V_ASN1_SEQUENCE, value.data(),
                                               static_cast<int>(value.size()))) {
        ERR_clear_error();
        return kNteFail;
    }
    return 0;
}

}  // namespace

// The steps run in order because the signature time stamp's TSA certificate decides which
// certificates OCSP checks and which references are built. The CAdES-C stamp then covers values
// that are already final. No attribute is attached until the last loop, so a failure before it
// leaves si unchanged.
DWORD ExtendToXLongType1(CMS_SignerInfo* si, X509* signer, const std::string& tspUrl,
                         bool checkSigner) {
    if (tspUrl.empty()) {
        return kNoTspAddress;
    }
    const EVP_MD* md = SignerDigest(si);
    if (!md) {
        return kCryptUnknownAlgo;
    }
    // The signer's issuer must be in the trusted list, which also acts as the trust anchors for
    // the OCSP response.
    std::vector<X509Ptr> trust = TrustedCerts(true, true);
    X509* issuer = FindIssuer(trust, signer);
    if (!issuer) {
        return 0x800B010A;  // CERT_E_CHAINING
    }
    // A negative result means notAfter has passed, and a positive one means notBefore is still
    // ahead.
    if (checkSigner && (X509_cmp_current_time(X509_get0_notAfter(signer)) < 0 ||
                        X509_cmp_current_time(X509_get0_notBefore(signer)) > 0)) {
        return 0x800B0101;  // CERT_E_EXPIRED
    }
    Bytes signature = SignatureValue(si);

    TimeStamp sigStamp;
    if (DWORD rc = GetTimeStamp(tspUrl, md, signature, sigStamp)) {
        return rc;
    }
    // Revocation data for the signer and, when the same authority issued it, the TSA.
    std::vector<X509*> checked{signer};
    // The TSA certificate is added only when the signer's issuer also issued it, because GetOcsp
    // builds every id with that one issuer.
    if (sigStamp.tsaCert && X509_check_issued(issuer, sigStamp.tsaCert.get()) == X509_V_OK) {
        checked.push_back(sigStamp.tsaCert.get());
    }
    OcspEvidence ocsp;
    if (DWORD rc = GetOcsp(checked, issuer, trust, ocsp)) {
        return rc;
    }
    Bytes ocspId;
    if (!OcspIdentifier(ocsp.basic, ocspId)) {
        return kOcspBadReply;
    }

    // The certificates of the path besides the signer's: CA, TSA, OCSP responder.
    std::vector<X509*> others{issuer};
    // TSA and responder certificates are added unless they are null, already listed, or equal to
    // the signer. known starts true for null, so X509_cmp never sees a null. Example: a responder
    // that is the CA itself matches issuer, leaving others = {issuer, TSA}.
    for (X509* c : {sigStamp.tsaCert.get(), ocsp.responder.get()}) {
        bool known = !c;
        for (X509* o : others) {
            known = known || X509_cmp(o, c) == 0;
        }
        if (!known && X509_cmp(c, signer) != 0) {
            others.push_back(c);
        }
    }
    Bytes certRefs, certValues;
    // For each certificate, a reference (hash and IssuerSerial) and its DER are appended in the
    // same order, so refs and values line up.
    for (X509* c : others) {
        Bytes certDer = DerOfX509(c);
        certRefs = der::Cat({certRefs, der::Seq({OtherHash(md, certDer), IssuerSerial(c)})});
        certValues = der::Cat({certValues, certDer});
    }
    certRefs = der::Tlv(0x30, certRefs);
    certValues = der::Tlv(0x30, certValues);
    // One CrlOcspRef per certificate of the path: signer and TSA by OCSP, the root by none.
    Bytes ocspRef =
        der::Tlv(0xA1, der::Seq({der::Seq({der::Seq({ocspId, OtherHash(md, ocsp.basic)})})}));
    Bytes revRefs =
        der::Seq({der::Seq({ocspRef}), checked.size() > 1 ? der::Seq({ocspRef}) : der::Seq({}),
                  der::Seq({})});
    // RevocationValues with ocspVals [1] holding the single BasicOCSPResponse that covers every
    // checked certificate.
    Bytes revValues = der::Seq({der::Tlv(0xA1, der::Seq({ocsp.basic}))});

    // The CAdES-C time stamp covers the signature value and the three attributes' contents.
    Bytes stamped = der::Cat({signature, AttributeContent(kOidSignatureTimeStamp, sigStamp.token),
                              AttributeContent(kOidCertRefs, certRefs),
                              AttributeContent(kOidRevocationRefs, revRefs)});
    // A second request to the same TSA. Its imprint is the digest of the signature followed by the
    // three attribute contents.
    TimeStamp escStamp;
    if (DWORD rc = GetTimeStamp(tspUrl, md, stamped, escStamp)) {
        return rc;
    }
    // The six unsigned attributes are attached in this order. A failure part-way returns with the
    // earlier ones already attached to si.
    for (auto [oid, value] :
         {std::pair{kOidSignatureTimeStamp, &sigStamp.token}, std::pair{kOidCertRefs, &certRefs},
          std::pair{kOidRevocationRefs, &revRefs}, std::pair{kOidCertValues, &certValues},
          std::pair{kOidRevocationValues, &revValues},
          std::pair{kOidEscTimeStamp, &escStamp.token}}) {
        if (DWORD rc = AddUnsigned(si, oid, *value)) {
            return rc;
        }
    }
    return 0;
}

}  // namespace kvcrypto

using namespace kvcrypto;

// Opens the sole signer and requires a signing-certificate attribute with no existing signature
// time stamp. It optionally verifies the signature, extends it, and returns the re-encoded CMS
// through phSignature, which stays null on any error.
KV_EXPORT DWORD CadesBESToCadesXLongType1(const BYTE* pbSignature, DWORD cbSignature,
                                          LPCWSTR wszTspUrl, DWORD dwFlags, HGLOBAL* phSignature) {
    if (!phSignature || !pbSignature || cbSignature == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *phSignature = nullptr;
    CmsPtr cms;
    CMS_SignerInfo* si = nullptr;
    if (DWORD code = OpenSoleSigner(pbSignature, cbSignature, Engine::Needed, cms, si)) {
        return code;
    }
    // A signature that already carries a signature time stamp is refused rather than extended a
    // second time.
    if (!(HasSignedAttr(si, kOidSigningCertV2) || HasSignedAttr(si, kOidSigningCert)) ||
        HasUnsignedAttr(si, kOidSignatureTimeStamp)) {
        return kNotCades;
    }
    X509Ptr signer = FindSignerCert(cms.get(), si);
    if (!signer) {
        return kCryptSignerNotFound;
    }
    // Any non-zero flag turns on both this signature check and the signer validity check in
    // ExtendToXLongType1.
    if (dwFlags) {
        // Extend only what verifies: the signer's signature over its signed attributes.
        EVP_PKEY* pub = X509_get0_pubkey(signer.get());
        CMS_SignerInfo_set1_signer_cert(si, signer.get());
        // Without a public key, ok stays 0 and the result is kNteBadSignature.
        int ok = pub ? CMS_SignerInfo_verify(si) : 0;
        ERR_clear_error();
        if (ok != 1) {
            return kNteBadSignature;
        }
    }
    if (DWORD rc = ExtendToXLongType1(si, signer.get(), WideToUtf8(wszTspUrl), dwFlags != 0)) {
        return rc;
    }
    // The whole CMS, now including the new attributes, is re-encoded and handed to the caller as a
    // global handle.
    Bytes der = DerOfCms(cms.get());
    if (der.empty()) {
        return kNteFail;
    }
    return ToGlobal(der, phSignature);
}
