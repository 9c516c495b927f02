// SPDX-License-Identifier: GPL-3.0-or-later
// The object model's arena and texts: every byte of a text survives into what the writer makes,
// a second load on the same reader replaces the first model whole, and an object stream keeps
// the entries it takes over from the object it replaces.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"

using namespace kvtest;

namespace {

// The document with its signature update, or "" when the writer refused it.
std::string Signed(CPDF& pdf, const std::string& bytes) {
    pdf.SetSignHook(kvtest::FixedSignature<0x01>);
    DWORD total = 0;
    std::unique_ptr<BYTE[]> out(pdf.SignIncremental(nullptr, Bytes(bytes),
                                                    static_cast<DWORD>(bytes.size()), 64, L"Model",
                                                    L"", L"", std::time(nullptr), &total));
    return out ? std::string(reinterpret_cast<const char*>(out.get()), total) : std::string();
}

// Every object of the table (in key order) with its entries and body.
std::string Model(const CPDF& pdf) {
    std::map<__int64, const CPDF::CObject*> sorted;
    for (auto* e = pdf.m_objects.GetFirstEntry(); e != nullptr; e = pdf.m_objects.GetNextEntry(e))
        sorted[e->key] = e->value;
    std::string out;
    for (const auto& [key, object] : sorted) {
        out += std::to_string(object->number) + ":";
        for (auto* node = object->entries.GetHead(); node != nullptr; node = node->next) {
            const auto* p = reinterpret_cast<const CPDF::SParam*>(node->element);
            out += "/" + std::string(p->key.GetString(), p->key.GetLength()) + "=" +
                   std::string(p->value.GetString(), p->value.GetLength());
        }
        const BYTE* body = nullptr;
        int length = 0;
        if (pdf.GetBody(object, &body, &length))
            out += "|" + std::string(reinterpret_cast<const char*>(body), length);
        out += "\n";
    }
    return out;
}

// Objects 1..3 (catalogue, pages, page) in a compressed object stream 4 whose dictionary has
// more entries than a lookup walks (so a name index is built) and /N twice: the last counts.
std::string ObjectStreamDocument() {
    const std::string slots[] = {
        "<</Type/Catalog/Pages 2 0 R>>\n",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>\n",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/T(x\\)y)>>\n",
    };
    std::string header, objects;
    for (int i = 0; i < 3; ++i) {
        header += std::to_string(i + 1) + " " + std::to_string(objects.size()) + " ";
        objects += slots[i];
    }
    const std::string data = Deflate(header + objects);
    std::string pdf = "%PDF-1.5\n";
    const size_t atStream = pdf.size();
    pdf += "4 0 obj\n<</Type/ObjStm/N 1/A 1/B 2/C 3/D 4/E 5/F 6/G 7/N 3/First " +
           std::to_string(header.size()) + "/Filter/FlateDecode/Length " +
           std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream\nendobj\n";
    const size_t atXRef = pdf.size();
    std::string rows;
    auto row = [&rows](int type, unsigned field2, unsigned field3) {
        rows += static_cast<char>(type);
        rows += static_cast<char>(field2 >> 8);
        rows += static_cast<char>(field2);
        rows += static_cast<char>(field3);
    };
    row(0, 0, 255);
    for (unsigned i = 0; i < 3; ++i)
        row(2, 4, i);
    row(1, static_cast<unsigned>(atStream), 0);
    row(1, static_cast<unsigned>(atXRef), 0);
    pdf += "5 0 obj\n<</Type/XRef/Size 6/W[1 2 1]/Root 1 0 R/Length " +
           std::to_string(rows.size()) + ">>\nstream\n" + rows +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(atXRef) + "\n%%EOF\n";
    return pdf;
}

}  // namespace

// Texts are copied with their length: NUL bytes inside a key or a value, and escapes inside a
// string, come out of the writer as they came in, beside texts that have none.
TEST(PdfModel, TextsKeepEveryByteThroughTheWriter) {
    const std::string nul(1, '\0');
    const std::string catalogueExtra = "/AcroForm<</DA(x" + nul + "y)/NeedAppearances true>>";
    const std::string pageExtra = "/K" + nul + "ey 1/T(a" + nul + "b)/U(c\\)d)/V(plain)";
    const std::string pdf = SimplePdf(catalogueExtra, pageExtra);
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    const CPDF::CObject* page = doc.FindObject(CPDF::MakeKey(3, 0));
    ASSERT_NE(page, nullptr);
    const CPDF::SParam* t = page->FindEntry("T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->value.GetString(), t->value.GetLength()), "(a" + nul + "b)");
    EXPECT_EQ(CStringA(t->value).GetLength(), 5);

    const std::string out = Signed(doc, pdf);
    ASSERT_FALSE(out.empty());
    const std::string update = out.substr(pdf.size());
    for (const std::string& text :
         {"/K" + nul + "ey 1/T(a" + nul + "b)/U(c\\)d)/V(plain)", "/DA(x" + nul + "y)"}) {
        EXPECT_NE(update.find(text), std::string::npos) << text.size();
    }
    CPDF again;
    ASSERT_EQ(again.Load(Bytes(out), static_cast<DWORD>(out.size())), 0u);
    const CPDF::CObject* rewritten = again.FindObject(CPDF::MakeKey(3, 0));
    ASSERT_NE(rewritten, nullptr);
    EXPECT_NE(rewritten->FindEntry("Annots"), nullptr);
    ASSERT_NE(rewritten->FindEntry("U"), nullptr);
    EXPECT_EQ(std::string(rewritten->FindEntry("U")->value), "(c\\)d)");
}

// A reader used for a second document holds that document's model only, the same as a fresh
// reader's, and signs it; the first document's texts and objects are gone with their arena.
TEST(PdfModel, SecondLoadReplacesTheFirstModel) {
    const std::string first = ObjectStreamDocument();
    std::vector<std::string> bodies = {
        "<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>", "(a string (with) \\( escapes)", "12"};
    const std::string second = ClassicPdf(bodies, "/Root 1 0 R");

    CPDF fresh;
    ASSERT_EQ(fresh.Load(Bytes(second), static_cast<DWORD>(second.size())), 0u);
    CPDF reused;
    ASSERT_EQ(reused.Load(Bytes(first), static_cast<DWORD>(first.size())), 0u);
    ASSERT_NE(reused.FindObject(CPDF::MakeKey(4, 0)), nullptr);
    ASSERT_EQ(reused.Load(Bytes(second), static_cast<DWORD>(second.size())), 0u);
    EXPECT_EQ(Model(reused), Model(fresh));
    EXPECT_EQ(reused.m_pTrailer->offset, fresh.m_pTrailer->offset);
    EXPECT_EQ(Signed(reused, second).substr(0, second.size()), second);

    // A failed load leaves no model behind either.
    const std::string broken = "%PDF-1.4\nno end";
    EXPECT_NE(reused.Load(Bytes(broken), static_cast<DWORD>(broken.size())), 0u);
    EXPECT_EQ(reused.m_objects.GetCount(), 0);
    EXPECT_EQ(reused.m_pTrailer, nullptr);
}

// An object stream takes over the entries of the object it replaces: its last /N is found
// through the name index of the new object, so all three objects come out of it.
TEST(PdfModel, ObjectStreamKeepsTheEntriesItTakesOver) {
    const std::string pdf = ObjectStreamDocument();
    CPDF doc;
    ASSERT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), 0u);
    auto* stream = doc.FindObject(CPDF::MakeKey(4, 0));
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->IsObjectStream() && stream->IsExpanded());
    EXPECT_EQ(stream->entries.GetCount(), 15);
    EXPECT_STREQ(stream->FindEntry("N")->value, "3");
    EXPECT_STREQ(stream->EntryAfter(stream->FindEntry("Filter"))->key, "FlateDecode");
    EXPECT_EQ(static_cast<CPDF::CObjectStream*>(stream)->containedObjects.GetCount(), 3);
    const CPDF::CObject* page = doc.FindObject(CPDF::MakeKey(3, 0));
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(page->FindEntry("T")->value, "(x\\)y)");
    EXPECT_EQ(page->container, CPDF::MakeKey(4, 0));
    const std::string out = Signed(doc, pdf);
    ASSERT_FALSE(out.empty());
    EXPECT_NE(out.find("/T(x\\)y)", pdf.size()), std::string::npos);
}
