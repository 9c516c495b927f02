// A strict reader of DER elements for the certificate code: definite lengths only, single-byte
// tags, every length checked against what is left.
#pragma once

#include <cstddef>
#include <string>

#include "platform/win_types.h"

namespace kv::platform::der {

struct Element {
    BYTE tag = 0;
    const BYTE* start = nullptr;  // the tag byte
    size_t size = 0;              // header and content
    const BYTE* content = nullptr;
    size_t length = 0;
};

// Reads one element at data[pos]; on success advances pos past it.
inline bool Read(const BYTE* data, size_t size, size_t& pos, Element& out) {
    if (data == nullptr || pos >= size || size - pos < 2)
        return false;
    size_t p = pos;
    BYTE tag = data[p++];
    if ((tag & 0x1F) == 0x1F)
        return false;  // high tag numbers do not occur here
    BYTE first = data[p++];
    size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        size_t count = first & 0x7F;
        if (count == 0 || count > 4 || size - p < count)
            return false;  // indefinite or huge
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | data[p++];
        if (length < 0x80)
            return false;  // not the shortest form
    }
    if (length > size - p)
        return false;
    out.tag = tag;
    out.start = data + pos;
    out.content = data + p;
    out.length = length;
    out.size = (p - pos) + length;
    pos = p + length;
    return true;
}

// The dotted text of an OBJECT IDENTIFIER's content; false for a malformed one.
inline bool OidText(const BYTE* content, size_t length, std::string& out) {
    out.clear();
    if (length == 0 || length > 256)
        return false;
    unsigned long long value = 0;
    bool firstArc = true;
    size_t digits = 0;
    for (size_t i = 0; i < length; ++i) {
        BYTE b = content[i];
        if (digits == 0 && b == 0x80)
            return false;  // leading zero group
        if (value > (~0ull >> 7))
            return false;
        value = (value << 7) | (b & 0x7F);
        ++digits;
        if (b & 0x80) {
            if (i + 1 == length)
                return false;
            continue;
        }
        if (firstArc) {
            unsigned long long top = value < 40 ? 0 : value < 80 ? 1 : 2;
            out += std::to_string(top) + "." + std::to_string(value - top * 40);
            firstArc = false;
        } else {
            out += "." + std::to_string(value);
        }
        value = 0;
        digits = 0;
    }
    return true;
}

}  // namespace kv::platform::der
