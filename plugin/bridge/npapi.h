// SPDX-License-Identifier: GPL-3.0-or-later
// The NPAPI C interface as far as the bridge uses it, declared from the public NPAPI
// documentation with the field order and types of the ABI browsers implement on x86-64 Linux
// (XP_UNIX: NPWindow carries ws_info; NP_Initialize takes both function tables).
#pragma once

#include <cstdint>

extern "C" {

using NPError = std::int16_t;
using NPReason = std::int16_t;
using NPBool = unsigned char;
using NPMIMEType = char*;
using NPUTF8 = char;
using NPIdentifier = void*;

// The codes keep their NPAPI numbers because browsers compare them as plain integers. Codes 4
// through 7 are not declared here, so a new code must take its published number rather than the
// next free one.
constexpr NPError NPERR_NO_ERROR = 0;
constexpr NPError NPERR_GENERIC_ERROR = 1;
constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;

// The plug-in gets one of these per instance, and the caller creates it; the test browser
// allocates it as NPP_t{nullptr, nullptr}. The plug-in keeps its per-instance state in pdata and
// must leave ndata alone.
struct NPP_t {
    void* pdata;  // the plug-in's
    void* ndata;  // the browser's
};
using NPP = NPP_t*;

// len bytes at buf; this is the block that newp receives and destroy may hand back.
struct NPSavedData {
    std::int32_t len;
    void* buf;
};

// Unsigned 16-bit edges in the order top, left, bottom, right; there are no x, y, width or height
// fields.
struct NPRect {
    std::uint16_t top;
    std::uint16_t left;
    std::uint16_t bottom;
    std::uint16_t right;
};

// Values that come from the browser are any 32-bit number: each enumeration has int as its
// fixed underlying type (as C's enumerations are int-sized), so an unknown value is still valid.
enum NPWindowType : int { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 };

// The field order is the XP_UNIX layout, so a field moved or removed shifts every later offset.
// window is pointer-sized yet carries an X window id, which the test browser casts in with
// reinterpret_cast.
struct NPWindow {
    void* window;  // windowed mode on X11: the XID of the browser's window
    std::int32_t x;
    std::int32_t y;
    std::uint32_t width;
    std::uint32_t height;
    NPRect clipRect;
    void* ws_info;
    NPWindowType type;
};

// These are only named through pointers in the function tables, so incomplete declarations
// suffice.
struct NPStream;
struct NPPrint;

// The browser passes one of these to the plug-in's getvalue. For NPPVpluginScriptableNPObject the
// value argument points at an NPObject* that the plug-in fills with a retained object.
enum NPPVariable : int {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginScriptableNPObject = 15,
};
enum NPNVariable : int { NPNVxDisplay = 1 };

// The text is not NUL-terminated, so readers must use UTF8Length, which is the length in bytes.
struct NPString {
    const NPUTF8* UTF8Characters;
    std::uint32_t UTF8Length;
};

// The tag selects which union member is live; Void and Null carry no value at all.
enum NPVariantType : int {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
};

struct NPObject;

struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        std::int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

// Declared ahead because NPAllocateFunctionPtr below already names it.
struct NPClass;
using NPAllocateFunctionPtr = NPObject* (*)(NPP, NPClass*);
using NPDeallocateFunctionPtr = void (*)(NPObject*);
using NPInvalidateFunctionPtr = void (*)(NPObject*);
using NPHasMethodFunctionPtr = bool (*)(NPObject*, NPIdentifier);
using NPInvokeFunctionPtr = bool (*)(NPObject*, NPIdentifier, const NPVariant*, std::uint32_t,
                                     NPVariant*);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject*, const NPVariant*, std::uint32_t, NPVariant*);
using NPHasPropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier);
using NPGetPropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier, NPVariant*);
using NPSetPropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier, const NPVariant*);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier);
using NPEnumerationFunctionPtr = bool (*)(NPObject*, NPIdentifier**, std::uint32_t*);
using NPConstructFunctionPtr = bool (*)(NPObject*, const NPVariant*, std::uint32_t, NPVariant*);

// Any entry may be null, so callers test it before calling; the test page checks invoke this way
// before using it.
struct NPClass {
    std::uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// Plug-in objects derive from this header, so _class and referenceCount must stay first and in
// this order. The test counts foreign references as referenceCount minus one.
struct NPObject {
    NPClass* _class;
    std::uint32_t referenceCount;
};

// The plug-in's table, filled by the plug-in.
struct NPPluginFuncs {
    // The host sets size to the table's byte size before asking for entry points; the test writes
    // sizeof m_plugin here.
    std::uint16_t size;
    std::uint16_t version;
    NPError (*newp)(NPMIMEType, NPP, std::uint16_t, std::int16_t, char**, char**, NPSavedData*);
    NPError (*destroy)(NPP, NPSavedData**);
    NPError (*setwindow)(NPP, NPWindow*);
    NPError (*newstream)(NPP, NPMIMEType, NPStream*, NPBool, std::uint16_t*);
    NPError (*destroystream)(NPP, NPStream*, NPReason);
    void (*asfile)(NPP, NPStream*, const char*);
    std::int32_t (*writeready)(NPP, NPStream*);
    std::int32_t (*write)(NPP, NPStream*, std::int32_t, std::int32_t, void*);
    void (*print)(NPP, NPPrint*);
    std::int16_t (*event)(NPP, void*);
    void (*urlnotify)(NPP, const char*, NPReason, void*);
    // This slot is never used but must stay, so that getvalue and setvalue keep their offsets.
    void* javaClass;
    NPError (*getvalue)(NPP, NPPVariable, void*);
    NPError (*setvalue)(NPP, NPNVariable, void*);
};

// The browser's table, through the last entry the bridge knows (construct); browsers may pass
// shorter or longer tables, told by size.
struct NPNetscapeFuncs {
    // Entries at or beyond size are absent in the browser's table and must not be read. Slots
    // declared void* are never called by the bridge and only hold the positions of the entries
    // after them.
    std::uint16_t size;
    std::uint16_t version;
    void* geturl;
    void* posturl;
    void* requestread;
    void* newstream;
    void* write;
    void* destroystream;
    void* status;
    const char* (*uagent)(NPP);
    void* (*memalloc)(std::uint32_t);
    void (*memfree)(void*);
    void* memflush;
    void* reloadplugins;
    void* getJavaEnv;
    void* getJavaPeer;
    void* geturlnotify;
    void* posturlnotify;
    NPError (*getvalue)(NPP, NPNVariable, void*);
    void* setvalue;
    void* invalidaterect;
    void* invalidateregion;
    void* forceredraw;
    NPIdentifier (*getstringidentifier)(const NPUTF8*);
    void* getstringidentifiers;
    void* getintidentifier;
    void* identifierisstring;
    NPUTF8* (*utf8fromidentifier)(NPIdentifier);
    void* intfromidentifier;
    NPObject* (*createobject)(NPP, NPClass*);
    NPObject* (*retainobject)(NPObject*);
    void (*releaseobject)(NPObject*);
    bool (*invoke)(NPP, NPObject*, NPIdentifier, const NPVariant*, std::uint32_t, NPVariant*);
    void* invokeDefault;
    void* evaluate;
    bool (*getproperty)(NPP, NPObject*, NPIdentifier, NPVariant*);
    bool (*setproperty)(NPP, NPObject*, NPIdentifier, const NPVariant*);
    bool (*removeproperty)(NPP, NPObject*, NPIdentifier);
    bool (*hasproperty)(NPP, NPObject*, NPIdentifier);
    bool (*hasmethod)(NPP, NPObject*, NPIdentifier);
    // Frees the string memory or drops the object reference that a variant carries; the receiver
    // of a converted value calls this.
    void (*releasevariantvalue)(NPVariant*);
    void* setexception;
    void* pushpopupsenabledstate;
    void* poppopupsenabledstate;
    void* enumerate;
    void* pluginthreadasynccall;
    void* construct;
};

// The module's exports.
NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs);
// On XP_UNIX this also receives the plug-in's table; the test calls it first and then fills the
// table again through NP_GetEntryPoints.
NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
NPError NP_Shutdown();
const char* NP_GetMIMEDescription();
// Answers name and description queries before any instance exists, so no NPP is involved.
NPError NP_GetValue(void* future, NPPVariable variable, void* value);

}  // extern "C"
