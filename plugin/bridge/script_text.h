// SPDX-License-Identifier: GPL-3.0-or-later
// A script value as text, by the one rule of both plug-ins: what a browser gives for the value's
// text form, never JUCE's own description of an object (its address) and never JUCE's
// conversion of NaN (undefined behaviour).
#pragma once

#include <juce_core/juce_core.h>

#include <string>

// The value's text form; NaN is "NaN", as a script writes it. An object is converted as a
// browser converts it: by its toString(), else to the empty text.
juce::String ScriptText(const juce::var& value);
// The value's text in UTF-16 code units (a non-string gives its text form).
std::wstring ToWide(const juce::var& value);
std::wstring ToWide(const juce::String& text);
