// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/update.h"

#include <string_view>

#include "platform/codepage.h"
#include "platform/folders.h"
#include "platform/last_error.h"
#include "platform/named_mutex.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "platform/wintrust.h"
#include "updater/channel.h"
#include "updater/proxy.h"
#include "updater/version.h"

namespace {

// IsUpdateAllowed checks these names in this order. Each appears in a plain and a "Global\\" form,
// and only an exact name blocks, so a mutex named "Global\\SorviaGCX" does not.
constexpr const wchar_t* kBlockingMutexes[] = {L"SorviaUpdGC", L"Global\\SorviaUpdGC", L"SorviaGC",
                                               L"Global\\SorviaGC"};
// msiexec's parameter text holds 259 characters.
constexpr int kMsiParametersMax = 259;

// The user's temporary folder with its trailing separator; empty when there is none that fits.
CStringW TempFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    // When the path fits, GetTempPathW returns its length without the terminator. When the buffer
    // is too small, it returns the size it would need. A result above MAX_PATH therefore means no
    // usable path, and callers stop on the empty answer.
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0 || n > MAX_PATH)
        return CStringW();
    return CStringW(buffer);
}

// Starts the file through the shell's "open" verb and does not wait for it. The process handle
// that SEE_MASK_NOCLOSEPROCESS hands back is closed at once, so the result only tells whether the
// start succeeded.
bool StartProgram(const wchar_t* file, const wchar_t* parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = file;
    info.lpParameters = parameters;
    info.nShow = SW_SHOW;
    BOOL started = ShellExecuteExW(&info);
    if (info.hProcess != nullptr)
        CloseHandle(info.hProcess);
    return started != FALSE;
}

// The downloaded installer's trust check: its detached signature, served beside it under the
// address plus ".p7s", must verify as made by a trusted publisher.
LONG CheckInstallerTrust(const std::string& installerUrl, const CStringW& target) {
    // The signature's address is the installer's 8-bit address plus ".p7s", and the file is saved
    // as the target's path plus ".p7s". The verification itself is given only the target's path.
    std::wstring signatureUrl = UrlFromBytes(installerUrl + ".p7s");
    CStringW signaturePath = target;
    signaturePath.Append(L".p7s", 4);
    DWORD code = 0;
    // A signature that cannot be downloaded is reported as TRUST_E_NOSIGNATURE, so DoUpdate
    // refuses the installer just as it does for a bad signature.
    if (!DownloadToFile(code, signatureUrl.c_str(), signaturePath))
        return TRUST_E_NOSIGNATURE;
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = target;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    return WinVerifyTrust(nullptr, WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
}

// Compares exactly count units with case folded and stops at the first difference. Callers pass 4
// for a three-letter extension so the terminator is compared too: "EXE" matches "exe", "exe1"
// fails at '1' against '\0', and "ex" fails at its third unit.
bool SameIgnoringCase(const wchar_t* a, const wchar_t* b, int count) {
    for (int i = 0; i < count; ++i)
        if (WideToUpper(a[i]) != WideToUpper(b[i]))
            return false;
    return true;
}

// The folder's own name without its extension.
CStringW OwnName(const wchar_t* folder) {
    CStringW path(folder);
    while (path.GetLength() > 1 && path.GetString()[path.GetLength() - 1] == L'/')
        path = path.Left(path.GetLength() - 1);
    int start = 0, dot = 0;
    // The name runs from the start of the last component up to the dot position that SplitFilePath
    // reports. A path it cannot split gives an empty name, which never equals "include".
    if (!SplitFilePath(path, -1, &start, &dot))
        return CStringW();
    return path.Substring(start, dot - start);
}

bool IsDotEntry(const wchar_t* name) {
    return (name[0] == L'.' && name[1] == L'\0') ||
           (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

}  // namespace

// Bytes become wide characters through the narrow CStringW constructor. Only the last component is
// checked, so "dl\\..\\x.exe" gives "x.exe", while "dl/x.exe?v=1" is refused for its '?'.
CStringW InstallerFileName(const std::string& urlPath) {
    CStringW path(urlPath.c_str(), static_cast<int>(urlPath.size()));
    CStringW name;
    ExtractFileNamePart(path, -1, name);
    if (name.IsEmpty() || std::wstring_view(name) == L"." || std::wstring_view(name) == L"..")
        return CStringW();
    for (const wchar_t* c = name; *c != L'\0'; ++c) {
        if (static_cast<unsigned>(*c) < 0x20 || *c == 0x7F ||
            std::wstring_view(L"/\\<>:\"|?*").find(*c) != std::wstring_view::npos)
            return CStringW();
    }
    return name;
}

DWORD CheckUpdate(const wchar_t* channelUrl, CStringW& message, std::string& installedVersion,
                  std::string& offeredVersion, std::string& installerUrl, CStringW& detail) {
    CStringW pluginPath;
    // The installed version is read before the channel is looked at, so a missing signing plug-in
    // gives code 1 even when the channel is empty.
    if (!ReadSigningPluginPath(pluginPath) || !GetFileVersionText(pluginPath, installedVersion)) {
        message = L"Ошибка при получении версии Sorvia";
        return kCheckNoSigningPlugin;
    }
    if (channelUrl == nullptr || channelUrl[0] == L'\0') {
        message = L"Канал обновления Sorvia не задан";
        return kCheckNoChannel;
    }
    std::string body;
    if (!QueryUpdateChannel(channelUrl, body)) {
        message = L"Ошибка опроса канала обновления Sorvia";
        return kCheckChannelQueryFailed;
    }
    if (!ParseChannelDocument(installerUrl, detail, body.data(), body.size(), offeredVersion)) {
        message = L"Ошибка содержимого канала обновления Sorvia";
        return kCheckChannelContentBad;
    }
    if (CompareVersions(installedVersion, offeredVersion) > 0)
        return kCheckUpdateWanted;
    message = L"Обновление не требуется";
    return kCheckUpToDate;
}

DWORD DoUpdate(bool& needUpdate, CStringW& message, const wchar_t* channelUrl) {
    needUpdate = false;
    std::string installed, offered, installerUrl;
    CStringW detail;
    // CheckUpdate's codes, 6 for up to date included, are returned unchanged. The blocking mutexes
    // are consulted only afterwards.
    DWORD code = CheckUpdate(channelUrl, message, installed, offered, installerUrl, detail);
    if (code != kCheckUpdateWanted)
        return code;
    if (!IsUpdateAllowed()) {
        message = L"Запущена версия Sorvia или инсталлятор.";
        return kUpdateBlocked;
    }
    int scheme = 0;
    long port = 0;
    std::string host, path;
    CStringW name;
    if (SplitUrl(installerUrl, scheme, port, host, &path) && !path.empty())
        name = InstallerFileName(path);
    if (name.IsEmpty()) {
        message = L"Ошибка в имени загружаемого файла обновлений.";
        return kUpdateBadFileName;
    }

    // The name is checked before any folder is made, so a refused name leaves nothing on disk.
    // Folder failures come back as system codes without a message.
    CStringW temp = TempFolder();
    if (temp.IsEmpty())
        return ERROR_PATH_NOT_FOUND;
    // The folder is the temporary folder plus kDownloadFolderName plus "/". It is made with the
    // temporary folder as root, so CreateDirTree creates nothing above it. A nonzero result from
    // making it private (the tests expect ERROR_ACCESS_DENIED for a link) stops the update.
    CStringW folder(L"%s%s/", temp.GetString(), kDownloadFolderName);
    if (DWORD made = CreateDirTree(folder, temp))
        return made;
    if (DWORD made = KvMakeFolderPrivate(folder))
        return made;
    CStringW target(L"%s%s", folder.GetString(), name.GetString());

    // On failure DoUpdate returns DownloadToFile's own code and formats it in decimal and in hex,
    // together with the address and the target path.
    if (!DownloadToFile(code, UrlFromBytes(installerUrl).c_str(), target)) {
        CStringW url(installerUrl.c_str(), static_cast<int>(installerUrl.size()));
        message.Format(L"Ошибка загрузки инсталлятора, код: %lu (0x%08X), URL: '%s', File: '%ls'",
                       code, code, url.GetString(), target.GetString());
        return code;
    }
    // The trust check runs before the type check, so an installer of unknown type is still
    // downloaded and verified before it is refused.
    if (LONG trust = CheckInstallerTrust(installerUrl, target)) {
        message.Format(L"Ошибка проверки подписи инсталлятора, код: 0x%08X",
                       static_cast<DWORD>(trust));
        return kUpdateNotTrusted;
    }
    CStringW extension;
    ExtractFileExtension(name, extension);
    bool started = false;
    // Case is ignored: exe and cab start directly, msi and msp go to msiexec.
    if (SameIgnoringCase(extension, L"exe", 4) || SameIgnoringCase(extension, L"cab", 4)) {
        started = StartInstaller(target);
    } else if (SameIgnoringCase(extension, L"msi", 4) || SameIgnoringCase(extension, L"msp", 4)) {
        started = StartMsiInstaller(target);
    } else {
        message = L"Неизвестный тип инсталлятора";
        return kUpdateUnknownInstaller;
    }
    if (!started) {
        message = L"Ошибка запуска инсталлятора";
        return kUpdateStartFailed;
    }
    return 0;
}

bool IsUpdateAllowed() {
    for (const wchar_t* name : kBlockingMutexes) {
        // Opening succeeds whenever some process has created a mutex of that name. The handle is
        // closed at once, since only its existence matters.
        if (HANDLE mutex = OpenMutexW(READ_CONTROL, TRUE, name)) {
            CloseHandle(mutex);
            return false;
        }
    }
    return true;
}

bool StartInstaller(const wchar_t* path) {
    return StartProgram(path, nullptr);
}

bool StartMsiInstaller(const wchar_t* path) {
    // A quote would end the quoted path early and hand msiexec arguments of its own.
    if (std::wstring_view(path).find(L'"') != std::wstring_view::npos)
        return false;
    // The quotes keep a path with spaces as one argument. "/i \"" and the closing quote add 5
    // characters, so paths of up to 254 characters pass. A 260-character path gives 265 and is
    // refused.
    CStringW parameters(L"/i \"%s\"", path);
    if (parameters.GetLength() > kMsiParametersMax)
        return false;
    return StartProgram(L"msiexec.exe", parameters);
}

DWORD CreateDirTree(const wchar_t* path, const wchar_t* root) {
    // An existing directory is success at once. An existing file falls through and fails later
    // with the error that CreateDirectoryW leaves.
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    const int length = static_cast<int>(std::wstring_view(path).size());
    const int rootLength = root != nullptr ? static_cast<int>(std::wstring_view(root).size()) : 0;
    // Only paths strictly longer than root and starting with it, case ignored, are created: the
    // parent first through recursion, then this level. Anything else, a null or empty root
    // included, returns the last error as it stands.
    if (rootLength > 0 && length > rootLength && SameIgnoringCase(path, root, rootLength)) {
        CStringW parent = GetDirectoryPart(path, -1);
        if (DWORD made = CreateDirTree(parent, root))
            return made;
        if (CreateDirectoryW(path, nullptr))
            return 0;
    }
    return GetLastError();
}

void CleanDownloadFolder() {
    CStringW temp = TempFolder();
    if (temp.IsEmpty())
        return;  // never a folder relative to wherever the browser runs
    CleanFolder(CStringW(L"%s%s", temp.GetString(), kDownloadFolderName));
}

void CleanFolder(const wchar_t* folder) {
    // Opened and emptied without following a link: a link planted at the folder's name or in
    // it must not lead the removal into another folder.
    KvRemoveFolderTree(
        folder, [](const wchar_t* name) { return std::wstring_view(OwnName(name)) == L"include"; });
}

bool IsFolderEmpty(const wchar_t* folder) {
    // A folder that cannot be listed, a missing one included, counts as empty. The loop below
    // stops at the first entry other than "." or "..".
    CStringW pattern(L"%s/%s", folder, L"*");
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(pattern, &entry);
    if (find == INVALID_HANDLE_VALUE)
        return true;
    bool empty = true;
    do {
        if (!IsDotEntry(entry.cFileName))
            empty = false;
    } while (empty && FindNextFileW(find, &entry));
    FindClose(find);
    return empty;
}
