// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/state_root.h"

namespace {

// The loader's own text of this thread's last failed load, and the code it was reported as.
thread_local DWORD t_loaderCode = 0;
thread_local std::string t_loaderText;

std::atomic<HMODULE> g_cryptoLibrary{nullptr};
std::mutex g_cryptoLibraryLock;  // orders Hold and Release
int g_cryptoLibraryHolds = 0;

std::string LowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Modules whose functions this layer exports itself.
bool IsOwnModuleName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    std::string base = LowerAscii(slash == std::string::npos ? path : path.substr(slash + 1));
    return base == "cryptdlg.dll" || base == "cryptui.dll" || base == "winhttp.dll";
}

std::string OwnPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadLibraryW), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

HMODULE Load(const std::string& requested) {
    if (requested.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = IsOwnModuleName(requested) ? OwnPath() : requested;
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        t_loaderCode = 0;  // the kept text only ever describes the last load
        t_loaderText.clear();
        return reinterpret_cast<HMODULE>(handle);
    }
    const char* why = dlerror();
    struct stat st {};
    DWORD code = (path.find('/') != std::string::npos && ::stat(path.c_str(), &st) == 0 &&
                  S_ISREG(st.st_mode))
                     ? ERROR_BAD_EXE_FORMAT
                     : ERROR_MOD_NOT_FOUND;
    t_loaderCode = code;
    t_loaderText = why != nullptr ? why : "";
    SetLastError(code);
    return nullptr;
}

struct Message {
    DWORD code;
    const char* text;
};

// The system's texts of the codes the layer and the system report.
constexpr Message kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {38, "Reached the end of the file."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {158, "The segment is already unlocked."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {317,
     "The system cannot find message text for message number 0x%1 in the message file for "
     "%2."},
    {1010, "The configuration registry key is invalid."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1015, "The registry is corrupted."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1223, "The operation was canceled by the user."},
    {0x80092002, "An error occurred during encode or decode operation."},
    {0x80092004, "Cannot find object or property."},
    {0x80092005, "The object or property already exists."},
    {0x8009200F, "The store was closed while some of its contexts were still in use."},
    {0x80093102, "ASN1 unexpected end of data."},
    {0x80093103, "ASN1 corrupted data."},
    {0x8009310B, "ASN1 bad tag value met."},
};

const char* SystemText(DWORD code) {
    // HRESULTs of Windows codes (0x8007xxxx) read as the code itself.
    if ((code & 0xFFFF0000u) == 0x80070000u)
        code &= 0xFFFF;
    for (const Message& m : kMessages)
        if (m.code == code)
            return m.text;
    return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(kv::platform::Utf16ToUtf8(lpLibFileName));
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Load(lpLibFileName);
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (hModule == nullptr || lpProcName == nullptr) {
        SetLastError(hModule == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(reinterpret_cast<void*>(hModule), lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
    if (hLibModule == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dlclose(reinterpret_cast<void*>(hLibModule)) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD, LPSTR lpBuffer,
                     DWORD nSize, va_list*) {
    std::string text;
    if ((dwFlags & FORMAT_MESSAGE_FROM_STRING) != 0) {
        if (lpSource == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        text = static_cast<const char*>(lpSource);
    } else if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
        const char* found = SystemText(dwMessageId);
        if (found == nullptr) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
        text = found;
        if (dwMessageId == t_loaderCode && !t_loaderText.empty())
            text += " (" + t_loaderText + ")";
        if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0)
            text += "\r\n";
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD length = static_cast<DWORD>(text.size());
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        SIZE_T bytes = length + 1 > nSize ? length + 1 : nSize;
        char* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, bytes));
        if (block == nullptr)
            return 0;
        std::memcpy(block, text.c_str(), length + 1);
        *reinterpret_cast<LPSTR*>(lpBuffer) = block;
        return length;
    }
    if (nSize < length + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text.c_str(), length + 1);
    return length;
}

namespace kv::platform {

HMODULE CryptoLibrary() {
    return g_cryptoLibrary.load();
}

void HoldCryptoLibrary(HMODULE module) {
    std::lock_guard<std::mutex> guard(g_cryptoLibraryLock);
    ++g_cryptoLibraryHolds;
    g_cryptoLibrary.store(module);
}

void ReleaseCryptoLibrary() {
    std::lock_guard<std::mutex> guard(g_cryptoLibraryLock);
    HMODULE module = g_cryptoLibrary.load();
    if (g_cryptoLibraryHolds == 0 || module == nullptr)
        return;
    FreeLibrary(module);
    if (--g_cryptoLibraryHolds == 0)
        g_cryptoLibrary.store(nullptr);
}

}  // namespace kv::platform
