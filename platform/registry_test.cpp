#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"

namespace {

using kv::platform::testing::FreshStateRoot;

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
    kv::platform::testing::WriteText(file, "not a registry\n");
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\K", 0, KEY_READ, &key),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\New", &key), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(kv::platform::testing::Slurp(file), "not a registry\n");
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

}  // namespace
