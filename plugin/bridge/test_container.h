// Test support: the container side of COM as Internet Explorer plays it, an in-place site
// around a window and a page object scripts hand to the control, and a helper that calls a
// member through IDispatch by name.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/window.h"

namespace test_container {

// The page's site for the control: IOleInPlaceSite over one window (null: no window).
class Site final : public IOleInPlaceSite {
public:
    explicit Site(HWND window = nullptr) : m_window(window) {}

    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IOleWindow || riid == IID_IOleInPlaceSite) {
            *out = static_cast<IOleInPlaceSite*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetWindow(HWND* window) override {
        *window = m_window;
        return S_OK;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT CanInPlaceActivate() override { return S_OK; }
    HRESULT OnInPlaceActivate() override {
        ++activations;
        return S_OK;
    }
    HRESULT OnUIActivate() override { return S_OK; }
    HRESULT GetWindowContext(IOleInPlaceFrame**, IOleInPlaceUIWindow**, RECT*, RECT*,
                             OLEINPLACEFRAMEINFO*) override {
        return E_NOTIMPL;
    }
    HRESULT Scroll(std::int64_t) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT OnInPlaceDeactivate() override { return S_OK; }
    HRESULT DiscardUndoState() override { return S_OK; }
    HRESULT DeactivateAndUndo() override { return S_OK; }
    HRESULT OnPosRectChange(LPCRECT) override { return S_OK; }

    std::atomic<int> refs{1};  // the page's own
    int activations = 0;

private:
    HWND m_window;
};

// A page object: "callback" records its arguments (script order) and answers them joined with
// "+"; "name" reads "page"; "seen" takes what is put into it; "toString" answers "[object Page]".
class PageObject final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        static const std::map<std::wstring, DISPID> kIds = {
            {L"callback", 1}, {L"name", 2}, {L"seen", 3}, {L"toString", 4}};
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i) {
            auto it = kIds.find(names[i]);
            ids[i] = it == kIds.end() ? DISPID_UNKNOWN : it->second;
            if (it == kIds.end())
                hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT*) override {
        if (id == 1 && (flags & DISPATCH_METHOD)) {
            arguments.clear();
            std::wstring joined;
            for (UINT i = params->cArgs; i-- > 0;) {
                const VARIANT& v = params->rgvarg[i];
                std::wstring text = v.vt == VT_BSTR
                                        ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal))
                                    : v.vt == VT_INT ? std::to_wstring(v.intVal)
                                                     : L"?" + std::to_wstring(v.vt);
                arguments.push_back(text);
                joined += (joined.empty() ? L"" : L"+") + text;
            }
            if (result) {
                result->vt = VT_BSTR;
                result->bstrVal = SysAllocString(joined.c_str());
            }
            return S_OK;
        }
        if (id == 4 && (flags & DISPATCH_METHOD) && result) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(L"[object Page]");
            return S_OK;
        }
        if (id == 2 && (flags & DISPATCH_PROPERTYGET)) {
            result->vt = VT_BSTR;
            result->bstrVal = SysAllocString(L"page");
            return S_OK;
        }
        if (id == 3 && (flags & DISPATCH_PROPERTYPUT) && params->cArgs == 1) {
            const VARIANT& v = params->rgvarg[0];
            seen = v.vt == VT_BSTR ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"";
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    std::atomic<int> refs{1};
    std::vector<std::wstring> arguments;
    std::wstring seen;
};

// Owns a VARIANT and clears it.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    std::wstring Text() const {
        return v.vt == VT_BSTR ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"";
    }
};

inline VARIANT Int(int value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
// Owned by the caller's argument list (Call clears it).
inline VARIANT Str(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}
inline VARIANT Boolean(bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
inline VARIANT Dispatch(IDispatch* object) {  // a reference is taken for the argument list
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    object->AddRef();
    return v;
}

inline DISPID IdOf(IDispatch* object, const wchar_t* name) {
    std::wstring text = name;
    LPOLESTR names[] = {text.data()};
    DISPID id = DISPID_UNKNOWN;
    object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    return id;
}

// Calls `name` with the arguments in script order (they are cleared afterwards); the result's
// old value is cleared first, as the callee expects an empty one.
inline HRESULT Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT> args,
                    Variant* result) {
    if (result)
        VariantClear(&result->v);
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    DISPID put = DISPID_PROPERTYPUT;
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    HRESULT hr = object->Invoke(IdOf(object, name), IID_NULL, 0, flags, &params,
                                result ? &result->v : nullptr, nullptr, nullptr);
    for (VARIANT& v : reversed)
        VariantClear(&v);
    return hr;
}

}  // namespace test_container
