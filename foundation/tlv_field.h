// SPDX-License-Identifier: GPL-3.0-or-later
// One ASN.1 tag-length-value element (DER, with a tolerant reading of the BER indefinite
// length), and a search below it by a short path of hexadecimal tags such as "30/30[4]" or
// "A0/30/31[2]/30/A0/30[06=2B060104018237580201]/31/04".
//
// Path syntax: steps separated by '/' (a leading '/' is skipped, blanks are ignored). A step is
// a hexadecimal tag or '*', optionally with a predicate in brackets:
//   [n]       the n-th child (from 1) among those with the step's tag (decimal digits only)
//   [tag]     the child has a direct sub-element with that tag ('*' for any)
//   [tag=hex] ... whose content is exactly those bytes
//   [.=hex]   the child's own content is exactly those bytes ([.] alone: no condition)
// A final ".." answers the field whose child matched the previous step; a ".." with more steps
// after it is skipped.
#pragma once

#include "foundation/lists.h"
#include "foundation/strings.h"
#include "platform/win_types.h"

class CSCLTLVField {
public:
    CSCLTLVField();
    CSCLTLVField(const CSCLTLVField& other);
    CSCLTLVField& operator=(const CSCLTLVField& other);
    virtual ~CSCLTLVField();

    // Bytes the element at the start of the buffer occupies, 0 when its header is malformed or
    // its definite length runs past the buffer. An indefinite length ends at the buffer's two
    // last bytes when both are zero, else at the first pair of zero bytes; without one the
    // content is the rest of the buffer and the element is reported two bytes longer than it.
    static DWORD ParseHeader(BYTE tagBytes[5], DWORD* length, const BYTE* buffer,
                             DWORD bufferLength, DWORD* headerLength);
    // Replaces the field with the first element of the buffer; 0 on failure (no value then).
    DWORD Load(const BYTE* buffer, DWORD length);
    // Appends a new field per consecutive element up to the first that fails; answers the
    // bytes consumed. The list does not own the fields: the caller deletes them (DeleteAll).
    static DWORD ParseList(CList<CSCLTLVField*>& list, const BYTE* buffer, DWORD length);

    // Tag octets read big-endian: "30", "A0", "9F1F" ...
    DWORD GetTag() const;
    // A new field (the caller deletes it) or NULL.
    CSCLTLVField* Find(const wchar_t* path) const;
    static CSCLTLVField* FindInChildren(const CSCLTLVField& field, const wchar_t* path,
                                        CList<CSCLTLVField*>& ancestors);

    const BYTE* GetTagBytes() const { return m_tag; }
    DWORD GetLength() const { return m_nLength; }
    // The content bytes; NULL when the field is empty.
    const BYTE* GetValue() const { return m_pValue; }

private:
    void Reset();

    BYTE m_tag[5];
    DWORD m_nLength;
    BYTE* m_pValue;
};

// Dotted text of OBJECT IDENTIFIER content bytes ("1.2.643.2.2.19").
void OidToString(const BYTE* content, DWORD length, CStringW& out);
// The common names of an X.500 Name (its content bytes), joined with ", "; a name holding a
// double quote, comma or semicolon is quoted with inner quotes doubled.
void ExtractCommonName(const BYTE* content, DWORD length, CStringW& out);
