// SPDX-License-Identifier: GPL-3.0-or-later
// One host session as a browser drives it: Tarvel started as a process and fed frames over a
// pipe. 1,000 GetCertificate requests in one session, and CAdES-BES signatures of 1 MiB and
// 10 MiB in one running host, side by side with the library's own pkcs7Sign on the same data in
// this process and with openssl cms -sign (one process per signature, as a script would). The
// host's peak memory is reported beside the request's size. Logging stays off (no "[app]TRACE"),
// and no allocator setting is made from outside: what the host does for itself counts.
//
// Needs Tarvel, crypto.so and certstore beside this program, tools/pki/make-pki.sh, openssl.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

#include "host_driver.h"

namespace {

using bench::Base64;
using bench::Data;
using bench::Frame;
using bench::LibrarySigner;

std::string g_bin, g_work, g_pki;
int g_index = -1;

std::string SignRequest(size_t size) {
    return Frame("{\"id\":\"s\",\"function\":\"SignDataCAdES_BES\",\"params\":{\"B64Data\":\"" +
                 Base64(Data(size)) + "\",\"CertIndex\":" + std::to_string(g_index) +
                 ",\"Detached\":1}}");
}

void BM_HostGetCertificate1000(benchmark::State& state) {
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests += Frame("{\"id\":\"" + std::to_string(i) +
                          "\",\"function\":\"GetCertificate\",\"params\":{\"Index\":" +
                          std::to_string(g_index) + "}}");
    bench::Host host(g_bin + "/Tarvel");
    // Timed from the first request on: the host's start is not part of a request.
    host.Send(Frame("{\"id\":\"w\",\"function\":\"GetCertificateCount\"}"));
    host.Receive();
    for (auto _ : state) {
        std::thread writer([&] { host.Send(requests); });
        for (int i = 0; i < 1000; ++i)
            if (host.Receive().find("\"success\":\"1\"") == std::string::npos)
                std::abort();
        writer.join();
    }
    state.counters["per_request_us"] = benchmark::Counter(
        1000 * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HostSignCAdES(benchmark::State& state) {
    std::string request = SignRequest(size_t(state.range(0)));
    bench::Host host(g_bin + "/Tarvel");
    // The host's start (library, certificate collection) is not part of a signature.
    host.Send(Frame("{\"id\":\"w\",\"function\":\"GetCertificateCount\"}"));
    host.Receive();
    for (auto _ : state) {
        std::thread writer([&] { host.Send(request); });
        std::string answer = host.Receive();
        writer.join();
        if (answer.find("\"success\":\"1\"") == std::string::npos)
            std::abort();
    }
    size_t peak = host.PeakMemory();
    state.counters["peak_MiB"] = double(peak) / (1024 * 1024);
    state.counters["peak_per_request_size"] = double(peak) / double(request.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_LibraryPkcs7Sign(benchmark::State& state) {
    LibrarySigner library(g_index);
    if (!library.Ready()) {
        state.SkipWithError("no certificate");
        return;
    }
    const std::string data = Data(size_t(state.range(0)));
    for (auto _ : state)
        library.Sign(data);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The two side by side in one loop: each iteration one signature by the running host and one
// by pkcs7Sign in this process on the same data, so that a change in the machine's load falls
// on both. The iteration time is the host's; "library_ms", "host_per_library" and the host's
// own CPU time per request go beside it.
void BM_HostAgainstLibrary(benchmark::State& state) {
    LibrarySigner library(g_index);
    if (!library.Ready()) {
        state.SkipWithError("no certificate");
        return;
    }
    const std::string data = Data(size_t(state.range(0)));
    const std::string request = SignRequest(size_t(state.range(0)));
    bench::Host host(g_bin + "/Tarvel");
    host.Send(Frame("{\"id\":\"w\",\"function\":\"GetCertificateCount\"}"));
    host.Receive();
    using Clock = std::chrono::steady_clock;
    double hostSeconds = 0, librarySeconds = 0;
    const double cpuBefore = host.CpuSeconds();
    for (auto _ : state) {
        auto start = Clock::now();
        std::thread writer([&] { host.Send(request); });
        std::string answer = host.Receive();
        writer.join();
        auto hostEnd = Clock::now();
        if (answer.find("\"success\":\"1\"") == std::string::npos)
            std::abort();
        library.Sign(data);
        auto libraryEnd = Clock::now();
        const double h = std::chrono::duration<double>(hostEnd - start).count();
        state.SetIterationTime(h);
        hostSeconds += h;
        librarySeconds += std::chrono::duration<double>(libraryEnd - hostEnd).count();
    }
    state.counters["library_ms"] = 1000 * librarySeconds / double(state.iterations());
    state.counters["host_per_library"] = hostSeconds / librarySeconds;
    state.counters["host_cpu_ms"] =
        1000 * (host.CpuSeconds() - cpuBefore) / double(state.iterations());
}

void BM_OpensslCmsSign(benchmark::State& state) {
    std::string file = g_work + "/data-" + std::to_string(state.range(0)) + ".bin";
    std::ofstream(file, std::ios::binary) << Data(size_t(state.range(0)));
    std::string command = "OPENSSL_CONF=" + g_pki +
                          "/openssl.cnf openssl cms -sign -binary -cades "
                          "-md md_gost12_256 -nosmimecap -signer " +
                          g_pki + "/ee256.pem -inkey " + g_pki + "/ee256.key -outform DER -in " +
                          file + " -out " + file + ".p7s";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            std::abort();
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

BENCHMARK(BM_HostGetCertificate1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSignCAdES)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_LibraryPkcs7Sign)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(BM_HostAgainstLibrary)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseManualTime();
BENCHMARK(BM_OpensslCmsSign)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    g_bin = bench::OwnFolder();
    g_work = bench::MakeWorkFolder("host-bench");
    g_pki = g_work + "/pki";
    unsetenv("DISPLAY");
    g_index = bench::MakePki(g_bin, g_work);
    if (g_index < 0)
        return 1;
    return bench::RunBenchmarks(argc, argv, g_work);
}
