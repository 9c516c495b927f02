// SPDX-License-Identifier: GPL-3.0-or-later
// Signatures and certificates from outside reach crypto.so's DER parsers: type, content,
// detaching and sign type. The library is loaded from beside this program, as the signing
// core loads it. The sign type must be the one d2i_X509 gives: the library reads plain
// certificates with a DER walk of its own.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cryptolib/crypto_api.h"
#include "platform/memory.h"

namespace {

struct Library {
    PFN_pkcs7GetType getType = nullptr;
    PFN_pkcs7GetData getData = nullptr;
    PFN_pkcs7AttachData attach = nullptr;
    PFN_GetSignTypeByCert signType = nullptr;
    Library() {
        auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        void* lib = dlopen((dir / "crypto.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            std::fprintf(stderr, "crypto.so: %s\n", dlerror());
            std::abort();
        }
        getType = reinterpret_cast<PFN_pkcs7GetType>(dlsym(lib, "pkcs7GetType"));
        getData = reinterpret_cast<PFN_pkcs7GetData>(dlsym(lib, "pkcs7GetData"));
        attach = reinterpret_cast<PFN_pkcs7AttachData>(dlsym(lib, "pkcs7AttachData"));
        signType = reinterpret_cast<PFN_GetSignTypeByCert>(dlsym(lib, "GetSignTypeByCert"));
    }
};

// GetSignTypeByCert's answer from d2i_X509 and the key's identifier.
DWORD SignTypeByD2i(const uint8_t* data, size_t size, int& value) {
    const unsigned char* p = data;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(size));
    ERR_clear_error();
    if (x == nullptr)
        return 0x80092002;
    const ASN1_OBJECT* obj = nullptr;
    X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&obj), nullptr, nullptr, nullptr,
                           X509_get_X509_PUBKEY(x));
    char oid[64] = {};
    OBJ_obj2txt(oid, sizeof oid, obj, 1);
    X509_free(x);
    const struct {
        const char* oid;
        int value;
    } kTypes[] = {{"1.2.643.2.2.19", 2},
                  {"1.2.643.7.1.1.1.1", 3},
                  {"1.2.643.7.1.1.1.2", 4},
                  {"1.2.840.113549.1.1.1", 1}};
    for (const auto& t : kTypes) {
        if (std::strcmp(oid, t.oid) == 0) {
            value = t.value;
            return 0;
        }
    }
    return 0x80091002;
}

void Free(HGLOBAL h) {
    if (h) {
        GlobalFree(h);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Library lib;
    auto n = static_cast<DWORD>(size);
    int value = 0;
    lib.getType(data, n, &value);
    if (size > 0) {
        int expected = -1;
        value = -1;
        const DWORD want = SignTypeByD2i(data, size, expected);
        if (lib.signType(data, n, &value) != want || (want == 0 && value != expected))
            std::abort();
    }
    HGLOBAL h = nullptr;
    lib.getData(data, n, &h);
    Free(h);
    h = nullptr;
    lib.attach(data, n, nullptr, 0, 1, &h);
    Free(h);
    return 0;
}
