// SPDX-License-Identifier: GPL-3.0-or-later
// The state root of the platform layer: $KELVANE_HOME, default ~/.local/share/kelvane. The
// registry, the certificate stores and the key containers live under it; it and every folder
// the layer makes in it are owner-only (0700), files 0600.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/last_error.h"  // ErrnoToWin32, which the stores use with their paths
#include "platform/win_types.h"

namespace kv::platform {

// The root path without a trailing '/', read from the environment on every call (tests switch
// it between cases). Empty when neither $KELVANE_HOME nor $HOME is set.
std::string StateRoot();
// Makes root/relative (and the root) owner-only when missing; answers the full path, or an
// empty text with errno set.
std::string EnsureStateDir(std::string_view relative);

// True when path is a folder of the effective user's own and not a symbolic link: state the
// layer keeps (keys among it) never goes where someone else decides.
bool IsOwnFolder(const std::string& path);

// Removes what killed writers left in dir: temporary files of WriteFileAtomic ("*.tmp.<pid>.<n>")
// and half-made or half-removed entries (".new-<name>-<pid>", ".old-<name>-<pid>") of processes
// that no longer run. Callers hold the folder's write lock.
void RemoveStaleEntries(const std::string& dir);
// Removes, relative to the open folder dirFd, the temporary files that writers which no longer
// run left in a folder of the user's (".<random>.tmp.<pid>.<n>"): regular files only, nothing
// else of the folder, and never through a link.
void RemoveStaleTemporaryFiles(int dirFd);
// Whether a resolved path is the state root or lies under it (as spelled, or as resolved).
bool IsUnderStateRoot(const std::string& path);
// Removes a file, or a folder with the files in it (one level, as the layer makes them).
void RemoveTree(const std::string& path);
// Whether the process with this id still runs (as far as this user can tell).
bool ProcessRuns(long pid);

// Writes a whole file atomically: a temporary file beside it, fsync, rename over the target,
// fsync of the folder. Answers 0 or the errno.
int WriteFileAtomic(const std::string& path, const void* data, size_t size);
// Reads a whole file; answers 0 or the errno.
int ReadFileBytes(const std::string& path, std::vector<BYTE>& data);
// The lines of a state file's bytes, split at '\n' without it; a last line needs no '\n'.
std::vector<std::string> TextLines(const std::vector<BYTE>& bytes);

// An advisory lock (flock) on a lock file, held for the object's lifetime; other processes and
// other threads of this one (each lock opens its own file description) wait for it.
class FileLock {
public:
    FileLock(const std::string& path, bool exclusive);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// UTF-16 code units (one per wchar_t) to UTF-8 and back; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const wchar_t* text, size_t count);
std::string Utf16ToUtf8(const wchar_t* text);
std::wstring Utf8ToUtf16(std::string_view text);

}  // namespace kv::platform
