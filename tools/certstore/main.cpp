// SPDX-License-Identifier: GPL-3.0-or-later
#include <iostream>

#include "tools/certstore/certstore_cli.h"

int main(int argc, char** argv) {
    // The certstore command's result becomes the process exit status.
    return kv::certstore::Run(argc, argv, std::cout, std::cerr);
}
