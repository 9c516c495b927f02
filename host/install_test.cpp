// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/install.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/json_value.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "testing/env_guard.h"
#include "testing/temp_dir.h"

namespace {

// ParseExtensionIds trims quotes and blanks that ExtractOptionValue leaves, and each value stops
// at the next "--": "abc def --log" gives "abc def", "ab--cd" gives "ab", and
// "--firefoxid=--firefoxid=ff" gives "ff" because both occurrences of the option are removed
// before the value is read.
TEST(InstallTest, ExtensionIdsFromTheCommandLine) {
    struct Case {
        const char* line;
        const char* chrome;
        const char* firefox;
    } cases[] = {
        {"Tarvel --install --chromeid=abc --firefoxid=def", "abc", "def"},
        {"Tarvel --install --chromeid=abc def --log", "abc def", ""},
        {"Tarvel --install --chromeid=\"abc\" --firefoxid= \"x@y\"\t", "abc", "x@y"},
        {"Tarvel --firefoxid=--firefoxid=ff --install", "", "ff"},
        {"Tarvel --chromeid=ab--cd", "ab", ""},
        {"Tarvel --install", "", ""},
    };
    for (const Case& c : cases) {
        ExtensionIds ids = ParseExtensionIds(c.line);
        EXPECT_EQ(ids.chrome, c.chrome) << c.line;
        EXPECT_EQ(ids.firefox, c.firefox) << c.line;
    }
}

// Without either id the shipped extension's are registered; naming one keeps the parsed ids.
TEST(InstallTest, ShippedExtensionIdsWhenNoneIsGiven) {
    // The expected ids are std::string so that the shipped constants and the literals compare
    // alike; an empty string here means that browser is left unregistered.
    struct Case {
        const char* line;
        std::string chrome, firefox;
    } cases[] = {
        {"Tarvel --install", kShippedChromeId, kShippedFirefoxId},
        {"Tarvel --install --log", kShippedChromeId, kShippedFirefoxId},
        {"Tarvel --install --chromeid=abc", "abc", ""},
        {"Tarvel --install --firefoxid=x@y", "", "x@y"},
    };
    for (const Case& c : cases) {
        ExtensionIds ids = InstallExtensionIds(c.line);
        EXPECT_EQ(ids.chrome, c.chrome) << c.line;
        EXPECT_EQ(ids.firefox, c.firefox) << c.line;
    }
}

// The two templates differ only in the key of the list: allowed_origins wraps the id as a
// chrome-extension origin, allowed_extensions takes it bare, even when it is empty.
TEST(InstallTest, ManifestsFollowTheTemplates) {
    EXPECT_EQ(
        MakeManifest(false, "com.kelvane.tarvel", "/opt/k/Tarvel", "abc"),
        "{\n\t\"name\": \"com.kelvane.tarvel\",\n\t\"description\": \"Crypto functions host\",\n"
        "\t\"path\": \"/opt/k/Tarvel\",\n\t\"type\": \"stdio\",\n\t\"allowed_origins\": [\n"
        "\t\t\"chrome-extension://abc/\"\n\t]\n}");
    EXPECT_EQ(
        MakeManifest(true, "com.kelvane.tarvel", "/opt/k/Tarvel", ""),
        "{\n\t\"name\": \"com.kelvane.tarvel\",\n\t\"description\": \"Crypto functions host\",\n"
        "\t\"path\": \"/opt/k/Tarvel\",\n\t\"type\": \"stdio\",\n\t\"allowed_extensions\": [\n"
        "\t\t\"\"\n\t]\n}");
}

// Every path must come back unchanged through a JSON parse: backslash, quote and tab need escapes,
// and multi-byte UTF-8 must survive, including a character that has no place in code page 1251.
TEST(InstallTest, ManifestPathsStayValidJsonStrings) {
    const std::string paths[] = {"/opt/a\\b/Tarvel", "/opt/\"q\"/Tarvel", "/opt/\t/Tarvel",
                                 "/home/\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C/Tarvel",  // Cyrillic
                                 "/home/\xE4\xB8\xAD/Tarvel"};                     // outside 1251
    for (const std::string& path : paths) {
        for (bool firefox : {false, true}) {
            std::string manifest = MakeManifest(firefox, "com.kelvane.tarvel", path, "id\\1");
            // One UTF-16 unit per UTF-8 byte at most, so size + 1 is always enough room.
            std::wstring wide(manifest.size() + 1, L'\0');
            int n = MultiByteToWideChar(CP_UTF8, 0, manifest.data(), int(manifest.size()),
                                        wide.data(), int(wide.size()));
            wide.resize(size_t(n));
            CJsonValue* parsed = ParseJsonText(wide.c_str());
            ASSERT_NE(parsed, nullptr) << manifest;
            std::wstring pathBack = GetJsonStringMember(parsed->GetMembers(), L"path");
            // Four bytes per UTF-16 unit covers any UTF-8 encoding of the text.
            std::string utf8(pathBack.size() * 4, '\0');
            int m = WideCharToMultiByte(CP_UTF8, 0, pathBack.data(), int(pathBack.size()),
                                        utf8.data(), int(utf8.size()), nullptr, nullptr);
            utf8.resize(size_t(m));
            EXPECT_EQ(utf8, path);
            CJsonValue::Release(parsed);
        }
    }
}

// KELVANE_HOME points at a fresh temporary folder for each test, so any manifest that goes to the
// state root lands there and is removed afterwards.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = kvtest::MakeTempDir("host-install");
        home_ = std::make_unique<kvtest::ScopedEnv>("KELVANE_HOME", dir_);
    }
    void TearDown() override {
        // The variable is restored before its folder is deleted.
        home_.reset();
        std::filesystem::remove_all(dir_);
    }
    // Reads a key's default value under HKEY_CURRENT_USER, or "<missing>" when the key cannot be
    // opened; a type other than REG_SZ fails the test.
    static std::wstring DefaultValue(const std::wstring& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return L"<missing>";
        DWORD type = 0, size = 0;
        // The first query only learns the size in bytes; the second fills a buffer of that many
        // wide characters.
        RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
        std::wstring value(size / sizeof(wchar_t), L'\0');
        RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &size);
        RegCloseKey(key);
        EXPECT_EQ(type, DWORD(REG_SZ));
        return value;
    }
    std::string dir_;
    std::unique_ptr<kvtest::ScopedEnv> home_;
};

// Each browser gets a key in both the plain and the Wow6432Node view, and each key's default value
// is the manifest path beside the executable, written with forward slashes.
TEST_F(RegistryTest, BothViewsOfBothBrowsersNameTheManifests) {
    ASSERT_TRUE(RegisterChromeHost(L"com.kelvane.tarvel"));
    ASSERT_TRUE(RegisterFirefoxHost(L"com.kelvane.tarvel"));
    // The expected folder is the running executable's own, read through /proc/self/exe.
    std::wstring dir = std::filesystem::canonical("/proc/self/exe").parent_path().wstring();
    struct Case {
        const wchar_t* key;
        std::wstring value;
    } cases[] = {
        {L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.kelvane.tarvel",
         dir + L"/com.kelvane.tarvel.chrome.json"},
        {L"Software\\Wow6432Node\\Google\\Chrome\\NativeMessagingHosts\\com.kelvane.tarvel",
         dir + L"/com.kelvane.tarvel.chrome.json"},
        {L"Software\\Mozilla\\NativeMessagingHosts\\com.kelvane.tarvel",
         dir + L"/com.kelvane.tarvel.firefox.json"},
        {L"Software\\Wow6432Node\\Mozilla\\NativeMessagingHosts\\com.kelvane.tarvel",
         dir + L"/com.kelvane.tarvel.firefox.json"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DefaultValue(c.key), c.value) << c.key;
    // A second run overwrites the values and keeps one key each.
    ASSERT_TRUE(RegisterChromeHost(L"com.kelvane.tarvel"));
    // Registering again must leave the same value behind rather than fail on the existing key.
    EXPECT_EQ(DefaultValue(cases[0].key), cases[0].value);
}

}  // namespace
