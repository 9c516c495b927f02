// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/install.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "host/host_log.h"
#include "host/host_text.h"
#include "platform/codepage.h"
#include "platform/dialogs.h"
#include "platform/state_root.h"

namespace {

// Registers and unregisters the host as a native-messaging host for Chrome, Chromium and Firefox,
// through Win32-style registry calls and POSIX file calls. InstallHost picks the browsers from the
// extension ids. For each one it writes a registry value under HKEY_CURRENT_USER naming the
// manifest path, writes the manifest JSON atomically, and symlinks it into the per-user folder of
// each browser found. ManifestFolder chooses where manifests live: the executable's folder when
// the current user owns it, otherwise the state root's NativeMessagingHosts folder. UninstallHost
// collects the manifest paths this program would write and those the registry names, then removes
// matching links, files, keys and the empty folder. Progress and errors go to stdout one line at a
// time.
const char kSource[] = "Main::ExecureInstall";
const wchar_t kChromeKey[] = L"Software\\Google\\Chrome\\NativeMessagingHosts\\";
// Each registration writes the same value under both the plain key and its Wow6432Node twin, and
// uninstalling deletes both.
const wchar_t kChromeWowKey[] = L"Software\\Wow6432Node\\Google\\Chrome\\NativeMessagingHosts\\";
const wchar_t kFirefoxKey[] = L"Software\\Mozilla\\NativeMessagingHosts\\";
const wchar_t kFirefoxWowKey[] = L"Software\\Wow6432Node\\Mozilla\\NativeMessagingHosts\\";
const UINT kBoxFlags = MB_TOPMOST | MB_SYSTEMMODAL | MB_ICONERROR;

// Uses two calls: the first, with no buffer, measures the UTF-8 length, and the second fills a
// string of exactly that size. An empty input or a failed measure gives "".
std::string WideToUtf8(const std::wstring& text) {
    if (text.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Same two-call pattern as WideToUtf8: measure the wide length, then fill. An empty input or a
// failed measure gives "".
std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Goes through UTF-8 because Utf8ToAnsi only takes UTF-8. Characters outside the code page become
// its default character, and an empty text gives "".
std::string WideToAnsi(const std::wstring& text) {
    return Utf8ToAnsi(WideToUtf8(text).data(), WideToUtf8(text).size());
}

// The running executable as the file system names it (bytes, UTF-8 on this system).
std::string ExecutablePath() {
    // readlink neither NUL-terminates nor reports truncation. A result that fills the whole buffer
    // may be cut, so the buffer doubles and the call repeats. Example: a 4097-byte buffer that
    // comes back full is retried with 8194 bytes. A readlink failure gives "".
    std::vector<char> buffer(PATH_MAX + 1);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) < buffer.size())
            return std::string(buffer.data(), size_t(n));
        buffer.resize(buffer.size() * 2);
    }
}

// Everything before the last slash: "/usr/bin/host" gives "/usr/bin". A path without a slash, or a
// failed lookup, gives "", and so does "/host".
std::string ExecutableDir() {
    std::string path = ExecutablePath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True only for an existing path owned by the effective user. An empty path is false without
// calling stat.
bool IsUsersFolder(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && stat(dir.c_str(), &st) == 0 && st.st_uid == geteuid();
}

// A JSON string's contents: the manifest template supplies the quotation marks.
std::string JsonStringContents(const std::string& text) {
    // Backslashes are doubled before quotes are escaped. In the other order, the backslash added
    // before each quote would be doubled again: a"b would become a\\"b instead of a\"b.
    std::string out = ReplaceAllText(text, "\\", "\\\\");
    out = ReplaceAllText(out, "\"", "\\\"");
    std::string escaped;
    for (char c : out) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(c));
            escaped += buf;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Flushed after every line, so each message is out before the next step runs.
void PrintLine(const std::string& utf8) {
    std::fputs(utf8.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Written whole or not at all: a registration killed half-way must not leave an empty manifest
// behind the browsers' links (a temporary file beside it, fsync, rename).
bool WriteFileBytes(const std::string& path, const std::string& bytes) {
    return kv::platform::WriteFileAtomic(path, bytes.data(), bytes.size()) == 0;
}

// Creates each slash-ended prefix and then the whole path with mode 0755, and an existing entry is
// accepted. Starting at 1 keeps a leading '/' from producing an empty prefix. Example: "/a/b"
// makes "/a", then "/a/b".
bool MakeDirs(const std::string& path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    }
    return true;
}

// Prefers a non-empty HOME and falls back to the password entry of the real user. Gives "" when
// neither exists, and callers then skip the browser links.
std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return home;
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

// Links the manifest beside the executable into a browser's per-user host folder, replacing
// what stands there. A failure is reported and does not stop the procedure.
void LinkManifest(const std::string& manifest, const std::string& link) {
    // Whatever stands at the link is unlinked first; a missing entry makes that call fail
    // harmlessly. The errno printed comes from the last call that failed.
    size_t slash = link.rfind('/');
    bool ok = slash != std::string::npos && MakeDirs(link.substr(0, slash));
    if (ok) {
        unlink(link.c_str());
        ok = symlink(manifest.c_str(), link.c_str()) == 0;
    }
    if (!ok)
        PrintLine("Error: " + std::to_string(errno) + " Could not create " + link);
    else
        PrintLine("Linked " + link);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits PATH on ':' and skips empty entries rather than treating them as the current folder. The
// loop runs while at <= size so the last entry is checked, and at = end + 1 then moves past the
// end. Example: "/usr/bin::/bin" checks /usr/bin and /bin. An unset PATH gives false.
bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// A browser is there for this user when its program is on the PATH or it has made its folder
// in the home (a browser of a folder of its own, a Flatpak).
struct BrowserPresence {
    // Shown in the "Skipped" message.
    const char* name;
    // Program names looked up on PATH with execute access.
    std::vector<const char*> programs;
    // Folders relative to the home; each starts with '/' because it is appended directly to the
    // home path.
    std::vector<const char*> folders;
};

const BrowserPresence kChrome{"Google Chrome",
                              {"google-chrome", "google-chrome-stable", "google-chrome-beta"},
                              {"/.config/google-chrome"}};
const BrowserPresence kChromium{
    "Chromium", {"chromium", "chromium-browser"}, {"/.config/chromium"}};
const BrowserPresence kFirefox{"Firefox",
                               {"firefox", "firefox-esr"},
                               {"/.mozilla", "/.var/app/org.mozilla.firefox", "/snap/firefox"}};

// Folders are checked before the PATH search, and the first hit answers true.
bool IsPresent(const BrowserPresence& browser, const std::string& home) {
    for (const char* folder : browser.folders)
        if (IsFolder(home + folder))
            return true;
    for (const char* program : browser.programs)
        if (OnPath(program))
            return true;
    return false;
}

// Only a browser that is there gets a link: a folder made for one that is not would only
// mislead the next tool that looks for it.
void LinkForBrowser(const BrowserPresence& browser, const std::string& home,
                    const std::string& manifest, const std::string& link) {
    if (IsPresent(browser, home))
        LinkManifest(manifest, link);
    else
        PrintLine("Skipped " + link + ": " + browser.name + " is not installed");
}

// Returns true once the manifest is written, even when a link fails. Link failures are only
// printed.
bool WriteManifest(bool firefox, const std::string& host, const std::string& id) {
    // No folder (no usable state root) must not become the file system's root.
    const std::string folder = ManifestFolder();
    // Example: folder "/home/u/bin" and host "ru.x" for Chrome give
    // "/home/u/bin/ru.x.chrome.json". The suffix matches the ending RegisterChromeHost puts in the
    // registry value.
    std::string path = folder + "/" + host + (firefox ? ".firefox.json" : ".chrome.json");
    if (folder.empty() || folder.front() != '/') {
        PrintLine("Error: " + std::to_string(errno) + " Could not make the folder " +
                  kv::platform::StateRoot() + "/NativeMessagingHosts");
        RequestElevation();
        return false;
    }
    // The manifest records ExecutablePath as the program the browser starts.
    if (!WriteFileBytes(path, MakeManifest(firefox, host, ExecutablePath(), id))) {
        PrintLine("Error: " + std::to_string(errno) + " Could not write " + path + " in " + folder);
        RequestElevation();
        return false;
    }
    PrintLine("Wrote " + path);
    std::string home = HomeDir();
    if (!home.empty()) {
        // Firefox gets one link; the Chrome manifest is linked for both Chrome and Chromium.
        if (firefox) {
            LinkForBrowser(kFirefox, home, path, FirefoxManifestLink(home, host));
        } else {
            LinkForBrowser(kChrome, home, path, ChromeManifestLink(home, host));
            LinkForBrowser(kChromium, home, path, ChromiumManifestLink(home, host));
        }
    }
    return true;
}

// The value is the manifest path, recomputed through ManifestFolder, which may create the state
// folder. It fails at the first key that cannot be opened or created. A failed value write is
// printed but still counts as success.
bool RegisterHost(const std::wstring& host, const wchar_t* key, const wchar_t* wowKey,
                  const wchar_t* ending) {
    std::wstring value = Utf8ToWide(ManifestFolder()) + L"/" + host + ending;
    HKEY opened = OpenOrCreateHostKey(std::wstring(key) + host);
    if (opened == nullptr)
        return false;
    SetDefaultRegistryValue(opened, value);
    RegCloseKey(opened);
    opened = OpenOrCreateHostKey(std::wstring(wowKey) + host);
    if (opened == nullptr)
        return false;
    SetDefaultRegistryValue(opened, value);
    RegCloseKey(opened);
    return true;
}

// Elevation ("runas") does not exist on this platform: the request fails like a refused
// start that was not cancelled by the user.
bool StartElevated(const std::wstring& /*path*/, const std::wstring& /*arguments*/) {
    // Setting ENOSYS rather than ECANCELED makes RequestElevation show the failed-request message,
    // not the refused one.
    errno = ENOSYS;
    return false;
}

}  // namespace

// Takes the text from the first occurrence of option to the end, removes every occurrence of
// option, then cuts at the next "--". Example: "--chromeid=abc --log" gives "abc ", and
// ParseExtensionIds trims the trailing blank.
std::string ExtractOptionValue(const std::string& commandLine, const std::string& option) {
    size_t at = commandLine.find(option);
    if (at == std::string::npos)
        return {};
    std::string rest = ReplaceAllText(commandLine.substr(at), option, "");
    size_t dashes = rest.find("--");
    return dashes == std::string::npos ? rest : rest.substr(0, dashes);
}

ExtensionIds ParseExtensionIds(const std::string& commandLine) {
    ExtensionIds ids;
    ids.firefox = ExtractOptionValue(commandLine, "--firefoxid=");
    ids.chrome = ExtractOptionValue(commandLine, "--chromeid=");
    const std::string blanks = " \r\n\t";
    // Quotes are removed anywhere in the value before blanks are trimmed, so "\"abc\" " gives abc.
    ids.chrome = TrimText(ReplaceAllText(ids.chrome, "\"", ""), blanks);
    ids.firefox = TrimText(ReplaceAllText(ids.firefox, "\"", ""), blanks);
    return ids;
}

ExtensionIds InstallExtensionIds(const std::string& commandLine) {
    // With neither option, both shipped ids are used. When either option is present, only parsed
    // values count, so an option with an empty value gives an empty id.
    if (commandLine.find("--chromeid=") == std::string::npos &&
        commandLine.find("--firefoxid=") == std::string::npos)
        return {kShippedChromeId, kShippedFirefoxId};
    return ParseExtensionIds(commandLine);
}

bool Main::ExecureInstall(const std::wstring& host, CLog* log, const std::string& commandLine) {
    // "--log" anywhere in the line enables tracing, and the log is started before its first write.
    if (commandLine.find("--log") != std::string::npos) {
        log->m_trace = 1;
        log->Start();
    }
    // The log takes 8-bit text, so the UTF-8 literal is converted to the ANSI code page first.
    log->Write(kLogInfo, kSource, AnsiFromUtf8Literal("Запуск процедуры обновления").c_str());
    log->Write(kLogInfo, kSource, commandLine.c_str());
    return InstallHost(host, InstallExtensionIds(commandLine));
}

bool InstallHost(const std::wstring& host, const ExtensionIds& ids) {
    // The ANSI form of the host names the manifest files and fills the manifest's name field.
    std::string ansiHost = WideToAnsi(host);
    // Given one browser's id only, the other browser's registration stays as it is: rewriting
    // it with an empty id would break an extension that works.
    const bool chrome = !ids.chrome.empty() || ids.firefox.empty();
    const bool firefox = !ids.firefox.empty() || ids.chrome.empty();
    if (!chrome)
        PrintLine("No --chromeid: the Chrome registration is left as it is");
    if (!firefox)
        PrintLine("No --firefoxid: the Firefox registration is left as it is");
    // For each browser, the registry is written before the manifest. With && short-circuiting, a
    // Chrome failure leaves Firefox untouched. Example: only a Chrome id given, so chrome is true
    // and firefox false, and only Chrome is registered.
    return (!chrome || (RegisterChromeHost(host) && WriteChromeManifest(ansiHost, ids))) &&
           (!firefox || (RegisterFirefoxHost(host) && WriteFirefoxManifest(ansiHost, ids)));
}

namespace {

// The manifest a registry key of ours names, when it is one of ours by its name.
std::string RegisteredManifest(const std::wstring& path, const std::string& fileName) {
    // Reads the default value of a current-user key into 1024 wide characters. A longer value
    // fails the query and gives "".
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::wstring value(1024, L'\0');
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, nullptr, nullptr, &type,
                                      reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return {};
    // The size returned is in bytes, so it is divided by the unit size. Trailing terminators are
    // then dropped before conversion.
    value.resize(size / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0')
        value.pop_back();
    std::string manifest = WideToUtf8(value);
    size_t slash = manifest.rfind('/');
    // Only an absolute path whose last component is exactly the expected file name is accepted, so
    // a value naming some other file is never removed.
    if (manifest.empty() || manifest.front() != '/' || slash == std::string::npos ||
        manifest.substr(slash + 1) != fileName)
        return {};
    return manifest;
}

// A browser's link goes when it leads to one of our manifests; anything else there is the
// user's own.
bool RemoveLink(const std::string& link, const std::vector<std::string>& manifests) {
    // A readlink failure, whether no entry or not a symlink, means nothing of ours is there and
    // counts as success. The target is compared byte for byte, so a relative or differently
    // spelled target is kept.
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = readlink(link.c_str(), target.data(), target.size() - 1);
    if (n < 0)
        return true;
    std::string to(target.data(), size_t(n));
    bool ours = false;
    for (const std::string& manifest : manifests)
        ours = ours || to == manifest;
    if (!ours) {
        PrintLine("Kept " + link + ": it leads to " + to);
        return true;
    }
    if (unlink(link.c_str()) != 0) {
        PrintLine("Error: " + std::to_string(errno) + " Could not remove " + link);
        return false;
    }
    PrintLine("Removed " + link);
    return true;
}

// A file that is already gone counts as removed, with no message.
bool RemoveFile(const std::string& path) {
    if (unlink(path.c_str()) == 0) {
        PrintLine("Removed " + path);
        return true;
    }
    if (errno == ENOENT)
        return true;
    PrintLine("Error: " + std::to_string(errno) + " Could not remove " + path);
    return false;
}

// Deletes the key together with its subkeys; a missing key counts as success.
bool RemoveKey(const std::wstring& path) {
    LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    if (status == ERROR_FILE_NOT_FOUND)
        return true;
    if (status != ERROR_SUCCESS) {
        PrintLine("Error: " + std::to_string(status) + " Could not remove registry key " +
                  WideToUtf8(path));
        return false;
    }
    PrintLine("Removed registry key " + WideToUtf8(path));
    return true;
}

}  // namespace

// Every step runs even after one fails, because each result is combined as step() && ok. Within
// each browser, the order is links, then manifests, then both keys.
bool UninstallHost(const std::wstring& host) {
    const std::string name = WideToUtf8(host);
    struct Browser {
        std::wstring key;
        std::wstring wowKey;
        std::string fileName;
        std::vector<std::string> links;
    };
    const std::string home = HomeDir();
    std::vector<Browser> browsers = {
        {kChromeKey + host,
         kChromeWowKey + host,
         name + ".chrome.json",
         {ChromeManifestLink(home, name), ChromiumManifestLink(home, name)}},
        {kFirefoxKey + host,
         kFirefoxWowKey + host,
         name + ".firefox.json",
         {FirefoxManifestLink(home, name)}},
    };
    // What this program would write (without making its folder), and what the registry says
    // an earlier run wrote.
    std::string folder = ExecutableDir();
    // This mirrors ManifestFolder, but the state root path is only built, not created, so
    // uninstalling makes no folder.
    if (!IsUsersFolder(folder)) {
        const std::string root = kv::platform::StateRoot();
        folder = root.empty() ? std::string() : root + "/NativeMessagingHosts";
    }
    bool ok = true;
    for (const Browser& b : browsers) {
        std::vector<std::string> manifests;
        // A relative or empty folder contributes no path, so no file outside an absolute folder is
        // removed.
        if (!folder.empty() && folder.front() == '/')
            manifests.push_back(folder + "/" + b.fileName);
        for (const std::wstring& key : {b.key, b.wowKey}) {
            std::string registered = RegisteredManifest(key, b.fileName);
            if (!registered.empty() &&
                std::find(manifests.begin(), manifests.end(), registered) == manifests.end())
                manifests.push_back(registered);
        }
        if (!home.empty())
            for (const std::string& link : b.links)
                ok = RemoveLink(link, manifests) && ok;
        for (const std::string& manifest : manifests)
            ok = RemoveFile(manifest) && ok;
        ok = RemoveKey(b.key) && ok;
        ok = RemoveKey(b.wowKey) && ok;
    }
    // The state root's manifest folder goes when nothing else is in it.
    const std::string root = kv::platform::StateRoot();
    // rmdir fails silently while the folder still holds anything or is absent.
    if (!root.empty())
        rmdir((root + "/NativeMessagingHosts").c_str());
    if (!ok)
        PrintLine("The registration was not removed completely");
    return ok;
}

std::string ManifestFolder() {
    // An installed program's folder belongs to the system, not to the user who registers it:
    // that user's manifests are the user's own state, and removing the package leaves them.
    std::string dir = ExecutableDir();
    // A folder not owned by the effective user, or an unknown executable path, falls through to
    // the state root.
    if (IsUsersFolder(dir))
        return dir;
    return kv::platform::EnsureStateDir("NativeMessagingHosts");
}

// The ending must match WriteManifest's file name, so the registry value names the file that is
// written.
bool RegisterChromeHost(const std::wstring& host) {
    return RegisterHost(host, kChromeKey, kChromeWowKey, L".chrome.json");
}

bool RegisterFirefoxHost(const std::wstring& host) {
    return RegisterHost(host, kFirefoxKey, kFirefoxWowKey, L".firefox.json");
}

bool WriteChromeManifest(const std::string& host, const ExtensionIds& ids) {
    return WriteManifest(false, host, ids.chrome);
}

bool WriteFirefoxManifest(const std::string& host, const ExtensionIds& ids) {
    return WriteManifest(true, host, ids.firefox);
}

// Only a missing key is created; any other open error is printed and gives nullptr. The caller
// closes the key it receives.
HKEY OpenOrCreateHostKey(const std::wstring& path) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
        PrintLine("Creating registry key: " + WideToUtf8(path));
        status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    }
    if (status != ERROR_SUCCESS) {
        PrintLine("Error: " + std::to_string(status) + " Could not find or create " +
                  WideToUtf8(path));
        return nullptr;
    }
    return key;
}

void SetDefaultRegistryValue(HKEY key, const std::wstring& text) {
    // The whole text, its terminator not counted (two bytes a character where wchar_t has
    // two bytes).
    LSTATUS status =
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() * sizeof(wchar_t)));
    // The failure is printed, not returned.
    if (status != ERROR_SUCCESS)
        PrintLine("Error: " + std::to_string(status) + " Could not set registry value: ");
}

// A root user only gets a message, since no further elevation exists. Otherwise StartElevated is
// tried with the program's own path. Here it always fails with ENOSYS, which leads to the last
// message.
void RequestElevation() {
    if (IsUserAdmin()) {
        MessageBoxW(nullptr,
                    L"Ошибка при создании файла Manifest. Расширение браузера Chrome не будет "
                    L"работать",
                    L"Install", kBoxFlags);
        return;
    }
    std::wstring path = Utf8ToWide(ExecutablePath());
    if (path.empty())
        return;
    if (StartElevated(path, L""))
        return;
    if (errno == ECANCELED) {
        MessageBoxW(nullptr,
                    L"Запрос на повышение прав отклонен. Расширение браузера Chrome не будет "
                    L"работать",
                    L"Install", kBoxFlags);
    } else {
        MessageBoxW(nullptr,
                    L"Ошибка при запросе на повышение прав. Расширение браузера Chrome не будет "
                    L"работать",
                    L"Install", kBoxFlags);
    }
}

// Root is effective user id 0.
bool IsUserAdmin() {
    return geteuid() == 0;
}

std::string GetModulePathA() {
    return ExecutablePath();
}

// The result is the full manifest text written by WriteManifest, in UTF-8.
std::string MakeManifest(bool firefox, const std::string& host, const std::string& exePath,
                         const std::string& id) {
    // The template is filled in the ANSI code page and converted to UTF-8; the path is put in
    // afterwards as UTF-8, so a path outside the code page still names the right file.
    const char* chrome =
        "{\n\t\"name\": \"%s\",\n\t\"description\": \"Crypto functions host\",\n\t\"path\": "
        "\"%s\",\n\t\"type\": \"stdio\",\n\t\"allowed_origins\": [\n\t\t\"chrome-extension://%s/"
        "\"\n\t]\n}";
    const char* mozilla =
        "{\n\t\"name\": \"%s\",\n\t\"description\": \"Crypto functions host\",\n\t\"path\": "
        "\"%s\",\n\t\"type\": \"stdio\",\n\t\"allowed_extensions\": [\n\t\t\"%s\"\n\t]\n}";
    // JsonStringContents escapes every byte below 0x20, so no escaped host, id or path can contain
    // this marker; only the placeholder is replaced. Example: exePath "/opt/x/host" ends up as
    // "path": "/opt/x/host".
    const std::string marker = "\x01PATH\x01";
    std::string text = FormatStdString(firefox ? mozilla : chrome, JsonStringContents(host).c_str(),
                                       marker.c_str(), JsonStringContents(id).c_str());
    return ReplaceAllText(AnsiToUtf8(text), marker, JsonStringContents(exePath));
}

// The link is named host + ".json" while the file it leads to is host + ".chrome.json"; Chromium's
// link leads to the same file.
std::string ChromeManifestLink(const std::string& home, const std::string& host) {
    return home + "/.config/google-chrome/NativeMessagingHosts/" + host + ".json";
}

std::string ChromiumManifestLink(const std::string& home, const std::string& host) {
    return home + "/.config/chromium/NativeMessagingHosts/" + host + ".json";
}

// Firefox's link leads to the host + ".firefox.json" manifest.
std::string FirefoxManifestLink(const std::string& home, const std::string& host) {
    return home + "/.mozilla/native-messaging-hosts/" + host + ".json";
}
