// SPDX-License-Identifier: GPL-3.0-or-later
// The certificate selection dialog and the page-visible selection operation.
#include "signing/dlg_select_certificate.h"

#include <cstring>
#include <memory>

#include "foundation/result_object.h"
#include "platform/library.h"
#include "signing/velloc_impl.h"

namespace {

using PFN_CertSelectCertificateW = BOOL (*)(PCERT_SELECT_STRUCT_W);

// Blobs match when their lengths match and, for a nonzero length, their bytes match too. Two empty
// blobs match without reading their pointers.
bool SameBlob(const CRYPT_INTEGER_BLOB& a, const CRYPT_INTEGER_BLOB& b) {
    return a.cbData == b.cbData &&
           (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

}  // namespace

// Only certificates signed with one of the three listed OIDs and inside their validity period are
// shown. CertVerifyTimeValidity returns 0 when the current time falls inside the period.
BOOL CDlgSelectCertificate::Filter(PCCERT_CONTEXT context, LPARAM, DWORD, DWORD) {
    if (context == nullptr || context->pCertInfo == nullptr)
        return FALSE;
    const char* oid = context->pCertInfo->SignatureAlgorithm.pszObjId;
    if (oid == nullptr)
        return FALSE;
    if (std::strcmp(oid, "1.2.643.2.2.9") != 0 && std::strcmp(oid, "1.2.643.2.2.4") != 0 &&
        std::strcmp(oid, "1.2.643.2.2.3") != 0) {
        return FALSE;
    }
    return CertVerifyTimeValidity(nullptr, context->pCertInfo) == 0;
}

int CDlgSelectCertificate::Select(PCCERT_CONTEXT* context) {
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    // A return of 2 means failure or cancel, and 1 means the dialog returned TRUE.
    if (store == nullptr)
        return 2;
    HMODULE dialogs = LoadLibraryW(L"CryptDlg.Dll");
    auto select = dialogs != nullptr ? reinterpret_cast<PFN_CertSelectCertificateW>(
                                           GetProcAddress(dialogs, "CertSelectCertificateW"))
                                     : nullptr;
    // The dialog library is freed on every exit path, and so is the store.
    if (select == nullptr) {
        if (dialogs != nullptr)
            FreeLibrary(dialogs);
        CertCloseStore(store, 0);
        return 2;
    }

    PCCERT_CONTEXT chosen = nullptr;
    CERT_SELECT_STRUCT_W description{};
    description.dwSize = 0x44;
    description.hwndParent = nullptr;
    description.hInstance = dialogs;
    description.pTemplateName = nullptr;
    description.dwFlags = CSS_HIDE_PROPERTIES;
    description.szTitle = L"Выберите сертификат";
    description.cCertStore = 1;
    description.arrayCertStore = &store;
    description.szPurposeOid = nullptr;
    description.cCertContext = 1;
    // The dialog writes its choice through this one-slot array.
    description.arrayCertContext = &chosen;
    description.lCustData = reinterpret_cast<LPARAM>(&m_dwCustomData);
    description.pfnHook = nullptr;
    description.pfnFilter = &CDlgSelectCertificate::Filter;
    description.szHelpFileName = nullptr;
    description.dwHelpId = 0;
    description.hprov = 0;

    int answer = 2;
    try {
        if (select(&description)) {
            // A TRUE answer with no certificate still returns 1, but leaves *context untouched.
            if (description.cCertContext >= 1 && chosen != nullptr)
                *context = chosen;
            answer = 1;
        }
    } catch (...) {
        answer = 2;
    }
    FreeLibrary(dialogs);
    CertCloseStore(store, 0);
    return answer;
}

CResultObject* CVellocImpl::SelectCertificateUI() {
    const char* source = "CVellocImpl::SelectCertificateUI";
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();
    // Index stays -1 unless a matching entry is found.
    result->SetValue("Index", "-1");
    LogAction(source, L"Отображение окна выбора сертивиката");
    try {
        DWORD code = frame.SelectCertificate(-1);
        PCCERT_CONTEXT chosen = frame.Certificate();
        if (code != 0) {
            SetErrorMessage(0, result, L"selectCertificate error: Операция отменена пользователем");
        } else {
            bool found = false;
            // Entries match on issuer and serial number. If the first pass finds none, the
            // collection is rebuilt and searched once more. If that also fails, the result keeps
            // Index -1 and success is never set.
            for (int pass = 0; pass < 2 && !found; ++pass) {
                for (DWORD i = 0; i < m_nCount; ++i) {
                    const SCertificateEntry& entry = m_pEntries[i];
                    if (SameBlob(entry.Issuer, chosen->pCertInfo->Issuer) &&
                        SameBlob(entry.SerialNumber, chosen->pCertInfo->SerialNumber)) {
                        FillCertInfo(result, entry);
                        result->SetInt("Index", static_cast<int>(i));
                        result->SetValue("success", "1");
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    clearCollectionCertificates();
                    prepareCollectionCertificates();
                }
            }
        }
    } catch (...) {
    }
    // Finish returns the result even after an exception, because the empty catch swallows it.
    return frame.Finish();
}
