// SPDX-License-Identifier: GPL-3.0-or-later
#include <dlfcn.h>

#include "cryptolib/test_support.h"

// The signing core loads crypto.so by path and fetches each export by name.
TEST(Exports, TheTwentySixAndNothingElse) {
    // RTLD_NOW resolves every symbol at load time, so a missing dependency fails here rather than
    // at the first call. RTLD_LOCAL keeps the library's symbols out of the global namespace.
    void* lib = dlopen(KV_BIN_DIR "/crypto.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // These are the twenty-six names looked up by the signing core, and each must resolve as an
    // unmangled C symbol.
    const char* kExports[] = {"Hash",
                              "HashEx",
                              "HashBegUpdEnd",
                              "HashExBegUpdEnd",
                              "HashExCopy",
                              "Sign",
                              "pkcs7Sign",
                              "pkcs7Verify",
                              "VerifyCertificate",
                              "Verify",
                              "pkcs7GetType",
                              "pkcs7GetData",
                              "pkcs7AttachData",
                              "CadesBESToCadesXLongType1",
                              "GetSignTypeByCert",
                              "SetPINCode",
                              "ImportCertificatesToStore",
                              "ImportCertificate",
                              "GetProviders",
                              "ChooseProvider",
                              "GetNameByID",
                              "CreateCertRequest",
                              "HaveValidGostCrypto",
                              "GetParameterValue",
                              "SetParameterValue",
                              "GetErrorDescription"};
    for (const char* name : kExports) {
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    }
    // This is the mangled name of the internal kvcrypto::EnsureGost(). It must not be visible,
    // because the library's C++ helpers are not among its exports.
    EXPECT_EQ(dlsym(lib, "_ZN8kvcrypto10EnsureGostEv"), nullptr);
    auto hash = reinterpret_cast<PFN_Hash>(dlsym(lib, "Hash"));
    ASSERT_NE(hash, nullptr);
    const BYTE data[] = {'a', 'b', 'c'};
    HGLOBAL h = nullptr;
    ASSERT_EQ(hash(data, 3, &h), 0u);
    // A GOST R 34.11-94 digest is 32 bytes.
    EXPECT_EQ(kvtest::Take(h).size(), 32u);
    auto gost = reinterpret_cast<PFN_HaveValidGostCrypto>(dlsym(lib, "HaveValidGostCrypto"));
    // Expects 1 here, since the engine is loaded and the Hash call above needed it.
    EXPECT_EQ(gost(), 1u);
    dlclose(lib);
}
