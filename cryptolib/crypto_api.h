// SPDX-License-Identifier: GPL-3.0-or-later
// The exports of crypto.so, the GOST cryptographic library, and a pointer type for each:
// the signing core fetches them by name (GetProcAddress) just before each call.
//
// Conventions (see cryptolib/README.md for byte orders and formats):
// - every export answers a 32-bit code, 0 = success, unless said otherwise;
// - HGLOBAL* outputs receive a new global-memory block (GlobalAlloc) that the caller sizes,
//   locks, copies, unlocks and frees (GlobalFree); on failure they are left null;
// - wide texts are UTF-16 code units, one per wchar_t, NUL-terminated;
// - the texts of GetProviders and GetNameByID are allocated with new[]; the caller releases
//   them with delete[].
#pragma once

#include "platform/win_types.h"

#include "platform/wincrypt.h"

// pkcs7Sign flags.
#define KV_SIGN_DATA 0x1          // the input is the data (else it is a ready hash)
#define KV_SIGN_DETACHED 0x2      // no content inside the signature
#define KV_SIGN_XLT1_EXTRA 0x4    // accepted only together with KV_SIGN_CADES_XLT1
#define KV_SIGN_PKCS7 0x100       // PKCS#7 (signed attributes: none)
#define KV_SIGN_CMS 0x200         // CMS (content type, signing time, message digest)
#define KV_SIGN_CADES_BES 0x400   // CAdES-BES (CMS + signing-certificate-v2)
#define KV_SIGN_CADES_XLT1 0x800  // CAdES-X Long Type 1 (needs a time-stamp URL)

// HashEx algorithm ids; 0 and 1 select the default, GOST R 34.11-94.
#define KV_CALG_GR3411 0x801e
#define KV_CALG_GR3411_2012_256 0x8021
#define KV_CALG_GR3411_2012_512 0x8022

// HashBegUpdEnd stages.
#define KV_HASH_BEGIN 0
#define KV_HASH_UPDATE 1
#define KV_HASH_END 2
#define KV_HASH_FREE 3  // HashExBegUpdEnd only: the context goes without a hash

// pkcs7GetType codes.
#define KV_TYPE_PKCS7 1
#define KV_TYPE_CMS 2
#define KV_TYPE_CADES_BES 3
#define KV_TYPE_CADES_T 4
#define KV_TYPE_CADES_C 5
#define KV_TYPE_CADES_X_LONG 7
#define KV_TYPE_CADES_X_TYPE_1 8
#define KV_TYPE_CADES_X_LONG_TYPE_1 9

// GetSignTypeByCert reports the sign type plus one; the sign types are:
#define KV_SIGNTYPE_RSA 0
#define KV_SIGNTYPE_GOST2001 1
#define KV_SIGNTYPE_GOST2012_256 2
#define KV_SIGNTYPE_GOST2012_512 3

// ImportCertificate store mask bits.
#define KV_IMPORT_KEY_PAIR 0x1    // linked to the container whose key matches
#define KV_IMPORT_USER_STORE 0x2  // added to "MY"

// pkcs7Verify: the library leaves the verdict to the caller's own CMS verifier.
#define KV_VERIFY_UNDECIDED 0x12000000u

#define KV_EXPORT extern "C" __attribute__((visibility("default")))

KV_EXPORT DWORD Hash(const BYTE* pbData, DWORD cbData, HGLOBAL* phHash);
KV_EXPORT DWORD HashEx(const BYTE* pbData, DWORD cbData, DWORD dwAlgId, HGLOBAL* phHash);
KV_EXPORT DWORD HashBegUpdEnd(const BYTE* pbData, DWORD cbData, DWORD dwStage, ULONG_PTR* pContext,
                              HGLOBAL* phHash);
// One digest of HashEx's ids in steps: stage 0 starts it in *pContext (data may come along),
// 1 adds data, 2 writes the hash as HashEx would and ends the context, 3 ends it without one.
// Unlike HashBegUpdEnd it runs no other digest and leaves pkcs7Sign's hash mode alone.
KV_EXPORT DWORD HashExBegUpdEnd(const BYTE* pbData, DWORD cbData, DWORD dwAlgId, DWORD dwStage,
                                ULONG_PTR* pContext, HGLOBAL* phHash);
// A second context at the state of a HashExBegUpdEnd context, which goes on unchanged.
KV_EXPORT DWORD HashExCopy(ULONG_PTR context, ULONG_PTR* pCopy);
KV_EXPORT DWORD Sign(PCCERT_CONTEXT pCert, const BYTE* pbData, DWORD cbData, BOOL bHashFirst,
                     HGLOBAL* phSignature);
KV_EXPORT DWORD pkcs7Sign(PCCERT_CONTEXT pCert, const BYTE* pbData, DWORD cbData, DWORD dwFlags,
                          LPCWSTR wszAttributes, LPCWSTR wszDocName, LPCWSTR wszDocDescription,
                          LPCWSTR wszTspUrl, HGLOBAL* phSignature);
KV_EXPORT DWORD pkcs7Verify(const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbHash,
                            DWORD cbHash, HGLOBAL* phContent, HGLOBAL* phSignerCert);
KV_EXPORT DWORD VerifyCertificate(const BYTE* pbCert, DWORD cbCert, LPVOID pReserved,
                                  DWORD dwFlags);
KV_EXPORT DWORD Verify(const BYTE* pbHash, DWORD cbHash, DWORD dwReserved, const BYTE* pbSignature,
                       DWORD cbSignature, const BYTE* pbPublicKey, DWORD cbPublicKey,
                       DWORD dwParamFlags, DWORD dwReserved2);
KV_EXPORT DWORD pkcs7GetType(const BYTE* pbSignature, DWORD cbSignature, int* pnType);
KV_EXPORT DWORD pkcs7GetData(const BYTE* pbSignature, DWORD cbSignature, HGLOBAL* phContent);
KV_EXPORT DWORD pkcs7AttachData(const BYTE* pbSignature, DWORD cbSignature, const BYTE* pbContent,
                                DWORD cbContent, DWORD dwFlags, HGLOBAL* phSignature);
KV_EXPORT DWORD CadesBESToCadesXLongType1(const BYTE* pbSignature, DWORD cbSignature,
                                          LPCWSTR wszTspUrl, DWORD dwFlags, HGLOBAL* phSignature);
KV_EXPORT DWORD GetSignTypeByCert(const BYTE* pbCert, DWORD cbCert, int* pnValue);
KV_EXPORT DWORD SetPINCode(LPCWSTR wszPin);
KV_EXPORT DWORD ImportCertificatesToStore(void);
KV_EXPORT DWORD ImportCertificate(const BYTE* pbCert, DWORD cbCert, DWORD* pdwStoreMask);
KV_EXPORT DWORD GetProviders(LPWSTR* pwszText, DWORD* pcchText);
KV_EXPORT DWORD ChooseProvider(const DWORD* pdwProviderIds, DWORD dwCount, LPWSTR wszName,
                               DWORD* pcchName);
KV_EXPORT DWORD GetNameByID(DWORD dwProviderId, LPWSTR* pwszName, DWORD* pcchName);
KV_EXPORT DWORD CreateCertRequest(LPCWSTR wszProvider, LPCWSTR wszSubject, DWORD dwFlags,
                                  LPCSTR szExtensions, LPCSTR szPolicies, LPCSTR szReserved,
                                  HGLOBAL* phRequest, HGLOBAL* phContainer, HGLOBAL* phType);
KV_EXPORT DWORD HaveValidGostCrypto(void);
KV_EXPORT DWORD GetParameterValue(LPCWSTR wszName, LPWSTR wszValue, DWORD* pcchValue);
KV_EXPORT DWORD SetParameterValue(LPCWSTR wszName, LPCWSTR wszValue);
KV_EXPORT DWORD GetErrorDescription(DWORD dwCode, LPWSTR wszText, DWORD cchText);

// Pointer types for GetProcAddress.
using PFN_Hash = DWORD (*)(const BYTE*, DWORD, HGLOBAL*);
using PFN_HashEx = DWORD (*)(const BYTE*, DWORD, DWORD, HGLOBAL*);
using PFN_HashBegUpdEnd = DWORD (*)(const BYTE*, DWORD, DWORD, ULONG_PTR*, HGLOBAL*);
using PFN_HashExBegUpdEnd = DWORD (*)(const BYTE*, DWORD, DWORD, DWORD, ULONG_PTR*, HGLOBAL*);
using PFN_HashExCopy = DWORD (*)(ULONG_PTR, ULONG_PTR*);
using PFN_Sign = DWORD (*)(PCCERT_CONTEXT, const BYTE*, DWORD, BOOL, HGLOBAL*);
using PFN_pkcs7Sign = DWORD (*)(PCCERT_CONTEXT, const BYTE*, DWORD, DWORD, LPCWSTR, LPCWSTR,
                                LPCWSTR, LPCWSTR, HGLOBAL*);
using PFN_pkcs7Verify = DWORD (*)(const BYTE*, DWORD, const BYTE*, DWORD, HGLOBAL*, HGLOBAL*);
using PFN_VerifyCertificate = DWORD (*)(const BYTE*, DWORD, LPVOID, DWORD);
using PFN_Verify = DWORD (*)(const BYTE*, DWORD, DWORD, const BYTE*, DWORD, const BYTE*, DWORD,
                             DWORD, DWORD);
using PFN_pkcs7GetType = DWORD (*)(const BYTE*, DWORD, int*);
using PFN_pkcs7GetData = DWORD (*)(const BYTE*, DWORD, HGLOBAL*);
using PFN_pkcs7AttachData = DWORD (*)(const BYTE*, DWORD, const BYTE*, DWORD, DWORD, HGLOBAL*);
using PFN_CadesBESToCadesXLongType1 = DWORD (*)(const BYTE*, DWORD, LPCWSTR, DWORD, HGLOBAL*);
using PFN_GetSignTypeByCert = DWORD (*)(const BYTE*, DWORD, int*);
using PFN_SetPINCode = DWORD (*)(LPCWSTR);
using PFN_ImportCertificatesToStore = DWORD (*)(void);
using PFN_ImportCertificate = DWORD (*)(const BYTE*, DWORD, DWORD*);
using PFN_GetProviders = DWORD (*)(LPWSTR*, DWORD*);
using PFN_ChooseProvider = DWORD (*)(const DWORD*, DWORD, LPWSTR, DWORD*);
using PFN_GetNameByID = DWORD (*)(DWORD, LPWSTR*, DWORD*);
using PFN_CreateCertRequest = DWORD (*)(LPCWSTR, LPCWSTR, DWORD, LPCSTR, LPCSTR, LPCSTR, HGLOBAL*,
                                        HGLOBAL*, HGLOBAL*);
using PFN_HaveValidGostCrypto = DWORD (*)(void);
using PFN_GetParameterValue = DWORD (*)(LPCWSTR, LPWSTR, DWORD*);
using PFN_SetParameterValue = DWORD (*)(LPCWSTR, LPCWSTR);
using PFN_GetErrorDescription = DWORD (*)(DWORD, LPWSTR, DWORD);
