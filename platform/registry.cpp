#include "platform/registry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/state_root.h"

namespace {

using kv::platform::FileLock;

// Case of key and value names, for the Latin and Cyrillic letters the system meets.
wchar_t Fold(wchar_t c) {
    unsigned u = static_cast<unsigned>(c);
    if (u >= 'A' && u <= 'Z')
        return static_cast<wchar_t>(u + 32);
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7)
        return static_cast<wchar_t>(u + 32);
    if (u >= 0x410 && u <= 0x42F)
        return static_cast<wchar_t>(u + 32);
    if (u >= 0x400 && u <= 0x40F)
        return static_cast<wchar_t>(u + 80);
    return c;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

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
constexpr const char* kRootTags[kRootCount] = {"HKCU", "HKLM"};

struct Hive {
    Key roots[kRootCount];
};

constexpr DWORD kHandleMagic = 0x4B565247;  // "KVRG"

struct Handle {
    DWORD magic = kHandleMagic;
    Root root = kCurrentUser;
    std::vector<std::wstring> path;  // names as found, from the root
    REGSAM access = KEY_ALL_ACCESS;
};

using Path = std::vector<std::wstring>;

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

// A predefined key or one of ours; null for anything else.
bool Resolve(HKEY hKey, Root& root, Path& path, REGSAM& access) {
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

// --- the file -----------------------------------------------------------------------------

// One byte of a name or a text: as it is, or as %XX when it would break a line's fields.
void AppendEscaped(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    if (c < 0x20 || c == '%' || c == 0x7F || c == '\\') {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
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

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool Unescape(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size())
            return false;
        int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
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
            int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
            int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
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
        static const char* hex = "0123456789abcdef";
        const bool text = IsText(v);
        out += text ? "S\t" : "V\t";
        out += Escape(kv::platform::Utf16ToUtf8(v.name.c_str(), v.name.size())) + "\t" +
               std::to_string(v.type) + "\t";
        if (text) {
            AppendUnits(out, v.data);
        } else {
            for (BYTE b : v.data) {
                out += hex[b >> 4];
                out += hex[b & 15];
            }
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

// Format 2 heads the file with a mark that every write draws anew, so that a reader can tell
// a changed file from the one it has parsed by its first line. Format 1 (no mark, values only
// as hex) is still read.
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
                int hi = HexDigit(f[3][i]), lo = HexDigit(f[3][i + 1]);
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

struct Files {
    std::string data;
    std::string lock;
};

bool Locate(Files& files) {
    std::string dir = kv::platform::EnsureStateDir("registry");
    if (dir.empty())
        return false;
    files.data = dir + "/registry.dat";
    files.lock = dir + "/registry.lock";
    return true;
}

// The parsed file, kept while the file stays the one it was parsed from: its first line (in
// format 2 a mark drawn anew by every write) and its identity, size and time are the same.
// Every access checks that much instead of reading and parsing the whole file again.
struct Identity {
    std::string header;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtimeNs = -1;

    bool operator==(const Identity& o) const {
        return header == o.header && dev == o.dev && ino == o.ino && size == o.size &&
               mtimeNs == o.mtimeNs;
    }
};

struct Cache {
    std::mutex lock;  // held for a whole access; taken before the file lock
    std::string path;
    Identity identity;
    bool valid = false;
    Hive hive;

    void Forget() {
        valid = false;
        hive = Hive();
    }
};

Cache& TheCache() {
    static Cache* cache = new Cache;  // never destroyed: other static destructors may use it
    return *cache;
}

Identity IdentityOf(const struct stat& st, std::string header) {
    Identity id;
    id.header = std::move(header);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return id;
}

int ReadAll(int fd, std::string& text, size_t size) {
    text.resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, text.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    text.resize(done);
    return 0;
}

// The cache made current for files.data; the caller holds the cache's lock and the file lock.
LSTATUS Load(const Files& files, Cache& cache) {
    if (cache.path != files.data) {
        cache.Forget();
        cache.path = files.data;
    }
    int fd = ::open(files.data.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT) {
            int err = errno;
            cache.Forget();
            return kv::platform::ErrnoToWin32(err);
        }
        // A registry never written is empty.
        if (!cache.valid || !cache.identity.header.empty() || cache.identity.size != -1) {
            cache.Forget();
            cache.identity = Identity();
            cache.valid = true;
        }
        return ERROR_SUCCESS;
    }
    struct stat st {};
    std::string head;
    int err = ::fstat(fd, &st) != 0 ? errno : ReadAll(fd, head, 64);
    if (err == 0) {
        head = head.substr(0, head.find('\n'));
        Identity id = IdentityOf(st, head);
        if (!cache.valid || !(cache.identity == id)) {
            cache.Forget();
            std::string text;
            err = ReadAll(fd, text, static_cast<size_t>(st.st_size));
            if (err == 0) {
                Hive parsed;
                if (!Parse(text, parsed)) {
                    ::close(fd);
                    return ERROR_REGISTRY_CORRUPT;
                }
                cache.hive = std::move(parsed);
                cache.identity = std::move(id);
                cache.valid = true;
            }
        }
    }
    ::close(fd);
    if (err != 0) {
        cache.Forget();
        return kv::platform::ErrnoToWin32(err);
    }
    return ERROR_SUCCESS;
}

LSTATUS Save(const Files& files, Cache& cache) {
    const std::string header = NewHeader();
    std::string text = Serialise(cache.hive, header);
    int err = kv::platform::WriteFileAtomic(files.data, text.data(), text.size());
    if (err != 0) {
        cache.Forget();  // the change made in memory did not reach the file
        return ERROR_CANTWRITE;
    }
    struct stat st {};
    if (::stat(files.data.c_str(), &st) == 0)
        cache.identity = IdentityOf(st, header.substr(0, header.size() - 1));
    else
        cache.Forget();
    return ERROR_SUCCESS;
}

Key* Find(Hive& hive, Root root, const Path& path) {
    Key* key = &hive.roots[root];
    for (const std::wstring& part : path) {
        key = key->Child(part);
        if (key == nullptr)
            return nullptr;
    }
    return key;
}

// Runs op on the hive under the registry's lock; writes the file back when op changed it.
template <typename Op>
LSTATUS WithHive(bool write, Op op) {
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    Files files;
    if (!Locate(files))
        return ERROR_ACCESS_DENIED;
    FileLock lock(files.lock, write);
    if (!lock.locked())
        return write ? ERROR_CANTWRITE : ERROR_CANTREAD;
    if (write)
        kv::platform::RemoveStaleEntries(files.data.substr(0, files.data.rfind('/')));
    LSTATUS status = Load(files, cache);
    if (status != ERROR_SUCCESS)
        return status;
    bool changed = false;
    status = op(cache.hive, changed);
    if (write && changed) {
        if (status == ERROR_SUCCESS)
            status = Save(files, cache);
        else
            cache.Forget();  // a change that is not saved must not be seen either
    }
    return status;
}

// The bounds of the Windows registry: value names of at most 16,383 characters, data of at most
// 1 MiB as Windows counts it (text in 2-byte units), which keeps the file and every reader of it
// small.
constexpr size_t kMaxValueName = 16383;
constexpr unsigned long long kMaxValueData = 1 << 20;

unsigned long long WindowsSize(DWORD type, DWORD cbData) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
        return (static_cast<unsigned long long>(cbData) + sizeof(wchar_t) - 1) / sizeof(wchar_t) *
               2;
    return cbData;
}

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

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    Root root;
    Path path;
    if (LSTATUS status = ResolveForNewHandle(hKey, phkResult, root, path); status != ERROR_SUCCESS)
        return status;
    for (std::wstring& part : Split(lpSubKey))
        path.push_back(std::move(part));
    Path found;
    LSTATUS status = WithHive(false, [&](Hive& hive, bool&) {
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

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegOpenKeyExW(hKey, lpSubKey, 0, KEY_ALL_ACCESS, phkResult);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES*, PHKEY phkResult, LPDWORD lpdwDisposition) {
    Root root;
    Path path;
    if (LSTATUS status = ResolveForNewHandle(hKey, phkResult, root, path); status != ERROR_SUCCESS)
        return status;
    Path sub = Split(lpSubKey);
    if (sub.empty())
        return RegOpenKeyExW(hKey, nullptr, 0, samDesired, phkResult);
    for (const std::wstring& part : sub)
        if (part.size() > 255)
            return ERROR_INVALID_PARAMETER;
    for (std::wstring& part : sub)
        path.push_back(std::move(part));
    Path found;
    bool created = false;
    LSTATUS status = WithHive(true, [&](Hive& hive, bool& changed) {
        Key* key = &hive.roots[root];
        for (const std::wstring& part : path) {
            Key* child = key->Child(part);
            if (child == nullptr) {
                key->subkeys.push_back(std::make_unique<Key>());
                child = key->subkeys.back().get();
                child->name = part;
                changed = created = true;
            }
            key = child;
            found.push_back(key->name);
        }
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
    if (status != ERROR_SUCCESS)
        return status;
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *phkResult =
        NewHandle(root, std::move(found), samDesired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY));
    return *phkResult != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR lpSubKey, PHKEY phkResult) {
    return RegCreateKeyExW(hKey, lpSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, phkResult, nullptr);
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    Root root;
    Path path;
    REGSAM access;
    if (!Resolve(hKey, root, path, access))
        return ERROR_INVALID_HANDLE;
    if ((access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    if (lpData == nullptr && cbData != 0)
        return ERROR_INVALID_PARAMETER;
    std::wstring name = lpValueName != nullptr ? lpValueName : L"";
    if (name.size() > kMaxValueName || WindowsSize(dwType, cbData) > kMaxValueData)
        return ERROR_INVALID_PARAMETER;
    return WithHive(true, [&](Hive& hive, bool& changed) {
        Key* key = Find(hive, root, path);
        if (key == nullptr)
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        Value* v = key->FindValue(name);
        if (v == nullptr) {
            key->values.push_back(Value{name, dwType, {}});
            v = &key->values.back();
        }
        v->type = dwType;
        v->data.assign(lpData, lpData + cbData);
        changed = true;
        return static_cast<LSTATUS>(ERROR_SUCCESS);
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData) {
    Root root;
    Path path;
    REGSAM access;
    if (!Resolve(hKey, root, path, access))
        return ERROR_INVALID_HANDLE;
    if (lpData != nullptr && lpcbData == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::wstring name = lpValueName != nullptr ? lpValueName : L"";
    return WithHive(false, [&](Hive& hive, bool&) {
        Key* key = Find(hive, root, path);
        if (key == nullptr)
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        Value* v = key->FindValue(name);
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

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Root root;
    Path path;
    REGSAM access;
    if (!Resolve(hKey, root, path, access))
        return ERROR_INVALID_HANDLE;
    if ((access & KEY_SET_VALUE) == 0)
        return ERROR_ACCESS_DENIED;
    std::wstring name = lpValueName != nullptr ? lpValueName : L"";
    return WithHive(true, [&](Hive& hive, bool& changed) {
        Key* key = Find(hive, root, path);
        if (key == nullptr)
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        for (auto it = key->values.begin(); it != key->values.end(); ++it) {
            if (SameName(it->name, name)) {
                key->values.erase(it);
                changed = true;
                return static_cast<LSTATUS>(ERROR_SUCCESS);
            }
        }
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    });
}

namespace {

LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree) {
    Root root;
    Path path;
    REGSAM access;
    if (!Resolve(hKey, root, path, access))
        return ERROR_INVALID_HANDLE;
    Path sub = Split(lpSubKey);
    if (sub.empty() && !tree)
        return ERROR_INVALID_PARAMETER;
    for (std::wstring& part : sub)
        path.push_back(std::move(part));
    return WithHive(true, [&](Hive& hive, bool& changed) {
        if (sub.empty()) {  // RegDeleteTreeW of the key itself: empty it
            Key* key = Find(hive, root, path);
            if (key == nullptr)
                return static_cast<LSTATUS>(ERROR_KEY_DELETED);
            changed = !key->values.empty() || !key->subkeys.empty();
            key->values.clear();
            key->subkeys.clear();
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        }
        Path parentPath(path.begin(), path.end() - 1);
        Key* parent = Find(hive, root, parentPath);
        if (parent == nullptr)
            return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
        for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it) {
            if (!SameName((*it)->name, path.back()))
                continue;
            if (!tree && !(*it)->subkeys.empty())
                return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
            parent->subkeys.erase(it);
            changed = true;
            return static_cast<LSTATUS>(ERROR_SUCCESS);
        }
        return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    });
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return DeleteKey(hKey, lpSubKey, true);
}

namespace {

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

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR,
                      LPDWORD, FILETIME* lpftLastWriteTime) {
    Root root;
    Path path;
    REGSAM access;
    if (!Resolve(hKey, root, path, access))
        return ERROR_INVALID_HANDLE;
    if (lpftLastWriteTime != nullptr)
        *lpftLastWriteTime = FILETIME{0, 0};
    return WithHive(false, [&](Hive& hive, bool&) {
        Key* key = Find(hive, root, path);
        if (key == nullptr)
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        if (dwIndex >= key->subkeys.size())
            return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
        return CopyName(key->subkeys[dwIndex]->name, lpName, lpcchName);
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    Root root;
    Path path;
    REGSAM access;
    if (!Resolve(hKey, root, path, access))
        return ERROR_INVALID_HANDLE;
    return WithHive(false, [&](Hive& hive, bool&) {
        Key* key = Find(hive, root, path);
        if (key == nullptr)
            return static_cast<LSTATUS>(ERROR_KEY_DELETED);
        if (dwIndex >= key->values.size())
            return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
        const Value& v = key->values[dwIndex];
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

LSTATUS RegCloseKey(HKEY hKey) {
    Root root;
    Path path;
    REGSAM access;
    if (!Resolve(hKey, root, path, access))
        return ERROR_INVALID_HANDLE;
    auto value = reinterpret_cast<ULONG_PTR>(hKey);
    if ((value & 0xFFFFFFFF80000000ull) == 0x80000000ull)
        return ERROR_SUCCESS;  // predefined
    auto* h = reinterpret_cast<Handle*>(hKey);
    h->magic = 0;
    delete h;
    return ERROR_SUCCESS;
}
