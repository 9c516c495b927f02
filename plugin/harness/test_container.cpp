// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/harness/test_container.h"

#include <map>

namespace kvtest::container {

// All three interfaces resolve to the same pointer because IOleInPlaceSite derives from
// IOleWindow, which derives from IUnknown. A success takes one reference, as COM requires; a
// failure nulls the out pointer.
HRESULT Site::QueryInterface(REFIID riid, void** out) {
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

HRESULT PageObject::QueryInterface(REFIID riid, void** out) {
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

// Every name gets an id, unknown ones DISPID_UNKNOWN, and a single unknown name makes the whole
// call return DISP_E_UNKNOWNNAME. For {"callback", "x"} the ids are {1, DISPID_UNKNOWN}.
HRESULT PageObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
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

HRESULT PageObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO*, UINT*) {
    if (id == 1 && (flags & DISPATCH_METHOD)) {
        arguments.clear();
        std::wstring joined;
        // IDispatch passes arguments last first, so walking rgvarg from its end restores script
        // order: callback("a", "b") arrives as {"b", "a"}, records "a", "b" and answers "a+b".
        for (UINT i = params->cArgs; i-- > 0;) {
            const VARIANT& v = params->rgvarg[i];
            // Only VT_BSTR and VT_INT get their text; any other type, VT_I4 included, shows as "?"
            // followed by its vt number.
            std::wstring text = v.vt == VT_BSTR  ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal))
                                : v.vt == VT_INT ? std::to_wstring(v.intVal)
                                                 : L"?" + std::to_wstring(v.vt);
            arguments.push_back(text);
            joined += (joined.empty() ? L"" : L"+") + text;
        }
        // A caller that ignores the result may pass null; the arguments are still recorded.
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
        // A non-string value resets seen to empty.
        seen = v.vt == VT_BSTR ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"";
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

VARIANT Int(int value) {
    // Each maker calls VariantInit first, so the variant starts as VT_EMPTY before its type is
    // set.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT Str(const wchar_t* text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    return v;
}

VARIANT Boolean(bool value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

VARIANT Dispatch(IDispatch* object) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    // The reference taken here is released when Call clears its copy of the argument list.
    object->AddRef();
    return v;
}

DISPID IdOf(IDispatch* object, const wchar_t* name) {
    std::wstring text = name;
    // GetIDsOfNames takes non-const names, hence the local copy. Its HRESULT is ignored: an
    // unknown name leaves DISPID_UNKNOWN, which PageObject::Invoke answers with
    // DISP_E_MEMBERNOTFOUND.
    LPOLESTR names[] = {text.data()};
    DISPID id = DISPID_UNKNOWN;
    object->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    return id;
}

HRESULT Call(IDispatch* object, const wchar_t* name, WORD flags, std::vector<VARIANT> args,
             Variant* result) {
    if (result)
        VariantClear(&result->v);
    // Reversed into the last-first order IDispatch expects: Call(o, L"callback", DISPATCH_METHOD,
    // {Str(L"a"), Int(2)}, &r) passes rgvarg {2, "a"}.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    // A property put must name its value with DISPID_PROPERTYPUT as the single named argument.
    DISPID put = DISPID_PROPERTYPUT;
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    HRESULT hr = object->Invoke(IdOf(object, name), IID_NULL, 0, flags, &params,
                                result ? &result->v : nullptr, nullptr, nullptr);
    // The reversed copies share the BSTRs and references held in args, so clearing them once frees
    // what the makers allocated. args itself is left uncleared so nothing is freed twice.
    for (VARIANT& v : reversed)
        VariantClear(&v);
    return hr;
}

}  // namespace kvtest::container
