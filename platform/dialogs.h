// SPDX-License-Identifier: GPL-3.0-or-later
// Dialogs shown with zenity when a display is there ($DISPLAY or $WAYLAND_DISPLAY), started
// with an argument vector found on $PATH (never a shell). With no display, no zenity, or a
// zenity that fails, each dialog answers as cancelled (CertSelectCertificateW, GetOpenFileNameW
// FALSE with CommDlgExtendedError() 0, CryptUIDlgViewSignerInfoW FALSE with ERROR_CANCELLED,
// MessageBoxW IDCANCEL), except that a zenity which cannot run its dialog (exit status other than
// 0 and 1) makes GetOpenFileNameW report CDERR_DIALOGFAILURE.
//
// These functions are exported under their C names: the system loads them by name from
// "CryptDlg.Dll" and "cryptui.dll" (LoadLibraryW maps those to this shared object).
#pragma once

#include <string>
#include <vector>

#include "platform/wincrypt.h"

using LPARAM = LONG_PTR;
using WPARAM = UINT_PTR;
using LRESULT = LONG_PTR;

// Certificate selection.
#define CSS_HIDE_PROPERTIES 0x00000001
#define CSS_ENABLEHOOK 0x00000002
#define CSS_ALLOWMULTISELECT 0x00000004
#define CSS_SHOW_HELP 0x00000010
#define CSS_ENABLETEMPLATE 0x00000020

// Non-zero shows the certificate.
using PFNCMFILTERPROC = BOOL (*)(PCCERT_CONTEXT pCertContext, LPARAM lCustData, DWORD dwFlags,
                                 DWORD dwDisplayWell);
using PFNCMHOOKPROC = UINT (*)(HWND hwndDialog, UINT message, WPARAM wParam, LPARAM lParam);

struct CERT_SELECT_STRUCT_W {
    DWORD dwSize;
    HWND hwndParent;
    HINSTANCE hInstance;
    LPCWSTR pTemplateName;
    DWORD dwFlags;
    LPCWSTR szTitle;
    DWORD cCertStore;
    HCERTSTORE* arrayCertStore;
    LPCSTR szPurposeOid;
    DWORD cCertContext;                // in: room in arrayCertContext; out: contexts chosen
    PCCERT_CONTEXT* arrayCertContext;  // out: the chosen context, owned by the caller
    LPARAM lCustData;
    PFNCMHOOKPROC pfnHook;
    PFNCMFILTERPROC pfnFilter;
    LPCWSTR szHelpFileName;
    DWORD dwHelpId;
    HCRYPTPROV hprov;
};
using PCERT_SELECT_STRUCT_W = CERT_SELECT_STRUCT_W*;

// Open-file dialog.
#define OFN_READONLY 0x00000001
#define OFN_HIDEREADONLY 0x00000004
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000
#define OFN_ENABLESIZING 0x00800000

#define CDERR_STRUCTSIZE 0x0001
#define CDERR_INITIALIZATION 0x0002
#define CDERR_DIALOGFAILURE 0xFFFF
#define FNERR_SUBCLASSFAILURE 0x3001
#define FNERR_INVALIDFILENAME 0x3002
#define FNERR_BUFFERTOOSMALL 0x3003

using LPOFNHOOKPROC = UINT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

struct OPENFILENAMEW {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCWSTR lpstrFilter;  // pairs of NUL-ended texts (description, patterns), then one more NUL
    LPWSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;  // 1-based
    LPWSTR lpstrFile;    // in: the default name; out: the chosen path
    DWORD nMaxFile;      // characters, terminator included
    LPWSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCWSTR lpstrInitialDir;
    LPCWSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCWSTR lpstrDefExt;
    LPARAM lCustData;
    LPOFNHOOKPROC lpfnHook;
    LPCWSTR lpTemplateName;
    void* pvReserved;
    DWORD dwReserved;
    DWORD FlagsEx;
};
using LPOPENFILENAMEW = OPENFILENAMEW*;

// Signer information. CMSG_SIGNER_INFO is declared with the CMS decoding (crypt_decode.h).
struct CMSG_SIGNER_INFO;
struct PROPSHEETPAGEW;

struct CRYPTUI_VIEWSIGNERINFO_STRUCTW {
    DWORD dwSize;
    HWND hwndParent;
    DWORD dwFlags;
    LPCWSTR szTitle;
    CMSG_SIGNER_INFO* pSignerInfo;
    HCRYPTMSG hMsg;
    LPCSTR pszOID;
    DWORD_PTR dwReserved;
    DWORD cStores;
    HCERTSTORE* rghStores;
    DWORD cPropSheetPages;
    PROPSHEETPAGEW* rgPropSheetPages;
};
using PCCRYPTUI_VIEWSIGNERINFO_STRUCTW = const CRYPTUI_VIEWSIGNERINFO_STRUCTW*;

// Message box.
#define MB_OK 0x00000000
#define MB_OKCANCEL 0x00000001
#define MB_YESNO 0x00000004
#define MB_ICONERROR 0x00000010
#define MB_ICONQUESTION 0x00000020
#define MB_ICONWARNING 0x00000030
#define MB_ICONINFORMATION 0x00000040
#define MB_SYSTEMMODAL 0x00001000
#define MB_TOPMOST 0x00040000

#define IDOK 1
#define IDCANCEL 2
#define IDYES 6
#define IDNO 7

extern "C" {

KV_PLATFORM_API BOOL CertSelectCertificateW(PCERT_SELECT_STRUCT_W pCertSelectInfo);
// The dialog opens in lpstrInitialDir, or without one in the user's documents folder
// (XDG_DOCUMENTS_DIR of the user's user-dirs.dirs when it names a folder, else $HOME), and
// proposes lpstrFile there unless lpstrFile holds a folder part of its own.
KV_PLATFORM_API BOOL GetOpenFileNameW(LPOPENFILENAMEW lpofn);
KV_PLATFORM_API DWORD CommDlgExtendedError();
// Shows the signer's certificate (found by issuer and serial number in rghStores) and the
// signer's algorithms. Needs the signer information; the message handle is not read.
KV_PLATFORM_API BOOL CryptUIDlgViewSignerInfoW(PCCRYPTUI_VIEWSIGNERINFO_STRUCTW pcvsi);
KV_PLATFORM_API int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
// No window system: always null.
KV_PLATFORM_API HWND GetForegroundWindow();

}  // extern "C"

namespace kv::platform {

// A list to choose one row from (the crypto library's provider choice): answers 0 with the
// row's index, ERROR_CANCELLED when the user cancelled or no dialog can be shown.
KV_PLATFORM_API DWORD ChooseFromList(const std::wstring& title, const std::wstring& column,
                                     const std::vector<std::wstring>& rows, size_t& chosen);

// While it lives, a window tells the user that the token (its label in UTF-8) takes the PIN on
// its own keypad, for a PIN pad's login, which waits for the user there. Nothing is shown
// without a display or zenity; the window closes when the object goes.
class KV_PLATFORM_API PinPadNotice {
public:
    explicit PinPadNotice(const std::string& token);
    ~PinPadNotice();
    PinPadNotice(const PinPadNotice&) = delete;
    PinPadNotice& operator=(const PinPadNotice&) = delete;

    static std::string Title();
    static std::string Text(const std::string& token);

private:
    int pid_ = 0;
    int input_ = -1;  // the window's standard input: its end closes the window
};

}  // namespace kv::platform
