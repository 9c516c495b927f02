// SPDX-License-Identifier: GPL-3.0-or-later
// Signed documents checked by outside tools: qpdf --check, pdfsig, and openssl cms -verify of
// the CMS over the two byte ranges. The corpus is made by testdata/make_corpus.sh; the GOST
// signer is openssl with a test PKI from tools/pki/make-pki.sh.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// Command prefix that sets OPENSSL_CONF to the test PKI's config, so every openssl call here
// (signing, x509 conversion, CMS verification) uses that configuration; it stays empty until
// SetUpTestSuite has run.
std::string g_dir;  // corpus, PKI and scratch files
std::string g_openssl;

// Sign hook for CPDF: output holds total bytes with a gapLength-byte hole at gapOffset for the
// signature, and openssl makes a detached GOST 2012-256 CAdES CMS over everything outside the
// hole; e.g. total 1000, gapOffset 400, gapLength 200 signs bytes 0..399 followed by 600..999, 800
// bytes in all.
BYTE* OpensslHook(CPDF*, PCCERT_CONTEXT, BYTE* output, DWORD total, DWORD gapOffset,
                  DWORD gapLength, DWORD* signatureLength) {
    *signatureLength = 0;
    std::string content(reinterpret_cast<char*>(output), gapOffset);
    content.append(reinterpret_cast<char*>(output) + gapOffset + gapLength,
                   total - gapOffset - gapLength);
    WriteFile(g_dir + "/content.bin", content);
    // Removes any earlier signature so only this call's openssl output can be read back.
    fs::remove(g_dir + "/sig.der");
    const auto [rc, text] =
        kvtest::Run(g_openssl + " cms -sign -binary -cades -md md_gost12_256 -nosmimecap -signer " +
                    g_dir + "/pki/ee256.pem -inkey " + g_dir + "/pki/ee256.key -outform DER -in " +
                    g_dir + "/content.bin -out " + g_dir + "/sig.der");
    // On failure the test is marked failed, and nullptr is returned with *signatureLength already
    // 0.
    if (rc != 0) {
        ADD_FAILURE() << text;
        return nullptr;
    }
    const std::string der = ReadFile(g_dir + "/sig.der");
    // The DER goes into a new[] buffer whose length is reported through *signatureLength.
    auto* out = new BYTE[der.size()];
    std::memcpy(out, der.data(), der.size());
    *signatureLength = static_cast<DWORD>(der.size());
    return out;
}

// Loads the document with OpensslHook installed and signs it incrementally, answering the whole
// signed file, or an empty string when loading or signing fails.
std::string Sign(const std::string& pdf) {
    CPDF doc;
    doc.SetSignHook(OpensslHook);
    const DWORD code = doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size()));
    EXPECT_EQ(code, 0u);
    if (code != 0)
        return "";
    // Only the size of the end-entity certificate's DER is passed, not its bytes; SetUpTestSuite
    // must have written ee256.der first.
    const DWORD certificateLength = static_cast<DWORD>(ReadFile(g_dir + "/pki/ee256.der").size());
    DWORD total = 0;
    std::unique_ptr<BYTE[]> out(doc.SignIncremental(
        nullptr, Bytes(pdf), static_cast<DWORD>(pdf.size()), certificateLength, L"Test Signer",
        L"Moscow", L"\x041F\x0440\x043E\x0432\x0435\x0440\x043A\x0430", std::time(nullptr),
        &total));
    EXPECT_TRUE(out);
    return out ? std::string(reinterpret_cast<char*>(out.get()), total) : "";
}

struct SRange {
    long a, b, c, d;
};

// Every /ByteRange in file order, so an incremental signature comes after the ones it follows; the
// pattern needs single spaces between the four numbers.
std::vector<SRange> Ranges(const std::string& bytes) {
    std::vector<SRange> out;
    std::regex re(R"(/ByteRange\[\s*(\d+) (\d+) (\d+) (\d+)\s*\])");
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), re);
         it != std::sregex_iterator(); ++it) {
        out.push_back(
            {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3]), std::stol((*it)[4])});
    }
    return out;
}

// openssl verifies the CMS of one /Contents over its two ranges.
void ExpectCmsVerifies(const std::string& bytes, const SRange& r, const std::string& what) {
    // The first range must start the file and the second must lie within it.
    ASSERT_EQ(r.a, 0) << what;
    ASSERT_LE(r.c + r.d, static_cast<long>(bytes.size())) << what;
    // Takes the hex between the '<' at offset b and the '>' at c - 1; with b = 840 and c = 17224
    // that is substr(841, 16382).
    std::string hex = bytes.substr(r.b + 1, r.c - r.b - 2);
    std::string der;
    // Two digits make one byte; an odd trailing digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    ASSERT_GT(der.size(), 8u) << what;
    // The DER length says where the signature ends inside the zero padding.
    size_t length = static_cast<unsigned char>(der[1]);
    size_t header = 2;
    // Long form: the low seven bits give how many length bytes follow; e.g. 30 82 0A 1B yields n =
    // 2, length 0x0A1B = 2587, header 4, so 2591 bytes are kept.
    if (length & 0x80) {
        const size_t n = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | static_cast<unsigned char>(der[2 + i]);
        header += n;
    }
    der.resize(header + length);
    WriteFile(g_dir + "/verify.der", der);
    // The signed content is the two ranges joined, the same bytes the hook handed to openssl.
    WriteFile(g_dir + "/verify.bin", bytes.substr(0, r.b) + bytes.substr(r.c, r.d));
    const auto [rc, text] =
        kvtest::Run(g_openssl + " cms -verify -engine gost -binary -inform DER -in " + g_dir +
                    "/verify.der -content " + g_dir + "/verify.bin -CAfile " + g_dir +
                    "/pki/ca.pem -purpose any -out /dev/null");
    EXPECT_EQ(rc, 0) << what << "\n" << text;
}

class PdfCorpus : public ::testing::Test {
protected:
    // Builds the corpus and test PKI once for all tests; a failed ASSERT here stops the setup, and
    // later steps need the earlier files.
    static void SetUpTestSuite() {
        g_dir = kvtest::MakeTempDir("kv-pdf-corpus");
        auto [rc, text] = kvtest::Run(std::string(KV_SOURCE_DIR) +
                                      "/formats/pdf/testdata/make_corpus.sh " + g_dir + "/corpus");
        ASSERT_EQ(rc, 0) << text;
        std::tie(rc, text) =
            kvtest::Run(std::string(KV_SOURCE_DIR) + "/tools/pki/make-pki.sh " + g_dir + "/pki");
        ASSERT_EQ(rc, 0) << text;
        // The certificate is converted to DER because Sign passes its DER size.
        g_openssl = "OPENSSL_CONF=" + g_dir + "/pki/openssl.cnf openssl";
        std::tie(rc, text) =
            kvtest::Run(g_openssl + " x509 -in " + g_dir + "/pki/ee256.pem -outform DER -out " +
                        g_dir + "/pki/ee256.der");
        ASSERT_EQ(rc, 0) << text;
    }
    static void TearDownTestSuite() {
        // Setting KV_KEEP_PDF_CORPUS leaves the scratch directory for inspection.
        if (getenv("KV_KEEP_PDF_CORPUS") == nullptr)
            fs::remove_all(g_dir);
    }

    // Every check a signed document must pass; answers the signed bytes.
    static std::string SignAndCheck(const std::string& path) {
        const std::string pdf = ReadFile(path);
        const std::string out = Sign(pdf);
        // Empty means signing itself failed; later checks still answer the signed bytes even when
        // they fail.
        if (out.empty())
            return out;
        // An incremental update must leave every original byte in place and only append.
        EXPECT_EQ(out.compare(0, pdf.size(), pdf), 0) << path << ": the original is not a prefix";
        // Each call overwrites signed.pdf, which callers then inspect with further tools.
        const std::string signedPath = g_dir + "/signed.pdf";
        WriteFile(signedPath, out);
        auto [rc, text] = kvtest::Run("qpdf --check " + signedPath);
        EXPECT_EQ(rc, 0) << path << "\n" << text;
        const auto ranges = Ranges(out);
        EXPECT_FALSE(ranges.empty()) << path;
        if (ranges.empty())
            return out;
        // The last /ByteRange belongs to the signature just added.
        const SRange& r = ranges.back();
        // The second range must run to the very end of the file.
        EXPECT_EQ(r.c + r.d, static_cast<long>(out.size())) << path;
        EXPECT_EQ(out[r.b], '<');
        EXPECT_EQ(out[r.c - 1], '>');
        std::tie(rc, text) = kvtest::Run("pdfsig " + signedPath);
        EXPECT_NE(text.find("Signature Field Name: Kelvane PDF signature"), std::string::npos)
            << path << text;
        // pdfsig prints the ranges as "[0 - b], [c - c+d]"; matching this text ties pdfsig's view
        // to the parsed /ByteRange.
        const std::string listed = "[0 - " + std::to_string(r.b) + "], [" + std::to_string(r.c) +
                                   " - " + std::to_string(r.c + r.d) + "]";
        EXPECT_NE(text.find(listed), std::string::npos) << path << "\n" << text;
        ExpectCmsVerifies(out, r, path);
        return out;
    }
};

}  // namespace

TEST_F(PdfCorpus, EveryCorpusDocumentSignsAndChecks) {
    // Four document kinds, each in four cross-reference layouts, 16 files in all.
    for (const char* name :
         {"plain-classic", "plain-objstm", "plain-qdf", "plain-hybrid", "annots-classic",
          "annots-objstm", "annots-qdf", "annots-hybrid", "indirect-classic", "indirect-objstm",
          "indirect-qdf", "indirect-hybrid", "direct-form-classic", "direct-form-objstm",
          "direct-form-qdf", "direct-form-hybrid"}) {
        SCOPED_TRACE(name);
        const std::string out = SignAndCheck(g_dir + "/corpus/" + name + ".pdf");
        ASSERT_FALSE(out.empty());
        // Existing annotations and form fields are kept beside the new ones.
        const auto [rc, text] =
            kvtest::Run("qpdf --json --json-key=acroform " + g_dir + "/signed.pdf");
        EXPECT_EQ(rc, 0) << text;
        // Every kind except "plain" starts with a form field named "name", which must survive next
        // to the new signature field.
        if (std::strncmp(name, "plain", 5) != 0) {
            EXPECT_NE(text.find("\"fullname\": \"name\""), std::string::npos) << text;
        }
        EXPECT_NE(text.find("\"fullname\": \"Kelvane PDF signature\""), std::string::npos) << text;
    }
}

TEST_F(PdfCorpus, SecondSignatureKeepsTheFirstValid) {
    // Only documents that already carry annotations are signed twice.
    for (const char* name : {"annots-classic", "annots-objstm", "annots-qdf", "annots-hybrid"}) {
        SCOPED_TRACE(name);
        const std::string once = SignAndCheck(g_dir + "/corpus/" + name + ".pdf");
        ASSERT_FALSE(once.empty());
        WriteFile(g_dir + "/once.pdf", once);
        const std::string twice = SignAndCheck(g_dir + "/once.pdf");
        ASSERT_FALSE(twice.empty());
        const auto ranges = Ranges(twice);
        ASSERT_EQ(ranges.size(), 2u);
        // The first signature's CMS must still verify over its own ranges after the second update
        // is appended.
        ExpectCmsVerifies(twice, ranges[0], std::string(name) + " first signature");
        const auto [rc, text] = kvtest::Run("pdfsig " + g_dir + "/signed.pdf");
        EXPECT_NE(text.find("Signature #2"), std::string::npos) << text;
        // mutool checks both GOST signatures over the document itself.
        const auto [mrc, mutool] = kvtest::Run(
            "OPENSSL_CONF=" + g_dir + "/pki/openssl.cnf mutool sign -v " + g_dir + "/signed.pdf");
        // The first signature is reported as valid with later edits, the second as covering the
        // whole document.
        EXPECT_NE(mutool.find("The signature is valid but there have been edits since signing."),
                  std::string::npos)
            << mutool;
        EXPECT_NE(mutool.find("The document is unchanged since signing."), std::string::npos)
            << mutool;
    }
}

TEST_F(PdfCorpus, SignatureOfAnotherSignerStaysValid) {
    const std::string path = g_dir + "/corpus/presigned.pdf";
    // The presigned file exists only if mutool could make it.
    if (!fs::exists(path))
        KV_SKIP_UNLESS_CI("mutool could not make the presigned document");
    ASSERT_FALSE(SignAndCheck(path).empty());
    const auto [rc, text] = kvtest::Run("pdfsig " + g_dir + "/signed.pdf");
    const size_t first = text.find("Signature #1");
    ASSERT_NE(first, std::string::npos) << text;
    // The first signature's block runs up to "Signature #2", or to the end of the output when that
    // text is absent.
    const std::string block = text.substr(first, text.find("Signature #2") - first);
    EXPECT_NE(block.find("Signature Field Name: Earlier"), std::string::npos) << text;
    EXPECT_NE(block.find("Signature Validation: Signature is Valid."), std::string::npos) << text;
}

TEST_F(PdfCorpus, EncryptedDocumentIsRefused) {
    const std::string pdf = ReadFile(g_dir + "/corpus/encrypted.pdf");
    ASSERT_FALSE(pdf.empty());
    CPDF doc;
    // Loading stops with PDF_E_ENCRYPTED, so nothing is signed.
    EXPECT_EQ(doc.Load(Bytes(pdf), static_cast<DWORD>(pdf.size())), PDF_E_ENCRYPTED);
}

TEST_F(PdfCorpus, PdfFilesShippedOnThisMachine) {
    int signedCount = 0;
    std::error_code ec;
    // Walks /usr/share, stopping after 20 documents have been signed; ec lets unreadable entries
    // be skipped instead of throwing.
    for (auto it = fs::recursive_directory_iterator(
             "/usr/share", fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && signedCount < 20; it.increment(ec)) {
        if (ec || !it->is_regular_file(ec) || it->path().extension() != ".pdf")
            continue;
        // Files over 64 MiB are skipped.
        if (it->file_size(ec) > (64u << 20))
            continue;
        const std::string path = it->path().string();
        // Only documents qpdf itself calls sound, and not encrypted ones, are expected to sign.
        if (kvtest::Run("qpdf --check " + path).first != 0)
            continue;
        // qpdf --is-encrypted exits with 0 when the file is encrypted.
        if (kvtest::Run("qpdf --is-encrypted " + path).first == 0)
            continue;
        SCOPED_TRACE(path);
        EXPECT_FALSE(SignAndCheck(path).empty());
        ++signedCount;
    }
    if (signedCount == 0)
        KV_SKIP_UNLESS_CI("no PDF files under /usr/share");
}
