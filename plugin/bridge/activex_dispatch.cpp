// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/bridge/activex_dispatch.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/state_root.h"
#include "plugin/bridge/activex_module.h"

// The caller's count, not a terminator, bounds the input. A null pointer or a count of zero gives
// the empty string before any conversion runs.
juce::String StringFromOle(const OLECHAR* text, std::size_t count) {
    if (!text || count == 0)
        return {};
    // Unpaired surrogates become U+FFFD on the way.
    std::string utf8 = kv::platform::Utf16ToUtf8(text, count);
    // fromUTF8 takes an int byte count, and the UTF-8 form can be longer than the UTF-16 count;
    // for example, four Cyrillic units become eight bytes.
    return juce::String::fromUTF8(utf8.data(), static_cast<int>(utf8.size()));
}

std::wstring OleFromString(const juce::String& text) {
    // The returned wstring owns the buffer. A caller that keeps a pointer into it, as FindId does
    // for GetIDsOfNames, must hold the string for as long as that pointer is used.
    return kv::platform::Utf8ToUtf16(text.toStdString());
}

namespace {

juce::String NameFromOle(const OLECHAR* name) {
    if (!name)
        return {};
    // Names from GetIDsOfNames carry no length, so the terminator is counted first; L"echo" gives
    // 4.
    std::size_t length = 0;
    while (name[length] != L'\0')
        ++length;
    return StringFromOle(name, length);
}

// What a VT_BYREF value refers to, as a plain value of the referenced type (not owned).
bool Dereference(const VARIANT& value, VARIANT& plain) {
    // plain is reset first, so every false return leaves it VT_EMPTY.
    VariantInit(&plain);
    // pbVal and the other reference pointers share one union slot, so this single null check
    // covers every case; a null VT_BYREF|VT_I4 ends here as an empty var.
    if (!value.byref)
        return false;
    // Only the flag is stripped, so VT_BYREF|VT_I4 becomes VT_I4 and the switch picks the member
    // to fill.
    plain.vt = static_cast<VARTYPE>(value.vt & ~VT_BYREF);
    // Each case copies the referenced bits into the union member of the same width. Signed and
    // unsigned types share a member, so ConvertVariant applies the signedness afterwards.
    switch (plain.vt) {
        case VT_I1:
        case VT_UI1:
            plain.bVal = *value.pbVal;
            return true;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            plain.iVal = *value.piVal;
            return true;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            plain.lVal = *value.plVal;
            return true;
        case VT_R4:
            plain.fltVal = *value.pfltVal;
            return true;
        case VT_R8:
            plain.dblVal = *value.pdblVal;
            return true;
        case VT_I8:
        case VT_UI8:
            plain.llVal = *value.pllVal;
            return true;
        case VT_BSTR:
            // The BSTR and the IDispatch pointer are copied without a string copy or an AddRef, so
            // plain must never be cleared. The converted result, a juce::String or a wrapper
            // holding its own reference, does not depend on plain afterwards.
            plain.bstrVal = *value.pbstrVal;
            return true;
        case VT_DISPATCH:
            plain.pdispVal = *value.ppdispVal;
            return true;
        default:
            // VT_VARIANT, which the caller handles, and every other type are refused here.
            return false;
    }
}

// depth counts how many references have been followed. A VT_BYREF|VT_VARIANT is followed only at
// depth 0, so a reference that leads to another reference ends as void instead of recursing.
juce::var ConvertVariant(const VARIANT& value, int depth) {
    // SAFEARRAYs of any element type are not converted and become void.
    if (value.vt & VT_ARRAY)
        return {};
    if (value.vt & VT_BYREF) {
        // A referenced VARIANT (how script engines pass variables) is converted as it stands,
        // one level deep.
        if ((value.vt & VT_TYPEMASK) == VT_VARIANT)
            return value.pvarVal && depth == 0 ? ConvertVariant(*value.pvarVal, depth + 1)
                                               : juce::var();
        // Other referenced scalars are copied out and converted as plain values; a pointer to the
        // LONG -7 gives the int -7.
        VARIANT plain;
        return Dereference(value, plain) ? ConvertVariant(plain, depth + 1) : juce::var();
    }
    switch (value.vt) {
        case VT_I2:
            return static_cast<int>(value.iVal);
        case VT_I1:
            // The value is read through signed char, so 0xFF gives -1 rather than 255.
            return static_cast<int>(static_cast<signed char>(value.cVal));
        case VT_UI1:
            return static_cast<int>(value.bVal);
        case VT_UI2:
            return static_cast<int>(value.uiVal);
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            // Unsigned 32-bit values are reinterpreted as int, so 0xFFFFFFFF gives -1 and
            // 0x80000000 gives INT_MIN.
            return static_cast<int>(value.lVal);
        case VT_R4:
            // The float is widened to double, so 1.5f arrives as 1.5 exactly.
            return static_cast<double>(value.fltVal);
        case VT_R8:
            return value.dblVal;
        case VT_BSTR:
            // SysStringLen supplies the length, so the text ends at the BSTR's stored length.
            return StringFromOle(value.bstrVal, SysStringLen(value.bstrVal));
        case VT_DISPATCH:
            if (!value.pdispVal)
                return {};
            // The wrapper AddRefs the script's object and is owned by the var's reference count.
            // The object therefore stays alive as long as any copy of the var does.
            return juce::var(new DynamicObjectWrappingIDispatch(value.pdispVal));
        case VT_BOOL:
            // Any non-zero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
            return value.boolVal != 0;
        case VT_I8:
            // 64-bit integers travel as decimal text: -9000000000 becomes "-9000000000", and
            // VT_UI8 with all bits set becomes "18446744073709551615".
            return juce::String(static_cast<juce::int64>(value.llVal));
        case VT_UI8:
            return juce::String(static_cast<juce::uint64>(value.ullVal));
        default:
            // VT_EMPTY, VT_NULL, VT_CY, VT_ERROR and every other unlisted type map to void.
            return {};
    }
}

}  // namespace

juce::var VariantToVar(const VARIANT& value) {
    // The conversion starts at depth 0, so exactly one VT_VARIANT reference may be followed.
    return ConvertVariant(value, 0);
}

void VarToVariant(const juce::var& value, VARIANT& out) {
    // out is reset first, so a void value, or one that matches no branch, leaves VT_EMPTY. The
    // caller owns whatever is stored and releases it with VariantClear.
    VariantInit(&out);
    if (value.isVoid())
        return;
    if (value.isInt()) {
        // An int goes out as VT_INT, not VT_I4, and is read back through intVal.
        out.vt = VT_INT;
        out.intVal = static_cast<int>(value);
    } else if (value.isBool()) {
        out.vt = VT_BOOL;
        // VARIANT_TRUE is -1 in COM, not 1, so the bool cannot be stored directly.
        out.boolVal = static_cast<bool>(value) ? VARIANT_TRUE : VARIANT_FALSE;
    } else if (value.isDouble()) {
        out.vt = VT_R8;
        out.dblVal = static_cast<double>(value);
    } else if (value.isString()) {
        out.vt = VT_BSTR;
        // The new BSTR is owned by out and freed by VariantClear.
        out.bstrVal = SysAllocString(OleFromString(value.toString()).c_str());
    } else if (value.getDynamicObject() != nullptr) {
        // Arrays and other objects are no DynamicObject and stay VT_EMPTY.
        out.vt = VT_DISPATCH;
        // The wrapper starts with one reference, which out now holds. It keeps a copy of the var,
        // so the DynamicObject lives until that reference is released.
        out.pdispVal = new IDispatchWrappingDynamicObject(value);
    }
}

HRESULT DispatchIdentifierPool::GetIDsFromPool(LPOLESTR* names, UINT count, DISPID* ids) {
    // A request with count 0 is accepted even with null arrays; any other count needs both arrays.
    if ((!names || !ids) && count > 0)
        return E_INVALIDARG;
    // One lock covers both the lookup and the insertion, so two threads asking for the same new
    // name get the same DISPID.
    std::lock_guard<std::mutex> guard(m_lock);
    for (UINT i = 0; i < count; ++i) {
        juce::String name = NameFromOle(names[i]);
        // Empty and null names get DISPID_VALUE (0). GetNameFromDISPID never resolves 0, so an
        // Invoke on it fails with DISP_E_MEMBERNOTFOUND.
        if (name.isEmpty()) {
            ids[i] = DISPID_VALUE;
            continue;
        }
        auto found = m_ids.find(name);
        // Names are compared exactly, so "echo" and "Echo" get different DISPIDs.
        if (found == m_ids.end()) {
            m_names.push_back(name);
            // New names are numbered from 1 in the order they are first asked for: the first name
            // gets 1 and the second gets 2.
            found = m_ids.emplace(name, static_cast<DISPID>(m_names.size())).first;
        }
        ids[i] = found->second;
    }
    return S_OK;
}

juce::String DispatchIdentifierPool::GetNameFromDISPID(DISPID id) const {
    std::lock_guard<std::mutex> guard(m_lock);
    // Zero, negative ids and ids never issued are rejected; with two names pooled, 3 gives the
    // empty string.
    if (id <= 0 || static_cast<std::size_t>(id) > m_names.size())
        return {};
    // DISPID n lives at index n - 1 because numbering starts at 1.
    return m_names[static_cast<std::size_t>(id) - 1];
}

HRESULT DispatchInvoke(const DispatchIdentifierPool& pool, DISPID id, WORD flags,
                       DISPPARAMS* params, VARIANT* result, const juce::var& target) {
    // A non-zero argument count with no array is rejected before anything is read.
    if (params && params->cArgs > 0 && !params->rgvarg)
        return E_INVALIDARG;
    // Exceptions from the object's code stop here and do not cross the COM boundary: out of memory
    // maps to E_OUTOFMEMORY and anything else to DISP_E_EXCEPTION.
    try {
        juce::String name = pool.GetNameFromDISPID(id);
        juce::DynamicObject* object = target.getDynamicObject();
        // An unknown DISPID and a target that is not a DynamicObject both look to the caller like
        // a missing member.
        if (name.isEmpty() || !object)
            return DISP_E_MEMBERNOTFOUND;
        juce::Identifier member(name);
        // The method branch is checked first. A script's obj.f() arrives as
        // DISPATCH_METHOD|DISPATCH_PROPERTYGET, so a name with no method fails here without
        // falling back to a property read.
        if (flags & DISPATCH_METHOD) {
            if (!object->hasMethod(member))
                return DISP_E_MEMBERNOTFOUND;
            juce::Array<juce::var> args;
            // COM passes arguments last first, so walking rgvarg from the top restores script
            // order: f(a, b) arrives as rgvarg[0]=b and rgvarg[1]=a.
            if (params)
                for (UINT i = params->cArgs; i-- > 0;)
                    args.add(VariantToVar(params->rgvarg[i]));
            juce::var answer = object->invokeMethod(
                member, juce::var::NativeFunctionArgs(target, args.begin(), args.size()));
            // With a null result pointer the answer is dropped, but the call still reports S_OK.
            if (result)
                VarToVariant(answer, *result);
            return S_OK;
        }
        if (flags & DISPATCH_PROPERTYGET) {
            // Without a result pointer a read has nowhere to go, so it is refused.
            if (!object->hasProperty(member) || !result)
                return DISP_E_MEMBERNOTFOUND;
            VarToVariant(object->getProperty(member), *result);
            return S_OK;
        }
        if (flags & DISPATCH_PROPERTYPUT) {
            // The new value is taken from rgvarg[0]; a put with no arguments is refused.
            if (!params || params->cArgs < 1)
                return DISP_E_MEMBERNOTFOUND;
            object->setProperty(member, VariantToVar(params->rgvarg[0]));
            return S_OK;
        }
        // Flags with none of the three handled bits, such as 0x10, end here.
        return DISP_E_MEMBERNOTFOUND;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return DISP_E_EXCEPTION;
    }
}

IDispatchWrappingDynamicObject::IDispatchWrappingDynamicObject(const juce::var& object)
    : m_object(object) {
    // The wrapper counts towards ModuleInUse from construction, so DllCanUnloadNow answers S_FALSE
    // while any wrapper lives.
    ModuleObjectCreated();
}

IDispatchWrappingDynamicObject::~IDispatchWrappingDynamicObject() {
    ModuleObjectDestroyed();
}

HRESULT IDispatchWrappingDynamicObject::QueryInterface(REFIID riid, void** ppvObject) {
    if (!ppvObject)
        return E_POINTER;
    // Both IIDs get the same pointer, which keeps one COM identity; any other interface,
    // IObjectSafety included, gets E_NOINTERFACE.
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
        *ppvObject = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG IDispatchWrappingDynamicObject::AddRef() {
    // The count is atomic, so AddRef and Release may come from different threads.
    return ++m_refs;
}

ULONG IDispatchWrappingDynamicObject::Release() {
    // The decremented value is kept in a local because no member may be read after delete this.
    ULONG left = --m_refs;
    if (left == 0)
        delete this;
    return left;
}

HRESULT IDispatchWrappingDynamicObject::GetTypeInfoCount(UINT* pctinfo) {
    // The count is still set to 0 for callers that read it despite E_NOTIMPL.
    if (pctinfo)
        *pctinfo = 0;
    return E_NOTIMPL;
}

HRESULT IDispatchWrappingDynamicObject::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT IDispatchWrappingDynamicObject::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames,
                                                      LCID, DISPID* rgDispId) {
    // Each wrapper has its own pool, so a DISPID means something only to the wrapper that issued
    // it.
    return m_pool.GetIDsFromPool(rgszNames, cNames, rgDispId);
}

HRESULT IDispatchWrappingDynamicObject::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags,
                                               DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                               EXCEPINFO*, UINT*) {
    // EXCEPINFO and puArgErr are left untouched.
    return DispatchInvoke(m_pool, dispIdMember, wFlags, pDispParams, pVarResult, m_object);
}

DynamicObjectWrappingIDispatch::DynamicObjectWrappingIDispatch(IDispatch* object)
    : m_object(object) {
    // The pointer is dereferenced at once, so it must not be null.
    m_object->AddRef();
}

DynamicObjectWrappingIDispatch::~DynamicObjectWrappingIDispatch() {
    // The constructor's reference is released when the last var drops the wrapper.
    m_object->Release();
}

// No DISPID is cached: every access costs one GetIDsOfNames, and reads and calls add an Invoke.
bool DynamicObjectWrappingIDispatch::FindId(const juce::Identifier& name, DISPID& id) const {
    std::wstring wide = OleFromString(name.toString());
    // names points into wide's buffer, so wide must outlive the call.
    LPOLESTR names[] = {wide.data()};
    id = DISPID_UNKNOWN;
    // Any failure, an unknown name included, is reported as false, and id stays DISPID_UNKNOWN.
    return SUCCEEDED(m_object->GetIDsOfNames(IID_NULL, names, 1, 0, &id));
}

bool DynamicObjectWrappingIDispatch::hasProperty(const juce::Identifier& name) const {
    DISPID id;
    // IDispatch gives no way to tell a property from a method, so this answer and hasMethod's are
    // the same: whether the name resolves.
    return FindId(name, id);
}

bool DynamicObjectWrappingIDispatch::hasMethod(const juce::Identifier& name) const {
    DISPID id;
    return FindId(name, id);
}

const juce::var& DynamicObjectWrappingIDispatch::getProperty(const juce::Identifier& name) const {
    // The value is reset before the lookup, so a failed read returns a reference to void and not
    // the previous value.
    m_lastRead = juce::var();
    DISPID id;
    if (!FindId(name, id))
        return m_lastRead;
    // A property read passes an empty argument list.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    if (SUCCEEDED(m_object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr,
                                   nullptr))) {
        // The result is converted before VariantClear frees the BSTR or releases the object it
        // held.
        m_lastRead = VariantToVar(result);
        VariantClear(&result);
    }
    // The reference stays valid only until the next getProperty on this wrapper overwrites
    // m_lastRead.
    return m_lastRead;
}

void DynamicObjectWrappingIDispatch::setProperty(const juce::Identifier& name,
                                                 const juce::var& value) {
    DISPID id;
    if (!FindId(name, id))
        return;
    VARIANT argument;
    // argument owns a new BSTR or wrapper reference. It is cleared at the end whether Invoke
    // succeeds or not.
    VarToVariant(value, argument);
    // One positional argument with no named DISPID_PROPERTYPUT entry.
    DISPPARAMS params{&argument, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    if (SUCCEEDED(m_object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, &result, nullptr,
                                   nullptr)))
        VariantClear(&result);
    VariantClear(&argument);
}

void DynamicObjectWrappingIDispatch::removeProperty(const juce::Identifier& name) {
    // Removal is a put of void, which reaches the object as VT_EMPTY.
    setProperty(name, juce::var());
}

juce::var DynamicObjectWrappingIDispatch::invokeMethod(juce::Identifier name,
                                                       const juce::var::NativeFunctionArgs& args) {
    DISPID id;
    if (!FindId(name, id))
        return {};
    // A negative count is clamped so the vector size below cannot wrap.
    const int count = args.numArguments > 0 ? args.numArguments : 0;
    // The extra element means data() points at an element even when count is 0.
    std::vector<VARIANT> arguments(static_cast<std::size_t>(count) + 1);
    for (VARIANT& v : arguments)
        VariantInit(&v);
    // Element 0 holds the last argument.
    for (int i = 0; i < count; ++i)
        VarToVariant(args.arguments[count - 1 - i], arguments[static_cast<std::size_t>(i)]);
    // A null named-argument array with a count of 0 makes every argument positional.
    DISPPARAMS params{arguments.data(), nullptr, static_cast<UINT>(count), 0};
    VARIANT result;
    VariantInit(&result);
    juce::var answer;
    // A failed Invoke leaves answer void.
    if (SUCCEEDED(m_object->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr,
                                   nullptr))) {
        answer = VariantToVar(result);
        VariantClear(&result);
    }
    // The converted arguments own their strings and objects.
    for (VARIANT& v : arguments)
        VariantClear(&v);
    return answer;
}
