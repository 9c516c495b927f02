// SPDX-License-Identifier: GPL-3.0-or-later
// A PKCS#11 module for the tests only (never installed): tokens holding keys and certificates
// of the test PKI, signing with OpenSSL and the GOST engine. Its configuration is the file
// named by KV_P11TOKEN_CONFIG, one setting a line:
//
//   token LABEL SERIAL            starts a slot with its token
//   present PATH                  the token is in its slot while PATH exists (default: always)
//   pin PIN                       the user PIN (default 1234)
//   tries N                       wrong PINs before the PIN locks (default 3)
//   counter PATH                  file keeping the tries left across processes (default: memory)
//   pinpad                        a protected authentication path: C_Login without a PIN
//   mechanisms raw|combined|both  which signature mechanisms the token offers (default both)
//   private-keys-hidden           private key objects are found only after C_Login
//   key IDHEX LABEL CERT KEY [always-authenticate] [no-cert]
//                                 a key pair (PEM files) with its certificate
//
// The state is the module's own; every call checks the slot's presence file, so a test takes
// the token out by removing the file and puts it back by creating it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Implements a PKCS#11 module whose only exported entry point, C_GetFunctionList, hands out
// g_functions. C_Initialize loads the GOST engine and reads the configuration into g_slots, one
// Slot per token line; sessions live in g_sessions under handles taken from a counter. Calls that
// use module state run under g_mutex through WithSlot or WithSession, and Lookup drops a session
// whose token file is gone. Objects are not stored: a handle encodes slot, key and part, and
// AttributesOf rebuilds an object's attributes on every use. Signing collects input in the session
// until Finish signs it with OpenSSL.
constexpr CK_MECHANISM_TYPE kGost512 = 0xD4321006;
constexpr CK_MECHANISM_TYPE kGostWith12_256 = 0xD4321008;
constexpr CK_MECHANISM_TYPE kGostWith12_512 = 0xD4321009;
constexpr CK_MECHANISM_TYPE kStreebog256 = 0xD4321012;
constexpr CK_MECHANISM_TYPE kStreebog512 = 0xD4321013;
constexpr CK_KEY_TYPE kKeyGost512 = 0xD4321003;
constexpr CK_ATTRIBUTE_TYPE kGostr3411Params = 0x251;

using Bytes = std::vector<unsigned char>;

// Lets Pkey free the key with EVP_PKEY_free. This makes Key move-only, which is why LoadConfig
// moves each Key into its slot.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Set in LoadKey from the key's OpenSSL base id; any key that is not one of the three GOST kinds
// is taken as Rsa.
enum class Kind { Rsa, Gost2001, Gost256, Gost512 };

// One key line's key pair, with everything AttributesOf serves extracted when the configuration is
// loaded.
struct Key {
    Bytes id;
    std::string label;
    // DER of the whole certificate, of its subject and issuer names and of its serial INTEGER,
    // served unchanged as attribute values.
    Bytes certDer, subject, issuer, serial;
    Bytes publicValue;  // GOST: the point, little-endian X||Y; RSA: empty
    // Big-endian, with no leading zero bytes; empty for GOST keys.
    Bytes modulus, exponent;
    Bytes gostParams;  // DER of the key's parameter set OID
    Pkey key;
    Kind kind = Kind::Gost256;
    bool alwaysAuthenticate = false;
    bool withCert = true;
};

// One configured token. Its index in g_slots is the slot ID, so slot IDs follow the order of the
// token lines in the file.
struct Slot {
    std::string label, serial, presentPath, counterPath;
    std::string pin = "1234";
    int maxTries = 3;
    // The tries left when there is no counter file; SetTriesLeft updates it even when there is
    // one.
    int triesLeftMemory = 3;
    bool pinpad = false;
    // Which signature mechanism groups Mechanisms lists; the mechanisms setting sets them.
    bool raw = true, combined = true;
    bool hiddenKeys = false;
    std::vector<Key> keys;
    // Login belongs to the slot, not the session. Every session of the slot sees it, and it ends
    // at Logout, when the slot's last session closes, or when a call finds the token gone.
    bool loggedIn = false;
};

// Object handles: slot * 1000 + key * 4 + (0 certificate, 1 private key, 2 public key) + 1.
struct Session {
    CK_SLOT_ID slot;
    // Object handles matched by FindObjectsInit; FindObjects hands them out starting at foundPos.
    std::vector<CK_OBJECT_HANDLE> found;
    size_t foundPos = 0;
    bool finding = false;
    // The private key's object handle; Finish decodes it again to reach the key.
    CK_OBJECT_HANDLE signKey = 0;
    CK_MECHANISM_TYPE signMech = 0;
    bool signing = false;
    bool contextLogin = false;  // CKA_ALWAYS_AUTHENTICATE: the PIN was given for this operation
    // All input since SignInit; nothing is signed until Finish.
    Bytes signData;
};

// Taken by every entry point that reads or changes module state; GetInfo and GetFunctionList read
// none and skip it.
std::recursive_mutex g_mutex;
bool g_initialized = false;
// Never destroyed: OpenSSL may be cleaned up before this module's statics.
std::vector<Slot>& g_slots = *new std::vector<Slot>;
std::map<CK_SESSION_HANDLE, Session>& g_sessions = *new std::map<CK_SESSION_HANDLE, Session>;
// Only grows, so a handle is never given out twice in one process, even across C_Finalize.
CK_SESSION_HANDLE g_nextSession = 1;
ENGINE* g_engine = nullptr;

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// An empty presentPath means the token is always in its slot. Otherwise presence means stat
// succeeds on the path, whatever type of file it is.
bool Present(const Slot& s) {
    return s.presentPath.empty() || FileExists(s.presentPath);
}

// With a counter file, every process using that file shares one count. A missing file, or one that
// does not start with a number, counts as maxTries left, so deleting it resets the count; a file
// holding 2 gives 2.
int TriesLeft(Slot& s) {
    if (s.counterPath.empty())
        return s.triesLeftMemory;
    std::ifstream in(s.counterPath);
    int n = s.maxTries;
    if (in >> n)
        return n;
    return s.maxTries;
}

// Stores the count in memory and, when a counter file is configured, overwrites the file with it.
void SetTriesLeft(Slot& s, int n) {
    s.triesLeftMemory = n;
    if (!s.counterPath.empty()) {
        std::ofstream out(s.counterPath, std::ios::trunc);
        out << n << "\n";
    }
}

// Does its work once per process, because g_engine stays set across C_Finalize. It uses a gost
// engine OpenSSL already knows, or else loads one through the dynamic engine. On any failure it
// clears OpenSSL's error queue and returns with g_engine still null, and initialization continues.
// The register calls make the engine's key and digest methods available, so PEM key parsing and
// EVP_get_digestbynid find the GOST algorithms.
void LoadEngine() {
    if (g_engine != nullptr)
        return;
    ENGINE* e = ENGINE_by_id("gost");
    if (e == nullptr) {
        ERR_clear_error();
        e = ENGINE_by_id("dynamic");
        if (e == nullptr)
            return;
        if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", "/usr/lib/x86_64-linux-gnu/engines-3/gost.so",
                                    0) ||
            !ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) ||
            !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
            ENGINE_free(e);
            ERR_clear_error();
            return;
        }
    }
    if (!ENGINE_init(e)) {
        ENGINE_free(e);
        ERR_clear_error();
        return;
    }
    ENGINE_register_pkey_asn1_meths(e);
    ENGINE_register_pkey_meths(e);
    ENGINE_register_digests(e);
    ENGINE_register_all_complete();
    g_engine = e;
    ERR_clear_error();
}

// Empty when the file cannot be opened; the PEM parse in LoadKey then fails.
Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Given a null pointer, i2d allocates the encoding itself. The n bytes are copied out and the
// buffer is freed; a nonpositive n gives an empty result.
template <class T>
Bytes Der(int (*i2d)(const T*, unsigned char**), const T* object) {
    unsigned char* p = nullptr;
    int n = i2d(object, &p);
    Bytes out;
    if (n > 0)
        out.assign(p, p + n);
    OPENSSL_free(p);
    return out;
}

// The number as big-endian bytes of minimal length: an exponent of 65537 gives 01 00 01.
Bytes BnBytes(const BIGNUM* bn) {
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    return out;
}

// Reads both PEM files and fails only when the certificate or the key cannot be parsed. On success
// it fills the certificate fields and the kind. It also fills either the RSA modulus and exponent
// or the GOST point and parameter OID. Before returning it frees the certificate and clears
// OpenSSL's error queue.
bool LoadKey(Key& k, const std::string& certPath, const std::string& keyPath) {
    Bytes pem = ReadAll(certPath);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Bytes keyPem = ReadAll(keyPath);
    bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    k.key.reset(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (x == nullptr || !k.key) {
        X509_free(x);
        ERR_clear_error();
        return false;
    }
    k.certDer = Der(i2d_X509, x);
    k.subject = Der(i2d_X509_NAME, X509_get_subject_name(x));
    k.issuer = Der(i2d_X509_NAME, X509_get_issuer_name(x));
    k.serial = Der(i2d_ASN1_INTEGER, X509_get_serialNumber(x));
    switch (EVP_PKEY_get_base_id(k.key.get())) {
        case NID_id_GostR3410_2001:
            k.kind = Kind::Gost2001;
            break;
        case NID_id_GostR3410_2012_256:
            k.kind = Kind::Gost256;
            break;
        case NID_id_GostR3410_2012_512:
            k.kind = Kind::Gost512;
            break;
        default:
            k.kind = Kind::Rsa;
    }
    if (k.kind == Kind::Rsa) {
        BIGNUM *n = nullptr, *e = nullptr;
        // A parameter that cannot be read stays null, and modulus and exponent then stay empty.
        EVP_PKEY_get_bn_param(k.key.get(), "n", &n);
        EVP_PKEY_get_bn_param(k.key.get(), "e", &e);
        if (n != nullptr && e != nullptr) {
            k.modulus = BnBytes(n);
            k.exponent = BnBytes(e);
        }
        BN_free(n);
        BN_free(e);
    } else {
        // The point is the OCTET STRING inside the certificate's key bit string.
        const unsigned char* p = nullptr;
        int len = 0;
        X509_ALGOR* alg = nullptr;
        X509_PUBKEY_get0_param(nullptr, &p, &len, &alg, X509_get_X509_PUBKEY(x));
        // d2i advances p past what it parses; publicValue stays empty when the bit string holds no
        // OCTET STRING.
        ASN1_OCTET_STRING* octets = d2i_ASN1_OCTET_STRING(nullptr, &p, len);
        if (octets != nullptr) {
            k.publicValue.assign(octets->data, octets->data + octets->length);
            ASN1_OCTET_STRING_free(octets);
        }
        // Parameters: SEQUENCE { publicKeyParamSet OID, [digestParamSet OID] }
        const void* pval = nullptr;
        int ptype = 0;
        X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
        if (ptype == V_ASN1_SEQUENCE) {
            const ASN1_STRING* seq = static_cast<const ASN1_STRING*>(pval);
            const unsigned char* q = seq->data;
            long qlen = seq->length;
            int tag = 0, cls = 0;
            long inner = 0;
            // For the SEQUENCE, ASN1_get_object returns the constructed bit 0x20 and moves q to
            // its content. The second call parses the first element's header, and 0x80 in its
            // result means an error. gostParams takes everything from that header's start to the
            // end of its content: the whole OID element, with tag, length and arcs.
            if (ASN1_get_object(&q, &inner, &tag, &cls, qlen) == V_ASN1_CONSTRUCTED) {
                const unsigned char* first = q;
                long flen = 0;
                if (!(ASN1_get_object(&q, &flen, &tag, &cls, inner) & 0x80) && tag == V_ASN1_OBJECT)
                    k.gostParams.assign(first, q + flen);
            }
        }
    }
    X509_free(x);
    ERR_clear_error();
    return true;
}

// Reads two digits at a time: an odd last digit is dropped, and a pair that does not start with a
// hex digit makes std::stoul throw.
Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Replaces g_slots from the file named by KV_P11TOKEN_CONFIG. An unset variable means no tokens
// and success. It returns false, and Initialize then fails, for an unreadable file, a setting
// before the first token line, or a key that LoadKey rejects. Blank lines and lines whose first
// word starts with # are skipped, and unknown words are ignored. Each setting applies to the
// nearest token line above it.
bool LoadConfig() {
    g_slots.clear();
    const char* path = std::getenv("KV_P11TOKEN_CONFIG");
    if (path == nullptr)
        return true;  // no tokens
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string what;
        if (!(words >> what) || what[0] == '#')
            continue;
        if (what == "token") {
            g_slots.emplace_back();
            words >> g_slots.back().label >> g_slots.back().serial;
            continue;
        }
        if (g_slots.empty())
            return false;
        Slot& s = g_slots.back();
        if (what == "present") {
            words >> s.presentPath;
        } else if (what == "pin") {
            words >> s.pin;
        } else if (what == "tries") {
            // A new maximum also resets the in-memory count to it.
            words >> s.maxTries;
            s.triesLeftMemory = s.maxTries;
        } else if (what == "counter") {
            words >> s.counterPath;
        } else if (what == "pinpad") {
            s.pinpad = true;
        } else if (what == "private-keys-hidden") {
            s.hiddenKeys = true;
        } else if (what == "mechanisms") {
            std::string which;
            words >> which;
            // raw keeps only raw mechanisms and combined keeps only combined ones; both, or any
            // other word, keeps both groups.
            s.raw = which != "combined";
            s.combined = which != "raw";
        } else if (what == "key") {
            Key k;
            std::string id, cert, key, flag;
            words >> id >> k.label >> cert >> key;
            k.id = FromHex(id);
            // Flags follow the four fields in any order; unknown flags are ignored.
            while (words >> flag) {
                if (flag == "always-authenticate")
                    k.alwaysAuthenticate = true;
                else if (flag == "no-cert")
                    k.withCert = false;
            }
            if (!LoadKey(k, cert, key))
                return false;
            s.keys.push_back(std::move(k));
        }
    }
    return true;
}

// PKCS#11 text fields are fixed width, padded with spaces and not NUL-terminated; longer text is
// cut at the field's width.
void Pad(unsigned char* field, size_t size, const std::string& text) {
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Null for an ID past the configured slots.
Slot* SlotOf(CK_SLOT_ID id) {
    return id < g_slots.size() ? &g_slots[id] : nullptr;
}

// Lists the raw mechanisms, then the combined ones, then the three digest mechanisms that every
// slot offers. SignInit and GetMechanismInfo accept only what this returns for the slot.
std::vector<CK_MECHANISM_TYPE> Mechanisms(const Slot& s) {
    std::vector<CK_MECHANISM_TYPE> out;
    if (s.raw)
        out.insert(out.end(), {CKM_GOSTR3410, kGost512, CKM_RSA_PKCS});
    if (s.combined)
        out.insert(out.end(), {CKM_GOSTR3410_WITH_GOSTR3411, kGostWith12_256, kGostWith12_512,
                               CKM_SHA256_RSA_PKCS});
    out.insert(out.end(), {CKM_GOSTR3411, kStreebog256, kStreebog512});
    return out;
}

// The session's slot when it and its token are still there.
CK_RV Lookup(CK_SESSION_HANDLE h, Session*& session, Slot*& slot) {
    if (!g_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = g_sessions.find(h);
    if (it == g_sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    session = &it->second;
    slot = SlotOf(session->slot);
    // A removed token ends only the session being looked up here. Each other session of that slot
    // is dropped when it is next used, after which its handle gives CKR_SESSION_HANDLE_INVALID.
    if (slot == nullptr || !Present(*slot)) {
        // A token pulled out takes its sessions and its login with it.
        if (slot != nullptr)
            slot->loggedIn = false;
        g_sessions.erase(it);
        return CKR_DEVICE_REMOVED;
    }
    return CKR_OK;
}

// Runs fn(session, slot) under the module's lock once the session and its token are there.
template <class Fn>
CK_RV WithSession(CK_SESSION_HANDLE h, Fn fn) {
    // The lock is held while fn runs, so no other thread changes sessions or slots under it.
    std::lock_guard lock(g_mutex);
    Session* session;
    Slot* slot;
    if (CK_RV rv = Lookup(h, session, slot); rv != CKR_OK)
        return rv;
    return fn(*session, *slot);
}

// Runs fn(slot) under the module's lock once the slot is there and, when needToken, its token.
template <class Fn>
CK_RV WithSlot(CK_SLOT_ID id, bool needToken, Fn fn) {
    std::lock_guard lock(g_mutex);
    if (!g_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    Slot* s = SlotOf(id);
    if (s == nullptr)
        return CKR_SLOT_ID_INVALID;
    if (needToken && !Present(*s))
        return CKR_TOKEN_NOT_PRESENT;
    return fn(*s);
}

// Copies a list out the PKCS#11 way: its size for a null list, CKR_BUFFER_TOO_SMALL when short.
template <class T>
CK_RV ListOut(const std::vector<T>& items, T* list, CK_ULONG_PTR count) {
    if (count == nullptr)
        return CKR_ARGUMENTS_BAD;
    // A short buffer gets the needed count and nothing is copied; a null list only reports the
    // size, whatever *count holds.
    if (list != nullptr && *count < items.size()) {
        *count = items.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    if (list != nullptr)
        std::copy(items.begin(), items.end(), list);
    *count = items.size();
    return CKR_OK;
}

// Whether an object exists right now. The certificate (part 0) exists only for keys configured
// with one. The private key (part 1) exists only after login when private keys are hidden. The
// public key (part 2) always exists.
bool Visible(const Slot& s, const Key& k, int part) {
    if (part == 0)
        return k.withCert;
    if (part == 1)
        return !s.hiddenKeys || s.loggedIn;
    return true;
}

struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

// The value's own bytes in host order, as PKCS#11 passes CK_ULONG and CK_BBOOL values; the length
// is the size of the argument's type.
template <class T>
Attr Scalar(CK_ATTRIBUTE_TYPE type, T value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return {type, b};
}

Attr Text(CK_ATTRIBUTE_TYPE type, const std::string& s) {
    return {type, Bytes(s.begin(), s.end())};
}

// Builds one object's full attribute list on each call. GetAttributeValue reads this list and
// FindObjectsInit matches templates against it, so an attribute missing here can be neither read
// nor matched. Private and public keys share the attributes up to the parameters. Only the private
// key reports always-sensitive and never-extractable.
std::vector<Attr> AttributesOf(const Slot& s, const Key& k, int part) {
    std::vector<Attr> a;
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    a.push_back(Scalar(CKA_TOKEN, yes));
    a.push_back(Text(CKA_LABEL, k.label));
    a.push_back({CKA_ID, k.id});
    if (part == 0) {
        a.push_back(Scalar(CKA_CLASS, CKO_CERTIFICATE));
        a.push_back(Scalar(CKA_CERTIFICATE_TYPE, CKC_X_509));
        a.push_back(Scalar(CKA_PRIVATE, no));
        a.push_back(Scalar(CKA_TRUSTED, no));
        a.push_back({CKA_VALUE, k.certDer});
        a.push_back({CKA_SUBJECT, k.subject});
        a.push_back({CKA_ISSUER, k.issuer});
        a.push_back({CKA_SERIAL_NUMBER, k.serial});
        return a;
    }
    // GOST R 34.10-2001 keys and 256-bit 2012 keys both get CKK_GOSTR3410.
    CK_KEY_TYPE type = k.kind == Kind::Rsa       ? CKK_RSA
                       : k.kind == Kind::Gost512 ? kKeyGost512
                                                 : CKK_GOSTR3410;
    a.push_back(Scalar(CKA_KEY_TYPE, type));
    a.push_back({CKA_SUBJECT, k.subject});
    for (CK_ATTRIBUTE_TYPE t : {CKA_UNWRAP, CKA_DERIVE, CKA_LOCAL, CKA_ENCRYPT, CKA_WRAP,
                                CKA_MODIFIABLE, CKA_SIGN_RECOVER, CKA_VERIFY_RECOVER})
        a.push_back(Scalar(t, no));
    a.push_back(Scalar(CKA_ALWAYS_SENSITIVE, part == 1 ? yes : no));
    a.push_back(Scalar(CKA_NEVER_EXTRACTABLE, part == 1 ? yes : no));
    if (k.kind == Kind::Rsa) {
        a.push_back({CKA_MODULUS, k.modulus});
        a.push_back({CKA_PUBLIC_EXPONENT, k.exponent});
        // Bits from the modulus byte count: 256 bytes give 2048.
        a.push_back(Scalar(CKA_MODULUS_BITS, CK_ULONG(k.modulus.size() * 8)));
    } else {
        a.push_back({CKA_GOSTR3410_PARAMS, k.gostParams});
    }
    if (part == 1) {
        a.push_back(Scalar(CKA_CLASS, CKO_PRIVATE_KEY));
        // The private key is marked private exactly when it stays hidden until login.
        a.push_back(Scalar(CKA_PRIVATE, s.hiddenKeys ? yes : no));
        a.push_back(Scalar(CKA_SIGN, yes));
        a.push_back(Scalar(CKA_DECRYPT, no));
        a.push_back(Scalar(CKA_SENSITIVE, yes));
        a.push_back(Scalar(CKA_EXTRACTABLE, no));
        a.push_back(Scalar(CKA_ALWAYS_AUTHENTICATE, k.alwaysAuthenticate ? yes : no));
    } else {
        a.push_back(Scalar(CKA_CLASS, CKO_PUBLIC_KEY));
        a.push_back(Scalar(CKA_PRIVATE, no));
        a.push_back(Scalar(CKA_VERIFY, yes));
        if (k.kind != Kind::Rsa)
            a.push_back({CKA_VALUE, k.publicValue});
    }
    return a;
}

// Reverses the handle formula. Slot 1, key 2, private key gives 1 × 1000 + 2 × 4 + 1 + 1 = 1010.
// Decoding, 1009 splits into slot 1 with remainder 9, so the key is 9 / 4 = 2 and the part is 9 %
// 4 = 1. Handle 0, another slot's handle, part 3 and a key index past the slot's keys are
// rejected. slot must be a valid index into g_slots.
bool Decode(CK_OBJECT_HANDLE h, CK_SLOT_ID slot, size_t& key, int& part) {
    if (h == 0 || (h - 1) / 1000 != slot)
        return false;
    size_t rest = (h - 1) % 1000;
    key = rest / 4;
    part = static_cast<int>(rest % 4);
    return part <= 2 && key < g_slots[slot].keys.size();
}

// The first attribute of that type, or null.
const Attr* Find(const std::vector<Attr>& attrs, CK_ATTRIBUTE_TYPE type) {
    for (const Attr& a : attrs)
        if (a.type == type)
            return &a;
    return nullptr;
}

// The signature of what the mechanism takes, as the token gives it.
CK_RV Compute(const Key& k, CK_MECHANISM_TYPE mech, const Bytes& input, Bytes& out) {
    // Raw GOST mechanisms sign the input as a ready digest. They need the matching key kind and a
    // 32- or 64-byte input, and report CKR_DATA_LEN_RANGE otherwise. The combined GOST mechanisms
    // first hash the input with the digest they name.
    const EVP_MD* md = nullptr;
    Bytes tbs = input;
    bool rawRsa = false;
    switch (mech) {
        case CKM_GOSTR3410:
            if ((k.kind != Kind::Gost2001 && k.kind != Kind::Gost256) || input.size() != 32)
                return CKR_DATA_LEN_RANGE;
            break;
        case kGost512:
            if (k.kind != Kind::Gost512 || input.size() != 64)
                return CKR_DATA_LEN_RANGE;
            break;
        case CKM_GOSTR3410_WITH_GOSTR3411:
            md = EVP_get_digestbynid(NID_id_GostR3411_94);
            break;
        case kGostWith12_256:
            md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
            break;
        case kGostWith12_512:
            md = EVP_get_digestbynid(NID_id_GostR3411_2012_512);
            break;
        case CKM_RSA_PKCS:
            rawRsa = true;
            break;
        case CKM_SHA256_RSA_PKCS:
            break;
        default:
            return CKR_MECHANISM_INVALID;
    }
    // SHA256-RSA goes through EVP_DigestSign, which hashes and builds the PKCS#1 v1.5 encoding
    // itself. The first call gives the maximum size, the second gives the signature, and the final
    // resize keeps its real length.
    if (mech == CKM_SHA256_RSA_PKCS) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = 0;
        bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, k.key.get()) > 0 &&
                  EVP_DigestSign(ctx, nullptr, &len, input.data(), input.size()) > 0;
        out.resize(len);
        ok = ok && EVP_DigestSign(ctx, out.data(), &len, input.data(), input.size()) > 0;
        EVP_MD_CTX_free(ctx);
        out.resize(len);
        ERR_clear_error();
        return ok ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    if (md != nullptr) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(input.data(), input.size(), digest, &len, md, nullptr) != 1)
            return CKR_FUNCTION_FAILED;
        tbs.assign(digest, digest + len);
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key.get(), nullptr);
    size_t len = 0;
    bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) > 0;
    // Raw RSA applies PKCS#1 v1.5 padding to the input exactly as given.
    if (ok && rawRsa)
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    // A sizing call, then the signing call. GOST signatures also come from here, over the digest
    // computed above or over the raw input.
    ok = ok && EVP_PKEY_sign(ctx, nullptr, &len, tbs.data(), tbs.size()) > 0;
    out.resize(len);
    ok = ok && EVP_PKEY_sign(ctx, out.data(), &len, tbs.data(), tbs.size()) > 0;
    out.resize(len);
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
    return ok ? CKR_OK : CKR_FUNCTION_FAILED;
}

// A locked PIN is refused before any comparison, so even the right PIN gets CKR_PIN_LOCKED. A null
// PIN is right only on a pinpad slot. The right PIN restores maxTries, and each wrong one costs a
// try. With 3 tries, a first wrong PIN leaves 2 and gives CKR_PIN_INCORRECT; the third leaves 0
// and gives CKR_PIN_LOCKED.
CK_RV CheckPin(Slot& s, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    int left = TriesLeft(s);
    if (left <= 0)
        return CKR_PIN_LOCKED;
    bool right;
    if (pin == nullptr)
        right = s.pinpad;  // the pad's PIN is always the right one here
    else
        right = std::string(reinterpret_cast<const char*>(pin), len) == s.pin;
    if (right) {
        SetTriesLeft(s, s.maxTries);
        return CKR_OK;
    }
    SetTriesLeft(s, left - 1);
    return left - 1 <= 0 ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
}

// --- the interface -------------------------------------------------------------------------

CK_RV Initialize(void*) {
    // The engine is loaded before the configuration because LoadKey parses GOST keys; the
    // initialization arguments are ignored.
    std::lock_guard lock(g_mutex);
    if (g_initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    LoadEngine();
    if (!LoadConfig())
        return CKR_GENERAL_ERROR;
    g_initialized = true;
    return CKR_OK;
}

// Drops all sessions and slots but leaves the engine loaded. The next C_Initialize reads the
// configuration file again, so a test can change it in between.
CK_RV Finalize(void*) {
    std::lock_guard lock(g_mutex);
    if (!g_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    g_sessions.clear();
    g_slots.clear();
    g_initialized = false;
    return CKR_OK;
}

// Needs neither the lock nor C_Initialize, since it reads no module state.
CK_RV GetInfo(CK_INFO_PTR info) {
    if (info == nullptr)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    Pad(info->manufacturerID, sizeof info->manufacturerID, "Kelvane tests");
    Pad(info->libraryDescription, sizeof info->libraryDescription, "Kelvane test token");
    info->libraryVersion = {1, 0};
    return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    std::lock_guard lock(g_mutex);
    if (!g_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    std::vector<CK_SLOT_ID> ids;
    // With tokenPresent set, only slots whose presence file exists at this moment are listed.
    for (CK_SLOT_ID i = 0; i < g_slots.size(); ++i)
        if (!tokenPresent || Present(g_slots[i]))
            ids.push_back(i);
    return ListOut(ids, list, count);
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
    // needToken is false, so a slot without its token still answers, with CKF_TOKEN_PRESENT clear.
    return WithSlot(id, false, [&](Slot& s) {
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        std::memset(info, 0, sizeof *info);
        Pad(info->slotDescription, sizeof info->slotDescription, "Kelvane test reader");
        Pad(info->manufacturerID, sizeof info->manufacturerID, "Kelvane tests");
        info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (Present(s) ? CKF_TOKEN_PRESENT : 0);
        return CKR_OK;
    });
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
    return WithSlot(id, true, [&](Slot& s) {
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        std::memset(info, 0, sizeof *info);
        Pad(info->label, sizeof info->label, s.label);
        Pad(info->manufacturerID, sizeof info->manufacturerID, "Kelvane tests");
        Pad(info->model, sizeof info->model, "test token");
        Pad(info->serialNumber, sizeof info->serialNumber, s.serial);
        info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
        if (s.pinpad)
            info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
        // PIN flags follow the tries left. Zero or fewer gives LOCKED, one gives FINAL_TRY and
        // COUNT_LOW, and any other count below maxTries gives COUNT_LOW. With 3 tries and 2 left,
        // only COUNT_LOW is set.
        int left = TriesLeft(s);
        if (left <= 0)
            info->flags |= CKF_USER_PIN_LOCKED;
        else if (left == 1)
            info->flags |= CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
        else if (left < s.maxTries)
            info->flags |= CKF_USER_PIN_COUNT_LOW;
        info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        info->ulMaxPinLen = 32;
        info->ulMinPinLen = 4;
        info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        return CKR_OK;
    });
}

CK_RV GetMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
    // Needs the token, unlike GetMechanismInfo.
    return WithSlot(id, true, [&](Slot& s) { return ListOut(Mechanisms(s), list, count); });
}

CK_RV GetMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
    // Works without the token, but knows only the mechanisms this slot lists. Key sizes are in
    // bits, fixed per group, and zero for digests.
    return WithSlot(id, false, [&](Slot& s) {
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        auto mechs = Mechanisms(s);
        if (std::find(mechs.begin(), mechs.end(), type) == mechs.end())
            return CKR_MECHANISM_INVALID;
        const bool digest = type == CKM_GOSTR3411 || type == kStreebog256 || type == kStreebog512;
        const bool rsa = type == CKM_RSA_PKCS || type == CKM_SHA256_RSA_PKCS;
        info->ulMinKeySize = rsa ? 1024 : digest ? 0 : 256;
        info->ulMaxKeySize = rsa ? 4096 : digest ? 0 : 512;
        info->flags = CKF_HW | (digest ? CKF_DIGEST : CKF_SIGN);
        return CKR_OK;
    });
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void*, CK_NOTIFY, CK_SESSION_HANDLE_PTR out) {
    // Only serial sessions are accepted. Other flags, such as read-write, are not recorded, and
    // GetSessionInfo always reports a read-only state.
    return WithSlot(id, true, [&](Slot&) {
        if (!(flags & CKF_SERIAL_SESSION))
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (out == nullptr)
            return CKR_ARGUMENTS_BAD;
        *out = g_nextSession++;
        Session session{};
        session.slot = id;
        g_sessions[*out] = std::move(session);
        return CKR_OK;
    });
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
    // Closing a slot's last session logs the slot out. This does not go through Lookup, so a
    // session can still be closed after its token is removed.
    std::lock_guard lock(g_mutex);
    if (!g_initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = g_sessions.find(h);
    if (it == g_sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    CK_SLOT_ID slot = it->second.slot;
    g_sessions.erase(it);
    bool any = std::any_of(g_sessions.begin(), g_sessions.end(),
                           [&](const auto& p) { return p.second.slot == slot; });
    if (!any)
        g_slots[slot].loggedIn = false;
    return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID id) {
    // Runs without the token and always ends the slot's login, even when no sessions are open.
    return WithSlot(id, false, [&](Slot& s) {
        for (auto it = g_sessions.begin(); it != g_sessions.end();)
            it = it->second.slot == id ? g_sessions.erase(it) : std::next(it);
        s.loggedIn = false;
        return CKR_OK;
    });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO_PTR info) {
    return WithSession(h, [&](Session& session, Slot& slot) {
        if (info == nullptr)
            return CKR_ARGUMENTS_BAD;
        info->slotID = session.slot;
        info->state = slot.loggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
        info->flags = CKF_SERIAL_SESSION;
        info->ulDeviceError = 0;
        return CKR_OK;
    });
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
    return WithSession(h, [&](Session& session, Slot& slot) {
        // Only the normal user and context-specific logins are accepted, and a null PIN is allowed
        // only on a pinpad slot.
        if (user == CKU_SO)
            return CKR_USER_TYPE_INVALID;
        if (pin == nullptr && !slot.pinpad)
            return CKR_ARGUMENTS_BAD;
        // A context-specific login needs a signing operation in progress and uses up PIN tries
        // like a user login. It marks only this session's operation, which Finish checks for
        // always-authenticate keys, and leaves the slot's login unchanged.
        if (user == CKU_CONTEXT_SPECIFIC) {
            if (!session.signing)
                return CKR_OPERATION_NOT_INITIALIZED;
            CK_RV rv = CheckPin(slot, pin, len);
            if (rv == CKR_OK)
                session.contextLogin = true;
            return rv;
        }
        if (user != CKU_USER)
            return CKR_USER_TYPE_INVALID;
        if (slot.loggedIn)
            return CKR_USER_ALREADY_LOGGED_IN;
        CK_RV rv = CheckPin(slot, pin, len);
        if (rv == CKR_OK)
            slot.loggedIn = true;
        return rv;
    });
}

CK_RV Logout(CK_SESSION_HANDLE h) {
    // Ends the login for every session of the slot.
    return WithSession(h, [&](Session&, Slot& slot) {
        if (!slot.loggedIn)
            return CKR_USER_NOT_LOGGED_IN;
        slot.loggedIn = false;
        return CKR_OK;
    });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
    return WithSession(h, [&](Session& session, Slot& slot) {
        size_t key;
        int part;
        // An object not visible right now, such as a hidden private key before login, is reported
        // as an invalid handle.
        if (!Decode(obj, session.slot, key, part) || !Visible(slot, slot.keys[key], part))
            return CKR_OBJECT_HANDLE_INVALID;
        auto attrs = AttributesOf(slot, slot.keys[key], part);
        CK_RV result = CKR_OK;
        // Each template entry is handled on its own, and the loop continues after an error, so
        // later entries are still filled. The result is the last error met, or CKR_OK. A null
        // pValue asks only for the length.
        for (CK_ULONG i = 0; i < count; ++i) {
            const Attr* a = Find(attrs, templ[i].type);
            if (a == nullptr) {
                templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_ATTRIBUTE_TYPE_INVALID;
            } else if (templ[i].pValue == nullptr) {
                templ[i].ulValueLen = a->value.size();
            } else if (templ[i].ulValueLen < a->value.size()) {
                templ[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                result = CKR_BUFFER_TOO_SMALL;
            } else {
                std::memcpy(templ[i].pValue, a->value.data(), a->value.size());
                templ[i].ulValueLen = a->value.size();
            }
        }
        return result;
    });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
    return WithSession(h, [&](Session& session, Slot& slot) {
        if (session.finding)
            return CKR_OPERATION_ACTIVE;
        // Matches are collected now: for each key in order, its certificate, then private key,
        // then public key. A login during the search does not change the list, and an empty
        // template matches every visible object.
        session.found.clear();
        session.foundPos = 0;
        for (size_t k = 0; k < slot.keys.size(); ++k) {
            for (int part = 0; part < 3; ++part) {
                if (!Visible(slot, slot.keys[k], part))
                    continue;
                auto attrs = AttributesOf(slot, slot.keys[k], part);
                bool match = true;
                for (CK_ULONG i = 0; i < count && match; ++i) {
                    const Attr* a = Find(attrs, templ[i].type);
                    // An attribute matches only with the same length and bytes; an empty value
                    // with length 0 matches without reading pValue.
                    match = a != nullptr && a->value.size() == templ[i].ulValueLen &&
                            (a->value.empty() ||
                             std::memcmp(a->value.data(), templ[i].pValue, a->value.size()) == 0);
                }
                if (match)
                    session.found.push_back(session.slot * 1000 + k * 4 + part + 1);
            }
        }
        session.finding = true;
        return CKR_OK;
    });
}

CK_RV FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
    return WithSession(h, [&](Session& session, Slot&) {
        if (!session.finding)
            return CKR_OPERATION_NOT_INITIALIZED;
        // A null out with max 0 is allowed and yields a count of 0.
        if (count == nullptr || (out == nullptr && max > 0))
            return CKR_ARGUMENTS_BAD;
        *count = 0;
        while (*count < max && session.foundPos < session.found.size())
            out[(*count)++] = session.found[session.foundPos++];
        return CKR_OK;
    });
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE h) {
    return WithSession(h, [&](Session& session, Slot&) {
        if (!session.finding)
            return CKR_OPERATION_NOT_INITIALIZED;
        // The found list stays until the next FindObjectsInit clears it.
        session.finding = false;
        return CKR_OK;
    });
}

CK_RV SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE obj) {
    return WithSession(h, [&](Session& session, Slot& slot) {
        // Checks run in this order: handle, private-key part, login, then a mechanism the slot
        // offers. A bad handle is therefore reported before a missing login. Mechanism parameters
        // are ignored, and whether the mechanism fits the key is first checked in Compute.
        if (mech == nullptr)
            return CKR_ARGUMENTS_BAD;
        if (session.signing)
            return CKR_OPERATION_ACTIVE;
        size_t key;
        int part;
        if (!Decode(obj, session.slot, key, part) || !Visible(slot, slot.keys[key], part))
            return CKR_KEY_HANDLE_INVALID;
        if (part != 1)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (!slot.loggedIn)
            return CKR_USER_NOT_LOGGED_IN;
        auto mechs = Mechanisms(slot);
        if (std::find(mechs.begin(), mechs.end(), mech->mechanism) == mechs.end())
            return CKR_MECHANISM_INVALID;
        session.signing = true;
        session.signKey = obj;
        session.signMech = mech->mechanism;
        // A context-specific login from an earlier operation does not carry over.
        session.contextLogin = false;
        session.signData.clear();
        return CKR_OK;
    });
}

// The common end of Sign and SignFinal: signs signData with the session's key and mechanism.
CK_RV Finish(Session& session, Slot& slot, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    if (sigLen == nullptr)
        return CKR_ARGUMENTS_BAD;
    // The key index comes from the handle as in Decode; SignInit has already validated the handle.
    size_t key = (session.signKey - 1) % 1000 / 4;
    const Key& k = slot.keys[key];
    // A key with CKA_ALWAYS_AUTHENTICATE needs a context-specific login after SignInit; without
    // one, the operation ends here.
    if (k.alwaysAuthenticate && !session.contextLogin) {
        session.signing = false;
        return CKR_USER_NOT_LOGGED_IN;
    }
    Bytes out;
    CK_RV rv = Compute(k, session.signMech, session.signData, out);
    if (rv != CKR_OK) {
        session.signing = false;
        return rv;
    }
    // A size query with a null sig, or a buffer that is too small, keeps the operation going so
    // the call can be repeated. Compute runs again on each call.
    if (sig == nullptr) {
        *sigLen = out.size();
        return CKR_OK;
    }
    if (*sigLen < out.size()) {
        *sigLen = out.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::memcpy(sig, out.data(), out.size());
    *sigLen = out.size();
    // Only a delivered signature or an error from Compute ends the operation.
    session.signing = false;
    return CKR_OK;
}

CK_RV Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sigLen) {
    return WithSession(h, [&](Session& session, Slot& slot) {
        if (!session.signing)
            return CKR_OPERATION_NOT_INITIALIZED;
        if (data == nullptr && len > 0)
            return CKR_ARGUMENTS_BAD;
        // Sign discards anything gathered by SignUpdate and signs this input alone.
        session.signData.assign(data, data + len);
        return Finish(session, slot, sig, sigLen);
    });
}

CK_RV SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR data, CK_ULONG len) {
    return WithSession(h, [&](Session& session, Slot&) {
        if (!session.signing)
            return CKR_OPERATION_NOT_INITIALIZED;
        // Appends to the data Finish will sign.
        session.signData.insert(session.signData.end(), data, data + len);
        return CKR_OK;
    });
}

CK_RV SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG_PTR sigLen) {
    return WithSession(h, [&](Session& session, Slot& slot) {
        if (!session.signing)
            return CKR_OPERATION_NOT_INITIALIZED;
        return Finish(session, slot, sig, sigLen);
    });
}

// Each function-pointer field it is assigned to instantiates it with that field's own parameter
// types, so one template fills every unsupported entry.
template <class... A>
CK_RV NotSupported(A...) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Declared early so g_functions can point to it.
CK_RV GetFunctionListImpl(CK_FUNCTION_LIST_PTR_PTR out);

// Filled by a lambda during static initialization, so the table is complete before any caller can
// obtain it.
CK_FUNCTION_LIST g_functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = Initialize;
    f.C_Finalize = Finalize;
    f.C_GetInfo = GetInfo;
    f.C_GetFunctionList = GetFunctionListImpl;
    f.C_GetSlotList = GetSlotList;
    f.C_GetSlotInfo = GetSlotInfo;
    f.C_GetTokenInfo = GetTokenInfo;
    f.C_GetMechanismList = GetMechanismList;
    f.C_GetMechanismInfo = GetMechanismInfo;
    f.C_InitToken = NotSupported;
    f.C_InitPIN = NotSupported;
    f.C_SetPIN = NotSupported;
    f.C_OpenSession = OpenSession;
    f.C_CloseSession = CloseSession;
    f.C_CloseAllSessions = CloseAllSessions;
    f.C_GetSessionInfo = GetSessionInfo;
    f.C_GetOperationState = NotSupported;
    f.C_SetOperationState = NotSupported;
    f.C_Login = Login;
    f.C_Logout = Logout;
    f.C_CreateObject = NotSupported;
    f.C_CopyObject = NotSupported;
    f.C_DestroyObject = NotSupported;
    f.C_GetObjectSize = NotSupported;
    f.C_GetAttributeValue = GetAttributeValue;
    f.C_SetAttributeValue = NotSupported;
    f.C_FindObjectsInit = FindObjectsInit;
    f.C_FindObjects = FindObjects;
    f.C_FindObjectsFinal = FindObjectsFinal;
    f.C_EncryptInit = NotSupported;
    f.C_Encrypt = NotSupported;
    f.C_EncryptUpdate = NotSupported;
    f.C_EncryptFinal = NotSupported;
    f.C_DecryptInit = NotSupported;
    f.C_Decrypt = NotSupported;
    f.C_DecryptUpdate = NotSupported;
    f.C_DecryptFinal = NotSupported;
    f.C_DigestInit = NotSupported;
    f.C_Digest = NotSupported;
    f.C_DigestUpdate = NotSupported;
    f.C_DigestKey = NotSupported;
    f.C_DigestFinal = NotSupported;
    f.C_SignInit = SignInit;
    f.C_Sign = Sign;
    f.C_SignUpdate = SignUpdate;
    f.C_SignFinal = SignFinal;
    f.C_SignRecoverInit = NotSupported;
    f.C_SignRecover = NotSupported;
    f.C_VerifyInit = NotSupported;
    f.C_Verify = NotSupported;
    f.C_VerifyUpdate = NotSupported;
    f.C_VerifyFinal = NotSupported;
    f.C_VerifyRecoverInit = NotSupported;
    f.C_VerifyRecover = NotSupported;
    f.C_DigestEncryptUpdate = NotSupported;
    f.C_DecryptDigestUpdate = NotSupported;
    f.C_SignEncryptUpdate = NotSupported;
    f.C_DecryptVerifyUpdate = NotSupported;
    f.C_GenerateKey = NotSupported;
    f.C_GenerateKeyPair = NotSupported;
    f.C_WrapKey = NotSupported;
    f.C_UnwrapKey = NotSupported;
    f.C_DeriveKey = NotSupported;
    f.C_SeedRandom = NotSupported;
    f.C_GenerateRandom = NotSupported;
    f.C_GetFunctionStatus = NotSupported;
    f.C_CancelFunction = NotSupported;
    f.C_WaitForSlotEvent = NotSupported;
    return f;
}();

// Hands out the address of the one static table, so every caller shares the same pointers.
CK_RV GetFunctionListImpl(CK_FUNCTION_LIST_PTR_PTR out) {
    if (out == nullptr)
        return CKR_ARGUMENTS_BAD;
    *out = &g_functions;
    return CKR_OK;
}

}  // namespace

// The module's exported symbol; default visibility keeps it exported whatever the build's default
// symbol visibility is.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR out) {
    return GetFunctionListImpl(out);
}
