// Test environment of the signing service: a fresh test PKI made once per test binary, a fresh
// state root per test (a copy of the PKI's installed root), openssl as the independent peer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/test_support.h"
#include "signing/crypto_dll.h"
#include "signing/velloc_impl.h"

namespace signing_test {

namespace fs = std::filesystem;

using kv_test::Quote;
using kv_test::ReadFile;
using kv_test::WriteFile;

// Runs a command line (test-made arguments only); answers its exit status and its output with
// standard error.
inline int RunCommand(const std::string& command, std::string* output = nullptr) {
    return kv_test::RunCommand(command + " 2>&1", output);
}

inline std::string MakeTempDir(const char* tag) {
    return kv_test::MakeTempDir(std::string("kv-signing-") + tag);
}

inline std::string Base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict decoder of the system's answers: only the alphabet, '=' padding and CR LF breaks.
inline bool Unbase64(const std::string& text, std::string& bytes) {
    bytes.clear();
    unsigned v = 0;
    int n = 0, pad = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else if (c == '=') {
            d = 0;
            ++pad;
        } else if (c == '\r' || c == '\n')
            continue;
        else
            return false;
        v = v << 6 | d;
        if (++n == 4) {
            bytes += char(v >> 16);
            if (pad < 2)
                bytes += char(v >> 8 & 255);
            if (pad < 1)
                bytes += char(v & 255);
            v = 0;
            n = 0;
        }
    }
    return n == 0;
}

// True when the text is lines of 64 characters (the last one shorter), each ended by CR LF.
inline bool IsLineForm(const std::string& text) {
    if (text.empty() || text.size() < 2 || text.substr(text.size() - 2) != "\r\n")
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            return false;
        size_t length = end - start;
        bool last = end + 2 == text.size();
        if (length == 0 || length > 64 || (!last && length != 64))
            return false;
        start = end + 2;
    }
    return true;
}

inline std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);
    return out;
}

inline std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

inline std::string BinDir() {
    return KV_BIN_DIR;
}
inline std::string Certstore() {
    return BinDir() + "/certstore";
}

// The test PKI: its folder of PEM files and a state root with ca.pem in ROOT and every end
// entity (with its key) in MY, followed by three self-signed certificates whose signatures use
// GOST R 34.10-2012 256 and 512 and RSA.
class TestPki {
public:
    static const TestPki& Get() {
        static TestPki pki;
        return pki;
    }
    ~TestPki() {
        if (!base_.empty()) {
            RunCommand("sh " + Quote(std::string(KV_SOURCE_DIR) + "/tools/pki/pki-services.sh") +
                       " stop " + Quote(dir_));
            fs::remove_all(base_);
        }
    }

    std::string base_;  // empty when borrowed from a parent run
    std::string dir_;   // PEM files
    std::string root_;  // the installed state root (never used directly: copy it)
    std::string error_;
    bool servicesStarted_ = false;

    std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    std::string TspUrl() const {
        return "http://127.0.0.1:" + Trim(ReadFile(dir_ + "/port")) + "/tsa";
    }

    // Starts the time-stamp and OCSP service once; answers whether it runs.
    bool StartServices() const {
        auto* self = const_cast<TestPki*>(this);
        if (!self->servicesStarted_) {
            std::string out;
            int rc = RunCommand(
                // The service ends by itself when this process goes.
                "KV_PKI_OWNER_PID=" + std::to_string(getpid()) + " sh " +
                    Quote(std::string(KV_SOURCE_DIR) + "/tools/pki/pki-services.sh") + " start " +
                    Quote(dir_) + " >/dev/null 2>&1",
                &out);
            self->servicesStarted_ = rc == 0;
            if (rc != 0)
                self->error_ = out;
        }
        return servicesStarted_;
    }

private:
    static std::string Trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    TestPki() {
        // A child run of the test binary reuses its parent's PKI.
        if (const char* shared = getenv("KV_SIGNING_TEST_PKI")) {
            dir_ = std::string(shared) + "/pki";
            root_ = std::string(shared) + "/root";
            return;
        }
        base_ = MakeTempDir("pki");
        dir_ = base_ + "/pki";
        root_ = base_ + "/root";
        std::string out;
        std::string env = "KV_BIN_DIR=" + Quote(BinDir()) + " CERTSTORE=" + Quote(Certstore());
        if (RunCommand(env + " sh " + Quote(std::string(KV_SOURCE_DIR) + "/tools/pki/make-pki.sh") +
                           " " + Quote(dir_),
                       &out) != 0) {
            error_ = out;
            return;
        }
        // Installed here: the PIN-protected key needs its PIN.
        std::string install = "KELVANE_HOME=" + Quote(root_) + " " + Quote(Certstore()) +
                              " add --store ROOT " + Quote(Pem("ca"));
        for (const char* ee :
             {"ee2001", "ee256", "ee512", "eepin", "expired", "notyet", "revoked", "rsa"}) {
            const bool pin = std::string(ee) == "eepin";
            install += std::string(" && ") + (pin ? "echo 1234 | " : "") +
                       "KELVANE_HOME=" + Quote(root_) + " " + Quote(Certstore()) + " add " +
                       (pin ? "--pin-stdin " : "") + Quote(Pem(ee)) + " " + Quote(Key(ee));
        }
        if (RunCommand(install, &out) != 0) {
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
            {"sigrsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256",
             "Test Signed RSA"},
        };
        for (const auto& e : extra) {
            std::string key = Key(e.name), pem = Pem(e.name);
            std::string cmd = "openssl genpkey -engine gost " + std::string(e.keyArgs) + " -out " +
                              Quote(key) + " && openssl req -engine gost -new -x509 -key " +
                              Quote(key) + " " + e.md + " -days 365 -subj " +
                              Quote(std::string("/CN=") + e.cn + "/O=Kelvane Test/C=RU") +
                              " -out " + Quote(pem) + " && KELVANE_HOME=" + Quote(root_) + " " +
                              Quote(Certstore()) + " add " + Quote(pem) + " " + Quote(key);
            if (RunCommand(cmd, &out) != 0) {
                error_ = out;
                return;
            }
        }
    }
};

// Order of the store "MY" in the installed root.
inline const std::vector<std::string>& StoreOrder() {
    static const std::vector<std::string> order = {"ee2001",  "ee256",  "ee512",   "eepin",
                                                   "expired", "notyet", "revoked", "rsa",
                                                   "sig256",  "sig512", "sigrsa"};
    return order;
}

// A fresh state root (copy of the installed one) and temporary folder for one test.
class FreshRoot {
public:
    FreshRoot() {
        base_ = MakeTempDir("root");
        root_ = base_ + "/home";
        tmp_ = base_ + "/tmp";
        fs::create_directories(tmp_);
        const TestPki& pki = TestPki::Get();
        if (pki.error_.empty()) {
            fs::copy(pki.root_, root_, fs::copy_options::recursive);
        } else {
            fs::create_directories(root_);
        }
        savedHome_ = Saved("KELVANE_HOME");
        savedTmp_ = Saved("TMPDIR");
        savedDisplay_ = Saved("DISPLAY");
        savedWayland_ = Saved("WAYLAND_DISPLAY");
        // No dialog shows unless a test scripts one.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("KELVANE_HOME", root_.c_str(), 1);
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    ~FreshRoot() {
        Restore("KELVANE_HOME", savedHome_);
        Restore("TMPDIR", savedTmp_);
        Restore("DISPLAY", savedDisplay_);
        Restore("WAYLAND_DISPLAY", savedWayland_);
        fs::remove_all(base_);
    }
    const std::string& root() const { return root_; }
    const std::string& tmp() const { return tmp_; }
    const std::string& base() const { return base_; }

    // Picks path in the service's open-file dialog as a user would: a scripted zenity first on
    // PATH answers it. True when the dialog answered it.
    bool Pick(CVellocImpl& impl, const std::string& path) const {
        const std::string bin = base_ + "/pick-bin";
        if (!fs::exists(bin + "/zenity")) {
            fs::create_directories(bin);
            std::ofstream(bin + "/zenity") << "#!/bin/sh\nprintf '%s\\n' \"$KV_PICK\"\n";
            fs::permissions(bin + "/zenity", fs::perms::owner_all);
        }
        const auto path0 = Saved("PATH");
        setenv("PATH", (bin + ":" + path0.second).c_str(), 1);
        setenv("DISPLAY", ":kv-pick", 1);
        setenv("KV_PICK", path.c_str(), 1);
        std::unique_ptr<CResultObject> result(impl.SelectFile(nullptr, nullptr));
        Restore("PATH", path0);
        unsetenv("DISPLAY");
        unsetenv("KV_PICK");
        return result->GetString("success") == L"1" && result->GetString("path") == Wide(path);
    }

    // certstore against this root.
    int Certstore(const std::string& args, std::string* out = nullptr) const {
        return RunCommand(
            "KELVANE_HOME=" + Quote(root_) + " " + Quote(signing_test::Certstore()) + " " + args,
            out);
    }

private:
    static std::pair<bool, std::string> Saved(const char* name) {
        const char* value = getenv(name);
        return {value != nullptr, value != nullptr ? value : ""};
    }
    static void Restore(const char* name, const std::pair<bool, std::string>& saved) {
        if (saved.first) {
            setenv(name, saved.second.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    std::string base_, root_, tmp_;
    std::pair<bool, std::string> savedHome_, savedTmp_, savedDisplay_, savedWayland_;
};

// A service object over a fresh state root with the crypto library loaded.
class VellocTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(TestPki::Get().error_, "");
        log_ = std::make_unique<CLog>("Tarvel");
        impl_ = std::make_unique<CVellocImpl>(log_.get());
        ASSERT_NE(CCryptoDll::Module(), nullptr) << "bin/crypto.so did not load";
    }
    void TearDown() override {
        impl_.reset();
        log_.reset();
    }

    FreshRoot root_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> impl_;
};

// openssl cms -verify of a DER signature; detached when content is given. Answers the exit
// status; the verified content (attached) lands in *content.
inline int OpensslVerify(const std::string& der, const std::string& caPem,
                         const std::string* detachedData, std::string* content,
                         std::string* log = nullptr) {
    std::string dir = MakeTempDir("verify");
    WriteFile(dir + "/s.p7s", der);
    std::string cmd = "openssl cms -verify -engine gost -binary -inform DER -in " +
                      Quote(dir + "/s.p7s") + " -CAfile " + Quote(caPem) + " -purpose any -out " +
                      Quote(dir + "/out");
    if (detachedData != nullptr) {
        WriteFile(dir + "/data", *detachedData);
        cmd += " -content " + Quote(dir + "/data");
    }
    int rc = RunCommand(cmd, log);
    if (content != nullptr)
        *content = ReadFile(dir + "/out");
    fs::remove_all(dir);
    return rc;
}

// openssl cms -cmsout -print of a DER signature.
inline std::string OpensslPrint(const std::string& der) {
    std::string dir = MakeTempDir("print");
    WriteFile(dir + "/s.p7s", der);
    std::string out;
    RunCommand("openssl cms -engine gost -cmsout -print -inform DER -in " + Quote(dir + "/s.p7s"),
               &out);
    fs::remove_all(dir);
    return out;
}

}  // namespace signing_test
