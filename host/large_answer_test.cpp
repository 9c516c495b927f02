// SPDX-License-Identifier: GPL-3.0-or-later
// An answer with a large Base64 value, written in parts from the value's bytes, gives the frames
// of the answer's whole text written by WriteAnswer: at every kind of cut (inside a solidus'
// escape, after it, at a slice's seam) and for every way out of the parts path.
#include "host/large_answer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "foundation/result_object.h"
#include "host/message_io.h"
#include "host/request_parser.h"

namespace {

// What a writer puts on a descriptor.
template <typename Write>
std::string Written(Write write) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
    EXPECT_TRUE(file);
    write(fileno(file.get()));
    std::string bytes;
    char chunk[1 << 16];
    std::rewind(file.get());
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0;)
        bytes.append(chunk, n);
    return bytes;
}

std::unique_ptr<CResultObject> SignedResult(const std::string& bytes, bool lines = false) {
    auto result = std::make_unique<CResultObject>();
    result->SetValue("success", "1");
    result->SetString("message", L"формирование подписи PDF документа выполнено успешно");
    std::unique_ptr<unsigned char[]> owned(new unsigned char[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), owned.get());
    result->SetBase64("data", std::move(owned), bytes.size(), lines);
    return result;
}

TEST(LargeAnswerTest, PartsAreTheFramesOfTheWholeText) {
    std::mt19937 random(25);
    std::string noise(CLargeAnswer::kMinBytes + 2, '\0');
    for (char& b : noise)
        b = static_cast<char>(random());
    struct SContent {
        const char* what;
        std::string bytes;
    } contents[] = {
        {"noise", noise},
        {"noise, one byte more", noise.substr(0, CLargeAnswer::kMinBytes + 1)},
        {"solidi only", std::string(CLargeAnswer::kMinBytes, '\xFF')},
        {"no solidus", std::string(CLargeAnswer::kMinBytes + 2, '\0')},
    };
    const std::string ids[] = {"p", "id \"\\ \xE8\xE4"};
    // Budgets that cut in every phase of the solidus' three escaped bytes, a slice's seam,
    // and the browser's frame.
    const size_t limits[] = {
        200, 201, 202, 1003, 20000, 50001, 65536 + 7, 100003, kMaxBrowserFrame};
    for (const SContent& content : contents) {
        const auto result = SignedResult(content.bytes);
        for (const std::string& id : ids) {
            CLargeAnswer large;
            ASSERT_TRUE(large.Take(id, *result)) << content.what;
            const std::string text = ResultAnswer(id, *result);
            ASSERT_EQ(large.Text(), text) << content.what;
            EXPECT_EQ(large.Size(), text.size());
            for (const size_t limit : limits) {
                for (const bool parts : {true, false}) {
                    const std::string expected =
                        Written([&](int fd) { WriteAnswer(text, id, parts, nullptr, fd, limit); });
                    const std::string streamed = Written(
                        [&](int fd) { WriteLargeAnswer(large, id, parts, nullptr, fd, limit); });
                    EXPECT_TRUE(streamed == expected)
                        << content.what << ", id " << id << ", limit " << limit << ", parts "
                        << parts << ": " << streamed.size() << " / " << expected.size() << " bytes";
                }
            }
        }
    }
}

TEST(LargeAnswerTest, OnlyLargeOneLineValuesAreTaken) {
    const std::string small(CLargeAnswer::kMinBytes - 1, 'x');
    const std::string large(CLargeAnswer::kMinBytes, 'x');
    CLargeAnswer answer;
    EXPECT_FALSE(answer.Take("p", *SignedResult(small)));
    EXPECT_FALSE(answer.Take("p", *SignedResult(large, true)));
    EXPECT_TRUE(answer.Empty());
    CResultObject failed;
    failed.SetValue("success", "0");
    EXPECT_FALSE(answer.Take("p", failed));
    // Two large values (a signed document and its data): the answer is made whole.
    for (bool lines : {false, true}) {
        auto two = SignedResult(large);
        std::unique_ptr<unsigned char[]> owned(new unsigned char[large.size()]);
        std::copy(large.begin(), large.end(), owned.get());
        two->SetBase64("signature", std::move(owned), large.size(), lines);
        EXPECT_FALSE(answer.Take("p", *two)) << lines;
        EXPECT_TRUE(answer.Empty());
    }
    // The value outlives its result until the answer lets go of it.
    auto result = SignedResult(large);
    ASSERT_TRUE(answer.Take("p", *result));
    const std::string text = ResultAnswer("p", *result);
    result.reset();
    EXPECT_EQ(answer.Text(), text);
}

}  // namespace
