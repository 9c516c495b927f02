// SPDX-License-Identifier: GPL-3.0-or-later
// The decoders' view of DER: elements by pointer into the encoding, failures as the
// CRYPT_E_ASN1_* codes CryptoAPI gives.
#pragma once

#include <string>
#include <vector>

#include "platform/crypt_decode.h"
#include "platform/der_reader.h"
#include "platform/win_types.h"

namespace kv::platform::crypt {

// One DER element inside a buffer.
using Der = der::Element;

// Reads the element at p (bounded by end) and advances p past it; CRYPT_E_ASN1_* on failure.
inline DWORD ReadElement(const BYTE*& p, const BYTE* end, Der& out) {
    if (p >= end)
        return CRYPT_E_ASN1_EOD;
    der::Frame frame;
    switch (der::ReadFrame(p, static_cast<size_t>(end - p), frame)) {
        case der::Status::Ok:
            break;
        case der::Status::HighTag:
            return CRYPT_E_ASN1_BADTAG;
        case der::Status::Indefinite:
            return CRYPT_E_ASN1_CORRUPT;  // not DER
        case der::Status::TooLong:
            return CRYPT_E_ASN1_LARGE;
        case der::Status::End:
        default:
            return CRYPT_E_ASN1_EOD;
    }
    out.tag = frame.tag;
    out.start = p;
    out.content = p + frame.header;
    out.length = frame.length;
    out.size = frame.size();
    p += frame.size();
    return 0;
}

// The one element that must fill the buffer exactly.
inline DWORD ReadOnly(const BYTE* data, DWORD size, Der& out) {
    const BYTE* p = data;
    const BYTE* end = data + size;
    DWORD code = ReadElement(p, end, out);
    if (code != 0)
        return code;
    return p == end ? 0 : CRYPT_E_ASN1_CORRUPT;
}

inline DWORD ReadChildren(const Der& parent, std::vector<Der>& children) {
    const BYTE* p = parent.content;
    const BYTE* end = parent.content + parent.length;
    while (p < end) {
        Der child;
        DWORD code = ReadElement(p, end, child);
        if (code != 0)
            return code;
        children.push_back(child);
    }
    return 0;
}

inline DWORD Expect(const Der& element, BYTE tag) {
    return element.tag == tag ? 0 : CRYPT_E_ASN1_BADTAG;
}

// Dotted text of an OBJECT IDENTIFIER element; false for another tag or malformed content.
inline bool OidText(const Der& oid, std::string& text) {
    return oid.tag == 0x06 && der::OidText(oid.content, oid.length, text);
}

}  // namespace kv::platform::crypt
