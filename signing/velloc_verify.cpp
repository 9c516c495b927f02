// SPDX-License-Identifier: GPL-3.0-or-later
// Verification of a CMS signature against data or a ready hash: the library decides, or hands
// the decision to the system's own CMS verifier.
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/tlv_field.h"
#include "platform/memory.h"
#include "signing/cms_verifier.h"
#include "signing/velloc_impl.h"

namespace {

struct GlobalBlock {
    HGLOBAL handle = nullptr;
    ~GlobalBlock() {
        if (handle != nullptr)
            GlobalFree(handle);
    }
};

// A signer's digest that HashEx does not offer: the data cannot be hashed as it was signed.
constexpr DWORD kDigestNotOffered = 0xFFFFFFFFu;

// The digest the first signer names (its digestAlgorithm), as the library's HashEx takes it:
// the three GOST digests, and the SHA-2 digests of RSA signers; kDigestNotOffered for any other
// it names, 0 when none can be read.
DWORD SignerDigestAlgId(const BYTE* signature, DWORD size) {
    CSCLTLVField root;
    if (signature == nullptr || size == 0 || root.Load(signature, size) == 0)
        return 0;
    // The signer is identified by issuer and serial (a SEQUENCE) or by key identifier ([0]);
    // the digest algorithm is the SEQUENCE after it.
    std::unique_ptr<CSCLTLVField> byKeyId(root.Find(L"A0/30/31[2]/30/80"));
    std::unique_ptr<CSCLTLVField> oid(
        root.Find(byKeyId ? L"A0/30/31[2]/30/30[1]/06" : L"A0/30/31[2]/30/30[2]/06"));
    if (!oid || oid->GetValue() == nullptr)
        return 0;
    CStringW dotted;
    OidToString(oid->GetValue(), oid->GetLength(), dotted);
    for (const auto& row : {std::pair{L"1.2.643.2.2.9", CALG_GR3411},
                            std::pair{L"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256},
                            std::pair{L"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512},
                            std::pair{L"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
                            std::pair{L"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
                            std::pair{L"2.16.840.1.101.3.4.2.3", CALG_SHA_512}}) {
        if (std::wcscmp(dotted.GetString(), row.first) == 0)
            return row.second;
    }
    return kDigestNotOffered;
}

// The hash the library checks against: none for an empty data text, the data itself when it
// is a hash, else the data hashed with the digest the signer used (GOST R 34.11-94 when the
// signature names none that can be read). A digest the library does not offer is not
// supported (NTE_BAD_ALGID), as the library answers for it attached: never an invalid one.
std::vector<BYTE> HashToCheck(const BYTE* data, DWORD dataSize, bool byHash, const BYTE* signature,
                              DWORD signatureSize, DWORD& code) {
    std::vector<BYTE> hash;
    if (data == nullptr || dataSize == 0)
        return hash;
    if (byHash) {
        hash.assign(data, data + dataSize);
        return hash;
    }
    GlobalBlock block;
    const DWORD algId = SignerDigestAlgId(signature, signatureSize);
    if (algId == kDigestNotOffered) {
        code = 0x80090008u;  // NTE_BAD_ALGID
    } else if (algId != 0) {
        auto hashFn = CCryptoDll::Function<PFN_HashEx>("HashEx");
        code = hashFn != nullptr ? hashFn(data, dataSize, algId, &block.handle) : 1;
    } else {
        auto hashFn = CCryptoDll::Function<PFN_Hash>("Hash");
        code = hashFn != nullptr ? hashFn(data, dataSize, &block.handle) : 1;
    }
    if (code == 0 && block.handle != nullptr) {
        SIZE_T size = GlobalSize(block.handle);
        auto* bytes = static_cast<const BYTE*>(GlobalLock(block.handle));
        if (bytes != nullptr) {
            hash.assign(bytes, bytes + size);
            GlobalUnlock(block.handle);
        }
    }
    return hash;
}

// The library's pkcs7Verify, then its chain check of the signer it returns. undecided is set
// when the library leaves the CAdES extensions to the system's own verifier.
DWORD LibraryVerify(const BYTE* signature, DWORD signatureSize, const std::vector<BYTE>& hash,
                    GlobalBlock& content, GlobalBlock& signerCert, bool& undecided) {
    auto verify = CCryptoDll::Function<PFN_pkcs7Verify>("pkcs7Verify");
    if (verify == nullptr)
        return 1;
    DWORD code = verify(signature, signatureSize, hash.empty() ? nullptr : hash.data(),
                        static_cast<DWORD>(hash.size()), &content.handle, &signerCert.handle);
    if (code == KV_VERIFY_UNDECIDED) {
        undecided = true;
        code = 0;
    }
    if (code != 0 || signerCert.handle == nullptr)
        return code;
    auto verifyCert = CCryptoDll::Function<PFN_VerifyCertificate>("VerifyCertificate");
    if (verifyCert == nullptr)
        return 1;
    SIZE_T size = GlobalSize(signerCert.handle);
    auto* bytes = static_cast<const BYTE*>(GlobalLock(signerCert.handle));
    code = bytes != nullptr ? verifyCert(bytes, static_cast<DWORD>(size), nullptr, 0)
                            : ERROR_INVALID_HANDLE;
    if (bytes != nullptr)
        GlobalUnlock(signerCert.handle);
    return code;
}

// A completed check ("valid" as the library found it) with the content and the CAPICOM
// document name and description; any other code is the error.
bool AnswerLibraryVerdict(DWORD code, GlobalBlock& content, const BYTE* signature,
                          DWORD signatureSize, const wchar_t* errorText, CResultObject* result) {
    if (code != 0 && code != NTE_BAD_SIGNATURE) {
        CVellocImpl::SetErrorMessage(code, result, errorText);
        return false;
    }
    const bool valid = code == 0;
    result->SetValue("valid", valid ? "1" : "0");
    result->SetString("message", L"Проверка подписанных данных выполнена успешно");
    result->SetValue("success", "1");
    if (content.handle != nullptr) {
        CVellocImpl::SetBase64OfBlock(result, "body", content.handle, false);
        content.handle = nullptr;
    }
    CStringW name, description;
    bool hasName = CVellocImpl::ReadCapicomAttribute(signature, signatureSize, false, name);
    bool hasDescription =
        CVellocImpl::ReadCapicomAttribute(signature, signatureSize, true, description);
    if (hasName || hasDescription) {
        result->SetString("documentName", name.GetString());
        result->SetString("documentDescription", description.GetString());
    }
    return valid;
}

// The system's own verdict on the extensions the library left undecided.
void AnswerOwnVerdict(CCryptoDll* dll, CRYPT_DATA_BLOB signatureBlob, CRYPT_DATA_BLOB dataBlob,
                      bool byHash, bool valid, CResultObject* result) {
    CRYPT_DATA_BLOB ownContent{};
    BYTE verified = 0;
    DWORD ownCode = 0;
    bool verdict =
        VerifyCmsSignature(dll, &signatureBlob, dataBlob.cbData > 0 ? &dataBlob : nullptr,
                           &verified, &ownContent, &ownCode, byHash);
    LocalFree(ownContent.pbData);
    if (!verdict) {
        CVellocImpl::SetErrorMessage(ownCode, result, L"Signature is not verified");
        // No verdict was reached: the answer must not read as a completed check.
        if (!IsSignatureMismatch(ownCode))
            result->SetValue("success", "0");
        verified = 0;
    }
    // The certificate's verdict still stands when the signature checks out.
    result->SetValue("valid", valid && verified == 1 ? "1" : "0");
}

}  // namespace

CResultObject* CVellocImpl::Verify(CBase64Text strB64Sign, CBase64Text strB64Data, bool byHash) {
    const char* source = "CVellocImpl::Verify";
    COperationFrame frame(*this, source, {});
    CResultObject* result = frame.Result();
    result->SetValue("valid", "0");
    result->SetString("message", L"");
    result->SetString("body", L"");
    result->SetString("documentName", L"");
    result->SetString("documentDescription", L"");
    LogAction(source, L"Прверка подписи");
    const wchar_t* errorText = byHash ? L"verifyByHash error: Ошибка проверки подписанных данных"
                                      : L"verifySign error: Ошибка проверки подписанных данных";
    try {
        // The hash the library checks against: none for an empty data text.
        CDecodedBytes data;  // decoded where the request holds it
        DWORD dataSize = 0;
        DecodeBase64Argument(strB64Data, data, dataSize);
        std::unique_ptr<BYTE[]> signature;
        DWORD signatureSize = 0;
        const DWORD signatureCode = DecodeBase64Argument(strB64Sign, signature, signatureSize);
        DWORD code = 0;
        std::vector<BYTE> hash =
            HashToCheck(data.get(), dataSize, byHash, signature.get(), signatureSize, code);
        if (signatureCode != 0)
            code = signatureCode;  // no data, also when no text was given at all

        bool undecided = false;
        GlobalBlock content, signerCert;
        if (code == 0)
            code =
                LibraryVerify(signature.get(), signatureSize, hash, content, signerCert, undecided);
        const bool valid =
            AnswerLibraryVerdict(code, content, signature.get(), signatureSize, errorText, result);
        if (undecided) {
            AnswerOwnVerdict(this, CRYPT_DATA_BLOB{signatureSize, signature.get()},
                             CRYPT_DATA_BLOB{dataSize, data.get()}, byHash, valid, result);
        }
    } catch (...) {
    }
    return frame.Finish();
}
