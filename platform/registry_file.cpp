// SPDX-License-Identifier: GPL-3.0-or-later
// The registry's text file: one line per key ("K", its path) and per value ("S" with its text,
// "V" with its bytes in hex), fields split by tabs, the bytes that would break a field as %XX.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/char_codes.h"
#include "platform/registry_hive.h"
#include "platform/state_root.h"

namespace kv::platform::registry {

namespace {

// One byte of a name or a text: as it is, or as %XX when it would break a line's fields.
void AppendEscaped(std::string& out, unsigned char c) {
    // Control bytes (tab and line feed among them), '%', DEL and the backslash path separator
    // become %XX, so a field never holds a tab, newline or separator.
    if (c < 0x20 || c == '%' || c == 0x7F || c == '\\') {
        out += '%';
        kv::platform::AppendHexByte(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

// Applies AppendEscaped to every byte; bytes of 0x80 and above are kept as they are.
std::string Escape(std::string_view s) {
    std::string out;
    for (unsigned char c : s)
        AppendEscaped(out, c);
    return out;
}

using kv::platform::HexDigitValue;

// Reverses Escape and accepts any other byte as it stands. A '%' needs two hex digits after it, so
// "%4" or a trailing '%' fails. For example, "a%25b" gives "a%b".
bool Unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            return false;
        int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The tab-separated fields of a line, at most max of them (the last takes the rest).
size_t Fields(std::string_view line, std::string_view* f, size_t max) {
    // Once n + 1 reaches max, no more tabs are searched for, so the last field keeps any remaining
    // tabs. With max 5, a line with five or more fields returns 5, which Reader treats as too
    // many.
    size_t n = 0, start = 0;
    for (;;) {
        size_t tab = n + 1 < max ? line.find('\t', start) : std::string_view::npos;
        f[n++] = line.substr(start,
                             tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos)
            return n;
        start = tab + 1;
    }
}

// A string value is kept as its text when every element is one UTF-16 unit: each unit as the
// UTF-8 of its code point (surrogates too, one by one, so nothing is lost), with the bytes
// Escape guards written as %XX. Anything else is written as hex.
bool IsText(const Value& v) {
    // Only the three string types can be text; other types go to the hex form.
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ && v.type != REG_MULTI_SZ)
        return false;
    if (v.data.size() % sizeof(wchar_t) != 0)
        return false;
    for (size_t i = 0; i < v.data.size(); i += sizeof(wchar_t)) {
        wchar_t c;
        std::memcpy(&c, v.data.data() + i, sizeof c);
        // A wchar_t above 0xFFFF cannot be written as a single unit of up to three UTF-8 bytes, so
        // the value is kept as hex.
        if (static_cast<unsigned long>(c) > 0xFFFF)
            return false;
    }
    return true;
}

void AppendUnits(std::string& out, const std::vector<BYTE>& data) {
    // A rough reservation of two bytes per unit.
    out.reserve(out.size() + data.size() / sizeof(wchar_t) * 2);
    for (size_t i = 0; i < data.size(); i += sizeof(wchar_t)) {
        wchar_t wc;
        std::memcpy(&wc, data.data() + i, sizeof wc);
        auto c = static_cast<unsigned>(wc);
        // An ASCII unit goes through AppendEscaped, which gives one byte or a three-byte %XX. A
        // NUL terminator, for example, becomes "%00".
        if (c < 0x80) {
            AppendEscaped(out, static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Units from 0x800 to 0xFFFF, lone surrogates included, take three bytes. IsText has
            // already ruled out anything wider.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// The inverse of AppendUnits; false for anything it cannot have written. Every start of every
// deliverable reads the parameters through it: the units are counted first, so that the data is
// allocated once at its size, and written through a pointer.
bool ReadUnits(std::string_view s, std::vector<BYTE>& data) {
    // Every byte but a UTF-8 continuation byte (10xxxxxx) starts a unit; eight at a time.
    size_t units = s.size(), i = 0;
    // In w & ~(w << 1), each byte's top bit stays set only when bit 7 is 1 and bit 6 is 0. That is
    // the 10xxxxxx pattern, counted in one popcount per eight bytes without regard to byte order.
    for (; i + 8 <= s.size(); i += 8) {
        unsigned long long w;
        std::memcpy(&w, s.data() + i, sizeof w);
        units -= static_cast<size_t>(__builtin_popcountll(w & ~(w << 1) & 0x8080808080808080ull));
    }
    for (; i < s.size(); ++i)
        units -= (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    // Each %XX is three bytes but one unit. The clamp keeps malformed input from wrapping units
    // below zero; such input then fails the out == last checks.
    for (size_t at = s.find('%'); at != std::string_view::npos; at = s.find('%', at + 1))
        units -= units >= 2 ? 2 : units;  // "%XX" is one unit
    data.resize(units * sizeof(wchar_t));
    wchar_t* out = reinterpret_cast<wchar_t*>(data.data());
    wchar_t* const last = out + units;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    while (p < end) {
        // The input holds more units than counted, which cannot be output of AppendUnits.
        if (out == last)
            return false;
        const unsigned b = *p;
        if (b < 0x80 && b != '%') {
            *out++ = static_cast<wchar_t>(b);
            ++p;
        } else if (b == '%') {
            int hi = end - p > 2 ? HexDigitValue(static_cast<char>(p[1])) : -1;
            int lo = end - p > 2 ? HexDigitValue(static_cast<char>(p[2])) : -1;
            // AppendUnits escapes only units below 0x80, so a first digit above 7 is refused.
            if (hi < 0 || lo < 0 || hi > 7)
                return false;
            *out++ = static_cast<wchar_t>(hi * 16 + lo);
            p += 3;
        } else if ((b & 0xE0) == 0xC0 && end - p > 1 && (p[1] & 0xC0) == 0x80) {
            unsigned c = ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu);
            // Overlong two-byte forms are refused, keeping one spelling per unit.
            if (c < 0x80)
                return false;
            *out++ = static_cast<wchar_t>(c);
            p += 2;
        } else if ((b & 0xF0) == 0xE0 && end - p > 2 && (p[1] & 0xC0) == 0x80 &&
                   (p[2] & 0xC0) == 0x80) {
            unsigned c = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
            // Overlong three-byte forms are refused as well.
            if (c < 0x800)
                return false;
            *out++ = static_cast<wchar_t>(c);
            p += 3;
        } else {
            return false;
        }
    }
    // Exactly as many units as counted must have been produced.
    return out == last;
}

std::string EscapedName(const std::wstring& name) {
    return Escape(kv::platform::Utf16ToUtf8(name.c_str(), name.size()));
}

// Writes one line of 'S' or 'V', the escaped name, the type in decimal, and the data as text units
// or hex bytes.
void WriteValue(std::string& out, const Value& v) {
    const bool text = IsText(v);
    out += text ? "S\t" : "V\t";
    out += EscapedName(v.name) + "\t" + std::to_string(v.type) + "\t";
    if (text) {
        AppendUnits(out, v.data);
    } else {
        for (BYTE b : v.data)
            kv::platform::AppendHexByte(out, b, true);
    }
    out += "\n";
}

// Values are written before subkeys. A value line attaches to the most recent "K" line, so a key's
// own values must come before the first subkey's "K".
void WriteKey(std::string& out, const Key& key, const std::string& prefix) {
    for (const Value& v : key.values)
        WriteValue(out, v);
    for (const auto& sub : key.subkeys) {
        std::string path = prefix + "\\" + EscapedName(sub->name);
        out += "K\t" + path + "\n";
        WriteKey(out, *sub, path);
    }
}

// The lines of the file and of the journal's records, applied to a hive.
class Reader {
public:
    // With journal true, the record lines R, X and Z are also accepted, and a value line replaces
    // an existing value of the same name instead of being appended.
    Reader(Hive& hive, int version, bool journal)
        : hive_(hive), version_(version), journal_(journal) {}

    bool Line(std::string_view line) {
        std::string_view f[5];
        size_t n = Fields(line, f, 5);  // a fifth field: too many
        if (f[0] == "K" && n == 2) {
            // A "K" line creates any missing keys on its path and makes the last one current for
            // the value lines that follow.
            current_ = Resolve(f[1], true);
            return current_ != nullptr;
        }
        // "S" lines exist only from version 2. A version-1 file containing one is refused.
        if ((f[0] == "V" || (f[0] == "S" && version_ >= 2)) && n == 4 && current_ != nullptr)
            return ValueLine(f);
        if (!journal_)
            return false;
        if (f[0] == "R" && n == 2 && current_ != nullptr) {
            std::string name;
            if (!Unescape(f[1], name))
                return false;
            std::wstring wname = kv::platform::Utf8ToUtf16(name);
            auto& values = current_->values;
            for (auto it = values.begin(); it != values.end(); ++it) {
                if (SameName(it->name, wname)) {
                    values.erase(it);
                    break;
                }
            }
            return true;
        }
        if ((f[0] == "X" || f[0] == "Z") && n == 2) {
            // After X or Z no key is current, so a following value line needs its own "K" first.
            current_ = nullptr;
            Key* parent = nullptr;
            std::wstring last;
            if (!Locate(f[1], parent, last))
                return false;
            // A missing parent means the key is already gone, which is not an error during replay.
            if (parent == nullptr)
                return true;     // gone already
            if (last.empty()) {  // a root itself
                parent->values.clear();
                parent->subkeys.clear();
                return true;
            }
            auto& subkeys = parent->subkeys;
            for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
                if (!SameName((*it)->name, last))
                    continue;
                // X removes the key; Z keeps it but clears its values and subkeys.
                if (f[0] == "X") {
                    subkeys.erase(it);
                } else {
                    (*it)->values.clear();
                    (*it)->subkeys.clear();
                }
                break;
            }
            return true;
        }
        return false;
    }

private:
    bool ValueLine(const std::string_view* f) {
        Value v;
        std::string name;
        if (!Unescape(f[1], name))
            return false;
        v.name = kv::platform::Utf8ToUtf16(name);
        // The type is at most ten decimal digits, with no sign or spaces.
        if (f[2].empty() || f[2].size() > 10)
            return false;
        unsigned long type = 0;
        for (char c : f[2]) {
            if (c < '0' || c > '9')
                return false;
            type = type * 10 + static_cast<unsigned long>(c - '0');
        }
        v.type = static_cast<DWORD>(type);
        if (f[0] == "S") {
            if (!ReadUnits(f[3], v.data))
                return false;
        } else {
            // Hex data must be whole byte pairs.
            if (f[3].size() % 2 != 0)
                return false;
            v.data.resize(f[3].size() / 2);
            for (size_t i = 0; i < f[3].size(); i += 2) {
                int hi = HexDigitValue(f[3][i]), lo = HexDigitValue(f[3][i + 1]);
                if (hi < 0 || lo < 0)
                    return false;
                v.data[i / 2] = static_cast<BYTE>(hi * 16 + lo);
            }
        }
        if (journal_) {
            // In the journal a set replaces in place, keeping the value's position in enumeration
            // order.
            if (Value* old = current_->FindValue(v.name)) {
                old->type = v.type;
                old->data = std::move(v.data);
                return true;
            }
        }
        current_->values.push_back(std::move(v));
        return true;
    }

    // The root of a path and its names; false for a path Change cannot have written.
    static bool Split(std::string_view path, int& root, std::vector<std::wstring>& names) {
        // The first piece must equal one of kRootTags. Every later piece must unescape to a
        // non-empty name.
        size_t b = path.find('\\');
        std::string_view tag = path.substr(0, b);
        root = -1;
        for (int r = 0; r < kRootCount; ++r)
            if (tag == kRootTags[r])
                root = r;
        if (root < 0)
            return false;
        std::string name;
        while (b != std::string_view::npos) {
            size_t s = b + 1;
            b = path.find('\\', s);
            if (!Unescape(path.substr(s, b == std::string_view::npos ? b : b - s), name) ||
                name.empty())
                return false;
            names.push_back(kv::platform::Utf8ToUtf16(name));
        }
        return true;
    }

    // Walks the path with Key::Child. When create is false a missing key gives null; when true it
    // is added under its unescaped name.
    Key* Resolve(std::string_view path, bool create) {
        int root;
        std::vector<std::wstring> names;
        if (!Split(path, root, names))
            return nullptr;
        Key* key = &hive_.roots[root];
        for (std::wstring& name : names) {
            Key* child = key->Child(name);
            if (child == nullptr) {
                if (!create)
                    return nullptr;
                key->subkeys.push_back(std::make_unique<Key>());
                child = key->subkeys.back().get();
                child->name = std::move(name);
            }
            key = child;
        }
        return key;
    }

    // The parent of the key at path (null when it is missing) and the key's own name (empty
    // for a root).
    bool Locate(std::string_view path, Key*& parent, std::wstring& last) {
        int root;
        std::vector<std::wstring> names;
        if (!Split(path, root, names))
            return false;
        parent = &hive_.roots[root];
        if (names.empty())
            return true;
        last = names.back();
        names.pop_back();
        for (const std::wstring& name : names) {
            parent = parent->Child(name);
            if (parent == nullptr)
                return true;
        }
        return true;
    }

    Hive& hive_;
    int version_;
    bool journal_;
    Key* current_ = nullptr;
};

}  // namespace

// Writes the tag, the root tag, and each name escaped after a backslash. Escaping keeps
// backslashes inside names from splitting the path when Reader::Split reads it back.
void Change::KeyLine(char tag, Root root, const Path& path) {
    text_ += tag;
    text_ += '\t';
    text_ += kRootTags[root];
    for (const std::wstring& name : path) {
        text_ += '\\';
        text_ += EscapedName(name);
    }
    text_ += '\n';
}

void Change::CreateKey(Root root, const Path& path) {
    KeyLine('K', root, path);
}

// The "K" line first, so that on replay the value line lands on this key.
void Change::SetValue(Root root, const Path& path, const Value& value) {
    KeyLine('K', root, path);
    WriteValue(text_, value);
}

// The R line names the value; Reader removes the first match under SameName.
void Change::DeleteValue(Root root, const Path& path, const std::wstring& name) {
    KeyLine('K', root, path);
    text_ += "R\t" + EscapedName(name) + "\n";
}

void Change::DeleteKey(Root root, const Path& path) {
    KeyLine('X', root, path);
    // removesKeys_ is set for X and Z lines only.
    removesKeys_ = true;
}

void Change::EmptyKey(Root root, const Path& path) {
    KeyLine('Z', root, path);
    removesKeys_ = true;
}

// Every root gets its own "K" line even when empty, so that its values attach to it and not to the
// previous root's last key.
std::string Serialise(const Hive& hive, const std::string& header) {
    std::string out = header;
    for (int r = 0; r < kRootCount; ++r) {
        out += std::string("K\t") + kRootTags[r] + "\n";
        WriteKey(out, hive.roots[r], kRootTags[r]);
    }
    return out;
}

std::string NewHeader() {
    unsigned long long mark = 0;
    // The mark comes from getrandom; if fewer than eight bytes arrive, it is built from the
    // process id, a per-process counter and the time.
    if (getrandom(&mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) {
        static std::atomic<unsigned long long> counter{0};
        mark = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1) ^
               static_cast<unsigned long long>(::time(nullptr));
    }
    char text[40];
    std::snprintf(text, sizeof text, "KVREG\t2\t%016llx\n", mark);
    return text;
}

std::string MarkOf(const std::string& firstLine) {
    std::string_view f[5];
    size_t n = Fields(firstLine, f, 5);
    // Returns the mark only for a version-2 header with exactly three fields; anything else gives
    // an empty string.
    return n == 3 && f[0] == "KVREG" && f[1] == "2" && !f[2].empty() ? std::string(f[2])
                                                                     : std::string();
}

bool Parse(const std::string& text, Hive& hive) {
    // An empty file is an empty hive.
    if (text.empty())
        return true;
    size_t end = text.find('\n');
    if (end == std::string::npos)
        return false;
    std::string_view f[5];
    size_t n = Fields(std::string_view(text).substr(0, end), f, 5);
    int version = 0;
    if (n == 2 && f[0] == "KVREG" && f[1] == "1")
        version = 1;
    else if (n == 3 && f[0] == "KVREG" && f[1] == "2")
        version = 2;
    else
        return false;
    Reader reader(hive, version, false);
    const std::string_view all(text);
    // Any line Reader refuses fails the whole parse, as does text after the last line feed.
    for (size_t pos = end + 1; pos < all.size();) {
        end = all.find('\n', pos);
        if (end == std::string_view::npos)
            return false;  // every line ends with a line feed
        if (!reader.Line(all.substr(pos, end - pos)))
            return false;
        pos = end + 1;
    }
    return true;
}

std::string JournalHeader(const std::string& mark) {
    return "KVJNL\t1\t" + mark + "\n";
}

// The change's lines, followed by "C" and the byte length of those lines. For example, lines
// totalling 40 bytes end with "C\t40".
std::string JournalRecord(const Change& change) {
    return change.text() + "C\t" + std::to_string(change.text().size()) + "\n";
}

bool Replay(const std::string& text, size_t from, Hive& hive, size_t* end) {
    const std::string_view all(text);
    *end = from;
    size_t recordStart = from;
    // Applies each complete record from from onward, and *end is advanced past the last record
    // applied. A torn last line, or lines with no "C" after them yet, stop the scan and return
    // true with *end before them.
    for (size_t pos = from; pos < all.size();) {
        size_t lineEnd = all.find('\n', pos);
        if (lineEnd == std::string_view::npos)
            break;  // torn
        std::string_view line = all.substr(pos, lineEnd - pos);
        if (line.size() >= 2 && line[0] == 'C' && line[1] == '\t') {
            // A length that does not match the bytes since the record's start means the journal is
            // damaged, and the replay fails.
            if (std::to_string(pos - recordStart) != line.substr(2))
                return false;
            // A fresh Reader for each record, so no key stays current from one record into the
            // next.
            Reader reader(hive, 2, true);
            for (size_t at = recordStart; at < pos;) {
                size_t e = all.find('\n', at);
                if (!reader.Line(all.substr(at, e - at)))
                    return false;
                at = e + 1;
            }
            recordStart = lineEnd + 1;
            *end = recordStart;
        }
        pos = lineEnd + 1;
    }
    return true;
}

}  // namespace kv::platform::registry
