// SPDX-License-Identifier: GPL-3.0-or-later
// Modules over dlopen, and the system's message texts.
//
// LoadLibraryW takes a path (UTF-16; '/' separators) or a bare file name searched like dlopen
// does. The dialog modules and WinHTTP the system loads by name ("CryptDlg.Dll", "cryptui.dll",
// "winhttp.dll", compared ignoring case) are this shared object itself, which exports their
// functions. On failure the last error is ERROR_MOD_NOT_FOUND (or ERROR_BAD_EXE_FORMAT for a file
// that is no module) and the loader's own text is kept for this thread: FormatMessageA of that code
// then carries it.
#pragma once

#include <cstdarg>

#include "platform/win_types.h"

#define ERROR_BAD_EXE_FORMAT 193L

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

extern "C" {

__attribute__((visibility("default"))) HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
__attribute__((visibility("default"))) HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// ERROR_PROC_NOT_FOUND when the module has no such export.
__attribute__((visibility("default"))) FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
__attribute__((visibility("default"))) BOOL FreeLibrary(HMODULE hLibModule);

// FORMAT_MESSAGE_FROM_SYSTEM with IGNORE_INSERTS: the English text of a system code ended by
// CR LF, as Windows gives it; with ALLOCATE_BUFFER lpBuffer is really an LPSTR* that receives
// a LocalAlloc block (release with LocalFree). Answers the characters written without the
// terminator, 0 with ERROR_MR_MID_NOT_FOUND (317) for an unknown code.
__attribute__((visibility("default"))) DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource,
                                                            DWORD dwMessageId, DWORD dwLanguageId,
                                                            LPSTR lpBuffer, DWORD nSize,
                                                            va_list* Arguments);

}  // extern "C"

#define ERROR_MR_MID_NOT_FOUND 317L

namespace kv::platform {

// The cryptographic library crypto.so that the signing core's binding (CCryptoDll) loaded, kept
// here so that every layer above reaches it without depending on the signing core. This layer is
// one shared object, so there is one handle per process, shared by every module that binds the
// library (the host or a plug-in, and a test program that links the core as well): null while no
// binding holds it.
HMODULE CryptoLibrary();
// Only the binding calls these. Hold: one more reference, the handle becomes module (replacing
// an earlier one). Release: FreeLibrary of the handle; the last reference clears it, so later
// lookups find no library instead of a dangling handle.
void HoldCryptoLibrary(HMODULE module);
void ReleaseCryptoLibrary();

// The library's export by name as a function of type Fn, or null when the library is not loaded
// or has no such export. Fetched at each call: nothing is cached.
template <class Fn>
Fn CryptoFunction(const char* name) {
    HMODULE module = CryptoLibrary();
    return module != nullptr ? reinterpret_cast<Fn>(GetProcAddress(module, name)) : nullptr;
}

}  // namespace kv::platform
