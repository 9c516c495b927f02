// SPDX-License-Identifier: GPL-3.0-or-later
// Base64 encode and decode of 1, 4, 10 and 16 MiB, beside OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same data. Every run makes a fresh output, as the callers do, except
// the in-place decode, which writes over its text as the host does with a request's payload.
//
// Wide text takes four bytes per character here, so an encoded 10 MiB is a 56 MB block, above
// glibc's largest mmap threshold: each run then maps fresh pages, and where first touches are
// slow (virtual machines, sandboxes) that cost swamps the codec. KV_BENCH_FRESH_PAGES=1 keeps
// glibc's defaults; otherwise freed blocks stay in the heap for both sides alike.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/codecs.h"

namespace {

struct Sample {
    std::vector<BYTE> bytes;
    std::string narrow;  // the one-line Base64 text, 8-bit
    CStringW wide;       // the same text, UTF-16
};

const Sample& SampleOf(std::size_t size) {
    static std::map<std::size_t, Sample> samples;
    auto it = samples.find(size);
    if (it != samples.end())
        return it->second;
    Sample& s = samples[size];
    s.bytes.resize(size);
    std::mt19937 rng(42);
    for (BYTE& b : s.bytes)
        b = static_cast<BYTE>(rng());
    Base64Encode(s.bytes.data(), static_cast<DWORD>(size), nullptr, nullptr, s.wide);
    s.narrow.assign(s.wide.GetString(), s.wide.GetString() + s.wide.GetLength());
    return s;
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (long mib : {1, 4, 10, 16})
        b->Arg(mib << 20);
    b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

void BM_Base64Encode(benchmark::State& state) {
    const Sample& s = SampleOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        CStringW out;
        Base64Encode(s.bytes.data(), static_cast<DWORD>(s.bytes.size()), nullptr, nullptr, out);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_Base64EncodeLines(benchmark::State& state) {
    const Sample& s = SampleOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        CStringW out;
        Base64Encode(s.bytes.data(), static_cast<DWORD>(s.bytes.size()), L"", nullptr, out);
        benchmark::DoNotOptimize(out.GetString());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_OpenSSL_EncodeBlock(benchmark::State& state) {
    const Sample& s = SampleOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> out(new unsigned char[s.narrow.size() + 1]);
        EVP_EncodeBlock(out.get(), s.bytes.data(), static_cast<int>(s.bytes.size()));
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_Base64Decode(benchmark::State& state) {
    const Sample& s = SampleOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> out(Base64Decode(s.wide.GetString(), s.wide.GetLength(), &size));
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

// The 8-bit text, as the host decodes a request's payload where it lies.
void BM_Base64DecodeAnsi(benchmark::State& state) {
    const Sample& s = SampleOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> out(
            Base64Decode(s.narrow.data(), static_cast<int>(s.narrow.size()), &size));
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

// The same decoded over the text itself, as a request's payload is (the text is laid again
// before each run, outside the timing).
void BM_Base64DecodeInPlace(benchmark::State& state) {
    const Sample& s = SampleOf(static_cast<std::size_t>(state.range(0)));
    std::string text = s.narrow;
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(text.data(), s.narrow.data(), text.size());
        state.ResumeTiming();
        DWORD size = 0;
        BYTE* out = Base64DecodeInPlace(text.data(), static_cast<int>(text.size()), &size);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

void BM_OpenSSL_DecodeBlock(benchmark::State& state) {
    const Sample& s = SampleOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> out(new unsigned char[s.narrow.size() / 4 * 3 + 3]);
        int n = EVP_DecodeBlock(out.get(), reinterpret_cast<const unsigned char*>(s.narrow.data()),
                                static_cast<int>(s.narrow.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_Base64Encode)->Apply(Sizes);
BENCHMARK(BM_Base64EncodeLines)->Apply(Sizes);
BENCHMARK(BM_OpenSSL_EncodeBlock)->Apply(Sizes);
BENCHMARK(BM_Base64Decode)->Apply(Sizes);
BENCHMARK(BM_Base64DecodeAnsi)->Apply(Sizes);
BENCHMARK(BM_Base64DecodeInPlace)->Apply(Sizes);
BENCHMARK(BM_OpenSSL_DecodeBlock)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    const char* fresh = std::getenv("KV_BENCH_FRESH_PAGES");
    if (fresh == nullptr || fresh[0] != '1') {
        mallopt(M_MMAP_THRESHOLD, 512 << 20);
        mallopt(M_TRIM_THRESHOLD, 1024 << 20);
        // Touch the heap once, so no side pays for its first growth.
        std::unique_ptr<char[]> warm(new char[256 << 20]);
        std::memset(warm.get(), 1, 256 << 20);
        benchmark::DoNotOptimize(warm.get());
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
