// SPDX-License-Identifier: GPL-3.0-or-later
// Code page conversions and the character classes of wide text.
//
// Wide text is UTF-16: one code unit per wchar_t element, whatever the width of wchar_t.
// The system ANSI code page (CP_ACP) is windows-1251, converted by our own tables, so nothing
// here depends on the process locale.
#pragma once

#include "platform/win_types.h"

#define CP_ACP 0
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008

#define WC_DISCARDNS 0x00000010
#define WC_SEPCHARS 0x00000020
#define WC_DEFAULTCHAR 0x00000040
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_NO_UNICODE_TRANSLATION
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#endif

// Windows semantics: a count of -1 means up to and including the NUL (which is converted and
// counted too); an output size of 0 measures. Failures answer 0 with the reason in
// GetLastError: ERROR_INVALID_PARAMETER, ERROR_INVALID_FLAGS, ERROR_INSUFFICIENT_BUFFER,
// ERROR_NO_UNICODE_TRANSLATION (only with MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS).
// Code pages: CP_ACP and 1251 (windows-1251), CP_UTF8.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);

// For windows-1251: characters outside the code page get their best-fit character (unless
// WC_NO_BEST_FIT_CHARS), else the default character (lpDefaultChar's first byte, or '?'), and
// *lpUsedDefaultChar tells whether the default character was used. WC_COMPOSITECHECK turns a
// base letter followed by a combining mark into the precomposed letter the code page has;
// a pair without one is replaced by the default character (WC_DEFAULTCHAR), loses its mark
// (WC_DISCARDNS) or is converted character by character (WC_SEPCHARS, the default).
// For UTF-8, lpDefaultChar and lpUsedDefaultChar must be NULL; a lone surrogate becomes U+FFFD.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

// The system ANSI code page: 1251.
UINT GetACP();

// Case mapping and character classes of one UTF-16 unit, the same in every locale: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters are mapped; other units stay unchanged.
wchar_t WideToUpper(wchar_t ch);
wchar_t WideToLower(wchar_t ch);
// Unicode white space (tab to carriage return, space, NEL, no-break spaces, the typographic
// spaces, line and paragraph separators, ideographic space).
bool WideIsSpace(wchar_t ch);
// '0' to '9' only.
bool WideIsDigit(wchar_t ch);
// Length of a NUL-terminated UTF-16 text in units (0 for NULL).
int WideLength(const wchar_t* text);
