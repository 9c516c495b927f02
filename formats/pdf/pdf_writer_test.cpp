// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"
#include "platform/last_error.h"

using namespace kvtest;

namespace {

// The hook of these tests: remembers what it was given and answers a fixed blob.
struct SHookCall {
    // Counts hook calls so tests can tell whether the writer got as far as signing; Sign resets it
    // before every run, and the failure tests compare it with 0 or 1.
    int calls = 0;
    std::string output;
    // The offset and length of the reserved value as the writer passed them; the tests check them
    // against the ByteRange written into the output.
    DWORD gapOffset = 0;
    DWORD gapLength = 0;
    // The default blob the hook answers. g_hook is one global shared by every test, so a test that
    // changes blob or fail must restore it, as the tests further down do.
    std::string blob = std::string("\x30\x03\x02\x01\x07", 5);
    bool fail = false;
} g_hook;

// Copies the whole output the writer hands over, so a test can later compare it with the final
// bytes outside the gap.
BYTE* FixedHook(CPDF*, PCCERT_CONTEXT, BYTE* output, DWORD total, DWORD gapOffset, DWORD gapLength,
                DWORD* signatureLength) {
    ++g_hook.calls;
    g_hook.output.assign(reinterpret_cast<char*>(output), total);
    g_hook.gapOffset = gapOffset;
    g_hook.gapLength = gapLength;
    *signatureLength = 0;
    // When fail is set, the hook leaves a fixed error code and returns null; the tests then check
    // that GetLastError still holds that code after the writer gives up.
    if (g_hook.fail) {
        SetLastError(0x8009000F);
        return nullptr;
    }
    // The hook gives back a fresh copy of blob, which the writer places in the reserved value.
    auto* out = new BYTE[g_hook.blob.size()];
    std::memcpy(out, g_hook.blob.data(), g_hook.blob.size());
    *signatureLength = static_cast<DWORD>(g_hook.blob.size());
    // Clears the last error so a successful call leaves no stale code behind.
    SetLastError(0);
    return out;
}

struct SSigned {
    // The full signed document: the input followed by the appended update.
    std::string bytes;  // empty when the writer failed
    // The bytes after the input, that is, the incremental update alone.
    std::string update;
};

SSigned Sign(const std::string& pdf, const wchar_t* name = L"", const wchar_t* location = L"",
             const wchar_t* reason = L"", DWORD certificateLength = 100) {
    // Reset so each test's g_hook.calls counts only the calls of this signing.
    g_hook.calls = 0;
    CPDF doc;
    doc.SetSignHook(FixedHook);
    if (doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())) != 0)
        return {};
    // Preset to a nonzero value so the failure branch can prove that the writer sets total to 0
    // when it returns null.
    DWORD total = 12345;
    std::unique_ptr<BYTE[]> out(
        doc.SignIncremental(nullptr, Bytes(pdf), static_cast<DWORD>(pdf.size()), certificateLength,
                            name, location, reason, std::time(nullptr), &total));
    if (!out) {
        EXPECT_EQ(total, 0u);
        return {};
    }
    SSigned result;
    result.bytes.assign(reinterpret_cast<char*>(out.get()), total);
    // Taking everything past pdf.size() as the update assumes the writer keeps the input as a
    // prefix, which the tests check separately.
    result.update = result.bytes.substr(pdf.size());
    return result;
}

// The object "n 0 obj ... endobj" text of the update (the last definition).
std::string Object(const std::string& update, int number) {
    // The header "n 0 obj" preceded by a newline, so that looking up 3 does not match "13 0 obj".
    const std::string head = std::to_string(number) + " 0 obj\n";
    // rfind gives the last definition in the update, the one a reader would use.
    size_t at = update.rfind("\n" + head);
    if (at == std::string::npos) {
        // With no newline before it, the object can only count if the update starts with it, as
        // when the input ends in "\n" and object 4 comes first.
        if (update.compare(0, head.size(), head) != 0)
            return "";
        at = 0;
    } else {
        ++at;
    }
    // The text stops just before "endobj", so the expected strings in the tests end with the
    // object's closing "\n".
    return update.substr(at, update.find("endobj", at) - at);
}

std::vector<long> ByteRange(const std::string& bytes) {
    std::smatch m;
    // Parses from the last "/ByteRange[", so the update's own signature dictionary is the one
    // read.
    const std::string tail = bytes.substr(bytes.rfind("/ByteRange["));
    std::regex re(R"(/ByteRange\[\s*(\d+) (\d+) (\d+) (\d+)\s*\])");
    if (!std::regex_search(tail, m, re))
        return {};
    return {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
}

}  // namespace

TEST(PdfWriter, SignsByAppendingAndFillsTheReservedValue) {
    const std::string pdf = SimplePdf();
    // A null reason and an empty location must both leave their entry out of the signature
    // dictionary.
    const SSigned s = Sign(pdf, L"\x0410", L"", nullptr);
    ASSERT_FALSE(s.bytes.empty());
    EXPECT_EQ(g_hook.calls, 1);
    EXPECT_EQ(s.bytes.compare(0, pdf.size(), pdf), 0);
    EXPECT_EQ(s.update[0], '4');  // the document ends in "\n": nothing added before object 4

    const auto range = ByteRange(s.bytes);
    ASSERT_EQ(range.size(), 4u);
    EXPECT_EQ(range[0], 0);
    EXPECT_EQ(range[1], static_cast<long>(g_hook.gapOffset));
    EXPECT_EQ(range[2], static_cast<long>(g_hook.gapOffset + g_hook.gapLength));
    EXPECT_EQ(range[2] + range[3], static_cast<long>(s.bytes.size()));
    // With a certificate length of 100, the gap is 3530 bytes. Take away "<" and ">" and 3528 hex
    // digits remain, that is 1764 bytes, or 100 + 1664. The limit test near the end of the file
    // relies on this same number.
    EXPECT_EQ(g_hook.gapLength, 2u * 100 + 3330);
    EXPECT_EQ(s.bytes[range[1]], '<');
    EXPECT_EQ(s.bytes[range[2] - 1], '>');
    // The value starts with the hex of the hook's blob, and the rest of the gap after it is filled
    // with zeros.
    EXPECT_EQ(s.bytes.substr(range[1], 12), "<3003020107" + std::string("0"));
    // The hook saw the final bytes apart from the signature value.
    EXPECT_EQ(g_hook.output.substr(0, range[1]), s.bytes.substr(0, range[1]));
    EXPECT_EQ(g_hook.output.substr(range[2]), s.bytes.substr(range[2]));

    const std::string sig = Object(s.update, 4);
    EXPECT_NE(sig.find("/Filter/Kelvane/SubFilter/adbe.pkcs7.detached/M(D:"), std::string::npos)
        << sig;
    // The name is written as hex: FFFE, then the UTF-16LE bytes of U+0410, giving "1004".
    EXPECT_NE(sig.find("Z00'00')/Name<FFFE1004>/Contents<"), std::string::npos) << sig;
    EXPECT_EQ(sig.find("/Location"), std::string::npos);
    EXPECT_EQ(sig.find("/Reason"), std::string::npos);
    // SimplePdf has objects 1 to 3. The update adds the signature value 4, the widget 5, the
    // annotation array 6 and the form 7. It also rewrites page 3 and catalogue 1 so that they
    // point to these objects.
    EXPECT_EQ(Object(s.update, 5),
              "5 0 obj\n<</FT/Sig/T(Kelvane PDF signature)/P 3 0 R/Type/Annot/Subtype/Widget"
              "/Rect[0.0 0.0 0.0 0.0]/F 4/V 4 0 R>>\n");
    EXPECT_EQ(Object(s.update, 6), "6 0 obj\n[5 0 R]\n");
    EXPECT_EQ(Object(s.update, 3),
              "3 0 obj\n<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Annots 6 0 R>>\n");
    EXPECT_EQ(Object(s.update, 7), "7 0 obj\n<</Fields[5 0 R]/SigFlags 3>>\n");
    EXPECT_EQ(Object(s.update, 1), "1 0 obj\n<</Type/Catalog/Pages 2 0 R/AcroForm 7 0 R>>\n");

    // The update reads back: every new object is found at its cross-reference offset.
    CPDF again;
    ASSERT_EQ(again.Load(Bytes(s.bytes), static_cast<DWORD>(s.bytes.size())), 0u);
    EXPECT_STREQ(again.m_pTrailer->FindEntry("Size")->value, "8");
    // Prev points back to the input's own cross-reference section, which chains the update to the
    // original.
    EXPECT_EQ(again.m_pTrailer->FindEntry("Prev")->value.GetString(),
              std::to_string(pdf.find("xref\n0 4")));
    for (int n = 1; n <= 7; ++n)
        EXPECT_NE(again.FindObject(CPDF::MakeKey(n, 0)), nullptr) << n;
    EXPECT_NE(again.FindObject(CPDF::MakeKey(1, 0))->FindEntry("AcroForm"), nullptr);
}

TEST(PdfWriter, PagesAndFormsVariants) {
    struct {
        const char* what;
        std::string pdf;
        std::vector<std::pair<int, std::string>> objects;  // number, expected text inside
        std::string absent;
        int size;
    } cases[] = {
        {"direct annotations",
         SimplePdf("", "/Annots [9 0 R]"),
         {{3, "/Annots[9 0 R 5 0 R]>>"}, {7, "<</Fields[5 0 R]/SigFlags 3>>"}},
         "",
         8},
        {"indirect annotation array",
         SimplePdf("", "/Annots 4 0 R", {"[9 0 R 10 0 R]"}),
         {{4, "4 0 obj\n[9 0 R 10 0 R 6 0 R]"}, {3, "/Annots 4 0 R>>"}},
         "",
         9},
        {"existing form",
         SimplePdf("/AcroForm 4 0 R", "", {"<</Fields[9 0 R]/DA(/Helv 0 Tf 0 g)>>"}),
         {{4, "4 0 obj\n<</DA(/Helv 0 Tf 0 g)/Fields[9 0 R 6 0 R]>>\n"}},
         "SigFlags",
         8},
        {"existing form with signature flags",
         SimplePdf("/AcroForm 4 0 R", "", {"<</SigFlags 1/Fields[]>>"}),
         {{4, "<</SigFlags 1/Fields[6 0 R]>>"}},
         "",
         8},
        {"indirect fields",
         SimplePdf("/AcroForm 4 0 R", "", {"<</Fields 5 0 R>>", "[9 0 R]"}),
         {{5, "5 0 obj\n[9 0 R 7 0 R]"}, {4, "<</Fields 5 0 R>>"}},
         "",
         9},
        {"direct form",
         SimplePdf("/AcroForm<</Fields[9 0 R]/DA(/Helv 0 Tf 0 g)>>"),
         {{7, "7 0 obj\n<</DA(/Helv 0 Tf 0 g)/Fields[9 0 R 5 0 R]/SigFlags 3>>"},
          {1, "<</Type/Catalog/Pages 2 0 R/AcroForm 7 0 R>>"}},
         "",
         8},
        {"unresolved form",
         SimplePdf("/AcroForm 40 0 R"),
         {{1, "/Pages 2 0 R/AcroForm 7 0 R>>"}},
         "40 0 R",
         8},
    };
    for (const auto& c : cases) {
        const SSigned s = Sign(c.pdf);
        ASSERT_FALSE(s.bytes.empty()) << c.what;
        for (const auto& [number, text] : c.objects) {
            EXPECT_NE(Object(s.update, number).find(text), std::string::npos)
                << c.what << ": object " << number << " is " << Object(s.update, number);
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(s.update.find(c.absent), std::string::npos) << c.what;
        }
        // Size counts the input's objects plus the new ones, so it is 9 where the input already
        // had an extra object 4.
        EXPECT_NE(s.update.find("/Size " + std::to_string(c.size) + "/Prev"), std::string::npos)
            << c.what;
        CPDF again;
        EXPECT_EQ(again.Load(Bytes(s.bytes), static_cast<DWORD>(s.bytes.size())), 0u) << c.what;
    }
}

TEST(PdfWriter, CrossReferenceRunsAndTrailer) {
    // Page 3 and catalogue 4 written again form one subsection "3 2".
    const std::string pdf =
        ClassicPdf({"<</Type/Pages/Kids[3 0 R]/Count 1>>", "<</Producer(x)>>",
                    "<</Type/Page/Parent 1 0 R>>", "<</Type/Catalog/Pages 1 0 R>>"},
                   "/Root 4 0 R/Info 2 0 R/ID[<01><02>]/Extra 1");
    const SSigned s = Sign(pdf);
    ASSERT_FALSE(s.bytes.empty());
    const std::string xref = s.update.substr(s.update.rfind("\nxref\n") + 1);
    // The first subsection is the free entry 0. After it come the rewritten objects 3 and 4 as one
    // run, and the new objects 5 to 8 as a second run.
    EXPECT_EQ(xref.substr(0, 32), "xref\n0 1\n0000000000 65535 f\r\n3 2");
    EXPECT_NE(xref.find("\n5 4\n"), std::string::npos);
    // The trailer keeps Root, Info and ID, and /Extra does not carry over. startxref is the size
    // of the input plus the offset of "xref" within the update.
    EXPECT_NE(xref.find("trailer\n<</Root 4 0 R/Info 2 0 R/ID[<01><02>]/Size 9/Prev " +
                        std::to_string(pdf.find("xref\n0 5")) + ">>\nstartxref\n" +
                        std::to_string(pdf.size() + s.update.rfind("\nxref\n") + 1) + "\n%%EOF\n"),
              std::string::npos)
        << xref;
    // Numbers 1 (page tree unchanged) and 3: page 3 alone, then catalogue 4; with the page
    // renumbered to 9 the runs split.
    const std::string apart = ClassicPdf(
        {"<</Type/Pages/Kids[9 0 R]/Count 1>>", "<<>>", "<<>>", "<</Type/Catalog/Pages 1 0 R>>",
         "<<>>", "<<>>", "<<>>", "<<>>", "<</Type/Page/Parent 1 0 R>>"},
        "/Root 4 0 R");
    const SSigned t = Sign(apart);
    ASSERT_FALSE(t.bytes.empty());
    const std::string runs = t.update.substr(t.update.rfind("\nxref\n") + 1);
    // Catalogue 4 and page 9 are not adjacent, so each one gets its own subsection.
    EXPECT_NE(runs.find("f\r\n4 1\n"), std::string::npos) << runs;
    EXPECT_NE(runs.find(" n\r\n9 1\n"), std::string::npos) << runs;
    // A generation other than 0 stays in the header and the cross-reference line.
    std::string gen = SimplePdf();
    // Both replacements keep the same length, so the offsets in the builder's cross-reference stay
    // valid.
    gen.replace(gen.find("3 0 obj"), 7, "3 7 obj");
    gen.replace(gen.find("Kids[3 0 R]"), 11, "Kids[3 7 R]");
    const SSigned g = Sign(gen);
    ASSERT_FALSE(g.bytes.empty());
    EXPECT_NE(g.update.find("3 7 obj\n<<"), std::string::npos);
    EXPECT_NE(g.update.find(" 00007 n\r\n"), std::string::npos);
    EXPECT_NE(g.update.find("/P 3 7 R"), std::string::npos);
}

TEST(PdfWriter, LineEndBeforeTheUpdate) {
    std::string pdf = SimplePdf();
    // Without the final newline, the writer has to add one so that "4 0 obj" starts on a line of
    // its own.
    pdf.pop_back();  // ends in "%%EOF"
    const SSigned s = Sign(pdf);
    ASSERT_FALSE(s.bytes.empty());
    EXPECT_EQ(s.update.substr(0, 9), "\n4 0 obj\n");
}

TEST(PdfWriter, LongUpdateAfterTheValueStillHasAnExactByteRange) {
    std::string annots = "/Annots[";
    for (int i = 0; i < 4000; ++i)
        annots += "9 0 R ";
    annots += "]";
    const std::string pdf = SimplePdf("", annots);
    // 4000 annotations make the text after the value long enough that the fourth ByteRange number
    // needs more digits than the first estimate allows. The range must still end exactly at the
    // end of the file.
    const SSigned s = Sign(pdf, L"", L"", L"", 3000);
    ASSERT_FALSE(s.bytes.empty());
    const auto range = ByteRange(s.bytes);
    ASSERT_EQ(range.size(), 4u);
    EXPECT_GT(range[3], 10000);
    EXPECT_EQ(range[2] + range[3], static_cast<long>(s.bytes.size()));
    EXPECT_EQ(s.bytes[range[1]], '<');
    EXPECT_EQ(s.bytes[range[2] - 1], '>');
}

TEST(PdfWriter, FailuresLeaveNoDocument) {
    struct {
        const char* what;
        std::string pdf;
        bool hookCalled;
    } cases[] = {
        {"no size", ClassicPdf({"<</Type/Catalog/Pages 2 0 R>>"}, "/Root 1 0 R"), false},
        {"no root", ClassicPdf({"<</Type/Catalog/Pages 2 0 R>>"}, ""), false},
        {"no pages", ClassicPdf({"<</Type/Catalog>>"}, "/Root 1 0 R"), false},
        {"no page",
         ClassicPdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[]>>"}, "/Root 1 0 R"),
         false},
        {"kids cycle",
         ClassicPdf({"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[2 0 R]>>"},
                    "/Root 1 0 R"),
         false},
    };
    // "no size": the builder always writes /Size, so take it out.
    std::string& noSize = cases[0].pdf;
    // The replacement keeps the same length, so the offsets of the built document stay correct and
    // only the key is lost.
    noSize.replace(noSize.find("/Size 2"), 7, "/Sizx 2");
    // Each of these structural faults must stop the writer before the hook is called.
    for (const auto& c : cases) {
        const SSigned s = Sign(c.pdf);
        EXPECT_TRUE(s.bytes.empty()) << c.what;
        EXPECT_EQ(g_hook.calls, c.hookCalled ? 1 : 0) << c.what;
    }
    g_hook.fail = true;
    EXPECT_TRUE(Sign(SimplePdf()).bytes.empty());
    // The hook's error code must survive to the caller.
    EXPECT_EQ(GetLastError(), 0x8009000Fu);
    g_hook.fail = false;
    // A signature longer than the reserved value is refused, never written past it.
    g_hook.blob.assign(100 + 1665, '\x55');
    EXPECT_TRUE(Sign(SimplePdf(), L"", L"", L"", 100).bytes.empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Exactly 1764 bytes fill the value and are accepted.
    g_hook.blob.assign(100 + 1664, '\x55');
    EXPECT_FALSE(Sign(SimplePdf(), L"", L"", L"", 100).bytes.empty());
    // Restores the default blob for the tests that follow, since g_hook is shared.
    g_hook.blob = std::string("\x30\x03\x02\x01\x07", 5);
}

TEST(PdfWriter, CrossReferenceStreamDocumentsGetAStreamUpdate) {
    const std::string pdf = XRefStreamPdf();
    const size_t xref = pdf.rfind("4 0 obj");
    const SSigned s = Sign(pdf);
    ASSERT_FALSE(s.bytes.empty());
    // A document whose cross-reference is a stream gets a stream update, with no classic "xref"
    // section.
    EXPECT_EQ(s.update.find("\nxref\n"), std::string::npos);
    EXPECT_NE(
        s.update.find("9 0 obj\n<</Type/XRef/Size 10/W[1 4 2]/Index[1 1 3 1 5 5]/Root 1 0 R/Prev " +
                      std::to_string(xref)),
        std::string::npos)
        << s.update;
    CPDF again;
    ASSERT_EQ(again.Load(Bytes(s.bytes), static_cast<DWORD>(s.bytes.size())), 0u);
    // After reloading, the trailer is the new stream object 9.
    EXPECT_EQ(again.m_pTrailer->number, 9);
    for (int n = 1; n <= 8; ++n)
        EXPECT_NE(again.FindObject(CPDF::MakeKey(n, 0)), nullptr) << n;
    EXPECT_NE(again.FindObject(CPDF::MakeKey(3, 0))->FindEntry("Annots"), nullptr);
}

TEST(PdfWriter, HexEncoders) {
    // UTF-16LE byte order turns U+0410 into "10" followed by "04".
    EXPECT_STREQ(HexEncodeUtf16LE(L"\x0410"), "1004");
    EXPECT_STREQ(HexEncodeUtf16LE(L"Ab"), "41006200");
    EXPECT_STREQ(HexEncodeUtf16LE(L""), "");
    const BYTE bytes[] = {0x00, 0x0A, 0xFF};
    // Bytes come out as uppercase hex, two digits each.
    EXPECT_STREQ(HexEncodeBytes(bytes, 3), "000AFF");
}

// Written into the document's own buffer, the output is the same bytes as in a buffer of its
// own, at the capacity edges and past them; the document's bytes stay as they were, and a
// capacity one short (or a failing hook) leaves the update out of the buffer's use.
TEST(PdfWriter, InPlaceOutputEqualsTheOwnBuffer) {
    // A fixed time keeps /M the same across runs, so the outputs can be compared byte for byte.
    const std::time_t when = 1700000000;
    for (const std::string& pdf :
         {SimplePdf(), XRefStreamPdf(), SimplePdf("/AcroForm 7 0 R", "/Annots[5 0 R]")}) {
        CPDF doc;
        doc.SetSignHook(FixedHook);
        ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
        DWORD total = 0;
        std::unique_ptr<BYTE[]> own(doc.SignIncremental(nullptr, Bytes(pdf),
                                                        static_cast<DWORD>(pdf.size()), 100,
                                                        L"Name", L"", L"", when, &total));
        ASSERT_TRUE(own);
        const std::string expected(reinterpret_cast<char*>(own.get()), total);
        // Capacity 0 and total - 1 cannot hold the output, while total and above can. The 0xEE
        // padding shows whether the writer touched the spare room.
        for (const DWORD capacity : {0u, total - 1, total, total + 1, total + 4096}) {
            std::string buffer =
                pdf + std::string(capacity > pdf.size() ? capacity - pdf.size() : 0, '\xEE');
            CPDF again;
            again.SetSignHook(FixedHook);
            BYTE* data = reinterpret_cast<BYTE*>(buffer.data());
            ASSERT_EQ(again.Load(data, static_cast<DWORD>(pdf.size())), 0u);
            DWORD length = 0;
            bool inPlace = true;
            BYTE* out =
                again.SignIncrementalInto(nullptr, data, static_cast<DWORD>(pdf.size()), capacity,
                                          100, L"Name", L"", L"", when, &length, &inPlace);
            ASSERT_NE(out, nullptr) << capacity;
            // Only output that is not in place belongs to the caller; in-place output points into
            // buffer.
            std::unique_ptr<BYTE[]> owned(inPlace ? nullptr : out);
            EXPECT_EQ(inPlace, capacity >= total) << capacity;
            EXPECT_EQ(inPlace, out == data) << capacity;
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), expected) << capacity;
            EXPECT_EQ(buffer.compare(0, pdf.size(), pdf), 0) << capacity;
            if (!inPlace) {
                // When the update did not fit, the spare room must still hold only the 0xEE
                // padding.
                EXPECT_EQ(buffer.find_first_not_of('\xEE', pdf.size()), std::string::npos);
            }
        }
        g_hook.fail = true;
        // The buffer has room enough, so the null result can only come from the failing hook.
        std::string buffer = pdf + std::string(total, ' ');
        CPDF failing;
        failing.SetSignHook(FixedHook);
        BYTE* data = reinterpret_cast<BYTE*>(buffer.data());
        ASSERT_EQ(failing.Load(data, static_cast<DWORD>(pdf.size())), 0u);
        // Preset to 7 so the test can see that the failure resets length to 0.
        DWORD length = 7;
        bool inPlace = true;
        EXPECT_EQ(failing.SignIncrementalInto(nullptr, data, static_cast<DWORD>(pdf.size()),
                                              static_cast<DWORD>(buffer.size()), 100, L"Name", L"",
                                              L"", when, &length, &inPlace),
                  nullptr);
        EXPECT_FALSE(inPlace);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(buffer.compare(0, pdf.size(), pdf), 0);
        g_hook.fail = false;
    }
}
