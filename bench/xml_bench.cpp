// Canonicalising a large XML document side by side with `xmllint --c14n` of the same file, and
// the tree's parse and write at three sizes (linear growth expected).
//
//   xml_bench --benchmark_filter='Canonicalize|Xmllint'   time of both, and the extra peak
//                                                          memory of ours (extra_peak_x_doc:
//                                                          multiples of the document's size)
//   xml_bench --benchmark_filter=ParseWrite/8             2, 8 and 32 MiB, one per process
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_tree.h"
#include "process.h"
#include "xml_document.h"

namespace {

using bench::MakeDocument;

const char kPath[] = "/tmp/kv-xml-bench.xml";

void WriteDocument(size_t bytes) {
    const std::string doc = MakeDocument(bytes);
    std::ofstream(kPath, std::ios::binary).write(doc.data(), static_cast<long>(doc.size()));
}

std::string ReadDocumentBytes() {
    std::ifstream in(kPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

CStringW ReadDocumentText() {
    const std::string doc = ReadDocumentBytes();
    CStringW text;
    DecodeXMLBytes(static_cast<DWORD>(doc.size()), reinterpret_cast<const BYTE*>(doc.data()), text);
    return text;
}

CStringW DocumentText(size_t bytes) {
    WriteDocument(bytes);
    return ReadDocumentText();
}

long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::char_traits<char>::length(field));
    return 0;
}

// Starts a fresh high-water mark of the resident set.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The canonicaliser of the wide text (as signing uses it). extra_peak_x_doc counts all it
// holds: the document's text, made inside the measured span, and every tree built from it.
void BM_CanonicalizeXML(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    WriteDocument(bytes);
    double extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const long before = StatusKiB("VmRSS:");
        {
            const CStringW text = ReadDocumentText();
            CStringW out;
            CSCLXMLNodeMap map;
            state.ResumeTiming();
            if (CanonicalizeXML(text, out, 1 | kC14NWithComments, map) != 0)
                state.SkipWithError("canonicalisation failed");
            state.PauseTiming();
            benchmark::DoNotOptimize(out.GetLength());
        }
        extra = static_cast<double>(StatusKiB("VmHWM:") - before) * 1024;
        state.ResumeTiming();
    }
    state.counters["doc_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["extra_peak_x_doc"] = extra / static_cast<double>(bytes);
}

// What the canonical-XML operation does: one libxml2 parse of the document's UTF-8 bytes and
// the canonical bytes out; the peak counts the input's bytes too.
void BM_CanonicalXmlOperationPath(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    WriteDocument(bytes);
    double extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const long before = StatusKiB("VmRSS:");
        {
            const std::string doc = ReadDocumentBytes();
            state.ResumeTiming();
            std::string out;
            if (CanonicalizeUtf8(reinterpret_cast<const BYTE*>(doc.data()), doc.size(),
                                 1 | kC14NWithComments, out) != 0)
                state.SkipWithError("canonicalisation failed");
            benchmark::DoNotOptimize(out.size());
            state.PauseTiming();
        }
        extra = static_cast<double>(StatusKiB("VmHWM:") - before) * 1024;
        state.ResumeTiming();
    }
    state.counters["extra_peak_x_doc"] = extra / static_cast<double>(bytes);
}

// xmllint run by its argument vector; the peak is that process's own.
void BM_XmllintC14N(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    WriteDocument(bytes);
    size_t peak = 0;
    for (auto _ : state) {
        const bench::ProcessRun run = bench::RunProcess({"xmllint", "--nonet", "--c14n", kPath});
        if (!run.ok)
            state.SkipWithError("xmllint failed");
        peak = std::max(peak, run.peakBytes);
    }
    state.counters["xmllint_peak_x_doc"] = static_cast<double>(peak) / static_cast<double>(bytes);
}

void BM_ParseWrite(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const CStringW text = DocumentText(bytes);
    for (auto _ : state) {
        CSCLXMLTree tree;
        tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
        CStringW out;
        tree.NodeToString(out, nullptr);
        benchmark::DoNotOptimize(out.GetLength());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_CanonicalizeXML)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CanonicalXmlOperationPath)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XmllintC14N)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
// One pass each, so every size pays for fresh memory alike.
BENCHMARK(BM_ParseWrite)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
