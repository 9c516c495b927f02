// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_c14n.h"

#include <libxml/c14n.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "formats/xml/xml_c14n_stream.h"
#include "formats/xml/xml_libxml.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/codecs.h"
#include "platform/codepage.h"

using CNode = CBaseTree::CNode;
using SNode = CBaseList::SNode;

// The XML Schema instance namespace name. NormalizeXml collects the prefixes declared for it
// (letter case ignored) and removes their attributes named in kXsiAttributeNames.
const wchar_t kXsiNamespace[] = L"http://www.w3.org/2001/XMLSchema-instance";

namespace {

// Local names that RemoveXsiAttributes drops when their prefix is bound to kXsiNamespace; they are
// compared with the exact letter case.
const CStringW kXsiAttributeNames[] = {L"schemaLocation", L"noNamespaceSchemaLocation", L"type",
                                       L"nil"};

// The methods: the name (the text after the last '/', before '#'), the form it gives, the
// libxml2 mode that writes it, and whether the document is normalised first. Their order
// decides nothing (see NearestMethodName).
struct SMethod {
    const wchar_t* name;
    DWORD form;
    xmlC14NMode libxmlMode;
    bool normalizeFirst;
};
// Names are matched after the last '/' and without any '#' suffix. The normalising entry keeps
// C14N 1.0 as its libxml2 mode, because CanonicalizeXML writes the normalised text with kC14N10.
constexpr SMethod kMethods[] = {
    {L"REC-xml-c14n-20010315", kC14N10, XML_C14N_1_0, false},
    {L"xml-c14n11", kC14N11, XML_C14N_1_1, false},
    {L"xml-exc-c14n", kC14NExclusive, XML_C14N_EXCLUSIVE_1_0, false},
    {L"urn:xmldsig:normalization:v1.1", kC14NNormalized, XML_C14N_1_0, true},
};

// The method of a mode whatever its comments bit; NULL for none and unknown ones.
const SMethod* MethodOf(DWORD mode) {
    // Clears the comments bit before matching. For example, 0x80000004 becomes 4, the exclusive
    // entry. kC14NNone (0) and kC14NUnsupported (which becomes 0x7FFFFFFF) match no entry and give
    // NULL.
    const DWORD form = mode & ~kC14NWithComments;
    for (const SMethod& m : kMethods)
        if (m.form == form)
            return &m;
    return nullptr;
}

// libxml2's mode for a form: C14N 1.0 for any other.
xmlC14NMode LibxmlModeOf(DWORD mode) {
    const SMethod* method = MethodOf(mode);
    // Modes with no entry (none, unsupported, unknown bits) fall back to XML_C14N_1_0 instead of
    // failing here.
    return method != nullptr ? method->libxmlMode : XML_C14N_1_0;
}

// Compares exactly n characters and does not stop at a terminator, so callers must check first
// that both strings hold at least n characters.
bool EqualNoCase(const wchar_t* a, const wchar_t* b, int n) {
    for (int i = 0; i < n; ++i)
        if (WideToUpper(a[i]) != WideToUpper(b[i]))
            return false;
    return true;
}

// A NULL entry gives NULL, so loops can start from GetHead of an empty child list and end at once.
CNode* NodeAt(SNode* entry) {
    return entry != nullptr ? CList<CNode*>::ElementOf(entry) : nullptr;
}

// The node's own text (for an element or attribute, its name), taken by length because the stored
// text need not be terminated.
std::wstring Text(const CNode* node) {
    const CSCLXMLNode* x = CSCLXMLTree::NodeOf(node);
    return x->text != nullptr ? std::wstring(x->text, x->length) : std::wstring();
}

// "xmlns" or "xmlns:prefix" (xmlns in any letter case): true, with the prefix after the ':'.
bool IsNamespaceDeclaration(const std::wstring& name, std::wstring* prefix) {
    // "XMLNS:a" gives prefix "a", and "xmlns:" gives an empty prefix. A name like "xmlnsx" fails
    // at the ':' check below.
    if (name.size() < 5 || !EqualNoCase(name.c_str(), L"xmlns", 5))
        return false;
    if (name.size() == 5) {
        if (prefix != nullptr)
            prefix->clear();
        return true;
    }
    if (name[5] != ':')
        return false;
    if (prefix != nullptr)
        *prefix = name.substr(6);
    return true;
}

// Walks the element's children through GetAttribute, which returns the next node, so the walk
// advances past non-attribute children too. Each namespace declaration is stored under its full
// attribute name.
void StoreDeclarations(CSCLXMLTree& tree, CNode* element, CSCLXMLNodeMap& map) {
    CStringW name;
    CStringW value;
    for (CNode* a = NodeAt(element->children.GetHead()); a != nullptr;) {
        CNode* next = tree.GetAttribute(a, name, value);
        if (CSCLXMLTree::IsAttribute(a) &&
            IsNamespaceDeclaration(std::wstring(name.GetString(), name.GetLength()), nullptr))
            map.Set(name.GetString(), value);
        a = next;
    }
}

// Every element below the given one adds its declarations, depth first. Beyond kMaxXmlDepth + 4
// levels the walk stops without an error.
void CollectBelow(CSCLXMLTree& tree, CNode* element, CSCLXMLNodeMap& map, int depth) {
    if (depth > kMaxXmlDepth + 4)
        return;
    for (SNode* e = element->children.GetHead(); e != nullptr; e = e->next) {
        CNode* child = NodeAt(e);
        if (!CSCLXMLTree::IsElement(child))
            continue;
        StoreDeclarations(tree, child, map);
        CollectBelow(tree, child, map, depth + 1);
    }
}

// ---- canonical output, as libxml2 writes it (UTF-8) ----

int WriteToString(void* context, const char* buffer, int length) {
    // The context is the std::string given to xmlOutputBufferCreateIO. Returning the full length
    // tells libxml2 that every byte was taken.
    static_cast<std::string*>(context)->append(buffer, static_cast<size_t>(length));
    return length;
}

// The string belongs to the caller, so closing has nothing to release.
int CloseSink(void*) {
    return 0;
}

DWORD CanonicalizeWithLibxml(const CStringW& text, CStringW& out, DWORD mode) {
    // Sized for the worst case. A UTF-16 unit in the BMP takes at most 3 UTF-8 bytes, and a
    // surrogate pair (2 units) takes 4, so 3 bytes per unit plus one always suffices.
    std::vector<BYTE> utf8(3 * static_cast<size_t>(text.GetLength()) + 1);
    const size_t size = EncodeUtf8Proper(text.GetString(), text.GetLength(), utf8.data());
    std::string canonical;
    const DWORD code = CanonicalizeUtf8(utf8.data(), size, mode, canonical);
    // Frees the UTF-8 copy before decoding the result, so that the input copy, the canonical bytes
    // and the wide output are not all held at once.
    std::vector<BYTE>().swap(utf8);
    if (code != 0)
        return code;
    if (!DecodeUtf8Strict(reinterpret_cast<const BYTE*>(canonical.data()),
                          static_cast<DWORD>(canonical.size()), out))
        return kErrC14NFailed;
    return 0;
}

// libxml2 writes what it read; a document it could not write whole, or wrote as anything but
// proper UTF-8, yields no canonical text.
DWORD CheckedCanonical(std::string& out) {
    // Empty output also fails: a canonical document always has at least its root element.
    if (out.empty() || !IsStrictUtf8(reinterpret_cast<const BYTE*>(out.data()), out.size())) {
        std::string().swap(out);
        return kErrC14NFailed;
    }
    return 0;
}

// ---- normalisation ----

void RemoveProcessingInstructions(CSCLXMLTree& tree, CBaseTree::CNodeList& list, int depth) {
    // The next node is taken before DeleteNode, so the walk never reads from a removed node. Only
    // element children are searched, down to the same depth limit as the other walks.
    for (CNode* n = NodeAt(list.GetHead()); n != nullptr;) {
        CNode* next = CSCLXMLTree::Next(n);
        if (CSCLXMLTree::IsPI(n))
            tree.DeleteNode(n);
        else if (CSCLXMLTree::IsElement(n) && depth < kMaxXmlDepth + 4)
            RemoveProcessingInstructions(tree, n->children, depth + 1);
        n = next;
    }
}

void RemoveXsiAttributes(CSCLXMLTree& tree, CNode* first, const std::vector<std::wstring>& prefixes,
                         int depth) {
    // Walks the given element and its following element siblings, recursing into each first child
    // element. With prefixes {"xsi"}, "xsi:type" is removed while "xsi:foo" and "type" stay. An
    // unprefixed name counts as prefix "", so it goes only if the default namespace was the xsi
    // one.
    for (CNode* element = first; element != nullptr;
         element = CSCLXMLTree::GetNextSiblingElement(element)) {
        for (CNode* n = NodeAt(element->children.GetHead()); n != nullptr;) {
            CNode* next = CSCLXMLTree::Next(n);
            if (CSCLXMLTree::IsAttribute(n)) {
                const std::wstring name = Text(n);
                const size_t colon = name.find(':');
                const std::wstring prefix =
                    colon == std::wstring::npos ? L"" : name.substr(0, colon);
                const std::wstring local =
                    colon == std::wstring::npos ? name : name.substr(colon + 1);
                const bool listed =
                    std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end();
                bool xsiName = false;
                for (const CStringW& x : kXsiAttributeNames)
                    xsiName = xsiName || local == std::wstring(x.GetString(), x.GetLength());
                if (listed && xsiName)
                    tree.DeleteNode(n);
            }
            n = next;
        }
        if (depth < kMaxXmlDepth + 4)
            RemoveXsiAttributes(tree, tree.GetFirstChildElement(element), prefixes, depth + 1);
    }
}

// One namespace declaration of an element: its prefix as written ("" for the default), its
// namespace name, and the "nN" prefix given to it.
struct SDeclaration {
    std::wstring prefix;
    std::wstring uri;
    std::wstring newPrefix;
};

// Rewrites a qualified name through the prefix map. With {a -> n1}, "a:x" becomes "n1:x", a prefix
// not in the map is dropped ("b:x" becomes "x"), and names without a colon stay as they are.
std::wstring Renamed(const std::wstring& name, const std::map<std::wstring, std::wstring>& map) {
    const size_t colon = name.find(':');
    if (colon == std::wstring::npos)
        return name;
    const auto found = map.find(name.substr(0, colon));
    const std::wstring local = name.substr(colon + 1);
    return found != map.end() ? found->second + L":" + local : local;
}

bool UriEqualsNoCase(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && EqualNoCase(a.c_str(), b.c_str(), static_cast<int>(a.size()));
}

// The value text of the element's attribute of that name (letter case ignored) becomes the
// given text as written.
void SetRawValue(CNode* element, const std::wstring& name, const CSCLXMLNode* raw) {
    // Only the first attribute whose name matches is changed, through its first child (the value
    // node). The walk stops there even when that attribute has no value node.
    for (SNode* e = element->children.GetHead(); e != nullptr; e = e->next) {
        CNode* a = NodeAt(e);
        const CSCLXMLNode* x = CSCLXMLTree::NodeOf(a);
        if (!CSCLXMLTree::IsAttribute(a) || x->length != static_cast<int>(name.size()) ||
            !EqualNoCase(x->text, name.c_str(), x->length))
            continue;
        if (SNode* v = a->children.GetHead())
            CSCLXMLTree::NodeOf(NodeAt(v))->SetText(raw->length, raw->text);
        return;
    }
}

// Each element's map starts as a copy of its parent's, so renames flow down the tree. The
// element's declarations are removed, and its other attributes are detached and re-added under
// renamed names. The element's own declarations then come back as xmlns:nN attributes, in order of
// namespace name.
void RenamePrefixes(CSCLXMLTree& tree, CNode* first,
                    const std::map<std::wstring, std::wstring>& inherited, int depth) {
    for (CNode* element = first; element != nullptr;
         element = CSCLXMLTree::GetNextSiblingElement(element)) {
        std::map<std::wstring, std::wstring> map = inherited;
        std::vector<SDeclaration> declarations;
        std::vector<std::pair<std::wstring, std::wstring>> aliases;  // alias -> declared prefix
        struct SAttributeText {
            std::wstring name;
            std::wstring value;
            const CNode* raw;  // the value as written, when unescaping it would lose a reference
        };
        std::vector<SAttributeText> attributes;
        std::vector<CNode*> removed;
        CStringW name;
        CStringW value;
        for (CNode* n = NodeAt(element->children.GetHead()); n != nullptr;) {
            CNode* next = CSCLXMLTree::Next(n);
            if (CSCLXMLTree::IsAttribute(n)) {
                tree.GetAttribute(n, name, value);
                const std::wstring attrName(name.GetString(), name.GetLength());
                const std::wstring attrValue(value.GetString(), value.GetLength());
                std::wstring prefix;
                if (IsNamespaceDeclaration(attrName, &prefix)) {
                    // A prefix already declared on this element drops the new declaration. A
                    // namespace name already declared (letter case ignored) makes the new prefix
                    // an alias of the earlier one instead of a second declaration.
                    bool placed = false;
                    for (size_t i = 0; i < declarations.size() && !placed; ++i) {
                        if (declarations[i].prefix == prefix) {
                            placed = true;  // same prefix: the new one is dropped
                        } else if (UriEqualsNoCase(declarations[i].uri, attrValue)) {
                            aliases.emplace_back(prefix, declarations[i].prefix);
                            placed = true;
                        }
                    }
                    if (!placed) {
                        // Kept sorted by exact namespace name: the new one goes before the first
                        // with a greater name. This order is what assigns n1, n2, and so on.
                        auto at =
                            std::find_if(declarations.begin(), declarations.end(),
                                         [&](const SDeclaration& d) { return d.uri > attrValue; });
                        declarations.insert(at, SDeclaration{prefix, attrValue, L""});
                    }
                    tree.DeleteNode(n);
                } else {
                    // Entity references the tree cannot read stay as they were written.
                    const CNode* valueNode = NodeAt(n->children.GetHead());
                    // The value node's text includes its quotes; that is why only the inner
                    // rawLength - 2 characters are read. Values shorter than two characters count
                    // as readable.
                    const wchar_t* raw =
                        valueNode != nullptr ? CSCLXMLTree::NodeOf(valueNode)->text : nullptr;
                    const int rawLength =
                        valueNode != nullptr ? CSCLXMLTree::NodeOf(valueNode)->length : 0;
                    CStringW read;
                    const bool readable =
                        rawLength < 2 || ReadAttributeValue(raw + 1, rawLength - 2, read);
                    attributes.push_back({attrName, attrValue, readable ? nullptr : valueNode});
                    // Detached from the list but not yet deleted: a raw value points into the
                    // node's child. Deleting it here would leave SetRawValue reading freed text.
                    tree.ListOf(n).Remove(n->position);
                    removed.push_back(n);
                }
            }
            n = next;
        }
        // Numbering restarts at 1 on every element. A child's n1 can bind another namespace name
        // than its parent's n1, and the child's map entry then replaces the inherited one.
        unsigned long number = 1;
        for (SDeclaration& d : declarations) {
            d.newPrefix = L"n" + std::to_wstring(number++);
            map[d.prefix] = d.newPrefix;
            // An alias takes the new prefix of the declaration it shares a namespace name with.
            // The loop maps the first such alias and removes it from the list.
            for (auto a = aliases.begin(); a != aliases.end(); ++a) {
                if (a->second == d.prefix) {
                    map[a->first] = d.newPrefix;
                    aliases.erase(a);
                    break;
                }
            }
        }
        // Attributes come back in their original order after the renaming. Values that could not
        // be read are restored as written, so their references survive.
        for (const SAttributeText& a : attributes) {
            const std::wstring renamed = Renamed(a.name, map);
            tree.SetAttribute(element, renamed.c_str(), static_cast<int>(renamed.size()),
                              a.value.c_str());
            if (a.raw != nullptr)
                SetRawValue(element, renamed, CSCLXMLTree::NodeOf(a.raw));
        }
        // Safe to delete only now, after SetRawValue has copied any raw text out of these nodes.
        for (CNode* n : removed)
            delete n;
        // The element's own name uses the map that already holds this element's declarations, so
        // it renames "p:e" even when "p" is declared on the same element.
        const std::wstring elementName = Renamed(Text(element), map);
        CSCLXMLTree::NodeOf(element)->SetText(static_cast<int>(elementName.size()),
                                              elementName.c_str());
        // Declarations go after the other attributes. A default declaration (prefix "") also
        // becomes xmlns:nN, while unprefixed names keep no prefix.
        for (const SDeclaration& d : declarations) {
            const std::wstring declName = L"xmlns:" + d.newPrefix;
            tree.SetAttribute(element, declName.c_str(), static_cast<int>(declName.size()),
                              d.uri.c_str());
        }
        if (depth < kMaxXmlDepth + 4)
            RenamePrefixes(tree, tree.GetFirstChildElement(element), map, depth + 1);
    }
}

// Whitespace-only text is removed only from elements that have element children, so a leaf
// element's text, spaces included, stays.
void RemoveWhitespaceText(CSCLXMLTree& tree, CNode* first, int depth) {
    for (CNode* element = first; element != nullptr;
         element = CSCLXMLTree::GetNextSiblingElement(element)) {
        if (CSCLXMLTree::HasElementChildren(element)) {
            for (CNode* n = NodeAt(element->children.GetHead()); n != nullptr;) {
                CNode* next = CSCLXMLTree::Next(n);
                if (CSCLXMLTree::IsText(n)) {
                    const std::wstring t = Text(n);
                    // std::all_of holds for an empty text, so empty text nodes are removed as
                    // well.
                    if (std::all_of(t.begin(), t.end(), [](wchar_t c) { return WideIsSpace(c); }))
                        tree.DeleteNode(n);
                }
                n = next;
            }
        }
        if (depth < kMaxXmlDepth + 4)
            RemoveWhitespaceText(tree, tree.GetFirstChildElement(element), depth + 1);
    }
}

}  // namespace

// For example, "x/xml-c14n11#withcomments" keeps "xml-c14n11#withcomments". Its 12-character
// suffix matches in any letter case, which sets the comments bit, and "xml-c14n11" gives kC14N11.
// Any other suffix is dropped without setting the bit.
DWORD C14NMethodToMode(const wchar_t* method) {
    if (method == nullptr || *method == 0)
        return kC14NNone;
    std::wstring text(method);
    const size_t slash = text.rfind('/');
    if (slash != std::wstring::npos)
        text = text.substr(slash + 1);
    DWORD comments = 0;
    const size_t hash = text.rfind('#');
    if (hash != std::wstring::npos) {
        const std::wstring suffix = text.substr(hash + 1);
        if (suffix.size() == 12 && EqualNoCase(suffix.c_str(), L"WithComments", 12))
            comments = kC14NWithComments;
        text = text.substr(0, hash);
    }
    // No name at all (the text ends in '/') stands for the first of the standard forms.
    if (text.empty())
        return kC14N10 | comments;
    // Built once, in kMethods order, so the index NearestMethodName returns is also the kMethods
    // index.
    static const std::vector<const wchar_t*> names = [] {
        std::vector<const wchar_t*> list;
        for (const SMethod& m : kMethods)
            list.push_back(m.name);
        return list;
    }();
    // A leading part also selects a method. "xml" begins both "xml-c14n11" (10 characters) and
    // "xml-exc-c14n" (12), and the shorter one wins, so it gives kC14N11.
    const int nearest = NearestMethodName(text, names);
    return nearest >= 0 ? kMethods[nearest].form | comments : kC14NUnsupported;
}

// An entry qualifies when the name is at most as long as the entry and matches its leading
// characters, letter case ignored. Since every qualifying entry is at least as long as the name, a
// full spelling is always the shortest and always wins. An empty name qualifies for every entry.
int NearestMethodName(std::wstring_view name, const std::vector<const wchar_t*>& names) {
    int nearest = -1;
    size_t nearestLength = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const size_t length = std::wcslen(names[i]);
        if (name.size() > length ||
            !EqualNoCase(name.data(), names[i], static_cast<int>(name.size())))
            continue;
        if (nearest < 0 || length < nearestLength ||
            (length == nearestLength && std::wcscmp(names[i], names[nearest]) < 0)) {
            nearest = static_cast<int>(i);
            nearestLength = length;
        }
    }
    return nearest;
}

// kC14NUnsupported is checked first, though MethodOf would give NULL for it anyway.
bool C14NFromDocument(DWORD mode) {
    const SMethod* method = mode != kC14NUnsupported ? MethodOf(mode) : nullptr;
    return method != nullptr && !method->normalizeFirst;
}

// Declarations are stored level by level: the element, then its preceding siblings, then each
// ancestor and its preceding siblings. After that, every element below the given one adds its
// declarations.
void CSCLXMLTree::CollectNamespaces(CNode* element, CSCLXMLNodeMap& map) {
    if (element == nullptr)
        return;
    // In scope: the element, its preceding element siblings, then each ancestor the same way.
    for (CNode* level = element; level != nullptr; level = level->parent) {
        for (CNode* n = level; n != nullptr; n = Prev(n))
            if (IsElement(n))
                StoreDeclarations(*this, n, map);
    }
    CollectBelow(*this, element, map, 0);
}

// The steps run in a fixed order. Processing instructions are removed anywhere, including top
// level. The xsi prefixes are found and their attributes removed. Prefixes are renamed from the
// root with an empty map, whitespace-only text is dropped, and the tree is serialised.
DWORD NormalizeXml(const CStringW& text, CStringW& out) {
    CSCLXMLTreeEx tree;
    tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
    // What the tree could not read would silently be missing from the canonical text.
    if (!tree.Faithful()) {
        out.Clear();
        return kErrC14NFailed;
    }
    RemoveProcessingInstructions(tree, tree.roots, 0);

    CList<CNode*> found;
    // Finds candidate elements that have an attribute valued as the xsi namespace. The loop below
    // keeps only namespace declarations among them, each prefix once.
    const CStringW path(L"*[@*='%s']", kXsiNamespace);
    tree.FindPathRecursive(nullptr, path.GetString(), &found);
    std::vector<std::wstring> prefixes;
    for (SNode* e = found.GetHead(); e != nullptr; e = e->next) {
        CNode* element = NodeAt(e);
        CStringW name;
        CStringW value;
        for (CNode* a = NodeAt(element->children.GetHead()); a != nullptr;) {
            CNode* next = tree.GetAttribute(a, name, value);
            std::wstring prefix;
            const std::wstring uri(value.GetString(), value.GetLength());
            if (CSCLXMLTree::IsAttribute(a) && UriEqualsNoCase(uri, kXsiNamespace) &&
                IsNamespaceDeclaration(std::wstring(name.GetString(), name.GetLength()), &prefix) &&
                std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
                prefixes.push_back(prefix);
            }
            a = next;
        }
    }
    CNode* root = tree.GetRootElement();
    // With no xsi prefix declared, nothing is removed. Unprefixed xsi-named attributes stay too,
    // since "" is listed only when the default namespace is the xsi one.
    if (!prefixes.empty())
        RemoveXsiAttributes(tree, root, prefixes, 0);
    RenamePrefixes(tree, root, {}, 0);
    RemoveWhitespaceText(tree, root, 0);
    tree.SerializeNodes(out);
    return 0;
}

// kC14NNone returns the text unchanged, and kC14NUnsupported fails before any parsing. Every
// failure, including a thrown exception, leaves out empty.
DWORD CanonicalizeXML(const CStringW& text, CStringW& out, DWORD mode, CSCLXMLNodeMap& map) {
    if (mode == kC14NNone) {
        out = text;
        return 0;
    }
    out.Clear();
    if (mode == kC14NUnsupported)
        return kErrC14NMethod;
    try {
        if (const SMethod* method = MethodOf(mode); method != nullptr && method->normalizeFirst) {
            CStringW normalized;
            if (DWORD code = NormalizeXml(text, normalized); code != 0)
                return code;
            // The map is replaced by the declarations of the normalised root and the elements
            // around and below it. The normalised text then goes through plain C14N 1.0, which
            // drops any comments bit.
            map.Clear();
            CSCLXMLTree tree;
            tree.Parse(nullptr, nullptr, normalized.GetString(), 0, normalized.GetLength());
            tree.CollectNamespaces(tree.GetRootElement(), map);
            return CanonicalizeXML(normalized, out, kC14N10, map);
        }
        const DWORD code = CanonicalizeWithLibxml(text, out, mode);
        if (code != 0)
            out.Clear();
        return code;
    } catch (...) {
        out.Clear();
        return kErrC14NFailed;
    }
}

// The size limit exists because libxml2 takes the length as an int. Entity substitution and DTD
// default attributes are on, so references and defaulted attributes appear expanded in the output.
DWORD CanonicalizeUtf8WithTree(const BYTE* utf8, size_t size, DWORD mode, std::string& out) {
    out.clear();
    const bool comments = (mode & kC14NWithComments) != 0;
    const xmlC14NMode libMode = LibxmlModeOf(mode);
    if (size > static_cast<size_t>(INT32_MAX))
        return kErrC14NFailed;

    try {
        CXmlDefaultsGuard defaults;
        xmlSubstituteEntitiesDefault(1);
        XmlDocPtr doc =
            ParseXmlSafely(reinterpret_cast<const char*>(utf8), static_cast<int>(size), nullptr,
                           XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_COMPACT, true);
        if (!doc || xmlDocGetRootElement(doc.get()) == nullptr)
            return kErrC14NFailed;

        // The node set "(//. | //@* | //namespace::*)", without comments unless they are kept,
        // is the whole document; libxml2 looks nodes up in a set one by one, so the
        // whole-document form with the comments flag gives the same text in linear time.
        out.reserve(size + 16);
        // With no encoder, libxml2 passes the canonical UTF-8 bytes straight to WriteToString.
        xmlOutputBufferPtr buffer =
            xmlOutputBufferCreateIO(WriteToString, CloseSink, &out, nullptr);
        if (buffer == nullptr)
            return kErrC14NFailed;
        const int written =
            xmlC14NDocSaveTo(doc.get(), nullptr, libMode, nullptr, comments ? 1 : 0, buffer);
        // Closing flushes the buffer into out, so the result is complete only after this call.
        // Either call failing discards the text.
        const int closed = xmlOutputBufferClose(buffer);
        doc.reset();
        if (written < 0 || closed < 0) {
            std::string().swap(out);
            return kErrC14NFailed;
        }
        return CheckedCanonical(out);
    } catch (...) {
        std::string().swap(out);
        return kErrC14NFailed;
    }
}

// The stream is tried first. Only a document that declares or uses entities is parsed again into
// libxml2's tree. A stream refusal fails without a second parse, and streamed text is checked like
// the tree's.
DWORD CanonicalizeUtf8(const BYTE* utf8, size_t size, DWORD mode, std::string& out) {
    try {
        const C14NStreamResult streamed = CanonicalizeUtf8Streaming(
            utf8, size, LibxmlModeOf(mode), (mode & kC14NWithComments) != 0, out);
        if (streamed == C14NStreamResult::NeedsTree)
            return CanonicalizeUtf8WithTree(utf8, size, mode, out);
        if (streamed == C14NStreamResult::Refused)
            return kErrC14NFailed;
        return CheckedCanonical(out);
    } catch (...) {
        std::string().swap(out);
        return kErrC14NFailed;
    }
}
