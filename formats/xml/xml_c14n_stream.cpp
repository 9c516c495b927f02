// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_c14n_stream.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/xml/xml_libxml.h"

namespace {

using Bytes = const xmlChar*;

const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// NULL and "" are the same prefix or namespace name, as libxml2's C14N compares them.
bool Same(Bytes a, Bytes b) {
    if (a == b)
        return true;
    if (a == nullptr)
        return *b == 0;
    if (b == nullptr)
        return *a == 0;
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0;
}

bool Empty(Bytes s) {
    return s == nullptr || *s == 0;
}

// xmlStrcmp: NULL before everything else.
int Compare(Bytes a, Bytes b) {
    if (a == b)
        return 0;
    if (a == nullptr)
        return -1;
    if (b == nullptr)
        return 1;
    return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
}

bool IsXmlBinding(Bytes prefix, Bytes uri) {
    return prefix != nullptr && std::strcmp(reinterpret_cast<const char*>(prefix), "xml") == 0 &&
           uri != nullptr && std::strcmp(reinterpret_cast<const char*>(uri), kXmlNamespace) == 0;
}

// A namespace binding: prefix (NULL for the default namespace) to namespace name. The strings
// are the parser's dictionary entries, alive for the whole parse.
struct SBinding {
    Bytes prefix;
    Bytes uri;
};

struct SAttribute {
    Bytes prefix;  // printed before the name only with a namespace
    Bytes name;    // the local name, or prefix:local for a prefix that names no namespace
    Bytes uri;     // NULL: no namespace
    const xmlChar* value;
    const xmlChar* valueEnd;
    std::string qualified;  // prefix:local of an unbound prefix

    Bytes Name() const { return qualified.empty() ? name : BAD_CAST qualified.c_str(); }
};

// What libxml2 replaces in text, attribute values, comments and processing instructions.
enum Escape : unsigned char { kText = 1, kAttribute = 2, kOther = 4 };

struct SEscapes {
    unsigned char in[256] = {};
    SEscapes() {
        in['&'] = kText | kAttribute;
        in['<'] = kText | kAttribute;
        in['>'] = kText;
        in['"'] = kAttribute;
        in['\t'] = kAttribute;
        in['\n'] = kAttribute;
        in['\r'] = kText | kAttribute | kOther;
    }
};
const SEscapes kEscapes;

void AppendEscaped(std::string& out, const xmlChar* p, const xmlChar* end, unsigned char kind) {
    while (p < end) {
        const xmlChar* run = p;
        while (p < end && (kEscapes.in[*p] & kind) == 0)
            ++p;
        // A NUL ends the text for libxml2's writer; the parser never passes one.
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end)
            return;
        switch (*p) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#x9;";
                break;
            case '\n':
                out += "&#xA;";
                break;
            default:
                out += "&#xD;";
                break;
        }
        ++p;
    }
}

void Append(std::string& out, Bytes s) {
    if (s != nullptr)
        out += reinterpret_cast<const char*>(s);
}

// libxml2's C14N refuses a declared namespace name that is no URI or has no scheme.
bool AbsoluteNamespace(Bytes uri) {
    if (Empty(uri))
        return true;
    xmlURIPtr parsed = xmlParseURI(reinterpret_cast<const char*>(uri));
    if (parsed == nullptr)
        return false;
    const bool absolute = parsed->scheme != nullptr && *parsed->scheme != 0;
    xmlFreeURI(parsed);
    return absolute;
}

class CStreamCanonicalizer {
public:
    CStreamCanonicalizer(std::string& out, xmlC14NMode mode, bool comments)
        : m_out(out), m_mode(mode), m_comments(comments) {}

    bool NeedsTree() const { return m_needsTree; }
    bool Failed() const { return m_failed; }
    bool SawRoot() const { return m_sawRoot; }

    static void Handlers(xmlSAXHandler& sax) {
        xmlSAXVersion(&sax, 2);
        sax.startElementNs = StartElement;
        sax.endElementNs = EndElement;
        sax.characters = Characters;
        sax.ignorableWhitespace = Characters;
        sax.cdataBlock = Characters;
        sax.comment = Comment;
        sax.processingInstruction = ProcessingInstruction;
        sax.reference = Reference;
        sax.entityDecl = EntityDecl;
        sax.unparsedEntityDecl = UnparsedEntityDecl;
    }

private:
    enum class Position { Before, Inside, After };

    static CStreamCanonicalizer& Of(void* context) {
        return *static_cast<CStreamCanonicalizer*>(SafeParseUser(context));
    }

    // Entities are read by the tree: what they expand to reaches the handlers in a way only the
    // tree builder puts together as libxml2's C14N sees it.
    void Abandon(void* context) {
        m_needsTree = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
    }
    void Fail(void* context) {
        m_failed = true;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
    }

    static bool InSubset(void* context) {
        return static_cast<xmlParserCtxtPtr>(context)->inSubset != 0;
    }

    static std::string_view Key(Bytes prefix) {
        return prefix != nullptr ? std::string_view(reinterpret_cast<const char*>(prefix))
                                 : std::string_view();
    }

    // The nearest binding of the prefix among the first `end` bindings: found through the
    // prefix's own bindings, as a scan of the scope would take time in all the ancestors'.
    const SBinding* Bound(Bytes prefix, size_t end) const {
        const auto it = m_byPrefix.find(Key(prefix));
        if (it == m_byPrefix.end())
            return nullptr;
        for (size_t i = it->second.size(); i > 0; --i)
            if (it->second[i - 1] < end)
                return &m_scope[it->second[i - 1]];
        return nullptr;
    }

    void Bind(Bytes prefix, Bytes uri) {
        m_byPrefix[Key(prefix)].push_back(m_scope.size());
        m_scope.push_back({prefix, uri});
    }

    // Drops the bindings from `end` on.
    void Unbind(size_t end) {
        while (m_scope.size() > end) {
            std::vector<size_t>& indexes = m_byPrefix[Key(m_scope.back().prefix)];
            indexes.pop_back();
            m_scope.pop_back();
        }
    }

    // Exclusive: whether an output ancestor (or this element, earlier) rendered the binding.
    bool Rendered(Bytes prefix, Bytes uri) const {
        for (size_t i = m_rendered.size(); i > 0; --i)
            if (Same(m_rendered[i - 1].prefix, prefix))
                return Same(m_rendered[i - 1].uri, uri);
        return Empty(prefix) && Empty(uri);
    }

    void WriteName(Bytes prefix, Bytes local) {
        if (!Empty(prefix)) {
            Append(m_out, prefix);
            m_out += ':';
        }
        Append(m_out, local);
    }

    void WriteNamespaces(std::vector<SBinding>& list, bool emptyDefaultFirst) {
        if (emptyDefaultFirst)
            m_out += " xmlns=\"\"";
        std::sort(list.begin(), list.end(), [](const SBinding& a, const SBinding& b) {
            return Compare(a.prefix, b.prefix) < 0;
        });
        for (const SBinding& b : list) {
            if (b.prefix != nullptr) {
                m_out += " xmlns:";
                Append(m_out, b.prefix);
                m_out += "=\"";
            } else {
                m_out += " xmlns=\"";
            }
            Append(m_out, b.uri);
            m_out += '"';
        }
    }

    // Inclusive: every binding in scope that the parent's scope does not hold the same way.
    void InclusiveNamespaces(int count, const xmlChar** namespaces, size_t parentEnd,
                             std::vector<SBinding>& list) {
        for (int i = 0; i < count; ++i) {
            const Bytes prefix = namespaces[2 * i];
            const Bytes uri = namespaces[2 * i + 1];
            const SBinding* parent = Bound(prefix, parentEnd);
            const bool rendered =
                parent != nullptr ? Same(parent->uri, uri) : (Empty(prefix) && Empty(uri));
            if (!rendered && !IsXmlBinding(prefix, uri))
                list.push_back({prefix, uri});
        }
    }

    // Exclusive: the bindings the element and its attributes use, unless rendered above.
    bool ExclusiveNamespaces(Bytes prefix, Bytes uri, const std::vector<SAttribute>& attributes,
                             std::vector<SBinding>& list) {
        bool utilizedEmpty = false;
        bool hasEmpty = false;
        SBinding own{prefix, uri};
        bool hasOwn = uri != nullptr;
        if (!hasOwn) {
            utilizedEmpty = true;
            if (const SBinding* d = Bound(nullptr, m_scope.size())) {
                own = {nullptr, d->uri};
                hasOwn = true;
            }
        }
        if (hasOwn && !IsXmlBinding(own.prefix, own.uri)) {
            if (!Rendered(own.prefix, own.uri))
                list.push_back(own);
            m_rendered.push_back(own);
            hasEmpty = Empty(own.prefix);
        }
        for (const SAttribute& a : attributes) {
            if (a.uri == nullptr || IsXmlBinding(a.prefix, a.uri))
                continue;
            const bool already = Rendered(a.prefix, a.uri);
            m_rendered.push_back({a.prefix, a.uri});
            if (!already)
                list.push_back({a.prefix, a.uri});
            hasEmpty = hasEmpty || Empty(a.prefix);
        }
        return utilizedEmpty && !hasEmpty && !Rendered(nullptr, nullptr);
    }

    void WriteAttributes(std::vector<SAttribute>& attributes) {
        // Attributes without a namespace first by name, then by namespace name and local name.
        // libxml2 puts each attribute before the first one not less than it: among equal ones
        // the later comes first.
        std::reverse(attributes.begin(), attributes.end());
        std::stable_sort(attributes.begin(), attributes.end(),
                         [](const SAttribute& a, const SAttribute& b) {
                             if ((a.uri == nullptr) != (b.uri == nullptr))
                                 return a.uri == nullptr;
                             if (a.uri != nullptr) {
                                 const int byUri = Compare(a.uri, b.uri);
                                 if (byUri != 0)
                                     return byUri < 0;
                             }
                             return Compare(a.Name(), b.Name()) < 0;
                         });
        for (const SAttribute& a : attributes) {
            // C14N 1.1 leaves out an empty xml:base (there is no base to fix up).
            if (m_mode == XML_C14N_1_1 && a.uri != nullptr && IsXmlBinding(a.prefix, a.uri) &&
                std::strcmp(reinterpret_cast<const char*>(a.name), "base") == 0 &&
                a.value == a.valueEnd)
                continue;
            m_out += ' ';
            if (a.uri != nullptr)
                WriteName(a.prefix, a.name);
            else
                Append(m_out, a.Name());
            m_out += "=\"";
            AppendEscaped(m_out, a.value, a.valueEnd, kAttribute);
            m_out += '"';
        }
    }

    void OnStart(void* context, Bytes local, Bytes prefix, Bytes uri, int nbNamespaces,
                 const xmlChar** namespaces, int nbAttributes, const xmlChar** attributes) {
        for (int i = 0; i < nbNamespaces; ++i) {
            if (!AbsoluteNamespace(namespaces[2 * i + 1])) {
                Fail(context);
                return;
            }
        }
        if (m_position == Position::Before && m_depth == 0) {
            m_position = Position::Inside;
            m_sawRoot = true;
        }
        ++m_depth;
        const size_t parentEnd = m_scope.size();
        m_scopeMarks.push_back(parentEnd);
        m_renderedMarks.push_back(m_rendered.size());
        for (int i = 0; i < nbNamespaces; ++i)
            Bind(namespaces[2 * i], namespaces[2 * i + 1]);

        m_attributes.clear();
        for (int i = 0; i < nbAttributes; ++i) {
            const xmlChar** a = attributes + 5 * i;
            SAttribute attribute{a[1], a[0], a[2], a[3], a[4], std::string()};
            if (a[1] != nullptr && a[2] == nullptr) {
                // A prefix without a namespace stays part of the name, as the tree keeps it.
                attribute.qualified = std::string(reinterpret_cast<const char*>(a[1])) + ":" +
                                      reinterpret_cast<const char*>(a[0]);
            }
            m_attributes.push_back(std::move(attribute));
        }

        m_out += '<';
        WriteName(prefix, local);
        m_list.clear();
        if (m_mode == XML_C14N_EXCLUSIVE_1_0) {
            const bool emptyDefault = ExclusiveNamespaces(prefix, uri, m_attributes, m_list);
            WriteNamespaces(m_list, emptyDefault);
        } else {
            InclusiveNamespaces(nbNamespaces, namespaces, parentEnd, m_list);
            WriteNamespaces(m_list, false);
        }
        WriteAttributes(m_attributes);
        m_out += '>';
    }

    void OnEnd(Bytes local, Bytes prefix) {
        m_out += "</";
        WriteName(prefix, local);
        m_out += '>';
        --m_depth;
        Unbind(m_scopeMarks.back());
        m_scopeMarks.pop_back();
        m_rendered.resize(m_renderedMarks.back());
        m_renderedMarks.pop_back();
        if (m_depth == 0)
            m_position = Position::After;
    }

    // A comment or processing instruction child of the document gets a line feed on the side
    // away from the document element.
    void OpenOutside() {
        if (m_position == Position::After)
            m_out += '\n';
    }
    void CloseOutside() {
        if (m_position == Position::Before)
            m_out += '\n';
    }

    static void StartElement(void* context, const xmlChar* local, const xmlChar* prefix,
                             const xmlChar* uri, int nbNamespaces, const xmlChar** namespaces,
                             int nbAttributes, int, const xmlChar** attributes) {
        CStreamCanonicalizer& self = Of(context);
        if (!self.m_failed && !self.m_needsTree)
            self.OnStart(context, local, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                         attributes);
    }

    static void EndElement(void* context, const xmlChar* local, const xmlChar* prefix,
                           const xmlChar*) {
        CStreamCanonicalizer& self = Of(context);
        if (!self.m_failed && !self.m_needsTree && self.m_depth > 0)
            self.OnEnd(local, prefix);
    }

    static void Characters(void* context, const xmlChar* text, int length) {
        CStreamCanonicalizer& self = Of(context);
        if (self.m_depth > 0 && length > 0)
            AppendEscaped(self.m_out, text, text + length, kText);
    }

    static void Comment(void* context, const xmlChar* text) {
        CStreamCanonicalizer& self = Of(context);
        if (!self.m_comments || InSubset(context))
            return;
        self.OpenOutside();
        self.m_out += "<!--";
        if (text != nullptr)
            AppendEscaped(self.m_out, text, text + std::strlen(reinterpret_cast<const char*>(text)),
                          kOther);
        self.m_out += "-->";
        self.CloseOutside();
    }

    static void ProcessingInstruction(void* context, const xmlChar* target, const xmlChar* data) {
        CStreamCanonicalizer& self = Of(context);
        if (InSubset(context))
            return;
        self.OpenOutside();
        self.m_out += "<?";
        Append(self.m_out, target);
        if (!Empty(data)) {
            self.m_out += ' ';
            AppendEscaped(self.m_out, data, data + std::strlen(reinterpret_cast<const char*>(data)),
                          kOther);
        }
        self.m_out += "?>";
        self.CloseOutside();
    }

    static void Reference(void* context, const xmlChar*) { Of(context).Abandon(context); }

    static void EntityDecl(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*,
                           xmlChar*) {
        Of(context).Abandon(context);
    }

    static void UnparsedEntityDecl(void* context, const xmlChar*, const xmlChar*, const xmlChar*,
                                   const xmlChar*) {
        Of(context).Abandon(context);
    }

    std::string& m_out;
    xmlC14NMode m_mode;
    bool m_comments;
    Position m_position = Position::Before;
    int m_depth = 0;
    bool m_needsTree = false;
    bool m_failed = false;
    bool m_sawRoot = false;
    // The bindings in scope, and where each open element's own start.
    std::vector<SBinding> m_scope;
    std::vector<size_t> m_scopeMarks;
    // Where each prefix's bindings lie in the scope, nearest last.
    std::unordered_map<std::string_view, std::vector<size_t>> m_byPrefix;
    // Exclusive: the bindings rendered by the open elements.
    std::vector<SBinding> m_rendered;
    std::vector<size_t> m_renderedMarks;
    // Reused per element.
    std::vector<SAttribute> m_attributes;
    std::vector<SBinding> m_list;
};

}  // namespace

C14NStreamResult CanonicalizeUtf8Streaming(const unsigned char* utf8, std::size_t size,
                                           xmlC14NMode mode, bool comments, std::string& out) {
    out.clear();
    if (size > static_cast<std::size_t>(INT32_MAX))
        return C14NStreamResult::Refused;
    // Canonical text can be longer than the document (empty elements written out, default
    // attributes), and an enveloped signature goes into it: room that is never written costs
    // nothing, a second block of the document's size and a copy would.
    out.reserve(size + size / 8 + (64u << 10));
    CStreamCanonicalizer canonicalizer(out, mode, comments);
    xmlSAXHandler handlers;
    CStreamCanonicalizer::Handlers(handlers);
    bool read = false;
    {
        CXmlDefaultsGuard defaults;
        xmlSubstituteEntitiesDefault(1);
        read = ParseXmlSafelyWith(reinterpret_cast<const char*>(utf8), static_cast<int>(size),
                                  XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_COMPACT, true,
                                  handlers, &canonicalizer);
    }
    if (canonicalizer.NeedsTree()) {
        std::string().swap(out);
        return C14NStreamResult::NeedsTree;
    }
    if (!read || canonicalizer.Failed() || !canonicalizer.SawRoot() || out.empty()) {
        std::string().swap(out);
        return C14NStreamResult::Refused;
    }
    return C14NStreamResult::Written;
}
