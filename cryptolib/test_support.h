// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers of cryptolib_tests: the shared test PKI installed in a state root, certificate
// contexts from the store "MY", folders and global-memory blocks.
#pragma once

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "platform/key_container.h"
#include "platform/memory.h"
#include "platform/wincrypt.h"
#include "testing/files.h"
#include "testing/pem.h"
#include "testing/test_pki.h"
#include "testing/text.h"

namespace kvtest {

using Bytes = std::vector<BYTE>;

inline Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The bytes of a global-memory block, which is freed.
inline Bytes Take(HGLOBAL h) {
    Bytes out;
    if (!h) {
        return out;
    }
    size_t n = GlobalSize(h);
    if (n > 0) {
        auto* p = static_cast<const BYTE*>(GlobalLock(h));
        out.assign(p, p + n);
        GlobalUnlock(h);
    }
    GlobalFree(h);
    return out;
}

inline constexpr const char* kEndEntities[] = {"ee2001",  "ee256",  "ee512",   "eepin",
                                               "expired", "notyet", "revoked", "rsa"};

inline bool AddToStore(const wchar_t* store, const Bytes& der, const std::string& container) {
    HCERTSTORE s =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, store);
    if (!s) {
        return false;
    }
    PCCERT_CONTEXT added = nullptr;
    bool ok = CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_REPLACE_EXISTING, &added);
    if (ok && !container.empty()) {
        ok = kv::platform::LinkCertificateToKeyContainer(added, container) == 0;
    }
    CertFreeCertificateContext(added);
    CertCloseStore(s, 0);
    return ok;
}

// The PKI, made once, in the state root KELVANE_HOME points at.
inline const PkiFiles& Pki() {
    static const PkiFiles* pki = [] {
        const PkiFiles& p = SharedPki();
        setenv("KELVANE_HOME", p.stateRoot.c_str(), 1);
        if (!p.installed) {
            EXPECT_TRUE(AddToStore(L"ROOT", CertificateDerOfPem(p.File("ca.pem")), ""));
            for (const char* ee : kEndEntities) {
                Bytes der = CertificateDerOfPem(p.File(std::string(ee) + ".pem"));
                std::string pem = ReadFile(p.File(std::string(ee) + ".key"));
                X509* x = nullptr;
                const unsigned char* q = der.data();
                x = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
                unsigned char* spki = nullptr;
                int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
                std::vector<BYTE> pub(spki, spki + n);
                OPENSSL_free(spki);
                X509_free(x);
                std::string name;
                EXPECT_EQ(kv::platform::CreateKeyContainer(pem, pub, name), 0u) << ee;
                EXPECT_TRUE(AddToStore(L"MY", der, name)) << ee;
            }
        }
        return &p;
    }();
    return *pki;
}

// A context of the end entity's certificate taken from "MY" (its container link included).
struct Cert {
    PCCERT_CONTEXT ctx = nullptr;
    Bytes der;
    explicit Cert(const std::string& name) {
        der = CertificateDerOfPem(Pki().File(name + ".pem"));
        HCERTSTORE s =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        PCCERT_CONTEXT c = nullptr;
        while (s && (c = CertEnumCertificatesInStore(s, c)) != nullptr) {
            if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der) {
                ctx = CertDuplicateCertificateContext(c);
                CertFreeCertificateContext(c);
                break;
            }
        }
        if (s) {
            CertCloseStore(s, 0);
        }
    }
    ~Cert() {
        if (ctx) {
            CertFreeCertificateContext(ctx);
        }
    }
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;
};

// A fresh folder for one test's files, beside the PKI (removed with it at exit).
inline std::string CaseDir() {
    static int counter = 0;
    std::string dir = Pki().dir + "/../t" + std::to_string(++counter);
    std::error_code ec;
    // a folder that could not be made fails the test that writes into it
    std::filesystem::create_directories(dir, ec);
    return dir;
}

}  // namespace kvtest
