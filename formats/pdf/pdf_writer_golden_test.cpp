// SPDX-License-Identifier: GPL-3.0-or-later
// The writer's whole output, byte for byte, against the files in testdata/signed-*.pdf. A change
// of any offset, entry order, line end or padding shows here even where the reader would still
// accept the result. KV_UPDATE_GOLDEN=1 writes the files again instead of comparing (then review
// the difference with `cmp -l` or qpdf --qdf before committing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"

using namespace kvtest;

namespace {

// 2026-12-16 06:00:00 UTC.
constexpr std::time_t kSigningTime = 1797400800;

std::string Sign(const std::string& pdf, const wchar_t* name, const wchar_t* location,
                 const wchar_t* reason, DWORD certificateLength) {
    CPDF doc;
    doc.SetSignHook(kvtest::FixedSignature<0x07>);
    if (doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())) != 0)
        return "";
    DWORD total = 0;
    std::unique_ptr<BYTE[]> out(
        doc.SignIncremental(nullptr, Bytes(pdf), static_cast<DWORD>(pdf.size()), certificateLength,
                            name, location, reason, kSigningTime, &total));
    return out ? std::string(reinterpret_cast<char*>(out.get()), total) : "";
}

std::string GoldenPath(const char* name) {
    return std::string(KV_SOURCE_DIR) + "/formats/pdf/testdata/" + name;
}

std::string LongAnnotations() {
    // Enough annotations that the text after the signature value takes five digits, more than
    // the first estimate of the ByteRange room allows.
    std::string annots = "/Annots[";
    for (int i = 0; i < 1700; ++i)
        annots += "9 0 R ";
    return annots + "]";
}

struct SGoldenCase {
    const char* file;
    std::string pdf;
    const wchar_t* name;
    const wchar_t* location;
    const wchar_t* reason;
    DWORD certificateLength;
};

std::vector<SGoldenCase> GoldenCases() {
    return {
        {"signed-classic.pdf", SimplePdf(), L"\x0418\x0432\x0430\x043D\x043E\x0432 \x0418.",
         L"\x041C\x043E\x0441\x043A\x0432\x0430",
         L"\x041F\x0440\x043E\x0432\x0435\x0440\x043A\x0430", 100},
        {"signed-existing-form.pdf",
         SimplePdf("/AcroForm 4 0 R", "/Annots 6 0 R",
                   {"<</Fields 5 0 R/DA(/Helv 0 Tf 0 g)/SigFlags 1>>", "[7 0 R]", "[7 0 R]",
                    "<</FT/Tx/T(name)/Type/Annot/Subtype/Widget/P 3 0 R/Rect[0 0 90 20]>>"}),
         L"Signer", L"", L"", 100},
        {"signed-xref-stream.pdf", XRefStreamPdf(), L"Signer", L"", L"Test", 200},
        {"signed-long-update.pdf", SimplePdf("", LongAnnotations()), L"", L"", L"", 100},
    };
}

size_t FirstDifference(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return i;
    }
    return n;
}

}  // namespace

TEST(PdfWriterGolden, WholeOutputMatchesTheStoredFile) {
    const bool update = std::getenv("KV_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : GoldenCases()) {
        const std::string out = Sign(c.pdf, c.name, c.location, c.reason, c.certificateLength);
        ASSERT_FALSE(out.empty()) << c.file;
        // Every golden file is the input followed by the update: the old bytes stay.
        EXPECT_EQ(out.compare(0, c.pdf.size(), c.pdf), 0) << c.file;
        if (update) {
            WriteFile(GoldenPath(c.file), out);
            continue;
        }
        const std::string expected = ReadFile(GoldenPath(c.file));
        ASSERT_FALSE(expected.empty()) << GoldenPath(c.file) << " is missing";
        if (out != expected) {
            const size_t at = FirstDifference(out, expected);
            ADD_FAILURE() << c.file << ": " << out.size() << " bytes against " << expected.size()
                          << ", first difference at " << at << ": \"" << out.substr(at, 40)
                          << "\" where the file has \"" << expected.substr(at, 40) << "\"";
        }
    }
}

TEST(PdfWriterGolden, StoredFilesAreSoundDocuments) {
    // The stored files read back here, and qpdf (when installed) finds no fault in them, so a
    // regenerated file that the reader or qpdf would refuse is caught before it is committed.
    const bool qpdf = kvtest::Run("qpdf --version").first == 0;
    for (const auto& c : GoldenCases()) {
        const std::string bytes = ReadFile(GoldenPath(c.file));
        ASSERT_FALSE(bytes.empty()) << c.file;
        CPDF again;
        EXPECT_EQ(again.Load(Bytes(bytes), static_cast<DWORD>(bytes.size())), 0u) << c.file;
        EXPECT_NE(bytes.find("/M(D:20261216060000Z00'00')"), std::string::npos) << c.file;
        if (qpdf) {
            const auto [rc, text] = kvtest::Run("qpdf --check " + GoldenPath(c.file));
            EXPECT_EQ(rc, 0) << c.file << ": " << text;
        }
    }
}

TEST(PdfWriterGolden, CrossReferenceDumpsTellTheStoredFiles) {
    // Beside each golden file, its trailer and cross-reference as qpdf reads them: a change of
    // the writer's output shows there as readable lines. KV_UPDATE_GOLDEN=1 writes them again.
    if (kvtest::Run("qpdf --version").first != 0)
        GTEST_SKIP() << "qpdf is not installed";
    const bool update = std::getenv("KV_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : GoldenCases()) {
        const std::string pdf = GoldenPath(c.file);
        const auto [trailerRc, trailer] = kvtest::Run("qpdf --show-object=trailer " + pdf);
        const auto [xrefRc, xref] = kvtest::Run("qpdf --show-xref " + pdf);
        ASSERT_EQ(trailerRc, 0) << c.file;
        ASSERT_EQ(xrefRc, 0) << c.file;
        const std::string dump =
            "# qpdf --show-object=trailer\n" + trailer + "\n# qpdf --show-xref\n" + xref;
        const std::string dumpPath = pdf.substr(0, pdf.size() - 4) + ".xref.txt";
        if (update)
            WriteFile(dumpPath, dump);
        else
            EXPECT_EQ(dump, ReadFile(dumpPath)) << dumpPath;
    }
}
