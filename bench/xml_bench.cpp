// Canonicalising a large XML document side by side with `xmllint --c14n` of the same file, and
// the tree's parse and write at three sizes (linear growth expected).
//
//   xml_bench --benchmark_filter='Canonicalize|Xmllint'   time of both, and the extra peak
//                                                          memory of ours (extra_peak_x_doc:
//                                                          multiples of the document's size)
//   xml_bench --benchmark_filter=ParseWrite/8             2, 8 and 32 MiB, one per process
//   xml_bench --benchmark_filter='KiB'                    the tree-based signer (SignXmlC14),
//                                                          the template signer's document path
//                                                          (SignXML) and the canonical-XML
//                                                          operation's path over 0.1, 1 and
//                                                          10 MiB: linear growth expected, the
//                                                          signer within 1.5x of canonicalXML
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_dsig.h"
#include "formats/xml/xml_tree.h"
#include "signing/crypto_dll.h"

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

// The signing core's answer for the encoding helpers and the signer: the library this program
// loaded (the verifier that answers it in the programs is not linked here).
HMODULE KvCryptoLibraryModule() {
    return CCryptoDll::Module();
}

namespace {

size_t KiB(const benchmark::State& state) {
    return static_cast<size_t>(state.range(0)) << 10;
}

// The canonical-XML operation's path (tree, namespaces, canonical form, UTF-8 answer).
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

}  // namespace

BENCHMARK(BM_CanonicalXmlKiB)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignXmlC14KiB)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignXmlDocumentKiB)->Arg(100)->Arg(1024)->Arg(10240)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalizeXML)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CanonicalXmlOperationPath)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XmllintC14N)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(3);
// One pass each, so every size pays for fresh memory alike.
BENCHMARK(BM_ParseWrite)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
