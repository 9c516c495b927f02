// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/json_value.h"

#include <gtest/gtest.h>

#include "foundation/codecs.h"
#include "foundation/json_scan.h"
#include "foundation/json_scan_marks.h"
#include "foundation/strings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ValuePtr = std::unique_ptr<CJsonValue>;

// Replaces each code unit from 0x80 up with '?'. Serialised text is expected to be printable ASCII
// only (see EscapesEverythingOutsidePrintableAscii), so comparing narrowed texts loses nothing for
// the outputs compared here. The narrowed inputs serve only as readable trace labels.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Every accepted text and its compact serialisation; nullptr where the text must be refused.
struct ParseCase {
    // A NUL-terminated wide text handed whole to ParseJsonText.
    const wchar_t* input;
    // Exact compact output expected from ToText. For example, the object with keys "b", "B" and
    // "a" comes back as {"B":2,"a":3,"b":1}: keys are ordered by code unit, so uppercase comes
    // first. With "a" given twice, the later value wins.
    const wchar_t* serialised;
};

const ParseCase kParseCases[] = {
    // Top level and whitespace.
    {L"", nullptr},
    {L" \t\r\n", nullptr},
    {L" {} ", L"{}"},
    {L"[ ]", L"[]"},
    {L"42", L"42"},
    {L"\"word\"", L"\"word\""},
    {L"\n[1]\t", L"[1]"},
    {L"1 2", nullptr},
    {L"\f1", nullptr},  // form feed is no JSON whitespace
    {L"\x00A0 1", nullptr},
    // Literals ignore capitalisation and need no delimiter after them.
    {L"TRUE", L"true"},
    {L"False", L"false"},
    {L"nULL", L"null"},
    {L"truex", nullptr},
    {L"tru", nullptr},
    {L"[true,null]", L"[true,null]"},
    {L"[true null]", nullptr},
    {L"[truenull]", nullptr},
    // Numbers.
    {L"0", L"0"},
    {L"012", nullptr},
    {L"-", nullptr},
    {L"+1", nullptr},
    {L".5", nullptr},
    {L"1.", nullptr},
    {L"1e", nullptr},
    {L"1e+", nullptr},
    {L"-a", nullptr},
    {L"1e+2", L"100"},
    {L"2E-1", L"0.2"},
    {L"2e0", L"2"},
    {L"-0", L"-0"},
    {L"1e400", L"null"},
    {L"-1e400", L"null"},
    {L"1e-400", L"0"},
    {L"3.25", L"3.25"},
    {L"-12.5e1", L"-125"},
    {L"123456789012345", L"123456789012345"},
    {L"1234567890123456", L"1.23456789012346e+15"},
    {L"0.000001", L"1e-06"},
    {L"1e99999999999999999999999999", L"null"},
    {L"0e99999999999999999999999999", L"0"},
    {L"5e-99999999999999999999999999", L"0"},
    // Arrays and objects.
    {L"[1,]", nullptr},
    {L"[,1]", nullptr},
    {L"[1", nullptr},
    {L"[1 ", nullptr},
    {L"[1;2]", nullptr},
    {L"{\"a\":1,}", nullptr},
    {L"{a:1}", nullptr},
    {L"{\"a\" 1}", nullptr},
    {L"{\"a\":}", nullptr},
    {L"{\"a\":1", nullptr},
    {L"{\"a\":1 \"b\":2}", nullptr},
    {L"{", nullptr},
    {L"{ }", L"{}"},
    {L"{\"a\":1,\"a\":2}", L"{\"a\":2}"},
    {L"{\"a\":[1,{\"b\":null}],\"c\":{}}", L"{\"a\":[1,{\"b\":null}],\"c\":{}}"},
    {L"{ \"b\" : 1 , \"B\" : 2 , \"a\" : 3 }", L"{\"B\":2,\"a\":3,\"b\":1}"},
    {L"]", nullptr},
    {L"}", nullptr},
    {L",", nullptr},
    {L":", nullptr},
    // Strings.
    {L"\"\\u00e9\"", L"\"\\u00E9\""},
    {L"\"a/b\"", L"\"a\\/b\""},
    {L"\"a\\/b\"", L"\"a\\/b\""},
    {L"\"\\\"\\\\\\b\\f\\n\\r\\t\"", L"\"\\\"\\\\\\b\\f\\n\\r\\t\""},
    {L"\"tab\there\"", L"\"tab\\there\""},
    {L"\"line\nfeed\"", nullptr},
    {L"\"\x001F\"", nullptr},
    {L"\"\\x\"", nullptr},
    {L"\"\\u12G4\"", nullptr},
    {L"\"\\u12\"", nullptr},
    {L"\"\\u", nullptr},
    {L"\"open", nullptr},
    {L"\"\\", nullptr},
    {L"\"\x007F\x0416\"", L"\"\\u007F\\u0416\""},
    {L"\"\\ud83d\\ude00\"", L"\"\\uD83D\\uDE00\""},
    {L"\"\\uDE00\"", L"\"\\uDE00\""},
};

// SCOPED_TRACE tags every failure with the input. An ASSERT_NE failure returns from the whole
// test, so the cases after the first accepted text that fails to parse go unchecked.
TEST(JsonParseTest, AcceptsAndSerialisesOrRefuses) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(Narrow(c.input));
        ValuePtr value(ParseJsonText(c.input));
        if (c.serialised == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(Narrow(value->ToText()), Narrow(c.serialised));
        }
    }
}

// Parsing keeps the IEEE sign and infinities. "-0" stays a negative zero with its sign bit set,
// and "1e400" becomes positive infinity rather than being refused.
TEST(JsonParseTest, NumbersKeepSignAndInfinity) {
    ValuePtr negativeZero(ParseJsonText(L"-0"));
    ASSERT_NE(negativeZero, nullptr);
    EXPECT_EQ(negativeZero->GetType(), CJsonValue::Number);
    EXPECT_TRUE(std::signbit(negativeZero->GetNumber()));

    ValuePtr huge(ParseJsonText(L"1e400"));
    ASSERT_NE(huge, nullptr);
    EXPECT_TRUE(std::isinf(huge->GetNumber()));
    EXPECT_GT(huge->GetNumber(), 0);

    ValuePtr tenth(ParseJsonText(L"2E-1"));
    // Exact equality with 2.0 / 10 pins the result to that division's rounding.
    EXPECT_EQ(tenth->GetNumber(), 2.0 / 10);
}

// The exponent must give what one step of ten per unit gives, also past the double range.
TEST(JsonParseTest, ExponentEqualsRepeatedSteps) {
    // The mantissa and exponent are kept apart so the expected value can be built by stepping. The
    // exponents reach past the double range both ways, into overflow near 1e309 and into
    // subnormals and zero near 1e-325.
    const struct {
        const wchar_t* mantissa;
        int exponent;
    } cases[] = {
        {L"1.5", 300}, {L"1.5", 310},  {L"7", -300}, {L"7", -330},  {L"123", -5},
        {L"9.75", 22}, {L"4.9", -324}, {L"1", 308},  {L"17", -320}, {L"0.1", 1},
        {L"-2.5", 3},  {L"8", 0},      {L"3.3", -1}, {L"1", 309},   {L"2", -325},
    };
    for (const auto& c : cases) {
        // For example, {L"1.5", 300} gives the text "1.5e300".
        std::wstring text = std::wstring(c.mantissa) + L"e" + std::to_wstring(c.exponent);
        SCOPED_TRACE(Narrow(text));
        ValuePtr mantissa(ParseJsonText(c.mantissa));
        ASSERT_NE(mantissa, nullptr);
        // The sign is applied last, so step the magnitude.
        double expected = std::fabs(mantissa->GetNumber());
        for (int i = 0; i < std::abs(c.exponent); ++i)
            expected = c.exponent < 0 ? expected / 10 : expected * 10;
        // For "-2.5e3", the magnitude 2.5 steps to 2500, and copysign then gives -2500.
        expected = std::copysign(expected, mantissa->GetNumber());
        ValuePtr value(ParseJsonText(text.c_str()));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->GetNumber(), expected);
    }
}

TEST(JsonParseTest, StringsKeepEveryCodeUnit) {
    ValuePtr value(ParseJsonText(L"\"a\\u0000b\\u00e9\\uD800\""));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetType(), CJsonValue::String);
    // The length argument 5 is needed: the embedded NUL would otherwise end the literal after "a".
    EXPECT_EQ(value->GetText(), std::wstring(L"a\0b\x00E9\xD800", 5));
    EXPECT_EQ(value->ToText(), L"\"a\\u0000b\\u00E9\\uD800\"");
}

// Depth kMaxDepth is accepted and one more level is refused. A depth of 100000 must be refused as
// well, for both arrays and objects.
TEST(JsonParseTest, NestingIsLimited) {
    const int limit = CJsonValue::kMaxDepth;
    for (int depth : {limit, limit + 1, 100000}) {
        SCOPED_TRACE(depth);
        std::wstring arrays = std::wstring(depth, L'[') + std::wstring(depth, L']');
        std::wstring objects;
        // Depth 2 builds {"k":{"k":1}} once the closing braces are appended.
        for (int i = 0; i < depth; ++i)
            objects += L"{\"k\":";
        objects += L"1" + std::wstring(depth, L'}');
        ValuePtr a(ParseJsonText(arrays.c_str()));
        ValuePtr o(ParseJsonText(objects.c_str()));
        EXPECT_EQ(a != nullptr, depth <= limit);
        EXPECT_EQ(o != nullptr, depth <= limit);
    }
}

// ParseJsonAnsiText widens 8-bit input through the ANSI code page before parsing. Truncated or
// empty input gives nullptr, as it does for wide text.
TEST(JsonParseTest, AnsiTextIsReadInTheAnsiCodePage) {
    // "Ж" is 0xC6 in windows-1251.
    ValuePtr value(ParseJsonAnsiText("{\"text\":\"\xC6\"}"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(GetJsonStringMember(value->GetMembers(), L"text"), L"\x0416");
    EXPECT_EQ(ParseJsonAnsiText("{\"text\":"), nullptr);
    EXPECT_EQ(ParseJsonAnsiText(""), nullptr);
}

// ParseJsonAnsiView keeps pointers into the caller's 8-bit text where it can. For each text it
// must accept and refuse exactly what the widening parse does, and serialise to the same result.
// The unterminated string and the raw newline are refusal cases.
TEST(JsonParseTest, AnsiViewsGiveTheValueOfTheWidePath) {
    const char* texts[] = {
        "{\"a\":\"plain\",\"b\":\"\xC6\",\"c\":\"e\\/s\\u0041\"}",
        "[\"x\",1,true,null,{\"k\":[\"\\u0000\",\"\t\x7F\"]}]",
        "\"0123456789abcdefghijklmnopqrstuvwxyz\"",
        "{\"a\":\"unterminated}",
        "{\"a\":\"raw\nline\"}",
        "\"\xFF\x98\"",
        "",
        " [ ] ",
    };
    for (const char* text : texts) {
        ValuePtr wide(ParseJsonAnsiText(text));
        ValuePtr view(ParseJsonAnsiView(text));
        // ASSERT here stops the test, because a mismatch in acceptance makes the comparisons below
        // meaningless.
        ASSERT_EQ(wide == nullptr, view == nullptr) << text;
        if (wide) {
            const std::wstring expected = JsonValueToText(wide.get());
            EXPECT_EQ(JsonValueToText(view.get()), expected) << text;
            // The 8-bit text is the same ASCII, made from the kept bytes.
            EXPECT_EQ(JsonValueToAnsiText(view.get()), Narrow(expected)) << text;
            // TextRoom must equal the exact length of the wide serialisation.
            EXPECT_EQ(view->TextRoom(), expected.size()) << text;
        }
    }
    // Text without escapes stays where it was read, ASCII or not, and reads as the wide path.
    const std::string cyrillic = "{\"a\":\"\xC6\xE8\xF2\xFC \\\\ \xFF\x98\",\"b\":\"\xC6\xE8\"}";
    ValuePtr kept(ParseJsonAnsiView(cyrillic.c_str()));
    ValuePtr widened(ParseJsonAnsiText(cyrillic.c_str()));
    ASSERT_NE(kept, nullptr);
    const CJsonValue* b = kept->GetMembers().at(L"b");
    // Member b holds the non-ASCII bytes C6 and E8, so it has an 8-bit view but no ASCII view.
    EXPECT_TRUE(b->HasAnsiView());
    EXPECT_FALSE(b->HasAsciiView());
    // Offset 23 is the first byte after b's opening quote. The view points into the caller's
    // string, which must therefore outlive the parsed value.
    EXPECT_EQ(b->GetAnsiView().data(), cyrillic.c_str() + 23);
    // CopyText widens the viewed bytes through the code page and must match the widening parse.
    EXPECT_EQ(b->CopyText(), widened->GetMembers().at(L"b")->GetText());
    EXPECT_EQ(kept->GetMembers().at(L"a")->GetText(), widened->GetMembers().at(L"a")->GetText());
    // Plain ASCII stays where it was read and is widened when asked for.
    const std::string text = "{\"payload\":\"QUJD\",\"other\":\"\\u0416\"}";
    ValuePtr value(ParseJsonAnsiView(text.c_str()));
    ASSERT_NE(value, nullptr);
    const CJsonValue* payload = value->GetMembers().at(L"payload");
    ASSERT_TRUE(payload->HasAsciiView());
    // Offset 12 is the first byte after the opening quote of "payload".
    EXPECT_EQ(payload->GetAsciiView().data(), text.c_str() + 12);
    EXPECT_EQ(payload->GetText(), L"QUJD");
    // The escape decodes to a character outside ASCII, so "other" gets no ASCII view.
    EXPECT_FALSE(value->GetMembers().at(L"other")->HasAsciiView());
}

// Bytes that end a plain run, and plain bytes next to them in value.
const char kSpecialBytes[] = {'"', '\\', '\0', '\x01', '\t', '\n', '\x1F', '\x80', '\xC6', '\xFF'};
// The plain neighbours sit one code away from a special byte, for example '#' and '!' beside the
// quote, '[' and ']' beside the backslash, and 0x7F just below 0x80. They catch off-by-one range
// checks. sizeof minus one drops the terminating NUL.
const char kPlainNeighbours[] = " !#[]^~\x7F";

// Width 1 is the byte-at-a-time reference. The 8-, 16- and 32-byte paths must return the same
// pointer, and the 32-byte path is tested only when AVX2 is available. Starts 0 to 3 shift the
// alignment.
TEST(JsonParseTest, StringScanFindsEverySpecialByteAtEveryOffset) {
    std::vector<int> widths = {8, 16};
    if (json_detail::StringScanHasAvx2())
        widths.push_back(32);
    // 104 bytes cover the largest start of 3, the longest length of 96, and the quote written at
    // b[length].
    std::string buffer(4 + 100, 'A');
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = kPlainNeighbours[i % (sizeof kPlainNeighbours - 1)];
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t length : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 71, 96}) {
            for (std::size_t at = 0; at <= 70; ++at) {
                for (char special : kSpecialBytes) {
                    std::string text(buffer);
                    char* b = text.data() + start;
                    // When at is at or past length, no special byte is planted and the scan must
                    // run to the end. For example, at 20 with length 17 expects 17.
                    if (at < length)
                        b[at] = special;
                    // A special byte just past the end is never read as part of the text.
                    b[length] = '"';
                    const char* expected = json_detail::FindSpecialByteWith(b, b + length, 1);
                    ASSERT_EQ(expected - b, static_cast<std::ptrdiff_t>(std::min(at, length)));
                    for (int width : widths)
                        ASSERT_EQ(json_detail::FindSpecialByteWith(b, b + length, width), expected)
                            << "width " << width << " start " << start << " length " << length
                            << " at " << at << " byte " << int(special);
                }
            }
        }
    }
}

// Marks made on text in pieces of each of these sizes (0: the whole text at once).
const std::size_t kMarkPieces[] = {0, 1, 7, 1000, CJsonScanMarks::kBlock, 5000};

// Feeds the text to CJsonScanMarks in consecutive pieces. It reports through ascii whether every
// Add returned true.
CJsonScanMarks MarksOf(const std::string& text, std::size_t piece, bool* ascii = nullptr) {
    CJsonScanMarks marks;
    bool all = true;
    // Piece 0 means a single Add of the whole text. The max keeps step at least one.
    const std::size_t step = piece == 0 ? std::max<std::size_t>(text.size(), 1) : piece;
    for (std::size_t at = 0; at < text.size(); at += step)
        all = marks.Add(text.data() + at, std::min(step, text.size() - at)) && all;
    if (ascii != nullptr)
        *ascii = all;
    return marks;
}

// Offsets around the edges of the first blocks.
std::vector<std::size_t> EdgeOffsets(std::size_t size) {
    std::vector<std::size_t> offsets;
    for (std::size_t edge = 0; edge <= 4 * CJsonScanMarks::kBlock; edge += CJsonScanMarks::kBlock)
        for (std::size_t at : {edge, edge + 1, edge + 31, edge + 33})
            for (std::size_t offset : {at - std::min<std::size_t>(at, 1), at})
                if (offset < size)
                    offsets.push_back(offset);
    return offsets;
}

// FindSpecialByteMarked, starting from any offset and using marks made in any piece size, must
// stop exactly where the unmarked FindSpecialByte stops.
TEST(JsonParseTest, ScanMarksStopWhereTheScanStops) {
    const std::size_t size = 4 * CJsonScanMarks::kBlock + 100;
    std::string plain(size, 'A');
    for (std::size_t i = 0; i < size; ++i)
        plain[i] = kPlainNeighbours[i % (sizeof kPlainNeighbours - 1)];
    const std::vector<std::size_t> offsets = EdgeOffsets(size);
    for (char special : kSpecialBytes) {
        for (std::size_t at : offsets) {
            // One special byte, and two in blocks far apart with clear blocks between them.
            for (std::size_t second : {size, at + 2 * CJsonScanMarks::kBlock + 5}) {
                std::string text = plain;
                text[at] = special;
                if (second < size)
                    text[second] = '"';
                // The marks count a text as ASCII only when it has no NUL and no byte from 0x80
                // up. Quote, backslash and the other controls leave it ASCII.
                const bool expectAscii = special != 0 && static_cast<unsigned char>(special) < 0x80;
                for (std::size_t piece : kMarkPieces) {
                    bool ascii = false;
                    const CJsonScanMarks marks = MarksOf(text, piece, &ascii);
                    // Length must be the total of all pieces added, whatever their size.
                    ASSERT_EQ(marks.Length(), size);
                    ASSERT_EQ(ascii, expectAscii) << at << " " << int(special);
                    const char* base = text.data();
                    const char* end = base + size;
                    for (std::size_t from : offsets) {
                        // The stop 1500 bytes past the start tests scans that end inside a block,
                        // not only at the text's end.
                        for (const char* stop : {end, base + std::min(size, from + 1500)}) {
                            // A start past the stop is not a valid range, so it is skipped.
                            if (base + from > stop)
                                continue;
                            ASSERT_EQ(
                                json_detail::FindSpecialByteMarked(base, base + from, stop, &marks),
                                json_detail::FindSpecialByte(base + from, stop))
                                << "special at " << at << " byte " << int(special) << " from "
                                << from << " piece " << piece;
                        }
                    }
                }
            }
        }
    }
}

// This compares four parses of the same text: widening, in-place without marks, and in-place and
// view with marks. They must agree on acceptance and on serialised output. The in-place parse must
// write the same bytes whether or not marks are given.
TEST(JsonParseTest, ScanMarksGiveTheValueOfTheUnmarkedParse) {
    // Long strings over several blocks with an escape, a raw byte or a quote at each block
    // edge; a short member after them.
    const std::string bodyBytes[] = {"\\\"",    "\\n",     "\t",  "\x7F", "\xC6", "\\u0041",
                                     "\\u0416", "\\u00e9", "\\/", "\n",   "\"",   "\x01"};
    // Three blocks plus 17 bytes puts the string's end off a block edge.
    const std::size_t length = 3 * CJsonScanMarks::kBlock + 17;
    for (const std::string& special : bodyBytes) {
        for (std::size_t at : EdgeOffsets(length)) {
            std::string body(length, 'Q');
            body.insert(at, special);
            // The shapes are an object whose second string starts with the special sequence, a
            // bare string, and an array with trailing spaces.
            for (const std::string& text :
                 {"{\"a\":\"" + body + "\",\"b\":\"" + body.substr(at) + "\",\"n\":[1,{}]}",
                  "\"" + body + "\"", "[\"" + body + "\"]  "}) {
                ValuePtr wide(ParseJsonAnsiText(text.c_str()));
                std::string unmarkedText = text;
                // Passing only a pointer makes the parse find the end by the NUL that std::string
                // keeps after its data.
                ValuePtr unmarked(ParseJsonAnsiInPlace(unmarkedText.data()));
                ASSERT_EQ(wide == nullptr, unmarked == nullptr) << text;
                for (std::size_t piece : kMarkPieces) {
                    const CJsonScanMarks marks = MarksOf(text, piece);
                    std::string written = text;
                    ValuePtr inPlace(
                        ParseJsonAnsiInPlace(written.data(), written.size(), SIZE_MAX, &marks));
                    ValuePtr view(ParseJsonAnsiView(text.data(), text.size(), SIZE_MAX, &marks));
                    ASSERT_EQ(wide == nullptr, inPlace == nullptr) << at << " " << special;
                    ASSERT_EQ(wide == nullptr, view == nullptr) << at << " " << special;
                    if (!wide)
                        continue;
                    EXPECT_EQ(JsonValueToText(inPlace.get()), JsonValueToText(wide.get()));
                    EXPECT_EQ(JsonValueToText(view.get()), JsonValueToText(wide.get()));
                    EXPECT_EQ(JsonValueToAnsiText(inPlace.get()),
                              JsonValueToAnsiText(unmarked.get()));
                    // Marks may change only how fast specials are found, never what is unescaped
                    // over the buffer.
                    EXPECT_EQ(written, unmarkedText) << "the same bytes written over";
                }
            }
        }
    }
}

TEST(JsonParseTest, LengthAndMarksOfAnotherTextChangeNothing) {
    // A NUL before the length ends the text as it does for the parse that looks for it.
    const std::string withNul("{\"a\":\"x\"}\0{\"b\"", 13);
    // Here the NUL falls inside the string, so both parses refuse.
    const std::string openAtNul("{\"a\":\"x\0\"}", 10);
    for (const std::string& text : {withNul, openAtNul}) {
        ValuePtr byNul(ParseJsonAnsiView(text.c_str()));
        for (std::size_t piece : kMarkPieces) {
            const CJsonScanMarks marks = MarksOf(text, piece);
            ValuePtr byLength(ParseJsonAnsiView(text.data(), text.size(), SIZE_MAX, &marks));
            ASSERT_EQ(byNul == nullptr, byLength == nullptr) << text;
            if (byNul) {
                EXPECT_EQ(JsonValueToText(byLength.get()), JsonValueToText(byNul.get()));
            }
        }
    }
    // Marks of a text of another length are not used: these would hide the quotes.
    const std::string text = "{\"a\":\"" + std::string(3000, 'Q') + "\"}";
    // These marks come from all-'Q' text one byte longer, so they show no quotes at all. Because
    // their Length differs, the parse must ignore them and still find the closing quote, giving a
    // 3000-byte view.
    const CJsonScanMarks other = MarksOf(std::string(text.size() + 1, 'Q'), 0);
    std::string written = text;
    ValuePtr value(ParseJsonAnsiInPlace(written.data(), written.size(), SIZE_MAX, &other));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetMembers().at(L"a")->GetAnsiView().size(), 3000u);
    CJsonScanMarks cleared = MarksOf(text, 0);
    // Clear must reset Length to zero.
    cleared.Clear();
    EXPECT_EQ(cleared.Length(), 0u);
}

TEST(JsonParseTest, AnsiViewsAroundBlockEdgesGiveTheValueOfTheWidePath) {
    // Each byte at every offset of a string body 0..70, one or two blocks long, and a second
    // string after it; escaped where JSON needs it, raw where it must be refused.
    const std::string bodyBytes[] = {"\\\"",       "\\\\",          "\\n",     "\t",
                                     "\n",         "\x1F",          "\x7F",    "\xC6",
                                     "\xFF",       "\x98",          "\\u0041", "\\u0000",
                                     "\\u0416\\/", "\\u00e9",       "\\u12q",  "\\ud83d\\ude00",
                                     "\\x",        "\\t\xC6\\u2116"};
    // Lengths 31, 33 and 64 put the body's end on or beside the scanner's widths. Length 70 covers
    // two wide blocks and a remainder.
    for (std::size_t length : {70, 31, 33, 64}) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (const std::string& special : bodyBytes) {
                std::string body(length, 'q');
                body.insert(at, special);
                const std::string text =
                    "{\"a\":\"" + body + "\",\"b\":\"" + body.substr(at) + "\"}";
                ValuePtr wide(ParseJsonAnsiText(text.c_str()));
                ValuePtr view(ParseJsonAnsiView(text.c_str()));
                std::string written = text;
                ValuePtr inPlace(ParseJsonAnsiInPlace(written.data()));
                ASSERT_EQ(wide == nullptr, view == nullptr) << text;
                ASSERT_EQ(wide == nullptr, inPlace == nullptr) << text;
                if (!wide)
                    continue;
                ASSERT_EQ(JsonValueToText(view.get()), JsonValueToText(wide.get())) << text;
                ASSERT_EQ(JsonValueToText(inPlace.get()), JsonValueToText(wide.get())) << text;
                const CJsonValue* a = view->GetMembers().at(L"a");
                EXPECT_EQ(a->CopyText(), wide->GetMembers().at(L"a")->GetText()) << text;
                for (const wchar_t* key : {L"a", L"b"}) {
                    // Unescaped where it lay when the code page holds it, else wide as before.
                    const CJsonValue* kept = view->GetMembers().at(key);
                    const CJsonValue* over = inPlace->GetMembers().at(key);
                    EXPECT_EQ(over->CopyText(), wide->GetMembers().at(key)->GetText()) << text;
                    EXPECT_EQ(JsonValueToAnsiText(over), JsonValueToAnsiText(kept)) << text;
                    // Both the in-place and the view parse must report the same TextRoom and the
                    // same kind of view.
                    EXPECT_EQ(over->TextRoom(), kept->TextRoom()) << text;
                    ASSERT_EQ(over->HasAnsiView(), kept->HasAnsiView()) << text;
                    EXPECT_EQ(over->HasAsciiView(), kept->HasAsciiView()) << text;
                    if (over->HasAnsiView()) {
                        EXPECT_EQ(over->GetAnsiView(), kept->GetAnsiView()) << text;
                        // An in-place view must lie wholly inside the written buffer.
                        EXPECT_GE(over->GetAnsiView().data(), written.data()) << text;
                        EXPECT_LE(over->GetAnsiView().data() + over->GetAnsiView().size(),
                                  written.data() + written.size())
                            << text;
                    }
                }
                // A body without a backslash holds a raw byte. Raw newline and 0x1F were already
                // refused, while raw tab, 0x7F and the high bytes remain and must be kept
                // unconverted.
                if (special[0] != '\\') {
                    // No escape: the body stays where it was read.
                    ASSERT_TRUE(a->HasAnsiView()) << text;
                    // Offset 6 is the first byte after the opening quote of member a.
                    EXPECT_EQ(a->GetAnsiView().data(), text.c_str() + 6) << text;
                    EXPECT_EQ(a->GetAnsiView().size(), body.size()) << text;
                    // An ASCII view exists only for raw tab and 0x7F, the raw bytes here below
                    // 0x80.
                    EXPECT_EQ(a->HasAsciiView(), static_cast<unsigned char>(special[0]) < 0x80)
                        << text;
                }
            }
        }
    }
}

TEST(JsonParseTest, EscapedStringsBecomeAnsiTextOfTheirOwn) {
    struct SCase {
        const char* text;
        bool kept;  // every escaped unit has a windows-1251 byte (NUL excepted)
    };
    const SCase cases[] = {
        {"\"<r a=\\\"1\\\">\\/\\b\\f\\n\\r\\t\\\\</r>\"", true},
        {"\"\\u0416\xC6\\u0436 \\u2116\\u20ac\\u00a0\"", true},
        {"\"a\\u0000b\"", false},
        {"\"\\u00e9\"", false},
        {"\"\\ud83d\\ude00\"", false},
        {"\"\\u0098\"", true},  // the code page's unassigned byte comes back as itself
        {"\"bad \\x escape\"", false},
        {"\"raw\ncontrol \\n\"", false},
    };
    // For each case, both 8-bit parses must accept exactly what the widening parse accepts. Their
    // wide text, serialisation and TextRoom must match it. Whether the unescaped bytes are kept
    // follows the kept column.
    for (const SCase& c : cases) {
        ValuePtr wide(ParseJsonAnsiText(c.text));
        ValuePtr view(ParseJsonAnsiView(c.text));
        std::string written = c.text;
        ValuePtr inPlace(ParseJsonAnsiInPlace(written.data()));
        ASSERT_EQ(wide == nullptr, view == nullptr) << c.text;
        ASSERT_EQ(wide == nullptr, inPlace == nullptr) << c.text;
        if (!wide)
            continue;
        EXPECT_EQ(view->HasAnsiView(), c.kept) << c.text;
        // Over its own escapes: the same text, kept in the request's bytes.
        EXPECT_EQ(inPlace->HasAnsiView(), c.kept) << c.text;
        EXPECT_EQ(inPlace->CopyText(), wide->GetText()) << c.text;
        EXPECT_EQ(JsonValueToAnsiText(inPlace.get()), JsonValueToAnsiText(wide.get())) << c.text;
        if (c.kept) {
            // The unescaped bytes start right after the opening quote, written over the escapes
            // they came from.
            EXPECT_EQ(inPlace->GetAnsiView().data(), written.data() + 1) << c.text;
        }
        EXPECT_EQ(view->CopyText(), wide->GetText()) << c.text;
        EXPECT_EQ(JsonValueToText(view.get()), JsonValueToText(wide.get())) << c.text;
        EXPECT_EQ(view->TextRoom(), wide->TextRoom()) << c.text;
        if (c.kept) {
            // The bytes the wide text converts to, without a wide copy.
            const std::string_view bytes = view->GetAnsiView();
            // The kept bytes must be exactly what converting the wide text to the code page gives.
            EXPECT_EQ(std::string(bytes), StdWideToAnsi(wide->GetText())) << c.text;
            EXPECT_EQ(view->HasAsciiView(), std::all_of(bytes.begin(), bytes.end(), [](char b) {
                          return static_cast<unsigned char>(b) < 0x80;
                      }));
        }
    }
}

TEST(JsonSerialiseTest, AnsiBytesAreTheValueOfTheirWideText) {
    // Every byte value except NUL, so each code-page conversion is compared.
    std::string every;
    for (int b = 1; b < 256; ++b)
        every.push_back(static_cast<char>(b));
    for (const std::string& bytes : {every, std::string("\xC6\xE8 \x98"), std::string()}) {
        ValuePtr kept(CJsonValue::AnsiString(bytes));
        CJsonValue wide(StdAnsiToWide(bytes));
        EXPECT_EQ(kept->CopyText(), wide.GetText());
        EXPECT_EQ(JsonValueToText(kept.get()), JsonValueToText(&wide));
        EXPECT_EQ(JsonValueToAnsiText(kept.get()), JsonValueToAnsiText(&wide));
        EXPECT_EQ(kept->TextRoom(), wide.TextRoom());
    }
}

// Kept 8-bit texts are escaped by a table, plain bytes sixteen at a time: every byte value at
// every offset of texts around the block size gives the text of the wide path, and its length.
TEST(JsonSerialiseTest, EightBitTextsAroundBlockEdgesEscapeLikeTheirWideText) {
    // The set covers every byte outside 0x21 to 0x7D, plus quote, backslash and solidus. These are
    // the bytes that are escaped, and neighbours such as space and '~' that are not.
    std::vector<char> specials;
    for (int b = 1; b < 256; ++b) {
        if (b < 0x21 || b > 0x7D || b == '"' || b == '\\' || b == '/')
            specials.push_back(static_cast<char>(b));
    }
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 47, 70}) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (char special : specials) {
                std::string bytes(length, 'q');
                bytes.insert(at, 1, special);
                // Prepends at % 3 more copies, so at 5 yields a run of three of the byte.
                bytes.insert(0, std::string(at % 3, special));  // and runs of it
                const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char b) {
                    return static_cast<unsigned char>(b) < 0x80;
                });
                // AsciiString is used only when every byte is below 0x80; anything else goes
                // through AnsiString.
                ValuePtr kept(ascii ? CJsonValue::AsciiString(bytes)
                                    : CJsonValue::AnsiString(bytes));
                CJsonValue wide(StdAnsiToWide(bytes));
                // ASSERT keeps a single mismatch from flooding the output across the many
                // combinations.
                ASSERT_EQ(JsonValueToAnsiText(kept.get()), JsonValueToAnsiText(&wide)) << bytes;
                ASSERT_EQ(kept->TextRoom(), wide.TextRoom()) << bytes;
            }
        }
    }
}

TEST(JsonParseTest, ValueBudgetRefusesLargerTexts) {
    // [1,2] is three values: the array and its two elements.
    for (auto parse : {&ParseJsonAnsiText, &ParseJsonAnsiView}) {
        // With a budget of 2 the three-value array is refused, and 3 accepts it. The nested object
        // also has three values, so budget 2 refuses it.
        EXPECT_EQ(ValuePtr(parse("[1,2]", 2)), nullptr);
        EXPECT_NE(ValuePtr(parse("[1,2]", 3)), nullptr);
        EXPECT_EQ(ValuePtr(parse("{\"a\":{\"b\":1}}", 2)), nullptr);
    }
}

TEST(JsonSerialiseTest, EscapesEverythingOutsidePrintableAscii) {
    std::wstring all;
    for (wchar_t c = 1; c < 0x80; ++c)
        all.push_back(c);
    all.push_back(static_cast<wchar_t>(0xFFFF));
    std::wstring text = CJsonValue(all).ToText();
    for (wchar_t c : text)
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << static_cast<int>(c);
    ValuePtr back(ParseJsonText(text.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetText(), all);
    EXPECT_NE(text.find(L"\\u001F"), std::wstring::npos);
    EXPECT_NE(text.find(L"\\u007F"), std::wstring::npos);
    EXPECT_NE(text.find(L"\\uFFFF"), std::wstring::npos);
}

// Strings kept as bytes (ASCII text, or bytes whose text is their Base64) serialise, in wide
// and 8-bit text alike, exactly as the same text held as a wide string.
TEST(JsonSerialiseTest, KeptBytesSerialiseAsTheirText) {
    // Quote, backslash, solidus, tab, 0x01 and 0x7F each need an escape in the output.
    const std::string ascii = "a\"b\\c/d\te\x01f\x7F";
    ValuePtr kept(CJsonValue::AsciiString(ascii));
    ValuePtr wide(new CJsonValue(std::wstring(ascii.begin(), ascii.end())));
    EXPECT_EQ(kept->ToText(), wide->ToText());
    EXPECT_EQ(kept->ToAnsiText(), Narrow(wide->ToText()));
    EXPECT_EQ(kept->GetText(), wide->GetText());

    // Sizes around the encoder's slices of 12288 bytes and its lines of 48; bytes that make
    // many solidi (0xFF gives "//").
    for (std::size_t size : {0, 1, 2, 3, 47, 48, 49, 12287, 12288, 12289, 24577, 70001}) {
        for (bool lines : {false, true}) {
            std::string bytes(size, '\0');
            for (std::size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>(i % 7 == 0 ? 0xFF : (i * 131) >> 3);
            CStringW encoded;
            // The encoder gets an empty separator when lines is set and none otherwise. This
            // matches the flag given to Base64String, so text is what the kept bytes must read as.
            Base64Encode(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(size),
                         lines ? L"" : nullptr, nullptr, encoded);
            const std::wstring text(encoded.GetString(), encoded.GetLength());
            std::unique_ptr<unsigned char[]> owned(new unsigned char[size + 1]);
            std::memcpy(owned.get(), bytes.data(), size);
            // Base64String takes the raw bytes' buffer. The expected text is built from text held
            // as a wide string.
            ValuePtr base64(CJsonValue::Base64String(std::move(owned), size, lines));
            ValuePtr same(new CJsonValue(text));
            const std::wstring expected = same->ToText();
            EXPECT_EQ(base64->ToText(), expected) << size << lines;
            EXPECT_EQ(base64->ToAnsiText(), Narrow(expected)) << size << lines;
            // TextRoom must equal the exact length of the serialisation.
            EXPECT_EQ(base64->TextRoom(), expected.size()) << size << lines;
            EXPECT_EQ(base64->CopyText(), text) << size << lines;
            EXPECT_EQ(base64->GetText(), text) << size << lines;
        }
    }
}

// nullptr serialises to empty text. NaN and infinities become null, 1e-7 prints with a two-digit
// exponent, and 1/3 prints with 15 significant digits.
TEST(JsonSerialiseTest, ScalarsAndNull) {
    EXPECT_EQ(JsonValueToText(nullptr), L"");
    EXPECT_EQ(CJsonValue().ToText(), L"null");
    EXPECT_EQ(CJsonValue(false).ToText(), L"false");
    EXPECT_EQ(CJsonValue(L"x").ToText(), L"\"x\"");
    EXPECT_EQ(CJsonValue(std::nan("")).ToText(), L"null");
    EXPECT_EQ(CJsonValue(-HUGE_VAL).ToText(), L"null");
    EXPECT_EQ(CJsonValue(1e-7).ToText(), L"1e-07");
    EXPECT_EQ(CJsonValue(1.0 / 3).ToText(), L"0.333333333333333");
}

TEST(JsonMemberTest, AccessorsThrowTheirTwoMessages) {
    ValuePtr value(ParseJsonText(L"{\"s\":\"text\",\"n\":1,\"a\":[1,2]}"));
    ASSERT_NE(value, nullptr);
    const CJsonObjectMap& members = value->GetMembers();
    EXPECT_EQ(GetJsonStringMember(members, L"s"), L"text");
    // elements[1] is the second element, the number 2.
    CJsonArray elements = GetJsonArrayMember(members, L"a");
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[1]->GetNumber(), 2);

    // These two byte strings are the exact texts of the two exceptions, compared byte for byte
    // with what().
    const std::string missing =
        "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED";
    const std::string badFormat =
        "\xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 \xE8\xEC\xE5\xE5\xF2 \xED\xE5\xE2\xE5\xF0\xED\xFB\xE9 "
        "\xF4\xEE\xF0\xEC\xE0\xF2";
    const struct {
        bool array;
        const wchar_t* key;
        const std::string& message;
    } cases[] = {
        {false, L"x", missing}, {false, L"n", badFormat}, {false, L"a", badFormat},
        {true, L"x", missing},  {true, L"s", badFormat},  {false, L"S", missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.key));
        try {
            if (c.array)
                GetJsonArrayMember(members, c.key);
            else
                GetJsonStringMember(members, c.key);
            // Reached only when the accessor returned without throwing.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// An ObjectView borrows the map's values: destroying the view must leave shared usable.
TEST(JsonOwnershipTest, ObjectViewBorrowsAndSharedValuesSurvive) {
    auto* shared = new CJsonValue(L"kept");
    CJsonObjectMap map{{L"k", shared}};
    {
        CJsonValue view(map, CJsonValue::ObjectView);
        EXPECT_EQ(view.ToText(), L"{\"k\":\"kept\"}");
    }
    // Still alive after the view; a second owner keeps it past the first.
    shared->AddRef();
    auto* first = new CJsonValue(map);
    auto* second = new CJsonValue(CJsonArray{shared});
    delete first;
    EXPECT_EQ(second->ToText(), L"[\"kept\"]");
    delete second;
}

}  // namespace
