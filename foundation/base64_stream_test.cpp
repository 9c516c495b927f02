// SPDX-License-Identifier: GPL-3.0-or-later
// The streaming decoder against the whole-text decoder: the same bytes and the same failures,
// whatever the pieces the text comes in.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/codecs.h"

namespace {

// Keeps what it is written; a mark is a length to go back to.
struct SRecordingSink : CBase64Sink {
    std::vector<BYTE> bytes;
    size_t mark = 0;
    int marks = 0;
    bool Write(const BYTE* p, size_t n) override {
        bytes.insert(bytes.end(), p, p + n);
        return true;
    }
    bool Mark() override {
        mark = bytes.size();
        ++marks;
        return true;
    }
    bool Rewind() override {
        bytes.resize(mark);
        return true;
    }
};

// The whole decoder's answer: the bytes, or empty for NULL.
std::vector<BYTE> Whole(const std::string& text) {
    DWORD size = 0;
    std::unique_ptr<BYTE[]> bytes(Base64Decode(text.data(), static_cast<int>(text.size()), &size));
    return bytes ? std::vector<BYTE>(bytes.get(), bytes.get() + size) : std::vector<BYTE>();
}

std::vector<BYTE> Streamed(const std::string& text, size_t piece, SRecordingSink& sink) {
    CBase64Stream stream(sink);
    for (size_t at = 0; at < text.size(); at += piece)
        stream.Feed(text.data() + at, std::min(piece, text.size() - at));
    const size_t n = stream.Finish();
    EXPECT_EQ(n == 0 ? 0 : sink.bytes.size(), n);
    return n == 0 ? std::vector<BYTE>() : sink.bytes;
}

void ExpectSame(const std::string& text) {
    const std::vector<BYTE> whole = Whole(text);
    for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(64), text.size() + 1}) {
        SRecordingSink sink;
        EXPECT_EQ(Streamed(text, piece, sink), whole)
            << "piece " << piece << " text \"" << text.substr(0, 200) << "\"";
    }
}

}  // namespace

TEST(Base64Stream, AnswersAsTheWholeDecoder) {
    const char* const cases[] = {
        "",
        " ",
        "\r\n",
        "QUJD",
        "QUJDRA==",
        "QUJDRA",
        "QUJDREU=",
        "QUJDREU",
        "Q",
        "QQ",
        "QQ=",
        "  QUJD  ",
        "QU JD\r\nRA ==",
        "QUJD=",
        "QUJD==",
        "QUJD===QUJD",
        "QUJDRA==QQ",
        "QUJDRA=A",
        "QU*D",
        "*QUJD",
        "QUJD*",
        "QUJ\tD",
        "QUJD\x0b",
        "Q\x01UJD",
        "=",
        "====",
        "==QU",
        "-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n",
        "-----BEGIN X-----",
        "-QUJD",
        "-----BEGIN X-----\nQUJD",
        "QUJD\n-",
        "QUJD\nRA-",
        "QUJDRA-",
        "QUJD\n\n-x-\n  ",
        "QUJD\nR*-",
        "Q*JD\nRA-",
        "QUJD\nRA==\n--",
        "  \n-----A-----\n-----B-----",
        "-----A\n\n\n",
        "QUJD-\n",
        "QUJD\n-\nQQ",
        "\n-\n",
        "QU\nJD\n-",
        "QUJ\nD-",
        "QUJDR\xc0",
        "\xc0QUJD",
        "QUJD\n\xc0-",
    };
    for (const char* text : cases)
        ExpectSame(text);
}

TEST(Base64Stream, RandomTextsOfTheAlphabetsEdges) {
    std::mt19937 random(37);
    const std::string pieces[] = {"QUJD",          "RA==", "=",  "\r\n", "\n",   " ",    "-",
                                  "-----B-----\n", "*",    "QQ", "Zm9v", "/+/+", "\xe9", "A"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int count = static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k)
            text += pieces[random() % std::size(pieces)];
        ExpectSame(text);
    }
}

// A line longer than the bytes the decoder holds goes out before its end is known: a cut at
// the end goes back to the line break before it, and nothing else is ever taken back.
TEST(Base64Stream, LongLinesGoOutAndComeBackOnlyForACut) {
    const std::string line((CBase64Stream::kHold / 3 + 1000) * 4, 'Q');
    for (const std::string& text : {"QUJD\n" + line + "-", "QUJD\n" + line + "\nQUJD", line + "-",
                                    "QUJD\n" + line + "*", "QUJD\n" + line, line}) {
        ExpectSame(text);
        SRecordingSink sink;
        Streamed(text, 4096, sink);
        EXPECT_LE(sink.marks, 1);
    }
    SRecordingSink sink;
    CBase64Stream stream(sink);
    const std::string text = "QUJD\n" + line;
    stream.Feed(text.data(), text.size());
    // Most of the line has left the decoder before its end.
    EXPECT_GT(sink.bytes.size(), CBase64Stream::kHold);
    stream.Feed("-", 1);
    EXPECT_EQ(stream.Finish(), 3u);
    EXPECT_EQ(sink.bytes, (std::vector<BYTE>{'A', 'B', 'C'}));
}

TEST(Base64Stream, WideTextAsTheWholeDecoder) {
    for (const wchar_t* text :
         {L"QUJD", L"QU\u00a0JD", L"QU\u2028JD", L"QUJ\u0100", L"\u3000QUJD"}) {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> whole(Base64Decode(text, -1, &size));
        SRecordingSink sink;
        CBase64Stream stream(sink);
        stream.Feed(text, wcslen(text));
        const size_t n = stream.Finish();
        EXPECT_EQ(n, whole ? size : 0u);
        if (whole) {
            EXPECT_EQ(sink.bytes, std::vector<BYTE>(whole.get(), whole.get() + size));
        }
    }
}

// A sink that fails ends the decoding with nothing.
TEST(Base64Stream, AFailingSinkGivesNothing) {
    struct SFailing : SRecordingSink {
        bool Write(const BYTE*, size_t) override { return false; }
    } sink;
    CBase64Stream stream(sink);
    stream.Feed("QUJD", 4);
    EXPECT_EQ(stream.Finish(), 0u);
    EXPECT_TRUE(stream.SinkFailed());
}
