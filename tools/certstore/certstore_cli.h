// The certstore command: adds certificates (with or without their PKCS#8 keys) to the platform
// layer's stores, lists, removes and clears them.
//   certstore add [--store NAME] [--pin PIN] CERT [KEY]
//   certstore list [--store NAME]
//   certstore remove [--store NAME] INDEX|THUMBPRINT
//   certstore clear [--store NAME]
//   certstore --help | --version     (on out, status 0)
// Exit status 0 on success; 1 for a failure, 2 for bad arguments, each with one line on err.
// add warns on err (status 0) when the certificate is not valid now: the host does not list it.
#pragma once

#include <ostream>

namespace kv::certstore {

int Run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace kv::certstore
