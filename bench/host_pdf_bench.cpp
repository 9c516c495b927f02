// SPDX-License-Identifier: GPL-3.0-or-later
// Large requests through a running Tarvel, each row against its anchor in the same run:
//
//   SignPDF, the PDF as Base64 (B64Data) and from file to file (SrcFile/DstFile), of text PDFs
//   of 10 and 47 MiB, paired in one loop with the library's own hash and sign of the same
//   bytes in this process (HashEx with GOST R 34.11-2012, then pkcs7Sign of the hash, as the
//   signing hook does): host_per_library is the time ratio;
//   requests that must be refused cheaply (1 M objects in compressed object streams, 1 M
//   plain objects, 64 MiB of Cyrillic text in an array argument): their time, and that the
//   same host answers the next request (next_ok).
//
// Large answers come in parts ("Parts": 1), as a browser takes them.
// Every case gets a fresh host, so its peak memory (VmHWM) is that case's: peak_per_frame and
// peak_per_file give it as a multiple of the request frame and of the document,
// extra_per_frame the same without the idle host's memory; retained_MiB is what the host
// still holds after the last answer beyond what it held before the first large request.
//
// Needs Tarvel, crypto.so and certstore beside this program, tools/pki/make-pki.sh, openssl.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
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

#include "bench/host_driver.h"
#include "bench/pdf_documents.h"
#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

namespace {

using bench::Base64;
using bench::Frame;
using bench::Host;
using bench::LibrarySigner;

std::string g_bin, g_work;
int g_index = -1;

// A text PDF of about `mib` MiB (2.25 KiB a page).
const std::string& TextPdf(int mib) {
    static std::string doc;
    static int made = 0;
    if (made != mib) {
        doc.clear();
        doc.shrink_to_fit();
        doc = bench_pdf::MakeDocument(mib * 455, 48);
        made = mib;
    }
    return doc;
}

void MemoryCounters(benchmark::State& state, const Host& host, size_t idle, size_t frame,
                    size_t file) {
    const size_t peak = host.PeakMemory();
    const size_t after = host.ResidentMemory();
    state.counters["peak_MiB"] = double(peak) / (1 << 20);
    state.counters["peak_per_frame"] = double(peak) / double(frame);
    state.counters["extra_per_frame"] = double(peak - idle) / double(frame);
    if (file > 0)
        state.counters["peak_per_file"] = double(peak) / double(file);
    state.counters["retained_MiB"] = (double(after) - double(idle)) / (1 << 20);
}

// SignPDF paired with the library in one loop: the iteration time is the host's.
void RunSignPdf(benchmark::State& state, bool file) {
    LibrarySigner library(g_index);
    if (!library.Ready()) {
        state.SkipWithError("no certificate");
        return;
    }
    const std::string& pdf = TextPdf(int(state.range(0)));
    std::string request;
    const std::string source = g_work + "/source.pdf";
    if (file) {
        std::ofstream(source, std::ios::binary) << pdf;
    } else {
        request =
            Frame("{\"id\":\"p\",\"Parts\":1,\"function\":\"SignPDF\",\"params\":{\"B64Data\":\"" +
                  Base64(pdf) + "\",\"CertIndex\":" + std::to_string(g_index) + "}}");
    }
    Host host(g_bin + "/Tarvel");
    if (!host.Ready())
        std::abort();
    if (file) {
        // The source is the user's pick (a scripted dialog), the destination a new file beside it.
        std::ofstream(g_work + "/pick") << source << "\n";
        host.Exchange(Frame("{\"id\":\"f\",\"function\":\"SelectFile\",\"params\":{}}"));
    }
    const size_t idle = host.ResidentMemory();
    using Clock = std::chrono::steady_clock;
    double hostSeconds = 0, librarySeconds = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string destination = g_work + "/signed-" + std::to_string(round++) + ".pdf";
        if (file) {
            request = Frame("{\"id\":\"p\",\"function\":\"SignPDF\",\"params\":{\"SrcFile\":\"" +
                            source + "\",\"DstFile\":\"" + destination +
                            "\",\"CertIndex\":" + std::to_string(g_index) + "}}");
        }
        auto start = Clock::now();
        const std::string& answer = host.Exchange(request);
        auto hostEnd = Clock::now();
        if (answer.find("\"success\":\"1\"") == std::string::npos &&
            answer.find("success\\\":\\\"1") == std::string::npos) {
            state.SkipWithError(answer.substr(0, 300).c_str());
            return;
        }
        // Timed from here: the look through the answer above is neither side's work.
        auto libraryStart = Clock::now();
        library.HashAndSign(pdf);
        auto libraryEnd = Clock::now();
        const double h = std::chrono::duration<double>(hostEnd - start).count();
        state.SetIterationTime(h);
        hostSeconds += h;
        librarySeconds += std::chrono::duration<double>(libraryEnd - libraryStart).count();
        if (file)
            std::filesystem::remove(destination);
    }
    state.counters["library_ms"] = 1000 * librarySeconds / double(state.iterations());
    state.counters["host_per_library"] = hostSeconds / librarySeconds;
    state.counters["ms_per_MiB"] =
        1000 * hostSeconds / double(state.iterations()) / (double(pdf.size()) / (1 << 20));
    MemoryCounters(state, host, idle, request.size(), pdf.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pdf.size()));
}

void BM_SignPdfB64Data(benchmark::State& state) {
    RunSignPdf(state, false);
}
void BM_SignPdfFile(benchmark::State& state) {
    RunSignPdf(state, true);
}

// Requests past the bounds: the error answer, at a small multiple of the frame, and the next
// request served by the same host.
enum Refused { kObjectStreams, kPlainObjects, kCyrillicArray };

std::string RefusedRequest(int kind) {
    if (kind == kCyrillicArray) {
        // 64 MiB of UTF-8: the letter Ж (two bytes) over and over.
        std::string text;
        const size_t letters = (64u << 20) / 2 - 64;
        text.reserve(letters * 2);
        for (size_t i = 0; i < letters; ++i)
            text += "\xD0\x96";
        return Frame("{\"id\":\"a\",\"function\":\"GetCertificateCount\",\"params\":{\"List\":[\"" +
                     text + "\"]}}");
    }
    const std::string pdf = bench_pdf::MakeManyObjects(1000000, kind == kObjectStreams);
    return Frame("{\"id\":\"p\",\"function\":\"SignPDF\",\"params\":{\"B64Data\":\"" + Base64(pdf) +
                 "\",\"CertIndex\":" + std::to_string(g_index) + "}}");
}

void BM_Refused(benchmark::State& state) {
    const std::string request = RefusedRequest(int(state.range(0)));
    Host host(g_bin + "/Tarvel");
    if (!host.Ready())
        std::abort();
    const size_t idle = host.ResidentMemory();
    bool nextOk = true;
    for (auto _ : state) {
        const std::string answer = host.Exchange(request);
        if (answer.find("\"success\":\"0\"") == std::string::npos) {
            state.SkipWithError(answer.substr(0, 300).c_str());
            return;
        }
        nextOk = nextOk && host.Ready();
    }
    state.counters["frame_MiB"] = double(request.size()) / (1 << 20);
    state.counters["next_ok"] = nextOk ? 1 : 0;
    MemoryCounters(state, host, idle, request.size(), 0);
}

BENCHMARK(BM_SignPdfB64Data)
    ->Arg(10)
    ->Arg(47)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_SignPdfFile)
    ->Arg(10)
    ->Arg(47)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_Refused)
    ->ArgName("kind")  // 0 object streams, 1 plain objects, 2 Cyrillic array
    ->Arg(kObjectStreams)
    ->Arg(kPlainObjects)
    ->Arg(kCyrillicArray)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    g_bin = bench::OwnFolder();
    g_work = bench::MakeWorkFolder("host-pdf-bench");
    // The file dialog is a script that picks the path written in g_work/pick.
    const std::string zenity = g_work + "/zenity";
    std::ofstream(zenity) << "#!/bin/sh\ncat '" << g_work << "/pick'\n";
    chmod(zenity.c_str(), 0755);
    setenv("PATH", (g_work + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")).c_str(), 1);
    setenv("DISPLAY", ":97", 1);
    unsetenv("WAYLAND_DISPLAY");
    g_index = bench::MakePki(g_bin, g_work);
    if (g_index < 0)
        return 1;
    return bench::RunBenchmarks(argc, argv, g_work);
}
