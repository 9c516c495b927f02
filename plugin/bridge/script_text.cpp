// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/script_text.h"

#include <cmath>
#include <cstdint>

namespace {

juce::String PlainText(const juce::var& value) {
    if (value.isDouble() && std::isnan(static_cast<double>(value)))
        return "NaN";
    if (value.isObject() || value.isArray() || value.isMethod() || value.isBinaryData())
        return {};  // never JUCE's "Object 0x<address>"
    return value.toString();
}

}  // namespace

juce::String ScriptText(const juce::var& value) {
    juce::DynamicObject* object = value.getDynamicObject();
    if (object == nullptr)
        return PlainText(value);
    // A page's object reads as its toString() answers, asked through the bridge; an answer that
    // is itself an object, or an object without the method, gives the empty text.
    static const juce::Identifier kToString("toString");
    if (!object->hasMethod(kToString))
        return {};
    juce::var answer =
        object->invokeMethod(kToString, juce::var::NativeFunctionArgs(juce::var(), nullptr, 0));
    return answer.getDynamicObject() != nullptr ? juce::String() : PlainText(answer);
}

std::wstring ToWide(const juce::String& text) {
    std::wstring wide;
    auto units = text.toUTF16();
    for (auto* p = units.getAddress(); *p != 0; ++p)
        wide.push_back(static_cast<wchar_t>(static_cast<std::uint16_t>(*p)));
    return wide;
}

std::wstring ToWide(const juce::var& value) {
    return ToWide(ScriptText(value));
}
