// SPDX-License-Identifier: GPL-3.0-or-later
// Keys on tokens against keys in files. CAdES-BES signatures of 10 MiB by a running host whose
// key is on the test PKCS#11 token, side by side with the same host signing with the same key
// in a file container (the token signs only the digest: the two should cost about the same).
// And listing "MY" in this process: 20 certificates on 3 tokens against the same 20 in the
// file store.
//
// Needs Tarvel, crypto.so and certstore beside this program, the test module
// (testing/kvp11token.so in the build), tools/pki/make-pki.sh, openssl.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "host_driver.h"
#include "platform/wincrypt.h"
#include "testing/files.h"

namespace {

using bench::Base64;
using bench::Data;
using bench::Frame;

std::string g_bin, g_work, g_fileRoot, g_tokenRoot, g_tokenConfigDir;
int g_fileIndex = -1, g_tokenIndex = -1;
// The keys spread over the tokens, and how many certificates the listing rows see.
constexpr const char* kKeys[] = {"ee2001", "ee256", "ee512", "expired", "notyet", "revoked", "rsa"};
constexpr int kListed = 20;

// Points this process (and the hosts it starts) at one of the two state roots.
void UseFiles() {
    setenv("KELVANE_HOME", g_fileRoot.c_str(), 1);
    setenv("KELVANE_PKCS11_CONFIG_DIRS", "", 1);
}
void UseTokens() {
    setenv("KELVANE_HOME", g_tokenRoot.c_str(), 1);
    setenv("KELVANE_PKCS11_CONFIG_DIRS", g_tokenConfigDir.c_str(), 1);
}

std::string SignRequest(int index, size_t size) {
    return Frame("{\"id\":\"s\",\"function\":\"SignDataCAdES_BES\",\"params\":{\"B64Data\":\"" +
                 Base64(Data(size)) + "\",\"CertIndex\":" + std::to_string(index) +
                 ",\"Detached\":1}}");
}

// One host on the token and one on the file, one signature each per iteration so that the
// machine's load falls on both; the iteration time is the token host's.
void BM_TokenAgainstFileHost(benchmark::State& state) {
    const size_t size = size_t(state.range(0));
    UseTokens();
    bench::Host token(g_bin + "/Tarvel");
    token.Send(Frame("{\"id\":\"p\",\"function\":\"SetPINCode\",\"params\":{\"PIN\":\"1234\"}}"));
    token.Receive();
    UseFiles();
    bench::Host file(g_bin + "/Tarvel");
    file.Send(Frame("{\"id\":\"w\",\"function\":\"GetCertificateCount\"}"));
    file.Receive();
    const std::string tokenRequest = SignRequest(g_tokenIndex, size);
    const std::string fileRequest = SignRequest(g_fileIndex, size);
    using Clock = std::chrono::steady_clock;
    double tokenSeconds = 0, fileSeconds = 0;
    auto signOnce = [](bench::Host& host, const std::string& request) {
        auto start = Clock::now();
        std::thread writer([&] { host.Send(request); });
        std::string answer = host.Receive();
        writer.join();
        if (answer.find("\"success\":\"1\"") == std::string::npos)
            std::abort();
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    for (auto _ : state) {
        const double t = signOnce(token, tokenRequest);
        fileSeconds += signOnce(file, fileRequest);
        tokenSeconds += t;
        state.SetIterationTime(t);
    }
    state.counters["file_ms"] = 1000 * fileSeconds / double(state.iterations());
    state.counters["token_per_file"] = tokenSeconds / fileSeconds;
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Opening "MY" and going through it, as the collection does at each UpdateCertificateList.
size_t ListMy() {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    size_t n = 0;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr)
        ++n;
    CertCloseStore(store, 0);
    return n;
}

void BM_ListTokensAgainstFiles(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    double tokenSeconds = 0, fileSeconds = 0;
    for (auto _ : state) {
        UseTokens();
        auto start = Clock::now();
        if (ListMy() != kListed)
            std::abort();
        auto middle = Clock::now();
        UseFiles();
        if (ListMy() != kListed)
            std::abort();
        auto end = Clock::now();
        const double t = std::chrono::duration<double>(middle - start).count();
        tokenSeconds += t;
        fileSeconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(t);
    }
    state.counters["file_us"] = 1e6 * fileSeconds / double(state.iterations());
    state.counters["token_per_file"] = tokenSeconds / fileSeconds;
}

BENCHMARK(BM_TokenAgainstFileHost)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6)
    ->UseManualTime();
BENCHMARK(BM_ListTokensAgainstFiles)->Unit(benchmark::kMicrosecond)->UseManualTime();

// 20 certificates: the PKI's end entities in the file store, and the same 20 (by CKA_ID) on
// three tokens of the test module; the token state root holds no certificate of its own.
bool Setup() {
    const std::string pki = g_work + "/pki";
    const std::string certstore = g_bin + "/certstore";
    g_fileRoot = g_work + "/files";
    g_tokenRoot = g_work + "/tokens-state";
    g_tokenConfigDir = g_work + "/modules";
    std::filesystem::create_directories(g_tokenRoot);
    std::filesystem::create_directories(g_tokenConfigDir);
    const std::string module = g_bin + "/../testing/kvp11token.so";
    if (!std::filesystem::exists(module)) {
        std::fprintf(stderr, "no test module at %s\n", module.c_str());
        return false;
    }
    kvtest::WriteFile(g_tokenConfigDir + "/bench.module",
                      "module: " + std::filesystem::canonical(module).string() + "\n");
    std::string conf;
    // The file store holds 20 too: without the PKI's eepin (its last), with fresh copies.
    if (std::system(
            ("KELVANE_HOME=" + g_fileRoot + " " + certstore + " remove 7 >/dev/null").c_str()) != 0)
        return false;
    int made = 0;
    for (int t = 0; t < 3; ++t) {
        conf += "token Bench_" + std::to_string(t) + " B" + std::to_string(t) + "\npin 1234\n";
        for (int k = 0; k < 7 && made < kListed; ++k, ++made) {
            std::string name = kKeys[k];
            std::string cert = pki + "/" + name + ".pem", key = pki + "/" + name + ".key";
            if (made >= 7) {
                // A copy of the key's certificate under another serial number.
                name = "extra" + std::to_string(made);
                cert = g_work + "/" + name + ".pem";
                key = pki + "/" + kKeys[k] + ".key";
                const std::string ossl = "OPENSSL_CONF=" + pki + "/openssl.cnf openssl ";
                std::string cmd = ossl + "x509 -x509toreq -in " + pki + "/" + kKeys[k] +
                                  ".pem -signkey " + key + " -out " + cert + ".csr && " + ossl +
                                  "x509 -req -in " + cert + ".csr -CA " + pki + "/ca.pem -CAkey " +
                                  pki + "/ca.key -set_serial " + std::to_string(5000 + made) +
                                  " -days 365 -out " + cert + " 2>/dev/null";
                if (std::system(cmd.c_str()) != 0) {
                    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
                    return false;
                }
                std::string add = "KELVANE_HOME=" + g_fileRoot + " " + certstore + " add " + cert +
                                  " " + key + " >/dev/null 2>&1";
                if (std::system(add.c_str()) != 0) {
                    std::fprintf(stderr, "failed: %s\n", add.c_str());
                    return false;
                }
            }
            char id[8];
            std::snprintf(id, sizeof id, "%02X", made + 1);
            conf += std::string("key ") + id + " " + name + " " + cert + " " + key + "\n";
        }
    }
    kvtest::WriteFile(g_work + "/tokens.conf", conf);
    setenv("KV_P11TOKEN_CONFIG", (g_work + "/tokens.conf").c_str(), 1);
    UseFiles();
    g_fileIndex = bench::FindIndex(g_bin + "/Tarvel", pki + "/ee256.pem");
    UseTokens();
    g_tokenIndex = bench::FindIndex(g_bin + "/Tarvel", pki + "/ee256.pem");
    if (g_fileIndex < 0 || g_tokenIndex < 0)
        std::fprintf(stderr, "ee256 not listed: file %d, token %d\n", g_fileIndex, g_tokenIndex);
    return g_fileIndex >= 0 && g_tokenIndex >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_bin = bench::OwnFolder();
    g_work = bench::MakeWorkFolder("token-bench");
    unsetenv("DISPLAY");
    // The PKI goes into the file store's root.
    setenv("KELVANE_PKCS11_CONFIG_DIRS", "", 1);
    if (bench::MakePki(g_bin, g_work) < 0)
        return 1;
    std::filesystem::rename(g_work + "/state", g_work + "/files");
    if (!Setup()) {
        std::fprintf(stderr, "the token bench could not be set up\n");
        return 1;
    }
    return bench::RunBenchmarks(argc, argv, g_work);
}
