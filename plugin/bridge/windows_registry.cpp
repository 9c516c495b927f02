// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/windows_registry.h"

#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/state_root.h"

namespace juce {

namespace {

// A null root marks a path that starts with none of the known roots; every public function then
// fails or returns its default without touching the registry.
struct RegistryPath {
    HKEY root = nullptr;
    std::wstring key;
    std::wstring value;
};

std::wstring Wide(const String& text) {
    return kv::platform::Utf8ToUtf16(text.toStdString());
}

// The root, the key path between it and the last backslash, and the value name after it.
RegistryPath Split(const String& path) {
    // Prefixes include the backslash and match case-insensitively, so "hkey_current_user\X" is
    // accepted but a bare "HKEY_CURRENT_USER" finds no root.
    static const struct {
        const char* name;
        HKEY key;
    } kRoots[] = {{"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
                  {"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE},
                  {"HKEY_CLASSES_ROOT\\", HKEY_CLASSES_ROOT}};
    RegistryPath result;
    for (const auto& root : kRoots) {
        if (path.startsWithIgnoreCase(root.name)) {
            result.root = root.key;
            String rest = path.substring(static_cast<int>(std::strlen(root.name)));
            int last = rest.lastIndexOfChar('\\');
            // For "HKEY_CURRENT_USER\Software\Kv\Name" the key is "Software\Kv" and the value
            // "Name"; with no backslash left, the key is empty and the whole rest is the value
            // name.
            result.key = Wide(last < 0 ? String() : rest.substring(0, last));
            result.value = Wide(last < 0 ? rest : rest.substring(last + 1));
            break;
        }
    }
    return result;
}

// For key functions the whole text names the key; a trailing backslash is allowed.
std::wstring WholeKey(const RegistryPath& path) {
    // A trailing backslash leaves the value name empty, so "HKEY_CURRENT_USER\Software\Kv\" names
    // the key "Software\Kv"; otherwise the value part is appended as the last key segment.
    if (path.value.empty())
        return path.key;
    return path.key.empty() ? path.value : path.key + L"\\" + path.value;
}

// An open key that closes itself.
class Key {
public:
    // With create set, missing keys along the path are made; on any failure m_key stays null,
    // which callers test through get().
    Key(const RegistryPath& path, bool create) {
        if (!path.root)
            return;
        LSTATUS rc = create ? RegCreateKeyExW(path.root, path.key.c_str(), 0, nullptr,
                                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                              &m_key, nullptr)
                            : RegOpenKeyExW(path.root, path.key.c_str(), 0, KEY_ALL_ACCESS, &m_key);
        if (rc != ERROR_SUCCESS)
            m_key = nullptr;
    }
    ~Key() {
        if (m_key)
            RegCloseKey(m_key);
    }
    // Copies are deleted so each handle is closed exactly once.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

}  // namespace

String WindowsRegistry::getValue(const String& regValuePath, const String& defaultValue) {
    RegistryPath path = Split(regValuePath);
    Key key(path, false);
    if (!key.get())
        return defaultValue;
    // The first query only learns the type and the byte size; other value types fall back to the
    // default.
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.get(), path.value.c_str(), nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return defaultValue;
    // One extra wide character of room keeps the buffer large enough even if the stored data has
    // an odd byte count.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key.get(), path.value.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS)
        return defaultValue;
    // The second query may report a different size, so the text is cut to what was actually
    // written, then stored terminators are stripped. REG_EXPAND_SZ text comes back unexpanded.
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return String::fromUTF8(kv::platform::Utf16ToUtf8(text.data(), text.size()).c_str());
}

bool WindowsRegistry::setValue(const String& regValuePath, const String& value) {
    RegistryPath path = Split(regValuePath);
    Key key(path, true);
    if (!key.get())
        return false;
    std::wstring text = Wide(value);
    // The byte count includes the terminator: "ab" is 3 characters, 6 bytes.
    return RegSetValueExW(key.get(), path.value.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool WindowsRegistry::keyExists(const String& regKeyPath) {
    RegistryPath path = Split(regKeyPath);
    if (!path.root)
        return false;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(path.root, WholeKey(path).c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

bool WindowsRegistry::deleteValue(const String& regValuePath) {
    RegistryPath path = Split(regValuePath);
    Key key(path, false);
    // A missing key is reported as failure rather than created.
    return key.get() && RegDeleteValueW(key.get(), path.value.c_str()) == ERROR_SUCCESS;
}

bool WindowsRegistry::deleteKey(const String& regKeyPath) {
    RegistryPath path = Split(regKeyPath);
    if (!path.root)
        return false;
    const std::wstring key = WholeKey(path);
    if (key.empty())
        return false;  // never a whole root
    // RegDeleteTreeW removes the key together with all its subkeys and values.
    return RegDeleteTreeW(path.root, key.c_str()) == ERROR_SUCCESS;
}

}  // namespace juce
