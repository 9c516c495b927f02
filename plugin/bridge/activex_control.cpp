// SPDX-License-Identifier: GPL-3.0-or-later
// The control JuceActiveXObject, its class factory and DllGetClassObject.
#include <atomic>
#include <cctype>
#include <memory>
#include <new>
#include <string>

#include "platform/com.h"
#include "platform/state_root.h"
#include "plugin/bridge/activex_dispatch.h"
#include "plugin/bridge/activex_holder.h"
#include "plugin/bridge/activex_module.h"
#include "plugin/bridge/plugin_identity.h"

namespace {

// Controls that have a holder; the UI library runs while there is one. The NPAPI instances keep
// their own count.
std::atomic<int> g_controlsWithHolder{0};

// The COM interfaces of Derived with their one reference count: the object deletes itself with
// its last reference (Derived makes its destructor private and befriends this class).
template <class Derived, class... Interfaces>
class RefCounted : public Interfaces... {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count from the decrement itself decides, so exactly one caller sees zero and
        // deletes.
        ULONG left = --m_refs;
        if (left == 0)
            delete static_cast<Derived*>(this);
        return left;
    }

private:
    std::atomic<ULONG> m_refs{0};  // the first QueryInterface takes the first reference
};

// Hands out interface riid of a new object; held across the query, so an interface the object
// lacks destroys it.
template <class Object>
HRESULT QueryNew(Object* object, REFIID riid, void** ppv) {
    if (!object)
        return E_OUTOFMEMORY;
    // The temporary reference keeps the count above zero during the query: a successful query
    // leaves the caller's reference, a failed one returns to zero and deletes the object.
    object->AddRef();
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// The control: dispatch calls go to the script object of its holder's child, and the holder exists
// while an in-place site is set.
class JuceActiveXObject final : public RefCounted<JuceActiveXObject, IDispatch, IObjectWithSite,
                                                  IObjectSafety, IOleInPlaceObject> {
public:
    JuceActiveXObject() { ModuleObjectCreated(); }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject)
            return E_POINTER;
        // IUnknown answers with the IDispatch pointer; IOleWindow shares the IOleInPlaceObject
        // pointer.
        if (riid == IID_IUnknown || riid == IID_IDispatch)
            *ppvObject = static_cast<IDispatch*>(this);
        else if (riid == IID_IObjectWithSite)
            *ppvObject = static_cast<IObjectWithSite*>(this);
        else if (riid == IID_IObjectSafety)
            *ppvObject = static_cast<IObjectSafety*>(this);
        else if (riid == IID_IOleInPlaceObject || riid == IID_IOleWindow)
            *ppvObject = static_cast<IOleInPlaceObject*>(this);
        else {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo)
            *pctinfo = 0;
        // No type information; the count is still written as 0 for callers that read it despite
        // the error.
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo)
            *ppTInfo = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID,
                                            DISPID* rgDispId) override {
        // The pool maps names to ids and is passed to DispatchInvoke, so ids from here resolve
        // there.
        return m_pool.GetIDsFromPool(rgszNames, cNames, rgDispId);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO*,
                                     UINT*) override {
        // Without a holder or its child there is no script object, so every member is reported
        // missing.
        if (!m_holder || !m_holder->GetChild())
            return DISP_E_MEMBERNOTFOUND;
        // Exceptions must not cross the COM boundary, so any throw becomes DISP_E_EXCEPTION.
        try {
            return DispatchInvoke(m_pool, dispIdMember, wFlags, pDispParams, pVarResult,
                                  m_holder->GetChild()->GetScriptObject());
        } catch (...) {
            return DISP_E_EXCEPTION;
        }
    }

    // IObjectWithSite
    HRESULT STDMETHODCALLTYPE SetSite(IUnknown* pUnkSite) override {
        // Setting the same site again changes nothing, so the release below never drops the site
        // being kept.
        if (pUnkSite == m_site)
            return S_OK;
        if (m_site)
            m_site->Release();
        m_site = pUnkSite;
        if (!m_site) {
            DeleteHolder();
            return S_OK;
        }
        m_site->AddRef();
        IOleInPlaceSite* inPlace = nullptr;
        // A site without IOleInPlaceSite leaves the control without a holder, yet the call still
        // succeeds.
        if (FAILED(
                m_site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace))) ||
            !inPlace) {
            DeleteHolder();
            return S_OK;
        }
        HRESULT hr = S_OK;
        try {
            // CreateHolder keeps an existing holder, so a change of site attaches the same holder
            // to the new one.
            CreateHolder();
            m_holder->AttachToSite(inPlace);
        } catch (...) {
            // The deliverable's component could not be made: the control stays without one.
            DeleteHolder();
            hr = E_FAIL;
        }
        inPlace->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetSite(REFIID riid, void** ppvSite) override {
        if (!ppvSite)
            return E_POINTER;
        *ppvSite = nullptr;
        if (!m_site)
            return E_FAIL;
        return m_site->QueryInterface(riid, ppvSite);
    }

    // IObjectSafety
    HRESULT STDMETHODCALLTYPE GetInterfaceSafetyOptions(REFIID, DWORD* pdwSupportedOptions,
                                                        DWORD* pdwEnabledOptions) override {
        // Both options are reported as supported and enabled whatever interface is asked about.
        if (!pdwSupportedOptions || !pdwEnabledOptions)
            return E_POINTER;
        *pdwSupportedOptions = *pdwEnabledOptions =
            INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInterfaceSafetyOptions(REFIID, DWORD, DWORD) override {
        return S_OK;
    }

    // IOleWindow, IOleInPlaceObject
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) override {
        if (!phwnd)
            return E_POINTER;
        *phwnd = nullptr;
        // Before a site has produced a holder there is no window to give.
        if (!m_holder)
            return E_NOTIMPL;
        *phwnd = m_holder->GetWindow();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UIDeactivate() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT lprcPosRect, LPCRECT) override {
        if (!lprcPosRect)
            return E_INVALIDARG;
        // Rectangles are dropped while there is no holder. Example: {10, 20, 110, 70} gives
        // setBounds(10, 20, 100, 50).
        if (m_holder)
            m_holder->setBounds(lprcPosRect->left, lprcPosRect->top,
                                lprcPosRect->right - lprcPosRect->left,
                                lprcPosRect->bottom - lprcPosRect->top);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return E_NOTIMPL; }

private:
    friend RefCounted;
    // Reached only from Release at the last reference; the holder goes before the site's reference
    // is released.
    ~JuceActiveXObject() {
        DeleteHolder();
        if (m_site)
            m_site->Release();
        ModuleObjectDestroyed();
    }

    void CreateHolder() {
        if (m_holder)
            return;
        // The post-increment compares the count before this control joins, so only the first
        // holder starts the UI library.
        if (g_controlsWithHolder++ == 0)
            juce::initialiseJuce_GUI();
        // Set before the holder is built, so DeleteHolder can give the count back if the
        // constructor throws.
        m_counted = true;
        m_holder.reset(new AXBrowserPluginHolderComponent());
    }

    void DeleteHolder() {
        // Counted without a holder only when the holder's constructor threw.
        if (!m_counted)
            return;
        m_holder.reset();
        m_counted = false;
        // The pre-decrement compares the count after this control leaves, so only the last holder
        // shuts the UI library down.
        if (--g_controlsWithHolder == 0)
            juce::shutdownJuce_GUI();  // its shutdown-time objects, then the message manager
    }

    // One reference, taken in SetSite and released when the site changes or the control is
    // destroyed.
    IUnknown* m_site = nullptr;
    std::unique_ptr<AXBrowserPluginHolderComponent> m_holder;
    bool m_counted = false;
    DispatchIdentifierPool m_pool;
};

// The control's class factory; besides making controls it takes and drops module locks.
class JuceActiveXObjectFactory final : public RefCounted<JuceActiveXObjectFactory, IClassFactory> {
public:
    JuceActiveXObjectFactory() { ModuleObjectCreated(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override {
        if (!ppvObject)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppvObject = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                             void** ppvObject) override {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        // An outer unknown is refused unless IID_IUnknown is asked for.
        if (pUnkOuter && riid != IID_IUnknown)
            return CLASS_E_NOAGGREGATION;
        // QueryNew turns a failed allocation into E_OUTOFMEMORY and deletes a control that lacks
        // riid.
        return QueryNew(new (std::nothrow) JuceActiveXObject(), riid, ppvObject);
    }
    // Locks keep the module loaded (DllCanUnloadNow).
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
        ModuleLock(fLock != FALSE);
        return S_OK;
    }

private:
    friend RefCounted;
    ~JuceActiveXObjectFactory() { ModuleObjectDestroyed(); }
};

// The CLSID's text without braces, compared ignoring case with the deliverable's.
bool IsOurClass(REFCLSID rclsid) {
    // StringFromGUID2 writes the braced form, 38 characters and a null; text + 1 for 36 characters
    // skips both braces.
    OLECHAR text[39];
    if (StringFromGUID2(rclsid, text, 39) == 0)
        return false;
    std::string mine = GetPluginIdentity().clsid;
    std::string asked = kv::platform::Utf16ToUtf8(text + 1, 36);
    if (mine.size() != asked.size())
        return false;
    // Each byte is compared upper-cased, so hex digits of either case match.
    for (std::size_t i = 0; i < mine.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(mine[i])) !=
            std::toupper(static_cast<unsigned char>(asked[i])))
            return false;
    return true;
}

}  // namespace

KV_COM_EXPORT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsOurClass(rclsid))
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) JuceActiveXObjectFactory();
    if (!factory)
        return E_OUTOFMEMORY;
    // Any failure, such as an interface the factory lacks, becomes CLASS_E_CLASSNOTAVAILABLE, and
    // QueryNew has then deleted the factory.
    return SUCCEEDED(QueryNew(factory, riid, ppv)) ? S_OK : CLASS_E_CLASSNOTAVAILABLE;
}
