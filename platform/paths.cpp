// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/paths.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/last_error.h"

namespace {

// The conversion runs in two passes: the first call measures the wide length and the second fills
// the string. A count of 0 or less answers an empty string, which callers read as failure.
std::wstring FromUtf8(const std::string& text) {
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// A folder of the effective user's own, made owner-only when missing: refused (empty) when it
// is a link or someone else's.
std::string OwnFolder(const std::string& path) {
    // The mkdir result is ignored; the lstat below decides whether the folder can be used.
    mkdir(path.c_str(), 0700);  // it may exist already
    struct stat st {};
    // lstat sees a link as a link and not as its target, so a link is refused. An existing folder
    // with group or other bits set is tightened to 0700, and the folder is refused only when that
    // chmod fails.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0))
        return std::string();
    return path;
}

// Windows gives each user a temporary folder of their own; a shared /tmp would hand the
// first user's folders (the log's and the updater's among them) to everyone. A $TMPDIR that
// everyone may write to gets such a folder in it. Empty when that folder is a link or someone
// else's.
std::string TempFolder() {
    const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
    const char* dir = getenv("TMPDIR");
    std::string path;
    if (dir != nullptr && dir[0] != '\0') {
        path = dir;
        struct stat st {};
        // stat follows links for $TMPDIR itself. Only a world-writable $TMPDIR gets a private
        // subfolder (with 1777 and uid 1000, "kelvane-1000" inside it). Any other $TMPDIR,
        // including one that does not exist such as "/kv/none", is used as given.
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0) {
            while (path.size() > 1 && path.back() == '/')
                path.pop_back();
            // The root folder already ends in '/', so nothing is added there and the path never
            // starts "//".
            path = OwnFolder((path == "/" ? path : path + "/") + "kelvane-" + uid);
            if (path.empty())
                return path;
        }
    } else {
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        // $XDG_RUNTIME_DIR is used only when it is absolute; otherwise the fallback is a per-uid
        // folder in /tmp.
        path = OwnFolder(runtime != nullptr && runtime[0] == '/' ? std::string(runtime) + "/kelvane"
                                                                 : "/tmp/kelvane-" + uid);
        if (path.empty())
            return path;
    }
    // A single '/' is appended when missing: "/kv/none" becomes "/kv/none/", and "/x/y/" stays as
    // it is.
    if (path.back() != '/')
        path += '/';
    return path;
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    // readlink does not terminate the text, so the returned count sets the length. A failure (-1)
    // or an empty result answers an empty string.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    return std::string(buffer, static_cast<std::size_t>(n));
}

// A loaded object's name and the address it starts at; the address is compared against the handle
// being looked up.
struct Module {
    std::string name;  // empty for the executable
    std::uintptr_t base;
};

// The base is the lowest PT_LOAD address plus the load bias, rounded down to a page. For example,
// a bias of 0x7f0000000000 with a lowest p_vaddr of 0 gives 0x7f0000000000. Returning 0 keeps the
// iteration going.
int Collect(dl_phdr_info* info, size_t, void* data) {
    auto* modules = static_cast<std::vector<Module>*>(data);
    std::uintptr_t lowest = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
            lowest = info->dlpi_phdr[i].p_vaddr;
    }
    // An object with no loadable segment gets no entry.
    if (lowest == UINTPTR_MAX)
        return 0;
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    Module m;
    m.name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    m.base = (info->dlpi_addr + lowest) & ~(page - 1);
    modules->push_back(std::move(m));
    return 0;
}

std::string PathOf(const Module& m) {
    if (m.name.empty())
        return ExecutablePath();
    // An absolute name is used as it is. A relative name is resolved against the current folder,
    // and kept unchanged when that resolution fails.
    if (m.name[0] == '/')
        return m.name;
    char resolved[PATH_MAX];
    if (realpath(m.name.c_str(), resolved) != nullptr)
        return resolved;
    return m.name;
}

// Path of the module with this base address or loader handle; empty when there is none.
bool FindModulePath(HMODULE handle, std::string& path) {
    std::vector<Module> modules;
    dl_iterate_phdr(Collect, &modules);
    const auto wanted = reinterpret_cast<std::uintptr_t>(handle);
    for (const Module& m : modules) {
        if (m.base == wanted) {
            path = PathOf(m);
            return true;
        }
    }
    // Handles from the loader: ask it for each module's handle without loading anything.
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const Module& m = modules[i];
        if (i > 0 && m.name.empty())
            continue;  // the vDSO and other nameless objects
        void* h = dlopen(m.name.empty() ? nullptr : m.name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (h == nullptr)
            continue;
        const bool same = h == static_cast<void*>(handle);
        dlclose(h);
        if (same) {
            path = PathOf(m);
            return true;
        }
    }
    return false;
}

// Writes nothing when the text and its terminator do not fit. For "/kv/none/" (9 characters), a
// size of 4 answers 10, while a size of 16 writes 10 characters and answers 9.
template <typename CharT>
DWORD CopyOut(const std::basic_string<CharT>& text, DWORD size, CharT* buffer) {
    if (text.size() + 1 > size) {
        return static_cast<DWORD>(text.size() + 1);
    }
    for (std::size_t i = 0; i < text.size(); ++i)
        buffer[i] = text[i];
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer) {
    std::wstring path = FromUtf8(TempFolder());
    if (path.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // A null buffer is accepted only with a length of 0. The check comes after the path is found,
    // so a size query still reports the size it needs.
    if (lpBuffer == nullptr && nBufferLength > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return CopyOut(path, nBufferLength, lpBuffer);
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
    std::wstring wide = FromUtf8(TempFolder());
    if (wide.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // The wide path is converted into the ANSI code page, again measured first and filled second.
    // The answer counts code-page characters, not wide ones.
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string path(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), path.data(), n,
                            nullptr, nullptr);
    if (lpBuffer == nullptr && nBufferLength > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return CopyOut(path, nBufferLength, lpBuffer);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    if (hModule == nullptr)
        path = ExecutablePath();
    else if (!FindModulePath(hModule, path))
        path.clear();
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::wstring wide = FromUtf8(path);
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A path cut short keeps nSize - 1 characters plus a terminator and answers nSize. With nSize
    // 8, 7 characters are copied and the answer is 8.
    if (wide.size() + 1 > nSize) {
        for (DWORD i = 0; i + 1 < nSize; ++i)
            lpFilename[i] = wide[i];
        lpFilename[nSize - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    for (std::size_t i = 0; i < wide.size(); ++i)
        lpFilename[i] = wide[i];
    lpFilename[wide.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

SIZE_T VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength) {
    Dl_info info{};
    if (lpBuffer == nullptr || dwLength < sizeof(MEMORY_BASIC_INFORMATION) ||
        dladdr(lpAddress, &info) == 0 || info.dli_fbase == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The address is rounded down to its page: with 4096-byte pages, 0x7f0012345678 becomes
    // 0x7f0012345000.
    lpBuffer->BaseAddress =
        reinterpret_cast<PVOID>(reinterpret_cast<std::uintptr_t>(lpAddress) & ~(page - 1));
    lpBuffer->AllocationBase = info.dli_fbase;
    // Protections are reported as 0, and the region is always exactly one page.
    lpBuffer->AllocationProtect = 0;
    lpBuffer->RegionSize = page;
    lpBuffer->State = MEM_COMMIT;
    lpBuffer->Protect = 0;
    lpBuffer->Type = MEM_IMAGE;
    return sizeof(MEMORY_BASIC_INFORMATION);
}
