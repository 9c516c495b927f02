// SPDX-License-Identifier: GPL-3.0-or-later
// The light XML tree of the signing core. Every node keeps the text it had in the markup
// (names as written, character data with its references still escaped, attribute values with
// their quotes), so a document can be parsed, changed in a few places and written back without
// disturbing the rest.
#pragma once

#include "foundation/hash_map.h"
#include "foundation/lists.h"
#include "foundation/strings.h"
#include "platform/win_types.h"

// Node type codes.
enum : DWORD {
    XML_NODE_COMMENT = 0x01,
    XML_NODE_CDATA = 0x02,
    XML_NODE_EMPTY_ELEMENT = 0x10,
    XML_NODE_ELEMENT = 0x20,
    XML_NODE_ATTRIBUTE = 0x40,
    XML_NODE_TEXT = 0x80,
    XML_NODE_PI = 0xf00,
    XML_NODE_DECLARATION = 0xf000,
};

// Elements nest at most this deep; the parser stops at the bound and marks the tree, so every
// walk over a tree (writing, destroying, collecting) stays within a fixed stack depth.
constexpr int kMaxXmlDepth = 1000;
// Attributes of one element, namespace declarations included: past it a document is refused
// (a parser checks each attribute against the others of its element).
constexpr int kMaxXmlAttributes = 256;

class CBaseTree {
public:
    class CNode;
    // A children list that can also insert after a given entry. Removing an entry leaves its
    // node alive: the list destroys no elements.
    class CNodeList : public CList<CNode*> {
    public:
        __POSITION* InsertAfter(__POSITION* after, CNode* node);
    };

    class CNode {
    public:
        CNode(__int64 data, CNode* parent, CBaseTree* tree)
            : data(data), parent(parent), tree(tree) {}
        virtual ~CNode();
        CNode(const CNode&) = delete;
        CNode& operator=(const CNode&) = delete;

        __int64 data;
        CNode* parent;
        __POSITION* position = nullptr;
        CBaseTree* tree;
        CNodeList children;
    };

    CBaseTree() = default;
    CBaseTree(const CBaseTree&) = delete;
    CBaseTree& operator=(const CBaseTree&) = delete;
    virtual ~CBaseTree();
    virtual void DestroyElement(__int64 data);

    // A new node under parent (top level for NULL), directly after `after` or at the end.
    CNode* InsertNode(CNode* after, __int64 data, CNode* parent);
    // The list that holds the node: its parent's children or the top level.
    CNodeList& ListOf(CNode* node) { return node->parent ? node->parent->children : roots; }
    // Unlinks the node from its list and deletes it with its subtree.
    void DeleteNode(CNode* node);

    int count = 0;
    CNodeList roots;
};

class CSCLXMLNode {
public:
    CSCLXMLNode(DWORD type = 0) : type(type) {}
    virtual ~CSCLXMLNode() { delete[] text; }
    CSCLXMLNode(const CSCLXMLNode&) = delete;
    CSCLXMLNode& operator=(const CSCLXMLNode&) = delete;

    // count -1: up to the NUL; 0 gives no text.
    void SetText(int count, const wchar_t* value);

    DWORD type;
    int length = 0;
    wchar_t* text = nullptr;
};

template <typename T>
class CSCLTree : public CBaseTree {
public:
    void DestroyElement(__int64) override {}
};

template <typename T>
class CSCLTreePtr : public CSCLTree<T> {
public:
    // The payloads go while this class's data destruction is still in force.
    ~CSCLTreePtr() override {
        while (this->roots.GetHead() != nullptr)
            this->DeleteNode(CList<CBaseTree::CNode*>::ElementOf(this->roots.GetHead()));
    }
    void DestroyElement(__int64 data) override {
        delete reinterpret_cast<T>(static_cast<intptr_t>(data));
    }
};

using CSCLXMLNodeMap = CHashMap<CStringW, CStringW>;

class CSCLXMLTree : public CSCLTreePtr<CSCLXMLNode*> {
public:
    using CNode = CBaseTree::CNode;

    CSCLXMLTree() = default;
    ~CSCLXMLTree() override;

    static CSCLXMLNode* NodeOf(const CNode* node) {
        return reinterpret_cast<CSCLXMLNode*>(static_cast<intptr_t>(node->data));
    }
    static bool IsElement(const CNode* n) { return (NodeOf(n)->type & 0x30) != 0; }
    static bool IsText(const CNode* n) { return (NodeOf(n)->type & 0x80) != 0; }
    static bool IsAttribute(const CNode* n) { return (NodeOf(n)->type & 0x40) != 0; }
    static bool IsPI(const CNode* n) { return (NodeOf(n)->type & 0xf00) != 0; }
    static CNode* Next(const CNode* n);
    static CNode* Prev(const CNode* n);

    // Tree building.
    CNode* AddNode(CNode* parent, CNode* after, DWORD type, const wchar_t* text, int count);
    void RemoveAll();
    void InsertXML(CNode* node, const wchar_t* text, int count, int flags);
    CNode* AddTempElement(CNode* parent, const wchar_t* text);

    // Navigation.
    CNode* GetRootElement() const;
    CNode* GetFirstChildElement(CNode* node) const;
    static CNode* GetNextSiblingElement(CNode* node);
    static int HasElementChildren(CNode* node);

    // Text and attributes.
    int GetText(CNode* node, CStringW& out);
    void SetText(CNode* node, const wchar_t* text);
    int GetIdAttribute(CNode* node, CStringW& out);
    // The value of the attribute GetIdAttribute finds, as written without its quotes.
    bool GetIdAttributeText(CNode* node, CStringW& raw);
    // Name and value of node when it is an attribute (else both empty); answers the next
    // attribute among its following siblings, or NULL, so repeated calls walk the attributes.
    CNode* GetAttribute(CNode* node, CStringW& name, CStringW& value);
    void SetAttribute(CNode* element, const wchar_t* name, int nameLength, const wchar_t* value);

    // Path search.
    CNode* FindPath(CNode* context, const wchar_t* path, CList<CNode*>* list);
    CNode* FindPathRecursive(CNode* node, const wchar_t* path, CList<CNode*>* list);

    // Text: parse between start and end (indices into text), write back.
    int Parse(CNode* parent, CNode* after, const wchar_t* text, int start, int end);
    void NodeToString(CStringW& out, CNode* node);
    void SerializeNodes(CStringW& out);

    // Namespaces in scope at the element and below it.
    void CollectNamespaces(CNode* element, CSCLXMLNodeMap& map);

    // True when a parse met elements nested deeper than kMaxXmlDepth and stopped there.
    bool TooDeep() const { return m_bTooDeep; }
    // False when the tree does not hold the parsed text as it was: a construct left open, text
    // that became no node, an end tag that closes no element of its name, an element with more
    // than kMaxXmlAttributes attributes, or a depth past the bound. Writing such a tree gives
    // another document, so nothing may be signed from it.
    bool Faithful() const { return !m_bUnfaithful && !m_bTooDeep; }

    DWORD flags = 0;

private:
    // nested: started by a start tag, whose end tag closes it (closed tells whether it did).
    int ParseLevel(CNode* parent, CNode* after, const wchar_t* text, int start, int end, int depth,
                   bool nested, bool* closed);
    CNode* FindPathAt(CNode* context, const wchar_t* path, CList<CNode*>* list);
    void FindRecursive(CNode* node, const wchar_t* path, CList<CNode*>* list, CNode** first,
                       int depth);
    bool m_bTooDeep = false;
    bool m_bUnfaithful = false;
};

// The tree type the XML-Schema-instance normalisation builds.
class CSCLXMLTreeEx : public CSCLXMLTree {};

// A name with its value (or a namespace prefix with its namespace name).
struct SAttribute {
    CStringW name;
    CStringW value;
};

int ParseAttributes(CSCLXMLTree* tree, CBaseTree::CNode* node, const wchar_t* text, int length);

// Escaping and unescaping; a NULL destination only counts.
int EscapeXMLText(const wchar_t* source, wchar_t* destination, int count);
int UnescapeXMLText(const wchar_t* source, wchar_t* destination, int count);
void EscapeString(const CStringW& source, CStringW& out);
void UnescapeString(const CStringW& source, CStringW& out);
// An attribute value as written (without its quotes), as an XML parser reports it: literal
// tabs and line ends as spaces, references replaced. False when a reference is none of the five
// escapes nor a character reference (an entity of a document type, which the tree cannot read).
bool ReadAttributeValue(const wchar_t* raw, int count, CStringW& out);
// The same value as text for a double-quoted attribute: what was written plainly stays as it
// was, references give their characters except those that must stay references (& < " tab,
// line feed, carriage return). False as for ReadAttributeValue.
bool AttributeTextForTemplate(const wchar_t* raw, int count, CStringW& out);
// A plain text (a page's, not markup) as the value of a double-quoted attribute of a template:
// the characters that must stay references there written as AttributeTextForTemplate writes
// them, so that a parser reads the text back as given.
CStringW TemplateAttributeText(const CStringW& text);

// Byte forms: 0 UTF-16LE, 1 UTF-16BE, 2 UTF-8 with mark, 3 UTF-8, 4 windows-1251.
int DecodeXMLBytes(DWORD count, const BYTE* bytes, CStringW& out);
// The byte form DecodeXMLBytes reads the bytes in: the mark, else the declared encoding.
int XMLBytesForm(DWORD count, const BYTE* bytes);
// New buffer (delete[]) or NULL for an empty result.
BYTE* EncodeXMLBytes(DWORD* count, const CStringW& text, int code);
// Added to the code of markup given as ordinary text (not as UTF-8 bytes read through the ANSI
// code page): the answer goes back the same way.
constexpr int kXmlMarkupAsText = 0x20000;
// Markup (first non-space '<') or Base64 of the document's bytes (code + 0x10000).
int DecodeXMLInput(int count, CStringW& out, const wchar_t* text);
