// SPDX-License-Identifier: GPL-3.0-or-later
// Which certificates of the store "MY" the signing service lists, and so numbers: the rule is
// here on its own so that certstore numbers them the same way without the signing core.
#pragma once

#include <cstring>

#include "platform/wincrypt.h"

// A GOST signature algorithm (or the one other the service knows) and valid now.
inline bool IsListedCertificate(PCCERT_CONTEXT context) {
    static const char* const kListedAlgorithms[] = {
        "1.2.643.2.2.9",     "1.2.643.2.2.4",     "1.2.643.2.2.3",
        "1.2.643.7.1.1.3.2", "1.2.643.7.1.1.3.3", "1.2.112.0.2.0.34.101.45.12",
    };
    if (context == nullptr || context->pCertInfo == nullptr)
        return false;
    const char* oid = context->pCertInfo->SignatureAlgorithm.pszObjId;
    if (oid == nullptr)
        return false;
    bool listed = false;
    for (const char* allowed : kListedAlgorithms) {
        if (std::strcmp(oid, allowed) == 0)
            listed = true;
    }
    return listed && CertVerifyTimeValidity(nullptr, context->pCertInfo) == 0;
}
