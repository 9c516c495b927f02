// SPDX-License-Identifier: GPL-3.0-or-later
// Script values (juce::var) as the signing service takes them: UTF-16 wide strings (by the
// bridge's one text rule), 32-bit integers, and the argument kinds the script methods test.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

#include "plugin/bridge/script_text.h"

juce::String FromWide(const std::wstring& text);
// A UTF-8 literal in the system ANSI code page, for log lines.
std::string AnsiFromUtf8(const char* utf8);

// The integer conversion of a script value: a floating-point value truncated toward zero (out of
// range and NaN give INT_MIN, as the processor's conversion does), a 64-bit integer's low 32
// bits, a boolean 0 or 1, a string its leading decimal number.
int ToInt32(const juce::var& value);

inline bool IsText(const juce::var& v) {
    return v.isString();
}
inline bool IsNumber(const juce::var& v) {
    return v.isInt() || v.isInt64() || v.isDouble();
}
inline bool IsInteger(const juce::var& v) {
    return v.isInt();
}
inline bool IsBoolean(const juce::var& v) {
    return v.isBool();
}
