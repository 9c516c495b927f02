// SPDX-License-Identifier: GPL-3.0-or-later
// The one parsed copy of the registry file that every access of the process shares: checked
// against the file at each access, read again only when another write replaced it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    std::string journal;
    std::string lock;
};

bool Locate(Files& files) {
    std::string dir = kv::platform::EnsureStateDir("registry");
    if (dir.empty())
        return false;
    files.data = dir + "/registry.dat";
    files.journal = dir + "/registry.jnl";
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

// The journal that follows the parsed file, as far as it has been applied.
struct Journal {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    size_t applied = 0;  // bytes of the journal applied, its first line included
};

struct Cache {
    std::mutex lock;  // held for a whole access; taken before the file lock
    std::string path;
    Identity identity;
    bool valid = false;
    Hive hive;
    std::string mark;  // the file's mark; empty for a format 1 file or none
    Journal journal;

    void Forget() {
        valid = false;
        hive = Hive();
        mark.clear();
        journal = Journal();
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

int ReadAll(int fd, std::string& text, size_t size, off_t offset = 0) {
    text.resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, text.data() + done, size - done, offset + static_cast<off_t>(done));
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

// Below this the journal grows before the file is written anew; above it, once the journal
// holds as much as the file: a start reads at most about twice the registry's size, and the
// rewrites cost a change no more than twice its own size over time.
constexpr size_t kJournalFloor = 256 * 1024;

// The journal's records since the cache's last look applied to it; the caller holds the
// cache's lock and the file lock, and the cache holds the current file.
LSTATUS LoadJournal(const Files& files, Cache& cache) {
    if (cache.mark.empty()) {
        cache.journal = Journal();
        return ERROR_SUCCESS;  // a format 1 file, or none: no journal follows it
    }
    int fd = ::open(files.journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            return kv::platform::ErrnoToWin32(errno);
        if (cache.journal.present)
            return ERROR_REGISTRY_CORRUPT;  // what was applied is gone: read anew
        return ERROR_SUCCESS;
    }
    struct stat st {};
    int err = ::fstat(fd, &st) != 0 ? errno : 0;
    std::string text;
    LSTATUS status = ERROR_SUCCESS;
    Journal& journal = cache.journal;
    const auto size = static_cast<size_t>(st.st_size);
    if (err == 0 && journal.present) {
        if (journal.dev != st.st_dev || journal.ino != st.st_ino || size < journal.applied) {
            status = ERROR_REGISTRY_CORRUPT;  // another journal than the one applied
        } else if (size > journal.applied) {
            err = ReadAll(fd, text, size - journal.applied, static_cast<off_t>(journal.applied));
            size_t end = 0;
            if (err == 0 && !Replay(text, 0, cache.hive, &end))
                status = ERROR_REGISTRY_CORRUPT;
            journal.applied += end;
        }
    } else if (err == 0) {
        err = ReadAll(fd, text, size);
        const std::string header = JournalHeader(cache.mark);
        if (err == 0 && text.compare(0, header.size(), header) == 0) {
            // A journal of this file; one of an earlier file is left for the next write.
            size_t end = 0;
            if (!Replay(text, header.size(), cache.hive, &end))
                status = ERROR_REGISTRY_CORRUPT;
            journal.present = true;
            journal.dev = st.st_dev;
            journal.ino = st.st_ino;
            journal.applied = end;
        }
    }
    ::close(fd);
    if (err != 0)
        return kv::platform::ErrnoToWin32(err);
    return status;
}

// The cache made current for files.data; the caller holds the cache's lock and the file lock.
LSTATUS LoadFile(const Files& files, Cache& cache) {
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
                cache.mark = MarkOf(head);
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

LSTATUS Load(const Files& files, Cache& cache) {
    LSTATUS status = LoadFile(files, cache);
    if (status == ERROR_SUCCESS && cache.valid)
        status = LoadJournal(files, cache);
    if (status == ERROR_REGISTRY_CORRUPT && cache.journal.present) {
        // The journal is not the one the cache followed: the file and the journal read anew.
        cache.Forget();
        status = LoadFile(files, cache);
        if (status == ERROR_SUCCESS)
            status = LoadJournal(files, cache);
    }
    if (status != ERROR_SUCCESS)
        cache.Forget();
    return status;
}

// The whole file written anew; the journal, which followed the old file, goes.
LSTATUS Save(const Files& files, Cache& cache) {
    const std::string header = NewHeader();
    std::string text = Serialise(cache.hive, header);
    int err = kv::platform::WriteFileAtomic(files.data, text.data(), text.size());
    if (err != 0) {
        cache.Forget();  // the change made in memory did not reach the file
        return ERROR_CANTWRITE;
    }
    text = std::string();
    // Its first line names the old file's mark: a journal left behind is never applied.
    ::unlink(files.journal.c_str());
    cache.journal = Journal();
    struct stat st {};
    if (::stat(files.data.c_str(), &st) == 0) {
        cache.identity = IdentityOf(st, header.substr(0, header.size() - 1));
        cache.mark = MarkOf(cache.identity.header);
    } else {
        cache.Forget();
    }
    return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One change appended to the journal, flushed to the disk before the access ends.
LSTATUS Append(const Files& files, Cache& cache, const std::string& record) {
    Journal& journal = cache.journal;
    if (!journal.present) {
        // A new journal appears whole, its first line with it.
        std::string text = JournalHeader(cache.mark) + record;
        if (kv::platform::WriteFileAtomic(files.journal, text.data(), text.size()) != 0)
            return ERROR_CANTWRITE;
        struct stat st {};
        if (::lstat(files.journal.c_str(), &st) != 0)
            return ERROR_CANTWRITE;
        journal.present = true;
        journal.dev = st.st_dev;
        journal.ino = st.st_ino;
        journal.applied = text.size();
        return ERROR_SUCCESS;
    }
    int fd = ::open(files.journal.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return ERROR_CANTWRITE;
    struct stat st {};
    // A record a killed writer left half-written goes first.
    bool ok = ::fstat(fd, &st) == 0 && st.st_dev == journal.dev && st.st_ino == journal.ino &&
              (static_cast<size_t>(st.st_size) == journal.applied ||
               ::ftruncate(fd, static_cast<off_t>(journal.applied)) == 0) &&
              WriteAll(fd, record) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!ok)
        return ERROR_CANTWRITE;
    journal.applied += record.size();
    return ERROR_SUCCESS;
}

LSTATUS Persist(const Files& files, Cache& cache, const Change& change) {
    std::string record = JournalRecord(change);
    const size_t fileSize = cache.identity.size > 0 ? static_cast<size_t>(cache.identity.size) : 0;
    const size_t journalSize = cache.journal.present ? cache.journal.applied : 0;
    if (cache.mark.empty() || change.removesKeys() ||
        journalSize + record.size() > std::max(fileSize, kJournalFloor))
        return Save(files, cache);
    LSTATUS status = Append(files, cache, record);
    if (status != ERROR_SUCCESS)
        cache.Forget();  // the change made in memory did not reach the disk
    return status;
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
    Change change;
    status = op(context, cache.hive, change);
    if (!change.empty()) {
        if (write && status == ERROR_SUCCESS)
            status = Persist(files, cache, change);
        else
            cache.Forget();  // a change that is not saved must not be seen either
    }
    return status;
}

}  // namespace kv::platform::registry
