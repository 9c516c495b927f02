// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/certificates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kvtest {

// Creates the tests' certificates by running the openssl command in a temporary directory and
// reading the results back. TestCertificates is one object per process, built on the first Get().
// Its constructor makes the directory and all four certificates. Der converts a certificate to DER
// on first request and keeps the result in der_. Its destructor deletes the directory. GostConfig
// writes an OpenSSL config that loads the GOST engine and has the empty distinguished-name section
// that openssl req requires; MakeSelfSigned and DerFromPem can also be used on their own.
std::string GostConfig(const std::string& dir) {
    std::string path = dir + "/gost.cnf";
    WriteFile(path,
              "openssl_conf = openssl_init\n[openssl_init]\nengines = engines\n"
              "[engines]\ngost = gost_section\n[gost_section]\n"
              "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so\n"
              "default_algorithms = ALL\n"
              "[req]\ndistinguished_name = dn\n[dn]\n");
    return path;
}

// Runs openssl req -x509 with a new unencrypted P-256 key, valid for 30 days. extra is appended
// after the fixed arguments, so it adds options such as -set_serial or -addext. The result is true
// only when openssl exits with status 0; the files it writes are not checked.
bool MakeSelfSigned(const std::string& dir, const std::string& name, const std::string& subject,
                    const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"openssl",
                                     "req",
                                     "-x509",
                                     "-utf8",
                                     "-nodes",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-keyout",
                                     dir + "/" + name + ".key",
                                     "-out",
                                     dir + "/" + name + ".crt",
                                     "-subj",
                                     subject,
                                     "-days",
                                     "30"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args, dir).status == 0;
}

// Every call writes the same file, scratch/.der, so two conversions sharing one scratch directory
// must not run at once. A nonzero openssl status gives an empty result without reading the file.
DerBytes DerFromPem(const std::string& pemPath, const std::string& scratch) {
    std::string der = scratch + "/.der";
    if (RunProgram({"openssl", "x509", "-in", pemPath, "-outform", "DER", "-out", der}, scratch)
            .status != 0)
        return {};
    return ReadBytes(der);
}

// A function-local static: it is built on the first call and destroyed at program exit.
TestCertificates& TestCertificates::Get() {
    static TestCertificates certs;
    return certs;
}

// operator[] adds an empty entry for a name not seen before. An empty entry counts as not yet
// converted, so a failed conversion is tried again on the next call. The returned reference stays
// valid as later names are added, because std::map never moves its elements.
const DerBytes& TestCertificates::Der(const std::string& name) {
    auto& slot = der_[name];
    if (slot.empty())
        slot = DerFromPem(Pem(name), dir_);
    return slot;
}

// The error_code overload keeps a failed removal from throwing during static destruction.
TestCertificates::~TestCertificates() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// The && chain stops at the first command that fails and leaves ok_ false. The GOST key must exist
// before the req command that signs with it.
TestCertificates::TestCertificates() : dir_(MakeTempDir("kvcerts")) {
    ok_ =
        MakeSelfSigned(dir_, "a", "/C=RU/O=Org, Inc/CN=Иван Петров", {"-set_serial", "0x010203"}) &&
        MakeSelfSigned(dir_, "b", "/CN=Second", {"-set_serial", "0xFF"}) &&
        MakeSelfSigned(dir_, "c", "/CN=Usages",
                       {"-addext", "extendedKeyUsage=clientAuth,emailProtection"}) &&
        RunProgram({"openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256",
                    "-pkeyopt", "paramset:A", "-out", dir_ + "/gost.key"},
                   dir_)
                .status == 0 &&
        RunProgram({"openssl", "req", "-engine", "gost", "-x509", "-new", "-utf8", "-key",
                    dir_ + "/gost.key", "-md_gost12_256", "-subj", "/CN=ГОСТ Тест/INN=007700000000",
                    "-days", "10", "-out", dir_ + "/gost.crt"},
                   dir_)
                .status == 0;
    // A nonfatal expectation, so the test that first calls Get fails but keeps running.
    EXPECT_TRUE(ok_) << "openssl could not make the test certificates";
}

}  // namespace kvtest
