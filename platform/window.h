// SPDX-License-Identifier: GPL-3.0-or-later
// Window procedures for the plug-ins' windows. On X11 a window has no procedure and no user
// data, so the layer keeps them per window (an HWND is the window's XID) and delivers messages
// sent with SendMessageW to the procedure set with SetWindowLongPtrW; a window without one gets
// DefWindowProcW. Geometry and existence are read from the X server on the layer's own display
// connection; with no display no window exists.
#pragma once

#include "platform/win_types.h"

using LPARAM = LONG_PTR;
using WPARAM = UINT_PTR;
using LRESULT = LONG_PTR;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
using LPRECT = RECT*;

struct PAINTSTRUCT {
    void* hdc;
    BOOL fErase;
    RECT rcPaint;
};
using LPPAINTSTRUCT = PAINTSTRUCT*;

#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

#define WM_PAINT 0x000F
#define WM_ERASEBKGND 0x0014
#define WM_WINDOWPOSCHANGING 0x0046
#define WM_WINDOWPOSCHANGED 0x0047

// The XID of an X11 window as a window handle, and back.
inline HWND HwndFromXWindow(unsigned long xid) {
    return reinterpret_cast<HWND>(xid);
}
inline unsigned long XWindowFromHwnd(HWND hwnd) {
    return reinterpret_cast<unsigned long>(hwnd);
}

BOOL IsWindow(HWND hwnd);
// Position relative to the parent and size; FALSE for a window that does not exist.
BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);

// Only GWLP_WNDPROC and GWLP_USERDATA; both answer the previous value.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void* BeginPaint(HWND hwnd, LPPAINTSTRUCT paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);
