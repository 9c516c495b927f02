// SPDX-License-Identifier: GPL-3.0-or-later
// Private keys of key containers, and the PIN that decrypts them.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <mutex>

#include "cryptolib/crypto_api.h"
#include "cryptolib/ossl.h"
#include "cryptolib/token_keys.h"
#include "platform/key_container.h"

namespace kvcrypto {
namespace {

// Guards PinStorage for both SetPINCode and CurrentPin.
std::mutex pinLock;
std::string& PinStorage() {
    static std::string pin;
    return pin;
}

// Hands the PIN to OpenSSL's PEM decryption. It returns -1, failing the decrypt, when no PIN is
// set or the PIN does not fit in size bytes. No terminating NUL is written, because OpenSSL reads
// only the returned length.
int PinCallback(char* buf, int size, int /*rwflag*/, void* user) {
    const auto* pin = static_cast<const std::string*>(user);
    if (pin->empty() || static_cast<int>(pin->size()) > size) {
        return -1;
    }
    std::memcpy(buf, pin->data(), pin->size());
    return static_cast<int>(pin->size());
}

}  // namespace

// Returns a copy taken under the lock; LoadPrivateKey wipes its copy after use.
std::string CurrentPin() {
    std::lock_guard<std::mutex> guard(pinLock);
    return PinStorage();
}

DWORD LoadPrivateKey(PCCERT_CONTEXT cert, PkeyPtr& key) {
    key.reset();
    if (!cert || !cert->pbCertEncoded) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!EnsureGost()) {
        return kNteProviderDllFail;
    }
    std::string container;
    // Tries three lookups in turn, each only when the previous one failed. If all three fail, the
    // certificate has no key container.
    if (kv::platform::GetCertificateKeyContainer(cert, container) != 0 &&
        kv::platform::FindKeyContainerForCertificate(cert, container) != 0 &&
        kv::platform::FindTokenContainer(cert->pbCertEncoded, cert->cbCertEncoded, container) !=
            0) {
        return kNteNoKey;
    }
    if (kv::platform::IsTokenContainer(container)) {
        return LoadTokenKey(cert, container, key);
    }
    std::string pem;
    if (kv::platform::ReadKeyContainerPem(container, pem) != 0) {
        return kNteBadKeyset;
    }
    // Decides the error below: an encrypted key that fails to load is reported as a wrong PIN, and
    // an unencrypted one as a bad key set.
    const bool encrypted = pem.find("ENCRYPTED PRIVATE KEY") != std::string::npos;
    std::string pin = CurrentPin();
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr loaded(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, PinCallback, &pin) : nullptr);
    // The local copies of the PIN and the PEM are wiped whether or not loading worked.
    OPENSSL_cleanse(pin.data(), pin.size());
    OPENSSL_cleanse(pem.data(), pem.size());
    ERR_clear_error();
    if (!loaded) {
        return encrypted ? kScardWrongPin : kNteBadKeyset;
    }
    // The container must hold the certificate's key.
    X509Ptr x509 = X509FromDer(cert->pbCertEncoded, cert->cbCertEncoded);
    if (!x509) {
        return kCryptBadEncode;
    }
    // Rejects a container whose key does not match the certificate's public key.
    if (EVP_PKEY_eq(X509_get0_pubkey(x509.get()), loaded.get()) != 1) {
        ERR_clear_error();
        return kNteBadKeyset;
    }
    key = std::move(loaded);
    return 0;
}

}  // namespace kvcrypto

// Converts the PIN before taking the lock. The stored PIN is wiped and then swapped with the new
// one, so the local string ends up holding the wiped old buffer and is wiped again before it is
// freed. A null argument stores an empty PIN, which PinCallback refuses.
KV_EXPORT DWORD SetPINCode(LPCWSTR wszPin) {
    std::string pin = kvcrypto::WideToUtf8(wszPin);
    std::lock_guard<std::mutex> guard(kvcrypto::pinLock);
    std::string& stored = kvcrypto::PinStorage();
    OPENSSL_cleanse(stored.data(), stored.size());
    stored.swap(pin);
    OPENSSL_cleanse(pin.data(), pin.size());
    return 0;
}
