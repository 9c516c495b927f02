// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/codecs.h"

#include <gtest/gtest.h>

#include "platform/codepage.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

std::wstring W(const CStringW& s) {
    return std::wstring(s.GetString(), static_cast<std::size_t>(s.GetLength()));
}

std::vector<BYTE> Bytes(const std::string& s) {
    return std::vector<BYTE>(s.begin(), s.end());
}

std::vector<BYTE> Decode64(const std::wstring& text, int count = -2) {
    DWORD size = 12345;
    std::unique_ptr<BYTE[]> bytes(
        Base64Decode(text.c_str(), count == -2 ? static_cast<int>(text.size()) : count, &size));
    if (!bytes) {
        EXPECT_EQ(size, 0u);
        return {};
    }
    return std::vector<BYTE>(bytes.get(), bytes.get() + size);
}

// The decoding over the text itself (the host's path for a request's payload).
std::vector<BYTE> DecodeInPlace(std::string text) {
    DWORD size = 12345;
    const BYTE* bytes = Base64DecodeInPlace(text.data(), static_cast<int>(text.size()), &size);
    if (bytes == nullptr) {
        EXPECT_EQ(size, 0u);
        return {};
    }
    EXPECT_GE(reinterpret_cast<const char*>(bytes), text.data());
    EXPECT_LE(reinterpret_cast<const char*>(bytes) + size, text.data() + text.size());
    return std::vector<BYTE>(bytes, bytes + size);
}

std::wstring Encode64(const std::vector<BYTE>& bytes, const wchar_t* header,
                      const wchar_t* footer) {
    CStringW out(L"old");
    Base64Encode(bytes.data(), static_cast<DWORD>(bytes.size()), header, footer, out);
    return W(out);
}

TEST(Base64Test, EncodeForms) {
    std::vector<BYTE> b48(48, 0xFF), b49(49, 0xFF);
    const std::wstring line64(64, L'/');
    struct Case {
        std::vector<BYTE> bytes;
        const wchar_t* header;
        const wchar_t* footer;
        std::wstring expected;
    } cases[] = {
        {Bytes("abc"), nullptr, nullptr, L"YWJj"},
        {Bytes("ab"), nullptr, nullptr, L"YWI="},
        {Bytes("a"), nullptr, nullptr, L"YQ=="},
        {Bytes(""), nullptr, nullptr, L""},
        {Bytes(""), L"", nullptr, L""},
        {Bytes("abc"), L"", nullptr, L"YWJj\r\n"},
        {Bytes("abc"), nullptr, L"", L"YWJj\r\n"},
        {b48, L"", nullptr, line64 + L"\r\n"},
        {b48, nullptr, nullptr, line64},
        {b49, L"", nullptr, line64 + L"\r\n/w==\r\n"},
        {Bytes("abc"), L"-----BEGIN X-----", L"-----END X-----",
         L"-----BEGIN X-----\r\nYWJj\r\n-----END X-----\r\n"},
        {Bytes(""), L"H", L"F", L"H\r\nF\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Encode64(c.bytes, c.header, c.footer), c.expected) << c.expected.size();
}

TEST(Base64Test, DecodeForms) {
    struct Case {
        std::wstring text;
        std::string expected;
    } cases[] = {
        {L"YWJj", "abc"},
        {L"  \r\n YW\r\nJj \t\n", "abc"},
        {L"YQ", "a"},
        {L"YQ==", "a"},
        {L"YWI", "ab"},
        {L"-----BEGIN CERTIFICATE-----\r\nYWJj\r\nZGVm\r\n-----END CERTIFICATE-----\r\n", "abcdef"},
        {L"-----BEGIN-----", ""},
        {L"YWJj\n-----END-----", "abc"},
        {L"-no line break at all", ""},
        {L" \t\r\n ", ""},
        {L"", ""},
        {L"====", ""},
        {L"YQ==\r\n", "a"},
        {L"YQ= =", "a"},
        {L"Y", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Decode64(c.text), Bytes(c.expected)) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(Decode64(L"YWJjZGVm", 4), Bytes("abc"));  // counted text
}

TEST(Base64Test, RoundTripsBothFormsAtEverySmallLength) {
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        std::vector<BYTE> data(static_cast<std::size_t>(n));
        for (BYTE& b : data)
            b = static_cast<BYTE>(rng());
        for (const wchar_t* header : {static_cast<const wchar_t*>(nullptr), L""}) {
            std::wstring text = Encode64(data, header, nullptr);
            EXPECT_EQ(Decode64(text), data) << n;
            if (header != nullptr) {
                // Every line holds at most 64 characters and ends with CR LF.
                std::size_t pos = 0;
                while (pos < text.size()) {
                    std::size_t crlf = text.find(L"\r\n", pos);
                    ASSERT_NE(crlf, std::wstring::npos);
                    EXPECT_LE(crlf - pos, 64u);
                    pos = crlf + 2;
                }
            }
        }
    }
}

// Base64SolidiOf and Base64EncodeBodyEscaped of data whose plain body is text.
void ExpectSolidiAndEscapesOf(const std::vector<BYTE>& data, const std::string& text) {
    const std::size_t n = data.size();
    const auto solidi = static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
    ASSERT_EQ(Base64SolidiOf(data.data(), n), solidi) << n;
    for (const std::string solidus : {"\\\\/", "\\/", "/"}) {
        std::string expected;
        for (const char c : text)
            expected += c == '/' ? solidus : std::string(1, c);
        // Exact room: ASan sees a spill.
        std::vector<char> out(text.size() + solidi * solidus.size() - solidi);
        const std::size_t written =
            Base64EncodeBodyEscaped(data.data(), n, solidus.data(), solidus.size(), out.data());
        ASSERT_EQ(written, expected.size()) << n << " " << solidus;
        EXPECT_EQ(std::string(out.begin(), out.end()), expected) << n << " " << solidus;
    }
}

// The 8-bit body without lines (the large answers' slices) has a block path of its own: it
// must give the characters of the wide path at every length around its 24-byte blocks and
// 28-byte reads, from any start, for every 6-bit value in every place of a group.
TEST(Base64Test, EightBitBodyEqualsTheWideText) {
    std::mt19937 rng(11);
    std::vector<BYTE> pool(4096 + 64);
    for (BYTE& b : pool)
        b = static_cast<BYTE>(rng());
    // Groups 00 10 83 .. FB EF BF walk every value through every one of the four places.
    for (std::size_t i = 0; i + 3 <= 192; i += 3) {
        const unsigned v = static_cast<unsigned>(i / 3);
        const unsigned bits =
            (v << 18) | (((v + 1) & 63) << 12) | (((v + 2) & 63) << 6) | ((v + 3) & 63);
        pool[i] = static_cast<BYTE>(bits >> 16);
        pool[i + 1] = static_cast<BYTE>(bits >> 8);
        pool[i + 2] = static_cast<BYTE>(bits);
    }
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n)
        lengths.push_back(n);
    for (std::size_t n : {1000u, 1001u, 1002u, 4095u, 4096u})
        lengths.push_back(n);
    for (const std::size_t start : {0u, 1u, 5u, 31u}) {
        for (const std::size_t n : lengths) {
            const std::vector<BYTE> data(pool.begin() + static_cast<long>(start),
                                         pool.begin() + static_cast<long>(start + n));
            const std::wstring wide = Encode64(data, nullptr, nullptr);
            std::vector<char> text(Base64EncodedLength(n, false));  // exact: ASan sees a spill
            const std::size_t written = Base64EncodeBody(data.data(), n, false, text.data());
            ASSERT_EQ(written, text.size()) << start << " " << n;
            EXPECT_EQ(std::wstring(text.begin(), text.end()), wide) << start << " " << n;
            ExpectSolidiAndEscapesOf(data, std::string(text.begin(), text.end()));
        }
    }
}

// The solidi counted over the bytes, and the body written with each solidus escaped (the large
// answers' parts), against the plain body: every length around the blocks and their 255-block
// sums, bytes that give no solidus, a few, and nothing else.
TEST(Base64Test, SolidiAndEscapesFollowTheBody) {
    std::mt19937 rng(5);
    std::vector<BYTE> random(255 * 24 * 2 + 200);
    for (BYTE& b : random)
        b = static_cast<BYTE>(rng());
    std::vector<BYTE> sparse(random.size(), 'A');  // "QUFB": no solidus
    for (std::size_t i = 0; i < sparse.size(); i += 97)
        sparse[i] = 0xFF;
    std::vector<BYTE> solid(random.size(), 0xFF);  // every character a solidus
    for (const std::vector<BYTE>* pool : {&random, &sparse, &solid}) {
        std::vector<std::size_t> lengths;
        for (std::size_t n = 0; n <= 100; ++n)
            lengths.push_back(n);
        for (std::size_t n : {255u * 24, 255u * 24 + 3, 255u * 24 + 28, 255u * 48 + 4, 12288u})
            lengths.push_back(n);
        lengths.push_back(pool->size());
        for (const std::size_t n : lengths) {
            const std::vector<BYTE> data(pool->begin(), pool->begin() + static_cast<long>(n));
            std::string text(Base64EncodedLength(n, false), '\0');
            text.resize(Base64EncodeBody(data.data(), n, false, text.data()));
            ExpectSolidiAndEscapesOf(data, text);
        }
    }
}

TEST(Base64Test, TextThatIsNotBase64DecodesToNothing) {
    // A character outside the alphabet (white space aside) or data after the padding: the
    // whole text gives no bytes instead of zeros in the foreign character's place.
    const wchar_t zhe[] = {0x0416, 0x0416, 0x0416, 0x0416, 0};
    const wchar_t mixed[] = {L'Y', L'W', 0x0416, L'j', 0};
    for (const wchar_t* text : {zhe, mixed, L"!!!!", L"YW*j", L"SGVsbG8=AAAA", L"YQ==YWJj",
                                L"YQ=\r\nA", L"SGVs bG8=\r\nZg==", L"YW_j", L"YW-j"})
        EXPECT_TRUE(Decode64(text).empty()) << std::string(text, text + WideLength(text));
    // The 64-character line form with CR LF, as the operations answer it, still decodes.
    std::vector<BYTE> data(100, 0xA5);
    EXPECT_EQ(Decode64(Encode64(data, L"", nullptr)), data);
}

TEST(Base64Test, AnsiTextDecodesLikeItsWideForm) {
    // windows-1251 bytes mean what their characters mean: 0xA0 (no-break space) is white space,
    // 0xC6 ("Zhe") is outside the alphabet.
    const char* texts[] = {"YWJj",     " YW\r\nJj\t",
                           "YQ",       "YQ==",
                           "YQ==YWJj", "\xA0YWJj\xA0",
                           "YW\xC6j",  "-----BEGIN X-----\nYWJj\n-----END X-----",
                           "",         " "};
    for (const char* text : texts) {
        std::wstring wide;
        for (const char* p = text; *p != 0; ++p) {
            char c = *p;
            wchar_t w = 0;
            MultiByteToWideChar(CP_ACP, 0, &c, 1, &w, 1);
            wide.push_back(w);
        }
        DWORD size = 7;
        std::unique_ptr<BYTE[]> bytes(Base64Decode(text, -1, &size));
        std::vector<BYTE> ansi;
        if (bytes)
            ansi.assign(bytes.get(), bytes.get() + size);
        else
            EXPECT_EQ(size, 0u);
        EXPECT_EQ(ansi, Decode64(wide)) << text;
        EXPECT_EQ(DecodeInPlace(text), ansi) << text;
    }
}

// Long ANSI text takes the block decoder; every odd character at every place of a block, and
// every block boundary, must answer what the careful wide decoder answers.
TEST(Base64Test, LongAnsiTextDecodesLikeItsWideForm) {
    std::mt19937 random(7);
    std::vector<BYTE> data(150);
    for (BYTE& b : data)
        b = static_cast<BYTE>(random());
    std::wstring encoded = Encode64(data, nullptr, nullptr);  // 200 characters, no line ends
    const std::string plain(encoded.begin(), encoded.end());
    auto decodeAnsi = [](const std::string& text) {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> bytes(
            Base64Decode(text.data(), static_cast<int>(text.size()), &size));
        return bytes ? std::vector<BYTE>(bytes.get(), bytes.get() + size) : std::vector<BYTE>();
    };
    for (std::size_t n = 0; n <= data.size(); ++n) {
        std::vector<BYTE> prefix(data.begin(), data.begin() + static_cast<long>(n));
        std::wstring text = Encode64(prefix, nullptr, nullptr);
        EXPECT_EQ(decodeAnsi(std::string(text.begin(), text.end())), prefix) << n;
        EXPECT_EQ(DecodeInPlace(std::string(text.begin(), text.end())), prefix) << n;
    }
    // Every byte that is no alphabet character, at every place.
    for (int b = 0; b < 256; ++b) {
        const char odd = static_cast<char>(b);
        if (std::isalnum(b) || odd == '+' || odd == '/')
            continue;
        for (std::size_t at = 0; at < plain.size(); ++at) {
            std::string text = plain;
            text[at] = odd;
            char c = odd;
            wchar_t unit = 0;
            MultiByteToWideChar(CP_ACP, 0, &c, 1, &unit, 1);
            std::wstring wide = encoded;
            wide[at] = unit;
            ASSERT_EQ(decodeAnsi(text), Decode64(wide)) << b << " at " << at;
            ASSERT_EQ(DecodeInPlace(text), Decode64(wide)) << b << " at " << at;
        }
    }
}

// Decoding over the text: the forms a page sends (one line, 64-character lines, armour) give
// the bytes of the decoder with a buffer of its own, at lengths around every block and line.
// A writable text is spent by it; any other text keeps its characters and gives bytes of its
// own.
TEST(Base64Test, DecodingInPlaceGivesTheSameBytes) {
    std::mt19937 random(5);
    std::vector<BYTE> data(3000);
    for (BYTE& b : data)
        b = static_cast<BYTE>(random());
    for (std::size_t n : {1, 2, 3, 23, 24, 25, 47, 48, 49, 96, 97, 1000, 3000}) {
        const std::vector<BYTE> prefix(data.begin(), data.begin() + static_cast<long>(n));
        for (const auto& [header, footer] :
             {std::pair<const wchar_t*, const wchar_t*>{nullptr, nullptr},
              {L"", nullptr},
              {L"-----BEGIN X-----", L"-----END X-----"}}) {
            const std::wstring wide = L"\r\n " + Encode64(prefix, header, footer) + L"\t";
            const std::string text(wide.begin(), wide.end());
            ASSERT_EQ(DecodeInPlace(text), prefix) << n << " " << text;
        }
    }

    std::string text = "  YWJj\r\nZGVm  ";
    CBase64Text writable = CBase64Text::Writable(text.data(), text.size());
    CDecodedBytes bytes;
    DWORD size = 0;
    writable.DecodeInPlace(bytes, &size);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), size), "abcdef");
    EXPECT_EQ(reinterpret_cast<char*>(bytes.get()), text.data() + 2);
    EXPECT_TRUE(writable.IsNull());

    const std::string kept = "YWJj";
    CBase64Text view(kept.data(), kept.size());
    view.DecodeInPlace(bytes, &size);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), size), "abc");
    EXPECT_NE(reinterpret_cast<const char*>(bytes.get()), kept.data());
    EXPECT_EQ(kept, "YWJj");
    EXPECT_FALSE(view.IsNull());

    std::string broken = "YW*j";
    CBase64Text spent = CBase64Text::Writable(broken.data(), broken.size());
    spent.DecodeInPlace(bytes, &size);
    EXPECT_FALSE(bytes);
    EXPECT_EQ(size, 0u);
}

// Long wide text takes the block decoder too, its units packed to bytes: a unit above 0xFF
// whose low byte is an alphabet character must not pass for it, at any place of a block.
TEST(Base64Test, LongWideTextRefusesUnitsBeyondBytes) {
    std::mt19937 random(11);
    std::vector<BYTE> data(150);
    for (BYTE& b : data)
        b = static_cast<BYTE>(random());
    const std::wstring encoded = Encode64(data, nullptr, nullptr);
    EXPECT_EQ(Decode64(encoded), data);
    auto decodeAnsi = [](const std::string& text) {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> bytes(
            Base64Decode(text.data(), static_cast<int>(text.size()), &size));
        return bytes ? std::vector<BYTE>(bytes.get(), bytes.get() + size) : std::vector<BYTE>();
    };
    // UTF-16 units: above 0xFF with an alphabet low byte, spaces beyond ASCII, Latin-1.
    const wchar_t units[] = {0x141, 0x12B, 0xFF41, 0x8041, 0x3000, 0x2028, 0xA0, 0x85};
    for (wchar_t unit : units) {
        for (std::size_t at = 0; at < encoded.size(); ++at) {
            std::wstring wide = encoded;
            wide[at] = unit;
            // White space is left out; anything else makes the text no Base64.
            std::vector<BYTE> expected;
            if (WideIsSpace(unit)) {
                std::wstring rest = encoded;
                rest.erase(at, 1);
                expected = decodeAnsi(std::string(rest.begin(), rest.end()));
            }
            ASSERT_EQ(Decode64(wide), expected)
                << std::hex << static_cast<unsigned>(unit) << " at " << std::dec << at;
        }
    }
}

TEST(HexTest, BothDirections) {
    struct Case {
        std::wstring text;
        int count;
        std::vector<BYTE> bytes;
    } cases[] = {
        {L"0aFF", -1, {0x0A, 0xFF}}, {L"ABC", -1, {0xBC}}, {L"A", -1, {}}, {L"", -1, {}},
        {L"zz12", -1, {0x00, 0x12}}, {L"1234", 2, {0x12}},
    };
    for (const Case& c : cases) {
        DWORD size = 77;
        std::unique_ptr<BYTE[]> bytes(HexToBytes(c.text.c_str(), c.count, &size));
        ASSERT_EQ(size, c.bytes.size());
        EXPECT_EQ(bytes == nullptr, c.bytes.empty());
        for (DWORD i = 0; i < size; ++i)
            EXPECT_EQ(bytes[i], c.bytes[i]);
    }
    CStringW hex(L"old");
    const BYTE two[] = {0x0A, 0xFF};
    BytesToHex(hex, 2, two);
    EXPECT_EQ(W(hex), L"0AFF");
    BytesToHex(hex, 0, two);
    EXPECT_TRUE(hex.IsEmpty());
}

TEST(HexTest, OneWriterForEveryStringAndForm) {
    const BYTE serial[] = {0x01, 0xAB, 0xC0};
    struct Case {
        SHexForm form;
        const char* text;
    } cases[] = {
        {{}, "01ABC0"},
        {{.lower = true}, "01abc0"},
        {{.lastByteFirst = true}, "C0AB01"},
        {{.lower = true, .lastByteFirst = true}, "c0ab01"},
    };
    for (const Case& c : cases) {
        CStringA narrow("old");
        CStringW wide(L"old");
        std::string standard = "old";
        BytesToHex(narrow, 3, serial, c.form);
        BytesToHex(wide, 3, serial, c.form);
        BytesToHex(standard, 3, serial, c.form);
        EXPECT_STREQ(narrow.GetString(), c.text);
        EXPECT_EQ(W(wide), std::wstring(c.text, c.text + 6));
        EXPECT_EQ(standard, c.text);
    }
    std::string standard = "old";
    BytesToHex(standard, 3, nullptr);
    EXPECT_TRUE(standard.empty());
}

TEST(Utf8Test, DecodeAndEncode) {
    struct Case {
        std::string bytes;
        std::wstring units;
    } decode[] = {
        {"\xD0\x9F", {0x041F}},     {"\xF0\x9F\x98\x80", {}},      // four-byte sequences vanish
        {"a\x80z", {L'a', L'z'}},                                  // stray continuation byte
        {"\xE2\x82\xAC", {0x20AC}}, {"ab\xE2\x82", {L'a', L'b'}},  // cut off by the end
        {"x\xD0", {L'x'}},          {"\xC3\xA9!", {0x00E9, L'!'}},
    };
    for (const Case& c : decode) {
        // The input lives in an exact-size heap block, so ASan sees any read past its end.
        std::unique_ptr<BYTE[]> exact(new BYTE[c.bytes.size()]);
        std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
        const int n = static_cast<int>(c.bytes.size());
        EXPECT_EQ(DecodeUtf8(exact.get(), nullptr, n, 0), static_cast<int>(c.units.size()));
        std::vector<wchar_t> out(c.bytes.size() + 1);
        int got = DecodeUtf8(exact.get(), out.data(), n, n);
        EXPECT_EQ(std::wstring(out.data(), static_cast<std::size_t>(got)), c.units);
    }
    wchar_t one[1];
    EXPECT_EQ(DecodeUtf8("ab", one, 2, 1), 0);  // room too small

    struct Enc {
        std::wstring units;
        std::string bytes;
    } encode[] = {
        {{0x041F}, "\xD0\x9F"},
        {{0x20AC}, "\xE2\x82\xAC"},
        {{L'a', 0x07FF}, "a\xDF\xBF"},
        {{0xD83D, 0xDE00}, "\xED\xA0\xBD\xED\xB8\x80"},  // surrogates one by one
    };
    for (const Enc& c : encode) {
        const int n = static_cast<int>(c.units.size());
        EXPECT_EQ(EncodeUtf8(static_cast<BYTE*>(nullptr), c.units.data(), n, 0),
                  static_cast<int>(c.bytes.size()));
        std::string out(c.bytes.size(), '\0');
        EXPECT_EQ(EncodeUtf8(out.data(), c.units.data(), n, static_cast<int>(out.size())),
                  static_cast<int>(c.bytes.size()));
        EXPECT_EQ(out, c.bytes);
        if (!out.empty()) {
            EXPECT_EQ(EncodeUtf8(out.data(), c.units.data(), n, static_cast<int>(out.size()) - 1),
                      0);
        }
    }
    EXPECT_EQ(EncodeUtf8(static_cast<BYTE*>(nullptr), L"a", 0, 10), 0);
}

std::vector<std::wstring> Split(const wchar_t* text, const wchar_t* separators) {
    CStringList list;
    int n = SplitString(text, -1, separators, -1, list);
    std::vector<std::wstring> pieces;
    for (auto* node = list.GetHead(); node != nullptr; node = node->next)
        pieces.push_back(W(*CStringList::ElementOf(node)));
    EXPECT_EQ(n, static_cast<int>(pieces.size()));
    return pieces;
}

TEST(TextUtilTest, SplitString) {
    using V = std::vector<std::wstring>;
    EXPECT_EQ(Split(L"a|b|", L"|"), (V{L"a", L"b", L""}));
    EXPECT_EQ(Split(L"", L"|"), (V{L""}));
    EXPECT_EQ(Split(L"a|b", L""), V{});
    EXPECT_EQ(Split(L"a,b;c", L",;"), (V{L"a", L"b", L"c"}));
    EXPECT_EQ(Split(L"||", L"|"), (V{L"", L"", L""}));
    EXPECT_EQ(Split(L"abc", L"|"), (V{L"abc"}));
}

TEST(TextUtilTest, ParseKeyValueList) {
    const wchar_t kSep = 0x00BB;
    auto list = [&](std::initializer_list<const wchar_t*> parts) {
        std::wstring s;
        for (const wchar_t* p : parts)
            s += p == nullptr ? std::wstring(1, kSep) : std::wstring(p);
        return s;
    };
    struct Case {
        std::wstring text;
        std::vector<std::pair<std::wstring, std::wstring>> expected;
    } cases[] = {
        {list({L"alpha", nullptr, L"one|beta", nullptr, L"two//note| gamma"}),
         {{L"alpha", L"one"}, {L"beta", L"two"}, {L"gamma", L""}}},
        {list({L"//only", nullptr, L"comment|  |k", nullptr, L" v "}), {{L"k", L" v "}}},
        {list({L"a", nullptr, L"1|a", nullptr, L"2"}), {{L"a", L"2"}}},  // later wins
        {list({L"x/y", nullptr, L"p/q"}), {{L"x/y", L"p/q"}}},
        {list({L"key ", nullptr, L"v", nullptr, L"w"}),
         {{L"key ", L"v" + std::wstring(1, kSep) + L"w"}}},
        {list({L"k//c", nullptr, L"v"}), {{L"k", L""}}},  // the separator inside the comment
        {L"", {}},
    };
    for (const Case& c : cases) {
        CHashMap<CStringW, CStringW> map;
        ParseKeyValueList(c.text.c_str(), -1, map);
        EXPECT_EQ(map.GetCount(), static_cast<int>(c.expected.size()));
        for (const auto& [key, value] : c.expected) {
            auto* entry = map.FindEntry(key.c_str(), nullptr, nullptr);
            ASSERT_NE(entry, nullptr) << std::string(key.begin(), key.end());
            EXPECT_EQ(W(entry->value), value);
        }
    }
}

TEST(TextUtilTest, TrimChar) {
    struct Case {
        const wchar_t* text;
        wchar_t ch;
        const wchar_t* expected;
    } cases[] = {
        {L"\"say \"hi\"\"", L'"', L"say \"hi"},
        {L"\"\"\"", L'"', L""},
        {L"'x'", L'\'', L"x"},
        {L"abc", L'"', L"abc"},
        {L"", L'"', L""},
    };
    for (const Case& c : cases) {
        CStringW out(L"old");
        TrimChar(c.text, -1, c.ch, out);
        EXPECT_EQ(W(out), c.expected);
    }
}

TEST(TextUtilTest, WildcardMatch) {
    const wchar_t zhe[] = {0x0436, 0};
    const wchar_t ZHE[] = {0x0416, 0};
    struct Case {
        const wchar_t* pattern;
        const wchar_t* text;
        BOOL caseSensitive;
        int expected;
    } cases[] = {
        {L"*b", L"AB", FALSE, 1},
        {L"a?c", L"abc", FALSE, 1},
        {L"a?c", L"ac", FALSE, 0},
        {L"ab*", L"abc", FALSE, 1},
        {L"ab*", L"ab", FALSE, 0},
        {L"a*?c", L"ac", FALSE, 1},
        {L"*b", L"AB", TRUE, 0},
        {L"*b", L"Ab", TRUE, 1},
        {L"a*c*e", L"abcde", TRUE, 1},
        {L"a*c*e", L"abcdf", TRUE, 0},
        {L"", L"", TRUE, 1},
        {L"*", L"", TRUE, 0},
        {L"*", L"x", TRUE, 1},
        {L"ab", L"abc", TRUE, 0},
        {zhe, ZHE, FALSE, 1},
        {zhe, ZHE, TRUE, 0},
        {L"*:Signature", L"ds:signature", FALSE, 1},
        {L"*a*a", L"aaa", TRUE, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, -1, c.text, -1, c.caseSensitive), c.expected)
            << std::wstring(c.pattern).size() << " " << c.caseSensitive;
}

}  // namespace

// The end of every saturating reading (ReadSaturatedInt, the PDF reader's Atoi, the crypto
// binding's parameters): the readers stop accumulating at different points past INT_MAX, and
// each must still land on the bound of its sign.
TEST(SaturatedIntTest, MagnitudeAndSignToTheIntRange) {
    struct Case {
        long long magnitude;
        bool negative;
        int value;
    } cases[] = {
        {0, false, 0},
        {0, true, 0},
        {5, true, -5},
        {2147483647LL, false, INT_MAX},
        {2147483647LL, true, -INT_MAX},
        {2147483648LL, false, INT_MAX},
        {2147483648LL, true, INT_MIN},
        {2147483649LL, true, INT_MIN},
        {21474836479LL, false, INT_MAX},
        {21474836479LL, true, INT_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.magnitude);
        EXPECT_EQ(SaturatedInt(c.magnitude, c.negative), c.value);
    }
    EXPECT_EQ(ReadSaturatedInt(std::string(" -2147483648")), INT_MIN);
    EXPECT_EQ(ReadSaturatedInt(std::wstring(L"+99999999999x")), INT_MAX);
}
