// SPDX-License-Identifier: GPL-3.0-or-later
#include "signing/crypto_dll.h"

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/codecs.h"
#include "foundation/files.h"
#include "foundation/lists.h"
#include "foundation/log.h"
#include "foundation/tlv_field.h"
#include "platform/last_error.h"
#include "platform/memory.h"

namespace {

// Both parameter methods compare against this name with EqualsIgnoringCase, so every letter case
// of it is intercepted. SetParameter also needs the exact spelling before it touches the log.
constexpr const wchar_t* kTraceName = L"[app]TRACE";

// Each known OID maps to one bit. VerifyGostSignature ORs together the bits of every parameter OID
// it finds, so 35.1 and 30.1 give 0x2 | 0x200 = 0x202.
const struct {
    const wchar_t* oid;
    DWORD flag;
} kKeyParameterFlags[] = {
    {L"1.2.643.2.2.35.0", 0x1},    {L"1.2.643.2.2.35.1", 0x2},   {L"1.2.643.2.2.35.2", 0x4},
    {L"1.2.643.2.2.35.3", 0x8},    {L"1.2.643.2.2.36.0", 0x80},  {L"1.2.643.2.2.30.0", 0x100},
    {L"1.2.643.2.2.30.1", 0x200},  {L"1.2.643.2.2.30.2", 0x400}, {L"1.2.643.2.2.30.3", 0x800},
    {L"1.2.643.2.2.30.4", 0x1000},
};

// Only ASCII a–z is folded to upper case, and both strings must be non-null. The loop stops at the
// first terminator, so "1.2.643.2.2.35" against "1.2.643.2.2.35.1" leaves one side unfinished and
// returns false.
bool EqualsIgnoringCase(const wchar_t* a, const wchar_t* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        wchar_t ca = (*a >= L'a' && *a <= L'z') ? *a - 32 : *a;
        wchar_t cb = (*b >= L'a' && *b <= L'z') ? *b - 32 : *b;
        if (ca != cb)
            return false;
    }
    return *a == *b;
}

// Leading decimal integer with an optional sign after leading white space; 0
// when none.
int LeadingInt(const wchar_t* text) {
    if (text == nullptr)
        return 0;
    while (*text == L' ' || (*text >= L'\t' && *text <= L'\r'))
        ++text;
    bool negative = false;
    if (*text == L'-' || *text == L'+')
        negative = *text++ == L'-';
    // Digits build up in a 64-bit value that is clamped at 2^31 as it is read, so a long run such
    // as "99999999999" cannot overflow; the test expects it to end as 2147483647. Parsing stops at
    // the first non-digit, so "12abc" gives 12.
    long long value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        value = value * 10 + (*text - L'0');
        if (value > 0x80000000LL)
            value = 0x80000000LL;  // saturate instead of overflowing
    }
    return SaturatedInt(value, negative);
}

void SetTraceFlag(CLog* log, bool on) {
    if (log != nullptr)
        log->m_trace = on ? 1 : 0;
}

}  // namespace

// A linear scan returns the first row whose OID matches the whole string. An unknown OID or an
// empty string gives 0, which adds no bit.
DWORD GostKeyParameterFlag(const wchar_t* oid) {
    for (const auto& row : kKeyParameterFlags) {
        if (EqualsIgnoringCase(row.oid, oid))
            return row.flag;
    }
    return 0;
}

CCryptoDll::CCryptoDll(CLog* log) : m_pLog(log) {
    CStringW path;
    MakeModuleFilePath(L"crypto", L"so", path);
    HMODULE module = LoadLibraryW(path.GetString());
    // The error code is read right after the load, before any other call can replace it. It is
    // logged only when the load failed.
    DWORD loadError = module == nullptr ? GetLastError() : 0;
    m_bLoaded = module != nullptr;
    // A failed load leaves the handle of a binding that still holds the library.
    if (m_bLoaded) {
        kv::platform::HoldCryptoLibrary(module);
    }
    if (m_bLoaded) {
        // m_sessionTrace is still empty here, so this reads the value stored in the library. The
        // log is started only when the library has loaded.
        SetTraceFlag(m_pLog, GetParameterInt(L"[app]TRACE") != 0);
        if (m_pLog != nullptr)
            m_pLog->Start();
    } else {
        // Without a library no trace flag is read, and the error goes to a log whose Start was
        // never called.
        TraceOSError(loadError);
    }
}

// A reference is released only when the constructor took one, which keeps HoldCryptoLibrary and
// ReleaseCryptoLibrary paired. The tests expect Module() to be null after the last binding goes.
CCryptoDll::~CCryptoDll() {
    // Every live binding holds one reference to the process's library handle.
    if (m_bLoaded)
        kv::platform::ReleaseCryptoLibrary();
}

void CCryptoDll::TraceOSError(DWORD code) {
    char* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer, which is why LocalFree
    // follows. Line breaks are dropped so the text stays on one log line.
    FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
    std::string message;
    if (buffer != nullptr) {
        for (const char* p = buffer; *p != 0; ++p) {
            if (*p != '\r' && *p != '\n')
                message += *p;
        }
        LocalFree(buffer);
    }
    if (m_pLog == nullptr)
        return;
    CStringA prefix(L"Ошибка при загрузке crypto.dll");
    std::string text = FormatStdString("%s: %s", prefix.GetString(), message.c_str());
    m_pLog->Write(kLogError, "CCryptoDll::TraceOSError", text.c_str());
}

int CCryptoDll::GetParameterText(const wchar_t* name, CStringW& value) {
    auto getValue = Function<PFN_GetParameterValue>("GetParameterValue");
    if (getValue == nullptr)
        return 0;
    // The session value is consulted only after the library's export has been found, so without
    // the library even a set "[app]TRACE" reads as missing.
    if (m_sessionTrace && name != nullptr && EqualsIgnoringCase(name, kTraceName)) {
        value = CStringW(m_sessionTrace->c_str());
        return 1;
    }
    DWORD length = 0;
    // The first call passes no buffer and only asks for the length. A result of 0 from it means
    // the parameter is unknown.
    if (getValue(name, nullptr, &length) == 0)
        return 0;
    wchar_t* buffer = value.AllocBuffer(static_cast<int>(length) + 1);
    // This keeps the value empty if the second call writes nothing.
    buffer[0] = 0;
    DWORD capacity = length + 1;
    getValue(name, buffer, &capacity);
    // Never trust a reported length beyond the room given.
    value.UpdateLength(capacity <= length ? static_cast<int>(capacity) : -1);
    return 1;
}

int CCryptoDll::GetParameterInt(const wchar_t* name) {
    CStringW value;
    if (!GetParameterText(name, value))
        return 0;
    return LeadingInt(value.GetString());
}

DWORD CCryptoDll::SetParameter(const wchar_t* name, const wchar_t* value) {
    // This check comes before the export lookup, so it works without the library. The log's flag
    // follows LeadingInt of the value: "1" switches tracing on, while "0" or plain text switches
    // it off.
    if (name != nullptr && EqualsIgnoringCase(name, kTraceName)) {
        m_sessionTrace = value != nullptr ? value : L"";
        if (std::wcscmp(name, kTraceName) == 0)
            SetTraceFlag(m_pLog, LeadingInt(value) != 0);
        return 0;
    }
    auto setValue = Function<PFN_SetParameterValue>("SetParameterValue");
    return setValue != nullptr ? setValue(name, value) : 0;
}

DWORD CCryptoDll::VerifyGostSignature(const BYTE* signature, DWORD signatureLength,
                                      CSCLTLVField* publicKeyInfo, const BYTE* hash,
                                      DWORD hashLength) {
    // The checks run in a fixed order before the library is asked. First a missing key info or
    // algorithm, then a wrong algorithm OID, then a key that is not tag 0x04 (ERROR_INVALID_DATA).
    if (publicKeyInfo == nullptr)
        return 0x8009202C;
    std::unique_ptr<CSCLTLVField> algorithm(publicKeyInfo->Find(L"30/06"));
    std::unique_ptr<CSCLTLVField> bits(publicKeyInfo->Find(L"03"));
    CSCLTLVField key;
    if (bits && bits->GetLength() > 1) {
        // The first content byte of a BIT STRING is its unused-bits count, so the key TLV starts
        // after it. With one byte or none, key stays default-constructed and fails the tag check
        // below.
        key.Load(bits->GetValue() + 1, bits->GetLength() - 1);
    }
    if (!algorithm || algorithm->GetLength() == 0)
        return 0x8009202C;
    CStringW oid;
    OidToString(algorithm->GetValue(), algorithm->GetLength(), oid);
    if (std::wcscmp(oid.GetString(), L"1.2.643.2.2.19") != 0)
        return 0x80091002;
    if (key.GetTag() != 0x04)
        return ERROR_INVALID_DATA;

    DWORD flags = 0;
    std::unique_ptr<CSCLTLVField> parameters(publicKeyInfo->Find(L"30/30"));
    if (parameters && parameters->GetLength() > 0) {
        CList<CSCLTLVField*> children;
        // Only OID children (tag 0x06) add flags; all other children are skipped. DeleteAll frees
        // the parsed nodes.
        CSCLTLVField::ParseList(children, parameters->GetValue(), parameters->GetLength());
        for (auto* node = children.GetHead(); node != nullptr; node = node->next) {
            CSCLTLVField* child = CList<CSCLTLVField*>::ElementOf(node);
            if (child->GetTag() == 0x06) {
                CStringW childOid;
                OidToString(child->GetValue(), child->GetLength(), childOid);
                flags |= GostKeyParameterFlag(childOid.GetString());
            }
        }
        children.DeleteAll();
    }

    auto verify = Function<PFN_Verify>("Verify");
    // A missing Verify export answers 1, but only after every field check has passed.
    if (verify == nullptr)
        return 1;
    return verify(hash, hashLength, 0, signature, signatureLength, key.GetValue(), key.GetLength(),
                  flags, 0);
}

CStringW CCryptoDll::GetProviderName(int id) {
    CStringW name;
    auto getName = Function<PFN_GetNameByID>("GetNameByID");
    if (getName == nullptr)
        return name;
    LPWSTR text = nullptr;
    DWORD length = 0;
    // Text is taken only when the call returns 0 and hands back a non-null pointer. Whenever the
    // call returns 0, the pointer is released with delete[].
    if (getName(static_cast<DWORD>(id), &text, &length) == 0) {
        if (text != nullptr)
            name.Assign(text, static_cast<int>(length));
        delete[] text;
    }
    return name;
}

DWORD CCryptoDll::GetCertSignType(const BYTE* certificate, DWORD length, int* signType) {
    auto getSignType = Function<PFN_GetSignTypeByCert>("GetSignTypeByCert");
    if (getSignType == nullptr)
        return 1;
    // On success the library's value is shifted down by one, so an answer of 2 comes back as 1. A
    // refusal returns the library's code with signType set to 1. A missing export returns 1 and
    // leaves signType untouched.
    DWORD code = getSignType(certificate, length, signType);
    if (code != 0) {
        *signType = 1;
        return code;
    }
    *signType -= 1;
    return 0;
}
