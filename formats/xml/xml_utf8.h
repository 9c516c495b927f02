// SPDX-License-Identifier: GPL-3.0-or-later
// Strict UTF-8 <-> UTF-16 for document text: characters beyond the BMP travel as surrogate
// pairs, and malformed input is refused instead of losing bytes on the way.
#pragma once

#include <cstddef>

#include "foundation/strings.h"
#include "platform/win_types.h"

// False (out unchanged) for malformed UTF-8: stray or missing continuation bytes, overlong
// forms, encoded surrogates, values above U+10FFFF.
bool DecodeUtf8Strict(const BYTE* bytes, DWORD count, CStringW& out);
// What DecodeUtf8Strict accepts, without decoding.
bool IsStrictUtf8(const BYTE* bytes, size_t count);
// Writes at most 3 bytes per unit (a pair takes 4); a lone surrogate becomes U+FFFD.
size_t EncodeUtf8Proper(const wchar_t* units, int count, BYTE* out);
// False when a surrogate is not part of a pair.
bool IsWellFormedUtf16(const wchar_t* units, int count);
