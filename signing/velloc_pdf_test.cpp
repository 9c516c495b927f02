// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "formats/pdf/pdf_test_util.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using kvtest::TestPki;
using kvtest::Wide;
namespace fs = std::filesystem;

namespace {

const std::wstring kSignError = L"signPDF error: Ошибка формирования подписи PDF документа";

std::string HexUtf16Le(const std::string& ascii) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : ascii) {
        out += hex[c >> 4];
        out += hex[c & 15];
        out += "00";
    }
    return out;
}

struct SRange {
    long a, b, c, d;
};

bool LastRange(const std::string& bytes, SRange& r) {
    std::smatch m;
    const std::string tail = bytes.substr(bytes.rfind("/ByteRange["));
    if (!std::regex_search(tail, m, std::regex(R"(/ByteRange\[\s*(\d+) (\d+) (\d+) (\d+))")))
        return false;
    r = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
    return true;
}

// The CMS of the last signature verifies with openssl over its two ranges.
void ExpectVerifies(const std::string& bytes) {
    SRange r{};
    ASSERT_TRUE(LastRange(bytes, r));
    ASSERT_EQ(r.c + r.d, static_cast<long>(bytes.size()));
    std::string der;
    const std::string hex = bytes.substr(r.b + 1, r.c - r.b - 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    ASSERT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    size_t length = static_cast<unsigned char>(der[1]), header = 2;
    if (length & 0x80) {
        const size_t n = length & 0x7F;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = length << 8 | static_cast<unsigned char>(der[2 + i]);
        header += n;
    }
    der.resize(header + length);
    const std::string content = bytes.substr(0, r.b) + bytes.substr(r.c, r.d);
    std::string log;
    EXPECT_EQ(kvtest::OpensslVerify(der, TestPki::Get().Pem("ca"), &content, nullptr, &log), 0)
        << log;
}

// pdfsig lists the signature over the whole document (and, where it knows the digest, finds
// it valid); mutool, with the GOST engine loaded, finds the document unchanged since signing.
void ExpectPeersAccept(const std::string& bytes, const std::string& path, bool pdfsigChecks) {
    kvtest::WriteFile(path, bytes);
    std::string text;
    kvtest::RunJoined("pdfsig " + kvtest::Quote(path), &text);
    EXPECT_NE(text.find("Signature Field Name: Kelvane PDF signature"), std::string::npos) << text;
    EXPECT_NE(text.find("Total document signed"), std::string::npos) << text;
    EXPECT_EQ(text.find("Digest Mismatch"), std::string::npos) << text;
    if (pdfsigChecks) {
        EXPECT_NE(text.find("Signature Validation: Signature is Valid."), std::string::npos)
            << text;
    }
    kvtest::RunJoined("OPENSSL_CONF=" + kvtest::Quote(TestPki::Get().dir_ + "/openssl.cnf") +
                          " mutool sign -v " + kvtest::Quote(path),
                      &text);
    EXPECT_NE(text.find("The document is unchanged since signing."), std::string::npos) << text;
}

class SignPdfTest : public kvtest::VellocTest {
protected:
    std::unique_ptr<CResultObject> SignPdf(int index, const std::string& pdf) {
        return std::unique_ptr<CResultObject>(
            impl_->SignPDF(index, Wide(kvtest::Base64(pdf)).c_str()));
    }
};

}  // namespace

// Every key kind the certificate list offers signs with the digest of its own algorithm:
// openssl verifies the CMS over the two ranges, pdfsig finds the whole document signed (and
// checks an RSA signature itself), and mutool finds the document unchanged since signing.
TEST_F(SignPdfTest, SignsWithEveryKeyKindAndPeersVerify) {
    const struct {
        int index;
        const char* commonName;
        bool pdfsigChecks;  // pdfsig has no GOST
    } cases[] = {{0, "Test GOST 2001", false},
                 {1, "Test GOST 2012-256", false},
                 {2, "Test GOST 2012-512", false},
                 {5, "Test RSA", true}};
    const std::string pdf = kvtest::SimplePdf("", "/Annots[9 0 R]");
    const std::string signedPath = root_.tmp() + "/signed.pdf";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commonName);
        auto result = SignPdf(c.index, pdf);
        ASSERT_EQ(result->GetString("success"), L"1")
            << kvtest::Narrow(result->GetString("message"));
        EXPECT_EQ(result->GetString("message"),
                  L"формирование подписи PDF документа выполнено успешно");
        const std::string data = kvtest::Narrow(result->GetString("data"));
        EXPECT_EQ(data.find_first_of("\r\n"), std::string::npos);  // one unbroken line
        std::string bytes;
        ASSERT_TRUE(kvtest::Unbase64(data, bytes));
        EXPECT_EQ(bytes.compare(0, pdf.size(), pdf), 0);
        EXPECT_NE(bytes.find("/Name<FFFE" + HexUtf16Le(c.commonName) + ">"), std::string::npos)
            << bytes;
        EXPECT_EQ(bytes.find("/Location"), std::string::npos);
        EXPECT_EQ(bytes.find("/Reason"), std::string::npos);
        ExpectVerifies(bytes);
        ExpectPeersAccept(bytes, signedPath, c.pdfsigChecks);
    }
}

// A key whose digest the hook does not know is refused before anything is written.
TEST_F(SignPdfTest, KeyOfAnotherAlgorithmIsRefused) {
    const TestPki& pki = TestPki::Get();
    const std::string key = root_.tmp() + "/ec.key", csr = root_.tmp() + "/ec.csr",
                      pem = root_.tmp() + "/ec.pem";
    std::string out;
    ASSERT_EQ(kvtest::RunJoined(
                  "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                      kvtest::Quote(key) + " && openssl req -new -key " + kvtest::Quote(key) +
                      " -subj '/CN=Test EC/O=Kelvane Test/C=RU' -out " + kvtest::Quote(csr) +
                      " && openssl x509 -engine gost -req -in " + kvtest::Quote(csr) + " -CA " +
                      kvtest::Quote(pki.Pem("ca")) + " -CAkey " + kvtest::Quote(pki.Key("ca")) +
                      " -md_gost94 -days 30 -set_serial 77 -out " + kvtest::Quote(pem),
                  &out),
              0)
        << out;
    ASSERT_EQ(root_.Certstore("add " + kvtest::Quote(pem) + " " + kvtest::Quote(key), &out), 0)
        << out;
    impl_->prepareCollectionCertificates();
    const int index = impl_->GetCertificatesCount() - 1;
    std::unique_ptr<CResultObject> info(impl_->GetCertificateInfo(index));
    ASSERT_EQ(info->GetString("Subject"), L"CN=Test EC, O=Kelvane Test, C=RU");

    auto result = SignPdf(index, kvtest::SimplePdf());
    EXPECT_EQ(result->GetString("success"), L"0");
    EXPECT_EQ(result->GetString("data"), L"");
    EXPECT_EQ(result->GetString("message"), kSignError + L" [Указан неправильный алгоритм]");

    const std::string source = root_.tmp() + "/in.pdf", destination = root_.tmp() + "/out.pdf";
    kvtest::WriteFile(source, kvtest::SimplePdf());
    ASSERT_TRUE(root_.Pick(*impl_, source));
    result.reset(impl_->SignPDFFile(index, Wide(source).c_str(), Wide(destination).c_str()));
    EXPECT_EQ(result->GetString("success"), L"0");
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(SignPdfTest, LocationAndReasonComeFromTheParameters) {
    impl_->SetParameter(L"PDFSignatureLocation", L"Msk");
    impl_->SetParameter(L"PDFSignatureReason", L"\x041E\x041A");
    auto result = SignPdf(1, kvtest::SimplePdf());
    ASSERT_EQ(result->GetString("success"), L"1");
    std::string bytes;
    ASSERT_TRUE(kvtest::Unbase64(kvtest::Narrow(result->GetString("data")), bytes));
    EXPECT_NE(bytes.find("/Location<FFFE4D0073006B00>"), std::string::npos);
    EXPECT_NE(bytes.find("/Reason<FFFE1E041A04>"), std::string::npos);
    ExpectVerifies(bytes);
}

TEST_F(SignPdfTest, FailuresAnswerSuccessZeroAndNoData) {
    std::string noSize = kvtest::SimplePdf();
    noSize.replace(noSize.find("/Size 4"), 7, "/Sizx 4");
    std::string encrypted = kvtest::SimplePdf();
    encrypted.insert(encrypted.find("/Root 1 0 R>>"), "/Encrypt 9 0 R");
    const struct {
        const char* what;
        std::wstring b64;
        std::wstring message;  // whole message, or its start when it ends in '['
    } cases[] = {
        {"empty", L"", kSignError + L" ["},
        {"not a PDF", Wide(kvtest::Base64("just some text")),
         kSignError + L" [Ошибка заголовка PDF файла]"},
        {"no size", Wide(kvtest::Base64(noSize)), kSignError},
        {"encrypted", Wide(kvtest::Base64(encrypted)),
         kSignError +
             L" [Ошибка обработки содержимого PDF файла и извлечения подписанных данных, [код: 5 "
             L"(0x00000005)]]"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CResultObject> result(impl_->SignPDF(1, c.b64.c_str()));
        EXPECT_EQ(result->GetString("success"), L"0") << c.what;
        EXPECT_EQ(result->GetString("data"), L"") << c.what;
        const std::wstring message = result->GetString("message");
        if (c.message.back() == L'[') {
            EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what;
            EXPECT_GT(message.size(), c.message.size() + 1) << c.what;
        } else {
            EXPECT_EQ(message, c.message) << c.what;
        }
    }
    // An index outside the collection opens the dialog, which answers as cancelled here.
    auto result = SignPdf(99, kvtest::SimplePdf());
    EXPECT_EQ(result->GetString("success"), L"0");
    EXPECT_EQ(result->GetString("message").rfind(L"signPDF error: Ошибка выбора сертификата", 0),
              0u);
}

// A request's own 8-bit text is decoded over itself: the document signed is the one sent, in
// any line form, and the text goes back to its holder once, after the signing; an empty or
// broken text answers as the wide one does.
TEST_F(SignPdfTest, WritableTextIsSignedWhereItLies) {
    const std::string pdf = kvtest::SimplePdf();
    std::string lines;
    const std::string oneLine = kvtest::Base64(pdf);
    for (std::size_t i = 0; i < oneLine.size(); i += 64)
        lines += oneLine.substr(i, 64) + "\r\n";
    struct SHolder {
        int releases = 0;
        static void Release(const void* holder) {
            ++static_cast<SHolder*>(const_cast<void*>(holder))->releases;
        }
    };
    for (const std::string& form :
         {oneLine, lines, " \t" + oneLine + "\n", std::string(), std::string("YW*j")}) {
        std::string text = form;
        SHolder holder;
        CBase64Text writable = CBase64Text::Writable(text.data(), text.size());
        writable.SetHolder(&SHolder::Release, &holder);
        std::unique_ptr<CResultObject> result(impl_->SignPDF(1, writable));
        const std::wstring wide = Wide(form);
        std::unique_ptr<CResultObject> reference(impl_->SignPDF(1, wide.c_str()));
        ASSERT_EQ(result->GetString("success"), reference->GetString("success")) << form;
        EXPECT_EQ(result->GetString("message"), reference->GetString("message")) << form;
        if (reference->GetString("success") == L"1") {
            EXPECT_EQ(holder.releases, 1) << form;
            std::string bytes;
            ASSERT_TRUE(kvtest::Unbase64(kvtest::Narrow(result->GetString("data")), bytes));
            EXPECT_EQ(bytes.compare(0, pdf.size(), pdf), 0);
            ExpectVerifies(bytes);
        } else {
            EXPECT_EQ(result->GetString("data"), L"") << form;
        }
    }
}

// A text whose holder hands its storage over is signed where it lies when the update fits in
// the rest of the text, and in a block of its own when it is one byte short; the answer holds
// the storage until it goes, which frees it once. Failures answer as the wide path and keep
// nothing.
TEST_F(SignPdfTest, SignedInTheRequestTextAtItsEdges) {
    struct SFrame {
        std::string text;
        int releases = 0, keeps = 0, frees = 0;
        static void Release(const void* holder) {
            ++static_cast<SFrame*>(const_cast<void*>(holder))->releases;
        }
        static std::shared_ptr<const void> Keep(const void* holder) {
            auto* frame = static_cast<SFrame*>(const_cast<void*>(holder));
            ++frame->keeps;
            return std::shared_ptr<const void>(frame->text.data(),
                                               [frame](const void*) { ++frame->frees; });
        }
    };
    const std::string pdf = kvtest::SimplePdf();
    const std::string oneLine = kvtest::Base64(pdf);
    std::unique_ptr<CResultObject> reference(impl_->SignPDF(1, Wide(oneLine).c_str()));
    ASSERT_EQ(reference->GetString("success"), L"1");
    std::string signedBytes;
    ASSERT_TRUE(kvtest::Unbase64(kvtest::Narrow(reference->GetString("data")), signedBytes));
    // The text's room must hold the document and its update.
    const long fits = static_cast<long>(signedBytes.size()) - static_cast<long>(oneLine.size());
    ASSERT_GT(fits, 1);
    for (const long more : {-1L, 0L, 1L, 4096L}) {
        SFrame frame;
        frame.text = oneLine + std::string(static_cast<size_t>(fits + more), ' ');
        CBase64Text writable = CBase64Text::Writable(frame.text.data(), frame.text.size());
        writable.SetHolder(&SFrame::Release, &frame);
        writable.SetKeeper(&SFrame::Keep);
        std::unique_ptr<CResultObject> result(impl_->SignPDF(1, writable));
        ASSERT_EQ(result->GetString("success"), L"1") << more;
        EXPECT_EQ(result->GetString("message"), reference->GetString("message"));
        const CJsonValue* data = result->GetMembers().at(L"data");
        const auto* bytes = reinterpret_cast<const char*>(data->GetBase64Bytes());
        const bool inText = bytes == frame.text.data();
        EXPECT_EQ(inText, more >= 0) << more;
        EXPECT_EQ(data->GetBase64Size(), signedBytes.size());
        EXPECT_EQ(frame.releases, 1) << more;
        EXPECT_EQ(frame.keeps, more >= 0 ? 1 : 0) << more;
        EXPECT_EQ(frame.frees, 0) << more;
        std::string bytesOut;
        ASSERT_TRUE(kvtest::Unbase64(kvtest::Narrow(result->GetString("data")), bytesOut));
        EXPECT_EQ(bytesOut.compare(0, pdf.size(), pdf), 0);
        ExpectVerifies(bytesOut);
        result.reset();
        EXPECT_EQ(frame.frees, frame.keeps) << more;
    }
    for (const std::string& broken :
         {kvtest::Base64("%PDF-1.4 no more") + std::string(8192, ' '), std::string("YW*j")}) {
        SFrame frame;
        frame.text = broken;
        CBase64Text writable = CBase64Text::Writable(frame.text.data(), frame.text.size());
        writable.SetHolder(&SFrame::Release, &frame);
        writable.SetKeeper(&SFrame::Keep);
        std::unique_ptr<CResultObject> result(impl_->SignPDF(1, writable));
        std::unique_ptr<CResultObject> wide(impl_->SignPDF(1, Wide(broken).c_str()));
        EXPECT_EQ(result->ToText(), wide->ToText());
        EXPECT_EQ(result->GetString("success"), L"0");
        EXPECT_EQ(frame.releases, 1);
        EXPECT_EQ(frame.keeps, 0);
    }
}

// A document of very many tiny objects would take many times its size as objects: it is
// refused with the reader's limit, and the next document is signed.
TEST_F(SignPdfTest, DocumentOfTinyObjectsIsRefusedAndTheNextIsSigned) {
    std::vector<std::string> tiny(100000, "<</A 1/B 2/C 3/D 4/E 5/F 6>>");
    const std::string many = kvtest::SimplePdf("", "", tiny);
    auto result = SignPdf(1, many);
    EXPECT_EQ(result->GetString("success"), L"0");
    EXPECT_EQ(result->GetString("data"), L"");
    EXPECT_EQ(result->GetString("message").rfind(kSignError + L" [", 0), 0u)
        << kvtest::Narrow(result->GetString("message"));
    EXPECT_EQ(SignPdf(1, kvtest::SimplePdf())->GetString("success"), L"1");
}

// A file is signed in the buffer it was read into when its update fits the room read beside
// it, and in a block of its own when not (an update longer than that room): both write the
// document and its update, and verify.
TEST_F(SignPdfTest, FileUpdatesInAndBeyondTheReadRoom) {
    std::string annots = "/Annots[";
    for (int i = 0; i < 12000; ++i)
        annots += "9 0 R ";
    annots += "]";
    for (const std::string& pdf : {kvtest::SimplePdf(), kvtest::SimplePdf("", annots)}) {
        const std::string source = root_.tmp() + "/room-in.pdf";
        const std::string destination = root_.tmp() + "/room-out.pdf";
        kvtest::WriteFile(source, pdf);
        kvtest::WriteFile(destination, "old contents");
        ASSERT_TRUE(root_.Pick(*impl_, source));
        ASSERT_TRUE(root_.Pick(*impl_, destination));
        std::unique_ptr<CResultObject> result(
            impl_->SignPDFFile(1, Wide(source).c_str(), Wide(destination).c_str()));
        ASSERT_EQ(result->GetString("success"), L"1")
            << kvtest::Narrow(result->GetString("message"));
        const std::string written = kvtest::ReadFile(destination);
        EXPECT_EQ(written.compare(0, pdf.size(), pdf), 0);
        EXPECT_GT(written.size(), pdf.size() + (pdf.size() > 70000 ? 65536 : 0));
        ExpectVerifies(written);
    }
}

TEST_F(SignPdfTest, FileToFile) {
    const std::string pdf = kvtest::SimplePdf();
    const std::string source = root_.tmp() + "/in.pdf";
    const std::string destination = root_.tmp() + "/out.pdf";
    kvtest::WriteFile(source, pdf);
    kvtest::WriteFile(destination, "old contents");
    ASSERT_TRUE(root_.Pick(*impl_, source));
    ASSERT_TRUE(root_.Pick(*impl_, destination));
    std::unique_ptr<CResultObject> result(
        impl_->SignPDFFile(1, Wide(source).c_str(), Wide(destination).c_str()));
    ASSERT_EQ(result->GetString("success"), L"1") << kvtest::Narrow(result->GetString("message"));
    EXPECT_EQ(result->GetString("data"), L"");
    EXPECT_EQ(result->GetString("message"),
              L"формирование подписи PDF документа выполнено успешно");
    const std::string written = kvtest::ReadFile(destination);
    EXPECT_EQ(written.compare(0, pdf.size(), pdf), 0);
    ExpectVerifies(written);

    // A missing source: the read error, and the destination is not touched.
    const std::string untouched = root_.tmp() + "/untouched.pdf";
    kvtest::WriteFile(root_.tmp() + "/missing.pdf", pdf);
    ASSERT_TRUE(root_.Pick(*impl_, root_.tmp() + "/missing.pdf"));
    fs::remove(root_.tmp() + "/missing.pdf");
    result.reset(
        impl_->SignPDFFile(1, Wide(root_.tmp() + "/missing.pdf").c_str(), Wide(untouched).c_str()));
    EXPECT_EQ(result->GetString("success"), L"0");
    EXPECT_EQ(
        result->GetString("message").rfind(L"Ошибка при чтении файла исходного документа [", 0),
        0u);
    EXPECT_FALSE(fs::exists(untouched));

    // A destination that cannot be written is a failure, and leaves no file behind.
    const std::string nowhere = root_.tmp() + "/no-such-folder/out.pdf";
    result.reset(impl_->SignPDFFile(1, Wide(source).c_str(), Wide(nowhere).c_str()));
    EXPECT_EQ(result->GetString("success"), L"0");
    EXPECT_EQ(result->GetString("data"), L"");
    EXPECT_EQ(result->GetString("message").rfind(L"Ошибка при записи файла результата", 0), 0u);
    EXPECT_FALSE(fs::exists(root_.tmp() + "/no-such-folder"));

    // A failed signing writes nothing.
    kvtest::WriteFile(source, "not a pdf at all");
    result.reset(impl_->SignPDFFile(1, Wide(source).c_str(), Wide(untouched).c_str()));
    EXPECT_EQ(result->GetString("success"), L"0");
    EXPECT_FALSE(fs::exists(untouched));
    for (const auto& entry : fs::directory_iterator(root_.tmp())) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

// The signed document never goes through a link planted where a temporary file used to be
// made under a guessable name, nor through a link at the destination: both stay links to
// untouched files, and the destination becomes a file of its own.
TEST_F(SignPdfTest, FileToFileNeverWritesThroughLinks) {
    const std::string pdf = kvtest::SimplePdf();
    const std::string folder = root_.tmp() + "/shared";
    fs::create_directory(folder);
    const std::string source = folder + "/in.pdf";
    kvtest::WriteFile(source, pdf);
    const std::string victim = folder + "/victim";
    kvtest::WriteFile(victim, "keep me");
    ASSERT_TRUE(root_.Pick(*impl_, source));
    for (const std::string name : {"planted.pdf", "linked.pdf"}) {
        SCOPED_TRACE(name);
        const std::string destination = folder + "/" + name;
        const std::string link = name == "linked.pdf"
                                     ? destination
                                     : destination + "." + std::to_string(getpid()) + ".tmp";
        fs::create_symlink(victim, link);
        std::unique_ptr<CResultObject> result(
            impl_->SignPDFFile(1, Wide(source).c_str(), Wide(destination).c_str()));
        EXPECT_EQ(kvtest::ReadFile(victim), "keep me");
        if (name == "linked.pdf") {
            // A name that is taken, by a link too, is not a new file: it stays as it was.
            EXPECT_EQ(result->GetString("success"), L"0");
            EXPECT_EQ(
                result->GetString("message").rfind(L"Ошибка при записи файла результата [", 0), 0u);
            EXPECT_TRUE(fs::is_symlink(destination));
            continue;
        }
        ASSERT_EQ(result->GetString("success"), L"1")
            << kvtest::Narrow(result->GetString("message"));
        EXPECT_FALSE(fs::is_symlink(destination));
        const std::string written = kvtest::ReadFile(destination);
        EXPECT_EQ(written.compare(0, pdf.size(), pdf), 0);
        ExpectVerifies(written);
    }
    // Nothing but the files above is left in the folder.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"in.pdf", "victim", "planted.pdf", "linked.pdf",
                                            "planted.pdf." + std::to_string(getpid()) + ".tmp"}));
}

// A source that is not a regular file, or larger than the cap, is refused at once with the
// read error, and the destination is not touched; a FIFO without a writer does not block.
TEST_F(SignPdfTest, FileToFileReadsOnlyRegularFilesWithinTheCap) {
    const std::string fifo = root_.tmp() + "/fifo.pdf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string sparse = root_.tmp() + "/sparse.pdf";
    const std::string justOver = root_.tmp() + "/over.pdf";
    const std::string atCap = root_.tmp() + "/cap.pdf";
    const std::string pdf = kvtest::SimplePdf();
    kvtest::WriteFile(sparse, pdf);
    kvtest::WriteFile(justOver, pdf);
    kvtest::WriteFile(atCap, "not a PDF");
    fs::resize_file(sparse, 3ull << 30);  // nothing is written: a hole
    fs::resize_file(justOver, (48ull << 20) + 1);
    fs::resize_file(atCap, 48ull << 20);
    const struct {
        std::string path;
        std::wstring detail;
    } cases[] = {
        {fifo, L" [Отказано в доступе]"},
        {root_.tmp(), L" [Отказано в доступе]"},
        {"/dev/zero", L" [Отказано в доступе]"},
        {sparse, L" [Размер файла превышает допустимый предел]"},
        {justOver, L" [Размер файла превышает допустимый предел]"},
    };
    const std::string destination = root_.tmp() + "/out.pdf";
    for (const auto& c : cases) {
        if (c.path != root_.tmp()) {  // the dialog picks no folder
            ASSERT_TRUE(root_.Pick(*impl_, c.path)) << c.path;
        }
    }
    ASSERT_TRUE(root_.Pick(*impl_, atCap));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto pending = std::async(std::launch::async, [&] {
            return std::unique_ptr<CResultObject>(
                impl_->SignPDFFile(1, Wide(c.path).c_str(), Wide(destination).c_str()));
        });
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            const int writer = open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                close(writer);
            ADD_FAILURE() << "the read blocked";
        }
        auto result = pending.get();
        EXPECT_EQ(result->GetString("success"), L"0");
        EXPECT_EQ(result->GetString("message"),
                  L"Ошибка при чтении файла исходного документа" + c.detail);
        EXPECT_FALSE(fs::exists(destination));
    }
    // A file of exactly the cap is read, and found to be no PDF.
    std::unique_ptr<CResultObject> result(
        impl_->SignPDFFile(1, Wide(atCap).c_str(), Wide(destination).c_str()));
    EXPECT_EQ(result->GetString("message").rfind(kSignError, 0), 0u)
        << kvtest::Narrow(result->GetString("message"));
}

// A page has a file signed only from what the user picked, and written only over a picked file
// or as a new file beside one: never a hidden file, never the state, never a file it names.
TEST_F(SignPdfTest, FileToFileOnlyWhereTheUserPicked) {
    const std::string pdf = kvtest::SimplePdf();
    const std::string docs = root_.tmp() + "/docs", home = root_.tmp() + "/home";
    fs::create_directories(docs);
    fs::create_directories(home);
    const std::string source = docs + "/in.pdf", bashrc = home + "/.bashrc";
    kvtest::WriteFile(source, pdf);
    kvtest::WriteFile(bashrc, "echo hi\n");
    kvtest::WriteFile(docs + "/.profile", "echo hi\n");
    kvtest::WriteFile(docs + "/taken.pdf", "someone's");
    std::string key;
    for (const auto& e : fs::recursive_directory_iterator(root_.root()))
        if (e.path().filename() == "key.pem" && key.empty())
            key = e.path().string();
    ASSERT_FALSE(key.empty());
    const std::string keyBytes = kvtest::ReadFile(key);
    const std::wstring kRead = L"Ошибка при чтении файла исходного документа [Отказано в доступе]";
    const std::wstring kWrite = L"Ошибка при записи файла результата [Отказано в доступе]";

    auto sign = [&](const std::string& from, const std::string& to) {
        std::unique_ptr<CResultObject> result(
            impl_->SignPDFFile(1, Wide(from).c_str(), Wide(to).c_str()));
        return result->GetString("success") == L"1" ? std::wstring(L"ok")
                                                    : result->GetString("message");
    };
    // Nothing picked: not even read.
    EXPECT_EQ(sign(source, docs + "/out.pdf"), kRead);
    ASSERT_TRUE(root_.Pick(*impl_, source));
    ASSERT_TRUE(root_.Pick(*impl_, key));
    const struct {
        std::string destination;
        std::wstring answer;
    } cases[] = {
        {bashrc, kWrite},              // a folder nobody picked in
        {docs + "/.profile", kWrite},  // hidden, beside a picked file
        {docs + "/.new.pdf", kWrite},  // hidden and new
        {key, kWrite},                 // picked, but the state
        {fs::path(key).parent_path().string() + "/new.pem", kWrite},
        {docs + "/sub/new.pdf", kWrite},    // not the picked folder itself
        {docs + "/../home/x.pdf", kWrite},  // nor one named through it
        {docs + "/out.pdf", L"ok"},         // new, beside the picked file
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign(source, c.destination), c.answer) << c.destination;
    EXPECT_EQ(sign(key, docs + "/k.pdf"), kRead);
    EXPECT_EQ(kvtest::ReadFile(bashrc), "echo hi\n");
    EXPECT_EQ(kvtest::ReadFile(docs + "/.profile"), "echo hi\n");
    EXPECT_EQ(kvtest::ReadFile(key), keyBytes);
    EXPECT_FALSE(fs::exists(docs + "/.new.pdf"));
    ExpectVerifies(kvtest::ReadFile(docs + "/out.pdf"));
    // A new name is created exclusively: a file that is there already is not replaced.
    EXPECT_EQ(sign(source, docs + "/taken.pdf").rfind(L"Ошибка при записи файла результата [", 0),
              0u);
    EXPECT_EQ(kvtest::ReadFile(docs + "/taken.pdf"), "someone's");
}

// The signed file keeps the mode of the one it replaces, and what killed writers left in the
// folder goes; a live writer's temporary file and everything else stays.
TEST_F(SignPdfTest, FileToFileKeepsTheModeAndRemovesStaleTemporaryFiles) {
    const std::string pdf = kvtest::SimplePdf();
    const std::string folder = root_.tmp() + "/private";
    fs::create_directories(folder);
    const std::string document = folder + "/contract.pdf";
    kvtest::WriteFile(document, pdf);
    ASSERT_EQ(chmod(document.c_str(), 0600), 0);
    const pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string stale = ".abcdefghijklmnop.tmp." + std::to_string(dead) + ".0";
    const std::string live = ".abcdefghijklmnop.tmp." + std::to_string(getpid()) + ".7";
    const std::string usersOwn = "notes.tmp." + std::to_string(dead) + ".0";
    for (const std::string& name : {stale, live, usersOwn})
        kvtest::WriteFile(folder + "/" + name, pdf);
    fs::create_directory(folder + "/.dir.tmp." + std::to_string(dead) + ".0");

    ASSERT_TRUE(root_.Pick(*impl_, document));
    std::unique_ptr<CResultObject> result(
        impl_->SignPDFFile(1, Wide(document).c_str(), Wide(document).c_str()));
    ASSERT_EQ(result->GetString("success"), L"1") << kvtest::Narrow(result->GetString("message"));
    struct stat st {};
    ASSERT_EQ(stat(document.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ExpectVerifies(kvtest::ReadFile(document));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"contract.pdf", live, usersOwn,
                                            ".dir.tmp." + std::to_string(dead) + ".0"}));
}
