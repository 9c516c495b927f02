// SPDX-License-Identifier: GPL-3.0-or-later
// The lexical steps of the tree's forgiving parser, over wide text or over the bytes of an
// ASCII-compatible encoding: every character they look at is ASCII, so both read a document
// into the same constructs at the same places.
#pragma once

#include <cstring>
#include <cwchar>
#include <type_traits>

#include "formats/xml/xml_tree.h"
#include "platform/codepage.h"

namespace xmlscan {

template <typename Char>
bool IsSpace(Char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A byte past ASCII is part of a character that upper-cases to no ASCII letter.
inline wchar_t Upper(wchar_t c) {
    return WideToUpper(c);
}
inline wchar_t Upper(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 'a' && b <= 'z' ? static_cast<wchar_t>(b - 'a' + 'A') : static_cast<wchar_t>(b);
}

template <typename Char>
bool StartsWithNoCase(const Char* text, int available, const char* prefix) {
    for (int i = 0; prefix[i] != 0; ++i) {
        if (i >= available || Upper(text[i]) != Upper(prefix[i]))
            return false;
    }
    return true;
}

// Index of the first occurrence of the two characters a b in [from, end), or -1.
template <typename Char>
int FindPair(const Char* text, int from, int end, Char a, Char b) {
    for (int i = from; i + 1 < end; ++i)
        if (text[i] == a && text[i + 1] == b)
            return i;
    return -1;
}

template <typename Char>
int FindChar(const Char* text, int from, int end, Char c) {
    if (from >= end)
        return -1;
    const Char* p;
    if constexpr (std::is_same_v<Char, wchar_t>)
        p = std::wmemchr(text + from, c, static_cast<size_t>(end - from));
    else
        p = static_cast<const Char*>(std::memchr(text + from, c, static_cast<size_t>(end - from)));
    return p != nullptr ? static_cast<int>(p - text) : -1;
}

// Index of the first "]]>" in [from, end), or -1.
template <typename Char>
int FindCdataEnd(const Char* text, int from, int end) {
    for (int i = FindPair<Char>(text, from, end, ']', ']'); i >= 0;
         i = FindPair<Char>(text, i + 1, end, ']', ']'))
        if (i + 2 < end && text[i + 2] == '>')
            return i;
    return -1;
}

// True for a character of a quoted literal, its quotes included; quote holds the open literal's
// quote character.
template <typename Char>
bool InLiteral(Char c, Char& quote) {
    if (quote != 0) {
        if (c == quote)
            quote = 0;
        return true;
    }
    if (c == '"' || c == '\'') {
        quote = c;
        return true;
    }
    return false;
}

// The '>' that ends a declaration: not inside a literal, nor inside the brackets of an internal
// subset (whose comments and processing instructions may hold any character); -1 when none.
template <typename Char>
int FindDeclarationEnd(const Char* text, int from, int end) {
    int bracket = 0;
    Char quote = 0;
    for (int i = from; i < end; ++i) {
        const Char c = text[i];
        if (InLiteral(c, quote))
            continue;
        if (bracket > 0 && c == '<' && i + 3 < end && text[i + 1] == '!' && text[i + 2] == '-' &&
            text[i + 3] == '-') {
            int close = FindPair<Char>(text, i + 4, end, '-', '-');
            while (close >= 0 && (close + 2 >= end || text[close + 2] != '>'))
                close = FindPair<Char>(text, close + 1, end, '-', '-');
            if (close < 0)
                return -1;
            i = close + 2;
        } else if (bracket > 0 && c == '<' && i + 1 < end && text[i + 1] == '?') {
            const int close = FindPair<Char>(text, i + 2, end, '?', '>');
            if (close < 0)
                return -1;
            i = close + 1;
        } else if (c == '[') {
            ++bracket;
        } else if (c == ']' && bracket > 0) {
            --bracket;
        } else if (c == '>' && bracket == 0) {
            return i;
        }
    }
    return -1;
}

// The '>' that ends a start tag: attribute values may hold '>'; -1 when none.
template <typename Char>
int FindTagEnd(const Char* text, int from, int end) {
    Char quote = 0;
    for (int i = from; i < end; ++i) {
        if (!InLiteral(text[i], quote) && text[i] == '>')
            return i;
    }
    return -1;
}

template <typename Char>
bool IsSpaceOnly(const Char* text, int from, int to) {
    for (int i = from; i < to; ++i)
        if (!IsSpace(text[i]))
            return false;
    return true;
}

// The attributes of a start tag, each handed to add(nameStart, nameEnd, valueStart, valueEnd)
// with the value's quotes inside [valueStart, valueEnd); whole is false when some of the text
// became no attribute.
template <typename Char, typename Add>
void ScanAttributeList(const Char* text, int length, bool* whole, Add add) {
    int p = 0;
    while (p < length) {
        while (p < length && IsSpace(text[p]))
            ++p;
        const int nameStart = p;
        while (p < length && text[p] != '=')
            ++p;
        if (p >= length) {
            if (!IsSpaceOnly(text, nameStart, length))
                *whole = false;
            break;
        }
        int nameEnd = p;
        ++p;
        while (p < length && IsSpace(text[p]))
            ++p;
        if (p >= length) {
            *whole = false;
            break;
        }
        const Char quote = text[p];
        if (quote != '"' && quote != '\'')
            *whole = false;
        const int valueStart = p;
        int q = p + 1;
        while (q < length && text[q] != quote)
            ++q;
        if (q >= length) {
            *whole = false;
            break;
        }
        while (nameEnd > nameStart && IsSpace(text[nameEnd - 1]))
            --nameEnd;
        if (nameEnd > nameStart)
            add(nameStart, nameEnd, valueStart, q + 1);
        else
            *whole = false;
        p = q + 1;
    }
}

// One construct after a '<': its kind, its name or content [textStart, textEnd) and the '>'
// that closes it; gt is -1 when the text ends first.
struct SConstruct {
    DWORD type = XML_NODE_ELEMENT;
    bool endTag = false;
    bool unfaithful = false;  // read, but not as the writer would give it back
    int textStart = 0;
    int textEnd = 0;
    int gt = -1;
};

template <typename Char>
int ScanEndTag(const Char* text, int p, int end, SConstruct& c) {
    c.endTag = true;
    c.textStart = p + 1;
    c.textEnd = c.textStart;
    while (c.textEnd < end && text[c.textEnd] != '>' && !IsSpace(text[c.textEnd]))
        ++c.textEnd;
    return -1;  // the first '>' after the name
}

template <typename Char>
int ScanComment(const Char* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_COMMENT;
    c.textStart = p + 3;
    c.textEnd = FindPair<Char>(text, c.textStart, end, '-', '-');
    if (c.textEnd < 0)
        return -2;
    // "--" ends a comment only before its '>'; anything between would be lost.
    if (c.textEnd + 2 < end && text[c.textEnd + 2] == '>')
        return c.textEnd + 2;
    c.unfaithful = true;
    return -1;
}

template <typename Char>
int ScanCdata(const Char* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_CDATA;
    c.textStart = p + 8;
    c.textEnd = FindCdataEnd(text, c.textStart, end);
    return c.textEnd < 0 ? -2 : c.textEnd + 2;
}

template <typename Char>
int ScanDeclaration(const Char* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_DECLARATION;
    c.textStart = p + 1;
    c.textEnd = FindDeclarationEnd(text, c.textStart, end);
    return c.textEnd < 0 ? -2 : c.textEnd;
}

template <typename Char>
int ScanInstruction(const Char* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_PI;
    c.textStart = p + 1;
    c.textEnd = c.textStart;
    while (c.textEnd < end && text[c.textEnd] != '>' && text[c.textEnd] != '?' &&
           !IsSpace(text[c.textEnd]))
        ++c.textEnd;
    // The data runs to "?>", whatever it holds.
    const int close = FindPair<Char>(text, c.textEnd, end, '?', '>');
    return close < 0 ? -2 : close + 1;
}

template <typename Char>
int ScanStartTag(const Char* text, int p, int end, SConstruct& c) {
    c.textStart = p;
    c.textEnd = p;
    while (c.textEnd < end && text[c.textEnd] != '>' && text[c.textEnd] != '/' &&
           !IsSpace(text[c.textEnd]))
        ++c.textEnd;
    // Attribute values may hold '>'.
    const int gt = FindTagEnd(text, c.textEnd, end);
    return gt < 0 ? -2 : gt;
}

// The construct whose '<' is at lt; gt stays -1 when it cannot be closed before the end.
template <typename Char>
SConstruct ScanConstruct(const Char* text, int lt, int end) {
    SConstruct c;
    int p = lt + 1;
    while (p < end && IsSpace(text[p]))
        ++p;
    if (p >= end)
        return c;
    // Each scanner answers the '>', -1 for the first '>' after the name, -2 for none.
    int gt;
    if (text[p] == '/')
        gt = ScanEndTag(text, p, end, c);
    else if (text[p] == '!' && p + 2 < end && text[p + 1] == '-' && text[p + 2] == '-')
        gt = ScanComment(text, p, end, c);
    else if (text[p] == '!' && StartsWithNoCase(text + p + 1, end - p - 1, "[CDATA["))
        gt = ScanCdata(text, p, end, c);
    else if (text[p] == '!')
        gt = ScanDeclaration(text, p, end, c);
    else if (text[p] == '?')
        gt = ScanInstruction(text, p, end, c);
    else
        gt = ScanStartTag(text, p, end, c);
    if (gt == -2 || c.textEnd >= end)
        return c;
    c.gt = gt >= 0 ? gt : FindChar<Char>(text, c.textEnd, end, '>');
    return c;
}

// The attribute text of an element or processing instruction, up to its '>' (or "/>", "?>").
struct SAttributeText {
    int start;
    int end;
};

template <typename Char>
SAttributeText AttributeText(const Char* text, SConstruct& c) {
    SAttributeText a{c.textEnd, c.gt};
    while (a.start < c.gt && IsSpace(text[a.start]))
        ++a.start;
    if (c.type == XML_NODE_PI) {
        if (a.end > a.start && text[a.end - 1] == '?')
            --a.end;
    } else if (a.end > c.textEnd && text[a.end - 1] == '/') {
        c.type = XML_NODE_EMPTY_ELEMENT;
        --a.end;
    }
    if (a.start > a.end)
        a.start = a.end;
    return a;
}

}  // namespace xmlscan
