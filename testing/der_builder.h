// SPDX-License-Identifier: GPL-3.0-or-later
// DER made by hand for tests: elements, object identifiers and names, and hex text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvtest {

using DerBytes = std::vector<std::uint8_t>;

// An element with a definite length in the shortest form.
DerBytes Tlv(std::uint8_t tag, const DerBytes& content);

DerBytes Cat(std::initializer_list<DerBytes> parts);
DerBytes Concat(const std::vector<DerBytes>& parts);

// The bytes of the text, and of hex text ("2A8648"; an odd last digit is left out).
DerBytes BytesOf(const std::string& text);
DerBytes Hex(const std::string& text);

// An OBJECT IDENTIFIER from its dotted form.
DerBytes OidDer(const std::string& dotted);

// AttributeTypeAndValue, RelativeDistinguishedName and Name.
DerBytes Atv(const std::string& oid, std::uint8_t tag, const DerBytes& value);
DerBytes Rdn(const std::vector<DerBytes>& atvs);
DerBytes Name(const std::vector<DerBytes>& rdns);

}  // namespace kvtest
