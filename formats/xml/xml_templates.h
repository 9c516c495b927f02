// SPDX-License-Identifier: GPL-3.0-or-later
// The XMLDSig text templates of the template-based signer and the placeholder filler.
#pragma once

#include "foundation/hash_map.h"
#include "foundation/strings.h"
#include "platform/win_types.h"

// Base64 of the UTF-8 bytes of the SignedInfo and Signature templates.
extern const wchar_t kSignedInfoTemplateB64[];
extern const wchar_t kSignatureTemplateB64[];
// The value of "_%transform%_" for the enveloped variant.
extern const wchar_t kEnvelopedTransformText[];

// Replaces every "_%name%_" by its value from the map (ANSI code page); a placeholder without
// a value vanishes.
void FillTemplate(const BYTE* templateBytes, DWORD count, CHashMap<CStringW, CStringW>& values,
                  CStringA& out);
