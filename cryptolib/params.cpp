// SPDX-License-Identifier: GPL-3.0-or-later
// Module parameters, kept in the registry under HKEY_CURRENT_USER\Software\Kelvane\Crypto.
#include <algorithm>
#include <cwchar>

#include "cryptolib/crypto_api.h"
#include "cryptolib/ossl.h"
#include "platform/registry.h"
#include "platform/state_root.h"

namespace {

constexpr const wchar_t* kKey = L"Software\\Kelvane\\Crypto";

// A name of at most 255 characters; a value of at most 1 MiB in UTF-16 with its terminator.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxValueLength = (1 << 20) / 2 - 1;
// All parameters together: every start of every deliverable, for every site, reads them.
constexpr DWORD kMaxParameters = 256;
constexpr unsigned long long kMaxParameterBytes = 2ull << 20;

// The parameters the signing core reads, with the values they have until they are set.
struct Known {
    const char* name;
    const char* value;
};
constexpr Known kKnown[] = {
    {"[app]TRACE", "0"},
    {"UsePKCS7InsteadCMS", "0"},
    {"PDFSignatureLocation", ""},
    {"PDFSignatureReason", ""},
    {"SertificatePoliciesKCUsage", "0"},
    {"ExtKeyUsageProviderTypeOID", ""},
};

bool ReadStored(LPCWSTR name, std::wstring& value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    bool found = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                 type == REG_SZ;
    if (found) {
        std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, 0);
        found = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                                 &size) == ERROR_SUCCESS;
        auto end = std::find(buf.begin(), buf.begin() + size / sizeof(wchar_t), 0);
        value.assign(buf.begin(), end);
    }
    RegCloseKey(key);
    return found;
}

bool DefaultOf(LPCWSTR name, std::wstring& value) {
    std::string utf8 = kv::platform::Utf16ToUtf8(name);
    for (const Known& k : kKnown) {
        if (utf8 == k.name) {
            value = kv::platform::Utf8ToUtf16(k.value);
            return true;
        }
    }
    return false;
}

}  // namespace

KV_EXPORT DWORD GetParameterValue(LPCWSTR wszName, LPWSTR wszValue, DWORD* pcchValue) {
    if (!wszName || !*wszName || !pcchValue) {
        return 0;
    }
    std::wstring value;
    if (!ReadStored(wszName, value) && !DefaultOf(wszName, value)) {
        return 0;
    }
    if (!wszValue || *pcchValue == 0) {
        *pcchValue = static_cast<DWORD>(value.size());
        return 1;
    }
    // The capacity includes the terminator.
    size_t n = std::min<size_t>(value.size(), *pcchValue - 1);
    std::copy(value.begin(), value.begin() + n, wszValue);
    wszValue[n] = 0;
    *pcchValue = static_cast<DWORD>(n);
    return 1;
}

KV_EXPORT DWORD SetParameterValue(LPCWSTR wszName, LPCWSTR wszValue) {
    if (!wszName || !*wszName) {
        return ERROR_INVALID_PARAMETER;
    }
    // Names and values are bounded as the Windows registry bounds them, and all of them
    // together by the parameters' own quota (ERROR_NOT_ENOUGH_QUOTA past it): every start of
    // every deliverable reads them.
    std::wstring value = wszValue ? wszValue : L"";
    if (std::wcslen(wszName) > kMaxNameLength || value.size() > kMaxValueLength) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return static_cast<DWORD>(rc);
    }
    rc = KvRegSetValueWithinQuotaW(key, wszName, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)),
                                   kMaxParameters, kMaxParameterBytes);
    RegCloseKey(key);
    return static_cast<DWORD>(rc);
}
