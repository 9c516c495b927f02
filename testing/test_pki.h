// SPDX-License-Identifier: GPL-3.0-or-later
// The test PKI for GoogleTest binaries: made once per process by tools/pki/make-pki.sh, with
// its time-stamp/OCSP service started on demand and stopped at exit.
//
//   const kvtest::PkiFiles& pki = kvtest::SharedPki();          // made and installed once
//   setenv("KELVANE_HOME", pki.stateRoot.c_str(), 1);            // where certstore put it
//   ASSERT_TRUE(kvtest::StartPkiServices());                     // for CAdES-X Long Type 1
//   pki.File("ee256.pem"), pki.tsaUrl, pki.Openssl("cms -verify ...", &out)
//
// The state root is filled with bin/certstore when that tool exists (else it stays empty and
// the caller installs).
#pragma once

#include <string>

namespace kvtest {

struct PkiFiles {
    std::string dir;         // the PKI files (see make-pki.sh)
    std::string stateRoot;   // a state root holding ROOT (ca.pem) and MY (the end entities)
    std::string tsaUrl;      // http://127.0.0.1:<port>/tsa
    std::string ocspUrl;     // http://127.0.0.1:<port>/ocsp
    bool installed = false;  // certstore filled stateRoot

    std::string File(const std::string& name) const { return dir + "/" + name; }

    // Runs "openssl <args>" with the PKI's OPENSSL_CONF (GOST engine) through the shell;
    // answers the exit status, with standard output and error in *output when given.
    int Openssl(const std::string& args, std::string* output = nullptr) const;
};

// Makes the PKI on the first call (aborts the test binary when the script fails).
const PkiFiles& SharedPki();

// Starts the time-stamp/OCSP service (no-op when it runs already).
bool StartPkiServices();

// The source tree and the build's bin/ folder (where crypto.so, certstore and the tests are).
std::string SourceDir();
std::string BinDir();

}  // namespace kvtest
