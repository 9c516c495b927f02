// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_error_collector.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The collector keeps everything for the life of the process, so each check looks at what it
// added after its own starting point.
std::string CollectedSince(size_t start) {
    return std::string(CollectedErrorText()).substr(start);
}

// Runs the check and exits: 0 when it passed, else 1 with its failures on the error output.
template <typename Check>
[[noreturn]] void ExitWithVerdictOf(Check check) {
    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        check();
    }
    for (int i = 0; i < failures.size(); ++i) {
        const ::testing::TestPartResult& f = failures.GetTestPartResult(i);
        std::fprintf(stderr, "%s:%d: %s\n", f.file_name() != nullptr ? f.file_name() : "?",
                     f.line_number(), f.message());
    }
    std::_Exit(failures.size() == 0 ? 0 : 1);
}

// The buffer, once full, stays full, and the other XML tests of this process fill it: each test
// runs in a fresh run of this binary (its buffer empty), whatever ran before it or how often.
template <typename Check>
void InFreshProcess(Check check) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new program, not a fork of this one
    EXPECT_EXIT(ExitWithVerdictOf(check), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(XmlErrorCollector, ParserErrorGivesLocationDomainLevelAndCaret) {
    InFreshProcess([] {
        const size_t start = std::strlen(CollectedErrorText());
        xmlSetStructuredErrorFunc(nullptr, StructuredErrorHandler);
        const char text[] = "<a>\n  <b></a>";
        xmlDocPtr doc = xmlReadMemory(text, sizeof text - 1, "in.xml", nullptr, XML_PARSE_NONET);
        xmlFreeDoc(doc);
        xmlSetStructuredErrorFunc(nullptr, nullptr);
        const std::string got = CollectedSince(start);
        EXPECT_NE(got.find("in.xml:2: parser error : "), std::string::npos) << got;
        EXPECT_NE(got.find("  <b></a>\n"), std::string::npos) << got;
        EXPECT_NE(got.find("^\n"), std::string::npos) << got;
    });
}

TEST(XmlErrorCollector, XPathErrorShowsExpressionAndPosition) {
    InFreshProcess([] {
        const size_t start = std::strlen(CollectedErrorText());
        xmlError error{};
        error.domain = XML_FROM_XPATH;
        error.code = XML_XPATH_EXPR_ERROR;
        error.level = XML_ERR_ERROR;
        error.message = const_cast<char*>("Invalid expression\n");
        error.str1 = const_cast<char*>("//a[");
        error.int1 = 3;
        StructuredErrorHandler(nullptr, &error);
        EXPECT_EQ(CollectedSince(start), "XPath error : Invalid expression\n//a[\n   ^\n");
    });
}

TEST(XmlErrorCollector, CaretLineFollowsTheCharactersOfTheLine) {
    InFreshProcess([] {
        const struct {
            const char* text;
            int position;
            const char* shown;
        } cases[] = {
            {"ab\tcd", 3, "ab\tcd\n  \t^\n"},
            // On a line end: the line before it, the caret just after its last character.
            {"x\nab\tc\n\n", 7, "ab\tc\n  \t ^\n"},
            {"ab\n", 2, "ab\n  ^\n"},
            // At the end of the input, after a line end: an empty line and the caret.
            {"x\nab\tc\n\n", 8, "\n^\n"},
        };
        for (const auto& c : cases) {
            const size_t start = std::strlen(CollectedErrorText());
            xmlParserInput input{};
            input.base = reinterpret_cast<const xmlChar*>(c.text);
            input.cur = input.base + c.position;
            ShowErrorContext(&input);
            EXPECT_EQ(CollectedSince(start), c.shown) << c.text;
        }
    });
}

TEST(XmlErrorCollector, EntityInputGetsItsLocationLineOnlyWhenItHasOne) {
    InFreshProcess([] {
        const char outer[] = "<a>";
        const char inner[] = "x";
        xmlParserInput document{};
        document.filename = "doc.xml";
        document.line = 3;
        document.base = reinterpret_cast<const xmlChar*>(outer);
        document.cur = document.base + 1;
        xmlParserInput entity{};
        entity.line = 7;
        entity.base = reinterpret_cast<const xmlChar*>(inner);
        entity.cur = entity.base;
        xmlParserInputPtr inputs[2] = {&document, &entity};
        xmlParserCtxt context{};
        context.input = &entity;
        context.inputNr = 2;
        context.inputTab = inputs;
        const struct {
            int domain;
            int line;
            const char* shown;
        } cases[] = {
            {XML_FROM_PARSER, 5, "doc.xml:3: parser error : m\n<a>\n ^\nEntity: line 7: \nx\n^\n"},
            {XML_FROM_PARSER, 0, "doc.xml:3: parser error : m\n<a>\n ^\nx\n^\n"},
            {XML_FROM_NAMESPACE, 5, "doc.xml:3: namespace error : m\n<a>\n ^\nx\n^\n"},
        };
        for (const auto& c : cases) {
            const size_t start = std::strlen(CollectedErrorText());
            xmlError error{};
            error.domain = c.domain;
            error.code = XML_ERR_INTERNAL_ERROR;
            error.level = XML_ERR_ERROR;
            error.message = const_cast<char*>("m\n");
            error.line = c.line;
            error.ctxt = &context;
            StructuredErrorHandler(nullptr, &error);
            EXPECT_EQ(CollectedSince(start), c.shown) << c.domain << " " << c.line;
        }
    });
}

TEST(XmlErrorCollector, StopsWhenFullAndStaysTerminated) {
    InFreshProcess([] {
        const std::string chunk(1000, 'x');
        for (int i = 0; i < 40; ++i)
            AppendErrorText("%s", chunk.c_str());
        EXPECT_EQ(std::strlen(CollectedErrorText()), 32768u);
        AppendErrorText("more");
        EXPECT_EQ(std::strlen(CollectedErrorText()), 32768u);
    });
}

}  // namespace
