// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/window.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

#include "platform/lazy_symbols.h"

namespace {

// Values stored by SetWindowLongPtrW for one window; a window whose two values are both zero has
// no entry in g_slots.
struct WindowSlots {
    LONG_PTR procedure = 0;
    LONG_PTR userData = 0;
};

// Guards g_slots and also serialises RunChecked, because the X error handler and g_xError are
// shared by the whole process.
std::mutex g_lock;
std::map<HWND, WindowSlots> g_slots;

// Xlib is opened with the layer's first window call: a process that never touches a window
// (the host answering requests) does not load it and its dependencies at start.
struct SXlib {
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XSync) sync = nullptr;
    decltype(&XSetErrorHandler) setErrorHandler = nullptr;
    decltype(&XGetWindowAttributes) getWindowAttributes = nullptr;
    decltype(&XMoveResizeWindow) moveResizeWindow = nullptr;
    decltype(&XClearArea) clearArea = nullptr;
};

// Null when Xlib cannot be loaded; the handle stays open for the process.
const SXlib* Xlib() {
    // C++ runs this initialiser once even with concurrent callers; a failure is kept as null, so
    // later calls never retry dlopen.
    static const SXlib* loaded = []() -> const SXlib* {
        void* handle = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return nullptr;
        static SXlib api;
        // All six symbols must bind; if any is missing the library is closed again and the whole
        // table reported unavailable.
        if (!BindSymbol(handle, "XOpenDisplay", api.openDisplay) ||
            !BindSymbol(handle, "XSync", api.sync) ||
            !BindSymbol(handle, "XSetErrorHandler", api.setErrorHandler) ||
            !BindSymbol(handle, "XGetWindowAttributes", api.getWindowAttributes) ||
            !BindSymbol(handle, "XMoveResizeWindow", api.moveResizeWindow) ||
            !BindSymbol(handle, "XClearArea", api.clearArea)) {
            dlclose(handle);
            return nullptr;
        }
        return &api;
    }();
    return loaded;
}

// The layer's own connection, opened on first use; null when there is no display.
Display* LayerDisplay() {
    // Opened once; when XOpenDisplay fails the null is kept, and every geometry call then answers
    // FALSE.
    static Display* display = Xlib() != nullptr ? Xlib()->openDisplay(nullptr) : nullptr;
    return display;
}

// Set by RecordXError while Xlib handles a request and read by RunChecked under g_lock.
int g_xError = 0;
int RecordXError(Display*, XErrorEvent* event) {
    g_xError = event->error_code;
    return 0;
}

// Runs one request with errors recorded instead of Xlib's default handler, which ends the
// process on a window that is gone.
template <typename Request>
bool RunChecked(Display* display, Request request) {
    std::lock_guard<std::mutex> guard(g_lock);
    const SXlib& x = *Xlib();
    // The first sync flushes earlier requests so their errors are not charged to this one; the
    // second waits for this request's answer before the handler goes back.
    x.sync(display, False);
    g_xError = 0;
    auto previous = x.setErrorHandler(RecordXError);
    bool ok = request();
    x.sync(display, False);
    x.setErrorHandler(previous);
    return ok && g_xError == 0;
}

}  // namespace

BOOL IsWindow(HWND hwnd) {
    RECT rect;
    return GetWindowRect(hwnd, &rect);
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    Display* display = LayerDisplay();
    if (!display || !hwnd || !rect)
        return FALSE;
    XWindowAttributes attributes{};
    bool ok = RunChecked(display, [&] {
        return Xlib()->getWindowAttributes(display, XWindowFromHwnd(hwnd), &attributes) != 0;
    });
    // On success right and bottom are origin plus size: x 10, y 20, width 300, height 200 give
    // {10, 20, 310, 220}.
    if (!ok)
        return FALSE;
    *rect = RECT{attributes.x, attributes.y, attributes.x + attributes.width,
                 attributes.y + attributes.height};
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    Display* display = LayerDisplay();
    // Sizes of zero or less are refused before they are cast to unsigned for XMoveResizeWindow.
    if (!display || !hwnd || width <= 0 || height <= 0)
        return FALSE;
    return RunChecked(display, [&] {
        Xlib()->moveResizeWindow(display, XWindowFromHwnd(hwnd), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height));
        // XClearArea with zero width and height covers the whole window, and exposures True asks
        // the server for Expose events.
        if (repaint)
            Xlib()->clearArea(display, XWindowFromHwnd(hwnd), 0, 0, 0, 0, True);
        return true;
    });
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!hwnd || (index != GWLP_WNDPROC && index != GWLP_USERDATA))
        return 0;
    // operator[] creates an entry for a window that had none, which the erase below removes again
    // if both values end up zero.
    WindowSlots& slots = g_slots[hwnd];
    LONG_PTR& slot = index == GWLP_WNDPROC ? slots.procedure : slots.userData;
    LONG_PTR previous = slot;
    slot = value;
    if (!slots.procedure && !slots.userData)
        g_slots.erase(hwnd);
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = g_slots.find(hwnd);
    if (found == g_slots.end())
        return 0;
    if (index == GWLP_WNDPROC)
        return found->second.procedure;
    if (index == GWLP_USERDATA)
        return found->second.userData;
    return 0;
}

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The lock is released before the procedure runs, so the procedure may itself call
    // SetWindowLongPtrW or SendMessageW.
    auto procedure = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC));
    if (!procedure)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    return procedure(hwnd, message, wParam, lParam);
}

void* BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
    if (!paint)
        return nullptr;
    *paint = PAINTSTRUCT{};
    // If the window is gone rcPaint stays all zero; hdc stays null and fErase FALSE either way.
    GetWindowRect(hwnd, &paint->rcPaint);
    return nullptr;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) {
    return TRUE;
}
