// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/pin_mask.h"

#include <gtest/gtest.h>

namespace {

TEST(PinMaskTest, HidesThePinValueInValidAndBrokenRequests) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"({"id":"1","function":"SetPINCode","params":{"PIN":"1234"}})",
         R"({"id":"1","function":"SetPINCode","params":{"PIN":"***"}})"},
        {R"({"params":{"PIN" : 1234 },"id":"2"})", R"({"params":{"PIN" : *** },"id":"2"})"},
        {R"({"params":{"pin":"a\"b,c"}})", R"({"params":{"pin":"***"}})"},
        {R"({"params":{"P\u0049N":"1234"}})", R"({"params":{"P\u0049N":"***"}})"},
        {R"({"params":{"PIN":["12","34"]}})", R"({"params":{"PIN":***}})"},
        // A structured value is hidden whole; the members after it are logged as they are.
        {R"({"PIN":{"b":1},"c":"x"})", R"({"PIN":***,"c":"x"})"},
        {R"({"PIN":[1,[2,{"d":"]}"}]],"c":"x"})", R"({"PIN":***,"c":"x"})"},
        {R"({"PIN" : { "b" : { "e" : [ "}" ] } } , "c":"x","f":[1]})",
         R"({"PIN" : *** , "c":"x","f":[1]})"},
        // Broken JSON: unterminated value, unquoted or single-quoted names.
        {R"({"params":{"PIN":"1234)", R"({"params":{"PIN":"***")"},
        {R"({params:{PIN:1234}})", R"({params:{PIN:***}})"},
        {R"({'PIN':'1234'})", R"({'PIN':"***"})"},
        // Not a PIN member: a value "PIN", a longer name, a PIN inside a text.
        {R"({"text":"PIN","PINCODE":"5"})", R"({"text":"PIN","PINCODE":"5"})"},
        {R"({"text":"\"PIN\":1234"})", R"({"text":"\"PIN\":1234"})"},
        {R"({"PIN":)", R"({"PIN":***)"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HidePinValues(c.text), c.expected) << c.text;
}

TEST(PinMaskTest, EveryPinMemberIsHidden) {
    std::string text = R"({"PIN":"1111","x":{"PIN":"2222"},"PIN":"3333"})";
    std::string hidden = HidePinValues(text);
    for (const char* pin : {"1111", "2222", "3333"})
        EXPECT_EQ(hidden.find(pin), std::string::npos);
}

}  // namespace
