// SPDX-License-Identifier: GPL-3.0-or-later
// Each host row against its anchor, paired in one run: every repetition runs the row in a
// running Tarvel and then its anchor, so a change in the machine's load falls on both, and the
// table gives medians of both and the median of the pair ratios, with peak memory as a
// multiple of the document (or of the request, where the request is the payload).
//
//   rows_bench [--reps N] [--each] [ROW ...]   rows: cades1 cades cades47 canonical10
//                                       canonical50 canonical10b64 signxml1 signxml10 signxml47
//                                       signxml1enveloped signxml10enveloped signxml47enveloped
//                                       signxml10enveloping signxmlc14_1 signxmlc14_10
//                                       signxmlc14_47 hash verify start
//                                       process: cades10p cades47p hashp verifyp pdf20p
//                                       signxml1p signxml10p signxml47p
//   --each: every repetition's times and ratio on standard error as well
//
// Anchors: the library's own call on the same bytes in this process (pkcs7Sign, HashEx; for
// SignXML, Hash of the canonical text and Sign of a signed-info text), and
// for canonicalisation and the start, a process: `xmllint --c14n` of the same file, `openssl
// version`. CanonicalXML is timed as the first request of a fresh host and as a later one, and
// its answer is checked byte for byte against xmllint's output. Logging stays off.
//
// The process rows (…p) time what a user waits for: a fresh host from its start to the answer
// of one request, against one openssl process on the same file (`openssl cms -sign`, `openssl
// dgst`, `openssl cms -verify`), each with its own peak memory. Session rows also give the
// minor faults of the last request (fresh pages touched; a kept block touches none).
//
// Needs Tarvel, crypto.so and certstore beside this program, tools/pki/make-pki.sh, openssl,
// xmllint.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "host_driver.h"
#include "pdf_documents.h"
#include "platform/codepage.h"
#include "platform/memory.h"
#include "process.h"
#include "signing/velloc_impl.h"
#include "xml_document.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string g_bin, g_work;
int g_index = -1;

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One request and its answer, the writer on its own thread as a browser's pipe would be.
std::string Utf8Member(const std::string& answer, const std::string& name);

// A request with "Parts": 1 gets an answer over a browser's limit in parts: joined here.
std::string Exchange(const bench::Host& host, const std::string& frame) {
    std::thread writer([&] { host.Send(frame); });
    std::string answer = host.Receive();
    if (answer.find("\"part\":1,\"parts\":") != std::string::npos) {
        const size_t at = answer.find("\"parts\":") + 8;
        const int parts = std::atoi(answer.c_str() + at);
        std::string joined;
        joined.reserve(static_cast<size_t>(parts) * answer.size());
        joined += Utf8Member(answer, "data");
        for (int i = 1; i < parts; ++i)
            joined += Utf8Member(host.Receive(), "data");
        answer = joined;
    }
    writer.join();
    return answer;
}

bool Succeeded(const std::string& answer) {
    return answer.find("\"success\":\"1\"") != std::string::npos;
}

// A string member of the answer as the page reads it (JSON escapes undone), in the ANSI code
// page's bytes, as the host's markup answers are meant to be read.
std::string Utf8Member(const std::string& answer, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    size_t at = answer.find(key);
    if (at == std::string::npos)
        return {};
    std::string utf8;
    utf8.reserve(answer.size() - at);
    for (at += key.size(); at < answer.size() && answer[at] != '"'; ++at) {
        // Runs without an escape in one piece: the reader's own work stays small beside the
        // host's on the shared core.
        size_t run = at;
        while (run < answer.size() && answer[run] != '\\' && answer[run] != '"')
            ++run;
        if (run > at) {
            utf8.append(answer, at, run - at);
            at = run - 1;
            continue;
        }
        if (answer[at] != '\\' || at + 1 >= answer.size()) {
            utf8 += answer[at];
            continue;
        }
        const char c = answer[++at];
        if (c == 'n')
            utf8 += '\n';
        else if (c == 'r')
            utf8 += '\r';
        else if (c == 't')
            utf8 += '\t';
        else if (c == 'u' && at + 4 < answer.size()) {
            const unsigned u = std::stoul(answer.substr(at + 1, 4), nullptr, 16);
            at += 4;
            if (u < 0x80) {
                utf8 += static_cast<char>(u);
            } else if (u < 0x800) {
                utf8 += static_cast<char>(0xC0 | (u >> 6));
                utf8 += static_cast<char>(0x80 | (u & 0x3F));
            } else {
                utf8 += static_cast<char>(0xE0 | (u >> 12));
                utf8 += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                utf8 += static_cast<char>(0x80 | (u & 0x3F));
            }
        } else {
            utf8 += c;
        }
    }
    return utf8;
}

std::string Member(const std::string& answer, const std::string& name) {
    const std::string utf8 = Utf8Member(answer, name);
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return StdWideToAnsi(wide, CP_ACP);
}

// The document as markup in a request: its bytes read through the ANSI code page, as a page
// sends UTF-8 markup, then JSON-escaped.
std::string MarkupArgument(const std::string& doc) {
    std::string out;
    out.reserve(doc.size() + doc.size() / 4);
    for (unsigned char b : doc) {
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b == '\n') {
            out += "\\n";
        } else if (b < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", b);
            out += escape;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            const char c = static_cast<char>(b);
            wchar_t w = 0;
            MultiByteToWideChar(CP_ACP, 0, &c, 1, &w, 1);
            const unsigned u = static_cast<unsigned>(w);
            if (u < 0x800) {
                out += static_cast<char>(0xC0 | (u >> 6));
                out += static_cast<char>(0x80 | (u & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (u >> 12));
                out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
    }
    return out;
}

std::string DecodeBase64(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t size = static_cast<size_t>(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --size;
    out.resize(size);
    return out;
}

bool g_each = false;  // --each: every repetition's pair on standard error too

struct Row {
    Row(std::string n, std::string d, std::string a)
        : name(std::move(n)), document(std::move(d)), anchor(std::move(a)) {}
    // One repetition: the row's time in the host, its anchor's, and their ratio.
    void Add(double hostSeconds, double anchorSeconds) {
        host.push_back(hostSeconds);
        anchorTime.push_back(anchorSeconds);
        ratio.push_back(hostSeconds / anchorSeconds);
        if (g_each)
            std::fprintf(stderr, "%s, %s: host %.1f ms, anchor %.1f ms, %.3f×\n", name.c_str(),
                         document.c_str(), hostSeconds * 1000, anchorSeconds * 1000, ratio.back());
    }
    std::string name, document, anchor;
    std::vector<double> host, anchorTime, ratio, extra;
    double hostPeak = 0, anchorPeak = 0;  // multiples of the size below
    std::string extraName;
    long faults = -1;  // minor faults of the host's last request, when counted
    bool failed = false;
};

std::vector<Row> g_rows;
int g_reps = 5;

// The host's start (library, certificate collection) is not part of a request.
void Warm(const bench::Host& host) {
    Exchange(host, bench::Frame("{\"id\":\"w\",\"function\":\"GetCertificateCount\"}"));
}

// A row whose library anchor cannot run goes into the table as failed.
bool NoLibrary(Row& row, const bench::LibrarySigner& library) {
    if (library.Ready())
        return false;
    row.failed = true;
    g_rows.push_back(row);
    return true;
}

// A row whose request is the payload: its peak as a multiple of the request, into the table.
void AddPerRequest(Row& row, const bench::Host& host, size_t requestSize) {
    row.hostPeak = double(host.PeakMemory()) / double(requestSize);
    row.document += " (peak: × request)";
    g_rows.push_back(row);
}

// Seconds the host has spent ready to run but waiting for a core.
double HostWaitSeconds(const bench::Host& host) {
    std::ifstream schedstat("/proc/" + std::to_string(host.pid) + "/schedstat");
    unsigned long long onCpu = 0, waiting = 0;
    schedstat >> onCpu >> waiting;
    return double(waiting) / 1e9;
}

// Minor faults of the host so far: each is a fresh page touched.
long MinorFaults(const bench::Host& host) {
    std::ifstream stat("/proc/" + std::to_string(host.pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 10 && fields >> field; ++i) {
        if (i == 10)
            return std::stol(field);
    }
    return -1;
}

// Each repetition: the request in the running host, then the anchor; until one fails.
// Another process pinned to the same core makes the host wait for it, which the wall time
// shows as a slower row; that is said, so such a run can be told from a slow path.
template <typename Anchor>
void TimePairs(Row& row, const bench::Host& host, const std::string& request, Anchor anchor,
               const std::function<bool(const std::string&)>& accepted = Succeeded) {
    for (int i = 0; i < g_reps && !row.failed; ++i) {
        const double waitedBefore = HostWaitSeconds(host);
        const long faultsBefore = MinorFaults(host);
        auto start = Clock::now();
        row.failed |= !accepted(Exchange(host, request));
        const double h = Seconds(start);
        row.faults = MinorFaults(host) - faultsBefore;
        const double waited = HostWaitSeconds(host) - waitedBefore;
        if (waited > 0.1 * h)
            std::fprintf(stderr, "%s, %s: the host waited %.2f s of %.2f s for its core\n",
                         row.name.c_str(), row.document.c_str(), waited, h);
        start = Clock::now();
        anchor();
        row.Add(h, Seconds(start));
    }
}

// A detached CAdES-BES request in the page library's order (the certificate and the form
// before the data), which lets the host hash the data as it reads the frame.
std::string DetachedCadesRequest(const std::string& data) {
    return bench::Frame(
        "{\"id\":\"s\",\"function\":\"SignDataCAdES_BES\",\"params\":{\"CertIndex\":" +
        std::to_string(g_index) + ",\"Detached\":1,\"B64Data\":\"" + bench::Base64(data) +
        "\"}}");
}

void CadesRow(size_t mib) {
    Row row{"SignDataCAdES_BES B64Data", std::to_string(mib) + " MiB", "pkcs7Sign"};
    bench::LibrarySigner library(g_index);
    if (NoLibrary(row, library))
        return;
    const std::string data = bench::Data(mib << 20);
    const std::string request = DetachedCadesRequest(data);
    bench::Host host(g_bin + "/Tarvel");
    Warm(host);
    TimePairs(row, host, request, [&] { library.Sign(data); });
    AddPerRequest(row, host, request.size());
}

// The document as markup (a request takes at most 64 MiB, less than a 50 MiB document in
// Base64) or as Base64.
void CanonicalRow(size_t mib, bool markup) {
    Row row{
        std::string("CanonicalXML, ") + (markup ? "markup" : "Base64") + ", C14N 1.0 with comments",
        std::to_string(mib) + " MiB", "xmllint --c14n"};
    row.extraName = "later request";
    const std::string doc = bench::MakeDocument(mib << 20);
    const std::string path = g_work + "/doc.xml";
    std::ofstream(path, std::ios::binary) << doc;
    const std::string request = bench::Frame(
        "{\"id\":\"c\",\"function\":\"CanonicalXML\",\"Parts\":1,\"params\":{\"B64Xml\":\"" +
        (markup ? MarkupArgument(doc) : bench::Base64(doc)) +
        "\",\"CanonizationMethod\":\"http://www.w3.org/TR/2001/"
        "REC-xml-c14n-20010315#WithComments\"}}");
    size_t hostPeak = 0, lintPeak = 0;
    for (int i = 0; i < g_reps && !row.failed; ++i) {
        double first = 0, later = 0;
        {
            bench::Host host(g_bin + "/Tarvel");
            Warm(host);
            auto start = Clock::now();
            const std::string answer = Exchange(host, request);
            first = Seconds(start);
            start = Clock::now();
            row.failed |= !Succeeded(answer) || !Succeeded(Exchange(host, request));
            later = Seconds(start);
            hostPeak = std::max(hostPeak, host.PeakMemory());
            if (i == 0 && !row.failed) {
                // The answer is xmllint's canonical form, byte for byte.
                const std::string canonical = g_work + "/canonical.xml";
                bench::RunProcess({"xmllint", "--nonet", "--c14n", path}, canonical);
                std::ifstream in(canonical, std::ios::binary);
                const std::string expected((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
                const std::string data = Member(answer, "data");
                if ((markup ? data : DecodeBase64(data)) != expected) {
                    std::fprintf(stderr, "CanonicalXML differs from xmllint's output\n");
                    row.failed = true;
                }
            }
        }
        const bench::ProcessRun lint = bench::RunProcess({"xmllint", "--nonet", "--c14n", path});
        row.failed |= !lint.ok;
        lintPeak = std::max(lintPeak, lint.peakBytes);
        row.Add(first, lint.seconds);
        row.extra.push_back(later);
    }
    row.hostPeak = double(hostPeak) / double(doc.size());
    row.anchorPeak = double(lintPeak) / double(doc.size());
    g_rows.push_back(row);
}

// xmllint's C14N 1.0 of the document: the bytes the floor hashes.
std::string XmllintCanonical(const std::string& doc) {
    const std::string path = g_work + "/sign.xml";
    std::ofstream(path, std::ios::binary) << doc;
    const std::string canonicalPath = g_work + "/sign-canonical.xml";
    bench::RunProcess({"xmllint", "--nonet", "--c14n", path}, canonicalPath);
    std::ifstream in(canonicalPath, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An XML signer's request for a document of mib MiB, in a running host, against its floor on
// xmllint's canonical text of the same document; the peak as a multiple of the document.
template <typename Request, typename Anchor>
void XmlSessionRow(Row row, size_t mib, Request request, Anchor anchor) {
    bench::LibrarySigner library(g_index);
    if (NoLibrary(row, library))
        return;
    const std::string doc = bench::MakeDocument(mib << 20);
    const std::string canonical = XmllintCanonical(doc);
    bench::Host host(g_bin + "/Tarvel");
    Warm(host);
    TimePairs(row, host, request(doc), [&] { anchor(library, canonical); });
    row.hostPeak = double(host.PeakMemory()) / double(doc.size());
    g_rows.push_back(row);
}

// SignXML, C14N 1.0 (detached unless a variant is named): against the library's hash of the
// canonical text (xmllint's, the same bytes) and its signature of a signed-info text.
void SignXmlRow(size_t mib, int variant = 1) {
    const char* kind = variant == 2 ? "enveloped" : variant == 3 ? "enveloping" : "detached";
    XmlSessionRow(
        {std::string("SignXML B64Xml, ") + kind + ", C14N 1.0", std::to_string(mib) + " MiB",
         "Hash (GOST R 34.11-94) + Sign"},
        mib,
        [variant](const std::string& doc) {
            return bench::Frame(
                "{\"id\":\"x\",\"function\":\"SignXML\",\"Parts\":1,\"params\":{\"CertIndex\":" +
                std::to_string(g_index) + ",\"B64Xml\":\"" + bench::Base64(doc) +
                "\",\"CanonizationMethod\":\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\","
                "\"AttachmentVariant\":" +
                std::to_string(variant) + ",\"SignType\":0}}");
        },
        [](const bench::LibrarySigner& library, const std::string& canonical) {
            library.HashAndSignText(canonical);
        });
}

// SignXmlC14 (the tree's enveloped signature of the whole document) against the library's
// GOST R 34.11-2012 hash of the canonical text and its signature of that hash: the floor.
void SignXmlC14Row(size_t mib) {
    XmlSessionRow(
        {"SignXmlC14 Xml", std::to_string(mib) + " MiB", "HashEx (2012-256) + Sign"}, mib,
        [](const std::string& doc) {
            return bench::Frame(
                "{\"id\":\"x\",\"function\":\"SignXmlC14\",\"Parts\":1,\"params\":{"
                "\"CertIndex\":" +
                std::to_string(g_index) + ",\"Xml\":\"" + MarkupArgument(doc) +
                "\",\"AttrName\":\"\",\"AttrValue\":\"\",\"SignID\":\"sig\"}}");
        },
        [](const bench::LibrarySigner& library, const std::string& canonical) {
            library.HashAndSign(canonical);
        });
}

// HashData, or verifySign of a detached signature of the same data: the data's hash is the
// work, so the library's hash of the same bytes is the anchor.
void HashRow(size_t mib, bool verify) {
    Row row{verify ? "verifySign B64Data" : "HashData B64Data", std::to_string(mib) + " MiB",
            "HashEx"};
    bench::LibrarySigner library(g_index);
    if (NoLibrary(row, library))
        return;
    const std::string data = bench::Data(mib << 20);
    const std::string b64 = bench::Base64(data);
    bench::Host host(g_bin + "/Tarvel");
    Warm(host);
    std::string request;
    DWORD algorithm = 1;  // HashData's default AlgId
    if (verify) {
        const std::string signed_ = Exchange(
            host, bench::Frame("{\"id\":\"s\",\"function\":\"SignDataCAdES_BES\",\"params\":{"
                               "\"B64Data\":\"" +
                               b64 + "\",\"CertIndex\":" + std::to_string(g_index) +
                               ",\"Detached\":1}}"));
        // The signature comes in lines; the request takes it as one.
        std::string signature = Member(signed_, "body");
        signature.erase(std::remove_if(signature.begin(), signature.end(),
                                       [](char c) { return c == '\r' || c == '\n'; }),
                        signature.end());
        row.failed |= signature.empty();
        request =
            bench::Frame("{\"id\":\"v\",\"function\":\"verifySign\",\"params\":{\"B64Data\":\"" +
                         b64 + "\",\"B64Sign\":\"" + signature + "\"}}");
        algorithm = CALG_GR3411_2012_256;  // the digest the host's certificate signs with
    } else {
        // AlgId first, as the page library sends it: the host hashes the data as it reads it.
        request = bench::Frame(
            "{\"id\":\"h\",\"function\":\"HashData\",\"params\":{\"AlgId\":1,\"B64Data\":\"" + b64 +
            "\"}}");
    }
    TimePairs(
        row, host, request, [&] { library.Hash(data, algorithm); },
        [verify](const std::string& answer) {
            return Succeeded(answer) &&
                   (!verify || answer.find("\"valid\":\"1\"") != std::string::npos);
        });
    AddPerRequest(row, host, request.size());
}

// The PKI's files, for the openssl anchors; GOST through the engine its configuration loads.
std::string Pki(const std::string& name) {
    return g_work + "/pki/" + name;
}

std::vector<std::string> Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "OPENSSL_CONF=" + Pki("openssl.cnf"), "openssl"});
    return args;
}

// A fresh host from its start to the answer of one request, against one process of the anchor
// on the same file; peaks as multiples of the document.
void ProcessRow(Row row, const std::string& request, size_t documentSize,
                const std::vector<std::string>& anchor,
                const std::function<bool(const std::string&)>& accepted = Succeeded) {
    size_t hostPeak = 0, anchorPeak = 0;
    for (int i = 0; i < g_reps && !row.failed; ++i) {
        auto start = Clock::now();
        double h = 0;
        {
            bench::Host host(g_bin + "/Tarvel");
            row.failed |= !accepted(Exchange(host, request));
            h = Seconds(start);
            hostPeak = std::max(hostPeak, host.PeakMemory());
        }
        const bench::ProcessRun run = bench::RunProcess(anchor);
        if (!run.ok) {
            std::fprintf(stderr, "%s: the anchor failed\n", row.name.c_str());
            row.failed = true;
        }
        anchorPeak = std::max(anchorPeak, run.peakBytes);
        row.Add(h, run.seconds);
    }
    row.hostPeak = double(hostPeak) / double(documentSize);
    row.anchorPeak = double(anchorPeak) / double(documentSize);
    g_rows.push_back(row);
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = g_work + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// SignDataCAdES_BES, detached, against `openssl cms -sign -cades` of the file.
void CadesProcessRow(size_t mib) {
    const std::string data = bench::Data(mib << 20);
    const std::string path = WriteFile("data.bin", data);
    const std::string request = DetachedCadesRequest(data);
    ProcessRow({"SignDataCAdES_BES B64Data, whole process", std::to_string(mib) + " MiB",
                "openssl cms -sign -cades"},
               request, data.size(),
               Openssl({"cms", "-sign", "-binary", "-cades", "-nosmimecap", "-in", path, "-signer",
                        Pki("ee256.pem"), "-inkey", Pki("ee256.key"), "-outform", "DER", "-out",
                        g_work + "/openssl.p7s"}));
}

// HashData (GOST R 34.11-94, its default) against `openssl dgst -md_gost94` of the file.
void HashProcessRow(size_t mib) {
    const std::string data = bench::Data(mib << 20);
    const std::string path = WriteFile("data.bin", data);
    const std::string request = bench::Frame(
        "{\"id\":\"h\",\"function\":\"HashData\",\"params\":{\"AlgId\":1,"
        "\"B64Data\":\"" +
        bench::Base64(data) + "\"}}");
    ProcessRow({"HashData B64Data, whole process", std::to_string(mib) + " MiB",
                "openssl dgst -md_gost94"},
               request, data.size(), Openssl({"dgst", "-md_gost94", path}));
}

// verifySign of a detached signature against `openssl cms -verify` of the same signature and
// file.
void VerifyProcessRow(size_t mib) {
    Row row{"verifySign B64Data, whole process", std::to_string(mib) + " MiB",
            "openssl cms -verify"};
    const std::string data = bench::Data(mib << 20);
    const std::string path = WriteFile("data.bin", data);
    const std::string b64 = bench::Base64(data);
    std::string signature;
    {
        bench::Host host(g_bin + "/Tarvel");
        signature =
            Member(Exchange(host, bench::Frame("{\"id\":\"s\",\"function\":\"SignDataCAdES_BES\","
                                               "\"params\":{\"B64Data\":\"" +
                                               b64 + "\",\"CertIndex\":" + std::to_string(g_index) +
                                               ",\"Detached\":1}}")),
                   "body");
    }
    signature.erase(std::remove_if(signature.begin(), signature.end(),
                                   [](char c) { return c == '\r' || c == '\n'; }),
                    signature.end());
    const std::string der = WriteFile("host.p7s", DecodeBase64(signature));
    if (signature.empty()) {
        row.failed = true;
        g_rows.push_back(row);
        return;
    }
    const std::string request =
        bench::Frame("{\"id\":\"v\",\"function\":\"verifySign\",\"params\":{\"B64Data\":\"" + b64 +
                     "\",\"B64Sign\":\"" + signature + "\"}}");
    ProcessRow(row, request, data.size(),
               Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", der, "-content", path,
                        "-CAfile", Pki("ca.pem"), "-purpose", "any", "-out", "/dev/null"}),
               [](const std::string& answer) {
                   return Succeeded(answer) && answer.find("\"valid\":\"1\"") != std::string::npos;
               });
}

// SignPDF of a text PDF as Base64 against `openssl dgst -streebog256` of the same file (the
// hash the signature of the document needs).
void PdfProcessRow(size_t mib) {
    const std::string pdf = bench_pdf::MakeDocument(static_cast<int>(mib) * 455, 48);
    const std::string path = WriteFile("doc.pdf", pdf);
    const std::string request = bench::Frame(
        "{\"id\":\"p\",\"function\":\"SignPDF\",\"Parts\":1,\"params\":{\"CertIndex\":" +
        std::to_string(g_index) + ",\"B64Data\":\"" + bench::Base64(pdf) + "\"}}");
    ProcessRow({"SignPDF B64Data, whole process", std::to_string(pdf.size() >> 20) + " MiB",
                "openssl dgst -streebog256"},
               request, pdf.size(), Openssl({"dgst", "-streebog256", path}),
               [](const std::string& answer) { return answer.size() > (1u << 20); });
}

// SignXML enveloped as a whole host process against the floor as processes: `xmllint --c14n`
// of the file, then `openssl dgst -md_gost94` of its canonical text.
void SignXmlProcessRow(size_t mib) {
    const std::string doc = bench::MakeDocument(mib << 20);
    const std::string path = WriteFile("sign.xml", doc);
    const std::string request = bench::Frame(
        "{\"id\":\"x\",\"function\":\"SignXML\",\"Parts\":1,\"params\":{\"CertIndex\":" +
        std::to_string(g_index) + ",\"B64Xml\":\"" + bench::Base64(doc) +
        "\",\"CanonizationMethod\":\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\","
        "\"AttachmentVariant\":2,\"SignType\":0}}");
    const std::string script = "xmllint --nonet --c14n '" + path + "' > '" + g_work +
                               "/sign-c14n.xml' && env OPENSSL_CONF='" + Pki("openssl.cnf") +
                               "' openssl dgst -md_gost94 '" + g_work + "/sign-c14n.xml'";
    ProcessRow({"SignXML enveloped, whole process", std::to_string(mib) + " MiB",
                "xmllint --c14n, openssl dgst -md_gost94"},
               request, doc.size(), {"sh", "-c", script});
}

// From the host's start to its first GetCertificate answer, against an `openssl version`
// process; the memory is what an idle host holds before its first request.
void StartRow() {
    Row row{"start to first GetCertificate answer", "-", "openssl version"};
    row.extraName = "resident before a request (MiB)";
    const std::string request = bench::Frame(
        "{\"id\":\"1\",\"function\":\"GetCertificate\","
        "\"params\":{\"Index\":" +
        std::to_string(g_index) + "}}");
    for (int i = 0; i < g_reps && !row.failed; ++i) {
        auto start = Clock::now();
        {
            bench::Host host(g_bin + "/Tarvel");
            row.failed |= !Succeeded(Exchange(host, request));
            row.host.push_back(Seconds(start));
        }
        const bench::ProcessRun openssl = bench::RunProcess({"openssl", "version"});
        row.failed |= !openssl.ok;
        row.anchorTime.push_back(openssl.seconds);
        row.ratio.push_back(row.host.back() / openssl.seconds);
        {
            bench::Host idle(g_bin + "/Tarvel");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            row.extra.push_back(double(idle.ResidentMemory()) / (1 << 20));
        }
    }
    g_rows.push_back(row);
}

std::string Time(double seconds) {
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    else
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

void PrintTable() {
    std::printf(
        "\n| row | document | host | anchor | anchor time | ratio | host peak × doc | "
        "anchor peak × doc | also |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& r : g_rows) {
        if (r.failed) {
            std::printf("| %s | %s | failed | %s | | | | | |\n", r.name.c_str(), r.document.c_str(),
                        r.anchor.c_str());
            continue;
        }
        char peak[32] = "", anchorPeak[32] = "", extra[64] = "";
        if (r.hostPeak > 0)
            std::snprintf(peak, sizeof peak, "%.1f×", r.hostPeak);
        if (r.anchorPeak > 0)
            std::snprintf(anchorPeak, sizeof anchorPeak, "%.1f×", r.anchorPeak);
        if (!r.extra.empty())
            std::snprintf(extra, sizeof extra, "%s %s", r.extraName.c_str(),
                          r.extraName.find("MiB") != std::string::npos
                              ? (std::to_string(Median(r.extra)).substr(0, 4)).c_str()
                              : Time(Median(r.extra)).c_str());
        std::string also = extra;
        if (r.faults >= 0)
            also += (also.empty() ? "" : "; ") + std::to_string(r.faults) + " faults a request";
        std::printf("| %s | %s | %s | %s | %s | %.2f× (%.2f–%.2f) | %s | %s | %s |\n",
                    r.name.c_str(), r.document.c_str(), Time(Median(r.host)).c_str(),
                    r.anchor.c_str(), Time(Median(r.anchorTime)).c_str(), Median(r.ratio),
                    *std::min_element(r.ratio.begin(), r.ratio.end()),
                    *std::max_element(r.ratio.begin(), r.ratio.end()), peak, anchorPeak,
                    also.c_str());
    }
    std::printf(
        "\n%d repetitions a row, medians; ratio: the median of host/anchor pairs (their range).\n",
        g_reps);
}

}  // namespace

int main(int argc, char** argv) {
    bench::StartSpawner();  // while this process is small
    std::vector<std::string> rows;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reps" && i + 1 < argc)
            g_reps = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--each")
            g_each = true;
        else
            rows.push_back(arg);
    }
    if (rows.empty())
        rows = {"cades",     "canonical10", "canonical50", "canonical10b64",
                "signxml10", "hash",        "verify",      "start"};

    g_bin = bench::OwnFolder();
    g_work = bench::MakeWorkFolder("rows-bench");
    unsetenv("DISPLAY");
    g_index = bench::MakePki(g_bin, g_work);
    if (g_index < 0)
        return 1;
    const std::vector<std::pair<std::string, std::function<void()>>> known = {
        {"cades1", [] { CadesRow(1); }},
        {"cades", [] { CadesRow(10); }},
        {"cades47", [] { CadesRow(47); }},
        {"canonical10", [] { CanonicalRow(10, true); }},
        {"canonical50", [] { CanonicalRow(50, true); }},
        {"canonical10b64", [] { CanonicalRow(10, false); }},
        {"signxml1", [] { SignXmlRow(1); }},
        {"signxml10", [] { SignXmlRow(10); }},
        {"signxml47", [] { SignXmlRow(47); }},
        {"signxml1enveloped", [] { SignXmlRow(1, 2); }},
        {"signxml10enveloped", [] { SignXmlRow(10, 2); }},
        {"signxml47enveloped", [] { SignXmlRow(47, 2); }},
        {"signxml10enveloping", [] { SignXmlRow(10, 3); }},
        {"signxmlc14_1", [] { SignXmlC14Row(1); }},
        {"signxmlc14_10", [] { SignXmlC14Row(10); }},
        {"signxmlc14_47", [] { SignXmlC14Row(47); }},
        {"hash", [] { HashRow(47, false); }},
        {"verify", [] { HashRow(47, true); }},
        {"start", [] { StartRow(); }},
        {"cades10p", [] { CadesProcessRow(10); }},
        {"cades47p", [] { CadesProcessRow(47); }},
        {"hashp", [] { HashProcessRow(47); }},
        {"verifyp", [] { VerifyProcessRow(47); }},
        {"pdf20p", [] { PdfProcessRow(20); }},
        {"signxml1p", [] { SignXmlProcessRow(1); }},
        {"signxml10p", [] { SignXmlProcessRow(10); }},
        {"signxml47p", [] { SignXmlProcessRow(47); }},
    };
    for (const std::string& name : rows) {
        auto it = std::find_if(known.begin(), known.end(),
                               [&](const auto& k) { return k.first == name; });
        if (it == known.end()) {
            std::fprintf(stderr, "no row %s\n", name.c_str());
            return 2;
        }
        std::fprintf(stderr, "%s ...\n", name.c_str());
        it->second();
    }
    PrintTable();
    std::filesystem::remove_all(g_work);
    return 0;
}
