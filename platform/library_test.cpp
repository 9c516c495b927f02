// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/dialogs.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/state_root.h"
#include "testing/files.h"
#include "testing/state_root.h"

namespace {

using kv::platform::Utf8ToUtf16;

std::string SystemMessage(DWORD code) {
    char* text = nullptr;
    DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0,
        nullptr);
    std::string s = n != 0 ? std::string(text, n) : std::string();
    LocalFree(text);
    return s;
}

TEST(LibraryTest, MissingModuleKeepsTheLoadersTextForFormatMessage) {
    std::wstring path = L"/nonexistent/dir/crypto.so";
    EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    std::string text = SystemMessage(ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(text.rfind("The specified module could not be found.", 0), 0u) << text;
    EXPECT_NE(text.find("/nonexistent/dir/crypto.so"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // A later successful load drops the detail.
    HMODULE m = LoadLibraryW(L"cryptui.dll");
    ASSERT_NE(m, nullptr);
    FreeLibrary(m);
    EXPECT_EQ(SystemMessage(ERROR_MOD_NOT_FOUND), "The specified module could not be found.\r\n");
}

TEST(LibraryTest, FileThatIsNoModule) {
    kvtest::FreshStateRoot root;
    std::string file = root.scratch() + "/fake.so";
    kvtest::WriteFile(file, "not an ELF file");
    EXPECT_EQ(LoadLibraryW(Utf8ToUtf16(file).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST(LibraryTest, DialogModulesAreThisLayer) {
    struct Case {
        const wchar_t* module;
        const char* export_;
    } cases[] = {{L"CryptDlg.Dll", "CertSelectCertificateW"},
                 {L"cryptui.dll", "CryptUIDlgViewSignerInfoW"}};
    for (const Case& c : cases) {
        HMODULE m = LoadLibraryW(c.module);
        ASSERT_NE(m, nullptr) << c.export_;
        FARPROC f = GetProcAddress(m, c.export_);
        EXPECT_EQ(reinterpret_cast<void*>(f),
                  c.export_[0] == 'C' && c.export_[4] == 'S'
                      ? reinterpret_cast<void*>(&CertSelectCertificateW)
                      : reinterpret_cast<void*>(&CryptUIDlgViewSignerInfoW));
        EXPECT_EQ(GetProcAddress(m, "NoSuchExport"), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
        EXPECT_TRUE(FreeLibrary(m));
    }
}

// The crypto library's handle is the one the bindings hold, counted across them (each module
// of the process that binds the library shares it): the typed lookup answers null without it,
// for an export it lacks, and the export itself otherwise; only the last release clears it.
TEST(LibraryTest, CryptoLibraryLookupFollowsTheHandleHeld) {
    using LoadFn = HMODULE (*)(LPCWSTR);
    ASSERT_EQ(kv::platform::CryptoLibrary(), nullptr);
    EXPECT_EQ(kv::platform::CryptoFunction<LoadFn>("LoadLibraryW"), nullptr);
    kv::platform::ReleaseCryptoLibrary();        // nothing held: nothing happens
    HMODULE own = LoadLibraryW(L"cryptui.dll");  // this layer's own module, one load per hold
    HMODULE again = LoadLibraryW(L"cryptui.dll");
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(again, own);
    kv::platform::HoldCryptoLibrary(own);
    kv::platform::HoldCryptoLibrary(again);
    EXPECT_EQ(kv::platform::CryptoLibrary(), own);
    EXPECT_EQ(kv::platform::CryptoFunction<LoadFn>("LoadLibraryW"), &LoadLibraryW);
    EXPECT_EQ(kv::platform::CryptoFunction<LoadFn>("NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    kv::platform::ReleaseCryptoLibrary();
    EXPECT_EQ(kv::platform::CryptoFunction<LoadFn>("LoadLibraryW"), &LoadLibraryW);
    kv::platform::ReleaseCryptoLibrary();
    EXPECT_EQ(kv::platform::CryptoLibrary(), nullptr);
    EXPECT_EQ(kv::platform::CryptoFunction<LoadFn>("LoadLibraryW"), nullptr);
}

TEST(LibraryTest, SystemMessages) {
    struct Case {
        DWORD code;
        const char* text;
    } cases[] = {
        {2, "The system cannot find the file specified.\r\n"},
        {5, "Access is denied.\r\n"},
        {1223, "The operation was canceled by the user.\r\n"},
        {0x80070005, "Access is denied.\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SystemMessage(c.code), c.text) << c.code;
    EXPECT_EQ(SystemMessage(0x1234567), "");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

    char small[8];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5,
                             0, small, sizeof small, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    char big[64];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_MAX_WIDTH_MASK,
                             nullptr, 5, 0, big, sizeof big, nullptr),
              17u);
    EXPECT_STREQ(big, "Access is denied.");
}

}  // namespace
