// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/state_root.h"
#include "testing/files.h"
#include "testing/state_root.h"

namespace {

using kvtest::FreshStateRoot;

// Each test's registry files are found under root_.root() plus "/registry", the folder whose
// registry.dat, registry.jnl and registry.lock the hive code names; the tests read, replace and
// tear those files directly.
class RegistryTest : public ::testing::Test {
protected:
    FreshStateRoot root_;

    // Fails the running test, rather than returning a status, when the key under HKEY_CURRENT_USER
    // cannot be created or opened; disposition, when given, tells which of the two happened.
    HKEY Create(const wchar_t* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }

    // Asks for the size first with a null buffer, then reads into a buffer of that size. A missing
    // value gives an empty vector, so a value of zero bytes and a missing one look alike to
    // callers.
    static std::vector<BYTE> Query(HKEY key, const wchar_t* name, DWORD* type = nullptr) {
        DWORD size = 0;
        if (RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS)
            return {};
        std::vector<BYTE> data(size);
        EXPECT_EQ(RegQueryValueExW(key, name, nullptr, type, data.data(), &size), ERROR_SUCCESS);
        return data;
    }
};

TEST_F(RegistryTest, ValuesOfEachTypeComeBackAsWritten) {
    HKEY key = Create(L"Software\\Kelvane\\Test");
    // The size passed below is wcslen times sizeof(wchar_t), so the value holds no terminator; the
    // fifth case passes sizeof text and keeps it.
    const wchar_t text[] = L"C:/путь";  // Cyrillic text, written without its terminator
    DWORD number = 0xDEADBEEF;
    const BYTE blob[] = {0, 1, 2, 0xFF};
    struct Case {
        const wchar_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {nullptr, REG_SZ, text, static_cast<DWORD>(std::wcslen(text) * sizeof(wchar_t))},
        {L"Number", REG_DWORD, &number, sizeof number},
        {L"Blob", REG_BINARY, blob, sizeof blob},
        {L"Empty", REG_BINARY, nullptr, 0},
        {L"With\ttab\nand %", REG_SZ, text, sizeof text},
    };
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size),
                  ERROR_SUCCESS);
    RegCloseKey(key);

    // A new handle reads everything back from the file.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\KELVANE\\test", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    for (const Case& c : cases) {
        DWORD type = 0;
        std::vector<BYTE> got = Query(key, c.name, &type);
        SCOPED_TRACE(c.type);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(got.size(), c.size);
        if (c.size != 0) {
            EXPECT_EQ(std::memcmp(got.data(), c.data, c.size), 0);
        }
    }
    // The empty name and a null name are both the default value.
    EXPECT_EQ(Query(key, L"").size(), cases[0].size);
    RegCloseKey(key);
}

TEST_F(RegistryTest, NamesCompareIgnoringLatinAndCyrillicCase) {
    DWORD disposition = 0;
    // The name is Cyrillic capitals and small letters; Fold maps the capitals 0x410 to 0x42F by
    // adding 32, so "КЛЮЧ" below compares equal to "Ключ".
    HKEY key = Create(L"Software\\Ключ", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    DWORD one = 1;
    RegSetValueExW(key, L"Значение", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    RegCloseKey(key);
    // The second create must report REG_OPENED_EXISTING_KEY, which shows the upper-case path
    // matched the existing key instead of making a second one.
    key = Create(L"SOFTWARE\\КЛЮЧ", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(Query(key, L"ЗНАЧЕНИЕ").size(), 4u);
    // Enumeration keeps the case of creation.
    wchar_t name[64];
    DWORD cch = 64;
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, L"Software", &software), ERROR_SUCCESS);
    // Index 0 is expected to be the key made here, spelt as at creation, not as the later
    // all-capital lookup spelt it.
    ASSERT_EQ(RegEnumKeyExW(software, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), L"Ключ");
    RegCloseKey(software);
    RegCloseKey(key);
}

TEST_F(RegistryTest, ValuesEnumerateInTheOrderOfCreation) {
    HKEY key = Create(L"Software\\Enum");
    DWORD n = 7;
    for (const wchar_t* name : {L"zeta", L"Alpha", L"", L"mid"})
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4);
    // "ALPHA" folds to the name of "Alpha", so its value is replaced in place: the count stays
    // four and the first spelling is the one enumerated.
    RegSetValueExW(key, L"ALPHA", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4);  // the same value
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[32];
        DWORD cch = 32, type = 0, value = 0, size = 4;
        LSTATUS status = RegEnumValueW(key, i, name, &cch, nullptr, &type,
                                       reinterpret_cast<BYTE*>(&value), &size);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        // cch comes back as the name's length without its terminator; the default value enumerates
        // as an empty name.
        EXPECT_EQ(cch, std::wcslen(name));
        EXPECT_EQ(value, 7u);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"zeta", L"Alpha", L"", L"mid"}));
    wchar_t tiny[2];
    // "zeta" needs five characters with its terminator, more than the two the buffer holds, so the
    // call answers ERROR_MORE_DATA.
    DWORD cch = 2;
    EXPECT_EQ(RegEnumValueW(key, 0, tiny, &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    RegCloseKey(key);
}

TEST_F(RegistryTest, WindowsErrorCodes) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Missing", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    key = Create(L"Software\\A\\B");
    EXPECT_EQ(RegQueryValueExW(key, L"none", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, L"none"), ERROR_FILE_NOT_FOUND);
    const BYTE data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    RegSetValueExW(key, L"v", 0, REG_BINARY, data, sizeof data);
    BYTE small[4];
    DWORD size = sizeof small;
    // The buffer holds 4 of the 8 bytes: the call fails with ERROR_MORE_DATA and sets size to the
    // 8 bytes needed.
    EXPECT_EQ(RegQueryValueExW(key, L"v", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    RegCloseKey(key);

    // A read-only handle cannot write.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\A\\B", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"v", 0, REG_BINARY, data, 1), ERROR_ACCESS_DENIED);
    RegCloseKey(key);

    // A key with subkeys is not deleted by RegDeleteKeyW; RegDeleteTreeW takes it all.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\A"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\A\\B", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\A"), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, HandleOfADeletedKeyFailsInsteadOfWritingElsewhere) {
    HKEY key = Create(L"Software\\Gone");
    // The key is deleted while its handle stays open; a write through that handle must fail with
    // ERROR_KEY_DELETED instead of creating the key again.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Gone"), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_KEY_DELETED);
    RegCloseKey(key);
}

TEST_F(RegistryTest, ClassesRootIsTheUsersSoftwareClasses) {
    HKEY key = nullptr;
    // A key made under HKEY_CLASSES_ROOT must be found under HKEY_CURRENT_USER\Software\Classes,
    // with its default value of the same size.
    ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT, L"CLSID\\{X}\\InProcServer32", &key), ERROR_SUCCESS);
    const wchar_t path[] = L"/opt/plugin.so";
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
    RegCloseKey(key);
    ASSERT_EQ(
        RegOpenKeyW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{X}\\InProcServer32", &key),
        ERROR_SUCCESS);
    EXPECT_EQ(Query(key, nullptr).size(), sizeof path);
    RegCloseKey(key);
}

TEST_F(RegistryTest, BrokenFileIsReportedAndKept) {
    HKEY key = Create(L"Software\\K");
    RegCloseKey(key);
    std::string file = root_.root() + "/registry/registry.dat";
    // The text has no first line Parse accepts. Because the header read for the file's identity
    // differs from the cached one, the next access parses the whole file again, Parse fails, and
    // the access stops before its op runs.
    kvtest::WriteFile(file, "not a registry\n");
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_READ, &key),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\New", &key), ERROR_REGISTRY_CORRUPT);
    // Neither the failed open nor the failed create writes anything, so the broken file is left
    // exactly as it was.
    EXPECT_EQ(kvtest::ReadFile(file), "not a registry\n");
}

TEST_F(RegistryTest, WritesLeaveNoTemporaryFilesAndOwnerOnlyFolders) {
    HKEY key = Create(L"Software\\K");
    // These five writes go to the journal, since the file Create wrote carries a mark, so
    // registry.jnl is one of the three names expected below.
    for (DWORD i = 0; i < 5; ++i)
        RegSetValueExW(key, L"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4);
    RegCloseKey(key);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.root() + "/registry"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.dat", "registry.jnl", "registry.lock"}));
    // Only the owner's bits may be set on the state root folder.
    auto perms = std::filesystem::status(root_.root()).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// Value names and data are bounded as on Windows; what is refused leaves the stored value.
TEST_F(RegistryTest, NamesAndDataAreBoundedAsOnWindows) {
    HKEY key = Create(L"Software\\K");
    // mib is exactly 1 MiB and over one byte more; binary data is bounded by its byte count.
    const std::vector<BYTE> mib(1 << 20, 0x5A), over((1 << 20) + 1, 0x5A);
    // Text counts as Windows counts it: two bytes a character.
    const std::wstring text((1 << 19), L'\x0416'), longer((1 << 19) + 1, L'\x0416');
    // A value name of 16383 characters is accepted and 16384 refused.
    const std::wstring name(16383, L'n'), longName(16384, L'n');
    auto bytes = [](const std::wstring& t) { return reinterpret_cast<const BYTE*>(t.data()); };
    auto size = [](const std::wstring& t) { return DWORD(t.size() * sizeof(wchar_t)); };
    const struct Case {
        const wchar_t* name;
        DWORD type;
        const BYTE* data;
        DWORD size;
        LSTATUS expected;
    } cases[] = {
        {L"bin", REG_BINARY, mib.data(), DWORD(mib.size()), ERROR_SUCCESS},
        {L"bin", REG_BINARY, over.data(), DWORD(over.size()), ERROR_INVALID_PARAMETER},
        {L"text", REG_SZ, bytes(text), size(text), ERROR_SUCCESS},
        {L"text", REG_SZ, bytes(longer), size(longer), ERROR_INVALID_PARAMETER},
        {name.c_str(), REG_DWORD, mib.data(), 4, ERROR_SUCCESS},
        {longName.c_str(), REG_DWORD, mib.data(), 4, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, name of " + std::to_string(wcslen(c.name)));
        // Each refused case uses the name of the accepted case before it, so the checks below also
        // show that a refusal leaves the earlier value in place.
        EXPECT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data, c.size), c.expected);
    }
    EXPECT_EQ(Query(key, L"bin"), mib);
    EXPECT_EQ(Query(key, L"text").size(), size(text));
    EXPECT_EQ(Query(key, name.c_str()).size(), 4u);
    EXPECT_TRUE(Query(key, longName.c_str()).empty());
    RegCloseKey(key);
}

// A key name is bounded at 255 characters as on Windows, at any depth of the path; a refused
// path creates none of its keys.
TEST_F(RegistryTest, KeyNamesAreBoundedAt255Characters) {
    // The bound counts characters, not bytes, as the Cyrillic cases of 255 and 256 characters
    // show.
    const std::wstring name(255, L'k'), longer(256, L'k');
    const struct Case {
        std::wstring path;
        LSTATUS expected;
    } cases[] = {
        {L"Software\\" + name, ERROR_SUCCESS},
        {L"Software\\" + longer, ERROR_INVALID_PARAMETER},
        {L"Software\\New\\" + longer + L"\\Sub", ERROR_INVALID_PARAMETER},
        {std::wstring(255, L'\x0416'), ERROR_SUCCESS},
        {std::wstring(256, L'\x0416'), ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.path.size()) + " characters");
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  c.expected);
        // A handle is given back only on success; a refused path leaves key null.
        EXPECT_EQ(key != nullptr, c.expected == ERROR_SUCCESS);
        if (key != nullptr)
            RegCloseKey(key);
        HKEY opened = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, c.path.c_str(), 0, KEY_READ, &opened),
                  c.expected == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
        if (opened != nullptr)
            RegCloseKey(opened);
    }
    HKEY partial = nullptr;
    // The third case failed on its second part; Software\New, the part before it, must not have
    // been created either.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\New", 0, KEY_READ, &partial),
              ERROR_FILE_NOT_FOUND);
}

// Text values are kept as text, every UTF-16 unit exactly (unpaired surrogates too); anything
// else comes back as written.
TEST_F(RegistryTest, TextIsStoredCompactlyAndExactly) {
    HKEY key = Create(L"Software\\K");
    std::wstring big(200000, L'a');
    // This holds unpaired surrogates (0xD800, 0xDC00), a code unit of 0xFFFF and embedded zeros,
    // which the file's text form must carry without change.
    const wchar_t odd[] = {L'%',   L'\\', L'\t',  L'\n',  0x7F,   0x80, 0x7FF, 0x800,
                           0xD800, L'x',  0xDC00, 0xFFFF, 0x0416, 0,    L'z',  0};
    const std::wstring tricky(odd, sizeof odd / sizeof odd[0]);
    // Five bytes are not a whole number of 4-byte characters, so this value cannot be kept as text
    // and must still come back byte for byte.
    const BYTE ragged[] = {0x41, 0, 0, 0, 0x42};  // not a whole number of characters
    const wchar_t wide[] = {0x10000, 0};          // not one UTF-16 unit
    auto set = [&](const wchar_t* name, DWORD type, const void* data, size_t size) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                                 static_cast<DWORD>(size)),
                  ERROR_SUCCESS);
    };
    set(L"big", REG_SZ, big.c_str(), (big.size() + 1) * sizeof(wchar_t));
    set(L"tricky", REG_EXPAND_SZ, tricky.data(), tricky.size() * sizeof(wchar_t));
    set(L"ragged", REG_SZ, ragged, sizeof ragged);
    set(L"wide", REG_MULTI_SZ, wide, sizeof wide);
    RegCloseKey(key);
    const std::string dir = root_.root() + "/registry/";
    std::string file = kvtest::ReadFile(dir + "registry.dat");
    // A byte a character, not the hex of four, in the file and the journal together.
    EXPECT_LT(file.size() + kvtest::ReadFile(dir + "registry.jnl").size(), big.size() + 1000);

    // Read again by a fresh parse, as another process reads it: the same file written again.
    ASSERT_EQ(file.rfind("KVREG\t2\t", 0), 0u);
    // Removing the file and writing the same bytes again gives a new file whose identity need not
    // match the cached one, so the shared cache parses it again, as a fresh process would.
    std::filesystem::remove(dir + "registry.dat");
    kvtest::WriteFile(dir + "registry.dat", file);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_READ, &key), ERROR_SUCCESS);
    auto same = [&](const wchar_t* name, const void* data, size_t size) {
        std::vector<BYTE> got = Query(key, name);
        const auto* p = static_cast<const BYTE*>(data);
        EXPECT_EQ(got, std::vector<BYTE>(p, p + size)) << kv::platform::Utf16ToUtf8(name);
    };
    same(L"big", big.c_str(), (big.size() + 1) * sizeof(wchar_t));
    same(L"tricky", tricky.data(), tricky.size() * sizeof(wchar_t));
    same(L"ragged", ragged, sizeof ragged);
    same(L"wide", wide, sizeof wide);
    RegCloseKey(key);
}

// A file of the first format (every value as hex) still reads, and the next write keeps what it
// held. A file replaced behind the process's back is read anew.
TEST_F(RegistryTest, FilesOfTheFirstFormatStillRead) {
    // Making Software creates the registry folder before the test writes its own file into it.
    HKEY key = Create(L"Software");  // makes the folder
    RegCloseKey(key);
    const std::string file = root_.root() + "/registry/registry.dat";
    // "Да" as a REG_SZ of 4-byte units with its terminator, and a REG_DWORD 7.
    const std::string old =
        "KVREG\t1\nK\tHKCU\nK\tHKCU\\Software\nK\tHKCU\\Software\\Old\n"
        "V\tText\t1\t140400003004000000000000\nV\tNumber\t4\t07000000\nK\tHKLM\n";
    // This text starts "KVREG\t1", unlike the cached format 2 header, so the next access parses it
    // again.
    kvtest::WriteFile(file, old);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Old", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const wchar_t yes[] = L"\x0414\x0430";
    auto expectOld = [&] {
        std::vector<BYTE> text = Query(key, L"Text");
        ASSERT_EQ(text.size(), sizeof yes);
        EXPECT_EQ(std::memcmp(text.data(), yes, sizeof yes), 0);
        EXPECT_EQ(Query(key, L"Number"), (std::vector<BYTE>{7, 0, 0, 0}));
    };
    expectOld();
    DWORD one = 1;
    // A format 1 file has no mark, so Persist cannot journal the change and writes the whole file
    // anew in format 2; the check below shows that.
    ASSERT_EQ(RegSetValueExW(key, L"New", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(kvtest::ReadFile(file).rfind("KVREG\t2\t", 0), 0u);
    expectOld();
    EXPECT_EQ(Query(key, L"New").size(), 4u);

    // Putting the old text back changes the header and size the cache compared, so the value New
    // written since is gone.
    kvtest::WriteFile(file, old);
    EXPECT_TRUE(Query(key, L"New").empty());
    expectOld();
    RegCloseKey(key);
}

// One change is written by itself: the file stays as it was and the journal grows by the
// change; a fresh parse (another process, a later start) reads the file and then the journal.
// Once the journal holds as much as the file, the whole is written anew and the journal goes;
// a removed key rewrites the file at once, so that its names are left nowhere.
TEST_F(RegistryTest, ChangesAreJournaledAndFoldedIntoTheFile) {
    const std::string dir = root_.root() + "/registry/";
    HKEY key = Create(L"Software\\K");
    // Create is the first write of a fresh registry; with no file, and so no mark, it writes the
    // whole file, and this copy is then compared against.
    const std::string file = kvtest::ReadFile(dir + "registry.dat");
    auto journal = [&] {
        return std::filesystem::exists(dir + "registry.jnl")
                   ? std::filesystem::file_size(dir + "registry.jnl")
                   : 0;
    };
    auto reparse = [&] {  // the file read anew, as another process would
        std::string text = kvtest::ReadFile(dir + "registry.dat");
        std::filesystem::remove(dir + "registry.dat");
        kvtest::WriteFile(dir + "registry.dat", text);
    };
    const std::wstring value(1000, L'v');
    auto set = [&](const std::wstring& name) {
        return RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(value.c_str()),
                              DWORD((value.size() + 1) * sizeof(wchar_t)));
    };
    std::uintmax_t before = journal();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(set(L"p" + std::to_wstring(i)), ERROR_SUCCESS);
        // Each set appends one record: at least the thousand characters of the value, at one byte
        // each, and less than a hundred bytes of key, name and length lines besides.
        const std::uintmax_t now = journal();
        EXPECT_GT(now, before + value.size());  // the change itself, as text
        EXPECT_LT(now, before + value.size() + 100);
        before = now;
    }
    // Fifty changes later the file is untouched: every change went to the journal alone.
    EXPECT_EQ(kvtest::ReadFile(dir + "registry.dat"), file);
    ASSERT_EQ(RegDeleteValueW(key, L"p7"), ERROR_SUCCESS);
    ASSERT_EQ(set(L"P8"), ERROR_SUCCESS);  // replaces p8
    DWORD seven = 7;
    ASSERT_EQ(RegSetValueExW(key, L"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&seven), 4),
              ERROR_SUCCESS);
    // Creating new keys is journaled too; only removing or emptying a key forces a rewrite.
    HKEY sub = Create(L"Software\\K\\Sub\\Deeper");
    RegCloseKey(sub);
    EXPECT_EQ(kvtest::ReadFile(dir + "registry.dat"), file);

    auto expectAll = [&] {
        EXPECT_TRUE(Query(key, L"p7").empty());
        EXPECT_EQ(Query(key, L"p8").size(), (value.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(Query(key, L"p49").size(), (value.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(Query(key, L"n"), (std::vector<BYTE>{7, 0, 0, 0}));
        DWORD index = 0, count = 0;
        wchar_t name[32];
        for (DWORD n = 32; RegEnumValueW(key, index, name, &n, nullptr, nullptr, nullptr,
                                         nullptr) == ERROR_SUCCESS;
             n = 32)
            ++index, ++count;
        // p0 to p49 less p7 is 49 values, plus n is 50; the set of "P8" replaced p8 instead of
        // adding a fifty-second.
        EXPECT_EQ(count, 50u);  // 49 left of p0..p49, and n
        HKEY deeper = nullptr;
        EXPECT_EQ(
            RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K\\Sub\\Deeper", 0, KEY_READ, &deeper),
            ERROR_SUCCESS);
        RegCloseKey(deeper);
    };
    // The cache is made to parse again, so everything checked must come from the file followed by
    // the replayed journal.
    reparse();
    expectAll();

    // Past the file's size the journal is folded in.
    for (int i = 50; i < 400 && journal() != 0; ++i)
        ASSERT_EQ(set(L"p" + std::to_wstring(i)), ERROR_SUCCESS);
    EXPECT_EQ(journal(), 0u);
    // The rewritten file now holds what the journal held, more than the fifty values of a thousand
    // characters each.
    EXPECT_GT(kvtest::ReadFile(dir + "registry.dat").size(), 50 * value.size());
    ASSERT_EQ(set(L"after"), ERROR_SUCCESS);
    EXPECT_GT(journal(), 0u);
    reparse();
    EXPECT_EQ(Query(key, L"after").size(), (value.size() + 1) * sizeof(wchar_t));

    // A removed key: the file written anew without it, no journal naming it.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\K\\Sub"), ERROR_SUCCESS);
    EXPECT_EQ(journal(), 0u);
    EXPECT_EQ(kvtest::ReadFile(dir + "registry.dat").find("Deeper"), std::string::npos);
    reparse();
    EXPECT_EQ(Query(key, L"after").size(), (value.size() + 1) * sizeof(wchar_t));
    RegCloseKey(key);
}

// A writer killed in the middle of a change leaves a torn record: it counts for nothing, and
// the next write cuts it off. A journal left from an earlier file (its mark is not the file's)
// is never applied.
TEST_F(RegistryTest, TornAndStaleJournalsCountForNothing) {
    const std::string dir = root_.root() + "/registry/";
    HKEY key = Create(L"Software\\K");
    DWORD one = 1, two = 2;
    ASSERT_EQ(RegSetValueExW(key, L"a", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    // Create wrote the file; the set of a made the journal, its first line naming the file's mark,
    // followed by one record.
    const std::string whole = kvtest::ReadFile(dir + "registry.jnl");
    ASSERT_FALSE(whole.empty());
    // Each tail lacks a whole record ending with its "C" length line, so Replay's end stops after
    // whole and the record setting b is not applied.
    const std::string torn[] = {
        "K\tHKCU\\Software\\K\nV\tb\t4\t0200",
        "K\tHKCU\\Software\\K\nV\tb\t4\t02000000\n",
        "K\tHKCU\\Software\\K\nV\tb\t4\t02000000\nC\t2",
    };
    for (const std::string& tail : torn) {
        SCOPED_TRACE(tail);
        kvtest::WriteFile(dir + "registry.jnl", whole + tail);
        // The data file is written anew so that the cache parses the file and the whole journal
        // again, instead of reading on from where it had stopped.
        std::string text = kvtest::ReadFile(dir + "registry.dat");
        std::filesystem::remove(dir + "registry.dat");
        kvtest::WriteFile(dir + "registry.dat", text);
        EXPECT_EQ(Query(key, L"a"), (std::vector<BYTE>{1, 0, 0, 0}));
        EXPECT_TRUE(Query(key, L"b").empty());
    }
    // This write finds the journal longer than its applied length and truncates it back to the end
    // of the last whole record before appending, so after keeps whole and holds no b.
    ASSERT_EQ(RegSetValueExW(key, L"c", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4),
              ERROR_SUCCESS);
    const std::string after = kvtest::ReadFile(dir + "registry.jnl");
    EXPECT_EQ(after.compare(0, whole.size(), whole), 0);
    EXPECT_EQ(after.find("\tb\t"), std::string::npos);
    EXPECT_EQ(Query(key, L"c"), (std::vector<BYTE>{2, 0, 0, 0}));

    // The journal of another file: the file's own values only.
    std::string text = kvtest::ReadFile(dir + "registry.dat");
    // The 16 characters after "KVREG\t2\t" are the file's mark; replacing them in the journal
    // makes its first line name a different file.
    std::string mark = text.substr(8, 16);
    std::string stale = after;
    stale.replace(stale.find(mark), 16,
                  mark == "0123456789abcdef" ? "fedcba9876543210" : "0123456789abcdef");
    kvtest::WriteFile(dir + "registry.jnl", stale);
    std::filesystem::remove(dir + "registry.dat");
    kvtest::WriteFile(dir + "registry.dat", text);
    // A journal naming another mark is not applied, so a and c, which lived only in the journal,
    // are gone, while the key itself is still in the file.
    EXPECT_TRUE(Query(key, L"a").empty());
    EXPECT_TRUE(Query(key, L"c").empty());
    // The next write starts a journal of its own.
    ASSERT_EQ(RegSetValueExW(key, L"d", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(kvtest::ReadFile(dir + "registry.jnl")
                  .find(mark == "0123456789abcdef" ? "fedcba9876543210" : "0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(Query(key, L"d"), (std::vector<BYTE>{2, 0, 0, 0}));
    RegCloseKey(key);
}

// Processes writing at once lose nothing: every change of every writer is there after.
TEST_F(RegistryTest, WritersInSeveralProcessesLoseNothing) {
    HKEY key = Create(L"Software\\K");
    RegCloseKey(key);
    constexpr int kWriters = 4, kEach = 40;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        // Each child has its own copy of the shared cache; only the file lock orders the writers,
        // so each access checks the file and journal that another process may have changed.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY k = nullptr;
            // A failed open counts as one failure, and the child's writes through the null handle
            // then fail as well.
            int failures = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_ALL_ACCESS,
                                         &k) != ERROR_SUCCESS;
            for (DWORD i = 0; i < kEach; ++i) {
                std::wstring name = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(i);
                std::wstring value(i * 50, L'x');  // now and then past the journal's bound
                failures +=
                    RegSetValueExW(k, name.c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   DWORD((value.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS;
            }
            RegCloseKey(k);
            // _exit ends the child without running the copied test framework's exit handlers or
            // static destructors; the exit code alone reports failure.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_READ, &key), ERROR_SUCCESS);
    for (int w = 0; w < kWriters; ++w)
        for (DWORD i = 0; i < kEach; ++i) {
            std::wstring name = L"w" + std::to_wstring(w) + L"-" + std::to_wstring(i);
            // Every writer's every value must be there with its full length, whether it reached
            // the file by a journal record or by a rewrite.
            EXPECT_EQ(Query(key, name.c_str()).size(), (i * 50 + 1) * sizeof(wchar_t))
                << kv::platform::Utf16ToUtf8(name.c_str());
        }
    RegCloseKey(key);
}

// A key's own quota: the values it may hold and their size together, names included; a value
// replaced counts once; what is refused leaves the key as it was.
TEST_F(RegistryTest, QuotaBoundsTheValuesOfAKey) {
    HKEY key = Create(L"Software\\Q");
    // KvRegSetValueWithinQuotaW is called with a bound of 3 values and 1000 bytes; each name is
    // counted at two bytes a character.
    auto set = [&](const wchar_t* name, size_t bytes) {
        std::vector<BYTE> data(bytes, 0x41);
        return KvRegSetValueWithinQuotaW(key, name, REG_BINARY, data.data(), DWORD(bytes), 3, 1000);
    };
    const struct Case {
        const wchar_t* name;
        size_t bytes;
        LSTATUS expected;
    } cases[] = {
        {L"a", 300, ERROR_SUCCESS},           // 2 + 300
        {L"b", 300, ERROR_SUCCESS},           // 604
        {L"c", 400, ERROR_NOT_ENOUGH_QUOTA},  // 1006
        {L"c", 394, ERROR_SUCCESS},           // 1000
        {L"d", 0, ERROR_NOT_ENOUGH_QUOTA},    // a fourth value
        {L"A", 298, ERROR_SUCCESS},           // replaces a: 998
        {L"b", 303, ERROR_NOT_ENOUGH_QUOTA},  // 1001
    };
    // c at 394 bytes costs 2 + 394 = 396, which with a and b at 302 each reaches exactly 1000, so
    // the bound is inclusive; the earlier 400 bytes would have made 1006.
    for (const Case& c : cases) {
        SCOPED_TRACE(kv::platform::Utf16ToUtf8(c.name) + " " + std::to_string(c.bytes));
        EXPECT_EQ(set(c.name, c.bytes), c.expected);
    }
    // The refused b of 303 left b at 300, and A replaced a's data while the value kept the name a.
    EXPECT_EQ(Query(key, L"a").size(), 298u);
    EXPECT_EQ(Query(key, L"b").size(), 300u);
    EXPECT_EQ(Query(key, L"c").size(), 394u);
    EXPECT_TRUE(Query(key, L"d").empty());
    // Without the quota the Windows bounds alone apply.
    const std::vector<BYTE> more(2000, 0x42);
    // Through RegSetValueExW no quota applies, so a fourth value of 2000 bytes is accepted.
    EXPECT_EQ(RegSetValueExW(key, L"d", 0, REG_BINARY, more.data(), DWORD(more.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace
