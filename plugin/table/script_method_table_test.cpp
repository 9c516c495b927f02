// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <iterator>

// Before the harness, whose X11 headers define Bool and the like as macros.
#include "plugin/script_methods.h"
// clang-format off
#include "plugin/mirelk_harness.h"
// clang-format on

namespace {

// The plug-in tests call the methods by the harness's list: it is the table's rows, in the
// table's order, so a new row cannot go untested over the bridges.
TEST(ScriptMethodTable, TheHarnessNamesEveryRowInOrder) {
    const std::vector<mirelk::ScriptMethod>& rows = mirelk::ScriptMethods();
    ASSERT_EQ(std::size(kvtest::kScriptMethods), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_STREQ(kvtest::kScriptMethods[i], rows[i].name) << i;
}

}  // namespace
