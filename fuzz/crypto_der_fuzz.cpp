// Signatures and certificates from outside reach crypto.so's DER parsers: type, content,
// detaching and sign type. The library is loaded from beside this program, as the signing
// core loads it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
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
    lib.signType(data, n, &value);
    HGLOBAL h = nullptr;
    lib.getData(data, n, &h);
    Free(h);
    h = nullptr;
    lib.attach(data, n, nullptr, 0, 1, &h);
    Free(h);
    return 0;
}
