// SPDX-License-Identifier: GPL-3.0-or-later
// CVellocImpl::GetCertificateList, a method of the signing service (signing/velloc_impl.h)
// defined here because only the host has the operation: the whole certificate collection in one
// result. The plug-in does not link it.
#include <memory>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "host/host_text.h"
#include "signing/velloc_impl.h"

CResultObject* CVellocImpl::GetCertificateList() {
    const char* source = "CVellocImpl::GetCertificateList";
    LogText(kLogInfo, source, AnsiFromUtf8Literal("Получение списка сертификатов").c_str());
    auto result = std::make_unique<CResultObject>();
    result->SetValue("success", "0");
    result->SetValue("message", "");
    result->SetInt("count", static_cast<int>(m_nCount));
    for (DWORD i = 0; i < m_nCount; ++i) {
        CResultObject entry;
        FillCertInfo(&entry, m_pEntries[i]);
        result->SetObject(&entry, FormatStdString("%d", static_cast<int>(i)).c_str());
    }
    result->SetValue("success", "1");
    return LogResult(result.release(), this, source);
}
