// SPDX-License-Identifier: GPL-3.0-or-later
// The block a decoder writes: the structure first, then every byte it points at.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypt_der.h"
#include "platform/wincrypt.h"

namespace kv::platform::crypt {

// The flattened output: the structure first, then every byte it points at, in one block.
// The first pass (base null) only measures.
class Flat {
public:
    Flat(BYTE* base, size_t capacity) : m_base(base), m_capacity(capacity) {}
    void* Alloc(size_t size) {
        m_used = (m_used + 7) & ~static_cast<size_t>(7);
        size_t offset = m_used;
        m_used += size;
        if (m_base == nullptr || m_used > m_capacity)
            return nullptr;
        std::memset(m_base + offset, 0, size);
        return m_base + offset;
    }
    BYTE* Bytes(const BYTE* data, DWORD size) {
        if (size == 0)
            return nullptr;
        size_t offset = m_used;
        m_used += size;
        if (m_base == nullptr || m_used > m_capacity)
            return nullptr;
        std::memcpy(m_base + offset, data, size);
        return m_base + offset;
    }
    char* Text(const std::string& text) {
        auto* out = reinterpret_cast<char*>(Bytes(reinterpret_cast<const BYTE*>(text.c_str()),
                                                  static_cast<DWORD>(text.size() + 1)));
        return out;
    }
    size_t Used() const { return m_used; }

private:
    BYTE* m_base;
    size_t m_capacity;
    size_t m_used = 0;
};

inline void PutBlob(Flat& flat, CRYPT_DATA_BLOB* blob, const BYTE* data, DWORD size) {
    BYTE* copy = flat.Bytes(data, size);
    if (blob != nullptr) {
        blob->cbData = size;
        blob->pbData = copy;
    }
}

// Integers of CryptoAPI blobs are little-endian.
inline void PutReversed(Flat& flat, CRYPT_INTEGER_BLOB* blob, const Der& integer) {
    std::vector<BYTE> reversed(integer.content, integer.content + integer.length);
    std::reverse(reversed.begin(), reversed.end());
    PutBlob(flat, blob, reversed.data(), static_cast<DWORD>(reversed.size()));
}

// The whole encoding of each element as an array of blobs (room for one when there are none);
// null for no elements, and while measuring.
inline CRYPT_DER_BLOB* PutWholes(Flat& flat, const std::vector<Der>& items) {
    auto* blobs = static_cast<CRYPT_DER_BLOB*>(
        flat.Alloc(sizeof(CRYPT_DER_BLOB) * std::max<size_t>(items.size(), 1)));
    for (size_t i = 0; i < items.size(); ++i) {
        PutBlob(flat, blobs != nullptr ? &blobs[i] : nullptr, items[i].start, items[i].size);
    }
    return items.empty() ? nullptr : blobs;
}

}  // namespace kv::platform::crypt
