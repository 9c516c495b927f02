// Helpers for the platform layer's tests (and the certstore tool's): a fresh state root per
// test, commands started by argument vector, and certificates made with the openssl command.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace kv::platform::testing {

inline std::string MakeTempDir(const char* prefix = "kvps") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    char* made = ::mkdtemp(pattern.data());
    return made != nullptr ? std::string(made) : std::string();
}

// Points $KELVANE_HOME at a new empty folder for the object's lifetime.
class FreshStateRoot {
public:
    FreshStateRoot() : dir_(MakeTempDir()), root_(dir_ + "/home") {
        const char* old = std::getenv("KELVANE_HOME");
        if (old != nullptr)
            old_ = old, hadOld_ = true;
        ::setenv("KELVANE_HOME", root_.c_str(), 1);
    }
    ~FreshStateRoot() {
        if (hadOld_)
            ::setenv("KELVANE_HOME", old_.c_str(), 1);
        else
            ::unsetenv("KELVANE_HOME");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    FreshStateRoot(const FreshStateRoot&) = delete;
    FreshStateRoot& operator=(const FreshStateRoot&) = delete;
    const std::string& root() const { return root_; }    // $KELVANE_HOME (not made yet)
    const std::string& scratch() const { return dir_; }  // a folder for the test's own files

private:
    std::string dir_, root_, old_;
    bool hadOld_ = false;
};

struct CommandResult {
    int status = -1;
    std::string out, err;
};

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Runs argv[0] from $PATH (or a path) with the arguments, standard input read from the file
// input; output captured through files.
inline CommandResult RunCommand(const std::vector<std::string>& args, const std::string& scratch,
                                const std::string& input = "/dev/null") {
    CommandResult r;
    std::string outPath = scratch + "/.cmd.out", errPath = scratch + "/.cmd.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // openssl gets a configuration of the test's own, whatever OPENSSL_CONF the caller has:
    // one that loads only an engine has no sections for certificate extensions.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("OPENSSL_CONF=", 0) != 0)
            vars.push_back(*e);
    if (!args.empty() && args[0] == "openssl") {
        std::string conf = scratch + "/.openssl.cnf";
        std::ofstream(conf) << "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\n"
                               "string_mask = utf8only\n[dn]\n[v3_ca]\n"
                               "subjectKeyIdentifier = hash\n"
                               "authorityKeyIdentifier = keyid:always,issuer\n"
                               "basicConstraints = critical,CA:true\n";
        vars.push_back("OPENSSL_CONF=" + conf);
    } else if (const char* own = std::getenv("OPENSSL_CONF")) {
        vars.push_back(std::string("OPENSSL_CONF=") + own);
    }
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = Slurp(outPath);
    r.err = Slurp(errPath);
    return r;
}

// An OpenSSL config that loads the GOST engine, for openssl commands making GOST material.
inline std::string GostConfig(const std::string& dir) {
    std::string path = dir + "/gost.cnf";
    WriteText(path,
              "openssl_conf = openssl_init\n[openssl_init]\nengines = engines\n"
              "[engines]\ngost = gost_section\n[gost_section]\n"
              "dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so\n"
              "default_algorithms = ALL\n"
              "[req]\ndistinguished_name = dn\n[dn]\n");
    return path;
}

// A self-signed certificate and its key (PEM files in dir, named name.crt / name.key).
// keyArgs: e.g. {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"}.
inline bool MakeSelfSigned(const std::string& dir, const std::string& name,
                           const std::string& subject, const std::vector<std::string>& extra = {}) {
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
    return RunCommand(args, dir).status == 0;
}

}  // namespace kv::platform::testing
