// SPDX-License-Identifier: GPL-3.0-or-later
// The algorithm of a certificate's public key, read without OpenSSL's decoders: taking a
// certificate apart with d2i_X509 starts OpenSSL's providers and key decoders, which a process
// that only lists its certificates never needs.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_types.h"

namespace kvcrypto {

// The dotted identifier of the SubjectPublicKeyInfo algorithm when the bytes are one plain DER
// certificate of the shapes d2i_X509 is known to accept (names of the common string types with
// text that converts, minimal integers, algorithm parameters absent, NULL, an identifier or a
// sequence); false for anything else, which the caller then hands to d2i_X509.
bool PlainCertificateKeyOid(const BYTE* der, size_t size, std::string& oid);

}  // namespace kvcrypto
