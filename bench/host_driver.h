// SPDX-License-Identifier: GPL-3.0-or-later
// Driving Tarvel as a browser does: a process with pipes on its standard input and output,
// framed requests (four bytes of length, then JSON), and what the kernel counts of it; and the
// library's own calls in this process that a host row is measured against.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"

extern char** environ;

namespace bench {

inline std::string Frame(const std::string& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + body;
}

inline std::string Base64(const std::string& data) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(data[i])) << 16;
        if (i + 1 < data.size())
            v |= uint32_t(uint8_t(data[i + 1])) << 8;
        if (i + 2 < data.size())
            v |= uint8_t(data[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < data.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? table[v & 63] : '=';
    }
    return out;
}

inline std::string Data(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    return data;
}

// A running Tarvel with pipes on its standard input and output.
struct Host {
    pid_t pid = -1;
    int in = -1, out = -1;
    mutable std::string m_answer;

    explicit Host(const std::string& exe) {
        int toHost[2], fromHost[2];
        if (pipe(toHost) != 0 || pipe(fromHost) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toHost[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromHost[1], 1);
        posix_spawn_file_actions_addclose(&actions, toHost[1]);
        posix_spawn_file_actions_addclose(&actions, fromHost[0]);
        std::string path = exe;
        char* argv[] = {path.data(), nullptr};
        if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(toHost[0]);
        close(fromHost[1]);
        in = toHost[1];
        out = fromHost[0];
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    void Send(const std::string& bytes) const {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = write(in, bytes.data() + at, bytes.size() - at);
            if (n <= 0)
                std::abort();
            at += size_t(n);
        }
    }
    bool ReadFull(char* buffer, size_t count) const {
        for (size_t got = 0; got < count;) {
            ssize_t n = read(out, buffer + got, count - got);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }
    std::string Receive() const {
        std::string body;
        if (!ReceiveAppend(body))
            std::abort();
        return body;
    }
    // One frame's body added to the end of `into`.
    bool ReceiveAppend(std::string& into) const {
        unsigned char length[4];
        if (!ReadFull(reinterpret_cast<char*>(length), 4))
            return false;
        size_t n = length[0] | length[1] << 8 | length[2] << 16 | size_t(length[3]) << 24;
        const size_t at = into.size();
        into.resize(at + n);
        return ReadFull(into.data() + at, n);
    }
    // The request written by a second thread while the answer is read, as a browser does. An
    // answer in parts ({"id":..,"part":k,"parts":n,"data":".."}) is read whole: the data of
    // its parts, which still holds the answer's quotes escaped. The parts are read into one
    // buffer kept from the last answer: this process shares the host's core, and fresh pages
    // for each part would count against the host.
    const std::string& Exchange(const std::string& frame) const {
        std::thread writer([&] { Send(frame); });
        m_answer.clear();
        if (!ReceiveAppend(m_answer))
            std::abort();
        const size_t parts = m_answer.find("\"parts\":");
        if (m_answer.find("\"part\":1,") != std::string::npos && parts != std::string::npos) {
            const int count = std::atoi(m_answer.c_str() + parts + 8);
            m_answer.reserve(static_cast<size_t>(count) * (m_answer.size() + 64));
            for (int k = 1; k < count; ++k) {
                if (!ReceiveAppend(m_answer))
                    std::abort();
            }
        }
        writer.join();
        return m_answer;
    }
    bool Ready() const {
        return Exchange(Frame("{\"id\":\"w\",\"function\":\"GetCertificateCount\"}"))
                   .find("\"Count\"") != std::string::npos;
    }
    // CPU time the host has used so far (user and system), in seconds.
    double CpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    // Peak resident memory so far, in bytes.
    size_t PeakMemory() const { return Status("VmHWM:"); }
    // Resident memory now, in bytes.
    size_t ResidentMemory() const { return Status("VmRSS:"); }
    size_t Status(const char* field) const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        const size_t n = std::strlen(field);
        while (std::getline(status, line))
            if (line.rfind(field, 0) == 0)
                return std::stoul(line.substr(n)) * 1024;
        return 0;
    }
    ~Host() {
        // End of input ends serving; the log's writer may take a while to stop, which is not
        // part of what is measured, so the process is reaped without waiting on it.
        close(in);
        close(out);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// The collection index of a certificate (PEM file), from a GetCertificateList answer.
inline int FindIndex(const std::string& exe, const std::string& pem) {
    std::string der;
    {
        std::string cmd = "openssl x509 -in " + pem + " -outform DER | base64 -w0";
        FILE* pipe = popen(cmd.c_str(), "r");
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            der.append(buffer, n);
        pclose(pipe);
    }
    Host host(exe);
    host.Send(Frame("{\"id\":\"l\",\"function\":\"GetCertificateList\"}"));
    std::string list = host.Receive();
    // Certificates are listed in 64-character lines, and JSON escapes the solidus; compare
    // without the line ends and escapes.
    std::string flat;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list.compare(i, 4, "\\r\\n") == 0) {
            i += 3;
            continue;
        }
        if (list.compare(i, 2, "\\/") == 0)
            continue;
        flat += list[i];
    }
    size_t at = flat.find(der);
    if (at == std::string::npos)
        return -1;
    size_t key = flat.rfind("\":{", at);
    size_t open = flat.rfind('"', key - 1);
    return std::atoi(flat.substr(open + 1, key - open - 1).c_str());
}

// The folder of this program, where Tarvel and certstore stand beside it.
inline std::string OwnFolder() {
    return std::filesystem::canonical("/proc/self/exe").parent_path().string();
}

// Runs the benchmarks the command line names, then removes the work folder; answers main's 0.
inline int RunBenchmarks(int& argc, char** argv, const std::string& work) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(work);
    return 0;
}

// The folder a host benchmark works in ("<prefix>-XXXXXX" in the temporary folder), with the
// host's state (KELVANE_HOME, `work`/state) and temporary files pointed into it.
inline std::string MakeWorkFolder(const std::string& prefix) {
    const std::string work = kvtest::MakeTempDir(prefix);
    setenv("KELVANE_HOME", (work + "/state").c_str(), 1);
    setenv("TMPDIR", work.c_str(), 1);
    return work;
}

// The test PKI made in `work`/pki, its keys in the host's store by the certstore beside the
// programs in `bin`; then the collection index of its GOST 2012-256 end entity. -1, said on
// standard error, when either fails.
inline int MakePki(const std::string& bin, const std::string& work) {
    // The source tree as the build names it: this file's own path may be relative to the
    // build folder.
    const std::string script = kvtest::SourceDir() + "/tools/pki/make-pki.sh";
    const std::string make = "CERTSTORE=" + bin + "/certstore sh " + script + " " + work + "/pki " +
                             work + "/state >/dev/null";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "the test PKI could not be made\n");
        return -1;
    }
    const int index = FindIndex(bin + "/Tarvel", work + "/pki/ee256.pem");
    if (index < 0)
        std::fprintf(stderr, "the test certificate is not in the host's list\n");
    return index;
}

// The library in this process, with the certificate the host signs with (its collection
// index): the anchor a host row is paired with.
class LibrarySigner {
public:
    explicit LibrarySigner(int index) : m_log("Tarvel"), m_service(&m_log) {
        int signType = 0;
        if (CVellocImpl::GetCertificateByIndex(unsigned(index), &m_context, &signType,
                                               &m_service) != 0)
            m_context = nullptr;
        m_sign = CCryptoDll::Function<PFN_pkcs7Sign>("pkcs7Sign");
        m_hash = CCryptoDll::Function<PFN_HashEx>("HashEx");
        m_hashText = CCryptoDll::Function<PFN_Hash>("Hash");
        m_signText = CCryptoDll::Function<PFN_Sign>("Sign");
    }
    LibrarySigner(const LibrarySigner&) = delete;
    LibrarySigner& operator=(const LibrarySigner&) = delete;
    ~LibrarySigner() {
        if (m_context != nullptr)
            CertFreeCertificateContext(m_context);
    }
    bool Ready() const {
        return m_context != nullptr && m_sign != nullptr && m_hash != nullptr &&
               m_hashText != nullptr && m_signText != nullptr;
    }
    // A detached CAdES-BES signature of the data.
    void Sign(const std::string& data) const {
        HGLOBAL out = nullptr;
        if (m_sign(m_context, reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()),
                   KV_SIGN_DATA | KV_SIGN_DETACHED | KV_SIGN_CADES_BES, nullptr, nullptr, nullptr,
                   nullptr, &out) != 0)
            std::abort();
        GlobalFree(out);
    }
    void Hash(const std::string& data, DWORD algorithm) const {
        HGLOBAL out = nullptr;
        if (m_hash(reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()), algorithm,
                   &out) != 0)
            std::abort();
        GlobalFree(out);
    }
    // As the signing hook does for a PDF: the GOST R 34.11-2012 (256) hash of the data, then a
    // detached CAdES-BES signature of that hash.
    void HashAndSign(const std::string& data) const {
        HGLOBAL hash = nullptr;
        if (m_hash(reinterpret_cast<const BYTE*>(data.data()), DWORD(data.size()),
                   KV_CALG_GR3411_2012_256, &hash) != 0)
            std::abort();
        HGLOBAL out = nullptr;
        const BYTE* bytes = static_cast<const BYTE*>(GlobalLock(hash));
        if (m_sign(m_context, bytes, DWORD(GlobalSize(hash)), KV_SIGN_CADES_BES | KV_SIGN_DETACHED,
                   nullptr, nullptr, nullptr, nullptr, &out) != 0)
            std::abort();
        GlobalUnlock(hash);
        GlobalFree(hash);
        GlobalFree(out);
    }

    // As SignXML does: the library's GOST R 34.11-94 hash of the canonical text, then its
    // signature of the signed-info text (about the size the template fills).
    void HashAndSignText(const std::string& canonical) const {
        HGLOBAL hash = nullptr;
        if (m_hashText(reinterpret_cast<const BYTE*>(canonical.data()), DWORD(canonical.size()),
                       &hash) != 0)
            std::abort();
        GlobalFree(hash);
        const std::string signedInfo(1024, 'S');
        HGLOBAL out = nullptr;
        if (m_signText(m_context, reinterpret_cast<const BYTE*>(signedInfo.data()),
                       DWORD(signedInfo.size()), TRUE, &out) != 0)
            std::abort();
        GlobalFree(out);
    }

private:
    CLog m_log;
    CVellocImpl m_service;
    PCCERT_CONTEXT m_context = nullptr;
    PFN_pkcs7Sign m_sign = nullptr;
    PFN_HashEx m_hash = nullptr;
    PFN_Hash m_hashText = nullptr;
    PFN_Sign m_signText = nullptr;
};

}  // namespace bench
