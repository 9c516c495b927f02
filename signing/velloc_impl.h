// SPDX-License-Identifier: GPL-3.0-or-later
// The signing service object: the library binding, the certificate collection and every
// operation. Each operation answers a new CResultObject that the caller deletes.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/strings.h"
#include "platform/handles.h"
#include "platform/win_types.h"
#include "platform/wincrypt.h"
#include "signing/crypto_dll.h"

class CLog;
class CResultObject;
struct SDataSignVariant;
struct SDataSignArguments;

// What the library's pkcs7Sign takes besides the certificate and the data.
struct SLibrarySignOptions {
    DWORD flags = 0;
    const wchar_t* attributes = nullptr;
    const wchar_t* docName = nullptr;
    const wchar_t* docDescription = nullptr;
    const wchar_t* tspUrl = nullptr;
};

// One usable certificate of the store "MY"; its position is the index pages pass.
struct SCertificateEntry {
    SCertificateEntry() = default;
    ~SCertificateEntry();
    SCertificateEntry(const SCertificateEntry&) = delete;
    SCertificateEntry& operator=(const SCertificateEntry&) = delete;

    CERT_NAME_BLOB Issuer{};            // encoded issuer Name, LocalAlloc copy
    CRYPT_INTEGER_BLOB SerialNumber{};  // least significant byte first, LocalAlloc copy
    CStringW Subject;                   // CERT_X500_NAME_STR form
    __int64 ValidFrom = 0;              // local time counted as if it were UTC
    __int64 ValidTo = 0;
    CStringW Certificate;  // Base64 in 64-character lines
    int SignType = 1;
};

class CVellocImpl : public CCryptoDll {
public:
    // Loads the library and builds the certificate collection.
    explicit CVellocImpl(CLog* log);
    ~CVellocImpl();

    // Operation frame.
    static void SetErrorMessage(DWORD code, CResultObject* result, const wchar_t* operation);
    static CResultObject* LogResult(CResultObject* result, CVellocImpl* impl, const char* source);
    // Queues an action line; the text is converted to the ANSI code page.
    void LogAction(const char* source, const wchar_t* text);
    void LogText(int level, const char* source, const char* ansiText);
    // Decodes a Base64 argument: 0, or 259 ("no data") for an empty text or one that decodes to
    // nothing.
    static DWORD DecodeBase64Argument(const CBase64Text& text, std::unique_ptr<BYTE[]>& bytes,
                                      DWORD& size);
    // The same, decoded over the text where its holder allows (a large payload then takes no
    // second buffer); the text is spent.
    static DWORD DecodeBase64Argument(CBase64Text& text, CDecodedBytes& bytes, DWORD& size);
    // Copies, Base64-encodes and frees a library output block; line form when lines is set.
    static CStringW TakeGlobalAsBase64(HGLOBAL block, bool lines);
    // The same into a result's value, kept as the bytes until the answer is written: a large
    // output takes no text copy. Frees the block.
    static void SetBase64OfBlock(CResultObject* result, const char* key, HGLOBAL block, bool lines);
    // An operation's library output: code 0 puts the block into "body" (line form when lines
    // is set) with the success message and "success" "1"; any other code frees the block and
    // writes the error message.
    static void AnswerBody(DWORD code, HGLOBAL block, bool lines, CResultObject* result,
                           const wchar_t* successMessage, const wchar_t* errorText);

    // Certificate collection.
    void prepareCollectionCertificates();
    void clearCollectionCertificates();
    int GetCertificatesCount();
    CResultObject* GetCertificateInfo(int index);
    void FillCertInfo(CResultObject* result, const SCertificateEntry& entry);
    CResultObject* checkBrowserSecurity();
    CResultObject* SetPINCode(const wchar_t* pin);
    CResultObject* UpdateCertificateList();
    static DWORD GetCertificateByIndex(unsigned index, PCCERT_CONTEXT* context, int* signType,
                                       CVellocImpl* impl);
    // The HashEx id of the digest a detached signature by the listed certificate of this index
    // signs, when the signature can be made from that digest alone; 0 where it needs the
    // document itself (no such entry, a key on a token, whose mechanisms may sign only data).
    int DetachedSigningDigest(int index);
    // The HashEx id of the digest a key of this sign type signs with (0: none).
    static int SigningDigestOfType(int signType);

    // Certificate selection.
    CResultObject* SelectCertificateUI();

    // Data signing.
    CResultObject* SignData(CBase64Text strB64Data, int nCertificateIndex, bool blDetached,
                            const wchar_t* strAttributes);
    CResultObject* SignDataWithParams(CBase64Text strB64Data, int nCertificateIndex,
                                      bool blDetached, const wchar_t* strDocName,
                                      const wchar_t* strDocDescription,
                                      const wchar_t* strAttributes);
    CResultObject* SignDataCAdES_BES(CBase64Text strB64Data, int nCertificateIndex, bool blDetached,
                                     const wchar_t* strAttributes);
    CResultObject* SignDataCAdES_BESwithParams(CBase64Text strB64Data, int nCertificateIndex,
                                               bool blDetached, const wchar_t* strDocName,
                                               const wchar_t* strDocDescription,
                                               const wchar_t* strAttributes);
    CResultObject* SignDataCAdES_XLT1(CBase64Text strB64Data, int nCertificateIndex,
                                      bool blDetached, const wchar_t* strTspUrl,
                                      const wchar_t* strAttributes);
    CResultObject* SignDataCAdES_XLT1withParams(CBase64Text strB64Data, int nCertificateIndex,
                                                bool blDetached, const wchar_t* strTspUrl,
                                                const wchar_t* strDocName,
                                                const wchar_t* strDocDescription,
                                                const wchar_t* strAttributes);

    // Other operation families add their declarations below.

    // Module parameters and environment.
    CResultObject* getParameter(const wchar_t* name);
    CResultObject* setParameter(const wchar_t* name, const wchar_t* value);
    CResultObject* haveGostCrypto();
    CResultObject* checkEnvironment();

    // Hash signing (CMS around a ready hash) and raw signature values.
    CResultObject* SignHash(int nCertificateIndex, const wchar_t* strB64Hash, int nAlgType,
                            int nSignType, const wchar_t* strTspUrl, const wchar_t* strAttributes);
    CResultObject* Sign(int nCertificateIdx, int nAlgId, CBase64Text strB64Data, bool bCalcHash);

    // Hashing and the installed providers.
    CResultObject* HashData(CBase64Text strB64Data, int algorithm);
    CResultObject* GetProviders();
    // One "id|name|algorithm" record; null for an empty record.
    CResultObject* FillProviderData(CStringW record);

    // Certificate request with a chosen provider, and import of the issued certificate.
    CResultObject* CertificateRequest(const wchar_t* subject, const char* extensions,
                                      const std::vector<int>& providers);
    CResultObject* ImportCertificate(const wchar_t* strB64Certificate);

    // CAdES extension, attaching and detaching content.
    CResultObject* EnchanceCAdES_BES(CBase64Text strB64Sign, const wchar_t* strTspUrl,
                                     int blVerifySigner);
    CResultObject* pkcs7AttachData(CBase64Text strB64Sign, CBase64Text strB64data);
    CResultObject* pkcs7DetachData(CBase64Text strB64SignedData);

    // Local files: the open-file dialog and reading a file as Base64. Only the files the user
    // picked in this object's dialog are read or written for a page, never one of the state.
    CResultObject* SelectFile(const wchar_t* strDefaultFileName, const wchar_t* strExtensions);
    CResultObject* LoadFile(const wchar_t* strPathName);
    // ReadWholeFile of a picked file: ERROR_ACCESS_DENIED for any other path.
    DWORD ReadPickedFile(const wchar_t* path, BYTE** buffer, DWORD* size,
                         DWORD maxSize = 0xFFFFFFFFu, DWORD spare = 0);
    // Whether path is a picked regular file larger than bytes (it is not read).
    bool IsPickedFileLargerThan(const wchar_t* path, long long bytes);
    // Where a page may have a file written: a picked file (replaced), or a new name in the
    // folder of one. 0 with the resolved folder and the name, or ERROR_ACCESS_DENIED.
    DWORD PickedDestination(const wchar_t* path, std::string& folder, std::string& name,
                            bool& replace);

    // The service's version.
    CResultObject* getVersion();

    // PDF signing: the document as Base64 ("data" answers the signed one), or file to file.
    CResultObject* SignPDF(int nCertificateIndex, CBase64Text strB64Data);
    CResultObject* SignPDFFile(int nCertificateIndex, const wchar_t* strPathNameSrc,
                               const wchar_t* strPathNameDst);

    // Host only (defined in host/velloc_impl_certificate_list.cpp): the whole collection in one
    // result.
    CResultObject* GetCertificateList();

    // Signature inspection.
    CResultObject* GetCapicomDocumentName(CBase64Text strB64Sign);
    CResultObject* GetCapicomDocumentDescription(CBase64Text strB64Sign);
    CResultObject* GetCAdESType(CBase64Text strB64Sign);
    CResultObject* GetSignedAttributes(CBase64Text strB64Sign);
    CResultObject* displayCAdESignature(CBase64Text strB64Sign);
    // The CAPICOM document name (or description) among the first signer's signed attributes.
    static bool ReadCapicomAttribute(const BYTE* signature, DWORD size, bool description,
                                     CStringW& text);

    // Signature verification against data, or against a ready hash when byHash is set.
    CResultObject* Verify(CBase64Text strB64Sign, CBase64Text strB64Data, bool byHash);

    // XML: canonical form (a null method means C14N 1.0 without comments), template-based
    // XMLDSig signature (detached, enveloped or enveloping), tree-based enveloped signature.
    CResultObject* CanonicalXML(const wchar_t* strB64Data,
                                const wchar_t* strCanonicalizationMethod);
    // The same for a request's argument, read without a wide copy when it is 8-bit text (in the
    // ANSI code page, as a request's arguments are).
    CResultObject* CanonicalXML(CBase64Text xml, const wchar_t* strCanonicalizationMethod);
    CResultObject* SignXML(int nCertificateIndex, const wchar_t* strB64Data,
                           const wchar_t* strCanonicalizationMethod, int nAttachmentVariant,
                           int nSignatureType);
    // The same for a request's argument, read without a wide copy when it is 8-bit text.
    CResultObject* SignXML(int nCertificateIndex, CBase64Text xml,
                           const wchar_t* strCanonicalizationMethod, int nAttachmentVariant,
                           int nSignatureType);
    CResultObject* SignXmlC14(const char* XML, int nCertificateIndex, const char* attrName,
                              const char* attrValue, const char* signId);
    // Standard XMLDSig (canonical SignedInfo, the key's algorithms, XMLDSig byte order): the
    // signed document (enveloped) or the Signature (enveloping, detached) as Base64 of UTF-8 in
    // "signature". referenceId and dataUri may be null.
    CResultObject* SignXmlStandard(int nCertificateIndex, CBase64Text xml,
                                   const wchar_t* strCanonicalizationMethod, int nAttachmentVariant,
                                   const wchar_t* referenceId, const wchar_t* dataUri);
    // Checks an XMLDSig signature: "valid", "trusted", "failed" and the signer's "certificate".
    // data (detached data) and certificate (Base64 DER, the key to check with) may be empty.
    CResultObject* VerifyXmlDsig(CBase64Text xml, CBase64Text data, CBase64Text certificate);

    std::unique_ptr<SCertificateEntry[]> m_pEntries;  // null when the collection is empty
    DWORD m_nCount = 0;
    DWORD m_dwLastError = 0;   // written by the signer dialog and the XML signer
    DWORD m_nStoreAccess = 1;  // 0 after "MY" answered access denied

private:
    // A file the user picked: the path as the dialog answered it, and the file it named then.
    struct SPickedFile {
        std::wstring path;
        std::string resolved;
    };
    void RememberPickedFile(const wchar_t* path);
    const SPickedFile* FindPickedFile(const wchar_t* path) const;
    // The picked file opened for reading, or INVALID_HANDLE_VALUE with the code.
    HANDLE OpenPickedFile(const wchar_t* path, DWORD& code) const;
    std::vector<SPickedFile> m_pickedFiles;
    // The folder of the session's last pick: the next dialog opens there.
    std::wstring m_lastPickedFolder;

    CResultObject* SignDataAs(const SDataSignVariant& variant, const SDataSignArguments& args);
    // Decodes the Base64 argument and has the library's pkcs7Sign sign it; the answer's
    // "body" or its error message (signingError with the code's text).
    void SignBase64WithLibrary(PCCERT_CONTEXT certificate, const CBase64Text& b64Data,
                               const SLibrarySignOptions& options, CResultObject* result,
                               const wchar_t* signingError);
    CResultObject* GetCapicomText(CBase64Text strB64Sign, bool description);
    // SignPDF over a document given as Base64 text (text, released once decoded) or as bytes
    // already read (bytes, with capacity bytes in all that the update may go into): the result
    // of SignPDF without "data", and the signed document in signedDocument.
    CResultObject* SignPDFDocument(int nCertificateIndex, CBase64Text* text,
                                   std::unique_ptr<BYTE[]> bytes, DWORD size, DWORD capacity,
                                   std::shared_ptr<const BYTE>& signedDocument, DWORD& signedSize);
};

// The frame one operation runs in: its result, started as a failure with its first keys as
// empty texts; the certificate it works with, owned on every way out; the result log line at
// the end.
class COperationFrame {
public:
    COperationFrame(CVellocImpl& impl, const char* source,
                    std::initializer_list<const char*> emptyTexts = {"message"});
    ~COperationFrame();
    COperationFrame(const COperationFrame&) = delete;
    COperationFrame& operator=(const COperationFrame&) = delete;

    CResultObject* Result() const { return m_result.get(); }
    // GetCertificateByIndex; the frame owns the context it leaves, also when it failed.
    DWORD SelectCertificate(int index, int* signType = nullptr);
    PCCERT_CONTEXT Certificate() const { return m_certificate.get(); }
    // Releases the certificate, logs the result line and hands the result to the caller.
    CResultObject* Finish();
    // Hands the result over without the log line, for a caller that logs it later.
    CResultObject* Release();

private:
    CVellocImpl& m_impl;
    const char* m_source;
    std::unique_ptr<CResultObject> m_result;
    CertPtr m_certificate;
};
