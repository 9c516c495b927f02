// The registry in memory (keys and values), the text file it persists in, and the one parsed
// copy of that file that every access of the process shares under the registry's locks. Internal
// to the registry: its API is platform/registry.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/win_types.h"

namespace kv::platform::registry {

// Key and value names compared ignoring case, for the Latin and Cyrillic letters the system meets.
bool SameName(const std::wstring& a, const std::wstring& b);

struct Value {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::wstring name;
    std::vector<Value> values;
    std::vector<std::unique_ptr<Key>> subkeys;

    Key* Child(const std::wstring& n) const {
        for (const auto& k : subkeys)
            if (SameName(k->name, n))
                return k.get();
        return nullptr;
    }
    Value* FindValue(const std::wstring& n) {
        for (Value& v : values)
            if (SameName(v.name, n))
                return &v;
        return nullptr;
    }
};

enum Root { kCurrentUser = 0, kLocalMachine = 1, kRootCount = 2 };
inline constexpr const char* kRootTags[kRootCount] = {"HKCU", "HKLM"};

struct Hive {
    Key roots[kRootCount];
};

using Path = std::vector<std::wstring>;

// The key at path under root, or null.
Key* Find(Hive& hive, Root root, const Path& path);

// --- the file (registry_file.cpp) ---------------------------------------------------------

// Format 2 heads the file with a mark that every write draws anew, so that a reader can tell
// a changed file from the one it has parsed by its first line. Format 1 (no mark, values only
// as hex) is still read.
std::string Serialise(const Hive& hive, const std::string& header);
// A format 2 first line with a new mark, ended by its line feed.
std::string NewHeader();
// False for any text that Serialise cannot have written.
bool Parse(const std::string& text, Hive& hive);

// --- the shared copy (registry_hive.cpp) ---------------------------------------------------

using HiveOp = LSTATUS (*)(void* context, Hive& hive, bool& changed);
// Runs op on the hive under the registry's lock; writes the file back when op changed it.
LSTATUS WithHiveOp(bool write, HiveOp op, void* context);

// WithHiveOp for a callable op(Hive&, bool& changed) answering an LSTATUS.
template <typename Op>
LSTATUS WithHive(bool write, Op op) {
    return WithHiveOp(
        write,
        [](void* context, Hive& hive, bool& changed) -> LSTATUS {
            return (*static_cast<Op*>(context))(hive, changed);
        },
        &op);
}

}  // namespace kv::platform::registry
