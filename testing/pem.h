// SPDX-License-Identifier: GPL-3.0-or-later
// Certificates read from PEM files with OpenSSL, for tests and benchmarks that hand DER to the
// system.
#pragma once

#include <string>

#include "testing/der_builder.h"

namespace kvtest {

// The DER of the first certificate in a PEM file; empty when there is none.
DerBytes CertificateDerOfPem(const std::string& path);

}  // namespace kvtest
