// SPDX-License-Identifier: GPL-3.0-or-later
// The certificate selection dialog over the user's store "MY", offering GOST R 34.10-2001
// certificates that are valid now.
#pragma once

#include "platform/dialogs.h"
#include "platform/wincrypt.h"

class CDlgSelectCertificate {
public:
    CDlgSelectCertificate() = default;
    virtual ~CDlgSelectCertificate() = default;

    // 1 when the dialog was confirmed, 2 otherwise. The context is written only when the
    // dialog hands one back; the caller owns it.
    int Select(PCCERT_CONTEXT* context);

    // The dialog's filter: non-zero shows the certificate.
    static BOOL Filter(PCCERT_CONTEXT context, LPARAM customData, DWORD flags, DWORD displayWell);

private:
    DWORD m_dwCustomData = 0;
};
