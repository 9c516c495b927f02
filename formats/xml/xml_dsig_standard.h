// SPDX-License-Identifier: GPL-3.0-or-later
// Standard XMLDSig: a signer whose output any XMLDSig verifier checks (canonical SignedInfo,
// digests over the canonical UTF-8 bytes, values in the XMLDSig byte order, the algorithms of
// the key), and a verifier of such signatures (and of other signers' GOST and RSA ones).
#pragma once

#include <string>
#include <vector>

#include "formats/xml/xml_dsig.h"
#include "platform/win_types.h"
#include "platform/wincrypt.h"

// A method identifier that is not one of the six canonicalisations (or, for the verifier, a
// transform, digest or signature algorithm it does not know): not supported.
constexpr DWORD kErrXmlDsigNotSupported = 0x11830001;
// The document, or what it names, cannot be had: no root, an Id that no element or more than
// one holds, external data that was not given.
constexpr DWORD kErrXmlDsigBadDocument = ERROR_INVALID_DATA;

struct SXmlDsigSignRequest {
    std::string document;     // the document's bytes, UTF-8
    std::string method;       // the canonicalisation method; empty: exclusive C14N
    int attachment = 2;       // 2 enveloped, 3 enveloping, any other detached
    std::string referenceId;  // enveloped: the Id of the element signed (empty: the document);
                              // enveloping: the Id of the Object
    std::string dataUri;      // detached: the URI the Reference names (required)
    std::string signatureId;  // the Signature's own Id
    XmlSignedBytes shown;     // given: told what is digested and what is signed
};

// The signed document (enveloped) or the Signature document (enveloping, detached) as UTF-8
// with its declaration. 0, or a code with an English text; libraryCode is the library's code
// when one of its calls failed.
DWORD SignXmlDsigStandard(const SXmlDsigSignRequest& request, PCCERT_CONTEXT certificate,
                          std::string& out, std::string& errorText, DWORD& libraryCode);

struct SXmlDsigVerdict {
    bool verified = false;          // every Reference and the SignatureValue check out
    std::string failed;             // what did not: "Reference 2 (#id)", "SignatureValue"
    std::vector<BYTE> certificate;  // the certificate whose key was used
};

// Checks the first Signature of the document (UTF-8 bytes): every Reference (same-document
// ones, and one outside it against detachedData when given) and the SignatureValue with the
// key of the given certificate, else of one in KeyInfo. 0 when a verdict was reached, else a
// code with an English text. Nothing outside the given bytes is read.
DWORD VerifyXmlDsigStandard(const std::string& document, const std::string* detachedData,
                            const std::vector<BYTE>* certificate, SXmlDsigVerdict& verdict,
                            std::string& errorText, DWORD& libraryCode);
