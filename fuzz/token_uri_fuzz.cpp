// SPDX-License-Identifier: GPL-3.0-or-later
// The PKCS#11 URI of a token's key container (the certificate store's files keep it, so
// it is outside input): any text is parsed without fault, and what parses is written back and
// read again as the same container.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/tokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    kv::platform::TokenUri uri;
    if (!kv::platform::ParseTokenUri(text, uri))
        return 0;
    const std::string written = kv::platform::TokenUriText(uri);
    kv::platform::TokenUri again;
    if (!kv::platform::ParseTokenUri(written, again) || !(again == uri) ||
        kv::platform::TokenUriText(again) != written)
        abort();
    return 0;
}
