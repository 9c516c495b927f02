// SPDX-License-Identifier: GPL-3.0-or-later
// The fuzz input read as it is consumed: bytes, big-endian numbers and texts; zeros after its
// end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtest {

struct InputReader {
    const std::uint8_t* data;
    std::size_t size;

    std::uint8_t Byte() {
        if (!size)
            return 0;
        --size;
        return *data++;
    }
    // A number of `bytes` bytes, the first the most significant.
    std::uint64_t Bits(int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v = v << 8 | Byte();
        return v;
    }
    // A length byte, then that many bytes (fewer at the input's end).
    std::string Text() {
        std::size_t length = Byte();
        length = length < size ? length : size;
        std::string text(reinterpret_cast<const char*>(data), length);
        data += length;
        size -= length;
        return text;
    }
    // Up to 11 UTF-16 units (a count byte modulo 12, then two bytes each).
    std::wstring Units() {
        std::wstring text;
        for (std::size_t n = Byte() % 12; n > 0 && size; --n)
            text.push_back(static_cast<wchar_t>(Bits(2)));
        return text;
    }
};

}  // namespace kvtest
