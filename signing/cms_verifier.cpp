// SPDX-License-Identifier: GPL-3.0-or-later
// What the parts of the CMS verifier share: the library's hashes and signature check, the
// certificate checks, and the signer's certificate from the store.
#include "signing/cms_verifier_parts.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/tlv_field.h"
#include "platform/dialogs.h"
#include "platform/last_error.h"
#include "platform/library.h"
#include "platform/memory.h"
#include "signing/crypto_dll.h"

namespace {

// The hash in the library's output block, which is freed: the library's code, or
// NTE_BAD_SIGNATURE when a success brought no hash.
DWORD TakeHash(DWORD code, HGLOBAL block, std::vector<BYTE>& out) {
    // A null block falls through to the check below, so a success that brought no block becomes
    // NTE_BAD_SIGNATURE.
    if (block != nullptr) {
        SIZE_T size = GlobalSize(block);
        auto* hashed = static_cast<const BYTE*>(GlobalLock(block));
        // Bytes are copied only on success; after a failure code the block is still unlocked and
        // freed, and out keeps what it held.
        if (code == 0 && hashed != nullptr)
            out.assign(hashed, hashed + size);
        if (hashed != nullptr)
            GlobalUnlock(block);
        GlobalFree(block);
    }
    // GlobalSize gave the block's byte count, so a success with a zero-size block also ends here
    // as NTE_BAD_SIGNATURE.
    if (code == 0 && out.empty())
        code = NTE_BAD_SIGNATURE;
    return code;
}

}  // namespace

namespace cms_verifier_detail {

bool OidIs(const char* oid, const char* expected) {
    return oid != nullptr && std::strcmp(oid, expected) == 0;
}

// For blobs whose data came from a Local allocation; the blob is reset to empty afterward.
void ReleaseBlob(CRYPT_DATA_BLOB& blob) {
    LocalFree(blob.pbData);
    blob.pbData = nullptr;
    blob.cbData = 0;
}

// The blob borrows the vector's storage and stays valid only while the vector is neither resized
// nor destroyed; an empty vector gives a null pointer with size 0.
CRYPT_DATA_BLOB BlobOf(std::vector<BYTE>& bytes) {
    return CRYPT_DATA_BLOB{static_cast<DWORD>(bytes.size()),
                           bytes.empty() ? nullptr : bytes.data()};
}

DWORD LibraryHash(const BYTE* data, DWORD length, std::vector<BYTE>& out, ALG_ID algId) {
    out.clear();
    // A null data pointer is replaced by this byte, so the library always receives a non-null
    // address.
    static const BYTE kNothing = 0;
    const BYTE* bytes = data != nullptr ? data : &kNothing;
    HGLOBAL block = nullptr;
    // 1 is the code for a missing library or export; it stays when no function could be fetched.
    DWORD code = 1;
    if (algId == 0) {
        if (auto hash = CCryptoDll::Function<PFN_Hash>("Hash"))
            code = hash(bytes, length, &block);
    } else if (auto hash = CCryptoDll::Function<PFN_HashEx>("HashEx")) {
        code = hash(bytes, length, algId, &block);
    }
    // Nothing was produced and there is no block to free, so 1 returns at once; a 1 that comes
    // with a block still goes through TakeHash, which frees it.
    if (code == 1 && block == nullptr)
        return 1;
    return TakeHash(code, block, out);
}

DWORD HashBlob(const CRYPT_DATA_BLOB& blob, std::vector<BYTE>& out) {
    return LibraryHash(blob.pbData, blob.cbData, out);
}

// The certificate is the one the signer names: issuer and serial number both.
bool NamesSigner(PCCERT_CONTEXT cert, const CMSG_SIGNER_INFO* signer) {
    if (cert == nullptr || cert->pCertInfo == nullptr || signer == nullptr)
        return false;
    // Shallow copies, because the compare functions take non-const pointers while signer is const.
    CERT_NAME_BLOB issuer = signer->Issuer;
    CRYPT_INTEGER_BLOB serial = signer->SerialNumber;
    return CertCompareCertificateName(kEncoding, &cert->pCertInfo->Issuer, &issuer) &&
           CertCompareIntegerBlob(&cert->pCertInfo->SerialNumber, &serial);
}

// The library's chain check: the certificate chains to a root of "ROOT" (through "CA") and is
// valid now.
bool IsTrusted(PCCERT_CONTEXT cert) {
    // A missing export makes every certificate untrusted, as does any nonzero code from the
    // library.
    auto verify = CCryptoDll::Function<PFN_VerifyCertificate>("VerifyCertificate");
    return cert != nullptr && verify != nullptr &&
           verify(cert->pbCertEncoded, cert->cbCertEncoded, nullptr, 0) == 0;
}

bool HasUsage(PCCERT_CONTEXT cert, const char* usage) {
    DWORD size = 0;
    // The first call only sizes the usage list; no list, or a size of 0, means no usage.
    if (cert == nullptr || !CertGetEnhancedKeyUsage(cert, 0, nullptr, &size) || size == 0)
        return false;
    LocalPtr<CERT_ENHKEY_USAGE> list(
        static_cast<CERT_ENHKEY_USAGE*>(LocalAlloc(LMEM_ZEROINIT, size)));
    // The second call fills the zeroed buffer; list frees it on every return.
    if (!list || !CertGetEnhancedKeyUsage(cert, 0, list.get(), &size))
        return false;
    // An empty list, with cUsageIdentifier 0, matches nothing and so returns false.
    for (DWORD i = 0; i < list->cUsageIdentifier; ++i) {
        if (OidIs(list->rgpszUsageIdentifier[i], usage))
            return true;
    }
    return false;
}

bool CheckSignatureBy(CCryptoDll* dll, PCCERT_CONTEXT cert, const BYTE* signature,
                      DWORD signatureLength, const std::vector<BYTE>& hash, DWORD* error) {
    // The certificate's DER is parsed so that its public key can be taken by path; a Load result
    // of 0 means it did not parse.
    CSCLTLVField certificate;
    if (certificate.Load(cert->pbCertEncoded, cert->cbCertEncoded) == 0)
        return Fail(error, ERROR_INVALID_DATA);
    // Find hands back a new field that the unique_ptr then owns; null means the path is absent.
    std::unique_ptr<CSCLTLVField> publicKey(certificate.Find(L"30/30[5]"));
    if (!publicKey)
        return Fail(error, ERROR_INVALID_DATA);
    if (DWORD code = dll->VerifyGostSignature(signature, signatureLength, publicKey.get(),
                                              hash.data(), static_cast<DWORD>(hash.size()))) {
        return Fail(error, code);
    }
    return true;
}

}  // namespace cms_verifier_detail

using namespace cms_verifier_detail;

bool FindSignerCertificate(const CERT_ID* id, PCCERT_CONTEXT* cert, DWORD* error) {
    if (id == nullptr || cert == nullptr)
        return Fail(error, ERROR_INVALID_PARAMETER);
    *cert = nullptr;
    // Only the current user's system store "My" is searched.
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"My");
    // A store that will not open does not fail the call: cert stays null and error holds the last
    // system error.
    if (store == nullptr) {
        if (error != nullptr)
            *error = GetLastError();
        return true;
    }
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_CERT_ID, id, nullptr);
    // The caller owns the duplicate and releases it; the found context is released here, before
    // the store closes.
    if (found != nullptr) {
        *cert = CertDuplicateCertificateContext(found);
        CertFreeCertificateContext(found);
    } else if (error != nullptr) {
        *error = GetLastError();
    }
    CertCloseStore(store, 0);
    return true;
}
