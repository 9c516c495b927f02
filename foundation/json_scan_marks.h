// SPDX-License-Identifier: GPL-3.0-or-later
// Marks on a large JSON text, made while its pieces are at hand (the request frame as it is
// read), of the blocks where a string's scan may stop. The parser then passes the blocks without
// such a byte instead of reading the text once more: in a Base64 request nearly all of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CJsonValue;

class CJsonScanMarks {
public:
    static constexpr std::size_t kBlock = 1024;

    // Appends the next count bytes of the text: the blocks among them that hold a quote, a
    // backslash or a byte below 0x20 or of 0x80 and above are marked. Answers whether every one
    // of these bytes is ASCII other than NUL.
    bool Add(const char* bytes, std::size_t count);
    // Forgets the text: the marks describe no text then (Length 0).
    void Clear();
    void Reserve(std::size_t length) { m_bits.reserve(length / kBlock / 64 + 1); }

    // The bytes added so far.
    std::size_t Length() const { return m_length; }
    bool Marked(std::size_t block) const { return (m_bits[block / 64] >> (block % 64) & 1) != 0; }
    // The first marked block from block on; past the last block when none is.
    std::size_t NextMarked(std::size_t block) const;

private:
    std::vector<std::uint64_t> m_bits;
    std::size_t m_length = 0;
};

// ParseJsonAnsiView and ParseJsonAnsiInPlace (foundation/json_value.h) of the length bytes at
// text, which end with a NUL at text[length] (a NUL before it ends the text as there). marks,
// when they describe exactly these bytes (Length() == length), spare the scans of long
// strings; any others are not used.
CJsonValue* ParseJsonAnsiView(const char* text, std::size_t length, std::size_t maxValues,
                              const CJsonScanMarks* marks);
CJsonValue* ParseJsonAnsiInPlace(char* text, std::size_t length, std::size_t maxValues,
                                 const CJsonScanMarks* marks);
