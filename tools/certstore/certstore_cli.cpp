// SPDX-License-Identifier: GPL-3.0-or-later
#define OPENSSL_SUPPRESS_DEPRECATED  // the GOST keys need the engine interface
#include "tools/certstore/certstore_cli.h"

#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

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
    "import [--store NAME] [--password-stdin] [--trust-root] [--pin-stdin | --pin-prompt] "
    "FILE.p12 | "
    "selfsign [--store NAME] [--subject NAME] [--days N] [--trust-root] "
    "[--pin-stdin | --pin-prompt] | "
    "list [--store NAME] | "
    "remove [--store NAME] INDEX|THUMBPRINT | clear [--store NAME] | "
    "token add|remove MODULE | token list";
constexpr const char* kHelpText =
    "usage: certstore add [--store NAME] [--pin-stdin | --pin-prompt] CERT [KEY]\n"
    "       certstore import [--store NAME] [--password-stdin] [--trust-root]\n"
    "                        [--pin-stdin | --pin-prompt] FILE.p12\n"
    "       certstore selfsign [--store NAME] [--subject NAME] [--days N] [--trust-root]\n"
    "                          [--pin-stdin | --pin-prompt]\n"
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
    "import reads a PKCS#12 file (its password asked on the terminal, or the first line of\n"
    "standard input with --password-stdin; a PIN from --pin-stdin is the next line); the\n"
    "authorities it carries go into CA, a root into ROOT only with --trust-root. selfsign\n"
    "makes a GOST R 34.10-2012 256 key and a self-signed test certificate (default subject\n"
    "\"/CN=Kelvane test certificate\", 365 days), with --trust-root also into ROOT.\n"
    "A key stored without a PIN is kept"
    " unencrypted, readable by you alone (mode 0600).\n"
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
    // import: the file's password; --password-stdin reads it, else it is asked on the terminal.
    bool passwordStdin = false;
    std::string password;
    bool trustRoot = false;
    // selfsign
    std::string subject = "/CN=Kelvane test certificate";
    long days = 365;
};

// The first line of the stream, without its line end.
bool ReadSecretLine(std::istream& in, std::string& secret) {
    if (!std::getline(in, secret))
        return false;
    if (!secret.empty() && secret.back() == '\r')
        secret.pop_back();
    return true;
}

// Asks on the controlling terminal with echo off, as passwd does.
bool PromptSecret(const std::string& prompt, std::string& secret) {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return false;
    termios saved{};
    const bool isTerminal = ::tcgetattr(tty, &saved) == 0;
    if (isTerminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
        (void)!::write(tty, prompt.data(), prompt.size());
        secret.clear();
        char c = 0;
        while (::read(tty, &c, 1) == 1 && c != '\n')
            secret += c;
        if (!secret.empty() && secret.back() == '\r')
            secret.pop_back();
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
    std::string pinFrom;  // --pin-stdin or --pin-prompt, read once every option is known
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
        auto named = [&](const char* name) {
            return a == name || a.rfind(std::string(name) + "=", 0) == 0;
        };
        if (named("--store")) {
            if (!value("--store", o.store) || o.store.empty()) {
                failure = {kUsage, "--store needs a store name"};
                return false;
            }
        } else if (named("--pin")) {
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
            pinFrom.clear();
        } else if (a == "--pin-stdin" || a == "--pin-prompt") {
            pinFrom = a;
        } else if (a == "--password-stdin") {
            o.passwordStdin = true;
        } else if (a == "--trust-root") {
            o.trustRoot = true;
        } else if (named("--subject")) {
            if (!value("--subject", o.subject) || o.subject.empty()) {
                failure = {kUsage, "--subject needs a name, such as \"/CN=Ivan Petrov/C=RU\""};
                return false;
            }
        } else if (named("--days")) {
            std::string days;
            char* end = nullptr;
            if (value("--days", days))
                o.days = std::strtol(days.c_str(), &end, 10);
            if (days.empty() || end == nullptr || *end != 0 || o.days < 1 || o.days > 36500) {
                failure = {kUsage, "--days needs a number of days from 1 to 36500"};
                return false;
            }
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
    // One standard input for both: the file's password is its first line, the PIN the next.
    // Nobody is asked for a password that a usage error would throw away.
    const bool importing = o.command == "import" && o.positional.size() == 1;
    if (importing && o.passwordStdin && !ReadSecretLine(in, o.password)) {
        failure = {kUsage, "--password-stdin needs the password on standard input"};
        return false;
    }
    if (importing && !o.passwordStdin &&
        !PromptSecret("Password of the PKCS#12 file: ", o.password)) {
        failure = {kUsage,
                   "import needs the file's password: on a terminal, or with "
                   "--password-stdin"};
        return false;
    }
    if (!pinFrom.empty()) {
        const bool fromStdin = pinFrom == "--pin-stdin";
        if (!(fromStdin ? ReadSecretLine(in, o.pinValue) : PromptSecret("PIN: ", o.pinValue))) {
            failure = {kUsage, fromStdin ? "--pin-stdin needs a PIN on standard input"
                                         : "--pin-prompt needs a terminal"};
            return false;
        }
        o.pin = &o.pinValue;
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

std::vector<BYTE> DerOf(X509* x509) {
    unsigned char* p = nullptr;
    int n = i2d_X509(x509, &p);
    std::vector<BYTE> der(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    return der;
}

bool IsInStore(void* store, const std::vector<BYTE>& der) {
    for (const CertPtr& c : Certificates(store)) {
        if (c->cbCertEncoded == der.size() &&
            std::memcmp(c->pbCertEncoded, der.data(), der.size()) == 0)
            return true;
    }
    return false;
}

// Puts the certificate into the store named, with its key (PKCS#8 PEM as ContainerPem wrote
// it) in a new container when pem is not empty. shown names the certificate in messages.
bool StoreCertificate(const std::string& storeName, const std::string& shown,
                      const std::vector<BYTE>& der, X509* x509, const std::string& pem,
                      std::ostream& out, std::ostream& err, Failure& failure) {
    CertPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size())));
    if (!cert) {
        failure = {kFailed, shown + ": not an X.509 certificate the store takes"};
        return false;
    }
    Store store;
    if (!OpenStore(storeName, true, store, failure))
        return false;
    if (IsInStore(store.get(), der)) {
        failure = {kFailed, shown + ": already in store " + storeName};
        return false;
    }
    std::string container;
    if (!pem.empty()) {
        // The public key as the certificate states it: containers are matched by it later.
        unsigned char* p = nullptr;
        int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x509), &p);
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
        failure = {kFailed, e == CRYPT_E_EXISTS ? shown + ": already in store " + storeName
                                                : "cannot add to store " + storeName + ": error " +
                                                      std::to_string(e)};
        return false;
    }
    if (!container.empty())
        kv::platform::CommitKeyContainer(container);
    WarnOnValidity(shown, cert.get(), err);
    out << "added " << Thumbprint(cert.get()) << " to " << storeName;
    if (!container.empty())
        out << " with key container " << container;
    out << "\n";
    return true;
}

// The key checked against the certificate and written as it goes into its container.
bool KeyForContainer(X509* x509, EVP_PKEY* key, const std::string* pin, const std::string& shown,
                     std::string& pem, Failure& failure) {
    EVP_PKEY* certKey = X509_get0_pubkey(x509);
    if (certKey == nullptr || EVP_PKEY_eq(certKey, key) != 1) {
        ERR_clear_error();
        failure = {kFailed, shown + ": the key does not belong to the certificate"};
        return false;
    }
    if (!ContainerPem(key, pin, pem)) {
        ERR_clear_error();
        failure = {kFailed, shown + ": the key cannot be written as PKCS#8"};
        return false;
    }
    return true;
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
        if (!LoadKey(o.positional[1], o.pin, key, failure) ||
            !KeyForContainer(x509.get(), key.get(), o.pin, o.positional[1], pem, failure))
            return false;
    }
    return StoreCertificate(o.store, o.positional[0], der, x509.get(), pem, out, err, failure);
}

std::string SubjectText(X509* x509) {
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(x509), buf, sizeof buf);
    return buf;
}

// import FILE.p12: the certificate with its key into the store named (MY), the authorities the
// file carries beside it into CA. A root is trusted only when asked (--trust-root): a file from
// anywhere must not make its own authority trusted.
bool Import(const Options& o, std::ostream& out, std::ostream& err, Failure& failure) {
    if (o.positional.size() != 1) {
        failure = {kUsage,
                   "usage: certstore import [--store NAME] [--password-stdin] [--trust-root] "
                   "[--pin-stdin | --pin-prompt] FILE.p12"};
        return false;
    }
    LoadGostEngine();
    const std::string& path = o.positional[0];
    std::vector<BYTE> data;
    if (!ReadFile(path, data, failure))
        return false;
    Bio bio = MemoryBio(data);
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr),
                                                        &PKCS12_free);
    if (!p12) {
        ERR_clear_error();
        failure = {kFailed, path + ": not a PKCS#12 file"};
        return false;
    }
    const char* password = o.password.c_str();
    if (PKCS12_mac_present(p12.get()) &&
        PKCS12_verify_mac(p12.get(), password, static_cast<int>(o.password.size())) != 1 &&
        !(o.password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1)) {
        ERR_clear_error();
        failure = {kFailed, path + ": wrong password"};
        return false;
    }
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    STACK_OF(X509)* rawCa = nullptr;
    // Why OpenSSL could not read it, for the message.
    auto reason = [] {
        const unsigned long e = ERR_peek_last_error();
        const char* text = e != 0 ? ERR_reason_error_string(e) : nullptr;
        ERR_clear_error();
        return text != nullptr ? std::string(": ") + text : std::string();
    };
    // Unloaded after everything it read has gone (declared before it).
    std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy(nullptr,
                                                                           &OSSL_PROVIDER_unload);
    int parsed = PKCS12_parse(p12.get(), password, &rawKey, &rawCert, &rawCa);
    std::string why;
    if (parsed != 1) {
        why = reason();
        // Files from older systems encrypt with RC2 or RC4, which OpenSSL keeps in its legacy
        // provider.
        legacy.reset(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
        if (legacy) {
            parsed = PKCS12_parse(p12.get(), password, &rawKey, &rawCert, &rawCa);
            if (parsed != 1)
                why = reason();
        }
    }
    Pkey key(rawKey);
    X509Ptr cert(rawCert);
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> authorities(
        rawCa, [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    if (parsed != 1) {
        failure = {kFailed, path + ": cannot be read" + why};
        return false;
    }
    if (!key) {
        failure = {kFailed, path + ": holds no private key (add certificates alone with add)"};
        return false;
    }
    if (!cert) {
        failure = {kFailed, path + ": holds no certificate of its private key"};
        return false;
    }
    std::string pem;
    if (!KeyForContainer(cert.get(), key.get(), o.pin, path, pem, failure))
        return false;
    if (!StoreCertificate(o.store, path, DerOf(cert.get()), cert.get(), pem, out, err, failure))
        return false;

    // The authorities: after the certificate, which alone decides the status.
    for (int i = 0; authorities && i < sk_X509_num(authorities.get()); ++i) {
        X509* authority = sk_X509_value(authorities.get(), i);
        const std::string shown = path + " (" + SubjectText(authority) + ")";
        const bool root = (X509_get_extension_flags(authority) & EXFLAG_SS) != 0;
        if (X509_check_ca(authority) == 0) {
            err << "certstore: note: " << shown
                << " is no authority's certificate; it was not added\n";
            continue;
        }
        const std::vector<BYTE> der = DerOf(authority);
        const std::string storeName = root ? "ROOT" : "CA";
        Failure skipped{0, {}};
        bool present = false;
        {
            Store store;
            present = OpenStore(storeName, true, store, skipped) && IsInStore(store.get(), der);
        }
        if (present)
            continue;  // already there: nothing to say
        if (root && !o.trustRoot) {
            unsigned char sha1[EVP_MAX_MD_SIZE];
            unsigned int size = 0;
            X509_digest(authority, EVP_sha1(), sha1, &size);
            err << "certstore: note: " << shown << " is a root authority (SHA-1 " << Hex(sha1, size)
                << "): not added to ROOT, since a file cannot vouch for its own root; once the "
                   "authority has confirmed that thumbprint, import with --trust-root\n";
            continue;
        }
        if (!StoreCertificate(storeName, shown, der, authority, std::string(), out, err, skipped))
            err << "certstore: warning: " << skipped.message << "\n";
    }
    return true;
}

// Adds one extension from its configuration text, as openssl's configuration files give them.
bool AddExtension(X509* x509, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr)
        return false;
    const bool ok = X509_add_ext(x509, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// "/CN=Ivan Petrov/O=Org" (openssl req -subj) or "CN=Ivan Petrov,O=Org"; a backslash escapes
// the separator.
bool ParseSubject(const std::string& text, X509_NAME* name) {
    const char separator = !text.empty() && text[0] == '/' ? '/' : ',';
    std::vector<std::string> parts(1);
    for (size_t i = separator == '/' ? 1 : 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            parts.back() += text[++i];
        else if (text[i] == separator)
            parts.emplace_back();
        else
            parts.back() += text[i];
    }
    for (std::string& part : parts) {
        while (!part.empty() && part.front() == ' ')
            part.erase(0, 1);
        const size_t eq = part.find('=');
        if (eq == 0 || eq == std::string::npos || eq + 1 == part.size())
            return false;
        const std::string field = part.substr(0, eq);
        const std::string value = part.substr(eq + 1);
        if (X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1)
            return false;
    }
    return X509_NAME_entry_count(name) > 0;
}

// selfsign: a GOST R 34.10-2012 256 key and a certificate it signs itself, for trying the
// system out. No authority stands behind it: a verifier trusts it only once it is in ROOT.
bool SelfSign(const Options& o, std::ostream& out, std::ostream& err, Failure& failure) {
    if (!o.positional.empty()) {
        failure = {kUsage,
                   "usage: certstore selfsign [--store NAME] [--subject NAME] [--days N] "
                   "[--trust-root] [--pin-stdin | --pin-prompt]"};
        return false;
    }
    LoadGostEngine();
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), &X509_NAME_free);
    if (!ParseSubject(o.subject, name.get())) {
        ERR_clear_error();
        failure = {kUsage, "--subject " + o.subject +
                               ": not a name such as \"/CN=Ivan Petrov/O=Org/C=RU\""};
        return false;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* rawKey = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &rawKey) != 1) {
        ERR_clear_error();
        failure = {kFailed,
                   "cannot make a GOST R 34.10-2012 key: OpenSSL's GOST engine "
                   "(package libengine-gost-openssl) is needed"};
        return false;
    }
    Pkey key(rawKey);
    const EVP_MD* digest = EVP_get_digestbyname("md_gost12_256");
    X509Ptr x509(X509_new());
    unsigned char serial[16];
    bool ok = digest != nullptr && x509 && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);  // positive, 16 bytes
        std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                       &BN_free);
        ok = bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x509.get())) != nullptr &&
             X509_set_version(x509.get(), 2) == 1 &&
             X509_set_subject_name(x509.get(), name.get()) == 1 &&
             X509_set_issuer_name(x509.get(), name.get()) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0) != nullptr &&
             X509_time_adj_ex(X509_getm_notAfter(x509.get()), static_cast<int>(o.days), 0,
                              nullptr) != nullptr &&
             X509_set_pubkey(x509.get(), key.get()) == 1 &&
             AddExtension(x509.get(), NID_basic_constraints, "critical,CA:FALSE") &&
             AddExtension(x509.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation") &&
             AddExtension(x509.get(), NID_ext_key_usage, "emailProtection,clientAuth") &&
             AddExtension(x509.get(), NID_subject_key_identifier, "hash") &&
             X509_sign(x509.get(), key.get(), digest) > 0;
    }
    std::string pem;
    if (!ok || !ContainerPem(key.get(), o.pin, pem)) {
        ERR_clear_error();
        failure = {kFailed,
                   "cannot make the certificate: the GOST engine lacks "
                   "GOST R 34.11-2012 (md_gost12_256)"};
        return false;
    }
    const std::string shown = "the self-signed certificate " + SubjectText(x509.get());
    const std::vector<BYTE> der = DerOf(x509.get());
    if (!StoreCertificate(o.store, shown, der, x509.get(), pem, out, err, failure))
        return false;
    // Its own root, for verifications that accept it: only when asked.
    return !o.trustRoot ||
           StoreCertificate("ROOT", shown, der, x509.get(), std::string(), out, err, failure);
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
        } else if (a == "--pin" || a == "--store" || a == "--subject" || a == "--days") {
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
        else if (options.command == "import")
            ok = Import(options, out, err, failure);
        else if (options.command == "selfsign")
            ok = SelfSign(options, out, err, failure);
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
    // The secrets are not left in freed memory.
    OPENSSL_cleanse(options.password.data(), options.password.size());
    OPENSSL_cleanse(options.pinValue.data(), options.pinValue.size());
    if (ok)
        return 0;
    err << "certstore: " << failure.message << "\n";
    return failure.status;
}

}  // namespace kv::certstore
