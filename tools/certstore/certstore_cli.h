// SPDX-License-Identifier: GPL-3.0-or-later
// The certstore command: adds certificates (with or without their PKCS#8 keys) to the platform
// layer's stores, lists, removes and clears them.
//   certstore add [--store NAME] [--pin-stdin | --pin-prompt] CERT [KEY]
//     the key's PIN from the first line of standard input, or asked on the terminal without
//     echo; the old --pin PIN still works, with a warning, since every local user can read a
//     command line.
//   certstore import [--store NAME] [--password-stdin] [--trust-root] [--pin-stdin | --pin-prompt]
//                    FILE.p12
//     the PKCS#12 file's password asked on the terminal, or the first line of standard input
//     (the PIN then the next); its authorities into CA, its root into ROOT only when asked.
//   certstore selfsign [--store NAME] [--subject NAME] [--days N] [--trust-root] [--pin-...]
//     a GOST R 34.10-2012 256 key and a self-signed test certificate.
//   certstore list [--store NAME]
//   certstore remove [--store NAME] INDEX|THUMBPRINT
//   certstore clear [--store NAME]
//   certstore --help | --version     (on out, status 0)
// Exit status 0 on success; 1 for a failure, 2 for bad arguments, each with one line on err.
// add warns on err (status 0) when the certificate is not valid now: the host does not list it.
#pragma once

#include <istream>
#include <ostream>

namespace kv::certstore {

// Reads a PIN given with --pin-stdin from in; the first form reads standard input.
int Run(int argc, char** argv, std::ostream& out, std::ostream& err);
int Run(int argc, char** argv, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace kv::certstore
