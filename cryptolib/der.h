// SPDX-License-Identifier: GPL-3.0-or-later
// A minimal DER writer and reader for the structures OpenSSL has no type for (CAdES
// references and values, SubjectPublicKeyInfo from raw key bytes).
#pragma once

#include <optional>
#include <string>

#include "cryptolib/ossl.h"

namespace kvcrypto::der {

Bytes Tlv(BYTE tag, const Bytes& content);
Bytes Seq(std::initializer_list<Bytes> parts);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Oid(const char* dotted);
Bytes Octets(const Bytes& content);
Bytes Octets(const BYTE* data, size_t size);

// One element at data[pos]: its tag, and where its content and the whole element lie.
struct Element {
    BYTE tag = 0;
    size_t start = 0;    // the tag's offset
    size_t content = 0;  // the content's offset
    size_t length = 0;   // the content's length
    size_t end() const { return content + length; }
    Bytes whole(const Bytes& data) const {
        return Bytes(data.begin() + start, data.begin() + end());
    }
    Bytes body(const Bytes& data) const {
        return Bytes(data.begin() + content, data.begin() + end());
    }
};
// Reads one element within [pos, limit); nullopt when it is malformed or runs past limit.
std::optional<Element> Read(const Bytes& data, size_t pos, size_t limit);
// The children of a constructed element.
std::optional<std::vector<Element>> Children(const Bytes& data, const Element& parent);

}  // namespace kvcrypto::der
