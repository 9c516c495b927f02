// SPDX-License-Identifier: GPL-3.0-or-later
// System stores as folders: stores/<NAME>/<seq>.cer (DER) and <seq>.prop (properties), with
// <seq> a 20-digit number that only grows (stores/<NAME>/.seq), so the order of the numbers is
// the order of adding. Changes happen under the folder's lock (.lock); a certificate's
// properties are written before the certificate, so an entry appears whole or not at all.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "platform/cert_context.h"
#include "platform/state_root.h"
#include "platform/tokens.h"

namespace kv::platform {

constexpr DWORD kStoreMagic = 0x4B565354;  // "KVST"
// Certificates on tokens follow the folder's in "MY", numbered from here on.
constexpr unsigned long long kTokenSeqBase = 1ULL << 62;

// One open store holds a snapshot of certificates ordered by number. The snapshot is filled at
// open and kept in step with the folder by the add and delete functions, and contexts handed out
// share their CertData with it through the reference count.
struct StoreImpl {
    DWORD magic = kStoreMagic;
    // Guards certs; the functions that reach a store through its handle take it before reading or
    // changing the list.
    std::mutex mutex;
    std::string dir;  // empty for a memory store
    // Set from CERT_STORE_READONLY_FLAG; adds, deletes and property writes are then refused with
    // ERROR_ACCESS_DENIED.
    bool readOnly = false;
    std::vector<ContextImpl*> certs;  // ordered by seq; each holds one reference
    // Keeps the store alive while the handle is registered. CertCloseStore moves it out; after
    // that, the shared pointers held by attached CertData keep the object until the last context
    // goes.
    std::shared_ptr<StoreImpl> self;  // set while the handle is open
    // Counts attached CertData not yet freed: Attach adds one and the final Release subtracts one.
    // CertCloseStore reads it for CERT_CLOSE_STORE_CHECK_FLAG.
    std::atomic<long> liveContexts{0};
    // Number source for memory stores, incremented before use, so the first certificate gets 1.
    unsigned long long memorySeq = 0;
};

}  // namespace kv::platform

namespace {

using namespace kv::platform;

// Guards OpenStores.
std::mutex g_openMutex;
// Allocated once and never deleted, so the set stays usable during static destruction.
std::set<StoreImpl*>& OpenStores() {
    static auto* stores = new std::set<StoreImpl*>;
    return *stores;
}

// A handle is accepted only while it is in the set, so a closed or unknown handle gives null
// without being dereferenced. The returned shared pointer keeps the store alive for the rest of
// the caller's call.
std::shared_ptr<StoreImpl> GetStore(HCERTSTORE handle) {
    std::lock_guard lock(g_openMutex);
    auto* s = static_cast<StoreImpl*>(handle);
    if (handle == nullptr || OpenStores().count(s) == 0)
        return nullptr;
    return s->self;
}

// Drops one reference, and the caller holding the last one frees the CertData and the context. The
// store pointer is moved out first so the live count drops; the store itself may be destroyed when
// this local goes out of scope.
void Release(ContextImpl* impl) {
    if (impl == nullptr)
        return;
    if (impl->data->refs.fetch_sub(1) != 1)
        return;
    std::shared_ptr<StoreImpl> store = std::move(impl->data->store);
    if (store)
        store->liveContexts.fetch_sub(1);
    delete impl->data;
    delete impl;
}

// Adds a reference to the same context; no copy is made.
ContextImpl* Duplicate(ContextImpl* impl) {
    impl->data->refs.fetch_add(1);
    return impl;
}

// Links parsed data to a store at position seq and counts it as live. The returned context carries
// the reference that the caller puts into the snapshot.
ContextImpl* Attach(std::unique_ptr<CertData> data, const std::shared_ptr<StoreImpl>& store,
                    unsigned long long seq) {
    data->store = store;
    data->seq = seq;
    store->liveContexts.fetch_add(1);
    ContextImpl* impl = NewContext(std::move(data));
    impl->ctx.hCertStore = store.get();
    return impl;
}

// --- store folders ------------------------------------------------------------------------

bool ValidStoreName(const std::string& name) {
    // Accepts 1 to 64 letters, digits, '_', '-' or '.', not starting with '.'. No '/' can occur,
    // so the name stays one folder below stores, and ".", ".." and hidden names are refused.
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// Zero-padded to 20 digits, enough for any unsigned long long, so names sort as the numbers do:
// seq 7 with ".cer" gives 00000000000000000007.cer.
std::string SeqName(unsigned long long seq, const char* ext) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%020llu%s", seq, ext);
    return buf;
}

// Only .cer files create entries. A number seen only as a .prop raises maxSeq but is not listed.
struct Listing {
    std::map<unsigned long long, bool> entries;  // seq -> has .cer
    unsigned long long maxSeq = 0;
};

// 0 or errno.
int ListFolder(const std::string& dir, Listing& out) {
    // Only 20 digits plus ".cer" (24 characters) or ".prop" (25) count, so .seq, .lock and other
    // files are skipped. The digit check runs only after a length matched, so the name has at
    // least 20 characters there.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return errno;
    auto digits = [](const std::string& name) {
        return std::all_of(name.begin(), name.begin() + 20,
                           [](char c) { return c >= '0' && c <= '9'; });
    };
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        bool cer = name.size() == 24 && name.compare(20, 4, ".cer") == 0;
        bool prop = name.size() == 25 && name.compare(20, 5, ".prop") == 0;
        if ((!cer && !prop) || !digits(name))
            continue;
        unsigned long long seq = std::strtoull(name.substr(0, 20).c_str(), nullptr, 10);
        out.maxSeq = std::max(out.maxSeq, seq);  // a left property file still takes its number
        if (cer)
            out.entries[seq] = true;
    }
    ::closedir(d);
    return 0;
}

// Writes one key=value line per field. No link gives empty text, which writers take as a request
// to delete the .prop file.
std::string PropText(const KeyLink& link) {
    if (!link.present)
        return {};
    return "container=" + Utf16ToUtf8(link.container.c_str(), link.container.size()) +
           "\nprovider=" + Utf16ToUtf8(link.provider.c_str(), link.provider.size()) +
           "\nprovtype=" + std::to_string(link.provType) + "\nflags=" + std::to_string(link.flags) +
           "\nkeyspec=" + std::to_string(link.keySpec) + "\n";
}

// Lines are split at the first '=', so values may contain '='. Lines without one and unknown keys
// are ignored. The link counts as present only when the container is non-empty, and a number that
// fails to parse reads as 0.
void ParseProps(const std::vector<BYTE>& bytes, KeyLink& link) {
    for (const std::string& line : TextLines(bytes)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "container") {
            link.container = Utf8ToUtf16(value);
            link.present = !value.empty();
        } else if (key == "provider") {
            link.provider = Utf8ToUtf16(value);
        } else if (key == "provtype") {
            link.provType = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "flags") {
            link.flags = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "keyspec") {
            link.keySpec = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
        }
    }
}

// Reads one entry; null when its certificate is missing or unreadable.
std::unique_ptr<CertData> LoadEntry(const std::string& dir, unsigned long long seq, int& err) {
    // err reports only the .cer read. A certificate that fails to parse returns null with err 0,
    // which callers treat as an entry to skip. A missing or unreadable .prop leaves the link
    // absent.
    std::vector<BYTE> der;
    err = ReadFileBytes(dir + "/" + SeqName(seq, ".cer"), der);
    if (err != 0)
        return nullptr;
    std::unique_ptr<CertData> data;
    if (ParseCertificate(der.data(), der.size(), data) != 0)
        return nullptr;
    std::vector<BYTE> props;
    if (ReadFileBytes(dir + "/" + SeqName(seq, ".prop"), props) == 0)
        ParseProps(props, data->keyLink);
    return data;
}

// Takes the larger of the counter file and the highest number on disk, plus one, so a number is
// not reused even if .seq is missing or behind. Counter 5 with files up to 9 gives 10, and 10 is
// written back. Called with the folder lock held.
unsigned long long NextSeq(const std::string& dir, const Listing& listing) {
    unsigned long long counter = 0;
    std::vector<BYTE> bytes;
    if (ReadFileBytes(dir + "/.seq", bytes) == 0)
        counter = std::strtoull(std::string(bytes.begin(), bytes.end()).c_str(), nullptr, 10);
    unsigned long long next = std::max(counter, listing.maxSeq) + 1;
    std::string text = std::to_string(next) + "\n";
    WriteFileAtomic(dir + "/.seq", text.data(), text.size());
    return next;
}

// 0 or errno. Properties first: a reader never sees the certificate without them.
int WriteEntry(const std::string& dir, unsigned long long seq, const CertData& data) {
    std::string props = PropText(data.keyLink);
    std::string propPath = dir + "/" + SeqName(seq, ".prop");
    // An entry without a link must not keep a .prop left by an earlier certificate at the same
    // number, so that file is removed; ENOENT means nothing was there.
    if (props.empty()) {
        if (::unlink(propPath.c_str()) != 0 && errno != ENOENT)
            return errno;
    } else if (int err = WriteFileAtomic(propPath, props.data(), props.size()); err != 0) {
        return err;
    }
    return WriteFileAtomic(dir + "/" + SeqName(seq, ".cer"), data.encoded.data(),
                           data.encoded.size());
}

// upper_bound places the context after any with the same number, keeping certs ordered by seq.
void InsertSorted(StoreImpl& store, ContextImpl* impl) {
    auto it =
        std::upper_bound(store.certs.begin(), store.certs.end(), impl->data->seq,
                         [](unsigned long long seq, ContextImpl* c) { return seq < c->data->seq; });
    store.certs.insert(it, impl);
}

// Two certificates are the same only when their encodings match byte for byte.
bool SameCert(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    return a == b;
}

// Adds parsed data under a disposition and keeps the snapshot in step. On success, *out, if given,
// gets its own reference to the stored context.
BOOL AddToStore(HCERTSTORE hCertStore, std::unique_ptr<CertData> data, DWORD disposition,
                PCCERT_CONTEXT* out) {
    if (out != nullptr)
        *out = nullptr;
    std::shared_ptr<StoreImpl> store = GetStore(hCertStore);
    if (!store) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the dispositions from CERT_STORE_ADD_NEW to CERT_STORE_ADD_ALWAYS are handled; any
    // other value is refused.
    if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (store->readOnly) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The store mutex is taken before the folder lock, the same order
    // CertDeleteCertificateFromStore uses.
    std::lock_guard guard(store->mutex);
    std::unique_ptr<FileLock> lock;
    unsigned long long existing = 0;
    bool found = false;
    if (!store->dir.empty()) {
        // For folder stores, duplicates are decided from the files, not from the snapshot.
        lock = std::make_unique<FileLock>(store->dir + "/.lock", true);
        if (!lock->locked()) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
        RemoveStaleEntries(store->dir);
        Listing listing;
        if (int err = ListFolder(store->dir, listing); err != 0) {
            SetLastError(ErrnoToWin32(err));
            return FALSE;
        }
        // Another process may have added the same certificate since this handle was opened.
        for (const auto& [seq, hasCer] : listing.entries) {
            // Each listed .cer is read in full and compared; a file that cannot be read does not
            // match.
            std::vector<BYTE> der;
            if (ReadFileBytes(store->dir + "/" + SeqName(seq, ".cer"), der) == 0 &&
                SameCert(der, data->encoded)) {
                existing = seq;
                found = true;
                break;
            }
        }
        if (found && disposition == CERT_STORE_ADD_NEW) {
            SetLastError(CRYPT_E_EXISTS);
            return FALSE;
        }
        // USE_EXISTING returns what is on disk, properties included, instead of the data passed
        // in.
        if (found && disposition == CERT_STORE_ADD_USE_EXISTING) {
            int err = 0;
            data = LoadEntry(store->dir, existing, err);
            if (!data) {
                SetLastError(err != 0 ? ErrnoToWin32(err) : CRYPT_E_NOT_FOUND);
                return FALSE;
            }
        } else {
            // REPLACE_EXISTING overwrites the found number. ALWAYS and a new certificate take a
            // fresh number, so ALWAYS can leave two entries with the same encoding.
            unsigned long long seq = found && disposition == CERT_STORE_ADD_REPLACE_EXISTING
                                         ? existing
                                         : NextSeq(store->dir, listing);
            if (int err = WriteEntry(store->dir, seq, *data); err != 0) {
                SetLastError(ErrnoToWin32(err));
                return FALSE;
            }
            // existing now holds the number just written, which the snapshot step below looks for.
            existing = seq;
        }
    } else {
        // A memory store looks only at its snapshot. REPLACE_EXISTING and USE_EXISTING keep the
        // found number; ALWAYS or a new certificate takes the next memorySeq.
        for (ContextImpl* c : store->certs) {
            if (SameCert(c->data->encoded, data->encoded)) {
                existing = c->data->seq;
                found = true;
                break;
            }
        }
        if (found && disposition == CERT_STORE_ADD_NEW) {
            SetLastError(CRYPT_E_EXISTS);
            return FALSE;
        }
        if (!found || disposition == CERT_STORE_ADD_ALWAYS)
            existing = ++store->memorySeq;
    }
    // The snapshot follows the folder: drop an older context of the same position.
    ContextImpl* result = nullptr;
    // A context with that number is kept for USE_EXISTING and released otherwise, so a replaced
    // certificate's old context stays valid only for callers that hold it. If another process
    // added the entry, no context matches and the loaded data is attached below.
    for (auto it = store->certs.begin(); it != store->certs.end(); ++it) {
        if ((*it)->data->seq != existing)
            continue;
        if (found && disposition == CERT_STORE_ADD_USE_EXISTING) {
            result = *it;
        } else {
            Release(*it);
            store->certs.erase(it);
        }
        break;
    }
    if (result == nullptr) {
        result = Attach(std::move(data), store, existing);
        InsertSorted(*store, result);
    }
    // Duplicate gives the caller a reference beyond the one the snapshot keeps.
    if (out != nullptr)
        *out = &Duplicate(result)->ctx;
    return TRUE;
}

// The certificates with their keys on the tokens present now, after the folder's, each
// linked to its token container.
void AddTokenCertificates(const std::shared_ptr<StoreImpl>& store) {
    // Token certificates are numbered from kTokenSeqBase + 1 and appended. They stay after the
    // folder's entries as long as folder numbers stay below that base.
    unsigned long long seq = kTokenSeqBase;
    // Certificates whose token is absent come after the present ones and are marked tokenAbsent.
    // Enumeration and CERT_FIND_ANY skip them, but hash, issuer-serial and key-id searches can
    // still return them.
    std::vector<TokenCertificate> absent;
    std::vector<TokenCertificate> all = ListTokenCertificates(&absent);
    const size_t presentCount = all.size();
    all.insert(all.end(), absent.begin(), absent.end());
    for (size_t i = 0; i < all.size(); ++i) {
        const TokenCertificate& t = all[i];
        std::unique_ptr<CertData> data;
        // A token certificate that cannot be parsed is skipped without using a number.
        if (ParseCertificate(t.der.data(), t.der.size(), data) != 0)
            continue;
        data->onToken = true;
        data->tokenAbsent = i >= presentCount;
        data->keyLink.present = true;
        data->keyLink.container = Utf8ToUtf16(t.container);
        // The provider name is "PKCS#11: " followed by the token name.
        data->keyLink.provider = Utf8ToUtf16("PKCS#11: " + t.token);
        store->certs.push_back(Attach(std::move(data), store, ++seq));
    }
}

}  // namespace

namespace kv::platform {

// Writes a context's properties through to its store folder (cert_props.cpp).
DWORD PersistProperties(ContextImpl* impl) {
    // Free contexts and memory stores have nowhere to write, so there is nothing to do. Read-only
    // stores and token certificates refuse the change, and CertSetCertificateContextProperty then
    // restores the previous link.
    CertData& d = *impl->data;
    if (!d.store || d.store->dir.empty())
        return 0;
    if (d.store->readOnly || d.onToken)
        return ERROR_ACCESS_DENIED;
    const std::string& dir = d.store->dir;
    FileLock lock(dir + "/.lock", true);
    if (!lock.locked())
        return ErrnoToWin32(errno);
    // If another process deleted the entry, its .cer is gone, and no .prop is written for a number
    // that is no longer an entry.
    struct stat st {};
    if (::stat((dir + "/" + SeqName(d.seq, ".cer")).c_str(), &st) != 0)
        return CRYPT_E_NOT_FOUND;
    KeyLink link;
    {
        // The link is copied under propMutex so the text written is one whole link.
        std::lock_guard guard(d.propMutex);
        link = d.keyLink;
    }
    std::string props = PropText(link);
    std::string propPath = dir + "/" + SeqName(d.seq, ".prop");
    if (props.empty()) {
        if (::unlink(propPath.c_str()) != 0 && errno != ENOENT)
            return ErrnoToWin32(errno);
        return 0;
    }
    return ErrnoToWin32(WriteFileAtomic(propPath, props.data(), props.size()));
}

}  // namespace kv::platform

// Opens a system store as its folder, or a memory store, loads the snapshot and registers the
// handle. Every failure returns null with the last error set.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags,
                         const void* pvPara) {
    auto store = std::make_shared<StoreImpl>();
    store->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
    // Provider values are compared by pointer value, since the CryptoAPI provider constants are
    // small integers cast to LPCSTR.
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W ||
        lpszStoreProvider == CERT_STORE_PROV_SYSTEM_A) {
        // The high 16 bits of the flags name the location. Only none or the current user is
        // accepted, and both lead to the same folder.
        DWORD location = dwFlags & 0xFFFF0000u;
        if (pvPara == nullptr || (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::string name = lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W
                               ? Utf16ToUtf8(static_cast<const wchar_t*>(pvPara))
                               : std::string(static_cast<const char*>(pvPara));
        if (!ValidStoreName(name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Upper-cased, so "my" and "My" open the same folder, MY.
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string stores = EnsureStateDir("stores");
        if (stores.empty()) {
            SetLastError(ErrnoToWin32(errno));
            return nullptr;
        }
        store->dir = stores + "/" + name;
        struct stat st {};
        // A missing folder fails with OPEN_EXISTING; otherwise it is created owner-only. EEXIST
        // covers another process creating it in between.
        if (::stat(store->dir.c_str(), &st) != 0) {
            if (errno == EACCES) {
                SetLastError(ERROR_ACCESS_DENIED);
                return nullptr;
            }
            if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) != 0) {
                SetLastError(ERROR_FILE_NOT_FOUND);
                return nullptr;
            }
            if (::mkdir(store->dir.c_str(), 0700) != 0 && errno != EEXIST) {
                SetLastError(ErrnoToWin32(errno));
                return nullptr;
            }
        } else if ((dwFlags & CERT_STORE_CREATE_NEW_FLAG) != 0) {
            SetLastError(ERROR_FILE_EXISTS);
            return nullptr;
        }
        // Trust and keys come from here: a link or another user's folder is not our store.
        if (!kv::platform::IsOwnFolder(store->dir)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        Listing listing;
        {
            // The folder lock is held while listing and loading, so the entries read come from one
            // state of the folder.
            FileLock lock(store->dir + "/.lock", false);
            if (int err = ListFolder(store->dir, listing); err != 0) {
                SetLastError(ErrnoToWin32(err));
                return nullptr;
            }
            for (const auto& [seq, hasCer] : listing.entries) {
                int err = 0;
                std::unique_ptr<CertData> data = LoadEntry(store->dir, seq, err);
                // A permission error aborts the open and releases the contexts already attached. A
                // missing or broken entry is only skipped.
                if (err == EACCES) {
                    for (ContextImpl* c : store->certs)
                        Release(c);
                    store->certs.clear();
                    SetLastError(ERROR_ACCESS_DENIED);
                    return nullptr;
                }
                if (data)
                    store->certs.push_back(
                        Attach(std::move(data), store, seq));  // skips broken files
            }
        }
        // Compared after upper-casing, so token certificates join the MY store whatever case the
        // caller used.
        if (name == "MY")
            AddTokenCertificates(store);
    } else if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) {
        // in memory only
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);  // no other providers here
        return nullptr;
    }
    // Registration comes last, so a store that failed any step is never found by GetStore.
    store->self = store;
    std::lock_guard lock(g_openMutex);
    OpenStores().insert(store.get());
    return store.get();
}

// Unregisters the handle, then drops the snapshot's references. Contexts held by callers keep the
// store object alive through their CertData. A null handle counts as success.
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    if (hCertStore == nullptr)
        return TRUE;
    std::shared_ptr<StoreImpl> store;
    {
        std::lock_guard lock(g_openMutex);
        auto* s = static_cast<StoreImpl*>(hCertStore);
        // Removal from the set comes first, so any later call with this handle fails in GetStore
        // even while contexts remain.
        if (OpenStores().erase(s) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        store = std::move(s->self);
    }
    std::vector<ContextImpl*> certs;
    {
        std::lock_guard lock(store->mutex);
        // The list is swapped out under the mutex and released after it, so no Release runs while
        // the store mutex is held.
        certs.swap(store->certs);
    }
    for (ContextImpl* c : certs)
        Release(c);
    // Contexts still held by callers stay valid; the check flag reports them.
    if ((dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) != 0 && store->liveContexts.load() > 0) {
        SetLastError(CRYPT_E_PENDING_CLOSE);
        return FALSE;
    }
    return TRUE;
}

namespace {

// The next context after prev (by position) that matches; frees prev.
template <typename Match>
PCCERT_CONTEXT Next(HCERTSTORE hCertStore, PCCERT_CONTEXT prev, Match match) {
    // Position is by number, not index, so enumeration carries on correctly after entries are
    // added or deleted between calls. If the entry numbered 5 was deleted, the next call returns
    // the first matching entry above 5.
    std::shared_ptr<StoreImpl> store = GetStore(hCertStore);
    if (!store) {
        if (prev != nullptr)
            Release(ImplOf(prev));
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    unsigned long long after = prev != nullptr ? ImplOf(prev)->data->seq : 0;
    // first keeps an entry numbered 0 from being skipped on the first call.
    bool first = prev == nullptr;
    ContextImpl* found = nullptr;
    {
        std::lock_guard lock(store->mutex);
        for (ContextImpl* c : store->certs) {
            if (!first && c->data->seq <= after)
                continue;
            if (match(c)) {
                // Duplicated while the mutex is held, so the returned context survives a
                // concurrent delete that releases the snapshot's reference.
                found = Duplicate(c);
                break;
            }
        }
    }
    if (prev != nullptr)
        Release(ImplOf(prev));
    if (found == nullptr) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return &found->ctx;
}

// Zero-length blobs match without comparing, since their pointers may be null.
bool SameBlob(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    return a.cbData == b.cbData &&
           (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

// The issuer must match byte for byte as encoded. Serials are compared by CertCompareIntegerBlob,
// which takes non-const pointers, hence the copies.
bool IssuerSerialMatch(const CERT_INFO& info, const CERT_NAME_BLOB& issuer,
                       const CRYPT_INTEGER_BLOB& serial) {
    CRYPT_INTEGER_BLOB mine = info.SerialNumber;
    CRYPT_INTEGER_BLOB theirs = serial;
    return SameBlob(info.Issuer, issuer) && CertCompareIntegerBlob(&mine, &theirs);
}

// The digest is computed from the encoding on every call; a hash that is not 20 bytes never
// matches.
bool Sha1Match(ContextImpl* c, const CRYPT_HASH_BLOB& hash) {
    if (hash.cbData != 20 || hash.pbData == nullptr)
        return false;
    BYTE digest[20];
    Sha1(c->data->encoded.data(), c->data->encoded.size(), digest);
    return std::memcmp(digest, hash.pbData, 20) == 0;
}

bool KeyIdMatch(ContextImpl* c, const CRYPT_HASH_BLOB& id) {
    const CERT_INFO& info = c->data->info;
    PCERT_EXTENSION ext = CertFindExtension("2.5.29.14", info.cExtension, info.rgExtension);
    if (ext == nullptr || ext->Value.cbData < 2 || ext->Value.pbData[0] != 0x04)
        return false;
    // The extension holds an OCTET STRING of the identifier (short form length).
    DWORD length = ext->Value.pbData[1];
    if (length >= 0x80 || length + 2 != ext->Value.cbData)
        return false;
    return id.cbData == length &&
           (length == 0 || std::memcmp(id.pbData, ext->Value.pbData + 2, length) == 0);
}

}  // namespace

// Skips certificates whose token is absent.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    return Next(hCertStore, pPrevCertContext, [](ContextImpl* c) { return !c->data->tokenAbsent; });
}

// Handles ANY, SHA1_HASH, SUBJECT_CERT (issuer and serial taken from a CERT_INFO) and CERT_ID with
// its three choices; the encoding type and flags are ignored. A null parameter, another type or
// another CERT_ID choice falls through to E_INVALIDARG, with prev released as Next would release
// it.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    switch (dwFindType) {
        case CERT_FIND_ANY:
            return Next(hCertStore, pPrevCertContext,
                        [](ContextImpl* c) { return !c->data->tokenAbsent; });
        case CERT_FIND_SHA1_HASH:
            if (pvFindPara == nullptr)
                break;
            // The lambdas capture by reference; Next calls them before it returns, while
            // pvFindPara is still in scope.
            return Next(hCertStore, pPrevCertContext, [&](ContextImpl* c) {
                return Sha1Match(c, *static_cast<const CRYPT_HASH_BLOB*>(pvFindPara));
            });
        case CERT_FIND_SUBJECT_CERT:
            if (pvFindPara == nullptr)
                break;
            return Next(hCertStore, pPrevCertContext, [&](ContextImpl* c) {
                const auto* wanted = static_cast<const CERT_INFO*>(pvFindPara);
                return IssuerSerialMatch(c->data->info, wanted->Issuer, wanted->SerialNumber);
            });
        case CERT_FIND_CERT_ID: {
            if (pvFindPara == nullptr)
                break;
            const auto* id = static_cast<const CERT_ID*>(pvFindPara);
            if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER)
                return Next(hCertStore, pPrevCertContext, [&](ContextImpl* c) {
                    return IssuerSerialMatch(c->data->info, id->IssuerSerialNumber.Issuer,
                                             id->IssuerSerialNumber.SerialNumber);
                });
            if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER)
                return Next(hCertStore, pPrevCertContext,
                            [&](ContextImpl* c) { return KeyIdMatch(c, id->KeyId); });
            if (id->dwIdChoice == CERT_ID_SHA1_HASH)
                return Next(hCertStore, pPrevCertContext,
                            [&](ContextImpl* c) { return Sha1Match(c, id->HashId); });
            break;
        }
        default:
            break;
    }
    if (pPrevCertContext != nullptr)
        Release(ImplOf(pPrevCertContext));
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
}

// Parses before touching the store, so a broken encoding fails with its CRYPT_E_ASN1_* code and
// the store is unchanged.
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD, const BYTE* pbCertEncoded,
                                      DWORD cbCertEncoded, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext != nullptr)
        *ppCertContext = nullptr;
    std::unique_ptr<CertData> data;
    if (DWORD err = ParseCertificate(pbCertEncoded, cbCertEncoded, data); err != 0) {
        SetLastError(err);
        return FALSE;
    }
    return AddToStore(hCertStore, std::move(data), dwAddDisposition, ppCertContext);
}

// The store gets a fresh parse of the context's encoding, independent of the source. Only the
// source's key link is carried over, copied under the source's propMutex, and the source context
// is not released.
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr)
        *ppStoreContext = nullptr;
    if (pCertContext == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_ptr<CertData> data;
    if (DWORD err =
            ParseCertificate(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded, data);
        err != 0) {
        SetLastError(err);
        return FALSE;
    }
    {
        CertData& source = *ImplOf(pCertContext)->data;
        std::lock_guard lock(source.propMutex);
        data->keyLink = source.keyLink;
    }
    return AddToStore(hCertStore, std::move(data), dwAddDisposition, ppStoreContext);
}

// The context passed in is released on every path. A free context without a store fails with
// E_INVALIDARG, and token certificates and read-only stores refuse the delete.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ContextImpl* impl = ImplOf(pCertContext);
    std::shared_ptr<StoreImpl> store = impl->data->store;
    if (!store) {
        Release(impl);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // A token's certificate goes with the token, not with the store.
    if (store->readOnly || impl->data->onToken) {
        Release(impl);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    DWORD error = 0;
    {
        std::lock_guard guard(store->mutex);
        // Memory stores skip the files and only drop the snapshot entry.
        if (!store->dir.empty()) {
            FileLock lock(store->dir + "/.lock", true);
            if (!lock.locked()) {
                error = ErrnoToWin32(errno);
            } else {
                // The certificate first: without it the entry is gone, a left property file is
                // ignored and overwritten later.
                std::string cer = store->dir + "/" + SeqName(impl->data->seq, ".cer");
                std::string prop = store->dir + "/" + SeqName(impl->data->seq, ".prop");
                if (::unlink(cer.c_str()) != 0 && errno != ENOENT)
                    error = ErrnoToWin32(errno);
                else
                    ::unlink(prop.c_str());
            }
        }
        // After a file error the snapshot keeps the entry, so it still matches the folder.
        if (error == 0) {
            for (auto it = store->certs.begin(); it != store->certs.end(); ++it) {
                // Matched by number, which may find a different context object for the same entry.
                // Its release drops the snapshot's reference, and the final Release below drops
                // the caller's.
                if ((*it)->data->seq == impl->data->seq) {
                    Release(*it);
                    store->certs.erase(it);
                    break;
                }
            }
        }
    }
    Release(impl);
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Gives a free context with no store. The encoding type is ignored, and parse errors are passed
// through as the last error.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
    std::unique_ptr<CertData> data;
    if (DWORD err = ParseCertificate(pbCertEncoded, cbCertEncoded, data); err != 0) {
        SetLastError(err);
        return nullptr;
    }
    return &NewContext(std::move(data))->ctx;
}

// Returns the same context with one more reference; null stays null.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr)
        return nullptr;
    return &Duplicate(ImplOf(pCertContext))->ctx;
}

// Always returns TRUE; the context is freed only when its last reference goes.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext != nullptr)
        Release(ImplOf(pCertContext));
    return TRUE;
}
