// SPDX-License-Identifier: GPL-3.0-or-later
// pkcs7Sign of 1 MiB (CAdES-BES, detached, GOST R 34.10-2012 256) against `openssl cms -sign`
// of the same data with the same key. crypto.so is loaded from beside this program, as the
// signing core loads it; the test PKI comes from tools/pki/make-pki.sh.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "platform/key_container.h"
#include "platform/memory.h"
#include "platform/wincrypt.h"
#include "testing/pem.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace {

namespace fs = std::filesystem;

// Shared by all three benchmarks; ok is true only when both the certificate context and pkcs7Sign
// were obtained, and each benchmark skips otherwise.
struct Fixture {
    std::string dir;
    std::string data;
    PFN_pkcs7Sign sign = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    bool ok = false;
};

Fixture& Setup() {
    // The lambda runs once, on the first Setup call, and later calls reuse its result, including a
    // failed one.
    static Fixture fx = [] {
        Fixture f;
        f.dir = kvtest::MakeTempDir("kv-bench");
        if (f.dir.empty()) {
            return f;
        }
        // Outlives the fixture, which static destruction ends before the exit handler runs.
        static const std::string* removeAtExit = new std::string(f.dir);
        // Registered right after the directory exists, so it is removed even when a later setup
        // step fails.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(*removeAtExit, ec);
        });
        fs::path source = kvtest::SourceDir();
        // The script writes the PKI into dir/pki with its output discarded, and a nonzero exit
        // ends setup.
        std::string cmd = "sh '" + (source / "tools/pki/make-pki.sh").string() + "' '" + f.dir +
                          "/pki' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            return f;
        }
        // Set before the key container is created and crypto.so is loaded, so both run with it.
        setenv("KELVANE_HOME", (f.dir + "/state").c_str(), 1);
        std::vector<BYTE> der = kvtest::CertificateDerOfPem(f.dir + "/pki/ee256.pem");
        std::ifstream keyFile(f.dir + "/pki/ee256.key");
        std::string pem((std::istreambuf_iterator<char>(keyFile)),
                        std::istreambuf_iterator<char>());
        const unsigned char* p = der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        unsigned char* spki = nullptr;
        // Takes the certificate's DER SubjectPublicKeyInfo, which CreateKeyContainer receives
        // along with the private key's PEM.
        int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
        std::vector<BYTE> pub(spki, spki + n);
        OPENSSL_free(spki);
        X509_free(x);
        std::string container;
        if (kv::platform::CreateKeyContainer(pem, pub, container) != 0) {
            return f;
        }
        f.cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                              static_cast<DWORD>(der.size()));
        fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
        // The directory of /proc/self/exe is this program's, so crypto.so is found beside it
        // wherever the benchmark runs from.
        void* lib = dlopen((self / "crypto.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        f.sign = lib ? reinterpret_cast<PFN_pkcs7Sign>(dlsym(lib, "pkcs7Sign")) : nullptr;
        f.data.assign(1 << 20, '\0');
        for (size_t i = 0; i < f.data.size(); ++i) {
            // Byte i is bits 24 to 31 of i times an odd constant, giving varied data without a
            // random source.
            f.data[i] = static_cast<char>((i * 2654435761u) >> 24);
        }
        // Written to disk so that openssl cms signs exactly the bytes held in memory.
        std::ofstream(f.dir + "/data", std::ios::binary) << f.data;
        f.ok = f.cert && f.sign;
        return f;
    }();
    return fx;
}

void BM_Pkcs7SignCadesBes1MiB(benchmark::State& state) {
    Fixture& f = Setup();
    if (!f.ok) {
        state.SkipWithError("no PKI or no crypto.so");
        return;
    }
    for (auto _ : state) {
        HGLOBAL h = nullptr;
        // Each iteration signs the whole 1 MiB, and the handle returned through h is freed inside
        // the loop.
        DWORD rc = f.sign(f.cert, reinterpret_cast<const BYTE*>(f.data.data()),
                          static_cast<DWORD>(f.data.size()), 0x403, nullptr, nullptr, nullptr,
                          nullptr, &h);
        if (rc != 0) {
            state.SkipWithError("pkcs7Sign failed");
            break;
        }
        GlobalFree(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.data.size()));
}
// Wall time, because the command-line case spends its time in a child process whose CPU time this
// process does not count.
BENCHMARK(BM_Pkcs7SignCadesBes1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslCmsSign1MiB(benchmark::State& state) {
    Fixture& f = Setup();
    if (!f.ok) {
        state.SkipWithError("no PKI");
        return;
    }
    std::string pki = f.dir + "/pki";
    // OPENSSL_CONF selects the PKI's own configuration; every iteration pays for process start-up,
    // configuration and key loading.
    std::string cmd = "OPENSSL_CONF='" + pki +
                      "/openssl.cnf' openssl cms -sign -binary -cades -md md_gost12_256 "
                      "-nosmimecap -signer '" +
                      pki + "/ee256.pem' -inkey '" + pki + "/ee256.key' -in '" + f.dir +
                      "/data' -outform DER -out '" + f.dir + "/o.p7s'";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("openssl cms -sign failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.data.size()));
}
BENCHMARK(BM_OpensslCmsSign1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same signature made in process by OpenSSL's CMS_sign: the library's own overhead.
void BM_OpensslCmsSignInProcess1MiB(benchmark::State& state) {
    Fixture& f = Setup();
    if (!f.ok) {
        state.SkipWithError("no PKI");
        return;
    }
    // crypto.so has loaded the engine into this process; the key and certificate read with it.
    HGLOBAL warm = nullptr;
    // Signs one byte before the GOST digest is looked up, so the engine loaded by crypto.so is
    // available in this process.
    f.sign(f.cert, reinterpret_cast<const BYTE*>("x"), 1, 0x403, nullptr, nullptr, nullptr, nullptr,
           &warm);
    GlobalFree(warm);
    std::string pki = f.dir + "/pki";
    FILE* kf = std::fopen((pki + "/ee256.key").c_str(), "r");
    EVP_PKEY* key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    if (kf) {
        std::fclose(kf);
    }
    std::vector<BYTE> der = kvtest::CertificateDerOfPem(pki + "/ee256.pem");
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Finds the digest only once the GOST algorithms are registered in this process, which the
    // warm-up call above arranges.
    const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
    if (!key || !cert || !md) {
        state.SkipWithError("no GOST key in process");
        // EVP_PKEY_free and X509_free accept null, so whichever of the two was read is freed.
        EVP_PKEY_free(key);
        X509_free(cert);
        return;
    }
    for (auto _ : state) {
        BIO* in = BIO_new_mem_buf(f.data.data(), static_cast<int>(f.data.size()));
        const unsigned int flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL | CMS_NOSMIMECAP;
        // With CMS_PARTIAL, CMS_sign returns an unfinished structure; the signer is added next,
        // and CMS_final hashes the data and signs it; CMS_DETACHED leaves the content out.
        CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
        bool ok = cms && CMS_add1_signer(cms, cert, key, md, flags | CMS_CADES) &&
                  CMS_final(cms, in, nullptr, flags);
        unsigned char* out = nullptr;
        // DER encoding is inside the timing, so this case ends with the same output the other two
        // produce.
        ok = ok && i2d_CMS_ContentInfo(cms, &out) > 0;
        OPENSSL_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        if (!ok) {
            state.SkipWithError("CMS_sign failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(f.data.size()));
    EVP_PKEY_free(key);
    X509_free(cert);
}
BENCHMARK(BM_OpensslCmsSignInProcess1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
