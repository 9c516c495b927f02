// SPDX-License-Identifier: GPL-3.0-or-later
// The tree-based enveloped XMLDSig signer: builds the Signature element in libxml2's DOM,
// digests the exclusive canonical form of the referenced content and signs the exclusive
// canonical SignedInfo with GOST R 34.10-2001 / GOST R 34.11 through the crypto library.
#pragma once

#include <libxml/tree.h>

#include <functional>
#include <string>

#include "foundation/strings.h"
#include "platform/win_types.h"
#include "platform/wincrypt.h"

extern const char kXmlDsigNamespace[];

// The algorithms a certificate's key signs with: the key's OID, the SignatureMethod and
// DigestMethod identifiers, and the HashEx id of the digest (0: the library's Hash, GOST R
// 34.11-94). GOST R 34.10-2001, 2012-256, 2012-512 and RSA; other keys get the 2001 row.
struct SXmlDsigAlgorithms {
    const char* keyOid;
    const char* signature;
    const char* digest;
    DWORD hashAlgorithm;
};
const SXmlDsigAlgorithms& XmlDsigAlgorithmsFor(PCCERT_CONTEXT certificate);
// The row whose SignatureMethod identifier this is, or NULL.
const SXmlDsigAlgorithms* XmlDsigAlgorithmsNamed(const char* signatureMethod);
// The row's digest of the bytes through the library; its code (1: no library or export).
DWORD XmlDsigHash(const SXmlDsigAlgorithms& algorithms, const BYTE* data, DWORD size,
                  HGLOBAL* block);

// True for an XML qualified name (prefix:local or local, each an XML name without ':').
bool IsXmlQName(const std::string& name);

void SetNodeBase64(xmlNodePtr node, const BYTE* bytes, DWORD count, bool wrap);
void CertSerialHex(const CRYPT_INTEGER_BLOB& serial, std::string& out);
void DumpDocument(xmlDocPtr doc, std::string& out);

// What a signer hands the library, as it hands it over: a Reference's canonical bytes, which it
// digests, and the canonical SignedInfo, which it signs (for the caller's trace).
enum class XmlSignedPart { Digested, SignedInfo };
using XmlSignedBytes = std::function<void(XmlSignedPart, const std::string&)>;

// 1 on success, 0 on failure with an English text in errorText; errorCode is the library's
// code when a library call failed, else 0.
int SignXmlDsigEnveloped(const char* document, const char* attrName, const char* attrValue,
                         const char* signId, PCCERT_CONTEXT certificate, std::string& outDocument,
                         std::string& errorText, DWORD* errorCode,
                         const XmlSignedBytes& shown = nullptr);
