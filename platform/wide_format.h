// SPDX-License-Identifier: GPL-3.0-or-later
// printf-style formatting for 8-bit and wide (UTF-16) formats, independent of the C locale.
//
// Conventions, as the system's code expects them on every platform:
// - integer sizes: "l" is 32 bits (LONG, DWORD), "ll" and "I64" 64 bits, "I32" 32 bits,
//   "I", "z", "t", "j" pointer-sized; "h" and "hh" as in C;
// - in a wide format, "%s" and "%ls" take a wide (UTF-16) text, "%hs" and "%S" an 8-bit text in
//   the system ANSI code page; "%c" a wide unit, "%hc" and "%C" an 8-bit character;
// - in an 8-bit format, "%s" and "%hs" take an 8-bit text, "%ls", "%ws" and "%S" a wide text
//   converted to the system ANSI code page; "%c" an 8-bit character, "%lc" and "%C" a wide unit;
// - a NULL text prints "(null)"; "%p" prints the pointer as 16 upper-case hexadecimal digits;
// - "%n" and unknown conversions reject the format: the functions then answer -1.
// Precision of a text counts units of the text as given.
#pragma once

#include <cstdarg>
#include <cstddef>

// Length the format would produce (without the terminator), -1 for a rejected format.
int _vscprintf(const char* format, va_list args);
int _vscwprintf(const wchar_t* format, va_list args);
int _scprintf(const char* format, ...);
int _scwprintf(const wchar_t* format, ...);

// Bounded formatting with C99 semantics: at most count - 1 characters and a terminator are
// written (nothing when count is 0); the answer is the full formatted length, or -1 for a
// rejected format (the buffer then holds an empty text when count > 0).
int _vsnprintf(char* buffer, std::size_t count, const char* format, va_list args);
int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args);
int _snprintf(char* buffer, std::size_t count, const char* format, ...);
int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, ...);
