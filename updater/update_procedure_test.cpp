// SPDX-License-Identifier: GPL-3.0-or-later
// CheckUpdate and DoUpdate against a channel server on 127.0.0.1: every code of the procedure,
// with the marker file of the installer that ran.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "updater/channel.h"
#include "updater/update.h"
#include "updater/updater_test_support.h"
#include "updater/version.h"

namespace {

namespace fs = std::filesystem;
using kvtest::PublisherPki;
using kvtest::ReadFile;
using kvtest::RegisterSigningPlugin;
using kvtest::ScopedEnv;
using kvtest::TestServer;
using kvtest::UpdaterWorld;
using kvtest::WaitForFile;
using kvtest::Wide;
using kvtest::WriteFile;

// Each test gets a fresh UpdaterWorld, a local HTTP server rooted at www_, the fake signing
// plug-in registered, and installer scripts under www_/dl. Some are signed by the publisher, some
// by another signer, and one is unsigned.
class UpdateProcedure : public ::testing::Test {
protected:
    // One publisher PKI for the suite: making keys is the slow part.
    static void SetUpTestSuite() {
        // The PKI lives in its own temporary folder, which TearDownTestSuite removes together with
        // it.
        s_pkiDir = kvtest::MakeTempDir("kvpki");
        s_pki = new PublisherPki(s_pkiDir);
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
        std::error_code ec;
        fs::remove_all(s_pkiDir, ec);
    }

    void SetUp() override {
        RegisterSigningPlugin(L"" KV_BIN_DIR "/FakeMirelk.so");
        pki_ = s_pki;
        ASSERT_TRUE(pki_->ok);
        // Trust in the CA is set again for every test, since RefusesEveryInstallerThatIsNotTrusted
        // empties the trusted-publisher store.
        ASSERT_TRUE(pki_->TrustCa());
        www_ = world_.scratch() + "/www";
        fs::create_directories(www_ + "/dl");
        server_ = std::make_unique<TestServer>("http", world_.scratch() + "/http.log", www_);
        ASSERT_GT(server_->port(), 0);
        markers_ = world_.scratch() + "/markers";
        fs::create_directories(markers_);

        Installer("setup.exe", "publisher");
        Installer("SETUP.EXE", "publisher");
        Installer("setup.cab", "publisher");
        Installer("setup.MSP", "publisher");
        Installer("setup.msi", "publisher");
        Installer("setup.zip", "publisher");
        // tampered.exe gets a valid signature and is then overwritten with another script, so its
        // bytes no longer match. unsigned.exe has no .p7s at all, and rogue.exe is signed by a
        // signer other than "publisher".
        Installer("tampered.exe", "publisher");
        WriteFile(www_ + "/dl/tampered.exe", Script("evil"));
        Installer("unsigned.exe", "");
        Installer("rogue.exe", "rogue");
        // big.exe is an ordinary signed script. DownloadFailuresKeepTheirCodes makes its download
        // fail only by lowering the size limit.
        Installer("big.exe", "publisher");
    }
    // Restores the size limit even when a test stops at a failed assertion after lowering it.
    void TearDown() override { SetDownloadSizeLimit(kDefaultDownloadSizeLimit); }

    std::string Script(const std::string& name) const {
        // The script writes its name and its arguments to a marker file of that name, so
        // "setup.exe" started without arguments leaves "setup.exe \n".
        return "#!/bin/sh\necho \"" + name + " $*\" > '" + markers_ + "/" + name + "'\n";
    }
    // An installer script that writes its own marker when started, with its signature beside.
    void Installer(const std::string& name, const std::string& signer) {
        const std::string path = www_ + "/dl/" + name;
        WriteFile(path, Script(name));
        // An empty signer means no .p7s beside the script, so the updater's download of the
        // signature fails.
        if (!signer.empty()) {
            ASSERT_TRUE(pki_->Sign(path, path + ".p7s", signer));
        }
    }
    // A channel document offering version with the installer at src.
    std::wstring Channel(const std::string& name, const std::string& body) {
        fs::create_directories(www_ + "/channel");
        WriteFile(www_ + "/channel/" + name, body);
        // Returns the channel's wide address on the test server.
        return server_->wurl("/channel/" + name);
    }
    std::wstring Offer(const std::string& name, const std::string& version,
                       const std::string& src) {
        // The detail element holds "Сборка " plus the version, which CheckUpdateCodes reads back.
        return Channel(name, "<?xml version=\"1.0\"?><update version=\"" + version + "\" src=\"" +
                                 src + "\"><detail>Сборка " + version + "</detail></update>");
    }
    std::wstring OfferInstaller(const std::string& file) {
        return Offer(file + ".xml", "2.3.0.0", server_->url("/dl/" + file));
    }

    struct Outcome {
        DWORD code;
        std::wstring message;
        bool needUpdate;
    };
    Outcome Update(const std::wstring& channel) {
        Outcome o{};
        CStringW message;
        // needUpdate starts true, so each test shows that DoUpdate itself sets it.
        o.needUpdate = true;
        o.code = DoUpdate(o.needUpdate, message, channel.c_str());
        o.message = message.GetString();
        return o;
    }
    std::vector<std::string> Markers() const {
        // One name per installer script or msiexec stub that ran.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(markers_))
            names.push_back(e.path().filename().string());
        return names;
    }

    static inline std::string s_pkiDir;
    static inline PublisherPki* s_pki = nullptr;
    UpdaterWorld world_;
    const PublisherPki* pki_ = nullptr;
    std::string www_, markers_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(UpdateProcedure, CheckUpdateCodes) {
    struct Case {
        const char* name;
        std::wstring channel;
        DWORD code;
        const wchar_t* message;
        const char* offered;
        std::wstring detail;
    };
    const std::string src = server_->url("/dl/setup.exe");
    const Case cases[] = {
        {"newer", Offer("newer.xml", "2.3.0.0", src), 0, L"", "2.3.0.0", L"Сборка 2.3.0.0"},
        {"equal", Offer("equal.xml", "2.2.0.0", src), 6, L"Обновление не требуется", "2.2.0.0",
         L"Сборка 2.2.0.0"},
        {"older", Offer("older.xml", "2.1.9.9", src), 6, L"Обновление не требуется", "2.1.9.9",
         L"Сборка 2.1.9.9"},
        {"no attributes", Channel("bare.xml", "<update><d>нет</d></update>"), 6,
         L"Обновление не требуется", "", L"нет"},
        {"comment first", Channel("comment.xml", "<!-- x --><update version='9.0'/>"), 6,
         L"Обновление не требуется", "", L""},
        {"malformed", Channel("bad.xml", "<update version='9.0'>"), 5,
         L"Ошибка содержимого канала обновления Sorvia", "", L""},
        {"empty body", Channel("empty.xml", ""), 5, L"Ошибка содержимого канала обновления Sorvia",
         "", L""},
        {"404", server_->wurl("/channel/missing.xml"), 4, L"Ошибка опроса канала обновления Sorvia",
         "", L""},
        {"no channel", L"", 3, L"Канал обновления Sorvia не задан", "", L""},
    };
    for (const Case& c : cases) {
        CStringW message, detail;
        std::string installed, offered, installer;
        EXPECT_EQ(CheckUpdate(c.channel.c_str(), message, installed, offered, installer, detail),
                  c.code)
            << c.name;
        EXPECT_EQ(std::wstring(message), c.message) << c.name;
        EXPECT_EQ(installed, "2.2.0.0") << c.name;
        EXPECT_EQ(offered, c.offered) << c.name;
        EXPECT_EQ(std::wstring(detail), c.detail) << c.name;
    }

    // Without the signing plug-in: 1, even before the channel is looked at.
    RegisterSigningPlugin(L"" KV_BIN_DIR "/libkvplatform.so");
    CStringW message, detail;
    std::string installed = "x", offered, installer;
    EXPECT_EQ(CheckUpdate(L"", message, installed, offered, installer, detail), 1u);
    EXPECT_EQ(std::wstring(message), L"Ошибка при получении версии Sorvia");
    // Installed keeps its "x": it is left as it was when the version cannot be read.
    EXPECT_EQ(installed, "x");
    HKEY key = nullptr;
    // Removing every class registration of the current user leaves no plug-in path to read, which
    // gives the same code 1.
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID", &key), ERROR_SUCCESS);
    RegDeleteTreeW(key, nullptr);
    RegCloseKey(key);
    EXPECT_EQ(CheckUpdate(L"", message, installed, offered, installer, detail), 1u);
    EXPECT_TRUE(Markers().empty());
}

TEST_F(UpdateProcedure, StartsOnlyATrustedInstallerOfAKnownType) {
    // A trusted exe: code 0, no message, needUpdate false. The script ran without arguments from
    // the download folder, which has owner-only permissions.
    Outcome o = Update(OfferInstaller("setup.exe"));
    EXPECT_EQ(o.code, 0u);
    EXPECT_EQ(o.message, L"");
    EXPECT_FALSE(o.needUpdate);
    ASSERT_TRUE(WaitForFile(markers_ + "/setup.exe"));
    EXPECT_EQ(ReadFile(markers_ + "/setup.exe"), "setup.exe \n");
    const std::string downloaded = world_.downloads() + "/setup.exe";
    EXPECT_EQ(ReadFile(downloaded), Script("setup.exe"));
    EXPECT_EQ(fs::status(world_.downloads()).permissions() & fs::perms::all, fs::perms::owner_all);

    // The upper-case extension is accepted as well.
    EXPECT_EQ(Update(OfferInstaller("SETUP.EXE")).code, 0u);
    ASSERT_TRUE(WaitForFile(markers_ + "/SETUP.EXE"));
    EXPECT_EQ(Update(OfferInstaller("setup.cab")).code, 0u);
    ASSERT_TRUE(WaitForFile(markers_ + "/setup.cab"));

    // Windows packages go to msiexec with "/i" and the quoted path.
    const std::string bin = world_.scratch() + "/bin";
    fs::create_directories(bin);
    // The stub msiexec writes each argument followed by '|', so "/i|<path>|" shows the quoted path
    // arriving as one argument without its quotes.
    WriteFile(bin + "/msiexec", "#!/bin/sh\nline=$(printf '%s|' \"$@\")\necho \"$line\" > '" +
                                    markers_ + "/msiexec'\n");
    ::chmod((bin + "/msiexec").c_str(), 0755);
    {
        ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
        EXPECT_EQ(Update(OfferInstaller("setup.MSP")).code, 0u);
        ASSERT_TRUE(WaitForFile(markers_ + "/msiexec"));
        EXPECT_EQ(ReadFile(markers_ + "/msiexec"), "/i|" + world_.downloads() + "/setup.MSP|\n");
    }
    // No msiexec at all: nothing started, and that is no success.
    ScopedEnv path("PATH", bin + "/none");
    // PATH names a folder that does not exist, so no msiexec can be started for the package.
    Outcome failed = Update(OfferInstaller("setup.msi"));
    EXPECT_EQ(failed.code, kUpdateStartFailed);
    EXPECT_EQ(failed.message, L"Ошибка запуска инсталлятора");

    Outcome zip = Update(OfferInstaller("setup.zip"));
    EXPECT_EQ(zip.code, 0x11300003u);
    EXPECT_EQ(zip.message, L"Неизвестный тип инсталлятора");
    // The zip was downloaded and verified before its extension was refused.
    EXPECT_TRUE(fs::exists(world_.downloads() + "/setup.zip")) << "downloaded first";

    std::vector<std::string> ran = Markers();
    std::sort(ran.begin(), ran.end());
    // Exactly four markers: setup.msi never ran, the zip was refused, and setup.MSP ran only as
    // msiexec's argument.
    EXPECT_EQ(ran, (std::vector<std::string>{"SETUP.EXE", "msiexec", "setup.cab", "setup.exe"}));
}

TEST_F(UpdateProcedure, RefusesEveryInstallerThatIsNotTrusted) {
    const char* refused[] = {"tampered.exe", "unsigned.exe", "rogue.exe"};
    for (const char* name : refused) {
        Outcome o = Update(OfferInstaller(name));
        EXPECT_EQ(o.code, kUpdateNotTrusted) << name;
        // Only the message's prefix is fixed, because the code after "0x" depends on which trust
        // check failed.
        EXPECT_EQ(o.message.rfind(L"Ошибка проверки подписи инсталлятора, код: 0x", 0), 0u) << name;
    }
    // The publisher is no longer trusted: the good installer is refused too.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                     L"TrustedPublisher");
    ASSERT_NE(store, nullptr);
    // Deleting every certificate in the current user's TrustedPublisher store withdraws trust from
    // the publisher.
    while (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr))
        CertDeleteCertificateFromStore(c);
    CertCloseStore(store, 0);
    EXPECT_EQ(Update(OfferInstaller("setup.exe")).code, kUpdateNotTrusted);
    // Gives any wrongly started script time to write its marker before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Markers().empty());
}

TEST_F(UpdateProcedure, DownloadFailuresKeepTheirCodes) {
    Outcome o = Update(OfferInstaller("missing.exe"));
    // A 404 gives kDownloadHttpStatus, 0x11100004, shown in the message as 286261252 and in hex,
    // followed by the address and the target path.
    EXPECT_EQ(o.code, kDownloadHttpStatus);
    const std::wstring target = Wide(world_.downloads() + "/missing.exe");
    EXPECT_EQ(o.message, L"Ошибка загрузки инсталлятора, код: 286261252 (0x11100004), URL: '" +
                             server_->wurl("/dl/missing.exe") + L"', File: '" + target + L"'");

    // The 16-byte limit is below the size of the big.exe script, so the transfer stops.
    SetDownloadSizeLimit(16);
    EXPECT_EQ(Update(OfferInstaller("big.exe")).code, kDownloadTransferFailed);
    SetDownloadSizeLimit(kDefaultDownloadSizeLimit);

    EXPECT_EQ(Update(Offer("dead.xml", "3.0", "http://127.0.0.1:1/dl/setup.exe")).code,
              kDownloadTransferFailed);

    // A folder in the installer's place: the target cannot be created (EEXIST).
    fs::remove(world_.downloads() + "/setup.exe");  // the empty file the dead server left
    fs::create_directories(world_.downloads() + "/setup.exe/inner");
    // The open failure is reported as kDownloadOpenFailed combined with the errno value.
    EXPECT_EQ(Update(OfferInstaller("setup.exe")).code, kDownloadOpenFailed | EEXIST);
    EXPECT_TRUE(Markers().empty());
}

TEST_F(UpdateProcedure, InstallerNamesAndTheDownloadFolder) {
    struct Case {
        std::string src;
        DWORD code;
    };
    // The cases are no path, an empty name, "..", a query with '?', and a 300-character name that
    // makes SplitUrl refuse the address. All offer 3.0, so an update is wanted.
    const Case cases[] = {
        {"http://127.0.0.1:" + std::to_string(server_->port()), kUpdateBadFileName},
        {server_->url("/dl/"), kUpdateBadFileName},
        {server_->url("/dl/.."), kUpdateBadFileName},
        {server_->url("/dl/setup.exe?x=1"), kUpdateBadFileName},
        {server_->url("/" + std::string(300, 'a') + ".exe"), kUpdateBadFileName},
    };
    int i = 0;
    for (const Case& c : cases) {
        Outcome o = Update(Offer("name" + std::to_string(i++) + ".xml", "3.0", c.src));
        EXPECT_EQ(o.code, c.code) << c.src;
        EXPECT_EQ(o.message, L"Ошибка в имени загружаемого файла обновлений.") << c.src;
    }
    // The name is checked before the download folder is made, so none exists.
    EXPECT_FALSE(fs::exists(world_.downloads()));

    // The download folder cannot be made: its system error, with no message.
    WriteFile(world_.downloads(), "a file");
    // A file at the download folder's name: CreateDirectoryW fails with ERROR_ALREADY_EXISTS,
    // which is returned without a message.
    Outcome o = Update(OfferInstaller("setup.exe"));
    EXPECT_EQ(o.code, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(o.message, L"");
    fs::remove(world_.downloads());

    // A link in the folder's place is not followed.
    const std::string elsewhere = world_.scratch() + "/elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, world_.downloads());
    o = Update(OfferInstaller("setup.exe"));
    // The link keeps the folder from being made private, so nothing is written through it.
    EXPECT_EQ(o.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove(world_.downloads());

    // A folder of another user's is not downloaded into. Only root can stage one here.
    if (::geteuid() == 0) {
        // The folder is handed to an owner other than the test's own user, root here.
        fs::create_directories(world_.downloads());
        ASSERT_EQ(::chown(world_.downloads().c_str(), 65534, 65534), 0);
        o = Update(OfferInstaller("setup.exe"));
        EXPECT_EQ(o.code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_TRUE(fs::is_empty(world_.downloads()));
    }
    EXPECT_TRUE(Markers().empty());
}

TEST_F(UpdateProcedure, BlockedWhileTheProductRuns) {
    // One plain and one Global name are covered. The child holds the mutex while the parent runs
    // the update.
    for (const wchar_t* name : {L"SorviaUpdGC", L"Global\\SorviaGC"}) {
        int ready[2], done[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(done), 0);
        pid_t pid = ::fork();
        // The child creates the mutex, reports through ready and blocks on done. Closing done's
        // write end ends its read, and it exits.
        if (pid == 0) {
            ::close(done[1]);
            HANDLE h = CreateMutexW(nullptr, FALSE, name);
            char c = h != nullptr ? '1' : '0';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(done[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        // The update runs only after the child has reported the mutex as created.
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ASSERT_EQ(c, '1');
        Outcome o = Update(OfferInstaller("setup.exe"));
        EXPECT_EQ(o.code, 0x11300001u);
        EXPECT_EQ(o.message, L"Запущена версия Sorvia или инсталлятор.");
        ::close(done[1]);
        // Closing done releases the child, and waitpid reaps it, so the mutex is gone before the
        // next name.
        int status = 0;
        ::waitpid(pid, &status, 0);
        for (int fd : {ready[0], ready[1], done[0]})
            ::close(fd);
    }
    // Blocked updates stop before the download folder is made.
    EXPECT_FALSE(fs::exists(world_.downloads())) << "nothing downloaded";
    // The channel's own codes come first.
    Outcome o = Update(Offer("same.xml", "2.2.0.0", server_->url("/dl/setup.exe")));
    // CheckUpdate's 6 for an equal version is returned before IsUpdateAllowed is asked.
    EXPECT_EQ(o.code, 6u);
    EXPECT_EQ(o.message, L"Обновление не требуется");
    EXPECT_FALSE(o.needUpdate);
}

TEST_F(UpdateProcedure, ThroughTheEnvironmentsProxies) {
    const std::string proxyLog = world_.scratch() + "/proxy.log";
    const std::string socksLog = world_.scratch() + "/socks.log";
    TestServer proxy("proxy", proxyLog);
    TestServer socks("socks", socksLog);
    {
        // The test expects all three requests of one update, for the channel, the installer and
        // its signature, in the proxy's log as a GET with the full address.
        ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
        EXPECT_EQ(Update(OfferInstaller("setup.exe")).code, 0u);
        ASSERT_TRUE(WaitForFile(markers_ + "/setup.exe"));
    }
    const std::string log = ReadFile(proxyLog);
    for (const char* path : {"/channel/setup.exe.xml", "/dl/setup.exe", "/dl/setup.exe.p7s"})
        EXPECT_NE(log.find("GET " + server_->url(path)), std::string::npos) << path;
    {
        // With "socks5h" the proxy resolves the host. Its log should show a CONNECT to the test
        // server's port.
        ScopedEnv env("all_proxy", "socks5h://127.0.0.1:" + std::to_string(socks.port()));
        EXPECT_EQ(Update(OfferInstaller("setup.cab")).code, 0u);
        ASSERT_TRUE(WaitForFile(markers_ + "/setup.cab"));
    }
    EXPECT_NE(ReadFile(socksLog).find("CONNECT 127.0.0.1:" + std::to_string(server_->port())),
              std::string::npos);
}

}  // namespace
