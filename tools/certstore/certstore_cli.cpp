#define OPENSSL_SUPPRESS_DEPRECATED  // the GOST keys need the engine interface
#include "tools/certstore/certstore_cli.h"

#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/char_codes.h"
#include "platform/handles.h"
#include "platform/key_container.h"
#include "platform/state_root.h"
#include "platform/tokens.h"
#include "platform/wincrypt.h"
#include "signing/listed_certificate.h"

namespace kv::certstore {

namespace {

using kv::platform::Utf16ToUtf8;
using kv::platform::Utf8ToUtf16;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreClose {
    void operator()(void* s) const { CertCloseStore(s, 0); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Store = std::unique_ptr<void, StoreClose>;

// A failure with its one-line message and exit status.
struct Failure {
    int status;
    std::string message;
};

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr const char* kUsageText =
    "usage: certstore add [--store NAME] [--pin-stdin | --pin-prompt] CERT [KEY] | "
    "list [--store NAME] | "
    "remove [--store NAME] INDEX|THUMBPRINT | clear [--store NAME] | "
    "token add|remove MODULE | token list";
constexpr const char* kHelpText =
    "usage: certstore add [--store NAME] [--pin-stdin | --pin-prompt] CERT [KEY]\n"
    "       certstore list [--store NAME]\n"
    "       certstore remove [--store NAME] INDEX|THUMBPRINT\n"
    "       certstore clear [--store NAME]\n"
    "       certstore token add MODULE | token remove MODULE | token list\n"
    "       certstore --help | --version\n"
    "Puts certificates, with or without their PKCS#8 keys, into the user's certificate stores\n"
    "($KELVANE_HOME, default ~/.local/share/kelvane). NAME is MY (the default: the signing\n"
    "certificates), ROOT, CA or TrustedPublisher, or a store made by an earlier add. list shows\n"
    "one line per certificate, tab-separated: index, SHA-1 thumbprint, subject, issuer, serial,\n"
    "not before, not after, key container, and host:N, the index the host's requests use\n"
    "(host:- when the host does not list it). Certificates on tokens follow in MY, their key\n"
    "container a pkcs11: URI naming the token; token add names a PKCS#11 module (a path) to\n"
    "look at besides those p11-kit registers, token list shows every module looked at.\n"
    "See certstore(1).\n";
// Stores that exist for every user, empty or not; any other name must have been made by add.
constexpr const char* kKnownStores[] = {"MY", "ROOT", "CA", "TRUSTEDPUBLISHER"};

// GOST keys and certificates need the engine; without it RSA and EC still work.
void LoadGostEngine() {
    static bool done = false;
    if (done)
        return;
    done = true;
    ENGINE* e = ENGINE_by_id("gost");
    if (e == nullptr) {
        ERR_clear_error();
        return;
    }
    if (ENGINE_init(e) == 1) {
        ENGINE_set_default(e, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND);
        ENGINE_finish(e);
    }
    ENGINE_free(e);
    ERR_clear_error();
}

bool ReadFile(const std::string& path, std::vector<BYTE>& data, Failure& failure) {
    int err = kv::platform::ReadFileBytes(path, data);
    if (err == 0 && data.empty())
        err = EINVAL;
    if (err != 0) {
        failure = {kFailed, path + ": " + (err == EINVAL ? "empty file" : std::strerror(err))};
        return false;
    }
    return true;
}

bool IsPem(const std::vector<BYTE>& data) {
    static const char marker[] = "-----BEGIN ";
    return std::search(data.begin(), data.end(), marker, marker + sizeof marker - 1) != data.end();
}

Bio MemoryBio(const std::vector<BYTE>& data) {
    return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The certificate as DER and as OpenSSL's object (PEM: the first certificate in the file).
bool LoadCertificate(const std::string& path, std::vector<BYTE>& der, X509Ptr& x509,
                     Failure& failure) {
    std::vector<BYTE> data;
    if (!ReadFile(path, data, failure))
        return false;
    if (IsPem(data)) {
        Bio bio = MemoryBio(data);
        x509.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (x509) {
            unsigned char* out = nullptr;
            int n = i2d_X509(x509.get(), &out);
            if (n > 0)
                der.assign(out, out + n);
            OPENSSL_free(out);
        }
    } else {
        der = data;
        const unsigned char* p = der.data();
        x509.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (x509 && p != der.data() + der.size())
            x509.reset();
    }
    ERR_clear_error();
    PCCERT_CONTEXT check = x509 && !der.empty()
                               ? CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                              static_cast<DWORD>(der.size()))
                               : nullptr;
    if (check == nullptr) {
        failure = {kFailed, path + ": not an X.509 certificate (PEM or DER)"};
        return false;
    }
    CertFreeCertificateContext(check);
    return true;
}

int PinCallback(char* buf, int size, int, void* pin) {
    if (pin == nullptr)
        return 0;
    size_t n = std::strlen(static_cast<const char*>(pin));
    if (n > static_cast<size_t>(size))
        return 0;
    std::memcpy(buf, pin, n);
    return static_cast<int>(n);
}

// A PKCS#8 key, PEM or DER, encrypted (with the PIN) or not.
bool LoadKey(const std::string& path, const std::string* pin, Pkey& key, Failure& failure) {
    std::vector<BYTE> data;
    if (!ReadFile(path, data, failure))
        return false;
    void* pinArg = pin != nullptr ? const_cast<char*>(pin->c_str()) : nullptr;
    bool encrypted = false;
    if (IsPem(data)) {
        static const char marker[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
        encrypted =
            std::search(data.begin(), data.end(), marker, marker + sizeof marker - 1) != data.end();
        Bio bio = MemoryBio(data);
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, PinCallback, pinArg));
    } else {
        Bio bio = MemoryBio(data);
        key.reset(d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, PinCallback, pinArg));
        if (!key) {
            bio = MemoryBio(data);
            PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO_bio(bio.get(), nullptr);
            if (info != nullptr) {
                key.reset(EVP_PKCS82PKEY(info));
                PKCS8_PRIV_KEY_INFO_free(info);
            } else {
                encrypted = true;  // not plain PKCS#8: an encrypted one the PIN did not open
            }
        }
    }
    ERR_clear_error();
    if (!key) {
        std::string why =
            encrypted
                ? (pin == nullptr ? "the key is encrypted: give its --pin-stdin or --pin-prompt"
                                  : "wrong --pin for the encrypted key")
                : "not a PKCS#8 private key (PEM or DER)";
        failure = {kFailed, path + ": " + why};
        return false;
    }
    return true;
}

// The key as it goes into the container: PKCS#8 PEM, encrypted with the PIN when one is set.
bool ContainerPem(EVP_PKEY* key, const std::string* pin, std::string& pem) {
    Bio bio(BIO_new(BIO_s_mem()));
    int ok =
        pin != nullptr
            ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, EVP_aes_256_cbc(),
                                            const_cast<char*>(pin->c_str()),
                                            static_cast<int>(pin->size()), nullptr, nullptr)
            : PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    if (ok != 1)
        return false;
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    pem.assign(p, static_cast<size_t>(n));
    return true;
}

std::string Hex(const BYTE* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        kv::platform::AppendHexByte(s, p[i]);
    return s;
}

std::string Thumbprint(PCCERT_CONTEXT c) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size))
        return {};
    return Hex(hash, size);
}

std::string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB copy = name;
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, &copy, CERT_X500_NAME_STR, nullptr, 0);
    std::wstring text(size, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &copy, CERT_X500_NAME_STR, text.data(), size);
    std::string utf8 = Utf16ToUtf8(text.c_str(), size > 0 ? size - 1 : 0);
    for (char& c : utf8)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';  // one line per certificate
    return utf8;
}

std::string TimeText(const FILETIME& ft) {
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&ft, &st))
        return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    return buf;
}

std::string SerialText(const CRYPT_INTEGER_BLOB& serial) {
    std::vector<BYTE> be(serial.pbData, serial.pbData + serial.cbData);
    std::reverse(be.begin(), be.end());
    return Hex(be.data(), be.size());
}

struct Options {
    std::string command;
    std::string store = "MY";
    const std::string* pin = nullptr;
    std::string pinValue;
    std::vector<std::string> positional;
};

// The first line of the stream, without its line end.
bool ReadPinLine(std::istream& in, std::string& pin) {
    if (!std::getline(in, pin))
        return false;
    if (!pin.empty() && pin.back() == '\r')
        pin.pop_back();
    return true;
}

// Asks on the controlling terminal with echo off, as passwd does.
bool PromptPin(std::string& pin) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    termios saved{};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
        const char prompt[] = "PIN: ";
        (void)!::write(tty, prompt, sizeof prompt - 1);
        pin.clear();
        char c = 0;
        while (::read(tty, &c, 1) == 1 && c != '\n')
            pin += c;
        ::tcsetattr(tty, TCSAFLUSH, &saved);
        (void)!::write(tty, "\n", 1);
    }
    ::close(tty);
    return isTerminal;
}

bool ParseArgs(int argc, char** argv, std::istream& in, std::ostream& warn, Options& o,
               Failure& failure) {
    if (argc < 2) {
        failure = {kUsage, kUsageText};
        return false;
    }
    o.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const std::string& name, std::string& out) {
            if (a == name) {
                if (i + 1 >= argc)
                    return false;
                out = argv[++i];
                return true;
            }
            out = a.substr(name.size() + 1);
            return true;
        };
        if (a == "--store" || a.rfind("--store=", 0) == 0) {
            if (!value("--store", o.store) || o.store.empty()) {
                failure = {kUsage, "--store needs a store name"};
                return false;
            }
        } else if (a == "--pin" || a.rfind("--pin=", 0) == 0) {
            if (!value("--pin", o.pinValue)) {
                failure = {kUsage, "--pin needs a PIN"};
                return false;
            }
            // Every local user reads the command line: wipe it there as soon as it is copied
            // (what others saw before stays seen, hence the warning).
            char* shown = argv[i];
            if (a != "--pin")
                shown += std::strlen("--pin=");
            std::memset(shown, 'x', std::strlen(shown));
            warn << "certstore: warning: --pin shows the PIN to every local user; use "
                    "--pin-stdin or --pin-prompt\n";
            o.pin = &o.pinValue;
        } else if (a == "--pin-stdin" || a == "--pin-prompt") {
            if (!(a == "--pin-stdin" ? ReadPinLine(in, o.pinValue) : PromptPin(o.pinValue))) {
                failure = {kUsage, a == "--pin-stdin" ? "--pin-stdin needs a PIN on standard input"
                                                      : "--pin-prompt needs a terminal"};
                return false;
            }
            o.pin = &o.pinValue;
        } else if (a == "--") {
            for (++i; i < argc; ++i)
                o.positional.push_back(argv[i]);
        } else if (a.size() > 1 && a[0] == '-') {
            failure = {kUsage, "unknown option " + a};
            return false;
        } else {
            o.positional.push_back(a);
        }
    }
    return true;
}

// Store names are matched ignoring the case of A-Z, as the stores themselves are.
std::string UpperName(std::string name) {
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

bool IsKnownStore(const std::string& name) {
    const std::string upper = UpperName(name);
    return std::any_of(std::begin(kKnownStores), std::end(kKnownStores),
                       [&](const char* known) { return upper == known; });
}

// add makes a store it names; reading or removing never does, so a mistyped name is an error
// instead of a new empty store.
bool OpenStore(const std::string& name, bool create, Store& store, Failure& failure) {
    std::wstring wide = Utf8ToUtf16(name);
    DWORD flags = CERT_SYSTEM_STORE_CURRENT_USER;
    if (!create && !IsKnownStore(name))
        flags |= CERT_STORE_OPEN_EXISTING_FLAG;
    store.reset(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0, flags, wide.c_str()));
    if (!store) {
        DWORD e = GetLastError();
        failure = {kFailed,
                   e == ERROR_FILE_NOT_FOUND
                       ? "no store " + name + " (known: MY, ROOT, CA, TrustedPublisher)"
                       : "cannot open store " + name +
                             (e == ERROR_ACCESS_DENIED       ? ": access denied"
                              : e == ERROR_INVALID_PARAMETER ? ": bad store name"
                                                             : ": error " + std::to_string(e))};
        return false;
    }
    return true;
}

std::vector<CertPtr> Certificates(void* store) {
    std::vector<CertPtr> all;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        all.emplace_back(CertDuplicateCertificateContext(c));
    return all;
}

// The host lists only certificates valid now: adding one that is not is allowed (a root for
// later, a test) but said.
void WarnOnValidity(const std::string& path, const CERT_CONTEXT* cert, std::ostream& err) {
    LONG validity = CertVerifyTimeValidity(nullptr, cert->pCertInfo);
    if (validity < 0)
        err << "certstore: warning: " << path << " is not valid yet (not before "
            << TimeText(cert->pCertInfo->NotBefore) << "): the host does not list it until then\n";
    else if (validity > 0)
        err << "certstore: warning: " << path << " has expired (not after "
            << TimeText(cert->pCertInfo->NotAfter) << "): the host does not list it\n";
}

bool Add(const Options& o, std::ostream& out, std::ostream& err, Failure& failure) {
    if (o.positional.empty() || o.positional.size() > 2) {
        failure = {kUsage,
                   "usage: certstore add [--store NAME] [--pin-stdin | --pin-prompt] CERT [KEY]"};
        return false;
    }
    LoadGostEngine();
    std::vector<BYTE> der;
    X509Ptr x509;
    if (!LoadCertificate(o.positional[0], der, x509, failure))
        return false;
    Pkey key;
    std::string pem;
    if (o.positional.size() == 2) {
        if (!LoadKey(o.positional[1], o.pin, key, failure))
            return false;
        EVP_PKEY* certKey = X509_get0_pubkey(x509.get());
        if (certKey == nullptr || EVP_PKEY_eq(certKey, key.get()) != 1) {
            ERR_clear_error();
            failure = {kFailed, o.positional[1] + ": the key does not belong to the certificate"};
            return false;
        }
        if (!ContainerPem(key.get(), o.pin, pem)) {
            ERR_clear_error();
            failure = {kFailed, o.positional[1] + ": the key cannot be written as PKCS#8"};
            return false;
        }
    }
    Store store;
    if (!OpenStore(o.store, true, store, failure))
        return false;
    for (const CertPtr& c : Certificates(store.get())) {
        if (c->cbCertEncoded == der.size() &&
            std::memcmp(c->pbCertEncoded, der.data(), der.size()) == 0) {
            failure = {kFailed, o.positional[0] + ": already in store " + o.store};
            return false;
        }
    }
    CertPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size())));
    std::string container;
    if (!pem.empty()) {
        // The public key as the certificate states it: containers are matched by it later.
        unsigned char* p = nullptr;
        int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509.get()), &p);
        std::vector<BYTE> publicKey(p, p + (n > 0 ? n : 0));
        OPENSSL_free(p);
        if (DWORD e = kv::platform::CreatePendingKeyContainer(pem, publicKey, container); e != 0) {
            failure = {kFailed, "cannot create a key container: error " + std::to_string(e)};
            return false;
        }
        if (DWORD e = kv::platform::LinkCertificateToKeyContainer(cert.get(), container); e != 0) {
            kv::platform::DeleteKeyContainer(container);
            failure = {kFailed, "cannot link the key container: error " + std::to_string(e)};
            return false;
        }
    }
    // One step: the certificate appears with its link, or not at all.
    if (!CertAddCertificateContextToStore(store.get(), cert.get(), CERT_STORE_ADD_NEW, nullptr)) {
        DWORD e = GetLastError();
        if (!container.empty())
            kv::platform::DeleteKeyContainer(container);
        failure = {kFailed, e == CRYPT_E_EXISTS ? o.positional[0] + ": already in store " + o.store
                                                : "cannot add to store " + o.store + ": error " +
                                                      std::to_string(e)};
        return false;
    }
    if (!container.empty())
        kv::platform::CommitKeyContainer(container);
    WarnOnValidity(o.positional[0], cert.get(), err);
    out << "added " << Thumbprint(cert.get()) << " to " << o.store;
    if (!container.empty())
        out << " with key container " << container;
    out << "\n";
    return true;
}

bool List(const Options& o, std::ostream& out, Failure& failure) {
    if (!o.positional.empty()) {
        failure = {kUsage, "usage: certstore list [--store NAME]"};
        return false;
    }
    Store store;
    if (!OpenStore(o.store, false, store, failure))
        return false;
    // The host numbers the certificates of MY that it lists, in the store's order.
    const bool numbered = UpperName(o.store) == "MY";
    size_t index = 0;
    size_t hostIndex = 0;
    for (const CertPtr& c : Certificates(store.get())) {
        const CERT_INFO& info = *c->pCertInfo;
        std::string container;
        bool linked = kv::platform::GetCertificateKeyContainer(c.get(), container) == 0;
        std::string host = "host:-";
        if (numbered && IsListedCertificate(c.get()))
            host = "host:" + std::to_string(hostIndex++);
        out << index++ << '\t' << Thumbprint(c.get()) << '\t' << NameText(info.Subject) << '\t'
            << NameText(info.Issuer) << '\t' << SerialText(info.SerialNumber) << '\t'
            << TimeText(info.NotBefore) << '\t' << TimeText(info.NotAfter) << '\t'
            << (linked ? "key:" + container : std::string("no key")) << '\t' << host << '\n';
    }
    return true;
}

bool IsIndex(const std::string& s) {
    return !s.empty() && s.size() < 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsThumbprint(const std::string& s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return std::isxdigit(static_cast<unsigned char>(c));
           });
}

bool Remove(const Options& o, std::ostream& out, Failure& failure) {
    if (o.positional.size() != 1 || (!IsIndex(o.positional[0]) && !IsThumbprint(o.positional[0]))) {
        failure = {kUsage, "usage: certstore remove [--store NAME] INDEX|THUMBPRINT"};
        return false;
    }
    Store store;
    if (!OpenStore(o.store, false, store, failure))
        return false;
    std::vector<CertPtr> all = Certificates(store.get());
    const std::string& which = o.positional[0];
    std::string wanted = which;
    for (char& c : wanted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    CertPtr* target = nullptr;
    if (IsIndex(which)) {
        size_t index = std::stoul(which);
        if (index < all.size())
            target = &all[index];
    } else {
        for (CertPtr& c : all)
            if (Thumbprint(c.get()) == wanted)
                target = &c;
    }
    if (target == nullptr) {
        failure = {kFailed, "no certificate " + which + " in store " + o.store};
        return false;
    }
    std::string thumb = Thumbprint(target->get());
    std::string container;
    if (kv::platform::GetCertificateKeyContainer(target->get(), container) == 0 &&
        kv::platform::IsTokenContainer(container)) {
        failure = {kFailed, "cannot remove " + which + ": it is on a token (" + container + ")"};
        return false;
    }
    if (!CertDeleteCertificateFromStore(target->release())) {
        failure = {kFailed, "cannot remove " + which + ": error " + std::to_string(GetLastError())};
        return false;
    }
    out << "removed " << thumb << " from " << o.store << "\n";
    return true;
}

bool Clear(const Options& o, std::ostream& out, Failure& failure) {
    if (!o.positional.empty()) {
        failure = {kUsage, "usage: certstore clear [--store NAME]"};
        return false;
    }
    Store store;
    if (!OpenStore(o.store, false, store, failure))
        return false;
    size_t count = 0;
    for (CertPtr& c : Certificates(store.get())) {
        // A token's certificates stay on the token.
        std::string container;
        if (kv::platform::GetCertificateKeyContainer(c.get(), container) == 0 &&
            kv::platform::IsTokenContainer(container))
            continue;
        if (!CertDeleteCertificateFromStore(c.release())) {
            failure = {kFailed,
                       "cannot remove a certificate: error " + std::to_string(GetLastError())};
            return false;
        }
        ++count;
    }
    out << "removed " << count << " certificate" << (count == 1 ? "" : "s") << " from " << o.store
        << "\n";
    return true;
}

// token add|remove MODULE, token list: the modules of the state root beside p11-kit's.
bool Token(const Options& o, std::ostream& out, Failure& failure) {
    const std::string usage =
        "usage: certstore token add MODULE | token remove MODULE | token list";
    const std::string verb = o.positional.empty() ? std::string() : o.positional[0];
    if (verb == "list" && o.positional.size() == 1) {
        std::vector<std::string> added = kv::platform::AddedTokenModules();
        for (const std::string& path : kv::platform::TokenModulePaths()) {
            bool mine = std::find(added.begin(), added.end(), path) != added.end();
            out << path << '\t' << (mine ? "certstore" : "p11-kit") << '\n';
        }
        return true;
    }
    if ((verb != "add" && verb != "remove") || o.positional.size() != 2) {
        failure = {kUsage, usage};
        return false;
    }
    std::string path = o.positional[1];
    if (!path.empty() && path[0] != '/') {
        char* absolute = ::realpath(path.c_str(), nullptr);
        if (absolute != nullptr) {
            path = absolute;
            std::free(absolute);
        }
    }
    DWORD e =
        verb == "add" ? kv::platform::AddTokenModule(path) : kv::platform::RemoveTokenModule(path);
    if (e == 0) {
        out << (verb == "add" ? "added token module " : "removed token module ") << path << "\n";
        return true;
    }
    std::string why = e == ERROR_ALREADY_EXISTS   ? "already added"
                      : e == ERROR_FILE_NOT_FOUND ? (verb == "add" ? "no such file" : "not added")
                      : e == ERROR_INVALID_PARAMETER ? "not a module path"
                                                     : "error " + std::to_string(e);
    failure = {kFailed, path + ": " + why};
    return false;
}

}  // namespace

int Run(int argc, char** argv, std::ostream& out, std::ostream& err) {
    return Run(argc, argv, std::cin, out, err);
}

int Run(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            break;
        } else if (a == "--pin" || a == "--store") {
            ++i;  // its value, whatever it looks like
        } else if (a == "--help" || a == "-h") {
            out << kHelpText;
            return 0;
        } else if (a == "--version") {
            out << "certstore " << KV_VERSION << "\n";
            return 0;
        }
    }
    Options options;
    Failure failure{0, {}};
    bool ok = ParseArgs(argc, argv, in, err, options, failure);
    if (ok) {
        if (options.command == "add")
            ok = Add(options, out, err, failure);
        else if (options.command == "list")
            ok = List(options, out, failure);
        else if (options.command == "remove")
            ok = Remove(options, out, failure);
        else if (options.command == "clear")
            ok = Clear(options, out, failure);
        else if (options.command == "token")
            ok = Token(options, out, failure);
        else {
            ok = false;
            failure = {kUsage, kUsageText};
        }
    }
    if (ok)
        return 0;
    err << "certstore: " << failure.message << "\n";
    return failure.status;
}

}  // namespace kv::certstore
