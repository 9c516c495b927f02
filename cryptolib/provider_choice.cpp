// SPDX-License-Identifier: GPL-3.0-or-later
// The provider choice dialog.
#include "cryptolib/crypto_api.h"
#include "cryptolib/providers.h"
#include "platform/dialogs.h"
#include "platform/state_root.h"

using namespace kvcrypto;

// Ids with no table entry are skipped, so a row index need not match a position in pdwProviderIds:
// with ids {1, 80} the only row is the 2012 (256) name.
KV_EXPORT DWORD ChooseProvider(const DWORD* pdwProviderIds, DWORD dwCount, LPWSTR wszName,
                               DWORD* pcchName) {
    if (!pdwProviderIds || dwCount == 0 || !wszName || !pcchName) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<std::wstring> rows;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (const Provider* p = ProviderById(pdwProviderIds[i])) {
            rows.push_back(kv::platform::Utf8ToUtf16(p->name));
        }
    }
    if (rows.empty()) {
        return kNteProvTypeNotDef;
    }
    size_t chosen = 0;
    DWORD rc =
        kv::platform::ChooseFromList(kv::platform::Utf8ToUtf16("Выбор криптопровайдера"),
                                     kv::platform::Utf8ToUtf16("Криптопровайдер"), rows, chosen);
    if (rc != 0) {
        return rc;
    }
    // An index past the rows counts as no choice, so the caller gets ERROR_CANCELLED instead of a
    // read past the vector.
    if (chosen >= rows.size()) {
        return ERROR_CANCELLED;
    }
    // With *pcchName = 4 and the 35-character "Kelvane GOST R 34.10-2012 (256) CSP", 35 is written
    // back, so the caller can call again with a buffer of 36.
    const std::wstring& name = rows[chosen];
    // The capacity counts characters; the buffer holds one more for the terminator.
    if (name.size() > *pcchName) {
        *pcchName = static_cast<DWORD>(name.size());
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::copy(name.begin(), name.end(), wszName);
    wszName[name.size()] = 0;
    *pcchName = static_cast<DWORD>(name.size());
    return 0;
}
