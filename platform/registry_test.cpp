#include "platform/registry.h"

#include <gtest/gtest.h>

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

class RegistryTest : public ::testing::Test {
protected:
    FreshStateRoot root_;

    HKEY Create(const wchar_t* path, DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }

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
    HKEY key = Create(L"Software\\Ключ", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    DWORD one = 1;
    RegSetValueExW(key, L"Значение", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
    RegCloseKey(key);
    key = Create(L"SOFTWARE\\КЛЮЧ", &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(Query(key, L"ЗНАЧЕНИЕ").size(), 4u);
    // Enumeration keeps the case of creation.
    wchar_t name[64];
    DWORD cch = 64;
    HKEY software = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, L"Software", &software), ERROR_SUCCESS);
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
        EXPECT_EQ(cch, std::wcslen(name));
        EXPECT_EQ(value, 7u);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"zeta", L"Alpha", L"", L"mid"}));
    wchar_t tiny[2];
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
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Gone"), ERROR_SUCCESS);
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, L"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_KEY_DELETED);
    RegCloseKey(key);
}

TEST_F(RegistryTest, ClassesRootIsTheUsersSoftwareClasses) {
    HKEY key = nullptr;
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
    kvtest::WriteFile(file, "not a registry\n");
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_READ, &key),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\New", &key), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(kvtest::ReadFile(file), "not a registry\n");
}

TEST_F(RegistryTest, WritesLeaveNoTemporaryFilesAndOwnerOnlyFolders) {
    HKEY key = Create(L"Software\\K");
    for (DWORD i = 0; i < 5; ++i)
        RegSetValueExW(key, L"n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4);
    RegCloseKey(key);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_.root() + "/registry"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"registry.dat", "registry.lock"}));
    auto perms = std::filesystem::status(root_.root()).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// Value names and data are bounded as on Windows; what is refused leaves the stored value.
TEST_F(RegistryTest, NamesAndDataAreBoundedAsOnWindows) {
    HKEY key = Create(L"Software\\K");
    const std::vector<BYTE> mib(1 << 20, 0x5A), over((1 << 20) + 1, 0x5A);
    // Text counts as Windows counts it: two bytes a character.
    const std::wstring text((1 << 19), L'\x0416'), longer((1 << 19) + 1, L'\x0416');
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
        EXPECT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data, c.size), c.expected);
    }
    EXPECT_EQ(Query(key, L"bin"), mib);
    EXPECT_EQ(Query(key, L"text").size(), size(text));
    EXPECT_EQ(Query(key, name.c_str()).size(), 4u);
    EXPECT_TRUE(Query(key, longName.c_str()).empty());
    RegCloseKey(key);
}

// Text values are kept as text, every UTF-16 unit exactly (unpaired surrogates too); anything
// else comes back as written.
TEST_F(RegistryTest, TextIsStoredCompactlyAndExactly) {
    HKEY key = Create(L"Software\\K");
    std::wstring big(200000, L'a');
    const wchar_t odd[] = {L'%',   L'\\', L'\t',  L'\n',  0x7F,   0x80, 0x7FF, 0x800,
                           0xD800, L'x',  0xDC00, 0xFFFF, 0x0416, 0,    L'z',  0};
    const std::wstring tricky(odd, sizeof odd / sizeof odd[0]);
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
    std::string file = kvtest::ReadFile(root_.root() + "/registry/registry.dat");
    EXPECT_LT(file.size(), big.size() + 1000);  // a byte a character, not the hex of four

    // Read again by a fresh parse, as another process reads it: the same file under a new mark.
    ASSERT_EQ(file.rfind("KVREG\t2\t", 0), 0u);
    file.replace(
        8, 16,
        file.compare(8, 16, "0123456789abcdef") == 0 ? "fedcba9876543210" : "0123456789abcdef");
    kvtest::WriteFile(root_.root() + "/registry/registry.dat", file);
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
    HKEY key = Create(L"Software");  // makes the folder
    RegCloseKey(key);
    const std::string file = root_.root() + "/registry/registry.dat";
    // "Да" as a REG_SZ of 4-byte units with its terminator, and a REG_DWORD 7.
    const std::string old =
        "KVREG\t1\nK\tHKCU\nK\tHKCU\\Software\nK\tHKCU\\Software\\Old\n"
        "V\tText\t1\t140400003004000000000000\nV\tNumber\t4\t07000000\nK\tHKLM\n";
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
    ASSERT_EQ(RegSetValueExW(key, L"New", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(kvtest::ReadFile(file).rfind("KVREG\t2\t", 0), 0u);
    expectOld();
    EXPECT_EQ(Query(key, L"New").size(), 4u);

    kvtest::WriteFile(file, old);
    EXPECT_TRUE(Query(key, L"New").empty());
    expectOld();
    RegCloseKey(key);
}

}  // namespace
