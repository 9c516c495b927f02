// The tree-based enveloped XMLDSig signer: builds the Signature element in libxml2's DOM,
// digests the exclusive canonical form of the referenced content and signs the exclusive
// canonical SignedInfo with GOST R 34.10-2001 / GOST R 34.11 through the crypto library.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "foundation/strings.h"
#include "platform/win_types.h"
#include "platform/wincrypt.h"

extern const char kXmlDsigNamespace[];

// True for an XML qualified name (prefix:local or local, each an XML name without ':').
bool IsXmlQName(const std::string& name);

void SetNodeBase64(xmlNodePtr node, const BYTE* bytes, DWORD count, bool wrap);
void CertSerialHex(const CRYPT_INTEGER_BLOB& serial, std::string& out);
void DumpDocument(xmlDocPtr doc, std::string& out);

// 1 on success, 0 on failure with an English text in errorText; errorCode is the library's
// code when a library call failed, else 0.
int SignXmlDsigEnveloped(const char* document, const char* attrName, const char* attrValue,
                         const char* signId, PCCERT_CONTEXT certificate, std::string& outDocument,
                         std::string& errorText, DWORD* errorCode);
