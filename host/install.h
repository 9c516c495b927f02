// SPDX-License-Identifier: GPL-3.0-or-later
// Registration of the host for the browsers ("--install"): one registry key per browser and
// registry view under HKEY_CURRENT_USER, each naming a manifest written beside the executable
// (or, for an installed program in a folder that is not the user's, in the user's state root),
// and, because browsers on Linux find hosts by manifest files, the same manifests linked where
// Chrome, Chromium and Firefox look for per-user hosts.
#pragma once

#include <string>

#include "platform/registry.h"

class CLog;

struct ExtensionIds {
    std::string chrome;
    std::string firefox;
};

namespace Main {
// The whole install procedure over the command line (one 8-bit text); false when the
// registration failed (its message box has been shown then).
bool ExecureInstall(const std::wstring& host, CLog* log, const std::string& commandLine);
}  // namespace Main

// The text after option up to the next "--" (every occurrence of option removed first);
// empty when the option is absent. Quotes and surrounding blanks are not removed here.
std::string ExtractOptionValue(const std::string& commandLine, const std::string& option);
ExtensionIds ParseExtensionIds(const std::string& commandLine);
// The ids of the extension this package ships (extension/manifest.json: the Chromium id from
// its "key", the Firefox id from browser_specific_settings).
inline constexpr char kShippedChromeId[] = "fidmhlpmjbdenecoinpkbiboodelambj";
inline constexpr char kShippedFirefoxId[] = "signing@kelvane.org";
// The ids to register: the shipped extension's when the command line names neither id.
ExtensionIds InstallExtensionIds(const std::string& commandLine);

// Registers both browsers; given only one browser's id, only that one.
bool InstallHost(const std::wstring& host, const ExtensionIds& ids);
// Removes this user's registration ("--uninstall"): the registry keys, the manifests they and
// ManifestFolder() name, and the browsers' links to those manifests (other links stay).
bool UninstallHost(const std::wstring& host);
// The folder the manifests go to: the executable's own when it belongs to the user, else
// NativeMessagingHosts/ under the state root (made when missing); empty when neither is there.
std::string ManifestFolder();
bool RegisterChromeHost(const std::wstring& host);
bool RegisterFirefoxHost(const std::wstring& host);
bool WriteChromeManifest(const std::string& host, const ExtensionIds& ids);
bool WriteFirefoxManifest(const std::string& host, const ExtensionIds& ids);
HKEY OpenOrCreateHostKey(const std::wstring& path);
void SetDefaultRegistryValue(HKEY key, const std::wstring& text);
void RequestElevation();
bool IsUserAdmin();
std::string GetModulePathA();

// The manifest text (UTF-8) for the executable at exePath (UTF-8): firefox picks the
// template with allowed_extensions. The path and the id stand as valid JSON strings.
std::string MakeManifest(bool firefox, const std::string& host, const std::string& exePath,
                         const std::string& id);
// Where the browsers of this user look for a host's manifest (under $HOME).
std::string ChromeManifestLink(const std::string& home, const std::string& host);
std::string ChromiumManifestLink(const std::string& home, const std::string& host);
std::string FirefoxManifestLink(const std::string& home, const std::string& host);
