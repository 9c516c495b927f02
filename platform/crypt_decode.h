// SPDX-License-Identifier: GPL-3.0-or-later
// CryptoAPI object decoding and encoding (CryptDecodeObject(Ex), CryptEncodeObject(Ex)) and
// the decoding message calls (CryptMsgOpenToDecode and friends), for the structure types the
// signature code reads. DER only, definite lengths; integer blobs are least significant byte
// first, as CryptoAPI keeps them.
#pragma once

#include "platform/win_types.h"
#include "platform/wincrypt.h"

// Structure types (small integers in the pointer, as CryptoAPI passes them).
#define KV_STRUCT_TYPE(n) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(n)))
#define PKCS_ATTRIBUTE KV_STRUCT_TYPE(22)
#define X509_OCTET_STRING KV_STRUCT_TYPE(25)
#define X509_INTEGER KV_STRUCT_TYPE(27)
#define X509_CHOICE_OF_TIME KV_STRUCT_TYPE(30)
#define PKCS_CONTENT_INFO KV_STRUCT_TYPE(33)
#define X509_SEQUENCE_OF_ANY KV_STRUCT_TYPE(34)
#define X509_ALGORITHM_IDENTIFIER KV_STRUCT_TYPE(74)
#define PKCS7_SIGNER_INFO KV_STRUCT_TYPE(500)
#define PKCS_ATTRIBUTES KV_STRUCT_TYPE(502)
#define OCSP_BASIC_SIGNED_RESPONSE KV_STRUCT_TYPE(68)
#define OCSP_BASIC_RESPONSE KV_STRUCT_TYPE(69)

#define CRYPT_DECODE_ALLOC_FLAG 0x8000
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000

// Codes of the decoder and of the signature checks built on it.
#ifndef NTE_BAD_SIGNATURE
#define NTE_BAD_SIGNATURE 0x80090006u
#endif
#ifndef CRYPT_E_UNKNOWN_ALGO
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#endif
#ifndef CRYPT_E_INVALID_MSG_TYPE
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#endif
#ifndef CRYPT_E_AUTH_ATTR_MISSING
#define CRYPT_E_AUTH_ATTR_MISSING 0x80091006u
#endif
#ifndef CRYPT_E_HASH_VALUE
#define CRYPT_E_HASH_VALUE 0x80091007u
#endif
#ifndef CRYPT_E_SIGNER_NOT_FOUND
#define CRYPT_E_SIGNER_NOT_FOUND 0x8009100Eu
#endif
#ifndef CRYPT_E_BAD_ENCODE
#define CRYPT_E_BAD_ENCODE 0x80092002u
#endif
#ifndef CRYPT_E_BAD_MSG
#define CRYPT_E_BAD_MSG 0x8009200Du
#endif
#ifndef CRYPT_E_ASN1_ERROR
#define CRYPT_E_ASN1_ERROR 0x80093100u
#endif
#ifndef CRYPT_E_ASN1_EOD
#define CRYPT_E_ASN1_EOD 0x80093102u
#endif
#ifndef CRYPT_E_ASN1_CORRUPT
#define CRYPT_E_ASN1_CORRUPT 0x80093103u
#endif
#ifndef CRYPT_E_ASN1_LARGE
#define CRYPT_E_ASN1_LARGE 0x80093104u
#endif
#ifndef CRYPT_E_ASN1_BADTAG
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#endif
#ifndef CRYPT_E_MSG_ERROR
#define CRYPT_E_MSG_ERROR 0x80091001u
#endif
#ifndef CRYPT_E_INVALID_INDEX
#define CRYPT_E_INVALID_INDEX 0x80091008u
#endif

using PCRYPT_DER_BLOB = CRYPT_DER_BLOB*;

// PKCS_CONTENT_INFO: the content type and the encoded element inside [0].
typedef struct CRYPT_CONTENT_INFO {
    LPSTR pszObjId;
    CRYPT_DER_BLOB Content;
} CRYPT_CONTENT_INFO, *PCRYPT_CONTENT_INFO;

// X509_SEQUENCE_OF_ANY: each element as its whole encoding.
typedef struct CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    PCRYPT_DER_BLOB rgValue;
} CRYPT_SEQUENCE_OF_ANY, *PCRYPT_SEQUENCE_OF_ANY;

// PKCS_ATTRIBUTE: the type and each value of its SET as its whole encoding.
typedef struct CRYPT_ATTRIBUTE {
    LPSTR pszObjId;
    DWORD cValue;
    PCRYPT_ATTR_BLOB rgValue;
} CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

// PKCS_ATTRIBUTES: a SET OF Attribute.
typedef struct CRYPT_ATTRIBUTES {
    DWORD cAttr;
    PCRYPT_ATTRIBUTE rgAttr;
} CRYPT_ATTRIBUTES, *PCRYPT_ATTRIBUTES;

// PKCS7_SIGNER_INFO: a SignerInfo identified by issuer and serial number.
typedef struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
} CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;

// OCSP_BASIC_SIGNED_RESPONSE: a BasicOCSPResponse.
struct OCSP_SIGNATURE_INFO {
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPT_BIT_BLOB Signature;
    DWORD cCertEncoded;
    PCRYPT_DER_BLOB rgCertEncoded;
};
typedef struct OCSP_BASIC_SIGNED_RESPONSE_INFO {
    CRYPT_DER_BLOB ToBeSigned;
    OCSP_SIGNATURE_INFO SignatureInfo;
} OCSP_BASIC_SIGNED_RESPONSE_INFO, *POCSP_BASIC_SIGNED_RESPONSE_INFO;

// OCSP_BASIC_RESPONSE: the ResponseData's version, responder and production time.
#define OCSP_BASIC_BY_NAME_RESPONDER_ID 1
#define OCSP_BASIC_BY_KEY_RESPONDER_ID 2
typedef struct OCSP_BASIC_RESPONSE_INFO {
    DWORD dwVersion;
    DWORD dwResponderIdChoice;
    CERT_NAME_BLOB ByNameResponderId;  // the encoded Name (by name)
    CRYPT_DATA_BLOB ByKeyResponderId;  // the key hash (by key)
    FILETIME ProducedAt;
    DWORD cResponseEntry;
} OCSP_BASIC_RESPONSE_INFO, *POCSP_BASIC_RESPONSE_INFO;

struct CRYPT_DECODE_PARA;
struct CRYPT_ENCODE_PARA;

extern "C" {

// With pvStructInfo null, *pcbStructInfo receives the size; a smaller buffer fails with
// ERROR_MORE_DATA and the size needed.
KV_PLATFORM_API BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                       const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                       void* pvStructInfo, DWORD* pcbStructInfo);
// With CRYPT_DECODE_ALLOC_FLAG, pvStructInfo is a pointer to the pointer that receives a
// LocalAlloc block (released with LocalFree).
KV_PLATFORM_API BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                         const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                         CRYPT_DECODE_PARA* pDecodePara, void* pvStructInfo,
                                         DWORD* pcbStructInfo);
// PKCS_ATTRIBUTE and PKCS_ATTRIBUTES, DER (SET OF sorted).
KV_PLATFORM_API BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                       const void* pvStructInfo, BYTE* pbEncoded,
                                       DWORD* pcbEncoded);
KV_PLATFORM_API BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                         const void* pvStructInfo, DWORD dwFlags,
                                         CRYPT_ENCODE_PARA* pEncodePara, void* pvEncoded,
                                         DWORD* pcbEncoded);

// Decoding messages: a signed message fed whole or in pieces.
struct CMSG_STREAM_INFO;

#define CMSG_DETACHED_FLAG 0x00000004
#define CMSG_SIGNED 2
#define CMSG_TYPE_PARAM 1
#define CMSG_CONTENT_PARAM 2
#define CMSG_SIGNER_COUNT_PARAM 5
#define CMSG_SIGNER_INFO_PARAM 6
#define CMSG_CERT_COUNT_PARAM 11
#define CMSG_CERT_PARAM 12

KV_PLATFORM_API HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags,
                                               DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv,
                                               CERT_INFO* pRecipientInfo,
                                               CMSG_STREAM_INFO* pStreamInfo);
// The message is decoded when fFinal is set.
KV_PLATFORM_API BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData,
                                    BOOL fFinal);
// CMSG_TYPE_PARAM (DWORD), CMSG_CONTENT_PARAM (bytes), CMSG_SIGNER_COUNT_PARAM (DWORD),
// CMSG_SIGNER_INFO_PARAM (CMSG_SIGNER_INFO), CMSG_CERT_COUNT_PARAM (DWORD), CMSG_CERT_PARAM
// (the encoded certificate of that index); sizes as CryptDecodeObject.
KV_PLATFORM_API BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex,
                                      void* pvData, DWORD* pcbData);
KV_PLATFORM_API BOOL CryptMsgClose(HCRYPTMSG hCryptMsg);

}  // extern "C"
