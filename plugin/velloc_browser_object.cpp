// SPDX-License-Identifier: GPL-3.0-or-later
// The signing object: its log, its signing service and one script method per row of the table.
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "plugin/script_methods.h"
#include "plugin/velloc.h"
#include "signing/velloc_impl.h"

Velloc::VellocBrowserObject::VellocBrowserObject() {
    m_pLog = new CLog("Mirelk");
    for (const mirelk::ScriptMethod& method : mirelk::ScriptMethods())
        setMethod(method.name, [this, &method](const mirelk::Args& args) {
            return method.run(mirelk::MethodContext{*m_pImpl, m_pLog}, method, args);
        });
    try {
        m_pImpl = new CVellocImpl(m_pLog);
    } catch (...) {
        delete m_pLog;
        m_pLog = nullptr;
        throw;
    }
    delete m_pImpl->UpdateCertificateList();
}

Velloc::VellocBrowserObject::~VellocBrowserObject() {
    delete m_pImpl;
    if (m_pLog)
        m_pLog->Stop();
    delete m_pLog;
    clear();
}
