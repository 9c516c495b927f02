// SPDX-License-Identifier: GPL-3.0-or-later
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

// What one access changed, as records of the journal (registry_file.cpp): a later start reads
// the file and then the changes made since it was written, so a change writes only itself.
class Change {
public:
    bool empty() const { return text_.empty(); }
    const std::string& text() const { return text_; }
    // A key removed or emptied: the whole file is written anew, so that nothing of it is left
    // in the files (an unregistration, an uninstall).
    bool removesKeys() const { return removesKeys_; }
    // The key at path, made when missing.
    void CreateKey(Root root, const Path& path);
    // The value set (added or replaced) in the key at path.
    void SetValue(Root root, const Path& path, const Value& value);
    void DeleteValue(Root root, const Path& path, const std::wstring& name);
    // The key at path removed with all below it.
    void DeleteKey(Root root, const Path& path);
    // The key at path emptied of its values and subkeys.
    void EmptyKey(Root root, const Path& path);

private:
    void KeyLine(char tag, Root root, const Path& path);
    std::string text_;
    bool removesKeys_ = false;
};

// --- the file (registry_file.cpp) ---------------------------------------------------------

// Format 2 heads the file with a mark that every write draws anew, so that a reader can tell
// a changed file from the one it has parsed by its first line. Format 1 (no mark, values only
// as hex) is still read.
std::string Serialise(const Hive& hive, const std::string& header);
// A format 2 first line with a new mark, ended by its line feed.
std::string NewHeader();
// False for any text that Serialise cannot have written.
bool Parse(const std::string& text, Hive& hive);
// The mark of a format 2 first line (without its line feed); empty for any other line.
std::string MarkOf(const std::string& firstLine);

// The journal: a first line naming the mark of the file it follows, then one record per
// change, each its lines and a line "C" with their length, appended under the write lock.
std::string JournalHeader(const std::string& mark);
// The record of one change, ready to append.
std::string JournalRecord(const Change& change);
// Applies the whole records of text from offset from (past the first line) to hive; *end is
// where the last whole record ends, so a torn record a crashed writer left counts for nothing.
// False for a whole record that Change cannot have written.
bool Replay(const std::string& text, size_t from, Hive& hive, size_t* end);

// --- the shared copy (registry_hive.cpp) ---------------------------------------------------

using HiveOp = LSTATUS (*)(void* context, Hive& hive, Change& change);
// Runs op on the hive under the registry's lock; op records in change what it changed, which
// is then appended to the journal (or, when the journal has grown past the file, the whole
// file is written anew and the journal starts again).
LSTATUS WithHiveOp(bool write, HiveOp op, void* context);

// WithHiveOp for a callable op(Hive&, Change&) answering an LSTATUS.
template <typename Op>
LSTATUS WithHive(bool write, Op op) {
    return WithHiveOp(
        write,
        [](void* context, Hive& hive, Change& change) -> LSTATUS {
            return (*static_cast<Op*>(context))(hive, change);
        },
        &op);
}

}  // namespace kv::platform::registry
