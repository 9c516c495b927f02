// SPDX-License-Identifier: GPL-3.0-or-later
// Commands run from tests: through the shell with test-made arguments, or by argument vector
// with their output captured.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

// The text single-quoted for the shell.
std::string Quote(const std::string& text);

// Runs a command line through the shell; answers its exit status (-1 when it did not exit),
// its standard output in *out.
int RunCommand(const std::string& command, std::string* out = nullptr);

// The same with standard error joined to the output.
int RunJoined(const std::string& command, std::string* output = nullptr);

struct CommandResult {
    int status = -1;
    std::string out, err;
};

// Runs args[0] from $PATH (or a path) with the arguments, standard input read from the file
// input, output captured through files in scratch. openssl gets a configuration of the test's
// own in scratch, whatever OPENSSL_CONF the caller has.
CommandResult RunProgram(const std::vector<std::string>& args, const std::string& scratch,
                         const std::string& input = "/dev/null");

}  // namespace kvtest
