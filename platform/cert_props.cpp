// SPDX-License-Identifier: GPL-3.0-or-later
// Certificate context properties: the key container link and the SHA-1 thumbprint.
#include <cstring>

#include "platform/cert_context.h"

using namespace kv::platform;

// Serves two properties: the SHA-1 thumbprint, computed from the encoded bytes on every call, and
// the key container link. Both follow the size-query protocol: a null buffer returns the needed
// size, and a short one fails with ERROR_MORE_DATA and the needed size.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
    if (pCertContext == nullptr || pcbData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CertData& d = *ImplOf(pCertContext)->data;
    if (dwPropId == CERT_SHA1_HASH_PROP_ID) {
        if (pvData == nullptr) {
            *pcbData = 20;
            return TRUE;
        }
        if (*pcbData < 20) {
            *pcbData = 20;
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        Sha1(d.encoded.data(), d.encoded.size(), static_cast<BYTE*>(pvData));
        *pcbData = 20;
        return TRUE;
    }
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    // The link is copied under propMutex, so a concurrent set cannot change it while it is
    // measured and copied.
    KeyLink link;
    {
        std::lock_guard lock(d.propMutex);
        link = d.keyLink;
    }
    if (!link.present) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    // The structure, then its two texts, in the caller's buffer.
    size_t size = sizeof(CRYPT_KEY_PROV_INFO) + (link.container.size() + 1) * sizeof(wchar_t) +
                  (link.provider.size() + 1) * sizeof(wchar_t);
    if (pvData == nullptr) {
        *pcbData = static_cast<DWORD>(size);
        return TRUE;
    }
    if (*pcbData < size) {
        *pcbData = static_cast<DWORD>(size);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    // For container "c1" and an empty provider, the buffer holds the structure, then 3 and then 1
    // wide characters. Both name pointers point into the caller's buffer, so they stay valid only
    // as long as that buffer does.
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(pvData);
    auto* text = reinterpret_cast<wchar_t*>(info + 1);
    std::memset(info, 0, sizeof *info);
    info->pwszContainerName = text;
    std::memcpy(text, link.container.c_str(), (link.container.size() + 1) * sizeof(wchar_t));
    text += link.container.size() + 1;
    info->pwszProvName = text;
    std::memcpy(text, link.provider.c_str(), (link.provider.size() + 1) * sizeof(wchar_t));
    info->dwProvType = link.provType;
    info->dwFlags = link.flags;
    info->dwKeySpec = link.keySpec;
    *pcbData = static_cast<DWORD>(size);
    return TRUE;
}

// Only CERT_KEY_PROV_INFO_PROP_ID can be set, and the flags argument is ignored. A null pvData
// clears the link. A container name is required, and a missing provider becomes empty.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD,
                                       const void* pvData) {
    if (pCertContext == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    ContextImpl* impl = ImplOf(pCertContext);
    KeyLink link;
    if (pvData != nullptr) {
        const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
        if (info->pwszContainerName == nullptr || info->pwszContainerName[0] == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        link.present = true;
        link.container = info->pwszContainerName;
        if (info->pwszProvName != nullptr)
            link.provider = info->pwszProvName;
        link.provType = info->dwProvType;
        link.flags = info->dwFlags;
        link.keySpec = info->dwKeySpec;
    }
    // The new link is swapped in under the lock, then written through. If the write fails, the
    // previous link is put back, so memory and folder keep agreeing.
    KeyLink previous;
    {
        std::lock_guard lock(impl->data->propMutex);
        previous = impl->data->keyLink;
        impl->data->keyLink = link;
    }
    if (DWORD err = PersistProperties(impl); err != 0) {
        std::lock_guard lock(impl->data->propMutex);
        impl->data->keyLink = previous;
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
