// SPDX-License-Identifier: GPL-3.0-or-later
// Scripting through IDispatch in both directions: the identifier pool that gives names their
// DISPIDs, the dispatch of an Invoke onto a scriptable object, the IDispatch handed to scripts
// for an object value, the DynamicObject the plug-in sees for a script's IDispatch, and the
// conversions between VARIANT and juce::var.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com.h"

// One DISPID per distinct name while the pool lives; the empty name has DISPID_VALUE, which
// names nothing. Guarded by its own lock.
class DispatchIdentifierPool {
public:
    // A null name counts as empty. E_INVALIDARG for a missing array.
    HRESULT GetIDsFromPool(LPOLESTR* names, UINT count, DISPID* ids);
    juce::String GetNameFromDISPID(DISPID id) const;

private:
    mutable std::mutex m_lock;
    std::map<juce::String, DISPID> m_ids;
    std::vector<juce::String> m_names;  // DISPID n is m_names[n - 1]
};

HRESULT DispatchInvoke(const DispatchIdentifierPool& pool, DISPID id, WORD flags,
                       DISPPARAMS* params, VARIANT* result, const juce::var& target);

class IDispatchWrappingDynamicObject : public IDispatch {
public:
    // Starts with one reference, the creator's.
    explicit IDispatchWrappingDynamicObject(const juce::var& object);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                            LCID lcid, DISPID* rgDispId) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                     DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                     EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    const juce::var& GetObject() const { return m_object; }

protected:
    virtual ~IDispatchWrappingDynamicObject();

private:
    juce::var m_object;
    std::atomic<ULONG> m_refs{1};
    DispatchIdentifierPool m_pool;
};

class DynamicObjectWrappingIDispatch : public juce::DynamicObject {
public:
    // Takes a reference on the script's object for as long as the wrapper lives.
    explicit DynamicObjectWrappingIDispatch(IDispatch* object);
    ~DynamicObjectWrappingIDispatch() override;

    bool hasProperty(const juce::Identifier& name) const override;
    const juce::var& getProperty(const juce::Identifier& name) const override;
    void setProperty(const juce::Identifier& name, const juce::var& value) override;
    void removeProperty(const juce::Identifier& name) override;
    bool hasMethod(const juce::Identifier& name) const override;
    juce::var invokeMethod(juce::Identifier name,
                           const juce::var::NativeFunctionArgs& args) override;

    IDispatch* GetIDispatch() const { return m_object; }

private:
    bool FindId(const juce::Identifier& name, DISPID& id) const;

    IDispatch* m_object;
    // getProperty answers a reference; the last value read lives here.
    mutable juce::var m_lastRead;
};

// `out` is overwritten (never read): strings become a new BSTR, objects a new IDispatch with one
// reference, both owned by the VARIANT.
void VarToVariant(const juce::var& value, VARIANT& out);
juce::var VariantToVar(const VARIANT& value);

juce::String StringFromOle(const OLECHAR* text, std::size_t count);
std::wstring OleFromString(const juce::String& text);
