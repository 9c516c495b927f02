// SPDX-License-Identifier: GPL-3.0-or-later
// Test environment of the signing service: a fresh test PKI made once per test binary, a fresh
// state root per test (a copy of the PKI's installed root), openssl as the independent peer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "signing/velloc_impl.h"
#include "testing/env_guard.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "testing/text.h"

namespace kvtest {

namespace fs = std::filesystem;

// bin/certstore.
std::string CertstorePath();

// The test PKI: its folder of PEM files and a state root with ca.pem in ROOT and every end
// entity (with its key) in MY, followed by three self-signed certificates whose signatures use
// GOST R 34.10-2012 256 and 512 and RSA.
class TestPki {
public:
    static const TestPki& Get();
    ~TestPki();

    std::string base_;  // empty when borrowed from a parent run
    std::string dir_;   // PEM files
    std::string root_;  // the installed state root (never used directly: copy it)
    std::string error_;
    bool servicesStarted_ = false;

    std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    std::string TspUrl() const;

    // Starts the time-stamp and OCSP service once; answers whether it runs.
    bool StartServices() const;

private:
    TestPki();
};

// Order of the store "MY" in the installed root.
const std::vector<std::string>& StoreOrder();

// A fresh state root (copy of the installed one) and temporary folder for one test.
class FreshRoot {
public:
    FreshRoot();
    ~FreshRoot();
    FreshRoot(const FreshRoot&) = delete;
    FreshRoot& operator=(const FreshRoot&) = delete;

    const std::string& root() const { return root_; }
    const std::string& tmp() const { return tmp_; }
    const std::string& base() const { return base_; }
    // The user's documents folder (XDG_DOCUMENTS_DIR) while the root lives.
    std::string documents() const { return base_ + "/Documents"; }

    // Picks path in the service's open-file dialog as a user would: a scripted zenity first on
    // PATH answers it. True when the dialog answered it.
    bool Pick(CVellocImpl& impl, const std::string& path) const;

    // certstore against this root.
    int Certstore(const std::string& args, std::string* out = nullptr) const;

private:
    std::string base_, root_, tmp_;
    std::unique_ptr<EnvGuard> env_;
};

// A service object over a fresh state root with the crypto library loaded.
class VellocTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The index of the first certificate whose subject holds part; -1 when there is none.
    int IndexOfSubject(const std::wstring& part) const;
    // The self-signed RSA certificate of the test PKI.
    int RsaIndex() const { return IndexOfSubject(L"CN=Test RSA"); }

    FreshRoot root_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> impl_;
};

// Runs the tests of this binary that match filter from a copy of it in a fresh folder, beside
// links to the shared libraries of bin/ but crypto.so, and beside crypto (a path; empty: none)
// as crypto.so; env goes before the command. The copy runs every test the filter names, however
// this run is sharded. Answers its exit status and its output in *out.
int RunOwnCopy(const std::string& env, const std::string& filter, const std::string& crypto,
               std::string* out);

// openssl cms -verify of a DER signature; detached when content is given. Answers the exit
// status; the verified content (attached) lands in *content.
int OpensslVerify(const std::string& der, const std::string& caPem, const std::string* detachedData,
                  std::string* content, std::string* log = nullptr);

// openssl cms -cmsout -print of a DER signature.
std::string OpensslPrint(const std::string& der);

}  // namespace kvtest
