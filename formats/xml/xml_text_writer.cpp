// SPDX-License-Identifier: GPL-3.0-or-later
// Writing the XML tree back as text: every node as the parser read it.
#include "formats/xml/xml_text_writer.h"

using CNode = CBaseTree::CNode;
using SNode = CBaseList::SNode;

namespace xmltext {

namespace {

// A node without text yields an empty string, and SetText leaves its length at 0 in that case, so
// Put reads no characters from it.
const wchar_t* TextOf(const CNode* node) {
    const wchar_t* text = CSCLXMLTree::NodeOf(node)->text;
    return text != nullptr ? text : L"";
}

}  // namespace

void WriteAttributes(STextWriter& w, const CNode* node) {
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next) {
        const CNode* a = NodeAt(e);
        const CSCLXMLNode* ax = CSCLXMLTree::NodeOf(a);
        // An attribute node's own text is its name, and its first child holds the value with its
        // quotes. Only attributes that have a text value child are written, giving name="v" as it
        // was parsed.
        if (!(ax->type & XML_NODE_ATTRIBUTE) || a->children.GetHead() == nullptr)
            continue;
        const CNode* v = NodeAt(a->children.GetHead());
        if (!(CSCLXMLTree::NodeOf(v)->type & XML_NODE_TEXT))
            continue;
        w.Put(' ');
        w.Put(TextOf(a), ax->length);
        w.Put('=');
        w.Put(TextOf(v), CSCLXMLTree::NodeOf(v)->length);
    }
}

namespace {

// Each node is written from its stored text: text nodes verbatim, and markup between the
// delimiters its type selects, followed by attributes, content and an end tag. Attribute nodes
// produce nothing here because WriteAttributes places them inside their tag.
void WriteNode(STextWriter& w, const CNode* node) {
    const CSCLXMLNode* x = CSCLXMLTree::NodeOf(node);
    const DWORD type = x->type;
    if (type & XML_NODE_TEXT) {
        w.Put(TextOf(node), x->length);
        return;
    }
    if (type & XML_NODE_ATTRIBUTE)
        return;
    const wchar_t* open = L"<";
    const wchar_t* close = L">";
    if (type == XML_NODE_COMMENT) {
        open = L"<!--";
        close = L"-->";
    } else if (type == XML_NODE_CDATA) {
        open = L"<![CDATA[";
        close = L"]]>";
    } else if (type & XML_NODE_PI) {
        open = L"<?";
        close = L"?>";
    } else if (type & XML_NODE_DECLARATION) {
        // A declaration gets only the '<!' opening and keeps '>' as its close.
        open = L"<!";
    }
    w.Put(open);
    w.Put(TextOf(node), x->length);
    // The 0x30 test covers both element kinds, so empty elements also get their attributes
    // written.
    const bool element = (type & 0x30) != 0;
    if (element || (type & XML_NODE_PI))
        WriteAttributes(w, node);
    if (type & XML_NODE_PI) {
        // Data that is no list of pseudo-attributes, as it was written.
        for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next) {
            const CSCLXMLNode* d = CSCLXMLTree::NodeOf(NodeAt(e));
            if (d->type & XML_NODE_TEXT) {
                w.Put(' ');
                w.Put(TextOf(NodeAt(e)), d->length);
            }
        }
        w.Put(close);
        return;
    }
    // The tag of an empty element ends with '/>', and only XML_NODE_ELEMENT gets an end tag after
    // its children.
    if (type == XML_NODE_EMPTY_ELEMENT)
        w.Put('/');
    w.Put(close);
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next)
        WriteNode(w, NodeAt(e));
    if (type == XML_NODE_ELEMENT) {
        w.Put(L"</");
        w.Put(TextOf(node), x->length);
        w.Put('>');
    }
}

// The first pass of write has no target and only counts characters; the second pass writes into a
// buffer of exactly that count. Both passes must give the same output, so the tree must not change
// between them. capacity keeps the second pass inside the buffer.
template <typename Fn>
void WriteTwice(CStringW& out, Fn write) {
    STextWriter measure;
    write(measure);
    // When there is nothing to write, the string is emptied and no buffer is allocated.
    if (measure.position == 0) {
        out.Clear();
        return;
    }
    STextWriter w;
    w.capacity = measure.position;
    w.target = out.AllocBuffer(measure.position);
    write(w);
    out.UpdateLength(measure.position);
}

}  // namespace

}  // namespace xmltext

using namespace xmltext;

// With a null node, every top-level node is written in order, which yields the whole document.
// Otherwise only that node and its subtree are written.
void CSCLXMLTree::NodeToString(CStringW& out, CNode* node) {
    WriteTwice(out, [&](STextWriter& w) {
        if (node != nullptr) {
            WriteNode(w, node);
            return;
        }
        for (SNode* e = roots.GetHead(); e != nullptr; e = e->next)
            WriteNode(w, NodeAt(e));
    });
}

void CSCLXMLTree::SerializeNodes(CStringW& out) {
    NodeToString(out, nullptr);
}
