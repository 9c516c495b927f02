// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dialogs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/char_codes.h"
#include "platform/crypt_decode.h"
#include "platform/state_root.h"

// The process environment, passed unchanged to every zenity child.
extern char** environ;

namespace {

using kv::platform::Utf16ToUtf8;
using kv::platform::Utf8ToUtf16;

// Holds this thread's result of the last GetOpenFileNameW. It is reset at each call and left at 0
// on cancel; CommDlgExtendedError reads it.
thread_local DWORD t_commDlgError = 0;

// HOME is used only when it is an absolute path; otherwise the result is empty and callers build
// no paths from it.
std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    return home != nullptr && *home == '/' ? home : std::string();
}

// Returns false for an empty or missing path. Because stat follows symbolic links, a link to a
// folder counts as a folder.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XDG_DOCUMENTS_DIR as user-dirs.dirs gives it ("$HOME/Documents" or an absolute path), when it
// names a folder; else the home folder.
std::string DocumentsFolder() {
    const std::string home = HomeFolder();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // The configuration folder is XDG_CONFIG_HOME when absolute, else $HOME/.config, else none, in
    // which case the file is not read at all.
    std::string file = config != nullptr && *config == '/' ? std::string(config)
                       : home.empty()                      ? std::string()
                                                           : home + "/.config";
    if (!file.empty()) {
        file += "/user-dirs.dirs";
        // The "e" mode opens the file close-on-exec.
        if (FILE* in = std::fopen(file.c_str(), "re")) {
            char line[4096];
            std::string found;
            // A line longer than 4095 characters is read in pieces, and each piece is tested on
            // its own. A later matching line replaces an earlier one.
            while (std::fgets(line, sizeof line, in) != nullptr) {
                std::string text(line);
                const std::string key = "XDG_DOCUMENTS_DIR=\"";
                if (text.compare(0, key.size(), key) != 0)
                    continue;
                const size_t end = text.find('"', key.size());
                if (end == std::string::npos)
                    continue;
                std::string value = text.substr(key.size(), end - key.size());
                // substr(5) keeps the slash: with HOME "/home/u", the value "$HOME/Docs" becomes
                // "/home/u/Docs". Relative values other than these are ignored.
                if (value.compare(0, 6, "$HOME/") == 0 && !home.empty())
                    found = home + value.substr(5);
                else if (!value.empty() && value[0] == '/')
                    found = value;
            }
            std::fclose(in);
            // Trailing slashes are trimmed, but a lone "/" is kept.
            while (found.size() > 1 && found.back() == '/')
                found.pop_back();
            if (IsFolder(found))
                return found;
        }
    }
    // Falls back to the home folder, which may be empty.
    return home;
}

// shown stays false when there is no display, the pipe or spawn fails, waiting fails, or zenity
// exits with 127. status is -1 when zenity ends without exiting normally.
struct DialogRun {
    bool shown = false;  // zenity ran to an exit status
    int status = -1;
    std::string output;
};

// With neither DISPLAY nor WAYLAND_DISPLAY set, no zenity is started and every dialog reports
// itself as not shown.
bool HaveDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != 0) || (w != nullptr && *w != 0);
}

// Starts zenity from $PATH with these arguments (no shell in between), its standard input
// and output the given descriptors (-1: /dev/null); 0 when it could not be started.
pid_t SpawnZenity(const std::vector<std::string>& args, int in, int out) {
    // The file actions run in the child in the order added, setting its descriptors 0, 1 and 2.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // zenity's diagnostics are always discarded.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    std::string program = "zenity";
    argv.push_back(program.data());
    // argv needs mutable char pointers, so the arguments are copied. program and copies must
    // outlive the posix_spawnp call.
    std::vector<std::string> copies = args;
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH. A nonzero result is reported as pid 0.
    int err = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : 0;
}

// zenity from $PATH with these arguments, standard output captured.
DialogRun RunZenity(const std::vector<std::string>& args) {
    DialogRun run;
    if (!HaveDisplay())
        return run;
    int fds[2];
    // The pipe is close-on-exec. The child keeps only the end duplicated onto its output, since
    // dup2 clears that flag on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return run;
    // The write end is closed in the parent at once, so the read loop sees end-of-file when zenity
    // exits.
    pid_t pid = SpawnZenity(args, -1, fds[1]);
    ::close(fds[1]);
    if (pid == 0) {
        ::close(fds[0]);
        return run;
    }
    char buffer[4096];
    // All output is read before waiting, so a long answer cannot fill the pipe and stall the
    // child.
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        run.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    // The wait is retried when a signal interrupts it. Any other failure leaves shown false.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return run;
    }
    // A zenity that could not be executed exits with 127 from the spawned child.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return run;
    run.shown = true;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Trailing line ends are trimmed, so "3\n" reaches ParseIndex as "3".
    while (!run.output.empty() && (run.output.back() == '\n' || run.output.back() == '\r'))
        run.output.pop_back();
    return run;
}

std::string Utf8(LPCWSTR text) {
    return text != nullptr ? Utf16ToUtf8(text) : std::string();
}

// The first call measures the name, counting the terminator, and the second fills it. resize then
// drops the terminator, and a size of 0 gives an empty text.
std::string NameText(const CERT_NAME_BLOB& name) {
    CERT_NAME_BLOB copy = name;
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, &copy, CERT_SIMPLE_NAME_STR, nullptr, 0);
    std::wstring text(size, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &copy, CERT_SIMPLE_NAME_STR, text.data(), size);
    text.resize(size > 0 ? size - 1 : 0);
    return Utf16ToUtf8(text.c_str(), text.size());
}

// Formats the time as day.month.year in local time, or "?" when a conversion fails.
std::string DateText(const FILETIME& ft) {
    FILETIME local{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&ft, &local) || !FileTimeToSystemTime(&local, &st))
        return "?";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u.%02u.%04u", st.wDay, st.wMonth, st.wYear);
    return buf;
}

// CryptoAPI integers are little-endian, so bytes are printed from the last to the first. The bytes
// {0x34, 0x12} print 12 before 34.
std::string SerialText(const CRYPT_INTEGER_BLOB& serial) {
    std::string out;
    for (DWORD i = serial.cbData; i > 0; --i)
        kv::platform::AppendHexByte(out, serial.pbData[i - 1]);
    return out;
}

// Accepts 1 to 9 decimal digits, which cannot overflow size_t, and the value must be below limit.
// With limit 3, "2" passes and "3", "" and "-1" fail. index is written only on success.
bool ParseIndex(const std::string& text, size_t limit, size_t& index) {
    if (text.empty() || text.size() > 9)
        return false;
    size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<size_t>(c - '0');
    }
    if (value >= limit)
        return false;
    index = value;
    return true;
}

}  // namespace

// On input, cCertContext is the room in arrayCertContext. It is reset to 0 and becomes 1 only when
// a certificate is chosen.
BOOL CertSelectCertificateW(PCERT_SELECT_STRUCT_W info) {
    if (info == nullptr || info->arrayCertContext == nullptr || info->cCertContext == 0 ||
        (info->cCertStore != 0 && info->arrayCertStore == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD room = info->cCertContext;
    info->cCertContext = 0;
    std::vector<PCCERT_CONTEXT> offered;
    for (DWORD s = 0; s < info->cCertStore; ++s) {
        PCCERT_CONTEXT c = nullptr;
        while ((c = CertEnumCertificatesInStore(info->arrayCertStore[s], c)) != nullptr) {
            if (info->pfnFilter != nullptr && !info->pfnFilter(c, info->lCustData, 0, 0))
                continue;
            // Each offered certificate is held by its own duplicate. The chosen one is handed to
            // the caller, and all others are freed below.
            offered.push_back(CertDuplicateCertificateContext(c));
        }
    }
    std::string title = info->szTitle != nullptr ? Utf8(info->szTitle) : "Select Certificate";
    // Hidden column 1 holds each row's index and is the column printed, so the answer maps back to
    // offered whatever the names say.
    std::vector<std::string> args = {
        "--list",          "--title=" + title,   "--width=700",        "--height=400",
        "--column=#",      "--column=Issued to", "--column=Issued by", "--column=Expiration date",
        "--hide-column=1", "--print-column=1"};
    // Four values per row, in the order of the four columns.
    for (size_t i = 0; i < offered.size(); ++i) {
        const CERT_INFO& ci = *offered[i]->pCertInfo;
        args.push_back(std::to_string(i));
        args.push_back(NameText(ci.Subject));
        args.push_back(NameText(ci.Issuer));
        args.push_back(DateText(ci.NotAfter));
    }
    DialogRun run = RunZenity(args);
    size_t index = 0;
    // A choice needs zenity to exit 0 and print an index within offered. Anything else ends in
    // ERROR_CANCELLED.
    BOOL chosen = run.shown && run.status == 0 && ParseIndex(run.output, offered.size(), index);
    for (size_t i = 0; i < offered.size(); ++i) {
        if (chosen && i == index && room > 0) {
            info->arrayCertContext[0] = offered[i];
            info->cCertContext = 1;
        } else {
            CertFreeCertificateContext(offered[i]);
        }
    }
    if (!chosen)
        SetLastError(ERROR_CANCELLED);
    return chosen;
}

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
    t_commDlgError = 0;
    if (ofn == nullptr || ofn->lStructSize == 0) {
        t_commDlgError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    // lpstrFile carries the initial name in and the chosen path out.
    if (ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) {
        t_commDlgError = CDERR_INITIALIZATION;
        return FALSE;
    }
    std::vector<std::string> args = {"--file-selection"};
    args.push_back("--title=" + (ofn->lpstrTitle != nullptr ? Utf8(ofn->lpstrTitle) : "Open"));
    std::string initial = Utf8(ofn->lpstrFile);
    // A name without a slash is placed in lpstrInitialDir or, failing that, the Documents folder.
    // For example, "a.xml" becomes "/home/u/Documents/a.xml".
    if (initial.find('/') == std::string::npos) {
        std::string folder = ofn->lpstrInitialDir != nullptr && *ofn->lpstrInitialDir != 0
                                 ? Utf8(ofn->lpstrInitialDir)
                                 : DocumentsFolder();
        if (!folder.empty())
            initial = (folder.back() == '/' ? folder : folder + "/") + initial;
    }
    if (!initial.empty())
        args.push_back("--filename=" + initial);
    // The filter pairs; the selected one first, since zenity starts on its first filter.
    std::vector<std::string> filters;
    // lpstrFilter holds description and pattern pairs of null-terminated strings, ended by an
    // empty one. "XML\0*.xml;*.XML\0\0" yields "--file-filter=XML | *.xml *.XML". A description
    // without patterns ends the loop.
    for (const wchar_t* p = ofn->lpstrFilter; p != nullptr && *p != 0;) {
        std::string description = Utf8(p);
        p += std::wcslen(p) + 1;
        if (*p == 0)
            break;
        std::string patterns = Utf8(p);
        p += std::wcslen(p) + 1;
        for (char& c : patterns)
            if (c == ';')
                c = ' ';
        // A '|' in the description is replaced so it cannot be taken for the separator placed
        // before the patterns.
        for (char& c : description)
            if (c == '|')
                c = '/';
        filters.push_back("--file-filter=" + description + " | " + patterns);
    }
    // nFilterIndex counts from 1, and 0 means the first filter. With index 2, filters[1] is passed
    // first and the rest follow in order.
    size_t selected = ofn->nFilterIndex > 0 ? ofn->nFilterIndex - 1 : 0;
    if (selected < filters.size())
        args.push_back(filters[selected]);
    for (size_t i = 0; i < filters.size(); ++i)
        if (i != selected)
            args.push_back(filters[i]);
    DialogRun run = RunZenity(args);
    // Exit status 1, or no dialog at all, is a cancel: FALSE with extended error 0.
    if (!run.shown || run.status == 1)
        return FALSE;  // cancelled: no extended error
    if (run.status != 0 || run.output.empty()) {
        t_commDlgError = CDERR_DIALOGFAILURE;
        return FALSE;
    }
    struct stat st {};
    // With OFN_FILEMUSTEXIST, the answer must exist and must not be a folder.
    if ((ofn->Flags & OFN_FILEMUSTEXIST) != 0 &&
        (::stat(run.output.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) {
        t_commDlgError = FNERR_INVALIDFILENAME;
        return FALSE;
    }
    std::wstring path = Utf8ToUtf16(run.output);
    // nMaxFile counts the terminator.
    if (path.size() + 1 > ofn->nMaxFile) {
        t_commDlgError = FNERR_BUFFERTOOSMALL;
        return FALSE;
    }
    std::memcpy(ofn->lpstrFile, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    // For "/tmp/x.y", nFileOffset is 5 and nFileExtension is 7. Without a dot after the last
    // slash, nFileExtension indexes the terminator, so "/a.b/x" gives 6.
    size_t slash = path.rfind(L'/');
    size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    size_t dot = path.rfind(L'.');
    ofn->nFileOffset = static_cast<WORD>(nameStart);
    ofn->nFileExtension =
        static_cast<WORD>(dot != std::wstring::npos && dot >= nameStart ? dot + 1 : path.size());
    // The name without its folder is cut to fit nMaxFileTitle, terminator included.
    if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
        std::wstring name = path.substr(nameStart);
        size_t n = std::min<size_t>(name.size(), ofn->nMaxFileTitle - 1);
        std::memcpy(ofn->lpstrFileTitle, name.c_str(), n * sizeof(wchar_t));
        ofn->lpstrFileTitle[n] = 0;
    }
    return TRUE;
}

DWORD CommDlgExtendedError() {
    return t_commDlgError;
}

BOOL CryptUIDlgViewSignerInfoW(PCCRYPTUI_VIEWSIGNERINFO_STRUCTW pcvsi) {
    if (pcvsi == nullptr || pcvsi->pSignerInfo == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const CMSG_SIGNER_INFO& signer = *pcvsi->pSignerInfo;
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    id.IssuerSerialNumber.Issuer = signer.Issuer;
    id.IssuerSerialNumber.SerialNumber = signer.SerialNumber;
    PCCERT_CONTEXT cert = nullptr;
    // The first store holding the signer's issuer and serial number wins. No search is made when
    // rghStores is null.
    for (DWORD s = 0; s < pcvsi->cStores && cert == nullptr && pcvsi->rghStores != nullptr; ++s)
        cert = CertFindCertificateInStore(pcvsi->rghStores[s], X509_ASN_ENCODING, 0,
                                          CERT_FIND_CERT_ID, &id, nullptr);
    std::string text;
    if (cert != nullptr) {
        const CERT_INFO& ci = *cert->pCertInfo;
        text += "Signer: " + NameText(ci.Subject) + "\n";
        text += "Issuer: " + NameText(ci.Issuer) + "\n";
        text += "Serial number: " + SerialText(ci.SerialNumber) + "\n";
        text += "Valid from " + DateText(ci.NotBefore) + " to " + DateText(ci.NotAfter) + "\n";
        // The found certificate is freed once its fields have been formatted.
        CertFreeCertificateContext(cert);
    } else {
        text += "Signer certificate not found\n";
        text += "Issuer: " + NameText(signer.Issuer) + "\n";
        text += "Serial number: " + SerialText(signer.SerialNumber) + "\n";
    }
    // Algorithms are shown as their dotted object identifier texts.
    if (signer.HashAlgorithm.pszObjId != nullptr)
        text += std::string("Digest algorithm: ") + signer.HashAlgorithm.pszObjId + "\n";
    if (signer.HashEncryptionAlgorithm.pszObjId != nullptr)
        text +=
            std::string("Signature algorithm: ") + signer.HashEncryptionAlgorithm.pszObjId + "\n";
    if (pcvsi->pszOID != nullptr)
        text += std::string("Purpose: ") + pcvsi->pszOID + "\n";
    std::string title = pcvsi->szTitle != nullptr ? Utf8(pcvsi->szTitle) : "Signer Information";
    // --no-markup shows names containing angle brackets or ampersands literally.
    DialogRun run = RunZenity({"--info", "--no-markup", "--title=" + title, "--text=" + text});
    // Exit status 0 or 1 both count as the dialog having been shown and closed.
    if (!run.shown || (run.status != 0 && run.status != 1)) {
        SetLastError(ERROR_CANCELLED);
        return FALSE;
    }
    return TRUE;
}

int MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
    // The low nibble selects the buttons and the next nibble the icon. Button styles other than
    // OK/Cancel and Yes/No show a single-button box that answers IDOK.
    UINT buttons = uType & 0x0F;
    UINT icon = uType & 0xF0;
    bool question = buttons == MB_OKCANCEL || buttons == MB_YESNO;
    std::string kind = question                 ? "--question"
                       : icon == MB_ICONERROR   ? "--error"
                       : icon == MB_ICONWARNING ? "--warning"
                                                : "--info";
    std::vector<std::string> args = {
        kind, "--no-markup", "--title=" + (lpCaption != nullptr ? Utf8(lpCaption) : "Error"),
        "--text=" + Utf8(lpText)};
    if (buttons == MB_OKCANCEL) {
        args.push_back("--ok-label=OK");
        args.push_back("--cancel-label=Cancel");
    } else if (buttons == MB_YESNO) {
        args.push_back("--ok-label=Yes");
        args.push_back("--cancel-label=No");
    }
    DialogRun run = RunZenity(args);
    // Without a dialog, or on an unexpected exit status, the answer is IDCANCEL. Otherwise exit 0
    // means OK or Yes and exit 1 means Cancel or No.
    if (!run.shown || (run.status != 0 && run.status != 1))
        return IDCANCEL;
    if (buttons == MB_YESNO)
        return run.status == 0 ? IDYES : IDNO;
    if (buttons == MB_OKCANCEL)
        return run.status == 0 ? IDOK : IDCANCEL;
    return IDOK;
}

HWND GetForegroundWindow() {
    // No native window exists, so there is never a foreground window.
    return nullptr;
}

namespace kv::platform {

// Uses the same hidden index column as the certificate list. It returns 0 with chosen set, or
// ERROR_CANCELLED with chosen untouched.
DWORD ChooseFromList(const std::wstring& title, const std::wstring& column,
                     const std::vector<std::wstring>& rows, size_t& chosen) {
    std::vector<std::string> args = {
        "--list",          "--title=" + Utf16ToUtf8(title.c_str(), title.size()),
        "--column=#",      "--column=" + Utf16ToUtf8(column.c_str(), column.size()),
        "--hide-column=1", "--print-column=1"};
    for (size_t i = 0; i < rows.size(); ++i) {
        args.push_back(std::to_string(i));
        args.push_back(Utf16ToUtf8(rows[i].c_str(), rows[i].size()));
    }
    DialogRun run = RunZenity(args);
    if (run.shown && run.status == 0 && ParseIndex(run.output, rows.size(), chosen))
        return 0;
    return ERROR_CANCELLED;
}

namespace {

// zenity's progress text is Pango markup with C escapes.
std::string MarkupText(const std::string& text) {
    // '&', '<' and '>' become Pango entities. Backslashes are doubled so that C escape processing
    // turns them back into one.
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string PinPadNotice::Title() {
    return "PIN-код токена";
}

// The token's name is quoted inside the message, and it is escaped later by MarkupText.
std::string PinPadNotice::Text(const std::string& token) {
    return "Токен «" + token +
           "» принимает PIN-код на своей клавиатуре (PIN-паде): введите PIN-код на устройстве, "
           "на компьютере его вводить не нужно";
}

// Shows a pulsating progress dialog with no cancel button, whose input is the read end of a pipe.
// The write end is kept in input_. When there is no display or a step fails, pid_ stays 0 and no
// dialog is shown.
PinPadNotice::PinPadNotice(const std::string& token) {
    if (!HaveDisplay())
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    // The parent closes its read end after spawning, since only the child's copy is needed.
    pid_ = SpawnZenity({"--progress", "--pulsate", "--auto-close", "--no-cancel",
                        "--title=" + Title(), "--text=" + MarkupText(Text(token))},
                       fds[0], -1);
    ::close(fds[0]);
    if (pid_ == 0)
        ::close(fds[1]);
    else
        input_ = fds[1];
}

// Closing input_ ends the dialog's input. Waiting then polls 600 times at 50 ms, about 30 seconds,
// before sending SIGTERM.
PinPadNotice::~PinPadNotice() {
    if (input_ >= 0)
        ::close(input_);
    if (pid_ == 0)
        return;
    // The end of its input ends zenity; one that stays is stopped after a while.
    int status = 0;
    for (int i = 0; i < 600; ++i) {
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // The loop stops once the child is reaped or waitpid fails for a reason other than a
        // signal.
        if (done == pid_ || (done < 0 && errno != EINTR))
            return;
        ::usleep(50 * 1000);
    }
    ::kill(pid_, SIGTERM);
    // A blocking wait after SIGTERM reaps the child so that no zombie remains.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace kv::platform
