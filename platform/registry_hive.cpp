// The one parsed copy of the registry file that every access of the process shares: checked
// against the file at each access, read again only when another write replaced it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/registry_hive.h"
#include "platform/state_root.h"

namespace kv::platform::registry {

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

}  // namespace

bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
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

namespace {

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

}  // namespace

LSTATUS WithHiveOp(bool write, HiveOp op, void* context) {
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
    status = op(context, cache.hive, changed);
    if (write && changed) {
        if (status == ERROR_SUCCESS)
            status = Save(files, cache);
        else
            cache.Forget();  // a change that is not saved must not be seen either
    }
    return status;
}

}  // namespace kv::platform::registry
