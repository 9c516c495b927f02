// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/signing/service_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "foundation/result_object.h"
#include "signing/crypto_dll.h"

namespace kvtest {

std::string CertstorePath() {
    return BinDir() + "/certstore";
}

namespace {

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::string PkiServicesScript() {
    return Quote(SourceDir() + "/tools/pki/pki-services.sh");
}

}  // namespace

int RunOwnCopy(const std::string& env, const std::string& filter, const std::string& crypto,
               std::string* out) {
    std::string dir = MakeTempDir("kv-signing-copy");
    fs::copy_file("/proc/self/exe", dir + "/signing_tests");
    for (const auto& entry : fs::directory_iterator(BinDir())) {
        std::string name = entry.path().filename().string();
        if (name != "crypto.so" && name.size() > 3 && name.find(".so") != std::string::npos)
            fs::create_symlink(entry.path(), dir + "/" + name);
    }
    if (!crypto.empty())
        fs::create_symlink(crypto, dir + "/crypto.so");
    // gtest's sharding variables are this run's: in the copy they would leave out some of the
    // tests it is asked to run.
    int rc = RunJoined(
        "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE " + env + " " +
            Quote(dir + "/signing_tests") + " --gtest_filter=" + Quote(filter),
        out);
    fs::remove_all(dir);
    return rc;
}

const TestPki& TestPki::Get() {
    static TestPki pki;
    return pki;
}

TestPki::~TestPki() {
    if (!base_.empty()) {
        RunJoined("sh " + PkiServicesScript() + " stop " + Quote(dir_));
        fs::remove_all(base_);
    }
}

std::string TestPki::TspUrl() const {
    return "http://127.0.0.1:" + Trim(ReadFile(dir_ + "/port")) + "/tsa";
}

bool TestPki::StartServices() const {
    auto* self = const_cast<TestPki*>(this);
    if (!self->servicesStarted_) {
        std::string out;
        int rc = RunJoined(
            // The service ends by itself when this process goes.
            "KV_PKI_OWNER_PID=" + std::to_string(getpid()) + " sh " + PkiServicesScript() +
                " start " + Quote(dir_) + " >/dev/null 2>&1",
            &out);
        self->servicesStarted_ = rc == 0;
        if (rc != 0)
            self->error_ = out;
    }
    return servicesStarted_;
}

TestPki::TestPki() {
    // A child run of the test binary reuses its parent's PKI.
    if (const char* shared = getenv("KV_SIGNING_TEST_PKI")) {
        dir_ = std::string(shared) + "/pki";
        root_ = std::string(shared) + "/root";
        return;
    }
    base_ = MakeTempDir("kv-signing-pki");
    dir_ = base_ + "/pki";
    root_ = base_ + "/root";
    std::string out;
    std::string env = "KV_BIN_DIR=" + Quote(BinDir()) + " CERTSTORE=" + Quote(CertstorePath());
    if (RunJoined(env + " sh " + Quote(SourceDir() + "/tools/pki/make-pki.sh") + " " + Quote(dir_),
                  &out) != 0) {
        error_ = out;
        return;
    }
    // Installed here: the PIN-protected key needs its PIN.
    std::string install = "KELVANE_HOME=" + Quote(root_) + " " + Quote(CertstorePath()) +
                          " add --store ROOT " + Quote(Pem("ca"));
    for (const char* ee :
         {"ee2001", "ee256", "ee512", "eepin", "expired", "notyet", "revoked", "rsa"}) {
        const bool pin = std::string(ee) == "eepin";
        install += std::string(" && ") + (pin ? "echo 1234 | " : "") +
                   "KELVANE_HOME=" + Quote(root_) + " " + Quote(CertstorePath()) + " add " +
                   (pin ? "--pin-stdin " : "") + Quote(Pem(ee)) + " " + Quote(Key(ee));
    }
    if (RunJoined(install, &out) != 0) {
        error_ = out;
        return;
    }
    // Self-signed certificates whose signature algorithm is not GOST R 34.10-2001.
    const struct {
        const char* name;
        const char* keyArgs;
        const char* md;
        const char* cn;
    } extra[] = {
        {"sig256", "-algorithm gost2012_256 -pkeyopt paramset:A", "-md_gost12_256",
         "Test Signed 2012-256"},
        {"sig512", "-algorithm gost2012_512 -pkeyopt paramset:A", "-md_gost12_512",
         "Test Signed 2012-512"},
        {"sigrsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", "Test Signed RSA"},
    };
    for (const auto& e : extra) {
        std::string key = Key(e.name), pem = Pem(e.name);
        std::string cmd = "openssl genpkey -engine gost " + std::string(e.keyArgs) + " -out " +
                          Quote(key) + " && openssl req -engine gost -new -x509 -key " +
                          Quote(key) + " " + e.md + " -days 365 -subj " +
                          Quote(std::string("/CN=") + e.cn + "/O=Kelvane Test/C=RU") + " -out " +
                          Quote(pem) + " && KELVANE_HOME=" + Quote(root_) + " " +
                          Quote(CertstorePath()) + " add " + Quote(pem) + " " + Quote(key);
        if (RunJoined(cmd, &out) != 0) {
            error_ = out;
            return;
        }
    }
}

const std::vector<std::string>& StoreOrder() {
    static const std::vector<std::string> order = {"ee2001",  "ee256",  "ee512",   "eepin",
                                                   "expired", "notyet", "revoked", "rsa",
                                                   "sig256",  "sig512", "sigrsa"};
    return order;
}

FreshRoot::FreshRoot() {
    base_ = MakeTempDir("kv-signing-root");
    root_ = base_ + "/home";
    tmp_ = base_ + "/tmp";
    fs::create_directories(tmp_);
    const TestPki& pki = TestPki::Get();
    if (pki.error_.empty()) {
        fs::copy(pki.root_, root_, fs::copy_options::recursive);
    } else {
        fs::create_directories(root_);
    }
    env_ = std::make_unique<EnvGuard>(std::initializer_list<const char*>{
        "KELVANE_HOME", "TMPDIR", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"});
    // The user's documents folder, where a dialog opens first: the root's own.
    fs::create_directories(base_ + "/config");
    fs::create_directories(documents());
    std::ofstream(base_ + "/config/user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"" << documents() << "\"\n";
    setenv("XDG_CONFIG_HOME", (base_ + "/config").c_str(), 1);
    // No dialog shows unless a test scripts one.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("KELVANE_HOME", root_.c_str(), 1);
    setenv("TMPDIR", tmp_.c_str(), 1);
}

FreshRoot::~FreshRoot() {
    env_.reset();
    fs::remove_all(base_);
}

bool FreshRoot::Pick(CVellocImpl& impl, const std::string& path) const {
    const std::string bin = base_ + "/pick-bin";
    if (!fs::exists(bin + "/zenity")) {
        fs::create_directories(bin);
        std::ofstream(bin + "/zenity") << "#!/bin/sh\nprintf '%s\\n' \"$KV_PICK\"\n";
        fs::permissions(bin + "/zenity", fs::perms::owner_all);
    }
    std::unique_ptr<CResultObject> result;
    {
        const EnvGuard savedPath{"PATH"};
        const char* path0 = getenv("PATH");
        setenv("PATH", (bin + ":" + (path0 != nullptr ? path0 : "")).c_str(), 1);
        setenv("DISPLAY", ":kv-pick", 1);
        setenv("KV_PICK", path.c_str(), 1);
        result.reset(impl.SelectFile(nullptr, nullptr));
    }
    unsetenv("DISPLAY");
    unsetenv("KV_PICK");
    return result->GetString("success") == L"1" && result->GetString("path") == Wide(path);
}

int FreshRoot::Certstore(const std::string& args, std::string* out) const {
    return RunJoined("KELVANE_HOME=" + Quote(root_) + " " + Quote(CertstorePath()) + " " + args,
                     out);
}

void VellocTest::SetUp() {
    ASSERT_EQ(TestPki::Get().error_, "");
    log_ = std::make_unique<CLog>("Tarvel");
    impl_ = std::make_unique<CVellocImpl>(log_.get());
    ASSERT_NE(CCryptoDll::Module(), nullptr) << "bin/crypto.so did not load";
}

void VellocTest::TearDown() {
    impl_.reset();
    log_.reset();
}

int VellocTest::IndexOfSubject(const std::wstring& part) const {
    for (int i = 0; i < impl_->GetCertificatesCount(); ++i) {
        std::unique_ptr<CResultObject> info(impl_->GetCertificateInfo(i));
        if (info->GetString("Subject").find(part) != std::wstring::npos)
            return i;
    }
    return -1;
}

int OpensslVerify(const std::string& der, const std::string& caPem, const std::string* detachedData,
                  std::string* content, std::string* log) {
    std::string dir = MakeTempDir("kv-signing-verify");
    WriteFile(dir + "/s.p7s", der);
    std::string cmd = "openssl cms -verify -engine gost -binary -inform DER -in " +
                      Quote(dir + "/s.p7s") + " -CAfile " + Quote(caPem) + " -purpose any -out " +
                      Quote(dir + "/out");
    if (detachedData != nullptr) {
        WriteFile(dir + "/data", *detachedData);
        cmd += " -content " + Quote(dir + "/data");
    }
    int rc = RunJoined(cmd, log);
    if (content != nullptr)
        *content = ReadFile(dir + "/out");
    fs::remove_all(dir);
    return rc;
}

std::string OpensslPrint(const std::string& der) {
    std::string dir = MakeTempDir("kv-signing-print");
    WriteFile(dir + "/s.p7s", der);
    std::string out;
    RunJoined("openssl cms -engine gost -cmsout -print -inform DER -in " + Quote(dir + "/s.p7s"),
              &out);
    fs::remove_all(dir);
    return out;
}

}  // namespace kvtest
