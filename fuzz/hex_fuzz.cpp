// SPDX-License-Identifier: GPL-3.0-or-later
// Hex decoder on arbitrary text, and the hex round trip of arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    // Byte pairs become little-endian UTF-16 units and an odd last byte is dropped; for example, 5
    // bytes give 2 units.
    const int units = static_cast<int>(size / 2);
    std::unique_ptr<wchar_t[]> text(new wchar_t[static_cast<size_t>(units)]);
    for (int i = 0; i < units; ++i)
        text[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
    DWORD decodedSize = 0;
    std::unique_ptr<BYTE[]> decoded(HexToBytes(text.get(), units, &decodedSize));
    // The decoder must yield units / 2 bytes whatever the text holds (5 units give 2 bytes). Its
    // result must be null exactly when there are fewer than 2 units.
    if (decodedSize != static_cast<DWORD>(units / 2) || (decoded == nullptr) != (units < 2))
        abort();

    CStringW hex;
    // In the round trip each byte takes two characters, and decoding them must return the original
    // bytes.
    BytesToHex(hex, static_cast<DWORD>(size), data);
    if (hex.GetLength() != static_cast<int>(size * 2))
        abort();
    DWORD backSize = 0;
    std::unique_ptr<BYTE[]> back(HexToBytes(hex.GetString(), hex.GetLength(), &backSize));
    if (backSize != size || (size > 0 && std::memcmp(back.get(), data, size) != 0))
        abort();
    return 0;
}
