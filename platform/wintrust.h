// SPDX-License-Identifier: GPL-3.0-or-later
// The trust check of a downloaded program, in place of Authenticode: the file's signature is a
// detached CMS (PKCS#7) signature in DER beside it, "<file>.p7s". It must verify over the
// file's bytes, and every signer's certificate must chain (through certificates carried in
// the signature or kept in the store "CA") to a certificate of the current user's store
// "TrustedPublisher", be valid now and, when it names extended key usages, allow code signing.
// Algorithms are those of the process's OpenSSL.
#pragma once

#include "platform/win_types.h"

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0x00000000
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0x00000000

#define TRUST_E_NOSIGNATURE ((LONG)0x800B0100L)
#define TRUST_E_SUBJECT_FORM_UNKNOWN ((LONG)0x800B0003L)
#define TRUST_E_BAD_DIGEST ((LONG)0x80096010L)
#define TRUST_E_NO_SIGNER_CERT ((LONG)0x80096002L)
#define CERT_E_EXPIRED ((LONG)0x800B0101L)
#define CERT_E_UNTRUSTEDROOT ((LONG)0x800B0109L)
#define CERT_E_WRONG_USAGE ((LONG)0x800B0110L)

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    const void* pgKnownSubject;
};

struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    WINTRUST_FILE_INFO* pFile;  // the file choice is the only one
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    LPWSTR pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
};

// The generic verification action; the check above is the only one there is.
extern const BYTE WINTRUST_ACTION_GENERIC_VERIFY_V2[16];

// 0 (ERROR_SUCCESS) when the file is trusted; otherwise TRUST_E_NOSIGNATURE (no readable
// signature beside it), TRUST_E_BAD_DIGEST (the signature does not verify over the bytes),
// TRUST_E_NO_SIGNER_CERT, CERT_E_UNTRUSTEDROOT (no chain to a trusted publisher),
// CERT_E_EXPIRED, CERT_E_WRONG_USAGE, TRUST_E_SUBJECT_FORM_UNKNOWN (the file cannot be read)
// or ERROR_INVALID_PARAMETER for a bad structure.
LONG WinVerifyTrust(HWND hwnd, const void* pgActionID, LPVOID pWVTData);
