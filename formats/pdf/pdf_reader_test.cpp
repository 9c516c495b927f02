// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"

using namespace kvtest;

namespace {

// Walks the object's entry list from head to tail and writes each SParam as "key=value;". The
// order and any duplicate keys therefore show up in the result. A name that stands as a value, as
// in "/Type /Page", appears as a second key with an empty value.
std::string Entries(const CPDF::CObject* object) {
    std::string out;
    for (auto* node = object->entries.GetHead(); node != nullptr; node = node->next) {
        const auto* p = reinterpret_cast<CPDF::SParam*>(node->element);
        out += std::string(p->key) + "=" + std::string(p->value) + ";";
    }
    return out;
}

// Splits a value with CPDF::ValueToItems and joins the items, each followed by "|". An empty value
// therefore gives an empty string. The list holds CStringA pointers, and the helper calls
// DeleteAll on it once the result string is built.
std::string Items(const char* value) {
    CList<CStringA*> items;
    CPDF::ValueToItems(CStringA(value), items);
    std::string out;
    for (auto* node = items.GetHead(); node != nullptr; node = node->next) {
        out += std::string(reinterpret_cast<CStringA*>(node->element)->GetString()) + "|";
    }
    items.DeleteAll();
    return out;
}

std::string Body(const CPDF& pdf, const CPDF::CObject* object) {
    const BYTE* body = nullptr;
    int length = 0;
    if (!pdf.GetBody(object, &body, &length))
        return "<none>";
    return std::string(reinterpret_cast<const char*>(body), length);
}

// An xref-stream document: objects 1..n at known offsets, then the stream itself.
std::string XRefStreamPdf(const std::vector<std::string>& bodies, const std::string& dictExtra,
                          const std::string& rows, bool deflate = false) {
    // Object i + 1 holds bodies[i], so the numbering starts at 1, and the cross-reference stream
    // takes the next free number.
    std::string pdf = "%PDF-1.5\n";
    for (size_t i = 0; i < bodies.size(); ++i) {
        pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    // The offset of the cross-reference stream object; it is written after "startxref" so that
    // Load starts there.
    const size_t at = pdf.size();
    // When deflate is set, /Length gets the size of the compressed data, not of the rows.
    const std::string data = deflate ? Deflate(rows) : rows;
    // /Size is one past the stream's own number: with two bodies the stream is object 3 and /Size
    // is 4. dictExtra goes in before /Filter and /Length so that a case can add /W or /Index.
    pdf += std::to_string(bodies.size() + 1) + " 0 obj\n<</Type/XRef/Size " +
           std::to_string(bodies.size() + 2) + "/Root 1 0 R" + dictExtra +
           (deflate ? "/Filter/FlateDecode" : "") + "/Length " + std::to_string(data.size()) +
           ">>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(at) +
           "\n%%EOF\n";
    return pdf;
}

// Builds one binary row: a type byte, then field2 big-endian in w1 bytes, then the low byte of
// field3. For example, Row(1, 0x0123, 0) gives the bytes 01 01 23 00, which fits /W[1 2 1]. An
// offset above 65535 loses its high bits when w1 is 2.
std::string Row(int type, unsigned field2, unsigned field3, int w1 = 2) {
    std::string r(1, static_cast<char>(type));
    for (int i = w1 - 1; i >= 0; --i)
        r += static_cast<char>((field2 >> (8 * i)) & 0xFF);
    r += static_cast<char>(field3);
    return r;
}

// Objects 1..count in object stream count+1 (header and objects as given), whose own entry
// comes last in cross-reference stream count+2.
std::string ObjectStreamPdf(const std::string& header, const std::string& objects, int count,
                            bool deflate) {
    // The header and the objects form one stream. /First is the header's size, so the offsets in
    // the header count from the first byte after the header.
    const std::string data = deflate ? Deflate(header + objects) : header + objects;
    const std::string stream = std::to_string(count + 1);
    std::string pdf = "%PDF-1.5\n";
    // The object stream follows "%PDF-1.5\n" directly, at offset 9.
    const size_t atStream = pdf.size();
    pdf += stream + " 0 obj\n<</Type/ObjStm/N " + std::to_string(count) + "/First " +
           std::to_string(header.size()) + (deflate ? "/Filter/FlateDecode" : "") + "/Length " +
           std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream\nendobj\n";
    const size_t atXRef = pdf.size();
    // Row 0 is the free entry: type 0, with 255 as its third field.
    std::string rows = Row(0, 0, 255);
    // Objects 1..count are type-2 rows. Each names the object stream count + 1 and gives the
    // object's index i within that stream.
    for (int i = 0; i < count; ++i)
        rows += Row(2, static_cast<unsigned>(count + 1), static_cast<unsigned>(i));
    // The stream's own row and the cross-reference stream's row come after the rows of the objects
    // they hold, so entries for contained objects are read before their container's entry.
    rows += Row(1, static_cast<unsigned>(atStream), 0) + Row(1, static_cast<unsigned>(atXRef), 0);
    // /Size is count + 3, one past the cross-reference stream's number count + 2. /W[1 2 1] limits
    // both offsets to two bytes.
    pdf += std::to_string(count + 2) + " 0 obj\n<</Type/XRef/Size " + std::to_string(count + 3) +
           "/W[1 2 1]/Root 1 0 R/Length " + std::to_string(rows.size()) + ">>\nstream\n" + rows +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(atXRef) + "\n%%EOF\n";
    return pdf;
}

// Searches with a leading newline so that "1 0 obj" cannot match inside "11 0 obj". Adding 1 moves
// past the newline to the first digit of the number.
size_t OffsetOf(const std::string& pdf, int number) {
    return pdf.find("\n" + std::to_string(number) + " 0 obj") + 1;
}

}  // namespace

// Each case parses a dictionary from offset 0 and compares its entry list. A value keeps its
// trailing whitespace up to the next key. Strings, nested dictionaries and hex strings are taken
// whole, so a "/" or ">>" inside them starts no key. In "{1 /B} 2" the "/B" still starts a key, as
// the expected entries show.
TEST(PdfDictionary, EntriesFollowTheNameRules) {
    struct {
        const char* text;
        const char* entries;
    } cases[] = {
        {"<</Type /Page>>", "Type=;Page=;"},
        {"<</Count 3>>", "Count=3;"},
        {"<</Kids [3 0 R]>>", "Kids=[3 0 R];"},
        {"<</Filter /FlateDecode /Length 5>>", "Filter=;FlateDecode=;Length=5;"},
        {"<</A (x/y>>) /B <</C 1>> /D<41>>>", "A=(x/y>>) ;B=<</C 1>> ;D=<41>;"},
        {"<</A {1 /B} 2>>", "A={1 ;B=} 2;"},
        {"<</A [1 {x] 2]>>", "A=[1 {x] 2;"},
        {"<</A 1 /A 2>>", "A=1 ;A=2;"},
    };
    // Each case gets a fresh CPDF and a fresh CObject, so no entries carry over between cases.
    for (const auto& c : cases) {
        CPDF pdf;
        CPDF::CObject object;
        pdf.ParseDictionary(reinterpret_cast<const BYTE*>(c.text),
                            static_cast<int>(std::strlen(c.text)), 0, &object);
        EXPECT_EQ(Entries(&object), c.entries) << c.text;
    }
    CPDF pdf;
    CPDF::CObject object;
    const char text[] = "<</A 1 /A 2>>";
    // "sizeof text - 1" leaves out the terminating zero of the array.
    pdf.ParseDictionary(reinterpret_cast<const BYTE*>(text), sizeof text - 1, 0, &object);
    ASSERT_NE(object.FindEntry("A"), nullptr);
    EXPECT_STREQ(object.FindEntry("A")->value, "2");  // the last one wins the name index
    // Both duplicate entries stay in the list; only the lookup by name prefers the later one.
    EXPECT_EQ(object.entries.GetCount(), 2);
}

// Brackets around an array are dropped and its items are split on whitespace. Nested arrays,
// strings and dictionaries stay whole. "/A /B" is kept as one item, and a bare reference is one
// trimmed item. ParseReference returns MakeKey(number, generation) for "n g R" and returns the
// given default, -1, otherwise.
TEST(PdfValues, ItemsReferencesAndJoins) {
    EXPECT_EQ(Items("[3 0 R 4 0 R]"), "3|0|R|4|0|R|");
    EXPECT_EQ(Items("[/A /B]"), "/A /B|");
    EXPECT_EQ(Items("[[1 2] (a b) <</X 1>>]"), "[1 2]|(a b)|<</X 1>>|");
    EXPECT_EQ(Items(" 12 0 R "), "12 0 R|");
    EXPECT_EQ(Items(""), "");
    EXPECT_STREQ(CPDF::JoinValueItems(CStringA("[5 0 R 6 0 R]")), "5 0 R 6 0 R");
    EXPECT_STREQ(CPDF::JoinValueItems(CStringA("12 0 R")), "12 0 R");
    EXPECT_EQ(CPDF::ParseReference(" 12 3 R", -1), CPDF::MakeKey(12, 3));
    EXPECT_EQ(CPDF::ParseReference("12 0 Rx", -1), -1);
    EXPECT_EQ(CPDF::ParseReference("12 R", -1), -1);
    EXPECT_EQ(CPDF::ParseReference("/Name", -1), -1);
}

// Traced through Load: "%PDF-1" is shorter than 8 bytes, so it fails on the header. A header with
// no CR or LF runs pos to n. "%PDF-1.4\n" stops at pos 8 with n = 9, so pos >= n - 1 fails.
// "%%EOFX" fails MatchKeyword. A startxref of 999999 is at least n, and -4 is negative. Offset 20
// is in range but no section is there, so the case gets PDF_E_XREF. The last case puts "%%EOF" at
// n - 5, where the backward scan starts.
TEST(PdfLoad, HeaderAndTrailerErrors) {
    const std::string good = SimplePdf();
    struct {
        std::string bytes;
        DWORD code;
    } cases[] = {
        {"%PDF-1", PDF_E_HEADER},
        {"%PDX-1.4\n" + good.substr(9), PDF_E_HEADER},
        {"%PDF-1.4 no line end at all", PDF_E_HEADER_LINE},
        {"%PDF-1.4\n", PDF_E_HEADER_LINE},
        {good.substr(0, good.rfind("%%EOF")), PDF_E_EOF},
        {good.substr(0, good.rfind("%%EOF")) + "%%EOFX", PDF_E_EOF},
        {good.substr(0, good.find("startxref")) + "%%EOF\n", PDF_E_EOF},
        {good.substr(0, good.find("startxref")) + "startxref\n999999\n%%EOF\n", PDF_E_EOF},
        {good.substr(0, good.find("startxref")) + "startxref\n-4\n%%EOF\n", PDF_E_EOF},
        {good.substr(0, good.find("startxref")) + "startxref\n20\n%%EOF\n", PDF_E_XREF},
        {good, 0},
        {good.substr(0, good.size() - 1), 0},  // "%%EOF" as the last bytes
    };
    for (const auto& c : cases) {
        CPDF pdf;
        EXPECT_EQ(pdf.Load(Bytes(c.bytes), static_cast<DWORD>(c.bytes.size())), c.code)
            << c.bytes.substr(0, 40);
        // m_pTrailer is set only when Load returns 0.
        EXPECT_EQ(pdf.m_pTrailer != nullptr, c.code == 0);
    }
}

TEST(PdfLoad, Version) {
    std::string pdf = SimplePdf();
    CPDF a;
    ASSERT_EQ(a.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    // "1.4" gives (1 << 16) | 4 = 0x10004.
    EXPECT_EQ(a.m_dwVersion, 0x10004u);
    // "%PDF-2  " replaces exactly the eight bytes of "%PDF-1.4". Every offset stays valid, and
    // with no dot the minor version is 0, giving 0x20000.
    std::string noDot = "%PDF-2  " + pdf.substr(8);
    CPDF b;
    ASSERT_EQ(b.Load(Bytes(noDot), static_cast<DWORD>(noDot.size())), 0u);
    EXPECT_EQ(b.m_dwVersion, 0x20000u);
}

// An update is appended: a new definition of object 2, a section with one entry for it, and a
// trailer whose /Prev names the original section.
TEST(PdfLoad, ClassicSectionsNewestDefinitionWins) {
    // Object 2 is defined in the original section and again in an update.
    std::string pdf = SimplePdf();
    const size_t oldXref = pdf.find("xref\n0 4");
    const size_t at = pdf.size();
    pdf += "2 0 obj\n<</Type/Pages/Kids[3 0 R]/Count 1/Updated true>>\nendobj\n";
    const size_t xref = pdf.size();
    char line[64];
    // "%010zu" pads the offset to ten digits. With " 00000 n\r\n" the entry line is 20 bytes long.
    std::snprintf(line, sizeof line, "xref\n2 1\n%010zu 00000 n\r\n", at);
    pdf += line;
    pdf += "trailer\n<</Size 4/Root 1 0 R/Prev " + std::to_string(oldXref) + ">>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    // The newest section's definition of object 2, the one with /Updated, is the one kept.
    auto* pages = doc.FindObject(CPDF::MakeKey(2, 0));
    ASSERT_NE(pages, nullptr);
    EXPECT_NE(pages->FindEntry("Updated"), nullptr);
    // Object 3 appears only in the older section, so finding it shows /Prev was followed.
    EXPECT_NE(doc.FindObject(CPDF::MakeKey(3, 0)), nullptr);
    EXPECT_EQ(doc.m_pTrailer->offset, xref);
    // The trailer records the newest section's offset, and its number -1 marks it as no numbered
    // object.
    EXPECT_EQ(doc.m_pTrailer->number, -1);
}

TEST(PdfLoad, ClassicEntriesFreeZeroAndDuplicates) {
    std::vector<size_t> at;
    std::string pdf = ClassicPdf({"<</A 1>>", "<</B 2>>", "<</C 3>>"}, "/Root 1 0 R", &at);
    // Entry 2 marked free, entry 3 with offset 0, and a second subsection pointing object 1's
    // key at object 2's body: the first definition of a key is kept.
    char entries[256];
    // Entry 0 is free, 1 points at at[0], 2 is marked free at at[1], and 3 is in use at offset 0.
    // A second subsection "1 1" then points object 1 at at[1].
    std::snprintf(entries, sizeof entries,
                  "xref\n0 4\n0000000000 65535 f\r\n%010zu 00000 n\r\n%010zu 00000 f\r\n0000000000 "
                  "00000 n\r\n"
                  "1 1\n%010zu 00000 n\r\n",
                  at[0], at[1], at[1]);
    const size_t start = pdf.find("xref\n");
    // Replaces the table that ClassicPdf wrote with these entries and keeps its trailer.
    pdf = pdf.substr(0, start) + entries + pdf.substr(pdf.find("trailer"));
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    EXPECT_NE(doc.FindObject(CPDF::MakeKey(1, 0)), nullptr);
    // Object 1 still has /A, so the later subsection's entry for key 1 did not replace the first
    // one.
    EXPECT_NE(doc.FindObject(CPDF::MakeKey(1, 0))->FindEntry("A"), nullptr);
    // The in-use entry with offset 0 yields no object.
    EXPECT_EQ(doc.FindObject(CPDF::MakeKey(3, 0)), nullptr);
    // Object 2 was reached only through the second subsection's entry, by its own header.
    EXPECT_NE(doc.FindObject(CPDF::MakeKey(2, 0)), nullptr);
}

TEST(PdfLoad, ObjectBodies) {
    std::vector<size_t> at;
    const std::string pdf = ClassicPdf({"<</Type/Catalog>>", "12", "(a string)", "/AName",
                                        "[1 2 3]", "<</Length 4>>\nstream\nabcd\nendstream",
                                        "<</Length 8 0 R>>\nstream\r\nxy\nendstream", "2"},
                                       "/Root 1 0 R", &at);
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    // As these expected bodies show, a dictionary object has an empty body because its contents
    // live in its entries. A number keeps the newline before "endobj", a name loses its slash, and
    // a stream body runs from "stream" through "endstream".
    const char* expected[] = {"",
                              "12\n",
                              "(a string)",
                              "AName",
                              "[1 2 3]",
                              "stream\nabcd\nendstream",
                              "stream\r\nxy\nendstream",
                              "2\n"};
    // Each object's offset must equal the one ClassicPdf recorded, and offset + totalLength must
    // end just after "endobj".
    for (int i = 0; i < 8; ++i) {
        auto* object = doc.FindObject(CPDF::MakeKey(i + 1, 0));
        ASSERT_NE(object, nullptr) << i + 1;
        EXPECT_EQ(Body(doc, object), expected[i]) << i + 1;
        EXPECT_EQ(object->offset, at[i]);
        EXPECT_EQ(pdf.compare(object->offset + object->totalLength - 6, 6, "endobj"), 0);
    }
    DWORD length = 0;
    // DecodeStream hands back an array that the caller releases, held here by unique_ptr<BYTE[]>.
    // Object 6 has a direct /Length of 4.
    std::unique_ptr<BYTE[]> data(doc.DecodeStream(doc.FindObject(CPDF::MakeKey(6, 0)), &length));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), "abcd");
    // Object 7's /Length is "8 0 R", an indirect reference to object 8, whose value is 2. The CR
    // LF after "stream" is not part of the data.
    data.reset(doc.DecodeStream(doc.FindObject(CPDF::MakeKey(7, 0)), &length));
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), "xy");
}

TEST(PdfStreams, FiltersAndPredictors) {
    // Rows of 3 columns, one of each PNG type, encoded by hand from the plain rows below.
    const BYTE plain[5][3] = {{10, 20, 30}, {11, 22, 33}, {200, 100, 50}, {1, 2, 3}, {9, 250, 7}};
    std::string encoded;
    // Row r is encoded with PNG filter type r (0 None, 1 Sub, 2 Up, 3 Average, 4 Paeth), one byte
    // per column. For example, row 1 {11, 22, 33} minus its left neighbours {0, 11, 22} gives 11,
    // 11, 11. Row 2 minus the row above gives 189, 78, 17. The cast to char wraps negative
    // differences modulo 256.
    for (int r = 0; r < 5; ++r) {
        encoded += static_cast<char>(r);
        for (int i = 0; i < 3; ++i) {
            const int left = i ? plain[r][i - 1] : 0;
            const int up = r ? plain[r - 1][i] : 0;
            const int corner = (r && i) ? plain[r - 1][i - 1] : 0;
            int predicted = 0;
            if (r == 1)
                predicted = left;
            if (r == 2)
                predicted = up;
            if (r == 3)
                predicted = (left + up) / 2;
            if (r == 4) {
                const int p = left + up - corner, pa = std::abs(p - left), pb = std::abs(p - up),
                          pc = std::abs(p - corner);
                predicted = (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : corner);
            }
            encoded += static_cast<char>(plain[r][i] - predicted);
        }
    }
    // The 15 plain bytes in row order, which predictors 12 and 15 must both give back.
    const std::string expectedRows(reinterpret_cast<const char*>(plain), 15);
    struct {
        std::string dict;
        std::string data;
        std::string expected;
        bool hasData;
    } cases[] = {
        {"/Filter/FlateDecode/DecodeParms<</Columns 3/Predictor 12>>", Deflate(encoded),
         expectedRows, true},
        {"/Filter/FlateDecode/DecodeParms[<</Predictor 15/Columns 3>>]", Deflate(encoded),
         expectedRows, true},
        {"/Filter/FlateDecode/DecodeParms<</Predictor 1/Columns 3>>", Deflate("as is"), "as is",
         true},
        {"/Filter[/FlateDecode]", Deflate("hello"), "hello", true},
        {"/Filter/Fl", Deflate("short name"), "short name", true},
        {"/Filter[/FlateDecode /ASCIIHexDecode]", Deflate("41"), "", false},
        {"/Filter/ASCIIHexDecode", "4142>", std::string("AB\0", 3), true},
        {"/Filter/AHx", "41 41", std::string("AA\0", 3), true},
        {"/Filter/LZWDecode", "abc", "", false},
        {"/Filter/FlateDecode", "not zlib", "", false},
        {"", "raw", "raw", true},
    };
    // Each case builds a two-object document whose stream is object 2, with /Length taken from the
    // data as given.
    for (const auto& c : cases) {
        const std::string pdf = ClassicPdf(
            {"<</Type/Catalog>>", "<<" + c.dict + "/Length " + std::to_string(c.data.size()) +
                                      ">>\nstream\n" + c.data + "\nendstream"},
            "/Root 1 0 R");
        CPDF doc;
        ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u) << c.dict;
        DWORD length = 0;
        std::unique_ptr<BYTE[]> data(
            doc.DecodeStream(doc.FindObject(CPDF::MakeKey(2, 0)), &length));
        // A null result is expected for the Flate plus ASCIIHex chain, for LZW and for data that
        // is not zlib. In the ASCIIHex cases the expected output has a third byte, a zero.
        if (!c.hasData) {
            EXPECT_FALSE(data) << c.dict;
            continue;
        }
        ASSERT_TRUE(data) << c.dict;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), c.expected) << c.dict;
    }
}

TEST(PdfLoad, CrossReferenceStreams) {
    const std::vector<std::string> bodies = {"<</Type/Catalog/Pages 2 0 R>>",
                                             "<</Type/Pages/Kids[]/Count 0>>"};
    // The probe has no rows, and the rows come after the bodies, so its offsets for objects 1 and
    // 2 match every case's document.
    std::string probe = XRefStreamPdf(bodies, "", "");
    const unsigned o1 = static_cast<unsigned>(OffsetOf(probe, 1)),
                   o2 = static_cast<unsigned>(OffsetOf(probe, 2));
    // A free row for object 0, then type-1 rows for objects 1 and 2. With /W[1 2 1] each row is 4
    // bytes, so no /Index gives 12 / 4 = 3 entries, starting at object 0.
    const std::string rows = Row(0, 0, 255) + Row(1, o1, 0) + Row(1, o2, 0);
    struct {
        std::string extra;
        std::string rows;
        bool deflate;
        DWORD code;
        bool both;
    } cases[] = {
        {"/W[1 2 1]", rows, false, 0, true},  // no /Index: length / 4 entries
        {"/W[1 2 1]/Index[0 3]", rows, true, 0, true},
        {"/W[1 2 1]/Index[1 1]", Row(1, o2, 0), false, 0, false},  // first number unused
        {"/W[0 2 1]", rows, false, 0, false},           // first width 0: every entry skipped
        {"/W[0 0 0]", rows, false, PDF_E_XREF, false},  // widths add up to nothing
        {"/W[1 -2 1]", rows, false, PDF_E_XREF, false},
        {"/W[1 2 1]/Index[0 1000000000]", rows, false, PDF_E_XREF,
         false},                                                           // counts beyond the data
        {"/W[1 2 1]/Filter/FlateDecode", rows, false, PDF_E_XREF, false},  // undecodable
    };
    for (const auto& c : cases) {
        const std::string pdf = XRefStreamPdf(bodies, c.extra, c.rows, c.deflate);
        CPDF doc;
        EXPECT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), c.code) << c.extra;
        // Only the cases that load go on to the object checks.
        if (c.code != 0)
            continue;
        EXPECT_TRUE(doc.m_pTrailer->IsXRefStream());
        EXPECT_EQ(doc.FindObject(CPDF::MakeKey(1, 0)) != nullptr, c.both) << c.extra;
        // Object 2 is found in every loading case except /W[0 2 1]. With /Index[1 1] it is reached
        // only through object 1's row, which points at object 2's own header.
        EXPECT_EQ(doc.FindObject(CPDF::MakeKey(2, 0)) != nullptr, c.extra != "/W[0 2 1]")
            << c.extra;
    }
}

TEST(PdfLoad, ObjectStreamsListedAfterTheirObjects) {
    // Objects 1 and 2 live in object stream 3, whose own entry comes last.
    const std::string header = "1 0 2 30 ";
    const std::string objects = "<</Type/Catalog/Pages 2 0 R>> <</Type/Pages/Kids[]/Count 0>>";
    const std::string pdf = ObjectStreamPdf(header, objects, 2, true);
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    auto* catalogue = doc.FindObject(CPDF::MakeKey(1, 0));
    auto* pages = doc.FindObject(CPDF::MakeKey(2, 0));
    auto* stream = doc.FindObject(CPDF::MakeKey(3, 0));
    ASSERT_NE(catalogue, nullptr);
    ASSERT_NE(pages, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->IsObjectStream() && stream->IsExpanded());
    // The flags hold exactly kFromObjectStream, and the container key is the object stream's, 3 0.
    EXPECT_EQ(catalogue->flags, CPDF::CObject::kFromObjectStream);  // and nothing else
    EXPECT_EQ(catalogue->container, CPDF::MakeKey(3, 0));
    EXPECT_NE(catalogue->FindEntry("Catalog"), nullptr);
    EXPECT_EQ(Body(doc, catalogue), "");
    // Expanding the stream lists both of its objects in containedObjects.
    EXPECT_EQ(static_cast<CPDF::CObjectStream*>(stream)->containedObjects.GetCount(), 2);
}

TEST(PdfLoad, HostileInputFailsCleanly) {
    const std::string good = SimplePdf();
    const size_t xref = good.find("xref\n0 4");
    // /Prev pointing at its own section, and two sections pointing at each other.
    std::string selfLoop = good;
    // Puts "/Prev" with the section's own offset into the trailer, so the section names itself.
    selfLoop.insert(selfLoop.find("/Root 1 0 R>>"), "/Prev " + std::to_string(xref));
    // 100000 nested "[" and 5000 nested "<</A " must both stop at the nesting limit with
    // PDF_E_LIMIT.
    std::string deep =
        ClassicPdf({"<</Type/Catalog/X " + std::string(100000, '[') + ">>"}, "/Root 1 0 R");
    std::string deepDict = ClassicPdf({"<</Type/Catalog/X " +
                                       [] {
                                           std::string s;
                                           for (int i = 0; i < 5000; ++i)
                                               s += "<</A ";
                                           return s;
                                       }() +
                                       ">>"},
                                      "/Root 1 0 R");
    // A /Length far past the end of the file must still load. The decoded length is checked below
    // to be no longer than the document.
    std::string pastEnd = ClassicPdf(
        {"<</Type/Catalog>>", "<</Length 99999999>>\nstream\nabc\nendstream"}, "/Root 1 0 R");
    std::string encrypted = good;
    // An /Encrypt entry in the trailer makes Load discard the trailer and return PDF_E_ENCRYPTED.
    encrypted.insert(encrypted.find("/Root 1 0 R>>"), "/Encrypt<</Filter/Standard>>");
    struct {
        const char* what;
        std::string bytes;
        DWORD code;
    } cases[] = {
        {"prev loop", selfLoop, 0},
        {"nested arrays", deep, PDF_E_LIMIT},
        {"nested dictionaries", deepDict, PDF_E_LIMIT},
        {"length past the end", pastEnd, 0},
        {"encrypted", encrypted, PDF_E_ENCRYPTED},
    };
    for (const auto& c : cases) {
        CPDF doc;
        // Each case must finish in under five seconds, a check that the work bounds set in Load
        // hold.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(doc.Load(Bytes(c.bytes), static_cast<DWORD>(c.bytes.size())), c.code) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.what;
    }
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pastEnd), static_cast<DWORD>(pastEnd.size())), 0u);
    DWORD length = 0;
    std::unique_ptr<BYTE[]> data(doc.DecodeStream(doc.FindObject(CPDF::MakeKey(2, 0)), &length));
    ASSERT_TRUE(data);
    EXPECT_LE(length, pastEnd.size());
}

TEST(PdfLoad, DecompressionBombIsRefused) {
    // 512 MiB of zeros in about half a MiB, more than the load may decode.
    std::string bomb;
    {
        z_stream z{};
        deflateInit(&z, 1);
        const std::string zeros(1 << 20, '\0');
        std::string chunk(1 << 16, '\0');
        // Rounds 0..511 each feed 1 MiB of zeros, and round 512 feeds nothing and finishes. The
        // inner loop drains output in 64 KiB chunks until deflate leaves room in a chunk.
        for (int i = 0; i <= 512; ++i) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = i < 512 ? static_cast<uInt>(zeros.size()) : 0;
            do {
                z.next_out = reinterpret_cast<Bytef*>(chunk.data());
                z.avail_out = static_cast<uInt>(chunk.size());
                deflate(&z, i < 512 ? Z_NO_FLUSH : Z_FINISH);
                bomb.append(chunk.data(), chunk.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
    }
    std::string pdf = "%PDF-1.5\n";
    const size_t at = pdf.size();
    // The bomb is itself the cross-reference stream, object 1 at offset 9. With a document of
    // about half a MiB, the decode budget Load sets, 16 × n + 128 MiB, comes to about 136 MiB.
    // Decoding 512 MiB exceeds it, so the section fails with PDF_E_XREF.
    pdf += "1 0 obj\n<</Type/XRef/Size 2/W[1 2 1]/Root 1 0 R/Filter/FlateDecode/Length " +
           std::to_string(bomb.size()) + ">>\nstream\n" + bomb +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
    CPDF doc;
    EXPECT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), PDF_E_XREF);
}

// Load makes about n / 512 buckets, made odd and kept off multiples of 7, so each bucket is shared
// by many objects. The bound of 16 on the longest chain checks that keys that all have generation
// 0 still spread across the buckets.
TEST(PdfLoad, ObjectTableSpreadsGenerationZero) {
    std::vector<std::string> bodies(20000, "<</A 1>>");
    bodies[0] = "<</Type/Catalog>>";
    const std::string pdf = ClassicPdf(bodies, "/Root 1 0 R");
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    ASSERT_EQ(doc.m_objects.GetCount(), 20000);
    std::map<UINT, int> chains;
    int longest = 0;
    for (auto* e = doc.m_objects.GetFirstEntry(); e != nullptr; e = doc.m_objects.GetNextEntry(e)) {
        // Each entry's bucket is its stored hash modulo the bucket count the table was given.
        longest = std::max(longest, ++chains[e->hash % doc.m_objects.GetBucketCount()]);
    }
    EXPECT_LE(longest, 16);
}

// A hybrid-reference section: the classic table's entries come first, then those of the stream
// its /XRefStm names, then the /Prev sections. A /XRefStm that names no cross-reference stream
// is passed over.
TEST(PdfLoad, HybridSectionsReadTheirXRefStm) {
    std::string pdf = "%PDF-1.5\n";
    std::map<std::string, size_t> at;
    // Records the offset under the given name before appending, so that entry() can refer to it
    // later.
    auto object = [&](const std::string& name, const std::string& text) {
        at[name] = pdf.size();
        pdf += text + "\nendobj\n";
    };
    // Formats one 20-byte in-use entry for the object recorded under the name.
    auto entry = [&](const std::string& name) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", at[name]);
        return std::string(line);
    };
    object("1", "1 0 obj\n<</Type/Catalog/Pages 2 0 R>>");
    object("2", "2 0 obj\n<</Type/Pages/Kids[]/Count 0>>");
    object("4prev", "4 0 obj\n(prev 4)");
    object("5prev", "5 0 obj\n(prev 5)");
    object("6prev", "6 0 obj\n(prev 6)");
    const size_t older = pdf.size();
    // The older section defines objects 1 and 2 and, in a second subsection, objects 4 to 6 as
    // "prev".
    pdf += "xref\n0 3\n0000000000 65535 f\r\n" + entry("1") + entry("2") + "4 3\n" +
           entry("4prev") + entry("5prev") + entry("6prev") + "trailer\n<</Size 7/Root 1 0 R>>\n";
    object("4table", "4 0 obj\n(table 4)");
    object("4stream", "4 0 obj\n(stream 4)");
    object("5stream", "5 0 obj\n(stream 5)");
    // Two-byte offsets, so these objects must lie below 65536.
    const std::string rows = Row(1, static_cast<unsigned>(at["4stream"]), 0) +
                             Row(1, static_cast<unsigned>(at["5stream"]), 0);
    // /Index[4 2] means the stream's two rows describe objects 4 and 5.
    object("7", "7 0 obj\n<</Type/XRef/Size 8/W[1 2 1]/Index[4 2]/Length " +
                    std::to_string(rows.size()) + ">>\nstream\n" + rows + "\nendstream");
    const size_t newest = pdf.size();
    // The newest section defines only object 4. The head ends at "/XRefStm " so that each case can
    // append its own value.
    const std::string head = "xref\n0 1\n0000000000 65535 f\r\n4 1\n" + entry("4table") +
                             "trailer\n<</Size 8/Root 1 0 R/Prev " + std::to_string(older) +
                             "/XRefStm ";
    const std::string tail = ">>\nstartxref\n" + std::to_string(newest) + "\n%%EOF\n";
    const struct {
        std::string xrefStm;
        const char* four;
        const char* five;
    } cases[] = {
        {std::to_string(at["7"]), "(table 4)", "(stream 5)"},
        {std::to_string(at["4stream"]), "(table 4)", "(prev 5)"},  // not a stream
        {std::to_string(newest), "(table 4)", "(prev 5)"},         // the section itself
        {"99999999", "(table 4)", "(prev 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xrefStm);
        const std::string doc = pdf + head + c.xrefStm + tail;
        CPDF loaded;
        ASSERT_EQ(loaded.Load(Bytes(doc), static_cast<DWORD>(doc.size())), 0u);
        ASSERT_NE(loaded.m_pTrailer, nullptr);
        // The trailer stays the classic section's even when its stream is read.
        EXPECT_EQ(loaded.m_pTrailer->offset, newest);
        EXPECT_EQ(Body(loaded, loaded.FindObject(CPDF::MakeKey(4, 0))), c.four);
        EXPECT_EQ(Body(loaded, loaded.FindObject(CPDF::MakeKey(5, 0))), c.five);
        EXPECT_EQ(Body(loaded, loaded.FindObject(CPDF::MakeKey(6, 0))), "(prev 6)");
        EXPECT_NE(loaded.FindObject(CPDF::MakeKey(1, 0)), nullptr);
    }
}

// Comments inside an object stream are whitespace: in its header and before an object.
TEST(PdfLoad, CommentsInsideObjectStreams) {
    const std::string slot1 =
        "%% Object stream: object 1, index 0\n<</Type/Catalog/Pages 2 0 R>>\n";
    const std::string slot2 =
        "%% Object stream: object 2, index 1\n%% Pages\r\n"
        "<</Type/Pages/Kids[]/Count 0>>\n";
    const std::string slot3 = "% name\n/Name\n";
    // The header carries comment lines. The offsets of objects 2 and 3 point at the comment lines
    // that open their slots, so comments must also be skipped before each object.
    const std::string header = "% header\n1 0 % one\n2 " + std::to_string(slot1.size()) + "\n3 " +
                               std::to_string(slot1.size() + slot2.size()) + "\n";
    const std::string pdf = ObjectStreamPdf(header, slot1 + slot2 + slot3, 3, false);
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    auto* catalogue = doc.FindObject(CPDF::MakeKey(1, 0));
    auto* pages = doc.FindObject(CPDF::MakeKey(2, 0));
    auto* name = doc.FindObject(CPDF::MakeKey(3, 0));
    ASSERT_NE(catalogue, nullptr);
    ASSERT_NE(pages, nullptr);
    ASSERT_NE(name, nullptr);
    // The catalog parses normally after its leading comment line.
    EXPECT_EQ(Entries(catalogue), "Type=;Catalog=;Pages=2 0 R;");
    EXPECT_EQ(Entries(pages), "Type=;Pages=;Kids=[];Count=0;");
    EXPECT_EQ(Body(doc, catalogue), "");
    // The name object's body is "Name", without its slash, after the "% name" comment.
    EXPECT_EQ(Body(doc, name), "Name");
}
