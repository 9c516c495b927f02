// SPDX-License-Identifier: GPL-3.0-or-later
// Keys on PKCS#11 tokens as OpenSSL keys (token_keys.cpp).
#pragma once

#include <string>

#include "cryptolib/ossl.h"
#include "platform/tokens.h"

namespace kvcrypto {

// The key of a certificate whose container is on a token: signing with it goes to the token
// (logged in with the PIN of SetPINCode); kSmartCardRemoved-style codes when it is not there.
DWORD LoadTokenKey(PCCERT_CONTEXT cert, const std::string& container, PkeyPtr& key);
// What the token answered when a signature with the key failed; otherwise when it did not
// fail on the token (or the key is no token's).
DWORD TokenKeyFailure(const EVP_PKEY* key, DWORD otherwise);
// The container of a token key; null for other keys.
const std::string* TokenContainerOf(const EVP_PKEY* key);
// For a token key whose token signs only with the combined mechanisms (hash and signature in
// one): the token's signature of the data; 0 with signature left empty when the key is no
// such key, and the caller signs the hash as usual.
DWORD SignDataOnToken(EVP_PKEY* key, const BYTE* data, size_t size, Bytes& signature);
// What the token said about the tries left at the last wrong PIN.
kv::platform::PinTries LastWrongPinTries();

}  // namespace kvcrypto
