// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/der_builder.h"

namespace kvtest {

// Builds DER encodings byte by byte. Tlv writes the tag, then the length in its shortest definite
// form, then the content. Lengths below 0x80 take one byte; longer ones take 0x80 plus the number
// of big-endian length bytes, so 300 content bytes get 82 01 2C. OidDer, Atv, Rdn and Name nest
// Tlv calls into SEQUENCE { SET { SEQUENCE { OID, value } } }. Cat and Concat join pieces that are
// already encoded.
DerBytes Tlv(std::uint8_t tag, const DerBytes& content) {
    DerBytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        DerBytes length;
        for (size_t rest = n; rest > 0; rest >>= 8)
            length.insert(length.begin(), static_cast<std::uint8_t>(rest & 0xFF));
        out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
        out.insert(out.end(), length.begin(), length.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

DerBytes Cat(std::initializer_list<DerBytes> parts) {
    DerBytes out;
    for (const DerBytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

DerBytes Concat(const std::vector<DerBytes>& parts) {
    DerBytes out;
    for (const DerBytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

DerBytes BytesOf(const std::string& text) {
    return DerBytes(text.begin(), text.end());
}

// Reads two digits at a time with std::stoul, which throws when a pair does not start with a hex
// digit.
DerBytes Hex(const std::string& text) {
    DerBytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// The first two arcs share one number, 40 times the first plus the second. Each number is written
// in base 128 with the high bit set on all but its last byte. For 1.2.840, 42 gives 2A and 840 = 6
// × 128 + 72 gives 86 48, so the result is 06 03 2A 86 48. An empty arc makes std::stoull throw.
DerBytes OidDer(const std::string& dotted) {
    std::vector<unsigned long long> arcs;
    size_t pos = 0;
    // Using <= lets the text after the last dot become an arc; pos then moves past the end.
    while (pos <= dotted.size()) {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos)
            dot = dotted.size();
        arcs.push_back(std::stoull(dotted.substr(pos, dot - pos)));
        pos = dot + 1;
    }
    DerBytes content;
    auto base128 = [&](unsigned long long v) {
        DerBytes tmp{static_cast<std::uint8_t>(v & 0x7F)};
        while (v >>= 7)
            tmp.insert(tmp.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
        content.insert(content.end(), tmp.begin(), tmp.end());
    };
    base128(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        base128(arcs[i]);
    return Tlv(0x06, content);
}

DerBytes Atv(const std::string& oid, std::uint8_t tag, const DerBytes& value) {
    return Tlv(0x30, Concat({OidDer(oid), Tlv(tag, value)}));
}

DerBytes Rdn(const std::vector<DerBytes>& atvs) {
    return Tlv(0x31, Concat(atvs));
}

DerBytes Name(const std::vector<DerBytes>& rdns) {
    return Tlv(0x30, Concat(rdns));
}

}  // namespace kvtest
