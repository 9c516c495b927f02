// SPDX-License-Identifier: GPL-3.0-or-later
// The reader's fast paths against what it gave before them: every document of a table of odd,
// broken and bounded ones loads to the same description (fields, entries, lookups, bodies,
// decoded streams, signed bytes) as the reader without the character table, the arena's name
// index, the ascending list of offsets read and the fetching ahead. The digests were made by
// that reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/pdf_documents.h"
#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"

using namespace kvtest;

namespace {

// A classic document whose table lists the given objects' offsets in the given order (object
// numbers as the entries' places say; the reader keys objects by their own headers).
std::string ListedAs(const std::vector<std::string>& bodies, const std::vector<int>& order,
                     const std::string& trailerExtra = "") {
    // at receives each body's offset from ClassicPdf. The table ClassicPdf wrote is then replaced
    // by one listing at[index] for each index of order, so repeats give more entries than objects.
    std::vector<size_t> at;
    std::string pdf = ClassicPdf(bodies, "/Root 1 0 R" + trailerExtra, &at);
    // The count includes free entry 0, so order {2, 1, 0} gives "0 4".
    std::string table = "xref\n0 " + std::to_string(order.size() + 1) + "\n0000000000 65535 f\r\n";
    char line[32];
    for (int index : order) {
        // Each entry is 20 bytes: a ten-digit offset, generation, 'n' and CR LF.
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", at[static_cast<size_t>(index)]);
        table += line;
    }
    const size_t start = pdf.find("xref\n");
    const std::string tail = pdf.substr(pdf.find("trailer"));
    pdf = pdf.substr(0, start) + table + tail;
    const size_t startxref = pdf.rfind("startxref\n") + 10;
    // The new table starts where the old one did, so only the value after "startxref\n" is
    // rewritten.
    return pdf.substr(0, startxref) + std::to_string(start) + "\n%%EOF\n";
}

// The document and an update of it: a second section that lists objects 1 and 3 again (one
// of them at a new place) and whose /Prev is the first.
std::string Updated() {
    std::string pdf = SimplePdf();
    const size_t firstXref = pdf.find("xref\n");
    const size_t page = pdf.size();
    pdf += "3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>\nendobj\n";
    const size_t xref = pdf.size();
    char table[160];
    // Two one-entry subsections: object 1 at its old offset, and object 3 at page, the end of the
    // first document.
    std::snprintf(table, sizeof table, "xref\n1 1\n%010zu 00000 n\r\n3 1\n%010zu 00000 n\r\n",
                  pdf.find("1 0 obj"), page);
    pdf += table;
    // startxref names the new table, and the first one is reached through /Prev.
    pdf += "trailer\n<</Size 4/Root 1 0 R/Prev " + std::to_string(firstXref) + ">>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Replaces the first occurrence only, and returns text unchanged when from is absent.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Names cycle through prefix0..prefix12 with values 0..count-1, so any count above 13 repeats
// names. ManyEntries("C", 30) holds /C0 three times, with 0, 13 and 26.
std::string ManyEntries(const char* prefix, int count) {
    std::string entries;
    for (int i = 0; i < count; ++i)
        entries += "/" + std::string(prefix) + std::to_string(i % 13) + " " + std::to_string(i);
    return entries;
}

struct SDocument {
    const char* name;
    std::function<std::string()> make;
    unsigned long long digest;
};

const std::vector<SDocument>& Documents() {
    static const std::vector<SDocument> documents = {
        {"simple", [] { return SimplePdf(); }, 0xe4b2f7d6ef4ac810ull},
        {"cross-reference stream", [] { return XRefStreamPdf(); }, 0x7a06ade61d53e3ebull},
        {"text pages", [] { return bench_pdf::MakeDocument(12, 2); }, 0xb902f168884af5cfull},
        {"objects in object streams", [] { return bench_pdf::MakeManyObjects(2500, true); },
         0x531ab73322d750b2ull},
        {"plain objects", [] { return bench_pdf::MakeManyObjects(2500, false); },
         0x9bd648f7c732b8e9ull},
        {"offsets descending",
         [] {
             return ListedAs({"<</Type/Catalog/Pages 2 0 R>>",
                              "<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Page/Parent 2 0 R>>"},
                             {2, 1, 0});
         },
         0xa28b60c127ee6e60ull},
        {"an offset listed twice in a row",
         [] {
             // An offset equal to the last one is not above it, which is where
             // CReadOffsets::TestAndMark leaves its ascending list for the bit map.
             return ListedAs({"<</Type/Catalog/Pages 2 0 R>>",
                              "<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Type/Page/Parent 2 0 R>>"},
                             {0, 0, 1, 2, 2});
         },
         0xc0b31702a3c10daeull},
        {"offsets ascending, then one listed before",
         [] {
             // Five ascending offsets, then 1, 3, 0 and 4 again, each at or below the highest
             // already listed.
             return ListedAs(
                 {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                  "<</Type/Page/Parent 2 0 R>>", "<</A 4>>", "<</A 5>>"},
                 {0, 1, 2, 3, 4, 1, 3, 0, 4});
         },
         0x615f0cc513bc5c6dull},
        {"an update with /Prev", [] { return Updated(); }, 0xd0a48e1f5bb2b50cull},
        {"a /Prev loop",
         [] {
             // The trailer's /Prev names the very table it belongs to.
             std::string pdf = SimplePdf();
             return Replace(pdf, "/Root 1 0 R>>",
                            "/Root 1 0 R/Prev " + std::to_string(pdf.find("xref\n")) + ">>");
         },
         0x6cfb34ed94740a0full},
        {"dictionaries past the indexed size, names repeated",
         [] {
             // The stream dictionary repeats /Length, and FindEntry answers with the last one, 4,
             // matching the four bytes "abcd". The explicit length keeps the NUL after the first
             // A.
             return SimplePdf(
                 ManyEntries("C", 30), ManyEntries("P", 12) + "/Type/Page",
                 {"<</Length 3" + ManyEntries("L", 9) + "/Length 4>>\nstream\nabcd\nendstream",
                  std::string("<</A\0B 1/A 2/N 3/N 4/First 5/Kids 6/Prev 7/Filter 8/A 9>>", 58)});
         },
         0x141697548043374cull},
        {"whitespace of every kind",
         [] {
             // Form feed, vertical tab, tab and CR separate entries and header parts. With the
             // document's spaces and LFs, all six whitespace bytes appear.
             std::string pdf = SimplePdf("/X\f1/Y\v2", "/Z\t3\r");
             return Replace(Replace(pdf, "2 0 obj\n", "2\t0\fobj\v"), "3 0 obj\n", "3\r0 obj\r");
         },
         0x33452fafec889918ull},
        {"NUL is no whitespace",
         [] {
             // The length 7 keeps the NUL between "2" and "0 obj" in the object header.
             // CharacterClasses holds that NUL is not whitespace.
             return Replace(SimplePdf(), "2 0 obj",
                            std::string("2\0"
                                        "0 obj",
                                        7));
         },
         0xe64a6b3291d6f188ull},
        {"delimiters in names and values",
         [] { return SimplePdf("/A{x}/B(a)b)/C<41>/D[1/E]/F%c\n/G 1", "/H<<>>/I{/J}"); },
         0xb9ce8afe16f8670eull},
        {"indirect /Length",
         [] {
             // /Length is a reference, which StreamLength resolves through the body of the object
             // it names.
             return SimplePdf("", "", {"<</Length 5 0 R>>\nstream\nabc\nendstream", "3"});
         },
         0x0ed13e6a498d47c2ull},
        {"negative /Length",
         [] { return SimplePdf("", "", {"<</Length -5>>\nstream\nabc\nendstream"}); },
         0xd1bf325f20db2544ull},
        {"/Length past the end",
         [] { return SimplePdf("", "", {"<</Length 99999999>>\nstream\nabc\nendstream"}); },
         0x73dfad5ff1512dc3ull},
        {"no endobj", [] { return Replace(SimplePdf(), "\nendobj\n3 0 obj", "\n3 0 obj"); },
         0x0d9357965a1a4548ull},
        {"no endstream", [] { return SimplePdf("", "", {"<</Length 3>>\nstream\nabc"}); },
         0x015745b888073ee5ull},
        {"cut in the last object",
         [] {
             // The twenty bytes before the table lie in the last object, so its end is cut off.
             // The digest equals those of "no endobj" and "table line too short".
             std::string pdf = SimplePdf();
             const size_t xref = pdf.find("xref\n");
             return pdf.substr(0, xref - 20) + pdf.substr(xref);
         },
         0x0d9357965a1a4548ull},
        {"offsets past an int",
         [] {
             // A fifth entry whose offset 9999999999 does not fit in an int, with the subsection
             // count raised from 4 to 5 to cover it.
             return Replace(Replace(SimplePdf(), "trailer", "9999999999 00000 n\r\ntrailer"),
                            "xref\n0 4", "xref\n0 5");
         },
         0x21b3057e636db263ull},
        {"/Size below the highest number",
         [] {
             // Object 3 is renumbered 9 and referenced as 9, while /Size says 2.
             return Replace(
                 Replace(Replace(SimplePdf(), "/Size 4", "/Size 2"), "3 0 obj", "9 0 obj"),
                 "[3 0 R]", "[9 0 R]");
         },
         0x595a4603b19b07bdull},
        {"/Size the highest number", [] { return Replace(SimplePdf(), "/Size 4", "/Size 3"); },
         0xc699c0c241ea543bull},
        {"table line too short", [] { return Replace(SimplePdf(), " 00000 n\r\n", " 0000 n\r\n"); },
         0x0d9357965a1a4548ull},
        {"encrypted",
         [] { return Replace(SimplePdf(), "/Root 1 0 R>>", "/Root 1 0 R/Encrypt<</V 1>>>>"); },
         0xa4c3a0836c558208ull},
        {"no %%EOF", [] { return Replace(SimplePdf(), "%%EOF", "%%EOX"); }, 0x524ed94d6e5f70a5ull},
        {"no header", [] { return Replace(SimplePdf(), "%PDF-", "%PDX-"); }, 0xf0cf7f66be4b58aaull},
        {"nesting past the bound",
         [] { return SimplePdf("/X " + std::string(300, '[') + std::string(300, ']')); },
         0xedeacb52560f44c2ull},
        {"plain objects past the model's bound",
         [] { return bench_pdf::MakeManyObjects(60000, false); }, 0x5b26895217a56f3aull},
        {"objects in object streams past the model's bound",
         [] { return bench_pdf::MakeManyObjects(60000, true); }, 0x5e76f3d2f77bfa36ull},
    };
    return documents;
}

}  // namespace

TEST(PdfLoadDiff, EveryDocumentLoadsAsBefore) {
    std::string made;
    for (const SDocument& document : Documents()) {
        const std::string bytes = document.make();
        const std::string description = DescribeLoad(Bytes(bytes), bytes.size());
        const unsigned long long digest = Fnv64(description.data(), description.size());
        // A mismatch reports the document's name and the first 2000 characters of its description.
        EXPECT_EQ(digest, document.digest) << document.name << "\n" << description.substr(0, 2000);
        char line[160];
        // Each line takes the form of a table entry: name, digest, then the first 48 characters of
        // the description. They are printed only when a check failed.
        std::snprintf(line, sizeof line, "    %s: 0x%016llxull %.48s\n", document.name, digest,
                      description.c_str());
        made += line;
    }
    if (HasFailure())
        std::printf("digests made:\n%s", made.c_str());
}

TEST(PdfLoadDiff, CharacterClasses) {
    for (int c = 0; c < 256; ++c) {
        // strchr also finds the string's terminating NUL, so for c == 0 it returns non-null. The c
        // != 0 terms keep NUL out of both classes.
        const bool white = std::strchr(" \t\n\v\f\r", c) != nullptr && c != 0;
        const bool delimiter = std::strchr("%()/<>[]{}", c) != nullptr && c != 0;
        EXPECT_EQ(CPDF::IsWhite(static_cast<BYTE>(c)), white) << c;
        EXPECT_EQ(CPDF::IsDelimiter(static_cast<BYTE>(c)), delimiter) << c;
    }
}

// An object far larger than the rest of the document, listed many times: each offset is read
// once whatever the order of the entries, so the load stays within its work bound. Read each
// time, the 41 reads would cost 41 times the object, past 16 times the document.
TEST(PdfLoadDiff, AnOffsetIsReadOnceInAnyOrder) {
    // A catalogue holding a string of 1 << 20 = 1048576 bytes, far larger than the other two
    // objects.
    const std::string big = "<</Type/Catalog/Pages 2 0 R/X(" + std::string(1 << 20, 'x') + ")>>";
    const std::vector<std::string> bodies = {big, "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                                             "<</Type/Page/Parent 2 0 R>>"};
    // Three orders listing object 1's offset 41 times. In the first it is repeated back to back.
    // In the second it alternates as 0, 1, 2 so it recurs after the others. In the third it comes
    // only after objects 2 and 3.
    std::vector<int> repeated(41, 0), alternating, afterTheOthers = {1, 2};
    for (int i = 0; i < 41; ++i)
        alternating.push_back(i % 3);
    afterTheOthers.insert(afterTheOthers.end(), 41, 0);
    for (const auto& order : {repeated, alternating, afterTheOthers}) {
        const std::string pdf = ListedAs(bodies, order);
        CPDF doc;
        EXPECT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u) << order.size();
        EXPECT_NE(doc.FindObject(CPDF::MakeKey(1, 0)), nullptr);
    }
}

// The name index of a large dictionary answers what a walk from its last entry answers, for
// every name in it, names it lacks and a name cut at a NUL.
TEST(PdfLoadDiff, NameIndexAnswersAsTheWalk) {
    // Forty entries cycling K0..K12, then the key "K3\0x" with value 99, which strcmp sees as
    // "K3", then /Type/Catalog. The 21 keeps the NUL.
    const std::string pdf =
        SimplePdf(ManyEntries("K", 40) + std::string("/K3\0x 99/Type/Catalog", 21));
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    const CPDF::CObject* catalog = doc.FindObject(CPDF::MakeKey(1, 0));
    ASSERT_NE(catalog, nullptr);
    // Makes FindEntry take the name index, not its walk for small dictionaries.
    ASSERT_GT(catalog->entries.GetCount(), CPDF::CObject::kIndexedEntries);
    // Present names, a bare prefix, "K13" which the cycle never reaches, the empty name and an
    // absent one. K0..K12 are added below.
    std::vector<std::string> names = {"Type", "Pages", "K", "K13", "", "Missing"};
    for (int i = 0; i < 13; ++i)
        names.push_back("K" + std::to_string(i));
    for (const std::string& name : names) {
        const CPDF::SParam* walked = nullptr;
        // The expected answer: the last entry whose key equals the name up to its first NUL, as
        // strcmp compares them.
        for (auto* node = catalog->entries.GetTail(); node != nullptr && walked == nullptr;
             node = node->prev) {
            const auto* param = reinterpret_cast<const CPDF::SParam*>(node->element);
            if (std::strcmp(param->key, name.c_str()) == 0)
                walked = param;
        }
        EXPECT_EQ(catalog->FindEntry(name.c_str()), walked) << name;
    }
    // "K3\0x" is the last key equal to "K3" for strcmp, so its 99 wins over the earlier K3 values
    // 3, 16 and 29.
    EXPECT_STREQ(catalog->FindEntry("K3")->value, "99");
}
