#include "host/host_program.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/test_support.h"
#include "signing/velloc_impl.h"

namespace {

std::string Frame(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xFF);
    return out + body;
}

// The serving loop in this process, over in-memory files, with the library beside the test
// and an empty certificate store in a fresh state root; logging to a fresh folder.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/host-serve-XXXXXX";
        dir_ = mkdtemp(pattern);
        Save("TMPDIR", dir_);
        Save("KELVANE_HOME", dir_ + "/state");
        unsetenv("DISPLAY");
        log_ = std::make_unique<CLog>("Tarvel");
        service_ = std::make_unique<CVellocImpl>(log_.get());
        log_->m_trace = 1;
    }
    void TearDown() override {
        service_.reset();
        log_.reset();
        for (auto& [name, value] : saved_) {
            if (value.second)
                setenv(name.c_str(), value.first.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::filesystem::remove_all(dir_);
    }
    void Save(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = {old ? old : "", old != nullptr};
        setenv(name.c_str(), value.c_str(), 1);
    }
    // Serves input; answers the output bytes and how much of the input was consumed.
    std::pair<std::string, off_t> Serve(const std::string& input) {
        int in = memfd_create("in", 0), out = memfd_create("out", 0);
        EXPECT_EQ(write(in, input.data(), input.size()), ssize_t(input.size()));
        lseek(in, 0, SEEK_SET);
        ServeRequests(log_.get(), service_.get(), in, out);
        off_t consumed = lseek(in, 0, SEEK_CUR);
        off_t size = lseek(out, 0, SEEK_END);
        std::string bytes(static_cast<size_t>(size), '\0');
        EXPECT_EQ(pread(out, bytes.data(), bytes.size(), 0), ssize_t(size));
        close(in);
        close(out);
        return {bytes, consumed};
    }
    std::string LogText() {
        log_->Flush();
        return kv_test::ReadFile(log_->GetFileName());
    }

    std::string dir_;
    std::map<std::string, std::pair<std::string, bool>> saved_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> service_;
};

TEST_F(ServeTest, AnswersInOrderAndStopsReadingAfterTheStopRequest) {
    const std::string stop = Frame(R"({"text":"#STOP#"})");
    const std::string before = Frame(R"({"id":"1","function":"GetCertificateCount"})") +
                               Frame(R"({"id":"2","function":"getcertificatelist"})") + stop;
    auto [out, consumed] = Serve(before + Frame(R"({"id":"3","function":"GetCertificateCount"})"));
    const std::string answers[] = {
        "{\n\"id\":\"1\", \"result\":{\"Count\":\"0\"}}",
        "{\n\"id\":\"2\", \"result\":{\"count\":\"0\",\"message\":\"\",\"success\":\"1\"}}",
        "{\"text\":\"Stopping programm\"}",
    };
    std::string expected;
    for (const std::string& a : answers)
        expected += Frame(a);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(consumed, off_t(before.size()));
    EXPECT_EQ(out.substr(out.size() - 32, 4), std::string("\x1c\0\0\0", 4));
}

TEST_F(ServeTest, FramingEdgesEndServingWithoutAnAnswer) {
    const std::string valid = Frame(R"({"id":"1","function":"GetCertificateCount"})");
    const std::string streams[] = {
        "",
        std::string("\x05\x00", 2),
        std::string(4, '\0') + valid,
        "\xff\xff\xff\xff" + valid,
        std::string("\x01\x00\x00\x04", 4) + valid,  // 64 MiB + 1 announced
        std::string("\x64\x00\x00\x00", 4) + "{\"id\"",
    };
    for (const std::string& input : streams)
        EXPECT_EQ(Serve(input).first, "") << input.size();
}

TEST_F(ServeTest, PinNeverReachesTheLog) {
    Serve(Frame(R"({"id":"1","function":"SetPINCode","params":{"PIN":"pin-0815"}})") +
          Frame(R"({"id":"2","function":"SetPINCode","params":{"PIN":"pin-0815")") +
          Frame(R"({"id":"3","function":"SetPINCode","params":{"PIN":"pin-0815","b":true}})"));
    std::string text = LogText();
    EXPECT_NE(text.find("SetPINCode"), std::string::npos);  // the requests were logged
    EXPECT_EQ(text.find("pin-0815"), std::string::npos);
}

// An array argument is a list of numbers: one whose text passes the bound is refused before
// its text is made (escaped Cyrillic would be six times the request), and the host goes on.
TEST_F(ServeTest, OversizedArrayArgumentGetsTheErrorAndTheNextRequestIsServed) {
    std::string cyrillic;  // 350 K letters Zhe in UTF-8: 2 MiB of escapes in the array's text
    for (int i = 0; i < 350 * 1024; ++i)
        cyrillic += "\xD0\x96";
    const std::string small = "[\"" + std::string(1000, 'a') + "\",\"\xD0\x96\"]";
    const std::string out =
        Serve(Frame(R"({"id":"1","function":"GetCertificateCount","params":{"L":[")" + cyrillic +
                    R"("]}})") +
              Frame(R"({"id":"2","function":"GetCertificateCount","params":{"L":)" + small + "}}") +
              Frame(R"({"id":"3","function":"GetCertificateCount"})"))
            .first;
    const std::string generic =
        "{\n\"id\":\"1\", \"result\":{ \"success\":\"0\", \"message\":\"Error while processing "
        "function call\"}}";
    EXPECT_EQ(out, Frame(generic) + Frame("{\n\"id\":\"2\", \"result\":{\"Count\":\"0\"}}") +
                       Frame("{\n\"id\":\"3\", \"result\":{\"Count\":\"0\"}}"));
}

TEST(CommandLineTest, ArgumentsJoinedIntoOneAnsiText) {
    std::wstring args[] = {L"/opt/Tarvel", L"--chromeid=abc def", L"\x0416"};
    wchar_t* argv[] = {args[0].data(), args[1].data(), args[2].data()};
    EXPECT_EQ(CommandLineText(3, argv), "/opt/Tarvel --chromeid=abc def \xC6");
}

}  // namespace
