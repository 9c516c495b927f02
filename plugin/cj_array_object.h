// SPDX-License-Identifier: GPL-3.0-or-later
// The script array that GetSignedAttributes answers: elements are properties named "0", "1", ...
// read through the element getter (GetAt and its other spellings).
#pragma once

#include <juce_core/juce_core.h>

class CJArrayObject : public juce::DynamicObject {
public:
    CJArrayObject();

    const juce::var& getProperty(const juce::Identifier& name) const override;

private:
    juce::var GetAt(const juce::var::NativeFunctionArgs& args);
};
