// SPDX-License-Identifier: GPL-3.0-or-later
// What one request of a hostile shape costs a running Tarvel: its peak resident memory against
// the bound of 8 times its frame plus 16 MiB, and the processor time it takes, each shape at two
// sizes (twice the size should take about twice the time and memory).
//
//   request_memory_bench [--reps N]
//
// Shapes: HashData with extra members in its params, CertificateRequest with a list of provider
// ids, verifySign of an attached signature carrying extra certificates, and a HashData payload
// hashed as it is read, whose peak is bound to 16 MiB whatever its size. Each size runs in a
// fresh host (warmed by one small request), so each peak is that request's own.
//
// Needs Tarvel, crypto.so and certstore beside this program, tools/pki/make-pki.sh and openssl.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_driver.h"
#include "platform/der_reader.h"
#include "process.h"

namespace {

std::string g_bin, g_work;
int g_index = -1;
int g_reps = 3;

std::string Exchange(const bench::Host& host, const std::string& frame) {
    std::thread writer([&] { host.Send(frame); });
    std::string answer = host.Receive();
    writer.join();
    return answer;
}

struct Measure {
    double frameMiB = 0, peakMiB = 0, seconds = 0;
    bool ok = false;
};

// The request in fresh hosts: the median time over the repetitions, the largest peak.
Measure Run(const std::string& request, const std::function<bool(const std::string&)>& good) {
    Measure m;
    m.frameMiB = double(request.size()) / (1 << 20);
    m.ok = true;
    std::vector<double> times;
    for (int i = 0; i < g_reps && m.ok; ++i) {
        bench::Host host(g_bin + "/Tarvel");
        Exchange(host, bench::Frame(R"({"id":"w","function":"GetCertificateCount"})"));
        // The host's own processor time: on a loaded machine the wall time mostly tells how
        // long the host waited for a core.
        const double before = host.CpuSeconds();
        m.ok = good(Exchange(host, request));
        times.push_back(host.CpuSeconds() - before);
        m.peakMiB = std::max(m.peakMiB, double(host.PeakMemory()) / (1 << 20));
    }
    std::sort(times.begin(), times.end());
    m.seconds = times[times.size() / 2];
    return m;
}

bool Succeeded(const std::string& answer) {
    return answer.find("\"success\":\"1\"") != std::string::npos;
}

// Any answer of the operation itself (no provider of these ids exists here).
bool Answered(const std::string& answer) {
    return answer.find("\"result\"") != std::string::npos;
}

std::string HashDataWithMembers(int count) {
    std::string request = R"({"id":"h","function":"HashData","params":{"B64Data":"YWJj")";
    char member[48];
    for (int i = 0; i < count; ++i) {
        std::snprintf(member, sizeof member, ",\"m%05d\":\"v%05d\"", i, i);
        request += member;
    }
    return bench::Frame(request + "}}");
}

std::string CertificateRequestWithProviders(int count) {
    std::string providers = "[12";
    for (int i = 1; i < count; ++i)
        providers += ",12";
    return bench::Frame(
        R"({"id":"c","function":"CertificateRequest","params":{"Subject":"CN=x","Extensions":"",)"
        R"("Providers":")" +
        providers + "]\"}}");
}

// DER: one element's content offset and end; a malformed one reads as reaching the end.
struct Element {
    size_t content = 0, end = 0;
};

Element Read(const std::string& data, size_t at) {
    namespace der = kv::platform::der;
    der::Frame frame;
    if (at > data.size() || der::ReadFrame(reinterpret_cast<const BYTE*>(data.data()) + at,
                                           data.size() - at, frame) != der::Status::Ok)
        return {data.size(), data.size()};
    return {at + frame.header, at + frame.size()};
}

std::string Tlv(unsigned char tag, const std::string& content) {
    std::string out;
    kv::platform::der::AppendElement(out, tag, content.data(), content.size());
    return out;
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe != nullptr)
        pclose(pipe);
    return out;
}

// An attached signature the host made, with count copies of the CA's certificate added to its
// certificates.
std::string SignatureWithCertificates(int count) {
    bench::Host host(g_bin + "/Tarvel");
    std::string answer = Exchange(
        host, bench::Frame(R"({"id":"s","function":"SignDataCAdES_BES","params":{"B64Data":"YWJj",)"
                           R"("CertIndex":)" +
                           std::to_string(g_index) + R"(,"Detached":0}})"));
    const size_t at = answer.find("\"body\":\"");
    if (at == std::string::npos)
        return {};
    std::string b64 = answer.substr(at + 8, answer.find('"', at + 8) - at - 8);
    std::string clean;
    for (size_t i = 0; i < b64.size(); ++i) {
        if (b64.compare(i, 4, "\\r\\n") == 0)
            i += 3;
        else if (b64[i] != '\\')
            clean += b64[i];
    }
    const std::string der = CommandOutput("echo " + clean + " | base64 -d");
    const std::string ca =
        CommandOutput("openssl x509 -in " + g_work + "/pki/ca.pem -outform DER 2>/dev/null");
    if (der.empty() || ca.empty())
        return {};
    // ContentInfo { type, [0] { SignedData { ..., [0] certificates, ..., signer infos } } }
    const Element info = Read(der, 0);
    const Element type = Read(der, info.content);
    const Element explicitContent = Read(der, type.end);
    const Element signedData = Read(der, explicitContent.content);
    std::string parts;
    for (size_t p = signedData.content; p < signedData.end;) {
        const Element part = Read(der, p);
        std::string whole = der.substr(p, part.end - p);
        if (static_cast<unsigned char>(der[p]) == 0xA0) {
            std::string certificates = der.substr(part.content, part.end - part.content);
            certificates.reserve(certificates.size() + ca.size() * size_t(count));
            for (int i = 0; i < count; ++i)
                certificates += ca;
            whole = Tlv(0xA0, certificates);
        }
        parts += whole;
        p = part.end;
    }
    return Tlv(0x30,
               der.substr(info.content, type.end - info.content) + Tlv(0xA0, Tlv(0x30, parts)));
}

std::string VerifyWithCertificates(int count) {
    const std::string signature = SignatureWithCertificates(count);
    if (signature.empty())
        return {};
    return bench::Frame(R"({"id":"v","function":"verifySign","params":{"B64Sign":")" +
                        bench::Base64(signature) + R"(","B64Data":""}})");
}

// HashData of mib MiB with AlgId first: the host hashes the payload as it reads the frame.
std::string HashDataStreamed(int mib) {
    return bench::Frame(R"({"id":"h","function":"HashData","params":{"AlgId":32801,"B64Data":")" +
                        bench::Base64(bench::Data(size_t(mib) << 20)) + R"("}})");
}

// A detached CAdES-BES signature of mib MiB in the page library's order: hashed as read too.
std::string CadesDetachedStreamed(int mib) {
    return bench::Frame(R"({"id":"s","function":"SignDataCAdES_BES","params":{"CertIndex":)" +
                        std::to_string(g_index) + R"(,"Detached":1,"B64Data":")" +
                        bench::Base64(bench::Data(size_t(mib) << 20)) + R"("}})");
}

struct Shape {
    const char* name;
    int small, large;
    std::function<std::string(int)> request;
    std::function<bool(const std::string&)> good;
    double fixedBound = 0;  // MiB, whatever the frame; 0: 8 x frame + 16 MiB
};

}  // namespace

int main(int argc, char** argv) {
    bench::StartSpawner();  // while this process is small
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--reps")
            g_reps = std::max(1, std::atoi(argv[++i]));
    g_bin = bench::OwnFolder();
    g_work = bench::MakeWorkFolder("request-memory-bench");
    unsetenv("DISPLAY");
    g_index = bench::MakePki(g_bin, g_work);
    if (g_index < 0)
        return 1;
    const Shape shapes[] = {
        {"HashData, extra params members", 49500, 99000, HashDataWithMembers, Succeeded},
        {"CertificateRequest, provider ids", 49500, 99000, CertificateRequestWithProviders,
         Answered},
        {"verifySign, extra certificates", 30000, 60000, VerifyWithCertificates,
         [](const std::string& a) {
             return Succeeded(a) && a.find("\"valid\":\"1\"") != std::string::npos;
         }},
        {"HashData, MiB of payload hashed as read", 10, 47, HashDataStreamed, Succeeded, 16},
        {"SignDataCAdES_BES detached, MiB of payload hashed as read", 10, 47,
         CadesDetachedStreamed, Succeeded, 16},
    };
    std::printf(
        "| request | count | frame | peak | bound (8 x frame + 16 MiB unless fixed) | host CPU "
        "time "
        "|\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    bool within = true;
    for (const Shape& shape : shapes) {
        double times[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int count = k == 0 ? shape.small : shape.large;
            const std::string request = shape.request(count);
            const Measure m = request.empty() ? Measure{} : Run(request, shape.good);
            const double bound = shape.fixedBound > 0 ? shape.fixedBound : 8 * m.frameMiB + 16;
            within = within && m.ok && m.peakMiB <= bound;
            times[k] = m.seconds;
            std::printf("| %s | %d | %.2f MiB | %.1f MiB | %.1f MiB | %s |\n", shape.name, count,
                        m.frameMiB, m.peakMiB, bound,
                        m.ok ? (std::to_string(m.seconds).substr(0, 5) + " s").c_str() : "failed");
        }
        std::printf("| %s: time ratio of the sizes | | | | | %.2f |\n", shape.name,
                    times[0] > 0 ? times[1] / times[0] : 0.0);
    }
    std::filesystem::remove_all(g_work);
    return within ? 0 : 1;
}
