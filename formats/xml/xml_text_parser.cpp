// The forgiving XML parser of the tree: it keeps what it reads as written, and marks the tree
// unfaithful where the text would not come back the same.
#include <cstring>
#include <cwchar>
#include <vector>

#include "formats/xml/xml_text_writer.h"
#include "formats/xml/xml_tree.h"
#include "foundation/strings.h"
#include "platform/codepage.h"

using CNode = CBaseTree::CNode;
using SNode = CBaseList::SNode;
using xmltext::NodeAt;
using xmltext::STextWriter;
using xmltext::WriteAttributes;

namespace {

bool IsSpace(wchar_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool StartsWithNoCase(const wchar_t* text, int available, const char* prefix) {
    for (int i = 0; prefix[i] != 0; ++i) {
        if (i >= available || WideToUpper(text[i]) != WideToUpper(static_cast<wchar_t>(prefix[i])))
            return false;
    }
    return true;
}

// Index of the first occurrence of the two characters a b in [from, end), or -1.
int FindPair(const wchar_t* text, int from, int end, wchar_t a, wchar_t b) {
    for (int i = from; i + 1 < end; ++i)
        if (text[i] == a && text[i + 1] == b)
            return i;
    return -1;
}

int FindChar(const wchar_t* text, int from, int end, wchar_t c) {
    const wchar_t* p =
        from < end ? std::wmemchr(text + from, c, static_cast<size_t>(end - from)) : nullptr;
    return p != nullptr ? static_cast<int>(p - text) : -1;
}

// Index of the first "]]>" in [from, end), or -1.
int FindCdataEnd(const wchar_t* text, int from, int end) {
    for (int i = FindPair(text, from, end, ']', ']'); i >= 0;
         i = FindPair(text, i + 1, end, ']', ']'))
        if (i + 2 < end && text[i + 2] == '>')
            return i;
    return -1;
}

// True for a character of a quoted literal, its quotes included; quote holds the open literal's
// quote character.
bool InLiteral(wchar_t c, wchar_t& quote) {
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
int FindDeclarationEnd(const wchar_t* text, int from, int end) {
    int bracket = 0;
    wchar_t quote = 0;
    for (int i = from; i < end; ++i) {
        const wchar_t c = text[i];
        if (InLiteral(c, quote))
            continue;
        if (bracket > 0 && c == '<' && i + 3 < end && text[i + 1] == '!' && text[i + 2] == '-' &&
            text[i + 3] == '-') {
            int close = FindPair(text, i + 4, end, '-', '-');
            while (close >= 0 && (close + 2 >= end || text[close + 2] != '>'))
                close = FindPair(text, close + 1, end, '-', '-');
            if (close < 0)
                return -1;
            i = close + 2;
        } else if (bracket > 0 && c == '<' && i + 1 < end && text[i + 1] == '?') {
            const int close = FindPair(text, i + 2, end, '?', '>');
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
int FindTagEnd(const wchar_t* text, int from, int end) {
    wchar_t quote = 0;
    for (int i = from; i < end; ++i) {
        if (!InLiteral(text[i], quote) && text[i] == '>')
            return i;
    }
    return -1;
}

bool SameText(const CSCLXMLNode* node, const wchar_t* text, int n) {
    return node->length == n &&
           (n == 0 || std::wmemcmp(node->text, text, static_cast<size_t>(n)) == 0);
}

bool IsSpaceOnly(const wchar_t* text, int from, int to) {
    for (int i = from; i < to; ++i)
        if (!IsSpace(text[i]))
            return false;
    return true;
}

// The attributes of a start tag; whole is false when some of the text became no attribute.
int ParseAttributeList(CSCLXMLTree* tree, CNode* node, const wchar_t* text, int length,
                       bool* whole) {
    int added = 0;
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
        const wchar_t quote = text[p];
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
        if (nameEnd > nameStart) {
            CNode* attribute = tree->AddNode(node, nullptr, XML_NODE_ATTRIBUTE, text + nameStart,
                                             nameEnd - nameStart);
            if (attribute != nullptr) {
                tree->AddNode(attribute, nullptr, XML_NODE_TEXT, text + valueStart,
                              q - valueStart + 1);
                ++added;
            }
        } else {
            *whole = false;
        }
        p = q + 1;
    }
    return added;
}

// A processing instruction's data: its pseudo-attributes when they give the data back as it was
// written (the XML declaration always: its spacing is no content), else the data as one text
// child, written back unchanged.
void ParseInstructionData(CSCLXMLTree* tree, CNode* node, const wchar_t* data, int n) {
    if (n <= 0)
        return;
    bool whole = true;
    ParseAttributeList(tree, node, data, n, &whole);
    const CSCLXMLNode* x = CSCLXMLTree::NodeOf(node);
    const bool declaration = SameText(x, L"xml", 3);
    if (whole && !declaration) {
        STextWriter measure;
        WriteAttributes(measure, node);
        std::vector<wchar_t> written(static_cast<size_t>(measure.position) + 1);
        STextWriter w;
        w.capacity = measure.position;
        w.target = written.data();
        WriteAttributes(w, node);
        whole = measure.position == n + 1 &&
                std::wmemcmp(written.data() + 1, data, static_cast<size_t>(n)) == 0;
    }
    if (whole)
        return;
    while (SNode* head = node->children.GetHead())
        tree->DeleteNode(NodeAt(head));
    tree->AddNode(node, nullptr, XML_NODE_TEXT, data, n);
}

}  // namespace

int CSCLXMLTree::Parse(CNode* parent, CNode* after, const wchar_t* text, int start, int end) {
    if (text == nullptr)
        return start;
    int depth = 0;
    for (CNode* p = parent; p != nullptr; p = p->parent)
        ++depth;
    bool closed = false;
    return ParseLevel(parent, after, text, start, end, depth, false, &closed);
}

namespace {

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

int ScanEndTag(const wchar_t* text, int p, int end, SConstruct& c) {
    c.endTag = true;
    c.textStart = p + 1;
    c.textEnd = c.textStart;
    while (c.textEnd < end && text[c.textEnd] != '>' && !IsSpace(text[c.textEnd]))
        ++c.textEnd;
    return -1;  // the first '>' after the name
}

int ScanComment(const wchar_t* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_COMMENT;
    c.textStart = p + 3;
    c.textEnd = FindPair(text, c.textStart, end, '-', '-');
    if (c.textEnd < 0)
        return -2;
    // "--" ends a comment only before its '>'; anything between would be lost.
    if (c.textEnd + 2 < end && text[c.textEnd + 2] == '>')
        return c.textEnd + 2;
    c.unfaithful = true;
    return -1;
}

int ScanCdata(const wchar_t* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_CDATA;
    c.textStart = p + 8;
    c.textEnd = FindCdataEnd(text, c.textStart, end);
    return c.textEnd < 0 ? -2 : c.textEnd + 2;
}

int ScanDeclaration(const wchar_t* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_DECLARATION;
    c.textStart = p + 1;
    c.textEnd = FindDeclarationEnd(text, c.textStart, end);
    return c.textEnd < 0 ? -2 : c.textEnd;
}

int ScanInstruction(const wchar_t* text, int p, int end, SConstruct& c) {
    c.type = XML_NODE_PI;
    c.textStart = p + 1;
    c.textEnd = c.textStart;
    while (c.textEnd < end && text[c.textEnd] != '>' && text[c.textEnd] != '?' &&
           !IsSpace(text[c.textEnd]))
        ++c.textEnd;
    // The data runs to "?>", whatever it holds.
    const int close = FindPair(text, c.textEnd, end, '?', '>');
    return close < 0 ? -2 : close + 1;
}

int ScanStartTag(const wchar_t* text, int p, int end, SConstruct& c) {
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
SConstruct ScanConstruct(const wchar_t* text, int lt, int end) {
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
    c.gt = gt >= 0 ? gt : FindChar(text, c.textEnd, end, '>');
    return c;
}

// The attribute text of an element or processing instruction, up to its '>' (or "/>", "?>").
struct SAttributeText {
    int start;
    int end;
};

SAttributeText AttributeText(const wchar_t* text, SConstruct& c) {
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

}  // namespace

int CSCLXMLTree::ParseLevel(CNode* parent, CNode* after, const wchar_t* text, int pos, int end,
                            int depth, bool nested, bool* closed) {
    *closed = false;
    CNode* last = after;
    auto place = [&](DWORD type, const wchar_t* t, int n) {
        CNode* node = AddNode(parent, last, type, t, n);
        if (node != nullptr)
            last = node;
        return node;
    };
    while (pos < end) {
        // Character data up to the next '<'.
        const int lt = FindChar(text, pos, end, '<');
        int a = pos;
        int b = lt < 0 ? end : lt;
        if (flags & 1) {
            while (a < b && IsSpace(text[a]))
                ++a;
            while (b > a && IsSpace(text[b - 1]))
                --b;
        }
        if (b > a)
            place(XML_NODE_TEXT, text + a, b - a);
        if (lt < 0)
            return end;

        SConstruct c = ScanConstruct(text, lt, end);
        if (c.unfaithful || c.gt < 0)
            m_bUnfaithful = true;
        // Whatever cannot be closed before the end is dropped: the tree no longer holds the text.
        if (c.gt < 0)
            return end;
        pos = c.gt + 1;
        if (c.endTag) {
            // A stray or mismatched end tag, or one with more than its name, is not what the
            // writer gives back.
            if (!nested || !SameText(NodeOf(parent), text + c.textStart, c.textEnd - c.textStart) ||
                !IsSpaceOnly(text, c.textEnd, c.gt))
                m_bUnfaithful = true;
            *closed = nested;
            return pos;
        }
        if (c.type == XML_NODE_COMMENT || c.type == XML_NODE_CDATA ||
            c.type == XML_NODE_DECLARATION) {
            place(c.type, text + c.textStart, c.textEnd - c.textStart);
            continue;
        }

        // Element or processing instruction: name, then the attribute text up to the '>'.
        const SAttributeText attributes = AttributeText(text, c);
        CNode* node = place(c.type, text + c.textStart, c.textEnd - c.textStart);
        if (node == nullptr)
            continue;
        const wchar_t* attributeText = text + attributes.start;
        const int attributeLength = attributes.end - attributes.start;
        if (c.type == XML_NODE_PI) {
            ParseInstructionData(this, node, attributeText, attributeLength);
            continue;
        }
        bool whole = true;
        if (ParseAttributeList(this, node, attributeText, attributeLength, &whole) >
                kMaxXmlAttributes ||
            !whole)
            m_bUnfaithful = true;
        if (c.type != XML_NODE_ELEMENT)
            continue;
        // Its content, down to its end tag.
        if (depth + 1 >= kMaxXmlDepth) {
            m_bTooDeep = true;
            return end;
        }
        bool childClosed = false;
        pos = ParseLevel(node, nullptr, text, pos, end, depth + 1, true, &childClosed);
        if (!childClosed)
            m_bUnfaithful = true;  // the element ran to the end of the text
    }
    return pos < end ? pos : end;
}

int ParseAttributes(CSCLXMLTree* tree, CBaseTree::CNode* node, const wchar_t* text, int length) {
    bool whole = true;
    return ParseAttributeList(tree, node, text, length, &whole);
}
