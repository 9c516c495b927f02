// SPDX-License-Identifier: GPL-3.0-or-later
// Binding of the cryptographic library crypto.so: one process-wide module handle, loaded
// beside the module that holds the signing core; functions are fetched by export name just
// before each call.
#pragma once

#include <optional>
#include <string>

#include "foundation/strings.h"
#include "platform/library.h"
#include "platform/win_types.h"

class CLog;
class CSCLTLVField;

class CCryptoDll {
public:
    explicit CCryptoDll(CLog* log);
    ~CCryptoDll();
    CCryptoDll(const CCryptoDll&) = delete;
    CCryptoDll& operator=(const CCryptoDll&) = delete;

    // Logs the system's text for a failed library load.
    void TraceOSError(DWORD code);

    // 1 when the library knows the parameter (value filled), else 0.
    int GetParameterText(const wchar_t* name, CStringW& value);
    // The parameter's leading decimal integer; 0 when missing or not a number.
    int GetParameterInt(const wchar_t* name);
    // The library's answer: 0 when it took the value (or there is no library to ask).
    // "[app]TRACE" (in any letter case) is this service's own: kept for its life and never
    // stored, so that no page switches tracing on for later sessions; written exactly so it
    // also switches the trace flag of this service's log.
    DWORD SetParameter(const wchar_t* name, const wchar_t* value);

    // 0 when the GOST R 34.10-2001 signature over the hash is valid for the key of the
    // SubjectPublicKeyInfo field, else an error code.
    DWORD VerifyGostSignature(const BYTE* signature, DWORD signatureLength,
                              CSCLTLVField* publicKeyInfo, const BYTE* hash, DWORD hashLength);

    // The provider's name by its id; empty when the library cannot tell.
    CStringW GetProviderName(int id);
    // The certificate's sign type: 0 or the library's code (signType 1 on a refusal).
    DWORD GetCertSignType(const BYTE* certificate, DWORD length, int* signType);

    // The process-wide library handle (null while not loaded); it is kept by the platform
    // layer (kv::platform::CryptoLibrary), which this binding sets.
    static HMODULE Module() { return kv::platform::CryptoLibrary(); }
    // The export by name, or null when the library or the export is missing.
    template <class Fn>
    static Fn Function(const char* name) {
        return kv::platform::CryptoFunction<Fn>(name);
    }

    CLog* m_pLog;  // not owned

private:
    bool m_bLoaded = false;                      // this binding holds one reference to the library
    std::optional<std::wstring> m_sessionTrace;  // "[app]TRACE" as set in this session
};

// GOST public-key parameter set flags for the library's Verify.
DWORD GostKeyParameterFlag(const wchar_t* oid);
