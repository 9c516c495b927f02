// SPDX-License-Identifier: GPL-3.0-or-later
// Providers: the list, the choice dialog, names by id, and the GOST check.
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "cryptolib/crypto_api.h"
#include "cryptolib/providers.h"
#include "platform/state_root.h"

namespace kvcrypto {
namespace {

// Order matters here: ProviderByName returns the second entry for an empty name, and SignTypeOf
// and GetProviders walk the table from top to bottom, so the first row with a matching kind wins.
constexpr Provider kProviders[] = {
    {75, "Kelvane GOST R 34.10-2001 CSP", KeyKind::Gost2001, KV_SIGNTYPE_GOST2001},
    {80, "Kelvane GOST R 34.10-2012 (256) CSP", KeyKind::Gost2012_256, KV_SIGNTYPE_GOST2012_256},
    {81, "Kelvane GOST R 34.10-2012 (512) CSP", KeyKind::Gost2012_512, KV_SIGNTYPE_GOST2012_512},
};

// A new[] copy of a wide text, released by the caller with delete[].
DWORD HandOut(const std::wstring& text, LPWSTR* out, DWORD* length) {
    // The nothrow form turns an allocation failure into ERROR_NOT_ENOUGH_MEMORY and leaves *out
    // and *length untouched; the exported callers have already set them to null and zero.
    auto* copy = new (std::nothrow) wchar_t[text.size() + 1];
    if (!copy) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::copy(text.begin(), text.end(), copy);
    copy[text.size()] = 0;
    *out = copy;
    *length = static_cast<DWORD>(text.size());
    return 0;
}

}  // namespace

const Provider* ProviderById(DWORD id) {
    for (const Provider& p : kProviders) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

const Provider* ProviderByName(const std::string& name) {
    if (name.empty()) {
        // Index 1 is the 2012 (256) row, the default the header names.
        return &kProviders[1];
    }
    for (const Provider& p : kProviders) {
        if (name == p.name) {
            return &p;
        }
    }
    return nullptr;
}

int SignTypeOf(KeyKind kind) {
    for (const Provider& p : kProviders) {
        if (p.kind == kind) {
            return p.signType;
        }
    }
    // Only kinds with no table row get here: Rsa maps to KV_SIGNTYPE_RSA, and any other kind maps
    // to -1.
    return kind == KeyKind::Rsa ? KV_SIGNTYPE_RSA : -1;
}

}  // namespace kvcrypto

using namespace kvcrypto;

KV_EXPORT DWORD GetProviders(LPWSTR* pwszText, DWORD* pcchText) {
    if (!pwszText || !pcchText) {
        return ERROR_INVALID_PARAMETER;
    }
    *pwszText = nullptr;
    *pcchText = 0;
    // Records are joined by a bare '\n' with none after the last one, so with three rows the text
    // is "75|…|type\n80|…|type\n81|…|type".
    std::string text;
    for (const Provider& p : kProviders) {
        if (!text.empty()) {
            text += '\n';
        }
        text += std::to_string(p.id) + "|" + p.name + "|" + std::to_string(p.signType);
    }
    return HandOut(kv::platform::Utf8ToUtf16(text), pwszText, pcchText);
}

KV_EXPORT DWORD GetNameByID(DWORD dwProviderId, LPWSTR* pwszName, DWORD* pcchName) {
    if (!pwszName || !pcchName) {
        return ERROR_INVALID_PARAMETER;
    }
    *pwszName = nullptr;
    *pcchName = 0;
    const Provider* p = ProviderById(dwProviderId);
    if (!p) {
        return kNteProvTypeNotDef;
    }
    return HandOut(kv::platform::Utf8ToUtf16(p->name), pwszName, pcchName);
}

KV_EXPORT DWORD HaveValidGostCrypto(void) {
    // The engine must load and both the 2012-256 and 94 digests must resolve; only then is a key
    // context for the 2012-256 algorithm tried.
    if (!EnsureGost() || !GostDigest(NID_id_GostR3411_2012_256) ||
        !GostDigest(NID_id_GostR3411_94)) {
        return 0;
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr));
    // Creating the context can leave entries on OpenSSL's error queue whether or not it succeeds;
    // clearing them means a later call that reads the queue does not pick them up.
    ERR_clear_error();
    return ctx ? 1 : 0;
}
