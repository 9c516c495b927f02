// SPDX-License-Identifier: GPL-3.0-or-later
// docs/requests.md is the page authors' reference: every row of the request table has a
// section of its own and at least one example there (the examples themselves are sent to the
// host by host_requests_doc).
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "host/request_table.h"
#include "testing/files.h"

namespace {

TEST(RequestsDocTest, EveryRequestHasASectionAndAnExample) {
    const std::string doc = kvtest::ReadFile(std::string(KV_SOURCE_DIR) + "/docs/requests.md");
    ASSERT_FALSE(doc.empty());
    std::string headings;
    std::istringstream lines(doc);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("### ", 0) == 0)
            headings += line + "\n";
    size_t count = 0;
    const SRequestFunction* rows = RequestFunctions(&count);
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        const std::string name = rows[i].name;
        EXPECT_NE(headings.find("`" + name + "`"), std::string::npos) << name << ": no section";
        EXPECT_NE(doc.find("\"function\":\"" + name + "\""), std::string::npos)
            << name << ": no example";
    }
}

}  // namespace
