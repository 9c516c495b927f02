// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/script_values.h"

#include <climits>
#include <cmath>

#include "foundation/strings.h"

juce::String FromWide(const std::wstring& text) {
    std::u16string units;
    units.reserve(text.size());
    // Each unit keeps only its low 16 bits, so the text is taken as UTF-16 units; the result ends
    // at the first zero unit, since the conversion reads a terminated buffer.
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
        // The bounds lie one past each limit, so -2147483648.9 truncates to INT_MIN and
        // 2147483647.9 to INT_MAX.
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
