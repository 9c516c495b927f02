// The registry's text file: one line per key ("K", its path) and per value ("S" with its text,
// "V" with its bytes in hex), fields split by tabs, the bytes that would break a field as %XX.
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/char_codes.h"
#include "platform/registry_hive.h"
#include "platform/state_root.h"

namespace kv::platform::registry {

namespace {

// One byte of a name or a text: as it is, or as %XX when it would break a line's fields.
void AppendEscaped(std::string& out, unsigned char c) {
    if (c < 0x20 || c == '%' || c == 0x7F || c == '\\') {
        out += '%';
        kv::platform::AppendHexByte(out, c);
    } else {
        out += static_cast<char>(c);
    }
}

std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s)
        AppendEscaped(out, c);
    return out;
}

using kv::platform::HexDigitValue;

bool Unescape(const std::string& s, std::string& out) {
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

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    return f;
}

// A string value is kept as its text when every element is one UTF-16 unit: each unit as the
// UTF-8 of its code point (surrogates too, one by one, so nothing is lost), with the bytes
// Escape guards written as %XX. Anything else is written as hex.
bool IsText(const Value& v) {
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ && v.type != REG_MULTI_SZ)
        return false;
    if (v.data.size() % sizeof(wchar_t) != 0)
        return false;
    for (size_t i = 0; i < v.data.size(); i += sizeof(wchar_t)) {
        wchar_t c;
        std::memcpy(&c, v.data.data() + i, sizeof c);
        if (static_cast<unsigned long>(c) > 0xFFFF)
            return false;
    }
    return true;
}

void AppendUnits(std::string& out, const std::vector<BYTE>& data) {
    for (size_t i = 0; i < data.size(); i += sizeof(wchar_t)) {
        wchar_t wc;
        std::memcpy(&wc, data.data() + i, sizeof wc);
        auto c = static_cast<unsigned>(wc);
        if (c < 0x80) {
            AppendEscaped(out, static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// The inverse of AppendUnits; false for anything it cannot have written.
bool ReadUnits(const std::string& s, std::vector<BYTE>& data) {
    data.clear();
    data.reserve(s.size() * sizeof(wchar_t));
    auto put = [&data](unsigned c) {
        wchar_t wc = static_cast<wchar_t>(c);
        const BYTE* p = reinterpret_cast<const BYTE*>(&wc);
        data.insert(data.end(), p, p + sizeof wc);
    };
    auto cont = [&s](size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == '%') {
            int hi = i + 2 < s.size() ? HexDigitValue(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? HexDigitValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0 || hi > 7)
                return false;
            put(static_cast<unsigned>(hi * 16 + lo));
            i += 3;
        } else if (b < 0x80) {
            put(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
            unsigned c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            if (c < 0x80)
                return false;
            put(c);
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
            unsigned c = ((b & 0x0Fu) << 12) |
                         ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            if (c < 0x800)
                return false;
            put(c);
            i += 3;
        } else {
            return false;
        }
    }
    return true;
}

void WriteKey(std::string& out, const Key& key, const std::string& prefix) {
    for (const Value& v : key.values) {
        const bool text = IsText(v);
        out += text ? "S\t" : "V\t";
        out += Escape(kv::platform::Utf16ToUtf8(v.name.c_str(), v.name.size())) + "\t" +
               std::to_string(v.type) + "\t";
        if (text) {
            AppendUnits(out, v.data);
        } else {
            for (BYTE b : v.data)
                kv::platform::AppendHexByte(out, b, true);
        }
        out += "\n";
    }
    for (const auto& sub : key.subkeys) {
        std::string path =
            prefix + "\\" + Escape(kv::platform::Utf16ToUtf8(sub->name.c_str(), sub->name.size()));
        out += "K\t" + path + "\n";
        WriteKey(out, *sub, path);
    }
}

}  // namespace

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
    if (getrandom(&mark, sizeof mark, 0) != static_cast<ssize_t>(sizeof mark)) {
        static std::atomic<unsigned long long> counter{0};
        mark = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1) ^
               static_cast<unsigned long long>(::time(nullptr));
    }
    char text[40];
    std::snprintf(text, sizeof text, "KVREG\t2\t%016llx\n", mark);
    return text;
}

bool Parse(const std::string& text, Hive& hive) {
    size_t pos = 0;
    bool header = false;
    int version = 0;
    Key* current = nullptr;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            return false;  // every line ends with a line feed
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> f = Fields(line);
        if (!header) {
            if (f.size() == 2 && f[0] == "KVREG" && f[1] == "1")
                version = 1;
            else if (f.size() == 3 && f[0] == "KVREG" && f[1] == "2")
                version = 2;
            else
                return false;
            header = true;
            continue;
        }
        if (f[0] == "K" && f.size() == 2) {
            std::vector<std::string> parts;
            size_t s = 0;
            for (;;) {
                size_t b = f[1].find('\\', s);
                parts.push_back(f[1].substr(s, b == std::string::npos ? std::string::npos : b - s));
                if (b == std::string::npos)
                    break;
                s = b + 1;
            }
            int root = -1;
            for (int r = 0; r < kRootCount; ++r)
                if (parts[0] == kRootTags[r])
                    root = r;
            if (root < 0)
                return false;
            Key* key = &hive.roots[root];
            for (size_t i = 1; i < parts.size(); ++i) {
                std::string name;
                if (!Unescape(parts[i], name) || name.empty())
                    return false;
                std::wstring wname = kv::platform::Utf8ToUtf16(name);
                Key* child = key->Child(wname);
                if (child == nullptr) {
                    key->subkeys.push_back(std::make_unique<Key>());
                    child = key->subkeys.back().get();
                    child->name = wname;
                }
                key = child;
            }
            current = key;
        } else if ((f[0] == "V" || (f[0] == "S" && version >= 2)) && f.size() == 4 &&
                   current != nullptr) {
            Value v;
            std::string name;
            if (!Unescape(f[1], name))
                return false;
            v.name = kv::platform::Utf8ToUtf16(name);
            char* endp = nullptr;
            unsigned long type = std::strtoul(f[2].c_str(), &endp, 10);
            if (f[2].empty() || *endp != 0)
                return false;
            v.type = static_cast<DWORD>(type);
            if (f[0] == "S") {
                if (!ReadUnits(f[3], v.data))
                    return false;
                current->values.push_back(std::move(v));
                continue;
            }
            if (f[3].size() % 2 != 0)
                return false;
            v.data.reserve(f[3].size() / 2);
            for (size_t i = 0; i < f[3].size(); i += 2) {
                int hi = HexDigitValue(f[3][i]), lo = HexDigitValue(f[3][i + 1]);
                if (hi < 0 || lo < 0)
                    return false;
                v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
            }
            current->values.push_back(std::move(v));
        } else {
            return false;
        }
    }
    return header || text.empty();
}

}  // namespace kv::platform::registry
