// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/key_container.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/cert_context.h"
#include "platform/char_codes.h"
#include "platform/der_reader.h"
#include "platform/state_root.h"

namespace kv::platform {

namespace {

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

std::string ContainersDir() {
    return EnsureStateDir("containers");
}

const char kPending[] = "pending";

// A process's start time in clock ticks since boot (/proc/<pid>/stat, field 22); empty when it
// does not run. With the pid it names one process: pids are reused (pid_max is often 32768).
std::string StartTime(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22)
            return field;
    }
    return {};
}

// The pending marker's text: the writer's pid and start time.
std::string WriterIdentity() {
    long pid = ::getpid();
    return std::to_string(pid) + " " + StartTime(pid);
}

// Whether the writer a marker names still runs (a marker without a start time: by pid alone).
bool WriterRuns(const std::string& identity) {
    std::istringstream in(identity);
    long pid = 0;
    std::string start;
    in >> pid >> start;
    return ProcessRuns(pid) && (start.empty() || StartTime(pid) == start);
}

// Whether a certificate of any store names the container as its key.
bool Referenced(const std::string& name) {
    const std::string line = "container=" + name + "\n";
    std::string stores = StateRoot() + "/stores";
    DIR* top = ::opendir(stores.c_str());
    if (top == nullptr)
        return errno != ENOENT;  // unreadable: assume it is
    bool found = false;
    while (dirent* s = ::readdir(top)) {
        std::string store = s->d_name;
        if (store == "." || store == "..")
            continue;
        DIR* d = ::opendir((stores + "/" + store).c_str());
        if (d == nullptr)
            continue;
        while (dirent* e = ::readdir(d)) {
            std::string file = e->d_name;
            if (file.size() < 5 || file.compare(file.size() - 5, 5, ".prop") != 0)
                continue;
            // A property file whose certificate was never written refers to nothing.
            std::string base = stores + "/" + store + "/" + file.substr(0, file.size() - 5);
            struct stat st {};
            if (::stat((base + ".cer").c_str(), &st) != 0)
                continue;
            std::vector<BYTE> bytes;
            ReadFileBytes(base + ".prop", bytes);
            if (std::string(bytes.begin(), bytes.end()).find(line) != std::string::npos)
                found = true;
        }
        ::closedir(d);
    }
    ::closedir(top);
    return found;
}

// Renamed away first, then removed: a remover killed half-way leaves debris that the next
// write clears, never a container seen half-deleted under its name (one that has lost its
// pending marker but not its key would be kept for ever). Answers errno.
int RemoveContainer(const std::string& dir, const std::string& name) {
    std::string doomed = dir + "/.old-" + name + "-" + std::to_string(::getpid());
    if (::rename((dir + "/" + name).c_str(), doomed.c_str()) != 0)
        return errno;
    RemoveTree(doomed);
    return 0;
}

// What killed writers left: their temporaries, and pending containers that no certificate
// came to refer to. Runs under the containers' write lock.
void RemoveAbandoned(const std::string& dir) {
    RemoveStaleEntries(dir);
    std::vector<std::string> pending;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            struct stat st {};
            if (ValidName(name) && ::lstat((dir + "/" + name + "/" + kPending).c_str(), &st) == 0)
                pending.push_back(name);
        }
        ::closedir(d);
    }
    for (const std::string& name : pending) {
        std::vector<BYTE> pid;
        ReadFileBytes(dir + "/" + name + "/" + kPending, pid);
        if (WriterRuns(std::string(pid.begin(), pid.end())))
            continue;
        if (Referenced(name)) {
            ::unlink((dir + "/" + name + "/" + kPending).c_str());
        } else {
            RemoveContainer(dir, name);
        }
    }
}

// The containers' folder under its write lock, with what killed writers left there removed; 0,
// or the Windows code.
DWORD LockContainers(std::string& dir, std::optional<FileLock>& lock) {
    dir = ContainersDir();
    if (dir.empty())
        return ErrnoToWin32(errno);
    lock.emplace(dir + "/.lock", true);
    if (!lock->locked())
        return ErrnoToWin32(errno);
    RemoveAbandoned(dir);
    return 0;
}

// The same for work on one container: its path in the folder too, and ERROR_INVALID_PARAMETER
// for a name no container can have.
DWORD LockForContainer(const std::string& name, std::string& dir, std::string& target,
                       std::optional<FileLock>& lock) {
    if (!ValidName(name))
        return ERROR_INVALID_PARAMETER;
    if (DWORD err = LockContainers(dir, lock))
        return err;
    target = dir + "/" + name;
    return 0;
}

DWORD CreateContainer(const std::string& name, const std::string& keyPem,
                      const std::vector<BYTE>& publicKeyInfo, bool pending);

DWORD CreateRandomContainer(const std::string& keyPem, const std::vector<BYTE>& publicKeyInfo,
                            std::string& name, bool pending) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        if (RAND_bytes(random, sizeof random) != 1)
            return ERROR_INVALID_FUNCTION;
        std::string candidate = "kv-";
        for (unsigned char b : random)
            kv::platform::AppendHexByte(candidate, b, true);
        DWORD err = CreateContainer(candidate, keyPem, publicKeyInfo, pending);
        if (err == ERROR_ALREADY_EXISTS)
            continue;
        if (err == 0)
            name = candidate;
        return err;
    }
    return ERROR_ALREADY_EXISTS;
}

unsigned long long ReadNumber(const std::string& path) {
    std::vector<BYTE> bytes;
    if (ReadFileBytes(path, bytes) != 0)
        return 0;
    return std::strtoull(std::string(bytes.begin(), bytes.end()).c_str(), nullptr, 10);
}

}  // namespace

std::string KeyContainerKeyPath(const std::string& name) {
    return StateRoot() + "/containers/" + name + "/key.pem";
}

namespace {

DWORD CreateContainer(const std::string& name, const std::string& keyPem,
                      const std::vector<BYTE>& publicKeyInfo, bool pending) {
    if (keyPem.empty())
        return ERROR_INVALID_PARAMETER;
    std::string dir, target;
    std::optional<FileLock> lock;
    if (DWORD err = LockForContainer(name, dir, target, lock))
        return err;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0)
        return ERROR_ALREADY_EXISTS;
    // Built in a hidden folder and renamed in one step: a container is whole or absent.
    std::string tmp = dir + "/.new-" + name + "-" + std::to_string(::getpid());
    RemoveTree(tmp);
    if (::mkdir(tmp.c_str(), 0700) != 0)
        return ErrnoToWin32(errno);
    unsigned long long seq = ReadNumber(dir + "/.seq") + 1;
    std::string seqText = std::to_string(seq) + "\n";
    int err = WriteFileAtomic(tmp + "/key.pem", keyPem.data(), keyPem.size());
    if (err == 0)
        err = WriteFileAtomic(tmp + "/public.der", publicKeyInfo.data(), publicKeyInfo.size());
    if (err == 0)
        err = WriteFileAtomic(tmp + "/seq", seqText.data(), seqText.size());
    if (err == 0 && pending) {
        std::string writer = WriterIdentity();
        err = WriteFileAtomic(tmp + "/" + kPending, writer.data(), writer.size());
    }
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        RemoveTree(tmp);
        return ErrnoToWin32(err);
    }
    WriteFileAtomic(dir + "/.seq", seqText.data(), seqText.size());
    return 0;
}

}  // namespace

DWORD CreateNamedKeyContainer(const std::string& name, const std::string& keyPem,
                              const std::vector<BYTE>& publicKeyInfo) {
    return CreateContainer(name, keyPem, publicKeyInfo, false);
}

DWORD CreateKeyContainer(const std::string& keyPem, const std::vector<BYTE>& publicKeyInfo,
                         std::string& name) {
    return CreateRandomContainer(keyPem, publicKeyInfo, name, false);
}

DWORD CreatePendingKeyContainer(const std::string& keyPem, const std::vector<BYTE>& publicKeyInfo,
                                std::string& name) {
    return CreateRandomContainer(keyPem, publicKeyInfo, name, true);
}

DWORD CommitKeyContainer(const std::string& name) {
    if (!ValidName(name))
        return ERROR_INVALID_PARAMETER;
    std::string dir = ContainersDir();
    if (dir.empty())
        return ErrnoToWin32(errno);
    if (::unlink((dir + "/" + name + "/" + kPending).c_str()) != 0 && errno != ENOENT)
        return ErrnoToWin32(errno);
    return 0;
}

DWORD DeleteKeyContainer(const std::string& name) {
    std::string dir, target;
    std::optional<FileLock> lock;
    if (DWORD err = LockForContainer(name, dir, target, lock))
        return err;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return ERROR_FILE_NOT_FOUND;
    if (int err = RemoveContainer(dir, name); err != 0)
        return ErrnoToWin32(err);
    return 0;
}

bool KeyContainerExists(const std::string& name) {
    if (!ValidName(name))
        return false;
    struct stat st {};
    return ::stat(KeyContainerKeyPath(name).c_str(), &st) == 0;
}

std::vector<std::string> ListKeyContainers() {
    std::vector<std::pair<unsigned long long, std::string>> found;
    std::string dir = ContainersDir();
    if (dir.empty())
        return {};
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (!ValidName(name))
                continue;
            found.emplace_back(ReadNumber(dir + "/" + name + "/seq"), name);
        }
        ::closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(std::move(f.second));
    return names;
}

DWORD ReadKeyContainerPem(const std::string& name, std::string& keyPem) {
    keyPem.clear();
    if (!ValidName(name))
        return ERROR_INVALID_PARAMETER;
    // A container planted as a link, or another user's, holds no key of ours.
    if (!IsOwnFolder(StateRoot() + "/containers") ||
        !IsOwnFolder(StateRoot() + "/containers/" + name))
        return ::access((StateRoot() + "/containers/" + name).c_str(), F_OK) == 0
                   ? ERROR_ACCESS_DENIED
                   : ERROR_FILE_NOT_FOUND;
    std::vector<BYTE> bytes;
    if (int err = ReadFileBytes(KeyContainerKeyPath(name), bytes); err != 0)
        return ErrnoToWin32(err);
    keyPem.assign(bytes.begin(), bytes.end());
    return 0;
}

DWORD GetKeyContainerInfo(const std::string& name, KeyContainerInfo& info) {
    info = KeyContainerInfo{};
    std::string pem;
    if (DWORD err = ReadKeyContainerPem(name, pem); err != 0)
        return err;
    info.name = name;
    info.encrypted = pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos;
    ReadFileBytes(StateRoot() + "/containers/" + name + "/public.der", info.publicKeyInfo);
    return 0;
}

DWORD FindKeyContainerForCertificate(PCCERT_CONTEXT cert, std::string& name) {
    name.clear();
    if (cert == nullptr || cert->pCertInfo == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The key bits decide: the same key may come with its parameters encoded another way.
    const CRYPT_BIT_BLOB& wanted = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    for (const std::string& candidate : ListKeyContainers()) {
        std::vector<BYTE> spki;
        if (ReadFileBytes(StateRoot() + "/containers/" + candidate + "/public.der", spki) != 0)
            continue;
        size_t pos = 0, inner = 0;
        der::Element seq, alg, bits;
        if (!der::Read(spki.data(), spki.size(), pos, seq) || seq.tag != 0x30 ||
            !der::Read(seq.content, seq.length, inner, alg) ||
            !der::Read(seq.content, seq.length, inner, bits) || bits.tag != 0x03 || bits.length < 1)
            continue;
        if (bits.length - 1 == wanted.cbData &&
            (wanted.cbData == 0 ||
             std::memcmp(bits.content + 1, wanted.pbData, wanted.cbData) == 0)) {
            name = candidate;
            return 0;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD GetCertificateKeyContainer(PCCERT_CONTEXT cert, std::string& name) {
    name.clear();
    if (cert == nullptr)
        return ERROR_INVALID_PARAMETER;
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
        return ERROR_FILE_NOT_FOUND;
    std::vector<BYTE> buffer(size);
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
        return ERROR_FILE_NOT_FOUND;
    name = Utf16ToUtf8(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszContainerName);
    return 0;
}

DWORD LinkCertificateToKeyContainer(PCCERT_CONTEXT cert, const std::string& name) {
    if (cert == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (name.empty()) {
        return CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, nullptr)
                   ? 0
                   : GetLastError();
    }
    if (!KeyContainerExists(name))
        return ERROR_FILE_NOT_FOUND;
    std::wstring wide = Utf8ToUtf16(name);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wide.data();
    info.pwszProvName = const_cast<LPWSTR>(L"");
    return CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)
               ? 0
               : GetLastError();
}

}  // namespace kv::platform
