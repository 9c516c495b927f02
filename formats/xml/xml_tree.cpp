// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_tree.h"

#include <cstring>
#include <new>

#include "foundation/codecs.h"
#include "platform/codepage.h"

using CNode = CBaseTree::CNode;
using SNode = CBaseList::SNode;

namespace {

// A null entry, such as the end of a list, gives a null node, so loops can pass next or prev here
// directly.
CNode* NodeAt(SNode* entry) {
    return entry != nullptr ? CList<CNode*>::ElementOf(entry) : nullptr;
}

// Lengths are compared first, then each character through WideToUpper. For example, id and ID are
// equal, while Id and Ids are not.
bool NameEqualsNoCase(const wchar_t* a, int an, const wchar_t* b, int bn) {
    if (an != bn)
        return false;
    for (int i = 0; i < an; ++i) {
        if (WideToUpper(a[i]) != WideToUpper(b[i]))
            return false;
    }
    return true;
}

// A null pointer counts as 0 characters.
int Length(const wchar_t* text) {
    int n = 0;
    if (text != nullptr)
        while (text[n] != 0)
            ++n;
    return n;
}

const wchar_t* TextOf(const CNode* node) {
    const wchar_t* text = CSCLXMLTree::NodeOf(node)->text;
    return text != nullptr ? text : L"";
}

int LengthOfNode(const CNode* node) {
    return CSCLXMLTree::NodeOf(node)->length;
}

// An attribute value as written: the leading and trailing runs of its quote removed, unescaped.
void AttributeValue(const CNode* attribute, CStringW& out) {
    out.Clear();
    // An attribute without a value child gives an empty value.
    SNode* first = attribute->children.GetHead();
    if (first == nullptr)
        return;
    const CNode* value = NodeAt(first);
    const wchar_t* text = TextOf(value);
    const int n = LengthOfNode(value);
    CStringW trimmed;
    // Only a value that starts with a quote is trimmed, using that quote character. A stored value
    // of a&amp;b in double quotes becomes a&amp;b, and unescaping then turns it into a&b.
    if (n > 0 && (text[0] == '"' || text[0] == '\''))
        TrimChar(text, n, text[0], trimmed);
    else
        trimmed.Assign(text, n);
    UnescapeString(trimmed, out);
}

bool IsSpace(wchar_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

// ---- CBaseTree ----

__POSITION* CBaseTree::CNodeList::InsertAfter(__POSITION* after, CNode* node) {
    // A null position, or one with no entry, appends to the end of the list. Any other position
    // must belong to this list, because the new entry is linked directly beside it.
    if (after == nullptr || NodeAt(after) == nullptr)
        return Append(node);
    SNode* previous = NodeAt(after);
    SNode* entry = new (std::nothrow) SNode{previous->next, previous, 0};
    // If allocation fails, null is returned and the list is unchanged; InsertNode then discards
    // the node.
    if (entry == nullptr)
        return nullptr;
    entry->element = static_cast<__int64>(reinterpret_cast<intptr_t>(node));
    // Inserting after the tail makes the new entry the tail.
    if (previous->next != nullptr)
        previous->next->prev = entry;
    else
        m_pTail = entry;
    previous->next = entry;
    ++m_nCount;
    return PositionOf(entry);
}

// Each child is unlinked before it is deleted, and it deletes its own subtree the same way, so
// recursion depth follows the depth of the tree.
CBaseTree::CNode::~CNode() {
    while (SNode* head = children.GetHead()) {
        CNode* child = NodeAt(head);
        children.Remove(CBaseList::PositionOf(head));
        delete child;
    }
    // A node whose tree is null neither frees its payload nor changes the count.
    if (tree != nullptr) {
        tree->DestroyElement(data);
        --tree->count;
    }
}

// DeleteNode unlinks the head before freeing it, so every pass shortens the list and the loop
// ends.
CBaseTree::~CBaseTree() {
    while (SNode* head = roots.GetHead())
        DeleteNode(NodeAt(head));
}

void CBaseTree::DestroyElement(__int64) {}

// after must be a node in the list chosen for parent, because its position is linked into
// directly. A null after appends instead.
CNode* CBaseTree::InsertNode(CNode* after, __int64 data, CNode* parent) {
    CNode* node = new (std::nothrow) CNode(data, parent, this);
    if (node == nullptr)
        return nullptr;
    ++count;
    CNodeList& list = parent != nullptr ? parent->children : roots;
    node->position = after != nullptr ? list.InsertAfter(after->position, node) : list.Append(node);
    if (node->position == nullptr) {
        node->tree = nullptr;  // the payload stays with the caller
        // The destructor skips the count once tree is cleared, so the earlier increment is undone
        // here.
        --count;
        delete node;
        return nullptr;
    }
    return node;
}

// The entry leaves its list before the node and its subtree are destroyed, so no list is left
// pointing at freed memory. A null node is ignored.
void CBaseTree::DeleteNode(CNode* node) {
    if (node == nullptr)
        return;
    ListOf(node).Remove(node->position);
    delete node;
}

// ---- CSCLXMLNode ----

void CSCLXMLNode::SetText(int count, const wchar_t* value) {
    // The old text is freed first, and a count of -1 measures value up to its NUL. A null value or
    // a count of 0 leaves text null and length 0, which TextOf and the writer rely on. The copy
    // gets a trailing NUL that length does not count.
    delete[] text;
    text = nullptr;
    length = 0;
    if (count < 0)
        count = Length(value);
    if (count == 0 || value == nullptr)
        return;
    text = new wchar_t[static_cast<size_t>(count) + 1];
    std::memcpy(text, value, sizeof(wchar_t) * static_cast<size_t>(count));
    text[count] = 0;
    length = count;
}

// ---- CSCLXMLTree: building ----

CSCLXMLTree::~CSCLXMLTree() = default;

// The walk stays within the node's own list, covering attributes and content alike. At the last
// node it gives null because NodeAt maps a null next to null.
CNode* CSCLXMLTree::Next(const CNode* n) {
    SNode* entry = CBaseList::NodeAt(n->position);
    return entry != nullptr ? NodeAt(entry->next) : nullptr;
}

CNode* CSCLXMLTree::Prev(const CNode* n) {
    SNode* entry = CBaseList::NodeAt(n->position);
    return entry != nullptr ? NodeAt(entry->prev) : nullptr;
}

// Once InsertNode succeeds, the tree owns the payload. If insertion fails, InsertNode leaves the
// payload with the caller, so it is deleted here.
CNode* CSCLXMLTree::AddNode(CNode* parent, CNode* after, DWORD type, const wchar_t* text,
                            int count) {
    CSCLXMLNode* payload = new (std::nothrow) CSCLXMLNode(type);
    if (payload == nullptr)
        return nullptr;
    payload->SetText(count, text);
    CNode* node =
        InsertNode(after, static_cast<__int64>(reinterpret_cast<intptr_t>(payload)), parent);
    if (node == nullptr)
        delete payload;
    return node;
}

// Clearing both flags means TooDeep and Faithful describe only the next parse.
void CSCLXMLTree::RemoveAll() {
    while (SNode* head = roots.GetHead())
        DeleteNode(NodeAt(head));
    m_bTooDeep = false;
    m_bUnfaithful = false;
}

// Bit 2 replaces node itself at its place. Bit 1 replaces node's content but keeps its attributes,
// and bit 2 takes precedence when both are set. With a null node, either bit clears the whole tree
// first. In every other case the parsed nodes are appended under node, or at the top level.
void CSCLXMLTree::InsertXML(CNode* node, const wchar_t* text, int count, int flags) {
    if (count < 0)
        count = Length(text);
    if (node != nullptr && (flags & 2) != 0) {
        CNode* parent = node->parent;
        // The parent and previous sibling are read before DeleteNode, because the node and its
        // position are gone afterwards.
        CNode* previous = Prev(node);
        DeleteNode(node);
        // Without a previous sibling the parsed nodes go to the end of the parent's children.
        Parse(parent, previous, text, 0, count);
        return;
    }
    if (node != nullptr && (flags & 1) != 0) {
        // An empty element becomes an element so that the new content is written between a start
        // tag and an end tag.
        if (NodeOf(node)->type == XML_NODE_EMPTY_ELEMENT)
            NodeOf(node)->type = XML_NODE_ELEMENT;
        for (CNode* child = NodeAt(node->children.GetHead()); child != nullptr;) {
            // Next is read before the child is deleted, since its list entry goes with it.
            CNode* next = Next(child);
            if (!IsAttribute(child))
                DeleteNode(child);
            child = next;
        }
        Parse(node, nullptr, text, 0, count);
        return;
    }
    if (node == nullptr && (flags & 3) != 0)
        RemoveAll();
    Parse(node, nullptr, text, 0, count);
}

// An element named NodeTemp is appended at the end of parent's children, or at the top level when
// parent is null. Its text goes through SetText, so it is stored escaped.
CNode* CSCLXMLTree::AddTempElement(CNode* parent, const wchar_t* text) {
    CNode* node = AddNode(parent, nullptr, XML_NODE_ELEMENT, L"NodeTemp", -1);
    if (node != nullptr && text != nullptr)
        SetText(node, text);
    return node;
}

// ---- navigation ----

CNode* CSCLXMLTree::GetRootElement() const {
    // This finds the first top-level element, skipping PIs, comments and text before it. It
    // answers null when the tree has no element.
    for (SNode* e = roots.GetHead(); e != nullptr; e = e->next)
        if (IsElement(NodeAt(e)))
            return NodeAt(e);
    return nullptr;
}

CNode* CSCLXMLTree::GetFirstChildElement(CNode* node) const {
    // A null node answers the root element.
    if (node == nullptr)
        return GetRootElement();
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next)
        if (IsElement(NodeAt(e)))
            return NodeAt(e);
    return nullptr;
}

CNode* CSCLXMLTree::GetNextSiblingElement(CNode* node) {
    // Only following siblings are searched, never earlier ones.
    for (CNode* n = Next(node); n != nullptr; n = Next(n))
        if (IsElement(n))
            return n;
    return nullptr;
}

int CSCLXMLTree::HasElementChildren(CNode* node) {
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next)
        if (IsElement(NodeAt(e)))
            return 1;
    return 0;
}

// ---- text and attributes ----

int CSCLXMLTree::GetText(CNode* node, CStringW& out) {
    // Only direct text children are joined, not the text of descendants, and the joined text is
    // unescaped once. For example, the children 1 &lt; and " 2" separated by a comment give 1 < 2.
    // The method answers 0 with an empty out when node is null or has no text child.
    out.Clear();
    if (node == nullptr)
        return 0;
    CStringW joined;
    bool any = false;
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next) {
        CNode* child = NodeAt(e);
        if (IsText(child)) {
            joined.Append(TextOf(child), LengthOfNode(child));
            any = true;
        }
    }
    if (!any)
        return 0;
    UnescapeString(joined, out);
    return 1;
}

void CSCLXMLTree::SetText(CNode* node, const wchar_t* text) {
    // The text is escaped before it is stored, because character data in the tree keeps its
    // references. Only the first text child is replaced and any later text children keep their
    // text. If there is no text child, a new one is appended after the existing children.
    if (node == nullptr)
        return;
    CStringW escaped;
    EscapeString(CStringW(text), escaped);
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next) {
        CNode* child = NodeAt(e);
        if (IsText(child)) {
            NodeOf(child)->SetText(escaped.GetLength(), escaped.GetString());
            return;
        }
    }
    AddNode(node, nullptr, XML_NODE_TEXT, escaped.GetString(), escaped.GetLength());
}

// The first attribute whose name WildcardMatch accepts for the pattern Id decides the answer. Its
// value must be at least two characters long with the same quote at both ends; otherwise the
// method answers false without checking later attributes. A stored value of ab&amp;c in quotes
// gives raw ab&amp;c, still escaped.
bool CSCLXMLTree::GetIdAttributeText(CNode* node, CStringW& raw) {
    raw.Clear();
    if (node == nullptr)
        return false;
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next) {
        CNode* child = NodeAt(e);
        if (!IsAttribute(child) || child->children.GetHead() == nullptr)
            continue;
        if (WildcardMatch(L"Id", 2, TextOf(child), LengthOfNode(child), FALSE)) {
            const CNode* value = NodeAt(child->children.GetHead());
            const wchar_t* text = TextOf(value);
            const int n = LengthOfNode(value);
            if (n < 2 || (text[0] != '"' && text[0] != '\'') || text[n - 1] != text[0])
                return false;
            raw.Assign(text + 1, n - 2);
            return true;
        }
    }
    return false;
}

// The attribute is chosen the same way as in GetIdAttributeText, but the value is returned
// unescaped. A value without quotes is also accepted here, because AttributeValue trims only when
// a quote is present.
int CSCLXMLTree::GetIdAttribute(CNode* node, CStringW& out) {
    out.Clear();
    if (node == nullptr)
        return 0;
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next) {
        CNode* child = NodeAt(e);
        if (!IsAttribute(child) || child->children.GetHead() == nullptr)
            continue;
        if (WildcardMatch(L"Id", 2, TextOf(child), LengthOfNode(child), FALSE)) {
            AttributeValue(child, out);
            return 1;
        }
    }
    return 0;
}

// Consider children text, a and b, where a and b are attributes. Called on text, it gives an empty
// name and value and answers a. Called on a, it gives a's name and value and answers b. Called on
// b, it answers null.
CNode* CSCLXMLTree::GetAttribute(CNode* node, CStringW& name, CStringW& value) {
    name.Clear();
    value.Clear();
    if (node == nullptr)
        return nullptr;
    if (IsAttribute(node)) {
        name.Assign(TextOf(node), LengthOfNode(node));
        AttributeValue(node, value);
    }
    for (CNode* n = Next(node); n != nullptr; n = Next(n)) {
        if (IsAttribute(n))
            return n;
    }
    return nullptr;
}

// Names compare case-insensitively, so setting id updates an existing Id. The value is escaped and
// wrapped in double quotes; for example x is stored with its quotes. This replaces the text of an
// existing value child, and a null element or name does nothing.
void CSCLXMLTree::SetAttribute(CNode* element, const wchar_t* name, int nameLength,
                               const wchar_t* value) {
    if (element == nullptr || name == nullptr)
        return;
    if (nameLength < 0)
        nameLength = Length(name);
    CNode* attribute = nullptr;
    for (SNode* e = element->children.GetHead(); e != nullptr; e = e->next) {
        CNode* child = NodeAt(e);
        if (IsAttribute(child) &&
            NameEqualsNoCase(TextOf(child), LengthOfNode(child), name, nameLength)) {
            attribute = child;
            break;
        }
    }
    if (attribute == nullptr) {
        // After the last attribute, so attributes stay ahead of the content.
        attribute = AddNode(element, nullptr, XML_NODE_ATTRIBUTE, name, nameLength);
        // If the attribute cannot be added, the element is left unchanged.
        if (attribute == nullptr)
            return;
    }
    CStringW escaped;
    EscapeString(CStringW(value), escaped);
    const CStringW quoted(L"\"%s\"", escaped.GetString());
    if (SNode* first = attribute->children.GetHead())
        NodeOf(NodeAt(first))->SetText(quoted.GetLength(), quoted.GetString());
    else
        AddNode(attribute, nullptr, XML_NODE_TEXT, quoted.GetString(), quoted.GetLength());
}

// ---- path search ----

namespace {

// name and key point into the path string and are not copied, so the path must outlive the step.
// value is copied because it is cut from inside the quotes.
struct SPathStep {
    const wchar_t* name = nullptr;
    int nameLength = 0;
    bool hasPredicate = false;
    bool position = false;
    int index = 0;
    bool attribute = false;
    const wchar_t* key = nullptr;
    int keyLength = 0;
    bool hasValue = false;
    CStringW value;
};

// Reads one step at p; answers where the rest of the path starts (after the '/'), or NULL at
// the end of the path.
const wchar_t* ReadStep(const wchar_t* p, SPathStep& step) {
    // For example, item [@Id = 'a']/x gives name item with length 4 (trailing spaces trimmed),
    // attribute set, key Id and value a, and answers a pointer to x. item[2] gives position 2 and
    // answers null.
    step.name = p;
    while (*p != 0 && *p != '[' && *p != '/')
        ++p;
    int n = static_cast<int>(p - step.name);
    while (n > 0 && IsSpace(step.name[n - 1]))
        --n;
    step.nameLength = n;
    if (*p == '[') {
        ++p;
        step.hasPredicate = true;
        while (IsSpace(*p))
            ++p;
        // A leading digit makes the predicate positional. Otherwise the text is a key: '@' marks
        // an attribute, and the key '.' means the element's own text.
        if (*p >= '0' && *p <= '9') {
            step.position = true;
            while (*p >= '0' && *p <= '9')
                step.index = step.index * 10 + (*p++ - '0');
        } else {
            if (*p == '@') {
                step.attribute = true;
                ++p;
            }
            while (IsSpace(*p))
                ++p;
            step.key = p;
            while (*p != 0 && *p != '=' && *p != ']' && !IsSpace(*p))
                ++p;
            step.keyLength = static_cast<int>(p - step.key);
            while (IsSpace(*p))
                ++p;
            if (*p == '=') {
                ++p;
                while (IsSpace(*p))
                    ++p;
                step.hasValue = true;
                if (*p == '\'' || *p == '"') {
                    const wchar_t quote = *p++;
                    const wchar_t* v = p;
                    while (*p != 0 && *p != quote)
                        ++p;
                    step.value.Assign(v, static_cast<int>(p - v));
                    if (*p == quote)
                        ++p;
                } else {
                    // An unquoted value runs up to ']', so any spaces before the ']' are kept.
                    const wchar_t* v = p;
                    while (*p != 0 && *p != ']')
                        ++p;
                    step.value.Assign(v, static_cast<int>(p - v));
                }
            }
        }
        // Everything left up to ']', and then up to the next '/', is skipped, so a second
        // predicate has no effect.
        while (*p != 0 && *p != ']')
            ++p;
        if (*p == ']')
            ++p;
        while (*p != 0 && *p != '/')
            ++p;
    }
    if (*p == '/')
        return p + 1;
    return nullptr;
}

// The comparison is exact and case-sensitive, and two empty strings are equal.
bool TextEquals(const CStringW& a, const CStringW& b) {
    return a.GetLength() == b.GetLength() &&
           std::memcmp(a.GetString(), b.GetString(), sizeof(wchar_t) * a.GetLength()) == 0;
}

}  // namespace

CNode* CSCLXMLTree::FindPath(CNode* context, const wchar_t* path, CList<CNode*>* list) {
    // A null path finds nothing, and a leading '/' restarts the search at the top-level nodes
    // whatever the context is.
    if (path == nullptr)
        return nullptr;
    if (*path == '/') {
        context = nullptr;
        ++path;
    }
    return FindPathAt(context, path, list);
}

CNode* CSCLXMLTree::FindPathAt(CNode* context, const wchar_t* path, CList<CNode*>* list) {
    while (IsSpace(*path))
        ++path;
    // "..": the parent.
    if (path[0] == '.' && path[1] == '.' && (path[2] == 0 || path[2] == '/' || IsSpace(path[2]))) {
        // A top-level node has a null parent, so '..' from it, or from no context, finds nothing.
        if (context == nullptr)
            return nullptr;
        // Anything after '..' up to the next '/' is ignored.
        const wchar_t* rest = path + 2;
        while (*rest != 0 && *rest != '/')
            ++rest;
        if (*rest == 0) {
            // Above a top-level node there is nothing to match.
            if (list != nullptr && context->parent != nullptr)
                list->Append(context->parent);
            return context->parent;
        }
        return FindPathAt(context->parent, rest + 1, list);
    }
    SPathStep step;
    const wchar_t* rest = ReadStep(path, step);
    CNodeList& candidates = context != nullptr ? context->children : roots;
    // counter numbers, from 1, only the elements whose name matches the step. So a[2] picks the
    // second a even with other elements between them, and a[0] never matches.
    int counter = 0;
    CNode* first = nullptr;
    for (SNode* e = candidates.GetHead(); e != nullptr; e = e->next) {
        CNode* candidate = NodeAt(e);
        if (!IsElement(candidate))
            continue;
        if (!WildcardMatch(step.name, step.nameLength, TextOf(candidate), LengthOfNode(candidate),
                           FALSE)) {
            continue;
        }
        ++counter;
        bool matches = true;
        if (step.hasPredicate) {
            if (step.position) {
                matches = step.index == counter;
            } else if (step.keyLength == 1 && step.key[0] == '.' && step.hasValue) {
                // The [.='x'] form compares the candidate's own unescaped text exactly against x.
                CStringW text;
                GetText(candidate, text);
                matches = TextEquals(text, step.value);
            } else {
                // Otherwise a child element, or an attribute when '@' is given, must have a name
                // matching the key. When a value is also given, an attribute's stored value has
                // its first and last characters dropped and is unescaped; for an element, its text
                // is compared.
                matches = false;
                for (SNode* c = candidate->children.GetHead(); c != nullptr && !matches;
                     c = c->next) {
                    CNode* child = NodeAt(c);
                    if (step.attribute ? !IsAttribute(child) : !IsElement(child))
                        continue;
                    if (!WildcardMatch(step.key, step.keyLength, TextOf(child), LengthOfNode(child),
                                       FALSE)) {
                        continue;
                    }
                    if (!step.hasValue) {
                        matches = true;
                    } else if (step.attribute) {
                        CStringW raw;
                        if (SNode* v = child->children.GetHead())
                            raw.Assign(TextOf(NodeAt(v)), LengthOfNode(NodeAt(v)));
                        // A stored value shorter than two characters is compared as it is.
                        if (raw.GetLength() >= 2)
                            raw = raw.Substring(1, raw.GetLength() - 2);
                        CStringW value;
                        UnescapeString(raw, value);
                        matches = TextEquals(value, step.value);
                    } else {
                        CStringW text;
                        GetText(child, text);
                        matches = TextEquals(text, step.value);
                    }
                }
            }
        }
        if (!matches)
            continue;
        CNode* found = candidate;
        // When steps remain, the search continues below the candidate; a path ending in '/' stops
        // at the candidate itself.
        if (rest != nullptr && *rest != 0) {
            found = FindPathAt(candidate, rest, list);
        } else if (list != nullptr) {
            list->Append(candidate);
        }
        // Without a list, the first match ends the search. With a list, every candidate is tried
        // and each final match is appended, while the first match is still the one answered.
        if (found != nullptr && first == nullptr)
            first = found;
        if (first != nullptr && list == nullptr)
            return first;
    }
    return first;
}

// The path is tried relative to node, then relative to each element below it, depth first in
// document order; the first match is answered.
CNode* CSCLXMLTree::FindPathRecursive(CNode* node, const wchar_t* path, CList<CNode*>* list) {
    CNode* first = nullptr;
    FindRecursive(node, path, list, &first, 0);
    return first;
}

void CSCLXMLTree::FindRecursive(CNode* node, const wchar_t* path, CList<CNode*>* list,
                                CNode** first, int depth) {
    // Recursion stops past this depth, so even a tree built through AddNode, which the parser's
    // bound does not cover, keeps a fixed stack depth.
    if (depth > kMaxXmlDepth + 4)
        return;
    // A path starting with '/' searches from the top level at every visited element, so with a
    // list the same matches are appended once per visit.
    CNode* found = FindPath(node, path, list);
    if (found != nullptr && *first == nullptr)
        *first = found;
    if (*first != nullptr && list == nullptr)
        return;
    CNodeList& children = node != nullptr ? node->children : roots;
    for (SNode* e = children.GetHead(); e != nullptr; e = e->next) {
        CNode* child = NodeAt(e);
        if (!IsElement(child))
            continue;
        FindRecursive(child, path, list, first, depth + 1);
        if (*first != nullptr && list == nullptr)
            return;
    }
}
