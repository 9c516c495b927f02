// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/files.h"

#include <new>

#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/threads.h"

namespace {

// Gives a nonzero code even when the system reports none, so that a failure is never mistaken for
// the success value 0.
DWORD LastErrorOrOne() {
    DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : 1;
}

// Linux paths may be far longer than 260 characters; a cut path would name another file.
constexpr DWORD kModulePathRoom = 4096;

}  // namespace

// Querying the memory at this function's own address yields the allocation base of the module that
// holds it, so the path is that of the shared object when this code is linked into one. If the
// query fails, module stays NULL, which GetModuleFileNameW takes as the process's executable.
void MakeModuleFilePath(const wchar_t* name, const wchar_t* extension, CStringW& path) {
    MEMORY_BASIC_INFORMATION info{};
    HMODULE module = nullptr;
    if (VirtualQuery(reinterpret_cast<LPCVOID>(&MakeModuleFilePath), &info, sizeof info) != 0)
        module = static_cast<HMODULE>(info.AllocationBase);

    CStringW modulePath;
    wchar_t* buffer = modulePath.AllocBuffer(static_cast<int>(kModulePathRoom));
    DWORD length = GetModuleFileNameW(module, buffer, kModulePathRoom);
    if (length >= kModulePathRoom)
        length = 0;  // cut off: no usable path
    // The length is set before any Clear, so the string never counts unwritten buffer characters.
    modulePath.UpdateLength(static_cast<int>(length));
    if (length == 0)
        modulePath.Clear();

    int nameStart = 0;
    int dotIndex = 0;
    // nameStart is where the file name begins and dotIndex where the base name ends. For the test
    // binary foundation_tests, which has no dot, the base name runs to the end. If the path cannot
    // be split, an empty result is the only answer.
    if (!SplitFilePath(modulePath.GetString(), modulePath.GetLength(), &nameStart, &dotIndex)) {
        path.Clear();
        return;
    }
    CStringW folder = modulePath.Left(nameStart);
    CStringW baseName;
    if (name == nullptr || name[0] == L'\0') {
        baseName = modulePath.Substring(nameStart, dotIndex - nameStart);
        name = baseName.GetString();
    }
    // A NULL extension still keeps the dot: the name tool becomes folder + "tool.".
    path.Format(L"%s%s.%s", folder.GetString(), name, extension != nullptr ? extension : L"");
}

// Opens with write sharing so that a file another handle is writing to can still be read. The
// handle is closed whatever ReadWholeFileFrom answers.
DWORD ReadWholeFile(const wchar_t* path, BYTE** buffer, DWORD* size, DWORD maxSize) {
    *buffer = nullptr;
    *size = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrorOrOne();
    DWORD result = ReadWholeFileFrom(file, buffer, size, maxSize);
    CloseHandle(file);
    return result;
}

DWORD ReadWholeFileFrom(HANDLE file, BYTE** buffer, DWORD* size, DWORD maxSize, DWORD spare) {
    *buffer = nullptr;
    *size = 0;
    DWORD result = 0;
    LARGE_INTEGER fileSize{};
    // Decided on the opened handle: what the path named may have been swapped since.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        result = ERROR_ACCESS_DENIED;
    } else if (!GetFileSizeEx(file, &fileSize) || fileSize.HighPart != 0) {
        result = LastErrorOrOne();
    } else if (fileSize.LowPart > maxSize) {
        result = ERROR_FILE_TOO_LARGE;
    } else if (fileSize.LowPart != 0) {
        // The sum is formed in size_t so that a large file plus spare cannot wrap the way a DWORD
        // sum would, for example 0xFFFFFFFF + 1.
        BYTE* bytes = new (std::nothrow) BYTE[std::size_t{fileSize.LowPart} + spare];
        if (bytes == nullptr) {
            result = ERROR_OUTOFMEMORY;
        } else {
            *buffer = bytes;  // the caller's from now on
            DWORD read = 0;
            // size takes the count actually read, which may be less than the file size. On a
            // failed read, the buffer stays with the caller while the error is returned.
            if (ReadFile(file, bytes, fileSize.LowPart, &read, nullptr))
                *size = read;
            else
                result = LastErrorOrOne();
        }
    }
    return result;
}

// CREATE_ALWAYS truncates an existing file, so no tail of longer old content survives.
DWORD WriteWholeFile(const wchar_t* path, DWORD size, const BYTE* bytes) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return LastErrorOrOne();
    // Clears any stale code first, so that a short write with no reported error is answered 1
    // rather than an unrelated earlier error.
    SetLastError(ERROR_SUCCESS);
    DWORD written = 0;
    WriteFile(file, bytes, size, &written, nullptr);
    DWORD error = GetLastError();
    CloseHandle(file);
    // Success is judged by the written count rather than by WriteFile's return, so a zero-byte
    // write with NULL bytes succeeds.
    if (written == size)
        return 0;
    return error != ERROR_SUCCESS ? error : 1;
}
