// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/pem.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace kvtest {

DerBytes CertificateDerOfPem(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    // A missing file and a file without a readable PEM certificate both leave cert null, so the
    // caller gets empty bytes.
    X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) {
        std::fclose(f);
    }
    DerBytes out;
    if (cert) {
        unsigned char* p = nullptr;
        // With p null, i2d_X509 allocates the buffer that OPENSSL_free releases below.
        int n = i2d_X509(cert, &p);
        out.assign(p, p + n);
        OPENSSL_free(p);
        X509_free(cert);
    }
    return out;
}

}  // namespace kvtest
