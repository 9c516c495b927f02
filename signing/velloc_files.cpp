// SPDX-License-Identifier: GPL-3.0-or-later
// Local files for pages: the open-file dialog and a file's bytes as Base64.
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/files.h"
#include "foundation/hash_map.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/dialogs.h"
#include "platform/file_io.h"
#include "platform/state_root.h"
#include "signing/velloc_impl.h"

namespace {

constexpr DWORD kMaxFile = 261;
constexpr DWORD kFileSelectionFamily = 0x11820000;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// The name part of a default file name: a page may propose a name, never a folder, and never
// a hidden file (a key, a shell's start-up file).
std::wstring OfferedName(const wchar_t* defaultName) {
    if (defaultName == nullptr)
        return std::wstring();
    std::wstring name(defaultName);
    const size_t separator = name.find_last_of(L"/\\");
    if (separator != std::wstring::npos)
        name.erase(0, separator + 1);
    if (!name.empty() && name[0] == L'.')
        name.clear();
    return name;
}

// Whether the text reads back unchanged through the ANSI code page, as every path the page
// sends and every text of an answer does.
bool AnsiCarriesExactly(const wchar_t* text) {
    CStringA ansi(text);
    CStringW back(ansi.GetString());
    return std::wcscmp(back.GetString(), text) == 0;
}

}  // namespace

// The file is resolved once, as the user picked it: a link swapped in later is not followed.
void CVellocImpl::RememberPickedFile(const wchar_t* path) {
    std::string resolved = KvResolvePath(path);
    if (resolved.empty())
        return;
    for (SPickedFile& entry : m_pickedFiles) {
        if (entry.path == path) {
            entry.resolved = std::move(resolved);
            return;
        }
    }
    m_pickedFiles.push_back({path, std::move(resolved)});
}

const CVellocImpl::SPickedFile* CVellocImpl::FindPickedFile(const wchar_t* path) const {
    for (const SPickedFile& entry : m_pickedFiles)
        if (entry.path == path)
            return &entry;
    return nullptr;
}

HANDLE CVellocImpl::OpenPickedFile(const wchar_t* path, DWORD& code) const {
    code = 0;
    if (path == nullptr || *path == 0) {
        code = ERROR_PATH_NOT_FOUND;  // an empty path names no file
        return INVALID_HANDLE_VALUE;
    }
    const SPickedFile* picked = FindPickedFile(path);
    if (picked == nullptr || kv::platform::IsUnderStateRoot(picked->resolved)) {
        code = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = KvOpenResolvedFile(picked->resolved);
    if (file == INVALID_HANDLE_VALUE) {
        code = GetLastError();
        if (code == 0)
            code = 1;
    }
    return file;
}

DWORD CVellocImpl::ReadPickedFile(const wchar_t* path, BYTE** buffer, DWORD* size, DWORD maxSize,
                                  DWORD spare) {
    *buffer = nullptr;
    *size = 0;
    DWORD code = 0;
    HANDLE file = OpenPickedFile(path, code);
    if (file == INVALID_HANDLE_VALUE)
        return code;
    code = ReadWholeFileFrom(file, buffer, size, maxSize, spare);
    CloseHandle(file);
    return code;
}

bool CVellocImpl::IsPickedFileLargerThan(const wchar_t* path, long long bytes) {
    DWORD code = 0;
    HANDLE file = OpenPickedFile(path, code);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    const bool larger =
        GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) && size.QuadPart > bytes;
    CloseHandle(file);
    return larger;
}

DWORD CVellocImpl::PickedDestination(const wchar_t* path, std::string& folder, std::string& name,
                                     bool& replace) {
    folder.clear();
    name.clear();
    replace = false;
    if (path == nullptr || *path == 0)
        return ERROR_INVALID_PARAMETER;  // as the write of no name answered
    const std::wstring wanted(path);
    if (const SPickedFile* picked = FindPickedFile(path)) {
        replace = true;
        folder = FolderOf(picked->resolved);
        name = picked->resolved.substr(picked->resolved.find_last_of('/') + 1);
    } else {
        // A new file beside a picked one, named by the page in the picked folder's own words.
        const size_t slash = wanted.find_last_of(L'/');
        if (slash == std::wstring::npos)
            return ERROR_ACCESS_DENIED;
        const std::wstring wantedFolder = wanted.substr(0, slash);
        for (const SPickedFile& entry : m_pickedFiles) {
            const size_t entrySlash = entry.path.find_last_of(L'/');
            if (entrySlash == std::wstring::npos)
                continue;
            const std::string resolvedFolder = FolderOf(entry.resolved);
            if (wantedFolder == entry.path.substr(0, entrySlash) ||
                KvNativePath(wantedFolder.c_str()) == resolvedFolder) {
                folder = resolvedFolder;
                break;
            }
        }
        if (folder.empty())
            return ERROR_ACCESS_DENIED;
        name = KvNativePath(wanted.substr(slash + 1).c_str());
    }
    // Never a hidden file (a shell's start-up file among them), never the state.
    if (name.empty() || name[0] == '.' || name == ".." ||
        kv::platform::IsUnderStateRoot(folder == "/" ? "/" + name : folder + "/" + name))
        return ERROR_ACCESS_DENIED;
    return 0;
}

CResultObject* CVellocImpl::SelectFile(const wchar_t* strDefaultFileName,
                                       const wchar_t* strExtensions) {
    const char* source = "CVellocImpl::SelectFile";
    // No catch-all here: an exception (out of memory) goes on to the caller's guard, and the
    // result is not leaked on the way.
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();
    CStringA format(L"Отображение диалога выбора файла. файл по умолчанию %s маска расширений %s");
    CStringA ansiName(strDefaultFileName);
    CStringA ansiMask(strExtensions);
    LogText(
        kLogInfo, source,
        FormatStdString(format.GetString(), ansiName.GetString(), ansiMask.GetString()).c_str());

    std::wstring filter =
        strExtensions != nullptr && *strExtensions != 0 ? strExtensions : L"Все Файлы (*.*)|*.*|";
    // Each pattern's extension -> the zero-based index of its pair.
    CHashMap<CStringW, int> extensions;
    size_t partStart = 0;
    int bars = 0;
    for (size_t i = 0; i < filter.size(); ++i) {
        if (filter[i] != L'|')
            continue;
        filter[i] = 0;
        if (bars % 2 == 1) {
            size_t dot = std::wstring::npos;
            for (size_t j = i; j > partStart; --j) {
                if (filter[j - 1] == L'.') {
                    dot = j - 1;
                    break;
                }
            }
            CStringW extension;
            if (dot == std::wstring::npos) {
                extension.Assign(filter.data() + partStart, static_cast<int>(i - partStart));
            } else {
                extension.Assign(filter.data() + dot + 1, static_cast<int>(i - dot - 1));
            }
            if (!extension.IsEmpty())
                extensions.Set(extension.GetString(), bars / 2);
        }
        ++bars;
        partStart = i + 1;
    }
    filter.push_back(0);  // the list ends with an empty text

    OPENFILENAMEW settings{};
    settings.lStructSize = sizeof(OPENFILENAMEW);
    settings.lpstrFilter = filter.c_str();
    settings.nFilterIndex = 1;
    settings.nMaxFile = kMaxFile;
    settings.lpstrTitle = L"Выбор файла для загрузки";
    settings.Flags = OFN_ENABLESIZING | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;

    DWORD code = 0;
    std::unique_ptr<wchar_t[]> file(new (std::nothrow) wchar_t[kMaxFile]);
    if (file == nullptr) {
        code = 14;  // ERROR_OUTOFMEMORY
    } else {
        file[0] = 0;
        const std::wstring offered = OfferedName(strDefaultFileName);
        if (!offered.empty()) {
            size_t n = 0;
            for (; n < kMaxFile - 1 && n < offered.size(); ++n)
                file[n] = offered[n];
            file[n] = 0;
            CStringW extension = GetFileExtension(offered.c_str());
            auto* entry = extensions.FindEntry(extension.GetString(), nullptr, nullptr);
            if (entry != nullptr)
                settings.nFilterIndex = static_cast<DWORD>(entry->value) + 1;
        }
        settings.lpstrFile = file.get();
        // The folder of this session's last pick; before any, the dialog's own (the user's
        // documents).
        if (!m_lastPickedFolder.empty())
            settings.lpstrInitialDir = m_lastPickedFolder.c_str();
        if (GetOpenFileNameW(&settings)) {
            if (!AnsiCarriesExactly(file.get())) {
                // The page would get, and send back, a path that names another file.
                result->SetString(
                    "message",
                    L"SelectFile error: Ошибка выбора файла [Путь к файлу содержит символы, "
                    L"которых нет в кодовой странице windows-1251: выберите файл, путь к "
                    L"которому записан русскими или латинскими буквами]");
                return frame.Finish();
            }
            RememberPickedFile(file.get());
            const std::wstring picked(file.get());
            const size_t slash = picked.find_last_of(L'/');
            if (slash != std::wstring::npos)
                m_lastPickedFolder = picked.substr(0, slash == 0 ? 1 : slash);
            result->SetString("path", file.get());
            result->SetString("message", L"Файл выбран успешно");
            result->SetValue("success", "1");
        } else {
            DWORD extended = CommDlgExtendedError();
            code = extended != 0 ? (extended | kFileSelectionFamily) : 1223;
        }
    }
    if (code != 0)
        SetErrorMessage(code, result, L"SelectFile error: Ошибка выбора файла");
    return frame.Finish();
}

CResultObject* CVellocImpl::LoadFile(const wchar_t* strPathName) {
    COperationFrame frame(*this, "CVellocImpl::LoadFile");
    CResultObject* result = frame.Result();
    BYTE* raw = nullptr;
    DWORD size = 0;
    DWORD code = ReadPickedFile(strPathName, &raw, &size);
    std::unique_ptr<BYTE[]> bytes(raw);
    if (code != 0) {
        SetErrorMessage(code, result, L"LoadFile error: Ошибка загрузки файла");
        return frame.Release();
    }
    // The bytes are the value; their Base64 is made where the answer is written.
    result->SetBase64("data", size != 0 ? std::move(bytes) : nullptr, size, false);
    result->SetString("message", L"Загрузка файла выполнена успешно");
    result->SetValue("success", "1");
    return frame.Release();
}
