// SPDX-License-Identifier: GPL-3.0-or-later
// CryptoAPI certificate contexts and stores over the folders under the state root.
//
// A system store ("MY", "ROOT", "CA", "TRUST", ...; names compared ignoring case) is the folder
// stores/<NAME>/ under $KELVANE_HOME, holding one DER file per certificate and a property file
// beside it (the link to the key container). Enumeration follows the order of adding.
// CertOpenStore reads the folder once; the handle then works on that snapshot and writes every
// change (add, delete, property) through to the folder at once.
//
// Byte orders follow CryptoAPI: CERT_INFO::SerialNumber is little-endian (least significant
// byte first); names and the public key are the DER bytes as they stand in the certificate.
// Failures set GetLastError (platform/last_error.h).
#pragma once

#include "platform/last_error.h"
#include "platform/win_types.h"

#define KV_PLATFORM_API __attribute__((visibility("default")))

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using PCRYPT_INTEGER_BLOB = CRYPT_INTEGER_BLOB*;
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB*;
using DATA_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using PCERT_NAME_BLOB = CRYPT_INTEGER_BLOB*;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DER_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_ATTR_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_ATTR_BLOB = CRYPT_INTEGER_BLOB*;
using CERT_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;               // dotted text
    CRYPT_OBJID_BLOB Parameters;  // encoded parameters, empty when absent
};
using PCRYPT_ALGORITHM_IDENTIFIER = CRYPT_ALGORITHM_IDENTIFIER*;

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;  // the BIT STRING's content after its unused-bits byte
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;  // the extnValue OCTET STRING's content
};
using PCERT_EXTENSION = CERT_EXTENSION*;

#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2

struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;  // little-endian
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;  // encoded Name
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

using HCERTSTORE = void*;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTMSG = struct KV_CRYPTMSG*;  // the message of the CMS decoding (crypt_decode.h)

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;  // the store the context came from, null for a free-standing one
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;  // little-endian
};

#define CERT_ID_ISSUER_SERIAL_NUMBER 1
#define CERT_ID_KEY_IDENTIFIER 2
#define CERT_ID_SHA1_HASH 3

struct CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
        CRYPT_HASH_BLOB HashId;
    };
};
using PCERT_ID = CERT_ID*;

struct CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
};
using CERT_ENHKEY_USAGE = CTL_USAGE;
using PCERT_ENHKEY_USAGE = CTL_USAGE*;

// Key container link (property CERT_KEY_PROV_INFO_PROP_ID); see also platform/key_container.h.
struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

// Encodings.
#define CRYPT_ASN_ENCODING 0x00000001
#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

// Store providers and flags.
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W

#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000
#define CERT_STORE_READONLY_FLAG 0x00008000

#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002

// Find types.
#define CERT_FIND_ANY 0
#define CERT_FIND_SHA1_HASH 0x00010000
#define CERT_FIND_SUBJECT_CERT 0x000B0000  // pvFindPara: CERT_INFO (issuer and serial)
#define CERT_FIND_CERT_ID 0x00100000       // pvFindPara: CERT_ID

// Add dispositions.
#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4

// Name string types and flags.
#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000
#define CERT_NAME_STR_CRLF_FLAG 0x08000000
#define CERT_NAME_STR_COMMA_FLAG 0x04000000
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000

// Properties.
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID

// CertGetEnhancedKeyUsage flags.
#define CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG 0x2
#define CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG 0x4

// Algorithm ids (CertOIDToAlgId).
#define CALG_MD5 0x00008003
#define CALG_SHA1 0x00008004
#define CALG_SHA_256 0x0000800c
#define CALG_SHA_384 0x0000800d
#define CALG_SHA_512 0x0000800e
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000a400
#define CALG_GR3411 0x0000801e
#define CALG_GR3411_2012_256 0x00008021
#define CALG_GR3411_2012_512 0x00008022
#define CALG_GR3410EL 0x00002e23
#define CALG_GR3410_12_256 0x00002e49
#define CALG_GR3410_12_512 0x00002e3d

// CryptoAPI error codes the layer reports.
#define CRYPT_E_NOT_FOUND ((DWORD)0x80092004L)
#define CRYPT_E_EXISTS ((DWORD)0x80092005L)
#define CRYPT_E_ASN1_BADTAG ((DWORD)0x8009310BL)
#define CRYPT_E_ASN1_EOD ((DWORD)0x80093102L)
#define CRYPT_E_ASN1_CORRUPT ((DWORD)0x80093103L)
#define CRYPT_E_PENDING_CLOSE ((DWORD)0x8009200FL)
#define CRYPT_E_BAD_ENCODE ((DWORD)0x80092002L)

extern "C" {

KV_PLATFORM_API HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                         HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                                         const void* pvPara);
KV_PLATFORM_API BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

KV_PLATFORM_API PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                           PCCERT_CONTEXT pPrevCertContext);
KV_PLATFORM_API PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore,
                                                          DWORD dwCertEncodingType,
                                                          DWORD dwFindFlags, DWORD dwFindType,
                                                          const void* pvFindPara,
                                                          PCCERT_CONTEXT pPrevCertContext);
KV_PLATFORM_API BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore,
                                                      DWORD dwCertEncodingType,
                                                      const BYTE* pbCertEncoded,
                                                      DWORD cbCertEncoded, DWORD dwAddDisposition,
                                                      PCCERT_CONTEXT* ppCertContext);
KV_PLATFORM_API BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                                      PCCERT_CONTEXT pCertContext,
                                                      DWORD dwAddDisposition,
                                                      PCCERT_CONTEXT* ppStoreContext);
// Frees the context too, as in CryptoAPI, whatever the answer.
KV_PLATFORM_API BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);

KV_PLATFORM_API PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                            const BYTE* pbCertEncoded,
                                                            DWORD cbCertEncoded);
KV_PLATFORM_API PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
KV_PLATFORM_API BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// CERT_KEY_PROV_INFO_PROP_ID (a CRYPT_KEY_PROV_INFO laid out in the caller's buffer) and
// CERT_SHA1_HASH_PROP_ID (20 bytes). Size query with pvData null.
KV_PLATFORM_API BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                       void* pvData, DWORD* pcbData);
// CERT_KEY_PROV_INFO_PROP_ID: pvData a CRYPT_KEY_PROV_INFO, or null to remove the link.
// Written through to the store folder when the context belongs to a system store.
KV_PLATFORM_API BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                       DWORD dwFlags, const void* pvData);

// Answers the characters written or needed, the terminator included (1 for an empty name).
KV_PLATFORM_API DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName,
                                     DWORD dwStrType, LPWSTR psz, DWORD csz);

// -1 before NotBefore, 1 after NotAfter, 0 within; a null time means now.
KV_PLATFORM_API LONG CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo);
// Little-endian integers, compared ignoring their most significant 0x00 (or 0xFF) bytes.
KV_PLATFORM_API BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);
KV_PLATFORM_API BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName1,
                                                PCERT_NAME_BLOB pName2);
// The extended key usages of the certificate's extension. Without the extension: TRUE with no
// identifiers and GetLastError() == CRYPT_E_NOT_FOUND (good for every use).
KV_PLATFORM_API BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags,
                                             PCERT_ENHKEY_USAGE pUsage, DWORD* pcbUsage);
// The extension with the identifier, or null.
KV_PLATFORM_API PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                                  CERT_EXTENSION rgExtensions[]);
// 0 for an identifier without an algorithm id.
KV_PLATFORM_API ALG_ID CertOIDToAlgId(LPCSTR pszObjId);

// Time conversions (FILETIME: 100-ns intervals since 1601-01-01 UTC).
KV_PLATFORM_API BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime,
                                             LPFILETIME lpLocalFileTime);
KV_PLATFORM_API BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);

}  // extern "C"
