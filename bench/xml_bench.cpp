// SPDX-License-Identifier: GPL-3.0-or-later
// Canonicalising a large XML document side by side with `xmllint --c14n` of the same file, and
// the tree's parse and write at three sizes (linear growth expected).
//
//   xml_bench --benchmark_filter=Canonicalize|Operation   ours and xmllint in turn, each run a
//                                                          process of its own: times, the
//                                                          median ratio, both peaks as
//                                                          multiples of the document
//   xml_bench --benchmark_filter=ParseWrite/8             2, 8 and 32 MiB, one per process
//   xml_bench --benchmark_filter=NestedDeclarations       256 namespace declarations a level,
//                                                          100, 200 and 400 levels deep
//   xml_bench --benchmark_filter='KiB'                    the tree-based signer (SignXmlC14),
//                                                          the template signer's document path
//                                                          (SignXML) and the canonical-XML
//                                                          operation's path over 0.1, 1 and
//                                                          10 MiB: linear growth expected, the
//                                                          signer within 1.5x of canonicalXML
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_tree.h"
#include "process.h"
#include "signing/crypto_dll.h"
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

std::string g_self;

// One canonicalisation of the file in a process of its own ("--one wide|bytes PATH"), with
// the host's allocator setting, so that its peak is its own: the document read from the file, its
// text or bytes, every tree, the output. Prints the peak above what the process held before it read
// the file, in bytes.
int RunOne(const std::string& form, const char* path) {
    mallopt(M_MXFAST, 0);  // as the host runs
    const long before = StatusKiB("VmRSS:");
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        std::string doc(static_cast<size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(doc.data(), static_cast<std::streamsize>(doc.size()));
        if (form == "wide") {
            CStringW text;
            DecodeXMLBytes(static_cast<DWORD>(doc.size()),
                           reinterpret_cast<const BYTE*>(doc.data()), text);
            CStringW out;
            CSCLXMLNodeMap map;
            if (CanonicalizeXML(text, out, 1 | kC14NWithComments, map) != 0)
                return 1;
        } else {
            std::string out;
            if (CanonicalizeUtf8(reinterpret_cast<const BYTE*>(doc.data()), doc.size(),
                                 1 | kC14NWithComments, out) != 0)
                return 1;
        }
    }
    std::printf("%ld\n", (StatusKiB("VmHWM:") - before) * 1024);
    return 0;
}

// Ours (a process per run, as above) and xmllint in turn on the same file, each run timed from
// start to reaping. The time is ours; xmllint's, the median ratio of the pairs and both peaks
// (multiples of the document) go beside it.
void Paired(benchmark::State& state, const char* form) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    WriteDocument(bytes);
    const std::string report = std::string(kPath) + ".peak";
    std::vector<double> ratios;
    double lintSeconds = 0, oursSeconds = 0;
    size_t lintPeak = 0;
    long oursPeak = 0;
    for (auto _ : state) {
        const bench::ProcessRun ours = bench::RunProcess({g_self, "--one", form, kPath}, report);
        const bench::ProcessRun lint = bench::RunProcess({"xmllint", "--nonet", "--c14n", kPath});
        if (!ours.ok || !lint.ok) {
            state.SkipWithError("a run failed");
            break;
        }
        state.SetIterationTime(ours.seconds);
        oursSeconds += ours.seconds;
        lintSeconds += lint.seconds;
        ratios.push_back(ours.seconds / lint.seconds);
        lintPeak = std::max(lintPeak, lint.peakBytes);
        std::ifstream in(report);
        long peak = 0;
        in >> peak;
        oursPeak = std::max(oursPeak, peak);
    }
    std::sort(ratios.begin(), ratios.end());
    const double n = static_cast<double>(state.iterations());
    state.counters["xmllint_ms"] = 1000 * lintSeconds / n;
    state.counters["ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    state.counters["peak_x_doc"] = static_cast<double>(oursPeak) / static_cast<double>(bytes);
    state.counters["xmllint_peak_x_doc"] =
        static_cast<double>(lintPeak) / static_cast<double>(bytes);
    (void)oursSeconds;
}

// The canonicaliser of the wide text, as signing uses it.
void BM_CanonicalizeXML(benchmark::State& state) {
    Paired(state, "wide");
}

// What the canonical-XML operation does: one libxml2 parse of the document's UTF-8 bytes and
// the canonical bytes out.
void BM_CanonicalXmlOperationPath(benchmark::State& state) {
    Paired(state, "bytes");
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

size_t KiB(const benchmark::State& state) {
    return static_cast<size_t>(state.range(0)) << 10;
}

// The canonical form of a text as the wide path takes it (tree, namespaces, canonical form,
// UTF-8); the canonical-XML operation itself reads the bytes (OperationPath below).
void BM_CanonicalXmlKiB(benchmark::State& state) {
    const CStringW text = DocumentText(KiB(state));
    for (auto _ : state) {
        CSCLXMLTree tree;
        tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
        CSCLXMLNodeMap map;
        tree.CollectNamespaces(tree.GetRootElement(), map);
        CStringW out;
        if (CanonicalizeXML(text, out, 1, map) != 0)
            state.SkipWithError("canonicalisation failed");
        DWORD size = 0;
        delete[] EncodeXMLBytes(&size, out, 3);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(KiB(state)));
}

// The tree-based signer, whole: parse, selections, both canonical forms, the digest. Without a
// certificate only the signature value itself (a fixed cost) is left out.
void BM_SignXmlC14KiB(benchmark::State& state) {
    static CCryptoDll library(nullptr);
    const std::string document = MakeDocument(KiB(state));
    for (auto _ : state) {
        std::string out;
        std::string error;
        DWORD code = 0;
        SignXmlDsigEnveloped(document.c_str(), "", "", "", nullptr, out, error, &code);
        if (error != "Error: failed to sign.")
            state.SkipWithError((error + std::to_string(code)).c_str());
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(KiB(state)));
}

// The template signer's document path for a root without Id, enveloped: the tree, the new Id
// written back, the canonical form and its windows-1251 form, the canonical document parsed
// again with the Signature put in and written out.
void BM_SignXmlDocumentKiB(benchmark::State& state) {
    const CStringW text = DocumentText(KiB(state));
    for (auto _ : state) {
        CSCLXMLTree tree;
        tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
        if (!tree.Faithful())
            state.SkipWithError("the tree did not read the document");
        CBaseTree::CNode* root = tree.GetRootElement();
        tree.SetAttribute(root, L"Id", -1, L"00000000-0000-0000-0000-000000000000");
        CStringW xml;
        tree.NodeToString(xml, nullptr);
        CSCLXMLNodeMap map;
        tree.CollectNamespaces(root, map);
        CStringW canonical;
        if (CanonicalizeXML(xml, canonical, 4, map) != 0)
            state.SkipWithError("canonicalisation failed");
        const CStringA ansi(canonical.GetString(), canonical.GetLength());
        benchmark::DoNotOptimize(ansi.GetLength());
        tree.RemoveAll();
        tree.Parse(nullptr, nullptr, canonical.GetString(), 0, canonical.GetLength());
        CBaseTree::CNode* temp = tree.AddTempElement(tree.GetRootElement(), L"0");
        const CStringW signature(
            L"<ds:Signature xmlns:ds=\"urn:ds\"><ds:SignedInfo/></ds:Signature>");
        tree.InsertXML(temp, signature.GetString(), signature.GetLength(), 2);
        tree.NodeToString(canonical, nullptr);
        DWORD size = 0;
        delete[] EncodeXMLBytes(&size, canonical, 3);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(KiB(state)));
}

// 256 new namespace declarations at each of range(0) nested levels, canonicalised from the
// bytes as the canonical-XML operation does (range(1): 1 inclusive C14N 1.0, 4 exclusive):
// twice as deep should take at most 2.5 times as long.
void BM_NestedDeclarations(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    std::string doc;
    for (int level = 0; level < depth; ++level) {
        doc += "<e" + std::to_string(level);
        for (int k = 0; k < 256; ++k)
            doc += " xmlns:p" + std::to_string(level) + "_" + std::to_string(k) +
                   "=\"urn:" + std::to_string(k) + "\"";
        doc += ">";
    }
    doc += "x";
    for (int level = depth - 1; level >= 0; --level)
        doc += "</e" + std::to_string(level) + ">";
    const DWORD mode = static_cast<DWORD>(state.range(1));
    for (auto _ : state) {
        std::string out;
        if (CanonicalizeUtf8(reinterpret_cast<const BYTE*>(doc.data()), doc.size(), mode, out) != 0)
            state.SkipWithError("canonicalisation failed");
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}

}  // namespace

BENCHMARK(BM_NestedDeclarations)
    ->ArgsProduct({{100, 200, 400}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CanonicalXmlKiB)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignXmlC14KiB)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignXmlDocumentKiB)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalizeXML)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK(BM_CanonicalXmlOperationPath)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
// One pass each, so every size pays for fresh memory alike.
BENCHMARK(BM_ParseWrite)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--one")
        return RunOne(argv[2], argv[3]);
    bench::StartSpawner();  // while this process is small
    g_self = std::filesystem::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
