// SPDX-License-Identifier: GPL-3.0-or-later
// The forgiving XML parser of the tree: it keeps what it reads as written, and marks the tree
// unfaithful where the text would not come back the same.
#include <cstring>
#include <cwchar>
#include <vector>

#include "formats/xml/xml_text_scan.h"
#include "formats/xml/xml_text_writer.h"
#include "formats/xml/xml_tree.h"
#include "foundation/strings.h"
#include "platform/codepage.h"

using CNode = CBaseTree::CNode;
using SNode = CBaseList::SNode;
using xmltext::NodeAt;
using xmltext::STextWriter;
using xmltext::WriteAttributes;
using namespace xmlscan;

namespace {

bool SameText(const CSCLXMLNode* node, const wchar_t* text, int n) {
    return node->length == n &&
           (n == 0 || std::wmemcmp(node->text, text, static_cast<size_t>(n)) == 0);
}

int ParseAttributeList(CSCLXMLTree* tree, CNode* node, const wchar_t* text, int length,
                       bool* whole) {
    int added = 0;
    ScanAttributeList(text, length, whole,
                      [&](int nameStart, int nameEnd, int valueStart, int valueEnd) {
                          CNode* attribute = tree->AddNode(node, nullptr, XML_NODE_ATTRIBUTE,
                                                           text + nameStart, nameEnd - nameStart);
                          if (attribute != nullptr) {
                              tree->AddNode(attribute, nullptr, XML_NODE_TEXT, text + valueStart,
                                            valueEnd - valueStart);
                              ++added;
                          }
                      });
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
        const int lt = FindChar<wchar_t>(text, pos, end, '<');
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
