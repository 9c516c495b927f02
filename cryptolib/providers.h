// SPDX-License-Identifier: GPL-3.0-or-later
// The providers the library implements: one per GOST key family.
#pragma once

#include <string>

#include "cryptolib/ossl.h"

namespace kvcrypto {

struct Provider {
    DWORD id;          // the CryptoAPI provider type
    const char* name;  // UTF-8
    KeyKind kind;
    int signType;  // as GetSignTypeByCert reports it, less one
};

const Provider* ProviderById(DWORD id);
// Exact match of the name; the empty name selects the default provider (GOST R 34.10-2012 256).
const Provider* ProviderByName(const std::string& name);
int SignTypeOf(KeyKind kind);

constexpr DWORD kNteProvTypeNotDef = 0x80090017;

}  // namespace kvcrypto
