// SPDX-License-Identifier: GPL-3.0-or-later
// The registry functions of JUCE's WindowsRegistry, which Debian's JUCE lacks on Linux, over the
// platform's registry. A path is a root key's name ("HKEY_CURRENT_USER\", "HKEY_LOCAL_MACHINE\"
// or "HKEY_CLASSES_ROOT\") and the key path; the text after the last backslash names the value,
// and an empty text the key's default value.
#pragma once

#include <juce_core/juce_core.h>

namespace juce {

class WindowsRegistry {
public:
    // The string value, or defaultValue when it cannot be read.
    static String getValue(const String& regValuePath, const String& defaultValue = String());
    // Creates the missing keys and stores the text as REG_SZ with its terminator.
    static bool setValue(const String& regValuePath, const String& value);
    static bool keyExists(const String& regKeyPath);
    static bool deleteValue(const String& regValuePath);
    // Deletes the key with all its subkeys.
    static bool deleteKey(const String& regKeyPath);

    WindowsRegistry() = delete;
};

}  // namespace juce
