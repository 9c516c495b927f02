// SPDX-License-Identifier: GPL-3.0-or-later
// Loading and signing a large PDF, side by side with `qpdf --check` of the same file.
//
//   pdf_bench --benchmark_filter='LoadAndSign/20000/48$'   one case per process gives its
//                                                          peak memory in peak_rss_MiB
// The document has `pages` pages, each a page object and a compressed content stream (2
// objects per page). Signing hashes both byte ranges with SHA-256 and writes a fixed signature
// value: the cryptography is not measured.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench/pdf_documents.h"
#include "formats/pdf/pdf.h"

namespace {

// The document of (pages, lines), also written to a file for qpdf; only the last one made is
// kept, so the peak memory of a run is that of one document.
const std::string& Document(int pages, int lines, std::string* path = nullptr) {
    static std::string doc;
    static std::pair<int, int> made{0, 0};
    const std::string file =
        "/tmp/kv-pdf-bench-" + std::to_string(pages) + "-" + std::to_string(lines) + ".pdf";
    if (made != std::make_pair(pages, lines)) {
        doc.clear();
        doc.shrink_to_fit();
        doc = bench_pdf::MakeDocument(pages, lines);
        std::ofstream(file, std::ios::binary) << doc;
        made = {pages, lines};
    }
    if (path)
        *path = file;
    return doc;
}

BYTE* HashAndFixedSignature(CPDF*, PCCERT_CONTEXT, BYTE* output, DWORD total, DWORD gap,
                            DWORD gapLength, DWORD* length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, output, gap);
    EVP_DigestUpdate(ctx, output + gap + gapLength, total - gap - gapLength);
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    auto* out = new BYTE[1200];
    std::memset(out, 0x5A, 1200);
    std::memcpy(out, digest, size);
    *length = 1200;
    return out;
}

void SetCounters(benchmark::State& state, size_t bytes, int objects) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["objects"] = objects;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_Load(benchmark::State& state) {
    const std::string& doc =
        Document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int objects = 0;
    for (auto _ : state) {
        CPDF pdf;
        if (pdf.Load(reinterpret_cast<const BYTE*>(doc.data()), static_cast<DWORD>(doc.size())) !=
            0) {
            state.SkipWithError("load failed");
            return;
        }
        objects = pdf.m_objects.GetCount();
    }
    SetCounters(state, doc.size(), objects);
}

void BM_LoadAndSign(benchmark::State& state) {
    const std::string& doc =
        Document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    int objects = 0;
    for (auto _ : state) {
        CPDF pdf;
        pdf.SetSignHook(HashAndFixedSignature);
        const auto* bytes = reinterpret_cast<const BYTE*>(doc.data());
        if (pdf.Load(bytes, static_cast<DWORD>(doc.size())) != 0) {
            state.SkipWithError("load failed");
            return;
        }
        objects = pdf.m_objects.GetCount();
        DWORD total = 0;
        std::unique_ptr<BYTE[]> out(
            pdf.SignIncremental(nullptr, bytes, static_cast<DWORD>(doc.size()), 800, L"Bench", L"",
                                L"", std::time(nullptr), &total));
        if (!out) {
            state.SkipWithError("sign failed");
            return;
        }
        benchmark::DoNotOptimize(out.get());
    }
    SetCounters(state, doc.size(), objects);
}

void BM_QpdfCheck(benchmark::State& state) {
    std::string path;
    const std::string& doc =
        Document(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), &path);
    const std::string command = "qpdf --check " + path + " >/dev/null 2>&1";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("qpdf --check failed");
            return;
        }
    }
    state.counters["file_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
}

// {pages, lines}: text pages up to about 50 MiB (20000 pages), and dense documents of many
// small objects (up to 400000 objects in about 90 MiB) for the time per object.
#define PAGES               \
    ->Args({2500, 48})      \
        ->Args({5000, 48})  \
        ->Args({10000, 48}) \
        ->Args({20000, 48}) \
        ->Args({25000, 2})  \
        ->Args({50000, 2})  \
        ->Args({100000, 2}) \
        ->Args({200000, 2}) \
        ->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Load) PAGES;
BENCHMARK(BM_LoadAndSign) PAGES;
BENCHMARK(BM_QpdfCheck) PAGES->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
