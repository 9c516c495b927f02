// SPDX-License-Identifier: GPL-3.0-or-later
// Key containers on USB tokens and smart cards, reached through their PKCS#11 modules.
//
// Modules are found as p11-kit registers them (the "module:" line of the *.module files in
// /usr/share/p11-kit/modules, /etc/pkcs11/modules and ~/.config/pkcs11/modules, the user's
// winning for the same file name; p11-kit's own trust module is passed over) and those the
// user names with `certstore token add` (tokens/modules under the state root, one path a line).
// KELVANE_PKCS11_CONFIG_DIRS (folders separated by ':') replaces the three p11-kit folders;
// the tests point it at their own folders.
//
// A certificate on a token whose private key is on the same token (the same CKA_ID) is one
// container, named by a PKCS#11 URI (RFC 7512):
//   pkcs11:token=LABEL;serial=SERIAL;id=%01?module-path=/path/to/module.so
// Modules are loaded on first use and stay loaded for the life of the process; one that fails
// to load or to initialise is named in the log (standard error) once and skipped.
#pragma once

#include <string>
#include <vector>

#include "platform/wincrypt.h"

namespace kv::platform {

// Codes the token calls answer besides 0 (the CryptoAPI values of the smart-card errors).
constexpr DWORD kTokenRemoved = 0x80100069;       // SCARD_W_REMOVED_CARD
constexpr DWORD kTokenWrongPin = 0x8010006B;      // SCARD_W_WRONG_CHV
constexpr DWORD kTokenPinLocked = 0x8010006C;     // SCARD_W_CHV_BLOCKED
constexpr DWORD kTokenNoKey = 0x8009000D;         // NTE_NO_KEY
constexpr DWORD kTokenBadAlgorithm = 0x80090008;  // NTE_BAD_ALGID
constexpr DWORD kTokenFailure = 0x80090020;       // NTE_FAIL

// The modules a process looks at, in order: p11-kit's (by file name), then the user's.
KV_PLATFORM_API std::vector<std::string> TokenModulePaths();
// The modules added with `certstore token add`, in the order they were added.
KV_PLATFORM_API std::vector<std::string> AddedTokenModules();
// ERROR_ALREADY_EXISTS when the path is listed, ERROR_FILE_NOT_FOUND when no file is there,
// ERROR_INVALID_PARAMETER for a path that is not absolute.
KV_PLATFORM_API DWORD AddTokenModule(const std::string& path);
// ERROR_FILE_NOT_FOUND when the path is not listed.
KV_PLATFORM_API DWORD RemoveTokenModule(const std::string& path);

struct TokenCertificate {
    std::vector<BYTE> der;
    std::string container;  // the PKCS#11 URI
    std::string token;      // the token's label
    std::string module;     // the module's path
};

// Every certificate with its private key on a token present now, in a stable order (module,
// slot, objects as the token lists them). A token that asks for the PIN before it shows its
// private keys counts a certificate with a CKA_ID as paired; signing checks the key.
// absent (when given) gets those listed earlier in this process whose token is gone now.
KV_PLATFORM_API std::vector<TokenCertificate> ListTokenCertificates(
    std::vector<TokenCertificate>* absent = nullptr);

// A container on a token as its PKCS#11 URI names it (see above).
struct TokenUri {
    std::string module, token, serial;
    std::vector<BYTE> id;
    bool operator==(const TokenUri& o) const {
        return module == o.module && token == o.token && serial == o.serial && id == o.id;
    }
};

// False unless name is a pkcs11: URI with an id and an absolute module-path, every %XX of it
// two hex digits. Attributes it does not know are passed over.
KV_PLATFORM_API bool ParseTokenUri(const std::string& name, TokenUri& uri);
KV_PLATFORM_API std::string TokenUriText(const TokenUri& uri);

KV_PLATFORM_API bool IsTokenContainer(const std::string& name);
// The container of a certificate (DER) listed from a token now; ERROR_FILE_NOT_FOUND when none.
KV_PLATFORM_API DWORD FindTokenContainer(const BYTE* der, size_t size, std::string& container);

struct TokenKeyFacts {
    unsigned long keyType = 0;              // CKK_*
    std::vector<unsigned long> mechanisms;  // what the token offers
    bool pinPad = false;                    // CKF_PROTECTED_AUTHENTICATION_PATH
    std::string token;
};

// What a container's token offers; kTokenRemoved when it is not in its slot.
KV_PLATFORM_API DWORD GetTokenKeyFacts(const std::string& container, TokenKeyFacts& facts);

// After a wrong PIN: what the token said about the tries left.
enum class PinTries { Unknown, Low, FinalTry };

// Logs in with the PIN (none for a PIN pad), signs input with the mechanism and logs out.
// A locked PIN answers kTokenPinLocked without trying; a key marked CKA_ALWAYS_AUTHENTICATE
// is given the PIN again for the signature.
KV_PLATFORM_API DWORD TokenSign(const std::string& container, unsigned long mechanism,
                                const BYTE* input, size_t size, const std::string& pin,
                                std::vector<BYTE>& signature, PinTries* tries = nullptr);

}  // namespace kv::platform
