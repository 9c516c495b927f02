// SPDX-License-Identifier: GPL-3.0-or-later
// The structure decoders behind CryptDecodeObject, one per structure type.
#pragma once

#include "platform/crypt_der.h"
#include "platform/crypt_flat.h"
#include "platform/last_error.h"

namespace kv::platform::crypt {

// A decoder parses the encoding and writes the structure into the flat block (or measures it).
using Decoder = DWORD (*)(const Der& top, Flat& flat);

// The decoder of a structure type, or null for a type not decoded here.
Decoder FindDecoder(LPCSTR type);

DWORD DecodeSignerInfo(const Der& top, Flat& flat);

// The exports' failure: the code as the last error, and FALSE.
inline bool Fail(DWORD code) {
    SetLastError(code);
    return false;
}

}  // namespace kv::platform::crypt
