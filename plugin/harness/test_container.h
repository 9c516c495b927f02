// SPDX-License-Identifier: GPL-3.0-or-later
// Test support: the container side of COM as Internet Explorer plays it, an in-place site
// around a window and a page object scripts hand to the control, and a helper that calls a
// member through IDispatch by name.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/window.h"

namespace kvtest::container {

// The page's site for the control: IOleInPlaceSite over one window (null: no window).
class Site final : public IOleInPlaceSite {
public:
    explicit Site(HWND window = nullptr) : m_window(window) {}

    HRESULT QueryInterface(REFIID riid, void** out) override;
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
    HRESULT QueryInterface(REFIID riid, void** out) override;
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, UINT*) override;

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

VARIANT Int(int value);
// Owned by the caller's argument list (Call clears it).
VARIANT Str(const wchar_t* text);
VARIANT Boolean(bool value);
VARIANT Dispatch(IDispatch* object);  // a reference is taken for the argument list

DISPID IdOf(IDispatch* object, const wchar_t* name);

// Calls `name` with the arguments in script order (they are cleared afterwards); the result's
// old value is cleared first, as the callee expects an empty one.
HRESULT Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT> args,
             Variant* result);

}  // namespace kvtest::container
