// SPDX-License-Identifier: GPL-3.0-or-later
// The one text rule of both plug-ins' arguments: what a browser gives, never an address.
#include "plugin/bridge/script_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// Builds a plain DynamicObject whose toString answers the captured value. ScriptText reaches it
// through hasMethod and invokeMethod, just as it reaches a page's object. The returned var holds
// its own reference, so the object survives the Ptr.
juce::var WithToString(juce::var answer) {
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    object->setMethod("toString",
                      [answer](const juce::var::NativeFunctionArgs&) { return answer; });
    return juce::var(object.get());
}

// Boolean true spells "1" because non-objects go through JUCE's own toString. A toString answer is
// put through the same NaN and object checks as a direct value, so NaN still reads "NaN" and an
// object reads empty.
TEST(ScriptText, EveryKindAsABrowserGivesIt) {
    juce::DynamicObject::Ptr plain(new juce::DynamicObject());
    const struct {
        const char* what;
        juce::var value;
        std::wstring text;
    } cases[] = {
        {"string", juce::var(juce::String(L"Пр/\u00e9")), L"Пр/\u00e9"},
        {"integer", juce::var(-5), L"-5"},
        {"double", juce::var(2.5), L"2.5"},
        {"NaN", juce::var(std::numeric_limits<double>::quiet_NaN()), L"NaN"},
        {"boolean", juce::var(true), L"1"},
        {"undefined", juce::var::undefined(), L"undefined"},
        {"object with toString", WithToString("https://example.test/ch.xml"),
         L"https://example.test/ch.xml"},
        {"toString answering NaN", WithToString(std::numeric_limits<double>::quiet_NaN()), L"NaN"},
        {"toString answering an object", WithToString(juce::var(plain.get())), L""},
        {"object without toString", juce::var(plain.get()), L""},
        {"array", juce::var(juce::Array<juce::var>{1, 2}), L""},
    };
    // Each case is checked through both ToWide overloads, so the var form must agree with
    // converting ScriptText's result.
    for (const auto& c : cases) {
        EXPECT_EQ(ToWide(c.value), c.text) << c.what;
        EXPECT_EQ(ToWide(ScriptText(c.value)), c.text) << c.what;
    }
}

// A four-byte UTF-8 character outside the basic plane must come out as two UTF-16 units, each kept
// as a separate wchar_t, even where wchar_t is 32 bits wide.
TEST(ScriptText, UnitsOutsideTheBasicPlaneArePairs) {
    EXPECT_EQ(ToWide(juce::String::fromUTF8("a\xF0\x9F\x98\x80")),
              std::wstring({L'a', wchar_t(0xD83D), wchar_t(0xDE00)}));
}

}  // namespace
