// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/dialogs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crypt_decode.h"
#include "platform/state_root.h"
#include "testing/certificates.h"
#include "testing/der_builder.h"
#include "testing/env_guard.h"
#include "testing/files.h"
#include "testing/state_root.h"

namespace {

using namespace kvtest;
using kv::platform::Utf8ToUtf16;

// A scripted zenity first on PATH: it records its arguments and answers as FAKE_ZENITY_MODE
// says ("print:TEXT" confirms with TEXT, "cancel" exits 1, anything else fails with 5).
class DialogsTest : public ::testing::Test {
protected:
    // Puts a fake zenity first on PATH and claims a display, so every dialog in these tests runs
    // the script below instead of a real window.
    void SetUp() override {
        std::string bin = root_.scratch() + "/bin";
        std::filesystem::create_directories(bin);
        // The script writes each argument on its own line to the log before it answers, so the
        // arguments are recorded even when it cancels (exit 1) or fails (exit 5).
        WriteFile(bin + "/zenity",
                  "#!/bin/sh\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_ZENITY_LOG\"\n"
                  "case \"$FAKE_ZENITY_MODE\" in\n"
                  "  print:*) printf '%s\\n' \"${FAKE_ZENITY_MODE#print:}\"; exit 0;;\n"
                  "  cancel) exit 1;;\n"
                  "  *) exit 5;;\n"
                  "esac\n");
        ::chmod((bin + "/zenity").c_str(), 0755);
        // Mode removes this log before each run, so its absence afterwards shows that zenity was
        // never started.
        log_ = root_.scratch() + "/zenity.log";
        ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("DISPLAY", ":99", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("FAKE_ZENITY_LOG", log_.c_str(), 1);
        // A private HOME with an empty .config, and XDG_CONFIG_HOME unset, so the documents-folder
        // tests can write user-dirs.dirs under $HOME/.config.
        home_ = root_.scratch() + "/home";
        std::filesystem::create_directories(home_ + "/.config");
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }

    // The --filename the open-file dialog got.
    std::string Proposed() {
        // "--filename=" is 11 characters, so substr(11) leaves only the proposed path.
        for (const std::string& a : Args())
            if (a.rfind("--filename=", 0) == 0)
                return a.substr(11);
        // Returned when the dialog got no --filename argument, so a missing proposal fails the
        // comparison instead of matching an empty path.
        return "(none)";
    }

    kvtest::EnvGuard homeEnv_{"HOME", "XDG_CONFIG_HOME"};
    std::string home_;

    // Sets how the next zenity run answers and clears the old log, so Args sees only the next run.
    void Mode(const std::string& mode) {
        ::setenv("FAKE_ZENITY_MODE", mode.c_str(), 1);
        std::filesystem::remove(log_);
    }

    // Splits the log at each newline into one entry per argument; every argument ends with a
    // newline, so nothing is left over in the final partial line.
    std::vector<std::string> Args() {
        std::vector<std::string> lines;
        std::string text = ReadFile(log_), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }

    // Fills the current user's MY store with the named test certificates; CERT_STORE_ADD_NEW makes
    // the add fail if the same certificate is already there.
    HCERTSTORE StoreWith(const std::vector<std::string>& names) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        for (const std::string& n : names) {
            const auto& der = TestCertificates::Get().Der(n);
            EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                         static_cast<DWORD>(der.size()),
                                                         CERT_STORE_ADD_NEW, nullptr));
        }
        return store;
    }

    EnvGuard path_{"PATH"}, display_{"DISPLAY"}, wayland_{"WAYLAND_DISPLAY"},
        mode_{"FAKE_ZENITY_MODE"}, logVar_{"FAKE_ZENITY_LOG"};
    FreshStateRoot root_;
    std::string log_;
};

// Hides the certificate whose subject is "Second".
BOOL HideSecond(PCCERT_CONTEXT c, LPARAM calls, DWORD, DWORD) {
    // lCustData carries a pointer to the caller's counter, so the test can count how often the
    // filter is consulted.
    ++*reinterpret_cast<int*>(calls);
    // The first call, with no buffer, returns the size needed, terminator included; the second
    // call fills a string of that size.
    DWORD size =
        CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_SIMPLE_NAME_STR, nullptr, 0);
    std::wstring text(size, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_SIMPLE_NAME_STR, text.data(),
                   size);
    // Comparing the C string drops the trailing NUL that the size counted, so a subject of
    // "Second" compares equal and is hidden.
    return text.c_str() != std::wstring(L"Second");
}

struct Selection {
    DWORD cert_count = 1;
    PCCERT_CONTEXT chosen = nullptr;
    int calls = 0;
    CERT_SELECT_STRUCT_W info{};
};

BOOL Select(HCERTSTORE& store, Selection& s, const wchar_t* title) {
    // Each call starts from a zeroed structure, so fields set by an earlier selection cannot carry
    // over.
    s.info = CERT_SELECT_STRUCT_W{};
    s.info.dwSize = 0x44;
    s.info.dwFlags = CSS_HIDE_PROPERTIES;
    s.info.szTitle = title;
    s.info.cCertStore = 1;
    s.info.arrayCertStore = &store;
    // Room for one context on input; on return it holds how many contexts were chosen, and the
    // single slot is s.chosen.
    s.info.cCertContext = 1;
    s.info.arrayCertContext = &s.chosen;
    s.info.lCustData = reinterpret_cast<LPARAM>(&s.calls);
    s.info.pfnFilter = HideSecond;
    return CertSelectCertificateW(&s.info);
}

TEST_F(DialogsTest, CertificateSelectionOffersWhatTheFilterAcceptsAndReturnsTheChoice) {
    HCERTSTORE store = StoreWith({"a", "b", "c"});
    Selection s;
    Mode("print:1");
    // The title mixes Cyrillic with shell substitution syntax; the file check below shows it
    // reached zenity as one argument and no shell expanded it.
    const wchar_t* title = L"Выберите сертификат $(touch /tmp/kv-shell-ran); `id`";
    ASSERT_TRUE(Select(store, s, title));
    // The filter runs once for each of the three certificates in the store.
    EXPECT_EQ(s.calls, 3);
    ASSERT_EQ(s.info.cCertContext, 1u);
    ASSERT_NE(s.chosen, nullptr);
    EXPECT_EQ(std::vector<BYTE>(s.chosen->pbCertEncoded,
                                s.chosen->pbCertEncoded + s.chosen->cbCertEncoded),
              TestCertificates::Get().Der("c"));  // row 1 of the rows shown: "b" was hidden
    CertFreeCertificateContext(s.chosen);
    std::vector<std::string> args = Args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "--list");
    EXPECT_EQ(args[1], "--title=" + kv::platform::Utf16ToUtf8(title));  // passed as it is, no shell
    EXPECT_FALSE(std::filesystem::exists("/tmp/kv-shell-ran"));
    // Two rows are offered (a and c), four values each, and they are the last 8 arguments; each
    // row starts with its index.
    std::vector<std::string> rows(args.end() - 8, args.end());
    EXPECT_EQ(rows[0], "0");
    EXPECT_EQ(rows[1], "RU, \"Org, Inc\", Иван Петров");
    EXPECT_EQ(rows[4], "1");
    EXPECT_EQ(rows[5], "Usages");
    CertCloseStore(store, 0);
}

TEST_F(DialogsTest, CertificateSelectionCancelFailAndBadAnswers) {
    HCERTSTORE store = StoreWith({"a"});
    // "print:7" names a row that does not exist and "print:x" is not a number; like cancel and
    // fail, both must leave nothing chosen.
    for (const char* mode : {"cancel", "fail", "print:7", "print:x"}) {
        Mode(mode);
        Selection s;
        EXPECT_FALSE(Select(store, s, L"t")) << mode;
        // On every failure the count of chosen contexts is set to 0, not left at the room given.
        EXPECT_EQ(s.info.cCertContext, 0u);
        EXPECT_EQ(s.chosen, nullptr);
    }
    CertCloseStore(store, 0);
}

TEST_F(DialogsTest, WithoutDisplayOrZenityEveryDialogIsCancelled) {
    HCERTSTORE store = StoreWith({"a"});
    // Variant 0 has no display; variant 1 has a display but a PATH with no zenity on it. Both must
    // cancel without starting anything.
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 0) {
            ::unsetenv("DISPLAY");
        } else {
            ::setenv("DISPLAY", ":99", 1);
            ::setenv("PATH", "/nonexistent", 1);
        }
        Mode("print:0");
        Selection s;
        EXPECT_FALSE(Select(store, s, L"t"));
        wchar_t file[261] = L"";
        OPENFILENAMEW ofn{};
        ofn.lStructSize = 88;
        ofn.lpstrFile = file;
        ofn.nMaxFile = 261;
        EXPECT_FALSE(GetOpenFileNameW(&ofn));
        // A plain cancellation reports 0 here; only a zenity that fails to run reports
        // CDERR_DIALOGFAILURE.
        EXPECT_EQ(CommDlgExtendedError(), 0u);
        EXPECT_EQ(MessageBoxW(nullptr, L"text", L"Install", MB_ICONERROR), IDCANCEL);
        size_t chosen = 0;
        EXPECT_EQ(kv::platform::ChooseFromList(L"t", L"c", {L"one"}, chosen),
                  static_cast<DWORD>(ERROR_CANCELLED));
        { kv::platform::PinPadNotice notice("Pad"); }
        // No log file means no dialog, the PIN pad notice included, ran zenity.
        EXPECT_FALSE(std::filesystem::exists(log_)) << variant;
    }
    CertCloseStore(store, 0);
}

// The PIN pad's window: its text names the token and says the PIN goes on the device; the
// label reaches zenity's markup as text, and the window is gone once the notice is.
TEST_F(DialogsTest, PinPadNoticeSaysWhereThePinGoes) {
    // "print:" confirms with an empty line and "fail" exits 5; the arguments must be the same
    // either way.
    for (const char* mode : {"print:", "fail"}) {
        Mode(mode);
        { kv::platform::PinPadNotice notice("Rutoken <A&B> \\n"); }
        const std::vector<std::string> args = Args();
        ASSERT_GE(args.size(), 6u) << mode;
        EXPECT_EQ(args[0], "--progress");
        EXPECT_NE(std::find(args.begin(), args.end(), "--no-cancel"), args.end());
        EXPECT_NE(std::find(args.begin(), args.end(), "--auto-close"), args.end());
        EXPECT_NE(std::find(args.begin(), args.end(), "--title=PIN-код токена"), args.end());
        EXPECT_NE(std::find(args.begin(), args.end(),
                            "--text=Токен «Rutoken &lt;A&amp;B&gt; \\\\n» принимает PIN-код на "
                            "своей клавиатуре (PIN-паде): введите PIN-код на устройстве, на "
                            "компьютере его вводить не нужно"),
                  args.end())
            << ReadFile(log_);
    }
}

TEST_F(DialogsTest, OpenFileDialog) {
    std::string existing = root_.scratch() + "/doc.signed.xml";
    WriteFile(existing, "<a/>");
    // Three description and pattern pairs; index 3 (1-based) selects XML, which is offered first,
    // and the others follow in order.
    const wchar_t filter[] = L"PDF (*.pdf)\0*.pdf\0Images\0*.jpg;*.png\0XML\0*.xml\0";
    // A missing file fails because of OFN_FILEMUSTEXIST. A nMaxFile of 10 is too small for the
    // chosen path plus its terminator.
    struct Case {
        std::string mode;
        DWORD maxFile;
        BOOL result;
        DWORD error;
    } cases[] = {
        {"print:" + existing, 261, TRUE, 0},
        {"cancel", 261, FALSE, 0},
        {"fail", 261, FALSE, CDERR_DIALOGFAILURE},
        {"print:" + root_.scratch() + "/missing.xml", 261, FALSE, FNERR_INVALIDFILENAME},
        {"print:" + existing, 10, FALSE, FNERR_BUFFERTOOSMALL},
    };
    for (const Case& c : cases) {
        Mode(c.mode);
        // The buffer is longer than nMaxFile and zero-filled, so the default name stays
        // NUL-terminated whatever nMaxFile says.
        std::vector<wchar_t> file(300, 0);
        std::wstring initial = L"report.xml";
        std::copy(initial.begin(), initial.end(), file.begin());
        OPENFILENAMEW ofn{};
        ofn.lStructSize = 88;
        ofn.lpstrFilter = filter;
        ofn.nFilterIndex = 3;
        ofn.lpstrFile = file.data();
        ofn.nMaxFile = c.maxFile;
        ofn.lpstrTitle = L"Выбор файла для загрузки";
        ofn.Flags = OFN_ENABLESIZING | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
        EXPECT_EQ(GetOpenFileNameW(&ofn), c.result) << c.mode;
        EXPECT_EQ(CommDlgExtendedError(), c.error) << c.mode;
        if (c.result) {
            std::wstring path = Utf8ToUtf16(existing);
            EXPECT_EQ(std::wstring(file.data()), path);
            // For ".../doc.signed.xml" the offsets point just past the last slash and just past
            // the last dot, i.e. at "doc.signed.xml" and "xml".
            EXPECT_EQ(ofn.nFileOffset, path.rfind(L'/') + 1);
            EXPECT_EQ(ofn.nFileExtension, path.rfind(L'.') + 1);
            std::vector<std::string> args = Args();
            // With no initial folder and no user-dirs.dirs the name is proposed in $HOME. The
            // patterns "*.jpg;*.png" become space-separated.
            EXPECT_EQ(args, (std::vector<std::string>{
                                "--file-selection", "--title=Выбор файла для загрузки",
                                "--filename=" + home_ + "/report.xml", "--file-filter=XML | *.xml",
                                "--file-filter=PDF (*.pdf) | *.pdf",
                                "--file-filter=Images | *.jpg *.png"}));
        }
    }
}

// The folder the open-file dialog starts in: the one given, else the user's documents folder as
// user-dirs.dirs names it (when it is there), else the home folder; a file name with a folder
// part of its own is proposed as it stands.
TEST_F(DialogsTest, OpenFileDialogStartsInTheGivenOrTheDocumentsFolder) {
    std::string existing = root_.scratch() + "/picked.xml";
    WriteFile(existing, "<a/>");
    // Dokumenty exists so it can be used; "$HOME/Missing" in a later case does not, so that case
    // falls back to $HOME.
    std::filesystem::create_directories(home_ + "/Dokumenty");
    // A documents folder outside $HOME whose name has a space must still be proposed whole.
    std::filesystem::create_directories(root_.scratch() + "/elsewhere docs");
    const std::string dirs = home_ + "/.config/user-dirs.dirs";
    const struct Case {
        std::string userDirs;  // empty: none
        const wchar_t* initialDir;
        const wchar_t* file;
        std::string proposed;
    } cases[] = {
        {"", nullptr, L"report.xml", home_ + "/report.xml"},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumenty\"\n", nullptr,
         L"report.xml", home_ + "/Dokumenty/report.xml"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumenty/\"\n", nullptr, L"", home_ + "/Dokumenty/"},
        {"XDG_DOCUMENTS_DIR=\"" + root_.scratch() + "/elsewhere docs\"\n", nullptr, L"a.xml",
         root_.scratch() + "/elsewhere docs/a.xml"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Missing\"\n", nullptr, L"report.xml", home_ + "/report.xml"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumenty\"\n", L"/srv/last", L"report.xml",
         "/srv/last/report.xml"},
        {"", L"/srv/last/", L"", "/srv/last/"},
        {"", nullptr, L"/abs/a.xml", "/abs/a.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposed);
        // Each case starts with no user-dirs.dirs, then writes one only if it has text.
        std::filesystem::remove(dirs);
        if (!c.userDirs.empty())
            WriteFile(dirs, c.userDirs);
        Mode("print:" + existing);
        std::vector<wchar_t> file(300, 0);
        std::wstring initial = c.file;
        std::copy(initial.begin(), initial.end(), file.begin());
        OPENFILENAMEW ofn{};
        ofn.lStructSize = 88;
        ofn.lpstrFile = file.data();
        ofn.nMaxFile = 261;
        ofn.lpstrInitialDir = c.initialDir;
        ofn.Flags = OFN_FILEMUSTEXIST;
        // The dialog confirms with an existing file in every case, so only the proposed path
        // varies.
        EXPECT_TRUE(GetOpenFileNameW(&ofn));
        EXPECT_EQ(Proposed(), c.proposed);
    }
}

// How the box type maps to a zenity kind, and how exit 0, 1 and failure map to answers. A box with
// only OK answers IDOK even when zenity exits 1, while a Yes/No box answers IDNO.
TEST_F(DialogsTest, MessageBoxKindsAndAnswers) {
    struct Case {
        UINT type;
        std::string mode;
        int answer;
        const char* kind;
    } cases[] = {
        {MB_TOPMOST | MB_SYSTEMMODAL | MB_ICONERROR, "print:", IDOK, "--error"},
        {MB_ICONWARNING, "cancel", IDOK, "--warning"},
        {MB_OK, "print:", IDOK, "--info"},
        {MB_YESNO | MB_ICONQUESTION, "print:", IDYES, "--question"},
        {MB_YESNO, "cancel", IDNO, "--question"},
        {MB_OKCANCEL, "cancel", IDCANCEL, "--question"},
        {MB_ICONERROR, "fail", IDCANCEL, "--error"},
    };
    for (const Case& c : cases) {
        Mode(c.mode);
        EXPECT_EQ(MessageBoxW(nullptr, L"Запрос на повышение прав отклонен", L"Install", c.type),
                  c.answer)
            << c.type;
        std::vector<std::string> args = Args();
        // Argument 1 is not checked; the title and text are expected at positions 2 and 3.
        ASSERT_GE(args.size(), 4u);
        EXPECT_EQ(args[0], c.kind);
        EXPECT_EQ(args[2], "--title=Install");
        EXPECT_EQ(args[3], "--text=Запрос на повышение прав отклонен");
    }
}

// The signer names certificate a by its issuer and serial number, so the lookup in rghStores has
// to find a.
TEST_F(DialogsTest, SignerInformationShowsTheSignersCertificate) {
    HCERTSTORE store = StoreWith({"a"});
    PCCERT_CONTEXT a = CertEnumCertificatesInStore(store, nullptr);
    CMSG_SIGNER_INFO signer{};
    signer.Issuer = a->pCertInfo->Issuer;
    signer.SerialNumber = a->pCertInfo->SerialNumber;
    // pszObjId is a non-const char pointer, so the identifier is kept in a writable array.
    char digest[] = "1.2.643.7.1.1.2.2";
    signer.HashAlgorithm.pszObjId = digest;
    CRYPTUI_VIEWSIGNERINFO_STRUCTW view{};
    view.dwSize = 48;
    view.pSignerInfo = &signer;
    view.cStores = 1;
    view.rghStores = &store;
    Mode("print:");
    EXPECT_TRUE(CryptUIDlgViewSignerInfoW(&view));
    // The whole log is searched, because the signer text may arrive as one or more arguments.
    std::string text = ReadFile(log_);
    EXPECT_NE(text.find("Signer: RU, \"Org, Inc\", Иван Петров"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial number: 010203"), std::string::npos) << text;
    EXPECT_NE(text.find("Digest algorithm: 1.2.643.7.1.1.2.2"), std::string::npos) << text;
    // A zenity that fails makes the viewer return FALSE with ERROR_CANCELLED as the last error.
    Mode("fail");
    EXPECT_FALSE(CryptUIDlgViewSignerInfoW(&view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANCELLED));
    CertFreeCertificateContext(a);
    CertCloseStore(store, 0);
}

TEST_F(DialogsTest, ChooseFromList) {
    size_t chosen = 0;
    // The answer "1" picks the second row, and its index is returned through chosen with result 0.
    Mode("print:1");
    EXPECT_EQ(kv::platform::ChooseFromList(L"Provider", L"Name", {L"one", L"two"}, chosen), 0u);
    EXPECT_EQ(chosen, 1u);
    // Exit 1 gives ERROR_CANCELLED.
    Mode("cancel");
    EXPECT_EQ(kv::platform::ChooseFromList(L"Provider", L"Name", {L"one"}, chosen),
              static_cast<DWORD>(ERROR_CANCELLED));
}

}  // namespace
