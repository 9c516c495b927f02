// SPDX-License-Identifier: GPL-3.0-or-later
// The writer of the XML tree's text, shared with the parser, which writes a processing
// instruction's pseudo-attributes back to see whether they hold its data as it was.
#pragma once

#include <cstring>
#include <cwchar>

#include "formats/xml/xml_tree.h"

namespace xmltext {

inline CBaseTree::CNode* NodeAt(CBaseList::SNode* entry) {
    return entry != nullptr ? CList<CBaseTree::CNode*>::ElementOf(entry) : nullptr;
}

// Counts (no target) or writes at most capacity characters.
struct STextWriter {
    int position = 0;
    int capacity = 0;
    wchar_t* target = nullptr;

    void Put(const wchar_t* text, int n) {
        if (target != nullptr) {
            const int room = capacity - position;
            std::memcpy(target + position, text,
                        sizeof(wchar_t) * static_cast<size_t>(n < room ? n : room));
        }
        position += n;
    }
    void Put(const wchar_t* text) { Put(text, static_cast<int>(std::wcslen(text))); }
    void Put(wchar_t c) { Put(&c, 1); }
};

// The attributes of an element or processing instruction, each as " name=value".
void WriteAttributes(STextWriter& w, const CBaseTree::CNode* node);

}  // namespace xmltext
