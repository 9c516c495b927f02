// SPDX-License-Identifier: GPL-3.0-or-later
// Internals shared by the certificate files of the layer: the data behind a CERT_CONTEXT.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/wincrypt.h"

namespace kv::platform {

struct StoreImpl;

// The link to a key container (CERT_KEY_PROV_INFO_PROP_ID).
struct KeyLink {
    bool present = false;
    std::wstring container;
    std::wstring provider;
    DWORD provType = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
};

struct CertData {
    std::vector<BYTE> encoded;
    CERT_INFO info{};
    std::vector<BYTE> serial;  // little-endian copy
    size_t spkiOffset = 0;     // the SubjectPublicKeyInfo element within encoded
    size_t spkiSize = 0;
    std::deque<std::string> oids;
    std::vector<CERT_EXTENSION> extensions;
    std::atomic<long> refs{1};
    std::shared_ptr<StoreImpl> store;  // null for a free-standing context
    unsigned long long seq = 0;        // position in the store
    bool onToken = false;              // listed from a token, not from the store's folder
    bool tokenAbsent = false;          // its token was taken out: found, but not enumerated
    std::mutex propMutex;
    KeyLink keyLink;
};

// Standard layout, so that a PCCERT_CONTEXT converts back to its holder.
struct ContextImpl {
    CERT_CONTEXT ctx;
    CertData* data;
};

inline ContextImpl* ImplOf(PCCERT_CONTEXT context) {
    return reinterpret_cast<ContextImpl*>(const_cast<CERT_CONTEXT*>(context));
}

// Parses a DER certificate into new data; 0 or the CryptoAPI error.
DWORD ParseCertificate(const BYTE* der, size_t size, std::unique_ptr<CertData>& out);
// A new context over parsed data (refs 1).
ContextImpl* NewContext(std::unique_ptr<CertData> data);
void Sha1(const BYTE* data, size_t size, BYTE out[20]);
// Writes the properties of a store context through to its folder; 0 or the error.
DWORD PersistProperties(ContextImpl* impl);

}  // namespace kv::platform
