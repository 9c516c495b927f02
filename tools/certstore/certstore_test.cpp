// SPDX-License-Identifier: GPL-3.0-or-later
// The certstore command as a person runs it: the real binary, its exit status and its output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/state_root.h"
#include "testing/test_pki.h"
#include "testing/test_tokens.h"

namespace {

using namespace kvtest;

// Starts the program with the arguments, its output and errors thrown away; its pid, or -1.
pid_t SpawnQuietly(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int e = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return e == 0 ? pid : -1;
}

class CertstoreTest : public ::testing::Test {
protected:
    FreshStateRoot root_;
    TestCertificates& certs_ = TestCertificates::Get();

    CommandResult Run(std::vector<std::string> args, const std::string& input = "/dev/null") {
        args.insert(args.begin(), std::string(KV_BIN_DIR) + "/certstore");
        return RunProgram(args, root_.scratch(), input);
    }

    std::vector<std::vector<std::string>> List(const std::string& store = "MY") {
        CommandResult r = Run({"list", "--store", store});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<std::string>> rows;
        size_t pos = 0;
        while (pos < r.out.size()) {
            size_t end = r.out.find('\n', pos);
            std::string line = r.out.substr(pos, end - pos);
            pos = end + 1;
            std::vector<std::string> fields;
            size_t f = 0;
            for (;;) {
                size_t tab = line.find('\t', f);
                fields.push_back(line.substr(f, tab == std::string::npos ? tab : tab - f));
                if (tab == std::string::npos)
                    break;
                f = tab + 1;
            }
            rows.push_back(fields);
        }
        return rows;
    }

    size_t Containers() {
        std::string dir = root_.root() + "/containers";
        size_t n = 0;
        if (!std::filesystem::exists(dir))
            return 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            n += e.is_directory() && e.path().filename().string()[0] != '.';
        return n;
    }

    std::string Convert(const std::vector<std::string>& args, const std::string& out) {
        std::vector<std::string> cmd = args;
        cmd.push_back("-out");
        cmd.push_back(out);
        EXPECT_EQ(RunProgram(cmd, root_.scratch()).status, 0);
        return out;
    }
};

TEST_F(CertstoreTest, AddWithKeyAndListInOrder) {
    CommandResult r = Run({"add", certs_.Pem("a"), certs_.Key("a")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("added ", 0), 0u);
    r = Run({"add", certs_.Pem("b")});
    ASSERT_EQ(r.status, 0) << r.err;

    auto rows = List();
    ASSERT_EQ(rows.size(), 2u);
    // index, thumbprint, subject, issuer, serial, not before, not after, key, host index
    ASSERT_EQ(rows[0].size(), 9u);
    EXPECT_EQ(rows[0][0], "0");
    CommandResult fp =
        RunProgram({"openssl", "x509", "-in", certs_.Pem("a"), "-noout", "-fingerprint", "-sha1"},
                   root_.scratch());
    std::string thumb = fp.out.substr(fp.out.find('=') + 1);
    thumb.erase(std::remove(thumb.begin(), thumb.end(), ':'), thumb.end());
    thumb.erase(std::remove(thumb.begin(), thumb.end(), '\n'), thumb.end());
    EXPECT_EQ(rows[0][1], thumb);
    EXPECT_EQ(rows[0][2], "C=RU, O=\"Org, Inc\", CN=Иван Петров");
    EXPECT_EQ(rows[0][3], rows[0][2]);
    EXPECT_EQ(rows[0][4], "010203");
    EXPECT_EQ(rows[0][7].rfind("key:kv-", 0), 0u);
    EXPECT_EQ(rows[1][0], "1");
    EXPECT_EQ(rows[1][2], "CN=Second");
    EXPECT_EQ(rows[1][4], "00FF");
    EXPECT_EQ(rows[1][7], "no key");
    EXPECT_EQ(Containers(), 1u);
    // The container holds the key as PKCS#8 PEM, unencrypted without a PIN.
    std::string container = rows[0][7].substr(4);
    std::string pem = ReadFile(root_.root() + "/containers/" + container + "/key.pem");
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST_F(CertstoreTest, DerInputsAndEncryptedKeys) {
    std::string s = root_.scratch();
    std::string certDer =
        Convert({"openssl", "x509", "-in", certs_.Pem("gost"), "-outform", "DER"}, s + "/gost.cer");
    std::string keyDer = Convert(
        {"openssl", "pkey", "-engine", "gost", "-in", certs_.Key("gost"), "-outform", "DER"},
        s + "/gost.der");
    std::string encrypted = Convert({"openssl", "pkcs8", "-topk8", "-in", certs_.Key("a"),
                                     "-passout", "pass:1234", "-v2", "aes-256-cbc"},
                                    s + "/a.enc.pem");
    std::string encryptedDer =
        Convert({"openssl", "pkcs8", "-topk8", "-in", certs_.Key("b"), "-passout", "pass:1234",
                 "-v2", "aes-256-cbc", "-outform", "DER"},
                s + "/b.enc.der");

    CommandResult r = Run({"add", certDer, keyDer});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"add", "--pin", "1234", certs_.Pem("a"), encrypted});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Run({"add", "--store=CA", "--pin=1234", certs_.Pem("b"), encryptedDer});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = List();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], "CN=ГОСТ Тест, OID.1.2.643.3.131.1.1=007700000000");
    // With a PIN the container keeps the key encrypted with it.
    std::string container = rows[1][7].substr(4);
    std::string pem = ReadFile(root_.root() + "/containers/" + container + "/key.pem");
    EXPECT_EQ(pem.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(RunProgram(
                  {"openssl", "pkey", "-in", root_.root() + "/containers/" + container + "/key.pem",
                   "-passin", "pass:1234", "-noout"},
                  s)
                  .status,
              0);
    EXPECT_EQ(List("CA").size(), 1u);
}

// The PIN never has to be on the command line, where every local user reads it: from standard
// input, and on the command line only with a warning.
TEST_F(CertstoreTest, PinFromStandardInput) {
    std::string s = root_.scratch();
    std::string encrypted =
        Convert({"openssl", "pkcs8", "-topk8", "-in", certs_.Key("a"), "-passout", "pass:1234"},
                s + "/a.enc.pem");
    WriteFile(s + "/pin", "1234\n");
    WriteFile(s + "/wrong", "0000\r\n");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err;  // its start
    } cases[] = {
        {{"add", "--pin-stdin", certs_.Pem("a"), encrypted},
         s + "/wrong",
         1,
         "certstore: " + s + "/a.enc.pem: wrong --pin"},
        {{"add", "--pin-stdin", certs_.Pem("a"), encrypted},
         "/dev/null",
         2,
         "certstore: --pin-stdin needs a PIN on standard input"},
        {{"add", "--pin-stdin", certs_.Pem("a"), encrypted}, s + "/pin", 0, ""},
        {{"add", "--store", "CA", "--pin", "1234", certs_.Pem("a"), encrypted},
         "/dev/null",
         0,
         "certstore: warning: --pin shows the PIN to every local user"},
    };
    for (const Case& c : cases) {
        CommandResult r = Run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        }
    }
    auto rows = List();
    ASSERT_EQ(rows.size(), 1u);
    const std::string key = root_.root() + "/containers/" + rows[0][7].substr(4) + "/key.pem";
    EXPECT_EQ(
        RunProgram({"openssl", "pkey", "-in", key, "-passin", "pass:1234", "-noout"}, s).status, 0);
    EXPECT_EQ(List("CA").size(), 1u);
}

// Every local user reads /proc/PID/cmdline: once certstore has read its arguments, a PIN given
// with --pin is gone from there. The certificate is a FIFO, so the process waits in add, after
// parsing, until the test has looked; the PIN still opens the key afterwards.
TEST_F(CertstoreTest, PinOnTheCommandLineIsWipedOnceParsed) {
    const std::string s = root_.scratch();
    const std::string secret = "Secret-4711";
    const std::string encrypted = Convert({"openssl", "pkcs8", "-topk8", "-in", certs_.Key("a"),
                                           "-passout", "pass:" + secret, "-v2", "aes-256-cbc"},
                                          s + "/a.enc.pem");
    const std::string certificate = ReadFile(certs_.Pem("a"));
    const std::vector<std::vector<std::string>> forms = {{"--pin", secret}, {"--pin=" + secret}};
    for (size_t round = 0; round < forms.size(); ++round) {
        SCOPED_TRACE(forms[round][0]);
        const std::string fifo = s + "/cert" + std::to_string(round) + ".pem";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> args = {std::string(KV_BIN_DIR) + "/certstore", "add"};
        args.insert(args.end(), forms[round].begin(), forms[round].end());
        args.insert(args.end(), {"--store", "CA", fifo, encrypted});
        const pid_t pid = SpawnQuietly(args);
        ASSERT_GT(pid, 0);

        // The FIFO opens for writing once certstore opens it to read the certificate.
        int writer = -1;
        for (int tries = 0; writer < 0 && tries < 60000; ++tries) {
            writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer < 0)
                ::usleep(1000);
        }
        std::string cmdline;
        if (writer >= 0)
            cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        if (writer >= 0) {
            ::fcntl(writer, F_SETFL, 0);
            EXPECT_EQ(::write(writer, certificate.data(), certificate.size()),
                      static_cast<ssize_t>(certificate.size()));
            ::close(writer);
        } else {
            ::kill(pid, SIGKILL);
        }
        int status = -1;
        ::waitpid(pid, &status, 0);
        ASSERT_GE(writer, 0) << "certstore never opened its certificate";

        EXPECT_NE(cmdline.find(fifo), std::string::npos) << "not certstore's command line";
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("Secret"), std::string::npos) << cmdline;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (round == 0) {
            ASSERT_EQ(Run({"remove", "--store", "CA", "0"}).status, 0);
        }
    }
    auto rows = List("CA");
    ASSERT_EQ(rows.size(), 1u);
    const std::string key = root_.root() + "/containers/" + rows[0][7].substr(4) + "/key.pem";
    EXPECT_EQ(RunProgram({"openssl", "pkey", "-in", key, "-passin", "pass:" + secret, "-noout"}, s)
                  .status,
              0);
}

TEST_F(CertstoreTest, FailuresWriteNothing) {
    std::string s = root_.scratch();
    std::string encrypted =
        Convert({"openssl", "pkcs8", "-topk8", "-in", certs_.Key("a"), "-passout", "pass:1234"},
                s + "/a.enc.pem");
    WriteFile(s + "/junk.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    WriteFile(s + "/empty", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"add", certs_.Pem("a"), certs_.Key("b")},
         1,
         "the key does not belong to the certificate"},
        {{"add", certs_.Pem("a"), encrypted}, 1, "give its --pin"},
        {{"add", "--pin", "0000", certs_.Pem("a"), encrypted}, 1, "wrong --pin"},
        {{"add", s + "/junk.pem"}, 1, "not an X.509 certificate"},
        {{"add", s + "/empty"}, 1, "empty file"},
        {{"add", s + "/missing.pem"}, 1, "No such file"},
        {{"add", certs_.Pem("a"), certs_.Pem("a")}, 1, "not a PKCS#8 private key"},
        {{"add", "--store", "../x", certs_.Pem("a")}, 1, "bad store name"},
        {{"add"}, 2, "usage"},
        {{"add", "a", "b", "c"}, 2, "usage"},
        {{"add", "--pin"}, 2, "--pin needs"},
        {{"add", "--bogus", certs_.Pem("a")}, 2, "unknown option --bogus"},
        {{"remove"}, 2, "usage"},
        {{"remove", "zz"}, 2, "usage"},
        {{"remove", "0"}, 1, "no certificate 0 in store MY"},
        {{"list", "extra"}, 2, "usage"},
        {{"frobnicate"}, 2, "usage"},
        {{}, 2, "usage"},
    };
    for (const Case& c : cases) {
        CommandResult r = Run(c.args);
        std::string shown = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.status, c.status) << shown << ": " << r.err;
        // One line for the failure, after the warning that --pin gives.
        if (r.err.rfind("certstore: warning: --pin ", 0) == 0)
            r.err.erase(0, r.err.find('\n') + 1);
        EXPECT_EQ(r.err.rfind("certstore: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(List().empty());
    EXPECT_EQ(Containers(), 0u);

    // A certificate already there is refused, and its key makes no second container.
    ASSERT_EQ(Run({"add", certs_.Pem("a"), certs_.Key("a")}).status, 0);
    CommandResult again = Run({"add", certs_.Pem("a"), certs_.Key("a")});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already in store MY"), std::string::npos);
    EXPECT_EQ(List().size(), 1u);
    EXPECT_EQ(Containers(), 1u);
}

TEST_F(CertstoreTest, RemoveByIndexOrThumbprintAndClear) {
    for (const char* n : {"a", "b", "c"})
        ASSERT_EQ(Run({"add", certs_.Pem(n)}).status, 0);
    auto rows = List();
    ASSERT_EQ(rows.size(), 3u);
    CommandResult r = Run({"remove", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed " + rows[1][1] + " from MY\n");
    std::string lower = rows[2][1];
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(Run({"remove", lower}).status, 0);
    auto left = List();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0][1], rows[0][1]);
    EXPECT_EQ(Run({"remove", rows[2][1]}).status, 1);
    r = Run({"clear"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed 1 certificate from MY\n");
    EXPECT_TRUE(List().empty());
}

// Writers killed at any moment (200 of them once left 63 temporaries and 51 containers for 7
// certificates): the next write clears what they left, so the state root stays bounded.
TEST_F(CertstoreTest, KilledWritersLeaveNothingThatPilesUp) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> add = {std::string(KV_BIN_DIR) + "/certstore", "add", certs_.Pem("a"),
                                    certs_.Key("a")};
    Clock::time_point start = Clock::now();
    ASSERT_EQ(Run({"add", certs_.Pem("a"), certs_.Key("a")}).status, 0);
    const long whole =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ASSERT_EQ(Run({"remove", "0"}).status, 0);
    size_t finished = 1;  // adds that stored their certificate, each with its container
    std::mt19937 random(20261215);
    for (int round = 0; round < 60; ++round) {
        const pid_t pid = SpawnQuietly(add);
        ASSERT_GT(pid, 0);
        ::usleep(static_cast<useconds_t>(random() % (whole + whole / 4 + 1)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!List().empty()) {
            ++finished;
            ASSERT_EQ(Run({"remove", "0"}).status, 0);
        }
    }
    ASSERT_EQ(Run({"add", certs_.Pem("b"), certs_.Key("b")}).status, 0);
    ++finished;

    std::vector<std::string> debris;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.root())) {
        std::string name = e.path().filename().string();
        if (name.find(".tmp.") != std::string::npos || name.rfind(".new-", 0) == 0 ||
            name.rfind(".old-", 0) == 0)
            debris.push_back(e.path().string());
    }
    EXPECT_EQ(debris, std::vector<std::string>());
    EXPECT_LE(Containers(), finished);
    EXPECT_GE(Containers(), 2u);  // the first add's and the last one's
}

TEST_F(CertstoreTest, HelpAndVersionOnStandardOutput) {
    for (const char* option : {"--help", "-h"}) {
        CommandResult r = Run({option});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out.rfind("usage: certstore add", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("certstore list"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    CommandResult r = Run({"list", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: certstore", 0), 0u) << r.out;
    r = Run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("certstore 2.", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(root_.root())) << "--help made state";
    // A PIN that looks like an option is still a PIN.
    r = Run({"add", "--pin", "--help", certs_.Pem("a")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("added ", 0), 0u) << r.out;
}

TEST_F(CertstoreTest, UnknownStoreIsAnErrorNotANewStore) {
    for (const char* command : {"list", "clear"}) {
        CommandResult r = Run({command, "--store", "NOSUCH"});
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE(r.err.find("no store NOSUCH"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    CommandResult r = Run({"remove", "--store", "NOSUCH", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no store NOSUCH"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(root_.root() + "/stores/NOSUCH"));
    // The stores every user has list empty; a store made by add is known from then on.
    for (const char* store : {"MY", "root", "CA", "TrustedPublisher"})
        EXPECT_TRUE(List(store).empty()) << store;
    ASSERT_EQ(Run({"add", "--store", "Mine", certs_.Pem("a")}).status, 0);
    EXPECT_EQ(List("MINE").size(), 1u);
}

// The host lists GOST certificates valid now; the last column is its number for each.
TEST_F(CertstoreTest, WarnsOnValidityAndShowsTheHostsIndex) {
    const kvtest::PkiFiles& pki = kvtest::SharedPki();
    struct Case {
        std::string cert;
        std::string key;
        const char* warning;  // null: none
        const char* host;
    } cases[] = {
        {pki.File("expired.pem"), pki.File("expired.key"), "has expired", "host:-"},
        {pki.File("ee256.pem"), pki.File("ee256.key"), nullptr, "host:0"},
        {pki.File("notyet.pem"), pki.File("notyet.key"), "is not valid yet", "host:-"},
        {certs_.Pem("a"), certs_.Key("a"), nullptr, "host:-"},  // not a GOST signature
        {pki.File("ee2001.pem"), pki.File("ee2001.key"), nullptr, "host:1"},
    };
    for (const Case& c : cases) {
        CommandResult r = Run({"add", c.cert, c.key});
        ASSERT_EQ(r.status, 0) << c.cert << ": " << r.err;
        if (c.warning == nullptr) {
            EXPECT_EQ(r.err, "") << c.cert;
        } else {
            EXPECT_EQ(r.err.rfind("certstore: warning: " + c.cert + " ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("the host does not list it"), std::string::npos) << r.err;
        }
    }
    auto rows = List();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 9u);
        EXPECT_EQ(rows[i][8], cases[i].host) << cases[i].cert;
    }
    // Only MY is numbered by the host.
    ASSERT_EQ(Run({"add", "--store", "CA", pki.File("ee512.pem")}).status, 0);
    EXPECT_EQ(List("CA").at(0).at(8), "host:-");
}

// PKCS#12 files as a CA issues them, made by openssl from the test PKI: GOST (GOST 28147-89
// encryption, a GOST R 34.11-2012 MAC) and RSA (openssl's defaults).
class CertstoreImportTest : public CertstoreTest {
protected:
    const kvtest::PkiFiles& pki_ = kvtest::SharedPki();

    // FILE.p12 of the name's certificate and key with the extra certificates, under password.
    std::string Pkcs12(const std::string& name, const std::string& password,
                       const std::vector<std::string>& extra, const std::string& options = "") {
        const std::string out = root_.scratch() + "/" + name + std::to_string(serial_++) + ".p12";
        std::string chain = root_.scratch() + "/chain" + std::to_string(serial_) + ".pem";
        std::string pems;
        for (const std::string& e : extra)
            pems += ReadFile(e);
        WriteFile(chain, pems);
        std::string args = "pkcs12 -export -in " + Quote(pki_.File(name + ".pem")) + " -out " +
                           Quote(out) + " -passout " + Quote("pass:" + password) + " " + options;
        if (options.find("-nokeys") == std::string::npos)
            args += " -inkey " + Quote(pki_.File(name + ".key"));
        if (!extra.empty())
            args += " -certfile " + Quote(chain);
        std::string output;
        EXPECT_EQ(pki_.Openssl(args, &output), 0) << output;
        return out;
    }

    // An intermediate authority under the test root (basicConstraints CA:TRUE).
    std::string Intermediate() {
        const std::string s = root_.scratch();
        WriteFile(s + "/ext.cnf", "[v3]\nbasicConstraints=critical,CA:TRUE\n");
        std::string output;
        EXPECT_EQ(pki_.Openssl("req -new -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout " +
                                   Quote(s + "/int.key") + " -subj /CN=Test\\ Intermediate -out " +
                                   Quote(s + "/int.csr"),
                               &output),
                  0)
            << output;
        EXPECT_EQ(
            pki_.Openssl("x509 -req -in " + Quote(s + "/int.csr") + " -CA " +
                             Quote(pki_.File("ca.pem")) + " -CAkey " + Quote(pki_.File("ca.key")) +
                             " -set_serial 77 -days 30 " + "-extfile " + Quote(s + "/ext.cnf") +
                             " -extensions v3 -out " + Quote(s + "/int.pem"),
                         &output),
            0)
            << output;
        return s + "/int.pem";
    }

    std::string KeyFile(const std::string& container) {
        return root_.root() + "/containers/" + container + "/key.pem";
    }

    // Whether the container's key is the certificate's (openssl's public keys compared).
    bool SameKey(const std::string& certificate, const std::string& key, const std::string& pin) {
        std::string fromCert, fromKey;
        pki_.Openssl("x509 -noout -pubkey -in " + Quote(certificate), &fromCert);
        pki_.Openssl("pkey -pubout -in " + Quote(key) + " -passin " + Quote("pass:" + pin),
                     &fromKey);
        return !fromCert.empty() && fromCert == fromKey;
    }

    std::string SecretsFile(const std::string& lines) {
        const std::string path = root_.scratch() + "/in" + std::to_string(serial_++);
        WriteFile(path, lines);
        return path;
    }

    int serial_ = 0;
};

TEST_F(CertstoreImportTest, CertificateWithItsKeyAndTheAuthoritiesBesideIt) {
    const std::string intermediate = Intermediate();
    const std::string gost = Pkcs12("ee256", "пароль 1", {intermediate, pki_.File("ca.pem")},
                                    "-keypbe gost89 -certpbe gost89 -macalg md_gost12_256");
    std::string info;
    ASSERT_EQ(
        pki_.Openssl(
            "pkcs12 -info -noout -in " + Quote(gost) + " -passin " + Quote("pass:пароль 1"), &info),
        0);
    ASSERT_NE(info.find("gost89"), std::string::npos) << info;  // GOST encryption indeed

    // The GOST file, its password from standard input, no PIN: the key stays unencrypted.
    CommandResult r = Run({"import", "--password-stdin", gost}, SecretsFile("пароль 1\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("added ", 0), 0u) << r.out;
    // The root is named with its thumbprint and left untrusted; the intermediate goes to CA.
    EXPECT_NE(r.err.find("is a root authority (SHA-1 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("import with --trust-root"), std::string::npos) << r.err;
    auto rows = List();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][2], "CN=Test GOST 2012-256, O=Kelvane Test, C=RU");
    EXPECT_EQ(rows[0][8], "host:0");
    ASSERT_EQ(rows[0][7].rfind("key:", 0), 0u);
    const std::string key = KeyFile(rows[0][7].substr(4));
    EXPECT_EQ(ReadFile(key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(SameKey(pki_.File("ee256.pem"), key, ""));
    EXPECT_TRUE(List("ROOT").empty());
    auto authorities = List("CA");
    ASSERT_EQ(authorities.size(), 1u);
    EXPECT_EQ(authorities[0][2], "CN=Test Intermediate");
    EXPECT_EQ(authorities[0][7], "no key");

    // The RSA file, password and PIN on standard input, the root trusted as asked; the
    // intermediate already in CA is not added twice.
    const std::string rsa = Pkcs12("rsa", "r", {intermediate, pki_.File("ca.pem")});
    r = Run({"import", "--password-stdin", "--pin-stdin", "--trust-root", rsa},
            SecretsFile("r\n4321\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    rows = List();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][2], "CN=Test RSA, O=Kelvane Test, C=RU");
    const std::string rsaKey = KeyFile(rows[1][7].substr(4));
    EXPECT_EQ(ReadFile(rsaKey).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
    EXPECT_TRUE(SameKey(pki_.File("rsa.pem"), rsaKey, "4321"));
    EXPECT_FALSE(SameKey(pki_.File("rsa.pem"), rsaKey, "0000"));
    auto roots = List("ROOT");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0][2], "CN=Kelvane Test Root CA, O=Kelvane Test, C=RU");
    EXPECT_EQ(List("CA").size(), 1u);
    EXPECT_EQ(Containers(), 2u);

    // A file of older systems (RC2 and 3DES, a SHA-1 MAC), which OpenSSL reads through its
    // legacy provider.
    const std::string legacy = Pkcs12("ee2001", "old", {}, "-legacy");
    r = Run({"import", "--password-stdin", legacy}, SecretsFile("old\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    rows = List();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2][2], "CN=Test GOST 2001, O=Kelvane Test, C=RU");
    EXPECT_TRUE(SameKey(pki_.File("ee2001.pem"), KeyFile(rows[2][7].substr(4)), ""));
}

TEST_F(CertstoreImportTest, FailuresWriteNothing) {
    const std::string gost =
        Pkcs12("ee256", "right", {}, "-keypbe gost89 -certpbe gost89 -macalg md_gost12_256");
    const std::string noKey = Pkcs12("ee256", "right", {}, "-nokeys");
    const std::string right = SecretsFile("right\n");
    const std::string certstore = std::string(KV_BIN_DIR) + "/certstore";
    const struct Case {
        std::vector<std::string> args;
        std::string input;
        int status;
        const char* message;
    } cases[] = {
        {{"import", "--password-stdin", gost}, SecretsFile("wrong\n"), 1, "wrong password"},
        {{"import", "--password-stdin", gost}, SecretsFile("\n"), 1, "wrong password"},
        {{"import", "--password-stdin", gost}, "/dev/null", 2, "--password-stdin needs"},
        {{"import", "--password-stdin", "--pin-stdin", gost}, right, 2, "--pin-stdin needs"},
        {{"import", "--password-stdin", pki_.File("ee256.pem")}, right, 1, "not a PKCS#12 file"},
        {{"import", "--password-stdin", noKey}, right, 1, "holds no private key"},
        {{"import", "--password-stdin", root_.scratch() + "/none.p12"}, right, 1, "No such file"},
        {{"import", "--password-stdin"}, right, 2, "usage: certstore import"},
        {{"import"}, "/dev/null", 2, "usage: certstore import"},  // no password asked first
        {{"import", "--password-stdin", gost, gost}, right, 2, "usage: certstore import"},
        // No terminal to ask on (setsid leaves none) and no --password-stdin.
        {{"setsid", "-w", certstore, "import", gost}, right, 2, "on a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        CommandResult r = c.args[0] == "setsid" ? RunProgram(c.args, root_.scratch(), c.input)
                                                : Run(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.rfind("certstore: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(List().empty());
    EXPECT_TRUE(List("CA").empty());
    EXPECT_TRUE(List("ROOT").empty());
    EXPECT_EQ(Containers(), 0u);
    // The certificate already there is refused with its key, which makes no container.
    ASSERT_EQ(Run({"import", "--password-stdin", gost}, right).status, 0);
    CommandResult again = Run({"import", "--password-stdin", gost}, right);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("already in store MY"), std::string::npos) << again.err;
    EXPECT_EQ(Containers(), 1u);
}

// Asked on the terminal, the password is not echoed: the terminal shows the prompt alone.
TEST_F(CertstoreImportTest, PasswordFromTheTerminalWithoutEcho) {
    const std::string password = "Tty-Secret-9";
    const std::string file =
        Pkcs12("ee256", password, {}, "-keypbe gost89 -certpbe gost89 -macalg md_gost12_256");
    std::string certstore = std::string(KV_BIN_DIR) + "/certstore";
    std::string import = "import", path = file;
    char* argv[] = {certstore.data(), import.data(), path.data(), nullptr};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    std::string shown;
    auto readUntil = [&](const std::string& wanted) {
        char buf[256];
        while (shown.find(wanted) == std::string::npos) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                return false;
            shown.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    const bool prompted = readUntil("Password of the PKCS#12 file: ");
    if (prompted) {
        const std::string line = password + "\n";
        EXPECT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    readUntil("\x01");  // everything up to the end of output (EIO once certstore is gone)
    ::close(master);
    int status = -1;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(prompted) << shown;
    EXPECT_EQ(shown.find(password), std::string::npos) << shown;
    EXPECT_NE(shown.find("added "), std::string::npos) << shown;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
    EXPECT_EQ(List().size(), 1u);
}

// selfsign makes a GOST R 34.10-2012 256 certificate the host lists and openssl accepts as its
// own root; with a PIN its key is kept encrypted under it.
TEST_F(CertstoreImportTest, SelfSignedTestCertificates) {
    CommandResult r = Run({"selfsign"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = Run({"selfsign", "--subject", "/CN=Иван Петров/O=Org\\/Dept/C=RU", "--days=30",
             "--pin-stdin", "--trust-root"},
            SecretsFile("5678\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = List();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][2], "CN=Kelvane test certificate");
    EXPECT_EQ(rows[0][3], rows[0][2]);
    EXPECT_EQ(rows[0][8], "host:0");
    EXPECT_EQ(rows[1][2], "CN=Иван Петров, O=Org/Dept, C=RU");
    EXPECT_EQ(rows[1][8], "host:1");
    EXPECT_EQ(rows[0][4].size(), 32u);  // 16 random bytes
    EXPECT_NE(rows[0][4], rows[1][4]);
    auto roots = List("ROOT");
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0][1], rows[1][1]);

    // The certificate, as the store holds it, through openssl: GOST 2012-256 signed by itself,
    // valid for the days asked, its key the container's.
    const std::string s = root_.scratch();
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(root_.root() + "/stores/MY"))
        if (e.path().extension() == ".cer")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string pem = s + "/self" + std::to_string(i) + ".pem";
        std::string text;
        ASSERT_EQ(
            pki_.Openssl("x509 -inform DER -in " + Quote(files[i]) + " -out " + Quote(pem), &text),
            0)
            << text;
        ASSERT_EQ(pki_.Openssl("x509 -noout -text -in " + Quote(pem), &text), 0);
        EXPECT_NE(text.find("Signature Algorithm: GOST R 34.10-2012 with GOST R 34.11-2012 (256"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Digital Signature, Non Repudiation"), std::string::npos) << text;
        EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
        std::string verified;
        EXPECT_EQ(pki_.Openssl("verify -partial_chain -CAfile " + Quote(pem) + " " + Quote(pem),
                               &verified),
                  0)
            << verified;
        const std::string key = KeyFile(rows[i][7].substr(4));
        EXPECT_TRUE(SameKey(pem, key, i == 0 ? "" : "5678"));
        EXPECT_EQ(ReadFile(key).rfind(i == 0 ? "-----BEGIN PRIVATE KEY-----"
                                             : "-----BEGIN ENCRYPTED PRIVATE KEY-----",
                                      0),
                  0u);
    }
    std::string end;
    pki_.Openssl(
        "x509 -noout -checkend " + std::to_string(29 * 86400) + " -in " + Quote(s + "/self1.pem"),
        &end);
    EXPECT_NE(end.find("will not expire"), std::string::npos) << end;
    pki_.Openssl(
        "x509 -noout -checkend " + std::to_string(31 * 86400) + " -in " + Quote(s + "/self1.pem"),
        &end);
    EXPECT_NE(end.find("will expire"), std::string::npos) << end;

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"selfsign", "--subject", "CN"},
                                               {"selfsign", "--subject", "/XX=1"},
                                               {"selfsign", "--days", "0"},
                                               {"selfsign", "--days", "7x"},
                                               {"selfsign", "extra"}}) {
        CommandResult failed = Run(bad);
        EXPECT_EQ(failed.status, 2) << bad.back() << ": " << failed.err;
    }
    EXPECT_EQ(List().size(), 2u);
}

}  // namespace

// Token modules: named with certstore token, found in p11-kit's module files; certificates on
// the tokens listed in MY and left alone by remove and clear.
class CertstoreTokenTest : public CertstoreTest {
protected:
    const TestTokens& tokens_ = SharedTestTokens();
    TestTokens::Use use_{tokens_};
    ScopedEnv noSystemModules_{"KELVANE_PKCS11_CONFIG_DIRS", ""};

    size_t TokenRows() {
        size_t n = 0;
        for (const auto& row : List())
            n += row.size() > 7 && row[7].rfind("key:pkcs11:", 0) == 0;
        return n;
    }
};

TEST_F(CertstoreTokenTest, AddListAndRemoveAModule) {
    ASSERT_EQ(Run({"add", certs_.Pem("a"), certs_.Key("a")}).status, 0);
    EXPECT_EQ(Run({"token", "list"}).out, "");
    EXPECT_EQ(TokenRows(), 0u);

    CommandResult r = Run({"token", "add", tokens_.module});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "added token module " + tokens_.module + "\n");
    r = Run({"token", "add", tokens_.module});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already added"), std::string::npos) << r.err;
    EXPECT_EQ(Run({"token", "add", root_.scratch() + "/none.so"}).status, 1);
    EXPECT_EQ(Run({"token", "list"}).out, tokens_.module + "\tcertstore\n");

    auto rows = List();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0][7].rfind("key:kv-", 0), 0u);  // the file store's first
    EXPECT_NE(rows[1][7].find("token=Kelvane_Main;serial=KT-MAIN;id=%01"), std::string::npos)
        << rows[1][7];
    const size_t onTokens = TokenRows();
    EXPECT_EQ(onTokens, rows.size() - 1);

    // A token's certificate is not the store's to remove; clear leaves it too.
    r = Run({"remove", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("on a token"), std::string::npos) << r.err;
    r = Run({"clear"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "removed 1 certificate from MY\n");
    EXPECT_EQ(TokenRows(), onTokens);

    ASSERT_EQ(Run({"token", "remove", tokens_.module}).status, 0);
    EXPECT_EQ(TokenRows(), 0u);
    r = Run({"token", "remove", tokens_.module});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not added"), std::string::npos) << r.err;
}

TEST_F(CertstoreTokenTest, P11KitModulesWithoutTheTrustModuleAndBrokenOnesSkipped) {
    std::string dir = root_.scratch() + "/modules";
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/test.module", "# a comment\nmodule: " + tokens_.module + "\n");
    WriteFile(dir + "/p11-kit-trust.module", "module: p11-kit-trust.so\ntrust-policy: yes\n");
    WriteFile(dir + "/broken.module", "module: " + root_.scratch() + "/broken.so\n");
    WriteFile(root_.scratch() + "/broken.so", "not a shared object");
    WriteFile(dir + "/off.module", "module: /nowhere/off.so\ndisable: yes\n");
    ScopedEnv dirs("KELVANE_PKCS11_CONFIG_DIRS", dir);
    CommandResult r = Run({"token", "list"});
    EXPECT_EQ(r.out, root_.scratch() + "/broken.so\tp11-kit\n" + tokens_.module + "\tp11-kit\n");
    r = Run({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("broken.so"), std::string::npos) << r.err;
    EXPECT_GT(TokenRows(), 0u);
}
