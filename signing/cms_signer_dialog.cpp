// SPDX-License-Identifier: GPL-3.0-or-later
// The platform's signer-information dialog over a signature.
#include "signing/cms_verifier_parts.h"

#include "platform/dialogs.h"
#include "platform/library.h"

using namespace cms_verifier_detail;

// Shows the dialog for the single signer of a signature and returns true only when it ran; an
// empty signature returns false without setting error.
bool ShowSignerInfoDialog(HWND parent, const CRYPT_DATA_BLOB* signature, DWORD* error) {
    if (signature == nullptr || signature->pbData == nullptr || signature->cbData == 0) {
        return false;
    }
    // cryptui is loaded on demand and freed last, once the dialog function taken from it is no
    // longer used.
    HMODULE cryptui = LoadLibraryW(L"cryptui.dll");
    if (cryptui == nullptr)
        return Fail(error, GetLastError());
    using PFN_View = BOOL (*)(PCCRYPTUI_VIEWSIGNERINFO_STRUCTW);
    auto view = reinterpret_cast<PFN_View>(GetProcAddress(cryptui, "CryptUIDlgViewSignerInfoW"));
    SSignedData data;
    HCRYPTMSG msg = nullptr;
    HCERTSTORE stores[2] = {};
    DWORD storeCount = 0;
    LocalPtr<CERT_ENHKEY_USAGE> usage;
    bool shown = false;
    // A one-pass loop: each failure breaks out to the shared cleanup below.
    do {
        if (view == nullptr) {
            Fail(error, GetLastError());
            break;
        }
        if (!DecodeSignedData(signature, data, error))
            break;
        // The detached flag comes from the decoded structure, and the whole signature is given as
        // the single final update.
        msg = CryptMsgOpenToDecode(kEncoding, data.bDetached ? CMSG_DETACHED_FLAG : 0, 0, 0,
                                   nullptr, nullptr);
        if (msg == nullptr || !CryptMsgUpdate(msg, signature->pbData, signature->cbData, TRUE)) {
            Fail(error, GetLastError());
            break;
        }
        // Fixed purpose used when no signer certificate was found; with a certificate it becomes
        // the certificate's first enhanced key usage, or null when it lists none.
        LPCSTR purpose = "1.3.6.1.5.5.7.3.2";
        if (data.pSignerCert != nullptr) {
            purpose = nullptr;
            DWORD size = 0;
            if (CertGetEnhancedKeyUsage(data.pSignerCert, 0, nullptr, &size) && size > 0) {
                // usage must outlive the dialog call, because purpose may point into it.
                usage.reset(static_cast<CERT_ENHKEY_USAGE*>(LocalAlloc(LMEM_ZEROINIT, size)));
                if (usage && CertGetEnhancedKeyUsage(data.pSignerCert, 0, usage.get(), &size) &&
                    usage->cUsageIdentifier > 0) {
                    purpose = usage->rgpszUsageIdentifier[0];
                }
            }
        }
        // Current-user stores that do not exist are skipped, so storeCount ends at 0, 1 or 2.
        for (const wchar_t* name : {L"My", L"TRUST"}) {
            HCERTSTORE store =
                CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                              CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG, name);
            if (store != nullptr)
                stores[storeCount++] = store;
        }
        CRYPTUI_VIEWSIGNERINFO_STRUCTW info{};
        info.dwSize = 48;
        info.hwndParent = parent;
        info.pSignerInfo = data.pSignerInfo;
        info.hMsg = msg;
        info.pszOID = purpose;
        info.cStores = storeCount;
        info.rghStores = stores;
        if (!view(&info)) {
            Fail(error, GetLastError());
            break;
        }
        shown = true;
    } while (false);
    // Cleanup runs on every path: decoded data, opened stores, the message and finally the
    // library.
    FreeSignedData(data);
    for (DWORD i = 0; i < storeCount; ++i)
        CertCloseStore(stores[i], 0);
    if (msg != nullptr)
        CryptMsgClose(msg);
    FreeLibrary(cryptui);
    return shown;
}
