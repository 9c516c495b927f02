// Canonicalising a large XML document side by side with `xmllint --c14n` of the same file, and
// the tree's parse and write at three sizes (linear growth expected).
//
//   xml_bench --benchmark_filter='Canonicalize|Xmllint'   time of both, and the extra peak
//                                                          memory of ours (extra_peak_x_doc:
//                                                          multiples of the document's size)
//   xml_bench --benchmark_filter=ParseWrite/8             2, 8 and 32 MiB, one per process
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_tree.h"

namespace {

// A document of about `bytes` bytes: records with namespaced attributes, text with Cyrillic
// letters and references, comments, CDATA, in a namespaced root.
std::string MakeDocument(size_t bytes) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<reg:registry xmlns:reg=\"urn:registry\" xmlns:x=\"urn:extra\" xmlns=\"urn:default\">\n";
    unsigned seed = 12345;
    for (int i = 0; doc.size() < bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        doc += "  <reg:record   x:n=\"" + std::to_string(i) + "\" kind='" +
               std::to_string(seed % 7) + "'>\n    <name>Запись №" + std::to_string(i) +
               " &amp; item " + std::to_string(seed >> 16) +
               "</name>\n    <!-- note -->\n    <value><![CDATA[a < b]]></value>\n"
               "    <empty/>\n  </reg:record>\n";
    }
    doc += "</reg:registry>\n";
    return doc;
}

const char kPath[] = "/tmp/kv-xml-bench.xml";

CStringW DocumentText(size_t bytes) {
    const std::string doc = MakeDocument(bytes);
    std::ofstream(kPath, std::ios::binary).write(doc.data(), static_cast<long>(doc.size()));
    CStringW text;
    DecodeXMLBytes(static_cast<DWORD>(doc.size()), reinterpret_cast<const BYTE*>(doc.data()), text);
    return text;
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

void BM_CanonicalizeXML(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const CStringW text = DocumentText(bytes);
    double extra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CStringW out;
        CSCLXMLNodeMap map;
        ResetPeak();
        const long before = StatusKiB("VmRSS:");
        state.ResumeTiming();
        if (CanonicalizeXML(text, out, 1 | kC14NWithComments, map) != 0)
            state.SkipWithError("canonicalisation failed");
        state.PauseTiming();
        extra = static_cast<double>(StatusKiB("VmHWM:") - before) * 1024;
        benchmark::DoNotOptimize(out.GetLength());
        state.ResumeTiming();
    }
    state.counters["doc_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["extra_peak_x_doc"] = extra / static_cast<double>(bytes);
}

// What the canonical-XML operation does around the canonicaliser: the tree for the namespace
// map, and the output encoding.
void BM_CanonicalXmlOperationPath(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const CStringW text = DocumentText(bytes);
    for (auto _ : state) {
        CSCLXMLTree tree;
        tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
        CSCLXMLNodeMap map;
        tree.CollectNamespaces(tree.GetRootElement(), map);
        CStringW out;
        if (CanonicalizeXML(text, out, 1 | kC14NWithComments, map) != 0)
            state.SkipWithError("canonicalisation failed");
        DWORD size = 0;
        delete[] EncodeXMLBytes(&size, out, 3);
    }
}

void BM_XmllintC14N(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    DocumentText(bytes);
    const std::string command = std::string("xmllint --nonet --c14n ") + kPath + " >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("xmllint failed");
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["xmllint_peak_x_doc"] =
        static_cast<double>(usage.ru_maxrss) * 1024 / static_cast<double>(bytes);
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
