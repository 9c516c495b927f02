// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in crypto.so for the signing tests: exports that answer what the test asks through
// environment variables and write every call's arguments to the file KV_FAKE_RECORD, so that
// the operations' handling of library answers the real library never gives can be checked.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cryptolib/crypto_api.h"
#include "platform/memory.h"

namespace {

// A variable that is set but empty answers "", not the fallback.
std::string Env(const char* name, const char* fallback = "") {
    const char* value = getenv(name);
    return value != nullptr ? value : fallback;
}

// strtoul with base 0 reads "0x80090017" as hex and "010" as octal; unset or empty gives the
// fallback, text that is no number gives 0.
DWORD EnvCode(const char* name, DWORD fallback) {
    std::string text = Env(name);
    return text.empty() ? fallback : static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 0));
}

// Every unit from 0x80 up becomes '?', so record lines stay ASCII; null becomes "(null)", so an
// argument passed as null shows in the record.
std::string Narrow(LPCWSTR text) {
    if (text == nullptr)
        return "(null)";
    std::string out;
    for (; *text != 0; ++text)
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

// The file is opened in append mode for each call, so the record holds all calls in order; with
// the variable unset or the file not opening nothing is written.
void Record(const std::string& line) {
    std::string path = Env("KV_FAKE_RECORD");
    if (path.empty())
        return;
    if (FILE* f = fopen(path.c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

// Allocates a block of exactly the bytes' size and fills it; the block goes to the caller through
// the out parameter.
HGLOBAL Block(const std::string& bytes) {
    HGLOBAL block = GlobalAlloc(0, bytes.size());
    if (block != nullptr && !bytes.empty()) {
        std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
        GlobalUnlock(block);
    }
    return block;
}

// Copies the terminating NUL as well, so the text is readable up to its NUL whatever length is
// reported with it.
LPWSTR NewWide(const std::wstring& text) {
    auto* out = new wchar_t[text.size() + 1];
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

// "\n" and "\r" in the variable stand for line feed and carriage return.
std::wstring Unescape(const std::string& text) {
    // A backslash not followed by n or r is kept as it is; every other byte widens to the unit of
    // the same value, so "A\nB" (backslash, n) gives L"A", line feed, L"B".
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r')) {
            out += text[++i] == 'n' ? L'\n' : L'\r';
        } else {
            out += static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
        }
    }
    return out;
}

// The map is built on first use and shared by GetParameterValue and SetParameterValue for the life
// of the process.
std::map<std::wstring, std::wstring>& Parameters() {
    static std::map<std::wstring, std::wstring> parameters;
    return parameters;
}

}  // namespace

// For 0x80090017 the text is "fake 80090017", n = 13; it is copied with its NUL only when cchText
// is at least 14, and the length without NUL is answered either way.
KV_EXPORT DWORD GetErrorDescription(DWORD dwCode, LPWSTR wszText, DWORD cchText) {
    char text[32];
    snprintf(text, sizeof text, "fake %08X", dwCode);
    DWORD n = static_cast<DWORD>(std::strlen(text));
    if (wszText == nullptr || cchText <= n)
        return n;
    for (DWORD i = 0; i <= n; ++i)
        wszText[i] = static_cast<wchar_t>(text[i]);
    return n;
}

// An unknown name answers 0 and leaves *pcchValue alone; a known one reports its length without
// NUL and copies only when the room given exceeds it, so a first call with too little room learns
// the size.
KV_EXPORT DWORD GetParameterValue(LPCWSTR wszName, LPWSTR wszValue, DWORD* pcchValue) {
    auto it = Parameters().find(wszName);
    if (it == Parameters().end())
        return 0;
    DWORD room = *pcchValue;
    *pcchValue = static_cast<DWORD>(it->second.size());
    if (wszValue != nullptr && room > it->second.size())
        std::memcpy(wszValue, it->second.c_str(), (it->second.size() + 1) * sizeof(wchar_t));
    return 1;
}

// A null value is stored as empty text, and a name set again replaces its value.
KV_EXPORT DWORD SetParameterValue(LPCWSTR wszName, LPCWSTR wszValue) {
    Parameters()[wszName] = wszValue != nullptr ? wszValue : L"";
    return 0;
}

// The type is written even when the code from KV_FAKE_SIGNTYPE_CODE is non-zero.
KV_EXPORT DWORD GetSignTypeByCert(const BYTE*, DWORD, int* pnValue) {
    *pnValue = 2;
    return EnvCode("KV_FAKE_SIGNTYPE_CODE", 0);
}

// For flags 1 and 12 bytes with no attributes or TSP URL the record is "pkcs7Sign 0x1 12 (null)
// (null)"; the signature is always the bytes "SIG".
KV_EXPORT DWORD pkcs7Sign(PCCERT_CONTEXT, const BYTE*, DWORD cbData, DWORD dwFlags,
                          LPCWSTR wszAttributes, LPCWSTR, LPCWSTR, LPCWSTR wszTspUrl,
                          HGLOBAL* phSignature) {
    char line[64];
    snprintf(line, sizeof line, "pkcs7Sign 0x%X %u ", dwFlags, cbData);
    Record(line + Narrow(wszAttributes) + " " + Narrow(wszTspUrl));
    *phSignature = Block("SIG");
    return 0;
}

KV_EXPORT DWORD Sign(PCCERT_CONTEXT, const BYTE*, DWORD, BOOL bHashFirst, HGLOBAL* phSignature) {
    Record("Sign " + std::to_string(bHashFirst));
    *phSignature = Block("RAW");
    return 0;
}

KV_EXPORT DWORD pkcs7GetData(const BYTE*, DWORD, HGLOBAL* phContent) {
    Record("pkcs7GetData");
    // A non-zero code leaves the content null, so a caller's handling of a failed extraction can
    // be checked.
    DWORD code = EnvCode("KV_FAKE_GETDATA_CODE", 0);
    *phContent = code == 0 ? Block("DATA") : nullptr;
    return code;
}

KV_EXPORT DWORD pkcs7AttachData(const BYTE*, DWORD, const BYTE* pbContent, DWORD cbContent,
                                DWORD dwFlags, HGLOBAL* phSignature) {
    Record("pkcs7AttachData " + std::string(pbContent != nullptr ? "content" : "none") + " " +
           std::to_string(cbContent) + " " + std::to_string(dwFlags));
    *phSignature = Block("DETACHED");
    return 0;
}

// The store mask is written before the code is chosen, so it is set even when the import reports
// failure.
KV_EXPORT DWORD ImportCertificate(const BYTE*, DWORD, DWORD* pdwStoreMask) {
    *pdwStoreMask = EnvCode("KV_FAKE_MASK", 0);
    return EnvCode("KV_FAKE_IMPORT_CODE", 0);
}

KV_EXPORT DWORD GetProviders(LPWSTR* pwszText, DWORD* pcchText) {
    // Lines in the variable are written with "\n"; unset gives empty text, yet a block with its
    // NUL is still returned.
    std::wstring text = Unescape(Env("KV_FAKE_PROVIDERS"));
    *pwszText = NewWide(text);
    *pcchText = static_cast<DWORD>(text.size());
    return 0;
}

KV_EXPORT DWORD ChooseProvider(const DWORD* pdwProviderIds, DWORD dwCount, LPWSTR wszName,
                               DWORD* pcchName) {
    std::string ids;
    for (DWORD i = 0; i < dwCount; ++i)
        ids += " " + std::to_string(pdwProviderIds[i]);
    // "room" records the capacity the caller passed in *pcchName, before any name is written.
    Record("ChooseProvider" + ids + " room " + std::to_string(*pcchName));
    DWORD code = EnvCode("KV_FAKE_CHOOSE_CODE", 0);
    // A failure code returns before the name or its length is written.
    if (code != 0)
        return code;
    std::wstring name = Unescape(Env("KV_FAKE_CHOSEN", "Chosen CSP"));
    std::memcpy(wszName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    *pcchName = static_cast<DWORD>(name.size());
    return 0;
}

// Provider 2 reports 9 characters while its buffer holds "Other CSP-tail", so a caller that reads
// up to the NUL instead of by the count gets the tail too.
KV_EXPORT DWORD GetNameByID(DWORD dwProviderId, LPWSTR* pwszName, DWORD* pcchName) {
    Record("GetNameByID " + std::to_string(dwProviderId));
    // 1: the other maker's name in mixed case; 2: any other provider; others unknown.
    std::wstring name;
    if (dwProviderId == 1) {
        name = L"\x043A\x0420\x0418\x043F\x0442\x043E\x041F\x0420\x041E csp";  // кРИптоПРО csp
    } else if (dwProviderId == 2) {
        name = L"Other CSP";
    } else {
        // Any id other than 1 or 2 fails with a non-zero code and leaves both outputs unset.
        return 0x80090017;
    }
    // The text runs on past the length reported.
    *pwszName = NewWide(name + L"-tail");
    *pcchName = static_cast<DWORD>(name.size());
    return 0;
}

KV_EXPORT DWORD CreateCertRequest(LPCWSTR wszProvider, LPCWSTR wszSubject, DWORD dwFlags,
                                  LPCSTR szExtensions, LPCSTR szPolicies, LPCSTR szReserved,
                                  HGLOBAL* phRequest, HGLOBAL* phContainer, HGLOBAL* phType) {
    Record("CreateCertRequest [" + Narrow(wszProvider) + "] [" + Narrow(wszSubject) + "] " +
           std::to_string(dwFlags) + " [" + szExtensions + "] [" + szPolicies + "] [" + szReserved +
           "]");
    // The container name and the type "80" are returned with a NUL inside their blocks, so they
    // can be read as C strings.
    std::string container = Env("KV_FAKE_CONTAINER", "abc_123");
    *phRequest = Block("REQUEST");
    *phContainer = Block(container + std::string(1, '\0'));
    *phType = Block(std::string("80") + '\0');
    return 0;
}

KV_EXPORT DWORD HaveValidGostCrypto(void) {
    // The default 1 reports valid GOST crypto; KV_FAKE_HAVE=0 makes it report none.
    return EnvCode("KV_FAKE_HAVE", 1);
}
