// SPDX-License-Identifier: GPL-3.0-or-later
// A signature as a page sends it, checked by the own CMS verifier with crypto.so loaded (from
// beside this program, as Tarvel loads it): unsigned attributes are outside what the signature
// covers, so mutated time stamps, revocation references and values, certificate values and
// CAdES-C stamps of a valid signature reach their readers. The first byte picks the external
// content: none, the rest's first half as data, or as a hash. The state root is a fresh folder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fresh_state.h"
#include "platform/memory.h"
#include "signing/cms_verifier.h"
#include "signing/crypto_dll.h"
#include "signing/velloc_impl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvtest::StartService("kv-cms-verify-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    const uint8_t mode = data[0] % 3;
    std::vector<BYTE> signature(data + 1, data + size);
    std::vector<BYTE> external;
    if (mode != 0) {
        const size_t half = signature.size() / 2;
        external.assign(signature.begin(), signature.begin() + half);
        signature.erase(signature.begin(), signature.begin() + half);
    }
    CRYPT_DATA_BLOB signatureBlob{static_cast<DWORD>(signature.size()),
                                  signature.empty() ? nullptr : signature.data()};
    CRYPT_DATA_BLOB externalBlob{static_cast<DWORD>(external.size()),
                                 external.empty() ? nullptr : external.data()};
    BYTE verified = 0;
    CRYPT_DATA_BLOB content{};
    DWORD error = 0;
    const bool ok = VerifyCmsSignature(&kvtest::TheService().impl, &signatureBlob,
                                       mode != 0 ? &externalBlob : nullptr, &verified, &content,
                                       &error, mode == 2);
    if (ok != (verified == 1))
        __builtin_trap();
    if (!ok && content.pbData != nullptr)
        __builtin_trap();  // a failed check hands out nothing
    LocalFree(content.pbData);
    return 0;
}
