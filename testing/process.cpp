// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "testing/files.h"

// The environment of this process, copied below into the child's.
extern char** environ;

namespace kvtest {

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    // Each single quote ends the quoting, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int RunCommand(const std::string& command, std::string* out) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[65536];
    size_t n;
    // The pipe is read to its end before pclose waits, so a large output cannot stall the child on
    // a full pipe.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (out != nullptr)
        *out = text;
    // A command killed by a signal answers -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunJoined(const std::string& command, std::string* output) {
    return RunCommand(command + " 2>&1", output);
}

CommandResult RunProgram(const std::vector<std::string>& args, const std::string& scratch,
                         const std::string& input) {
    CommandResult r;
    // The names are fixed, so each call in the same scratch folder truncates the previous call's
    // captures.
    std::string outPath = scratch + "/.cmd.out", errPath = scratch + "/.cmd.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Input is /dev/null by default, so the child never reads the test's own standard input.
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The copy gives the mutable char buffers that posix_spawnp's argv needs.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // A configuration that loads only an engine has no sections for certificate extensions.
    std::vector<std::string> vars;
    // Every OPENSSL_CONF is dropped here, and at most one is added back below.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("OPENSSL_CONF=", 0) != 0)
            vars.push_back(*e);
    // Only an exact "openssl" matches; a full path to it keeps the caller's configuration.
    if (!args.empty() && args[0] == "openssl") {
        std::string conf = scratch + "/.openssl.cnf";
        std::ofstream(conf) << "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\n"
                               "string_mask = utf8only\n[dn]\n[v3_ca]\n"
                               "subjectKeyIdentifier = hash\n"
                               "authorityKeyIdentifier = keyid:always,issuer\n"
                               "basicConstraints = critical,CA:true\n";
        vars.push_back("OPENSSL_CONF=" + conf);
    } else if (const char* own = std::getenv("OPENSSL_CONF")) {
        // For other programs the caller's own value passes through unchanged.
        vars.push_back(std::string("OPENSSL_CONF=") + own);
    }
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // When spawning fails, status keeps its default of -1.
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // The files are read only after waitpid, so the child has finished writing both.
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

}  // namespace kvtest
