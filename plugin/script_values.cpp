#include "plugin/script_values.h"

#include <climits>
#include <cmath>

#include "foundation/strings.h"

std::wstring ToWide(const juce::String& text) {
    std::wstring wide;
    auto units = text.toUTF16();
    for (auto* p = units.getAddress(); *p != 0; ++p)
        wide.push_back(static_cast<wchar_t>(static_cast<std::uint16_t>(*p)));
    return wide;
}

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

std::wstring ToWide(const juce::var& value) {
    return ToWide(ScriptText(value));
}

juce::String FromWide(const std::wstring& text) {
    std::u16string units;
    units.reserve(text.size());
    for (wchar_t unit : text)
        units.push_back(static_cast<char16_t>(unit & 0xFFFF));
    using Units = juce::CharPointer_UTF16::CharType;
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const Units*>(units.c_str())));
}

std::string AnsiFromUtf8(const char* utf8) {
    return StdWideToAnsi(ToWide(juce::String::fromUTF8(utf8)));
}

int ToInt32(const juce::var& value) {
    if (value.isInt())
        return static_cast<int>(value);
    if (value.isInt64())
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<juce::int64>(value)));
    if (value.isDouble()) {
        double number = static_cast<double>(value);
        if (std::isnan(number) || number <= double(INT_MIN) - 1.0 ||
            number >= double(INT_MAX) + 1.0)
            return INT_MIN;
        return static_cast<int>(number);
    }
    if (value.isBool())
        return static_cast<bool>(value) ? 1 : 0;
    if (value.isString())
        return value.toString().getIntValue();
    return 0;
}
