// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/byte_escapes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A table whose entries differ in length for every kind of byte: what is plain writes itself,
// every other byte a text of 2 to 8 bytes made from its value. Or, shaped, the lengths of the
// JSON escapes: a backslash pair for the quotation mark, backslash, solidus and the short
// controls, six bytes for every other byte that is not plain.
ByteEscapes TestTable(PlainBytes plain, bool shaped = false) {
    ByteEscapes table;
    table.plain = plain;
    for (int b = 0; b < 256; ++b) {
        const bool isPlain = plain == PlainBytes::PrintableAscii
                                 ? b >= 0x20 && b <= 0x7E && b != '"' && b != '\\' && b != '/'
                                 : b >= 0x20 && b != '"' && b != '\\';
        std::string text(1, static_cast<char>(b));
        if (!isPlain && shaped)
            text = std::strchr("\"\\/\b\f\n\r\t", b) != nullptr && b != 0
                       ? std::string("\\") + static_cast<char>(b)
                       : "\\u" + std::to_string(1000 + b);
        else if (!isPlain)
            text = "<" +
                   std::string(static_cast<std::size_t>(b % 7), static_cast<char>('a' + b % 26)) +
                   ">";
        table.length[b] = static_cast<std::uint8_t>(text.size());
        std::memcpy(table.text[b], text.data(), text.size());
    }
    return table;
}

// The sixteen-byte steps give the byte-wise text, length and fit for every byte value at every
// offset of texts around the block size, at every budget, and over a span of the gathering
// buffer.
TEST(ByteEscapesTest, BlocksGiveWhatTheBytewiseWriterGives) {
    for (int kind = 0; kind < 4; ++kind) {
        const PlainBytes plain = kind % 2 ? PlainBytes::NoControl : PlainBytes::PrintableAscii;
        const ByteEscapes table = TestTable(plain, kind >= 2);
        for (std::size_t length : {0, 1, 15, 16, 17, 32, 33, 50}) {
            for (std::size_t at = 0; at <= length; ++at) {
                for (int b = 0; b < 256; ++b) {
                    std::string bytes(length, 'q');
                    bytes.insert(at, 1, static_cast<char>(b));
                    bytes.insert(0, std::string(at % 4, static_cast<char>(b)));
                    const char* p = bytes.data();
                    const char* end = p + bytes.size();
                    std::string fast = "head", slow = "head";
                    AppendByTable(table, p, end, fast);
                    AppendByTableBytewise(table, p, end, slow);
                    ASSERT_EQ(fast, slow) << b << " at " << at;
                    ASSERT_EQ(EscapedLengthByTable(table, p, end), slow.size() - 4);
                    for (std::size_t budget : {std::size_t(0), at, 2 * at + 3, slow.size()}) {
                        // The longest prefix within the budget, byte by byte.
                        std::size_t want = 0, wantUsed = 0;
                        while (want < bytes.size() &&
                               wantUsed + table.length[static_cast<unsigned char>(bytes[want])] <=
                                   budget)
                            wantUsed += table.length[static_cast<unsigned char>(bytes[want++])];
                        std::size_t used = 0;
                        ASSERT_EQ(FitByTable(table, p, end, budget, &used), want) << budget;
                        ASSERT_EQ(used, wantUsed) << budget;
                    }
                }
            }
        }
        // Longer than one span, with an escape every few bytes.
        std::string big;
        for (int i = 0; i < 100000; ++i)
            big += i % 5 == 0 ? static_cast<char>(i % 256) : 'x';
        // Then dense mixtures of the escapes that blocks count from their masks and of those
        // they do not.
        const char mix[] = "\"\\/\n\xC6\xB9\x80\xFFq\x01\t";
        unsigned seed = 7;
        for (int i = 0; i < 200000; ++i) {
            seed = seed * 1103515245u + 12345u;
            big += mix[(seed >> 16) % (sizeof mix - 1 - (i < 100000 ? 2 : 0))];
        }
        std::string fast, slow;
        AppendByTable(table, big.data(), big.data() + big.size(), fast);
        AppendByTableBytewise(table, big.data(), big.data() + big.size(), slow);
        EXPECT_EQ(fast, slow);
        EXPECT_EQ(EscapedLengthByTable(table, big.data(), big.data() + big.size()), slow.size());
        for (std::size_t budget : {std::size_t(1000), std::size_t(99999), slow.size() / 2}) {
            std::size_t used = 0, wantUsed = 0, want = 0;
            while (want < big.size() &&
                   wantUsed + table.length[static_cast<unsigned char>(big[want])] <= budget)
                wantUsed += table.length[static_cast<unsigned char>(big[want++])];
            EXPECT_EQ(FitByTable(table, big.data(), big.data() + big.size(), budget, &used), want);
            EXPECT_EQ(used, wantUsed);
        }
    }
}

}  // namespace
