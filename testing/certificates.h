// SPDX-License-Identifier: GPL-3.0-or-later
// Certificates made with the openssl command for the certificate tests: EC and GOST ones made
// once per test binary, self-signed ones on demand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/der_builder.h"

namespace kvtest {

// An OpenSSL config that loads the GOST engine, for openssl commands making GOST material.
std::string GostConfig(const std::string& dir);

// A self-signed EC P-256 certificate and its key (PEM files in dir, named name.crt /
// name.key); extra: further arguments of openssl req.
bool MakeSelfSigned(const std::string& dir, const std::string& name, const std::string& subject,
                    const std::vector<std::string>& extra = {});

// The DER form of a PEM certificate file; empty when openssl could not read it.
DerBytes DerFromPem(const std::string& pemPath, const std::string& scratch);

// Made once: EC certificates "a" (serial 010203), "b" (serial FF, so 00 FF in DER), "c" (with
// extended key usages) and "gost" (GOST R 34.10-2012 key signed with GOST R 34.11-2012).
class TestCertificates {
public:
    static TestCertificates& Get();
    const std::string& dir() const { return dir_; }
    std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    const DerBytes& Der(const std::string& name);

    ~TestCertificates();

private:
    TestCertificates();
    std::string dir_;
    bool ok_ = false;
    std::map<std::string, DerBytes> der_;
};

}  // namespace kvtest
