// SPDX-License-Identifier: GPL-3.0-or-later
// The update procedure: whether an update is wanted, and the download, check and start of the
// offered installer; the updater's download folder.
#pragma once

#include <string>

#include "foundation/strings.h"
#include "platform/win_types.h"

// Codes of CheckUpdate.
enum : DWORD {
    kCheckUpdateWanted = 0,
    kCheckNoSigningPlugin = 1,
    kCheckNoChannel = 3,
    kCheckChannelQueryFailed = 4,
    kCheckChannelContentBad = 5,
    kCheckUpToDate = 6,
};

// Codes of DoUpdate beyond those of CheckUpdate and the download.
enum : DWORD {
    kUpdateBlocked = 0x11300001,
    kUpdateBadFileName = 0x11300002,
    kUpdateUnknownInstaller = 0x11300003,
    kUpdateNotTrusted = 0x11300004,
    kUpdateStartFailed = 0x11300005,
};

inline constexpr const wchar_t* kDownloadFolderName = L"dunvardata";

DWORD CheckUpdate(const wchar_t* channelUrl, CStringW& message, std::string& installedVersion,
                  std::string& offeredVersion, std::string& installerUrl, CStringW& detail);
DWORD DoUpdate(bool& needUpdate, CStringW& message, const wchar_t* channelUrl);

// True when no other component of the product holds one of the blocking mutexes.
bool IsUpdateAllowed();
// True when the installer (or msiexec for it) was started.
bool StartInstaller(const wchar_t* path);
bool StartMsiInstaller(const wchar_t* path);

// 0 when the folder exists afterwards; folders below root are made as needed.
DWORD CreateDirTree(const wchar_t* path, const wchar_t* root);
void CleanDownloadFolder();
// Deletes the folder's files and emptied sub-folders (a folder named "include" stays with its
// content) and the folder itself once empty. Links are removed, never followed.
void CleanFolder(const wchar_t* folder);
bool IsFolderEmpty(const wchar_t* folder);

// The installer's file name from the path part of its address: its last component, refused
// (empty answer) when it is empty, "." or "..", or holds a character Windows forbids in file
// names.
CStringW InstallerFileName(const std::string& urlPath);
