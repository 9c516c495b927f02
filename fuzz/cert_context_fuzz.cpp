// SPDX-License-Identifier: GPL-3.0-or-later
// Certificate parsing and the name, usage and time readers over arbitrary bytes: the input is
// tried as a certificate and as an encoded Name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/wincrypt.h"

namespace {

// Renders the name in four string formats, each with two calls: a size query with no buffer, then
// a fill of exactly that size. It aborts when the query reports zero units, so even bytes that do
// not decode must yield at least the terminating NUL. It also aborts when the fill returns a count
// other than the queried one, or when the last unit is not NUL.
void Names(CERT_NAME_BLOB* name) {
    for (DWORD type : {CERT_SIMPLE_NAME_STR, CERT_OID_NAME_STR, CERT_X500_NAME_STR,
                       CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_CRLF_FLAG}) {
        DWORD size = CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0);
        if (size == 0)
            std::abort();
        std::vector<wchar_t> text(size);
        if (CertNameToStrW(X509_ASN_ENCODING, name, type, text.data(), size) != size)
            std::abort();
        if (text[size - 1] != 0)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The raw input is tried as an encoded Name first, whether or not it later parses as a
    // certificate.
    CERT_NAME_BLOB raw{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
    Names(&raw);
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(X509_ASN_ENCODING, data, static_cast<DWORD>(size));
    if (c == nullptr)
        return 0;
    // The context's encoded copy must span the whole input. A parse that accepts a certificate and
    // keeps fewer or more bytes than were given aborts here.
    if (c->cbCertEncoded != size)
        std::abort();
    Names(&c->pCertInfo->Issuer);
    Names(&c->pCertInfo->Subject);
    DWORD usage = 0;
    // The usage is read with a size query, then a fill into a buffer of that size; only the
    // absence of a crash is checked.
    if (CertGetEnhancedKeyUsage(c, 0, nullptr, &usage)) {
        std::vector<BYTE> buffer(usage);
        CertGetEnhancedKeyUsage(c, 0, reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data()), &usage);
    }
    SYSTEMTIME st;
    // The results of the time conversion, the validity check and the algorithm lookup are ignored;
    // these calls run for their reads of the parsed fields.
    FileTimeToSystemTime(&c->pCertInfo->NotBefore, &st);
    CertVerifyTimeValidity(nullptr, c->pCertInfo);
    CertOIDToAlgId(c->pCertInfo->SignatureAlgorithm.pszObjId);
    CertFreeCertificateContext(c);
    return 0;
}
