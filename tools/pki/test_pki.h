// The test PKI for GoogleTest binaries: made once per process by tools/pki/make-pki.sh, with
// its time-stamp/OCSP service started on demand and stopped at exit.
//
//   const kv::testpki::Pki& pki = kv::testpki::Shared();        // made and installed once
//   setenv("KELVANE_HOME", pki.stateRoot.c_str(), 1);            // where certstore put it
//   ASSERT_TRUE(kv::testpki::StartServices());                   // for CAdES-X Long Type 1
//   pki.File("ee256.pem"), pki.tsaUrl, pki.Openssl("cms -verify ...", &out)
//
// Needs KV_SOURCE_DIR and KV_BIN_DIR (kv_tests defines both); the state root is filled with
// KV_BIN_DIR/certstore when that tool exists (else it stays empty and the caller installs).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv::testpki {

struct Pki {
    std::string dir;         // the PKI files (see make-pki.sh)
    std::string stateRoot;   // a state root holding ROOT (ca.pem) and MY (the end entities)
    std::string tsaUrl;      // http://127.0.0.1:<port>/tsa
    std::string ocspUrl;     // http://127.0.0.1:<port>/ocsp
    bool installed = false;  // certstore filled stateRoot

    std::string File(const std::string& name) const { return dir + "/" + name; }

    // Runs "openssl <args>" with the PKI's OPENSSL_CONF (GOST engine) through the shell;
    // answers the exit status, with standard output and error in *output when given.
    int Openssl(const std::string& args, std::string* output = nullptr) const {
        std::string cmd = "OPENSSL_CONF='" + dir + "/openssl.cnf' openssl " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) {
            return -1;
        }
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
            out.append(buf, n);
        }
        int status = pclose(p);
        if (output) {
            *output = out;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Pki& Instance() {
    static Pki pki;
    return pki;
}

inline void StopServices() {
    Pki& pki = Instance();
    if (!pki.dir.empty()) {
        std::string cmd = "sh '" KV_SOURCE_DIR "/tools/pki/pki-services.sh' stop '" + pki.dir + "'";
        if (std::system(cmd.c_str()) != 0) {
            // best effort at exit: a service already gone is fine
        }
    }
}

// Makes the PKI on the first call (aborts the test binary when the script fails).
inline const Pki& Shared() {
    Pki& pki = Instance();
    if (!pki.dir.empty()) {
        return pki;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kv-pki-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::string root = buf.data();
    pki.dir = root + "/pki";
    pki.stateRoot = root + "/state";
    std::string certstore = KV_BIN_DIR "/certstore";
    std::ifstream probe(certstore);
    pki.installed = probe.good();
    std::string cmd = "CERTSTORE='" + certstore +
                      "' sh '" KV_SOURCE_DIR "/tools/pki/make-pki.sh' '" + pki.dir + "'" +
                      (pki.installed ? " '" + pki.stateRoot + "'" : std::string()) + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "make-pki.sh failed\n");
        std::abort();
    }
    std::string port = ReadText(pki.File("port"));
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) {
        port.pop_back();
    }
    pki.tsaUrl = "http://127.0.0.1:" + port + "/tsa";
    pki.ocspUrl = "http://127.0.0.1:" + port + "/ocsp";
    std::atexit([] {
        StopServices();
        Pki& p = Instance();
        std::string rm = "rm -rf '" + p.dir.substr(0, p.dir.size() - 4) + "'";
        if (std::system(rm.c_str()) != 0) {
            // best effort at exit
        }
    });
    return pki;
}

// Starts the time-stamp/OCSP service (no-op when it runs already).
inline bool StartServices() {
    const Pki& pki = Shared();
    std::ifstream running(pki.File("services.pid"));
    if (running.good()) {
        return true;
    }
    std::string cmd = "KV_PKI_OWNER_PID=" + std::to_string(getpid()) +
                      " sh '" KV_SOURCE_DIR "/tools/pki/pki-services.sh' start '" + pki.dir + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace kv::testpki
