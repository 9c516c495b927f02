// SPDX-License-Identifier: GPL-3.0-or-later
// The Reg* functions over the shared registry copy (platform/registry_hive.h): handles, paths
// below a predefined key, the Windows bounds of names and data.
#include "platform/registry.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/registry_hive.h"

using namespace kv::platform::registry;

namespace {

// Resolve accepts a non-predefined HKEY as a Handle only when this field holds kHandleMagic, and
// RegCloseKey clears it before freeing.
constexpr DWORD kHandleMagic = 0x4B565247;  // "KVRG"

// The heap object behind every HKEY that NewHandle returns; the HKEY value is this object's
// address. The path is fixed when the handle is opened, so each call finds the key again by name.
struct Handle {
    DWORD magic = kHandleMagic;
    Root root = kCurrentUser;
    std::vector<std::wstring> path;  // names as found, from the root
    // Checked by SetValue and RegDeleteValueW for KEY_SET_VALUE; NewHandle turns zero into
    // KEY_READ.
    REGSAM access = KEY_ALL_ACCESS;
};

// Splits a subkey string at backslashes and drops empty pieces. For example,
// L"\\Software\\\\Foo\\" gives {Software, Foo}, and a null or empty string gives no parts, which
// callers treat as "the key itself".
Path Split(LPCWSTR sub) {
    Path parts;
    if (sub == nullptr)
        return parts;
    std::wstring cur;
    for (const wchar_t* p = sub; *p != 0; ++p) {
        if (*p == L'\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        parts.push_back(cur);
    return parts;
}

// What a key handle names: the root, the path below it and the access it was opened with.
struct KeyRef {
    Root root = kCurrentUser;
    Path path;
    REGSAM access = KEY_ALL_ACCESS;
};

// A predefined key or one of ours; false for anything else.
bool Resolve(HKEY hKey, Root& root, Path& path, REGSAM& access) {
    // Pointer bits compared as an integer, because the predefined keys are small constants and not
    // real objects.
    auto value = reinterpret_cast<ULONG_PTR>(hKey);
    access = KEY_ALL_ACCESS;
    if (value == reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER)) {
        root = kCurrentUser;
        path.clear();
        return true;
    }
    if (value == reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE)) {
        root = kLocalMachine;
        path.clear();
        return true;
    }
    if (value == reinterpret_cast<ULONG_PTR>(HKEY_CLASSES_ROOT)) {
        root = kCurrentUser;
        path = {L"Software", L"Classes"};
        return true;
    }
    // A value with bit 31 set and no higher bits, i.e. 0x80000000 to 0xFFFFFFFF, is in the
    // predefined range. Apart from the three keys handled above, such values are refused here and
    // never dereferenced as a Handle.
    if (hKey == nullptr || (value & 0xFFFFFFFF80000000ull) == 0x80000000ull)
        return false;
    auto* h = reinterpret_cast<Handle*>(hKey);
    if (h->magic != kHandleMagic)
        return false;
    root = h->root;
    path = h->path;
    access = h->access;
    return true;
}

// Same resolution, filling a KeyRef instead of three separate outputs.
bool Resolve(HKEY hKey, KeyRef& ref) {
    return Resolve(hKey, ref.root, ref.path, ref.access);
}

// Runs op(Key&, Change&) on the key ref names; ERROR_KEY_DELETED once it is gone.
template <typename Op>
LSTATUS WithKey(const KeyRef& ref, bool write, Op op) {
    // The key is found again on every call, so a key deleted through another handle, or by another
    // process, yields ERROR_KEY_DELETED instead of a stale object.
    return WithHive(write, [&](Hive& hive, Change& change) {
        Key* key = Find(hive, ref.root, ref.path);
        if (key == nullptr)
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        return static_cast<LSTATUS>(op(*key, change));
    });
}

// The bounds of the Windows registry: value names of at most 16,383 characters, data of at most
// 1 MiB as Windows counts it (text in 2-byte units), which keeps the file and every reader of it
// small.
constexpr size_t kMaxValueName = 16383;
// 1 << 20 is 1,048,576 bytes.
constexpr unsigned long long kMaxValueData = 1 << 20;

// Text types are counted in 2-byte units. cbData is rounded up to whole wchar_t elements and then
// doubled. With a 4-byte wchar_t, 10 bytes give (10 + 3) / 4 = 3 elements, or 6 bytes; other types
// count cbData as given.
unsigned long long WindowsSize(DWORD type, DWORD cbData) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
        return (static_cast<unsigned long long>(cbData) + sizeof(wchar_t) - 1) / sizeof(wchar_t) *
               2;
    return cbData;
}

// On allocation failure this returns nullptr, which the callers report as ERROR_NOT_ENOUGH_MEMORY.
// A requested access of 0 becomes KEY_READ.
HKEY NewHandle(Root root, Path path, REGSAM access) {
    auto* h = new (std::nothrow) Handle;
    if (h == nullptr)
        return nullptr;
    h->root = root;
    h->path = std::move(path);
    h->access = access == 0 ? KEY_READ : access;
    return reinterpret_cast<HKEY>(h);
}

// The key an open or create starts from; *result is cleared first so a failure hands back no
// handle.
LSTATUS ResolveForNewHandle(HKEY hKey, PHKEY result, Root& root, Path& path) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    REGSAM parentAccess;
    return Resolve(hKey, root, path, parentAccess) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace

// The predefined root's path and the split subkey are walked with Key::Child. found collects each
// key's stored name, so the handle holds the case the keys were created with, not the case the
// caller typed. An empty lpSubKey opens a fresh handle to hKey itself.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    Root root;
    Path path;
    if (LSTATUS status = ResolveForNewHandle(hKey, phkResult, root, path); status != ERROR_SUCCESS)
        return status;
    for (std::wstring& part : Split(lpSubKey))
        path.push_back(std::move(part));
    Path found;
    // Read-only pass: nothing is created or recorded, and the first missing component ends it with
    // ERROR_FILE_NOT_FOUND.
    LSTATUS status = WithHive(false, [&](Hive& hive, Change&) {
        Key* key = &hive.roots[root];
        for (const std::wstring& part : path) {
            key = key->Child(part);
            if (key == nullptr)
                return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
            found.push_back(key->name);
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (status != ERROR_SUCCESS)
        return status;
    *phkResult =
        NewHandle(root, std::move(found), samDesired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY));
    return *phkResult != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// Opens with KEY_ALL_ACCESS, so the handle can write values.
LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

// Works like RegOpenKeyExW but adds every missing key on the way in one write pass. lpClass,
// dwOptions and the security attributes are ignored.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    Root root;
    Path path;
    if (LSTATUS status = ResolveForNewHandle(hKey, phkResult, root, path); status != ERROR_SUCCESS)
        return status;
    Path sub = Split(lpSubKey);
    // With nothing to create, this becomes a plain open of hKey. That succeeds for any predefined
    // key, and lpdwDisposition is left untouched.
    if (sub.empty())
        return RegOpenKeyExW(hKey, nullptr, 0, samDesired, phkResult);
    // Each new component is limited to 255 characters. The check runs before the hive is touched,
    // so a bad deep path creates none of its leading keys.
    for (const std::wstring& part : sub)
        if (part.size() > 255)
            return ERROR_INVALID_PARAMETER;
    for (std::wstring& part : sub)
        path.push_back(std::move(part));
    Path found;
    bool created = false;
    // created turns true as soon as one component is missing. A single CreateKey of the whole path
    // is enough, because replaying a "K" line creates every missing key along it.
    LSTATUS status = WithHive(true, [&](Hive& hive, Change& change) {
        Key* key = &hive.roots[root];
        for (const std::wstring& part : path) {
            Key* child = key->Child(part);
            if (child == nullptr) {
                key->subkeys.push_back(std::make_unique<Key>());
                child = key->subkeys.back().get();
                child->name = part;
                created = true;
            }
            key = child;
            found.push_back(key->name);
        }
        if (created)
            change.CreateKey(root, found);
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (status != ERROR_SUCCESS)
        return status;
    // Reports REG_CREATED_NEW_KEY if any key on the path was new, even when only the deepest one
    // was.
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult =
        NewHandle(root, std::move(found), samDesired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY));
    return *phkResult != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// Non-volatile, full-access creation without a disposition.
LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, phkResult, nullptr);
}

namespace {

// The bytes a value takes as Windows counts them: its name in 2-byte units and its data.
unsigned long long ValueSize(const Value& v) {
    // For example, a REG_DWORD named L"ab" counts 2 * 2 + 4 = 8 bytes.
    return v.name.size() * 2 + WindowsSize(v.type, static_cast<DWORD>(v.data.size()));
}

// Limits for KvRegSetValueWithinQuotaW: how many values the key may hold, and their combined
// ValueSize.
struct Quota {
    DWORD values;
    unsigned long long bytes;
};

// Handle, access, name and size checks all happen before the hive is opened for writing. A null
// lpData with cbData 0 stores an empty value, and a null name means the default value.
LSTATUS SetValue(HKEY hKey, LPCWSTR lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData,
                 const Quota* quota) {
    KeyRef ref;
    if (!Resolve(hKey, ref))
        return ERROR_INVALID_HANDLE;
    if ((ref.access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    std::wstring name = lpValueName != nullptr ? lpValueName : L"";
    if (name.size() > kMaxValueName || WindowsSize(dwType, cbData) > kMaxValueData)
        return ERROR_INVALID_PARAMETER;
    return WithKey(ref, true, [&](Key& key, Change& change) {
        Value* v = key.FindValue(name);
        if (quota != nullptr) {
            // The new value is counted in place of any existing value of the same name. If the
            // key's values total 100 bytes and a 20-byte value is replaced by a 30-byte one, total
            // is 110.
            unsigned long long total = name.size() * 2 + WindowsSize(dwType, cbData);
            for (const Value& other : key.values)
                if (&other != v)
                    total += ValueSize(other);
            // Replacing an existing value never raises the count, so a key already at maxValues
            // can still overwrite its values.
            if ((v == nullptr && key.values.size() + 1 > quota->values) || total > quota->bytes)
                return static_cast<LSTATUS>(ERROR_NOT_ENOUGH_QUOTA);
        }
        if (v == nullptr) {
            // v is taken from the vector after push_back, since the push may move the elements.
            key.values.push_back(Value{name, dwType, {}});
            v = &key.values.back();
        }
        v->type = dwType;
        v->data.assign(lpData, lpData + cbData);
        // The journal record carries the stored value, so its type and bytes match what the hive
        // now holds.
        change.SetValue(ref.root, ref.path, *v);
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

}  // namespace

// The Reserved argument is ignored and no quota applies.
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    return SetValue(hKey, lpValueName, dwType, lpData, cbData, nullptr);
}

LSTATUS KvRegSetValueWithinQuotaW(HKEY hKey, LPCWSTR lpValueName, DWORD dwType, const BYTE* lpData,
                                  DWORD cbData, DWORD maxValues, unsigned long long maxBytes) {
    const Quota quota{maxValues, maxBytes};
    return SetValue(hKey, lpValueName, dwType, lpData, cbData, &quota);
}

// The size reported is the raw stored byte count, not WindowsSize. With lpcbData null only the
// type is returned; with lpData null only the size is returned.
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    KeyRef ref;
    if (!Resolve(hKey, ref))
        return ERROR_INVALID_HANDLE;
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::wstring name = lpValueName != nullptr ? lpValueName : L"";
    return WithKey(ref, false, [&](Key& key, Change&) {
        Value* v = key.FindValue(name);
        if (v == nullptr)
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        if (lpType != nullptr)
            *lpType = v->type;
        DWORD size = static_cast<DWORD>(v->data.size());
        if (lpcbData == nullptr)
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        if (lpData == nullptr) {
            *lpcbData = size;
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        }
        // A short buffer is left unwritten, and *lpcbData is set to the size needed.
        if (*lpcbData < size) {
            *lpcbData = size;
            return static_cast<LSTATUS>(ERROR_MORE_DATA);
        }
        if (size != 0)
            std::memcpy(lpData, v->data.data(), size);
        *lpcbData = size;
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Removes the first value whose name matches under SameName; a null name targets the default
// value.
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    KeyRef ref;
    if (!Resolve(hKey, ref))
        return ERROR_INVALID_HANDLE;
    if ((ref.access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    std::wstring name = lpValueName != nullptr ? lpValueName : L"";
    return WithKey(ref, true, [&](Key& key, Change& change) {
        for (auto it = key.values.begin(); it != key.values.end(); ++it) {
            if (SameName(it->name, name)) {
                key.values.erase(it);
                change.DeleteValue(ref.root, ref.path, name);
                return static_cast<LSTATUS>(ERROR_SUCCESS);
            }
        }
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    });
}

namespace {

// Shared by RegDeleteKeyW (tree false) and RegDeleteTreeW (tree true). The subkey is appended to
// the handle's path, and the parent is looked up by name so that the child can be erased from its
// subkeys.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
    KeyRef ref;
    if (!Resolve(hKey, ref))
        return ERROR_INVALID_HANDLE;
    Path sub = Split(lpSubKey);
    if (sub.empty() && !tree)
        return ERROR_INVALID_PARAMETER;
    for (std::wstring& part : sub)
        ref.path.push_back(std::move(part));
    return WithHive(true, [&](Hive& hive, Change& change) {
        if (sub.empty()) {  // RegDeleteTreeW of the key itself: empty it
            Key* key = Find(hive, ref.root, ref.path);
            if (key == nullptr)
                return static_cast<LSTATUS>(ERROR_KEY_DELETED);
            if (!key->values.empty() || !key->subkeys.empty())
                change.EmptyKey(ref.root, ref.path);
            key->values.clear();
            key->subkeys.clear();
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        }
        // sub is non-empty here, so ref.path has at least one name and end() - 1 is valid.
        Path parentPath(ref.path.begin(), ref.path.end() - 1);
        Key* parent = Find(hive, ref.root, parentPath);
        if (parent == nullptr)
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
            if (!SameName((*it)->name, ref.path.back()))
                continue;
            // Only subkeys block a non-tree delete; a key that still holds values is removed with
            // them.
            if (!tree && !(*it)->subkeys.empty())
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            // Erasing the unique_ptr frees the whole subtree, so a handle still naming a key
            // inside it later gets ERROR_KEY_DELETED from WithKey.
            parent->subkeys.erase(it);
            change.DeleteKey(ref.root, ref.path);
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        }
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    });
}

}  // namespace

// A null lpSubKey is refused here. An empty one is refused too, in DeleteKey, since only the tree
// form may act on hKey itself.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return DeleteKey(hKey, lpSubKey, true);
}

namespace {

// *cch is the buffer size in characters including the terminator, and on success it becomes the
// length without it. For L"abc", *cch = 4 copies four units and sets *cch to 3. With *cch = 3 the
// result is ERROR_MORE_DATA and *cch is not changed.
LSTATUS CopyName(const std::wstring& name, LPWSTR out, LPDWORD cch) {
    if (out == nullptr || cch == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (*cch < name.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

// The index runs over the subkeys vector as stored. The class outputs are ignored, and the last
// write time is reported as zero because no times are kept.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR,
                      LPDWORD, FILETIME* lpftLastWriteTime) {
    KeyRef ref;
    if (!Resolve(hKey, ref))
        return ERROR_INVALID_HANDLE;
    if (lpftLastWriteTime != nullptr)
        *lpftLastWriteTime = FILETIME{0, 0};
    return WithKey(ref, false, [&](Key& key, Change&) {
        if (dwIndex >= key.subkeys.size())
            return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
        return CopyName(key.subkeys[dwIndex]->name, lpName, lpcchName);
    });
}

// The name is copied first, and if that fails, type and data are not written. If lpcbData is null
// the data is skipped; if only lpData is null, just the size is returned.
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    KeyRef ref;
    if (!Resolve(hKey, ref))
        return ERROR_INVALID_HANDLE;
    return WithKey(ref, false, [&](Key& key, Change&) {
        if (dwIndex >= key.values.size())
            return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
        const Value& v = key.values[dwIndex];
        LSTATUS status = CopyName(v.name, lpValueName, lpcchValueName);
        if (status != ERROR_SUCCESS)
            return status;
        if (lpType != nullptr)
            *lpType = v.type;
        if (lpcbData != nullptr) {
            DWORD size = static_cast<DWORD>(v.data.size());
            if (lpData != nullptr && *lpcbData < size) {
                *lpcbData = size;
                return static_cast<LSTATUS>(ERROR_MORE_DATA);
            }
            if (lpData != nullptr && size != 0)
                std::memcpy(lpData, v.data.data(), size);
            *lpcbData = size;
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

// Resolve runs first so that an unknown pointer is refused rather than freed. Predefined keys
// resolve but own no object, so they return success without a delete.
LSTATUS RegCloseKey(HKEY hKey) {
    KeyRef ref;
    if (!Resolve(hKey, ref))
        return ERROR_INVALID_HANDLE;
    auto value = reinterpret_cast<ULONG_PTR>(hKey);
    if ((value & 0xFFFFFFFF80000000ull) == 0x80000000ull)
        return ERROR_SUCCESS;  // predefined
    auto* h = reinterpret_cast<Handle*>(hKey);
    // Cleared before delete, so this object no longer carries kHandleMagic once it is freed.
    h->magic = 0;
    delete h;
    return ERROR_SUCCESS;
}
