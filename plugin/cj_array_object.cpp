// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/cj_array_object.h"

#include <cstdio>

#include "plugin/script_values.h"

// Binds GetAt under four spellings, so a script calling the element getter under any of them
// reaches the same code.
CJArrayObject::CJArrayObject() {
    for (const char* name : {"GetAt", "getAt", "Getat", "getat"})
        setMethod(name, [this](const juce::var::NativeFunctionArgs& args) { return GetAt(args); });
}

const juce::var& CJArrayObject::getProperty(const juce::Identifier& name) const {
    return juce::DynamicObject::getProperty(name);
}

juce::var CJArrayObject::GetAt(const juce::var::NativeFunctionArgs& args) {
    if (args.numArguments != 1)
        return {};
    char name[16];
    // The index becomes the element's property name: 2 gives "2". The buffer fits any unsigned
    // 32-bit decimal with its terminator.
    std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(ToInt32(args.arguments[0])));
    return getProperty(juce::Identifier(name));
}
