// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers over CryptoAPI encoding and decoding, over {length, bytes} blobs and over the
// crypto library's hash and raw signature. Each answers true or false; on failure the error
// code goes to the error out-parameter when one is given. Memory they hand out is local memory
// (LocalAlloc) that the caller releases with LocalFree.
#pragma once

#include "platform/crypt_decode.h"
#include "platform/win_types.h"
#include "platform/wincrypt.h"

// CryptDecodeObject (X509 and PKCS #7 encodings) into a new local buffer of the size it asks.
bool DecodeObjectLocal(DWORD cbEncoded, const BYTE* pbEncoded, LPCSTR structType, DWORD* pcbStruct,
                       void** ppStruct, DWORD* pdwError);
// CryptDecodeObjectEx with CRYPT_DECODE_ALLOC_FLAG.
bool DecodeObjectAlloc(const CRYPT_DATA_BLOB* blob, void** ppStruct, DWORD* pdwError,
                       LPCSTR structType);
// CryptEncodeObject of a PKCS_ATTRIBUTE into a new local buffer.
bool EncodeAttributeLocal(const CRYPT_ATTRIBUTE* attribute, CRYPT_DATA_BLOB* out, DWORD* pdwError);
bool CopyToLocalBlob(const BYTE* data, DWORD length, CRYPT_DATA_BLOB* out, DWORD* pdwError);
bool DuplicateLocalBlob(const CRYPT_DATA_BLOB* blob, CRYPT_DATA_BLOB* out, DWORD* pdwError);
// Same length and same bytes; two empty blobs are equal, a missing one equals nothing.
bool BlobsEqual(const CRYPT_DATA_BLOB* a, const CRYPT_DATA_BLOB* b);
// The number of a context-class constructed element ([n], n below 31).
bool GetContextTagNumber(const CRYPT_DATA_BLOB* blob, DWORD* number);
// Makes a tagged element or a SET decodable as a sequence of elements.
void RetagAsSequence(CRYPT_DATA_BLOB* blob);
// The content length of an element with a one-byte tag (0 when the header does not fit in
// cbEncoded).
DWORD ReadDerLength(const BYTE* pbEncoded, DWORD cbEncoded);
// The message imprint (GOST R 34.11-94 only) and the time of an RFC 3161 TSTInfo.
bool DecodeTimeStampInfo(DWORD* pdwError, const BYTE* pbTstInfo, DWORD cbTstInfo,
                         CRYPT_DATA_BLOB* hash, FILETIME* time);
// The library's Hash of the data, then its Sign of that hash with the certificate's key.
// The code is 1 when the library or an export is missing. The library is the one the signing
// service loaded (kv::platform::CryptoLibrary).
bool HashAndSign(const BYTE* data, DWORD length, PCCERT_CONTEXT cert, BYTE** hash,
                 DWORD* hashLength, BYTE** signature, DWORD* signatureLength, DWORD* code);
