// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/test_pki.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "testing/files.h"
#include "testing/process.h"

namespace kvtest {

std::string SourceDir() {
    return KV_SOURCE_DIR;
}

std::string BinDir() {
    return KV_BIN_DIR;
}

int PkiFiles::Openssl(const std::string& args, std::string* output) const {
    return RunCommand("OPENSSL_CONF='" + dir + "/openssl.cnf' openssl " + args + " 2>&1", output);
}

namespace {

PkiFiles& Instance() {
    static PkiFiles pki;
    return pki;
}

void StopPkiServices() {
    PkiFiles& pki = Instance();
    if (!pki.dir.empty()) {
        std::string cmd =
            "sh '" + SourceDir() + "/tools/pki/pki-services.sh' stop '" + pki.dir + "'";
        if (std::system(cmd.c_str()) != 0) {
            // best effort at exit: a service already gone is fine
        }
    }
}

}  // namespace

const PkiFiles& SharedPki() {
    PkiFiles& pki = Instance();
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
    std::string certstore = BinDir() + "/certstore";
    std::ifstream probe(certstore);
    pki.installed = probe.good();
    std::string cmd = "CERTSTORE='" + certstore + "' sh '" + SourceDir() +
                      "/tools/pki/make-pki.sh' '" + pki.dir + "'" +
                      (pki.installed ? " '" + pki.stateRoot + "'" : std::string()) + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "make-pki.sh failed\n");
        std::abort();
    }
    std::string port = ReadFile(pki.File("port"));
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) {
        port.pop_back();
    }
    pki.tsaUrl = "http://127.0.0.1:" + port + "/tsa";
    pki.ocspUrl = "http://127.0.0.1:" + port + "/ocsp";
    std::atexit([] {
        StopPkiServices();
        PkiFiles& p = Instance();
        std::string rm = "rm -rf '" + p.dir.substr(0, p.dir.size() - 4) + "'";
        if (std::system(rm.c_str()) != 0) {
            // best effort at exit
        }
    });
    return pki;
}

bool StartPkiServices() {
    const PkiFiles& pki = SharedPki();
    std::ifstream running(pki.File("services.pid"));
    if (running.good()) {
        return true;
    }
    std::string cmd = "KV_PKI_OWNER_PID=" + std::to_string(getpid()) + " sh '" + SourceDir() +
                      "/tools/pki/pki-services.sh' start '" + pki.dir + "'";
    return std::system(cmd.c_str()) == 0;
}

}  // namespace kvtest
