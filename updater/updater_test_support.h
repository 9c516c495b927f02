// The updater tests' world: a fresh state root, temporary folder and machine-wide folder per
// test, no proxy from the caller's environment, the test servers of testdata/servers.py on
// free ports of 127.0.0.1, and a publisher PKI made with the openssl command.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/wincrypt.h"

namespace kv::updater::testing {

using kv::platform::testing::RunCommand;
using kv::platform::testing::Slurp;
using kv::platform::testing::WriteText;

inline const char* const kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                              "no_proxy",    "NO_PROXY"};

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// State root, TMPDIR and KELVANE_GLOBAL in one fresh folder; proxies cleared.
class UpdaterWorld {
public:
    UpdaterWorld()
        : tmp_(state_.scratch() + "/tmp/"),
          tmpEnv_("TMPDIR", tmp_),
          globalEnv_("KELVANE_GLOBAL", state_.scratch() + "/global") {
        std::filesystem::create_directories(tmp_);
        ::chmod(tmp_.c_str(), 0700);
        for (const char* name : kProxyVariables) {
            if (const char* v = std::getenv(name))
                saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
    }
    ~UpdaterWorld() {
        for (const auto& [name, value] : saved_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    const std::string& scratch() const { return state_.scratch(); }
    const std::string& tmp() const { return tmp_; }  // with its trailing '/'
    std::string downloads() const { return tmp_ + "dunvardata"; }

private:
    kv::platform::testing::FreshStateRoot state_;
    std::string tmp_;
    ScopedEnv tmpEnv_, globalEnv_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// One of the test servers; it ends when this object closes its standard input.
class TestServer {
public:
    TestServer(const std::string& kind, const std::string& logFile, const std::string& root = ".") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(KV_SOURCE_DIR) + "/updater/testdata/servers.py";
        std::vector<std::string> args{"python3", script, kind, "--log", logFile, "--root", root};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~TestServer() {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::wstring wurl(const std::string& path) const {
        std::string u = url(path);
        return std::wstring(u.begin(), u.end());
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

inline std::wstring Wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// Polls for a file that a detached program writes.
inline bool WaitForFile(const std::string& path, int milliseconds = 10000) {
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (std::filesystem::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A publisher CA with a code-signing certificate under it, and an unrelated self-signed signer.
struct PublisherPki {
    std::string dir;
    bool ok = false;

    explicit PublisherPki(const std::string& folder) : dir(folder) {
        std::filesystem::create_directories(dir);
        WriteText(dir + "/ext.cnf",
                  "[req]\ndistinguished_name=dn\n[dn]\n"
                  "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n"
                  "[code]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\n"
                  "[mail]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=emailProtection\n");
        ok = Key("ca") && Key("publisher") && Key("rogue") && Key("mailer") &&
             Openssl({"req", "-x509", "-new", "-key", File("ca.key"), "-subj",
                      "/CN=Kelvane Test Publisher CA", "-days", "30", "-out", File("ca.crt"),
                      "-extensions", "ca", "-config", File("ext.cnf")}) &&
             Issue("publisher", "code") && Issue("mailer", "mail") &&
             Openssl({"req", "-x509", "-new", "-key", File("rogue.key"), "-subj", "/CN=Rogue",
                      "-days", "30", "-out", File("rogue.crt"), "-extensions", "code", "-config",
                      File("ext.cnf")});
    }

    std::string File(const std::string& name) const { return dir + "/" + name; }

    // Makes the CA a trusted publisher of the current user ($KELVANE_HOME).
    bool TrustCa() const {
        std::string der = File("ca.der");
        if (!Openssl({"x509", "-in", File("ca.crt"), "-outform", "DER", "-out", der}))
            return false;
        std::string bytes = Slurp(der);
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, L"TrustedPublisher");
        if (store == nullptr)
            return false;
        BOOL added = CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()),
            static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertCloseStore(store, 0);
        return added != FALSE;
    }

    // A detached DER signature of file by signer ("publisher", "rogue", "mailer") in out.
    bool Sign(const std::string& file, const std::string& out,
              const std::string& signer = "publisher") const {
        return Openssl({"cms", "-sign", "-binary", "-nosmimecap", "-md", "sha256", "-in", file,
                        "-signer", File(signer + ".crt"), "-inkey", File(signer + ".key"),
                        "-certfile", File("ca.crt"), "-outform", "DER", "-out", out});
    }

private:
    bool Openssl(std::vector<std::string> args) const {
        args.insert(args.begin(), "openssl");
        return RunCommand(args, dir).status == 0;
    }
    bool Key(const std::string& name) const {
        return Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", File(name + ".key")});
    }
    bool Issue(const std::string& name, const std::string& extensions) const {
        return Openssl({"req", "-new", "-key", File(name + ".key"), "-subj",
                        "/CN=Kelvane Test " + name, "-out", File(name + ".csr")}) &&
               Openssl({"x509", "-req", "-in", File(name + ".csr"), "-CA", File("ca.crt"), "-CAkey",
                        File("ca.key"), "-CAcreateserial", "-days", "30", "-out",
                        File(name + ".crt"), "-extfile", File("ext.cnf"), "-extensions",
                        extensions});
    }
};

}  // namespace kv::updater::testing
