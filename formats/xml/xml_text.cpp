// XML text: the forgiving parser, the writer, escaping and the byte forms of documents.
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "formats/xml/xml_tree.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/codecs.h"
#include "platform/char_codes.h"
#include "platform/codepage.h"

using CNode = CBaseTree::CNode;
using SNode = CBaseList::SNode;

namespace {

// These are XML's four white-space characters only; DecodeXMLInput uses WideIsSpace instead for
// its leading spaces.
bool IsSpace(wchar_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A null entry gives a null node, so the result of GetHead can be passed straight in.
CNode* NodeAt(SNode* entry) {
    return entry != nullptr ? CList<CNode*>::ElementOf(entry) : nullptr;
}

// Gives false where text runs out before prefix does. Because prefix is ASCII and compared without
// case, "[cdata[" matches as well as "[CDATA[".
bool StartsWithNoCase(const wchar_t* text, int available, const char* prefix) {
    for (int i = 0; prefix[i] != 0; ++i) {
        if (i >= available || WideToUpper(text[i]) != WideToUpper(static_cast<wchar_t>(prefix[i])))
            return false;
    }
    return true;
}

// Index of the first occurrence of the two characters a b in [from, end), or -1.
int FindPair(const wchar_t* text, int from, int end, wchar_t a, wchar_t b) {
    // Example: for "a--" with from 0 and end 3 the answer is 1. A pair counts only when both its
    // characters lie inside the range.
    for (int i = from; i + 1 < end; ++i)
        if (text[i] == a && text[i + 1] == b)
            return i;
    return -1;
}

// An empty or reversed range gives -1 without a search. The answer counts from the start of text,
// not from from.
int FindChar(const wchar_t* text, int from, int end, wchar_t c) {
    const wchar_t* p =
        from < end ? std::wmemchr(text + from, c, static_cast<size_t>(end - from)) : nullptr;
    return p != nullptr ? static_cast<int>(p - text) : -1;
}

// One predefined entity: its name after the '&' including the ';', the length of that name, and
// the character it stands for.
struct SEscape {
    const wchar_t* name;
    int length;
    wchar_t character;
};
// Each character and each name occurs once, so the order of the table changes no result.
constexpr SEscape kEscapes[] = {
    {L"lt;", 3, '<'}, {L"gt;", 3, '>'}, {L"quot;", 5, '"'}, {L"apos;", 5, '\''}, {L"amp;", 4, '&'},
};

// Counts (no target) or writes at most capacity characters.
struct STextWriter {
    int position = 0;
    int capacity = 0;
    wchar_t* target = nullptr;

    // Copies what still fits but always advances position by n, so after a counting pass position
    // holds the full length. WriteTwice sizes the writing pass by that count.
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

// A node with no text reads as empty; callers pair it with the node's own length.
const wchar_t* TextOf(const CNode* node) {
    const wchar_t* text = CSCLXMLTree::NodeOf(node)->text;
    return text != nullptr ? text : L"";
}

// Writes each attribute child whose first child is text as a space, the name, '=' and the value.
// The value text carries its own quotes from ParseAttributeList, so none are added. Other
// children, and attributes without a text value, are skipped, and nothing is escaped.
void WriteAttributes(STextWriter& w, const CNode* node) {
    for (SNode* e = node->children.GetHead(); e != nullptr; e = e->next) {
        const CNode* a = NodeAt(e);
        const CSCLXMLNode* ax = CSCLXMLTree::NodeOf(a);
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

// Writes a node and its subtree back as markup from the stored texts, without escaping. Text nodes
// go out as they are; attribute nodes are written by their parent's WriteAttributes and skipped
// here.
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
    // Comment and CDATA are matched by equality before the bit tests for processing instructions
    // and declarations are made. A declaration keeps the plain closing ">".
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
        open = L"<!";
    }
    w.Put(open);
    w.Put(TextOf(node), x->length);
    // Elements and processing instructions write their attribute children right after the name.
    const bool element = (type & 0x30) != 0;
    if (element || (type & XML_NODE_PI))
        WriteAttributes(w, node);
    // Example: "<?p d?>" holds d as one text child and is written as "<?p", " d", "?>". A
    // processing instruction whose data parsed into pseudo-attributes gets them back through
    // WriteAttributes.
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
    // An empty element ends in "/>" and gets no end tag; only XML_NODE_ELEMENT writes "</name>"
    // after its children.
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

// Calls write twice: a counting pass, then a pass into a buffer of exactly that many characters,
// so write must give the same text both times. When there is no output, out is cleared instead of
// a buffer being allocated.
template <typename Fn>
void WriteTwice(CStringW& out, Fn write) {
    STextWriter measure;
    write(measure);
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

// With no destination only n grows, which gives the length a writing call will need.
void Emit(wchar_t* destination, int& n, wchar_t c) {
    if (destination != nullptr)
        destination[n] = c;
    ++n;
}

// A digit of the radix: decimal, or hexadecimal in either case.
bool IsDigitOf(wchar_t c, bool hex) {
    const int digit = kv::platform::HexDigitValue(c);
    return digit >= 0 && (hex || digit < 10);
}

// Stops at the first non-digit and keeps only the low 16 bits after every digit, so a large value
// wraps instead of overflowing.
int ReadNumber(const wchar_t* p, int count, bool hex) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
        if (!IsDigitOf(p[i], hex))
            break;
        const auto digit = static_cast<unsigned>(kv::platform::HexDigitValue(p[i]));
        value = (value * (hex ? 16 : 10) + digit) & 0xFFFF;
    }
    return static_cast<int>(value);
}

// The ';' of a character reference whose digits start at from (only digits before it, a value
// of a Unicode character), or -1.
int CharacterReference(const wchar_t* p, int from, int count, bool hex) {
    // The value is checked after each digit, so a long run stops as soon as it passes 0x10FFFF.
    // Examples: "65;" gives the index of the ';'. "0;" gives -1 for its zero value, ";" for having
    // no digit, and "12a" because no ';' follows the digits.
    unsigned value = 0;
    int i = from;
    for (; i < count && IsDigitOf(p[i], hex); ++i) {
        const auto digit = static_cast<unsigned>(kv::platform::HexDigitValue(p[i]));
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0x10FFFF)
            return -1;
    }
    if (i == from || i >= count || p[i] != ';' || value == 0)
        return -1;
    return i;
}

// There is no digit check and no bound here: callers pass only the digits CharacterReference
// accepted, which keeps the value at most 0x10FFFF.
unsigned ReadCodePoint(const wchar_t* p, int count, bool hex) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i)
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(kv::platform::HexDigitValue(p[i]));
    return value;
}

// Looks only at the first character, which must lie inside the text.
bool HasDigit(const wchar_t* p, bool hex) {
    return IsDigitOf(*p, hex);
}

// Index of the first "]]>" in [from, end), or -1.
int FindCdataEnd(const wchar_t* text, int from, int end) {
    // Restarting one past each "]]" finds the end in "]]]>" at index 1.
    for (int i = FindPair(text, from, end, ']', ']'); i >= 0;
         i = FindPair(text, i + 1, end, ']', ']'))
        if (i + 2 < end && text[i + 2] == '>')
            return i;
    return -1;
}

// The '>' that ends a declaration: not inside a literal, nor inside the brackets of an internal
// subset (whose comments and processing instructions may hold any character); -1 when none.
int FindDeclarationEnd(const wchar_t* text, int from, int end) {
    // Tracks one open quote and the bracket depth. Example: in "DOCTYPE r [<!ENTITY e '>'>]>" the
    // quoted '>' and the '>' inside the brackets are passed over, and the last '>' is returned.
    // Comments and processing instructions are recognised only inside the brackets, where a quote
    // in them would otherwise open a literal.
    int bracket = 0;
    wchar_t quote = 0;
    for (int i = from; i < end; ++i) {
        const wchar_t c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (bracket > 0 && c == '<' && i + 3 < end && text[i + 1] == '!' &&
                   text[i + 2] == '-' && text[i + 3] == '-') {
            int close = FindPair(text, i + 4, end, '-', '-');
            // A "--" that is not followed by '>' does not close the comment, so the search moves
            // on to the next pair.
            while (close >= 0 && (close + 2 >= end || text[close + 2] != '>'))
                close = FindPair(text, close + 1, end, '-', '-');
            if (close < 0)
                return -1;
            // Leaves i on the comment's '>'; the loop's ++i steps past it.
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
    // Example: for "b='>'>" the second '>' is returned. An unclosed quote swallows the rest of the
    // text and gives -1.
    wchar_t quote = 0;
    for (int i = from; i < end; ++i) {
        const wchar_t c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return -1;
}

// A zero length matches without reading the stored text.
bool SameText(const CSCLXMLNode* node, const wchar_t* text, int n) {
    return node->length == n &&
           (n == 0 || std::wmemcmp(node->text, text, static_cast<size_t>(n)) == 0);
}

// An empty range counts as spaces only.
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
    // Reading is forgiving. A name is everything up to '=', inner spaces included, with trailing
    // spaces trimmed, and a value is delimited by whatever character follows the '=', quote or
    // not. The value node keeps both delimiters, so " x = 'v'" gives the name "x" and the value
    // "'v'" of length 3.
    while (p < length) {
        while (p < length && IsSpace(text[p]))
            ++p;
        const int nameStart = p;
        while (p < length && text[p] != '=')
            ++p;
        // Text after the last attribute that holds more than spaces spoils whole; trailing spaces
        // do not.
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
        // A value that does not start with a quote spoils whole, but it is still read up to the
        // next copy of its first character.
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
        // An empty name adds nothing, and an attribute that AddNode refuses is not counted.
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
    // Pseudo-attributes stay only if WriteAttributes gives the data back exactly; it writes a
    // leading space and no spaces around '='. Data "a='1'  b='2'" (two spaces, 12 characters) is
    // written as " a='1' b='2'", which is 12 characters, not 13, so it becomes one text child. The
    // XML declaration keeps its attributes whenever they parse whole, so "version = '1.0'" comes
    // back as "version='1.0'".
    if (n <= 0)
        return;
    bool whole = true;
    ParseAttributeList(tree, node, data, n, &whole);
    const CSCLXMLNode* x = CSCLXMLTree::NodeOf(node);
    const bool declaration = SameText(x, L"xml", 3);
    if (whole && !declaration) {
        STextWriter measure;
        WriteAttributes(measure, node);
        // One extra slot keeps the buffer non-empty; the comparison skips the leading space.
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
    // Deletes the head until children is empty, dropping the pseudo-attributes before the single
    // text child is added.
    while (SNode* head = node->children.GetHead())
        tree->DeleteNode(NodeAt(head));
    tree->AddNode(node, nullptr, XML_NODE_TEXT, data, n);
}

}  // namespace

// ---- parsing ----

int CSCLXMLTree::Parse(CNode* parent, CNode* after, const wchar_t* text, int start, int end) {
    // A null text reads nothing and gives start back.
    if (text == nullptr)
        return start;
    // Depth counts parent and its ancestors, so a parse under an existing node is bounded by
    // kMaxXmlDepth counted from the roots. With no parent it is 0.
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
    // Each node goes right after the last one placed at this level, which keeps document order. A
    // node that AddNode refuses leaves last where it was.
    auto place = [&](DWORD type, const wchar_t* t, int n) {
        CNode* node = AddNode(parent, last, type, t, n);
        if (node != nullptr)
            last = node;
        return node;
    };
    // Whatever cannot be closed before the end is dropped: the tree no longer holds the text.
    auto cut = [&]() {
        m_bUnfaithful = true;
        return end;
    };
    while (pos < end) {
        // Character data up to the next '<' becomes a text node. With bit 0 of flags set it is
        // trimmed first, so runs of spaces alone vanish.
        int lt = FindChar(text, pos, end, '<');
        const int dataEnd = lt < 0 ? end : lt;
        int a = pos;
        int b = dataEnd;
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
        // Spaces are allowed between '<' and what follows; a '<' with only spaces after it ends
        // the text unfaithfully.
        int p = lt + 1;
        while (p < end && IsSpace(text[p]))
            ++p;
        if (p >= end)
            return cut();

        DWORD type = XML_NODE_ELEMENT;
        bool endTag = false;
        int textStart = p;
        int textEnd = p;
        int gt = -1;  // the '>' that closes the construct
        // An end tag's name runs to '>' or a space; its '>' is searched for below.
        if (text[p] == '/') {
            endTag = true;
            textStart = p + 1;
            textEnd = textStart;
            while (textEnd < end && text[textEnd] != '>' && !IsSpace(text[textEnd]))
                ++textEnd;
        } else if (text[p] == '!' && p + 2 < end && text[p + 1] == '-' && text[p + 2] == '-') {
            type = XML_NODE_COMMENT;
            textStart = p + 3;
            // The comment's text stops at its first "--". When no '>' follows that pair, the
            // search below takes the next '>', and the text in between is lost.
            textEnd = FindPair(text, textStart, end, '-', '-');
            if (textEnd < 0)
                return cut();
            // "--" ends a comment only before its '>'; anything between would be lost.
            if (textEnd + 2 < end && text[textEnd + 2] == '>')
                gt = textEnd + 2;
            else
                m_bUnfaithful = true;
        } else if (text[p] == '!' && StartsWithNoCase(text + p + 1, end - p - 1, "[CDATA[")) {
            type = XML_NODE_CDATA;
            // p + 8 skips the '!' and the seven characters of "[CDATA["; the closing '>' is the
            // last character of "]]>".
            textStart = p + 8;
            textEnd = FindCdataEnd(text, textStart, end);
            if (textEnd < 0)
                return cut();
            gt = textEnd + 2;
        } else if (text[p] == '!') {
            type = XML_NODE_DECLARATION;
            // The stored text starts after the '!' and runs to the closing '>', internal subset
            // included; WriteNode puts "<!" and ">" back around it.
            textStart = p + 1;
            textEnd = FindDeclarationEnd(text, textStart, end);
            if (textEnd < 0)
                return cut();
            gt = textEnd;
        } else if (text[p] == '?') {
            type = XML_NODE_PI;
            // The target name stops at '>', '?' or a space.
            textStart = p + 1;
            textEnd = textStart;
            while (textEnd < end && text[textEnd] != '>' && text[textEnd] != '?' &&
                   !IsSpace(text[textEnd]))
                ++textEnd;
            // The data runs to "?>", whatever it holds.
            const int close = FindPair(text, textEnd, end, '?', '>');
            if (close < 0)
                return cut();
            gt = close + 1;
        } else {
            // The element name stops at '>', '/' or a space.
            textEnd = p;
            while (textEnd < end && text[textEnd] != '>' && text[textEnd] != '/' &&
                   !IsSpace(text[textEnd]))
                ++textEnd;
            // Attribute values may hold '>'.
            gt = FindTagEnd(text, textEnd, end);
            if (gt < 0)
                return cut();
        }
        // A name that runs to the end of the text has no construct left to close.
        if (textEnd >= end)
            return cut();
        // Only end tags, and comments whose "--" is not followed by '>', reach here without their
        // '>'.
        if (gt < 0)
            gt = FindChar(text, textEnd, end, '>');
        if (gt < 0)
            return cut();
        pos = gt + 1;
        // Any end tag ends this level, whether it matches or not. Example: in "<r><x></r>" the
        // level of x takes "</r>", marks the tree unfaithful and returns; the level of r then
        // reaches the end unclosed and marks it again. At the top level, where nested is false, an
        // end tag still returns, so Parse stops just after it.
        if (endTag) {
            // A stray or mismatched end tag, or one with more than its name, is not what the
            // writer gives back.
            if (!nested || !SameText(NodeOf(parent), text + textStart, textEnd - textStart) ||
                !IsSpaceOnly(text, textEnd, gt))
                m_bUnfaithful = true;
            *closed = nested;
            return pos;
        }

        // These three kinds are leaves holding their inner text.
        if (type == XML_NODE_COMMENT || type == XML_NODE_CDATA || type == XML_NODE_DECLARATION) {
            place(type, text + textStart, textEnd - textStart);
            continue;
        }
        // Element or processing instruction: name, then the attribute text up to the '>'.
        int attrStart = textEnd;
        while (attrStart < gt && IsSpace(text[attrStart]))
            ++attrStart;
        int attrEnd = gt;
        // A processing instruction loses the '?' of "?>". An element whose tag ends in "/>"
        // becomes an empty element and loses the '/'.
        if (type == XML_NODE_PI) {
            if (attrEnd > attrStart && text[attrEnd - 1] == '?')
                --attrEnd;
        } else if (attrEnd > textEnd && text[attrEnd - 1] == '/') {
            type = XML_NODE_EMPTY_ELEMENT;
            --attrEnd;
        }
        // Keeps the attribute range from going negative.
        if (attrStart > attrEnd)
            attrStart = attrEnd;
        CNode* node = place(type, text + textStart, textEnd - textStart);
        // When AddNode refuses an element, its content is read on at this level as siblings.
        if (node == nullptr)
            continue;
        if (type == XML_NODE_PI) {
            ParseInstructionData(this, node, text + attrStart, attrEnd - attrStart);
            continue;
        }
        bool whole = true;
        const int attributes =
            ParseAttributeList(this, node, text + attrStart, attrEnd - attrStart, &whole);
        // When there are more than kMaxXmlAttributes attributes, all of them are still added; the
        // tree is only marked unfaithful.
        if (attributes > kMaxXmlAttributes || !whole)
            m_bUnfaithful = true;
        if (type == XML_NODE_ELEMENT) {
            // When the element is too deep it stays without children and end is returned, so every
            // level above stops too. Each nested level above, finding its child unclosed, marks
            // the tree unfaithful.
            if (depth + 1 >= kMaxXmlDepth) {
                m_bTooDeep = true;
                return end;
            }
            bool childClosed = false;
            pos = ParseLevel(node, nullptr, text, pos, end, depth + 1, true, &childClosed);
            if (!childClosed)
                m_bUnfaithful = true;  // the element ran to the end of the text
        }
    }
    return pos < end ? pos : end;
}

// The same forgiving attribute reading, without reporting whether all the text became attributes;
// each value keeps its quotes.
int ParseAttributes(CSCLXMLTree* tree, CBaseTree::CNode* node, const wchar_t* text, int length) {
    bool whole = true;
    return ParseAttributeList(tree, node, text, length, &whole);
}

// ---- writing ----

void CSCLXMLTree::NodeToString(CStringW& out, CNode* node) {
    // A null node writes every root in order; any other node writes only its own subtree.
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

// ---- escaping ----

int EscapeXMLText(const wchar_t* source, wchar_t* destination, int count) {
    // A null source gives 0, and a negative count means up to the terminating zero. The result is
    // the number of characters written or, with no destination, needed.
    if (source == nullptr)
        return 0;
    if (count < 0)
        count = static_cast<int>(std::wcslen(source));
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const wchar_t c = source[i];
        const SEscape* named = nullptr;
        for (const SEscape& e : kEscapes)
            if (e.character == c)
                named = &e;
        // The five predefined characters become named references. Characters below 32, tab and
        // line ends included, and those from 128 to 255 become decimal references, so '\n' gives
        // "&#10;" and 233 gives "&#233;". Everything else, including characters above 255, is
        // copied.
        if (named != nullptr) {
            Emit(destination, n, '&');
            for (int k = 0; k < named->length; ++k)
                Emit(destination, n, named->name[k]);
        } else if (c < 32 || (c >= 128 && c <= 255)) {
            wchar_t digits[8];
            int d = 0;
            unsigned v = static_cast<unsigned>(c);
            // Digits are collected lowest first and written back in reverse; these ranges need
            // three at most.
            do {
                digits[d++] = static_cast<wchar_t>('0' + v % 10);
                v /= 10;
            } while (v != 0);
            Emit(destination, n, '&');
            Emit(destination, n, '#');
            while (d > 0)
                Emit(destination, n, digits[--d]);
            Emit(destination, n, ';');
        } else {
            Emit(destination, n, c);
        }
    }
    return n;
}

int UnescapeXMLText(const wchar_t* source, wchar_t* destination, int count) {
    // The reverse of EscapeXMLText, forgiving of broken input, with the same rules for null source
    // and count.
    if (source == nullptr)
        return 0;
    if (count < 0)
        count = static_cast<int>(std::wcslen(source));
    int n = 0;
    int i = 0;
    while (i < count) {
        const wchar_t c = source[i];
        if (c != '&') {
            Emit(destination, n, c);
            ++i;
            continue;
        }
        if (i + 1 < count && source[i + 1] == '#') {
            // Both 'x' and 'X' select hexadecimal here.
            const bool hex = i + 2 < count && (source[i + 2] == 'x' || source[i + 2] == 'X');
            const int digits = i + (hex ? 3 : 2);
            // A reference to any character, also beyond the first plane: its UTF-16 units.
            const int whole = CharacterReference(source, digits, count, hex);
            if (whole >= 0) {
                const unsigned value = ReadCodePoint(source + digits, whole - digits, hex);
                kv::platform::PutUtf16(value, [&](wchar_t unit) { Emit(destination, n, unit); });
                i = whole + 1;
                continue;
            }
            // The ';' is looked for from the first digit on, seven positions at most.
            int semicolon = -1;
            for (int k = digits; k < count && k < digits + 7; ++k) {
                if (source[k] == ';') {
                    semicolon = k;
                    break;
                }
            }
            // Without a ';' only "&#" (or "&#x") is dropped, and reading goes on at the digits as
            // plain text: "&#65" gives "65".
            if (semicolon < 0) {
                i = digits;
                continue;
            }
            // With a ';' the leading digits are read leniently: "&#12x;" gives U+000C, while "&#;"
            // or a non-digit first character gives nothing. In every case the whole reference up
            // to the ';' is consumed.
            if (semicolon > digits && HasDigit(source + digits, hex))
                Emit(destination, n,
                     static_cast<wchar_t>(ReadNumber(source + digits, semicolon - digits, hex)));
            i = semicolon + 1;
            continue;
        }
        const SEscape* named = nullptr;
        // Named references match without regard to case, so "&AMP;" gives '&'.
        for (const SEscape& e : kEscapes) {
            if (i + 1 + e.length <= count) {
                bool same = true;
                for (int k = 0; k < e.length && same; ++k)
                    same = WideToLower(source[i + 1 + k]) == e.name[k];
                if (same) {
                    named = &e;
                    break;
                }
            }
        }
        if (named != nullptr) {
            Emit(destination, n, named->character);
            i += 1 + named->length;
        } else {
            ++i;  // a lone '&' is dropped
        }
    }
    return n;
}

namespace {

// Measures, allocates, writes.
void Transform(int (*convert)(const wchar_t*, wchar_t*, int), const CStringW& source,
               CStringW& out) {
    // The result is built apart and only then moved into out, so out and source may be the same
    // string.
    const int n = convert(source.GetString(), nullptr, source.GetLength());
    if (n == 0) {
        out.Clear();
        return;
    }
    CStringW result;
    convert(source.GetString(), result.AllocBuffer(n), source.GetLength());
    out = std::move(result);
}

}  // namespace

// Reads an attribute value strictly. Tab, newline and CR become spaces, and a raw '<' or any
// malformed or unknown reference fails with out empty. Character references need a lowercase 'x'
// for hexadecimal, and named ones need an exact lowercase name. Characters given by reference are
// kept as they are, so "&#10;" stays a newline.
bool ReadAttributeValue(const wchar_t* raw, int count, CStringW& out) {
    out.Clear();
    std::vector<wchar_t> value;
    value.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        const wchar_t c = raw[i];
        if (c == '\t' || c == '\n' || c == '\r') {
            value.push_back(' ');
            continue;
        }
        if (c == '<')
            return false;
        if (c != '&') {
            value.push_back(c);
            continue;
        }
        if (i + 1 < count && raw[i + 1] == '#') {
            const bool hex = i + 2 < count && raw[i + 2] == 'x';
            const int digits = i + (hex ? 3 : 2);
            const int semicolon = CharacterReference(raw, digits, count, hex);
            if (semicolon < 0)
                return false;
            const unsigned v = ReadCodePoint(raw + digits, semicolon - digits, hex);
            kv::platform::PutUtf16(v, [&value](wchar_t unit) { value.push_back(unit); });
            i = semicolon;
            continue;
        }
        const SEscape* named = nullptr;
        // The test i + length < count leaves room for the '&' and the whole name.
        for (const SEscape& e : kEscapes)
            if (i + e.length < count &&
                std::wmemcmp(raw + i + 1, e.name, static_cast<size_t>(e.length)) == 0)
                named = &e;
        if (named == nullptr)
            return false;
        value.push_back(named->character);
        // Leaves i on the ';'; the loop's ++i steps past it.
        i += named->length;
    }
    out.Assign(value.data(), static_cast<int>(value.size()));
    return true;
}

// Reads a value under the same refusals as ReadAttributeValue and writes it back escaped. Raw
// characters stay as they are, tab and line ends included, except '"', which is always escaped. A
// referenced '&', '<', '"', tab, newline or CR comes back as a reference, and any other as the
// character. The apostrophe is never escaped. Example: "a&gt;&#38;" gives "a>&amp;".
bool AttributeTextForTemplate(const wchar_t* raw, int count, CStringW& out) {
    out.Clear();
    std::wstring text;
    text.reserve(static_cast<size_t>(count > 0 ? count : 0));
    auto escaped = [&text](unsigned c) {
        switch (c) {
            case '&':
                text += L"&amp;";
                return true;
            case '<':
                text += L"&lt;";
                return true;
            case '"':
                text += L"&quot;";
                return true;
            case '\t':
                text += L"&#9;";
                return true;
            case '\n':
                text += L"&#10;";
                return true;
            case '\r':
                text += L"&#13;";
                return true;
            default:
                return false;
        }
    };
    for (int i = 0; i < count; ++i) {
        const wchar_t c = raw[i];
        if (c == '<')
            return false;
        if (c != '&') {
            if (c == '"')
                text += L"&quot;";
            else
                text += c;
            continue;
        }
        if (i + 1 < count && raw[i + 1] == '#') {
            const bool hex = i + 2 < count && raw[i + 2] == 'x';
            const int digits = i + (hex ? 3 : 2);
            const int semicolon = CharacterReference(raw, digits, count, hex);
            if (semicolon < 0)
                return false;
            const unsigned v = ReadCodePoint(raw + digits, semicolon - digits, hex);
            // Characters beyond 0xFFFF are appended as UTF-16 without consulting escaped.
            if (v > 0xFFFF || !escaped(v))
                kv::platform::AppendUtf16(text, v);
            i = semicolon;
            continue;
        }
        const SEscape* named = nullptr;
        for (const SEscape& e : kEscapes)
            if (i + e.length < count &&
                std::wmemcmp(raw + i + 1, e.name, static_cast<size_t>(e.length)) == 0)
                named = &e;
        if (named == nullptr)
            return false;
        if (!escaped(named->character))
            text += named->character;
        i += named->length;
    }
    out.Assign(text.data(), static_cast<int>(text.size()));
    return true;
}

void EscapeString(const CStringW& source, CStringW& out) {
    Transform(EscapeXMLText, source, out);
}

void UnescapeString(const CStringW& source, CStringW& out) {
    Transform(UnescapeXMLText, source, out);
}

// ---- byte forms ----

namespace {

// word must be lowercase, because only the bytes are folded; reading stops with false at end.
bool AsciiNoCase(const BYTE* p, const BYTE* end, const char* word) {
    for (int i = 0; word[i] != 0; ++i) {
        if (p + i >= end)
            return false;
        BYTE c = p[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<BYTE>(c - 'A' + 'a');
        if (c != static_cast<BYTE>(word[i]))
            return false;
    }
    return true;
}

bool ByteSpace(BYTE c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Gives 4 only when the first construct, after optional white space, is "<?" then "xml" (matched
// as a prefix, in any case) and its first "encoding" with '=' before the first '>' names
// windows-1251. Every other case gives 3. "encoding" must follow a white-space byte.
int DeclaredEncoding(DWORD count, const BYTE* bytes) {
    const BYTE* p = bytes;
    const BYTE* end = bytes + count;
    while (p < end && ByteSpace(*p))
        ++p;
    if (end - p < 2 || p[0] != '<' || p[1] != '?')
        return 3;
    p += 2;
    while (p < end && ByteSpace(*p))
        ++p;
    if (!AsciiNoCase(p, end, "xml"))
        return 3;
    const BYTE* gt = static_cast<const BYTE*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
    const BYTE* declEnd = gt != nullptr ? gt : end;
    // Only the first "encoding" followed by '=' is judged; an unknown name there gives 3 at once.
    for (const BYTE* q = p + 3; q < declEnd; ++q) {
        if (!ByteSpace(*(q - 1)) || !AsciiNoCase(q, declEnd, "encoding"))
            continue;
        const BYTE* r = q + 8;
        while (r < declEnd && ByteSpace(*r))
            ++r;
        if (r >= declEnd || *r != '=')
            continue;
        ++r;
        while (r < declEnd && ByteSpace(*r))
            ++r;
        BYTE quote = 0;
        if (r < declEnd && (*r == '"' || *r == '\'')) {
            quote = *r;
            ++r;
        }
        struct {
            const char* name;
            int code;
        } const names[] = {{"utf-8", 3}, {"windows-1251", 4}};
        for (const auto& n : names) {
            const size_t len = std::strlen(n.name);
            if (!AsciiNoCase(r, declEnd, n.name))
                continue;
            // A quoted name must be followed by its quote before the '>'. An unquoted name matches
            // as a prefix, so encoding=utf-8x still counts as UTF-8.
            if (quote != 0 && (r + len >= declEnd || r[len] != quote))
                continue;
            return n.code;
        }
        return 3;
    }
    return 3;
}

}  // namespace

// Byte-order marks decide first: FF FE gives 0, FE FF gives 1 and EF BB BF gives 2. Without one,
// the declaration gives 3 or 4, and empty input gives 3.
int XMLBytesForm(DWORD count, const BYTE* bytes) {
    if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return 0;
    if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return 1;
    if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return 2;
    return count > 0 ? DeclaredEncoding(count, bytes) : 3;
}

int DecodeXMLBytes(DWORD count, const BYTE* bytes, CStringW& out) {
    // The form is returned even when out stays empty.
    out.Clear();
    const int code = XMLBytesForm(count, bytes);

    // UTF-16 after its mark, two bytes per unit in the order the mark gave. Fewer than four bytes
    // leave out empty, and an odd last byte is ignored: 7 bytes give (7 - 2) / 2 = 2 units.
    if (code == 0 || code == 1) {
        if (count < 4)
            return code;
        const int units = static_cast<int>((count - 2) / 2);
        wchar_t* target = out.AllocBuffer(units);
        for (int i = 0; i < units; ++i) {
            const BYTE lo = bytes[2 + 2 * i];
            const BYTE hi = bytes[3 + 2 * i];
            target[i] = code == 0 ? static_cast<wchar_t>(lo | (hi << 8))
                                  : static_cast<wchar_t>(hi | (lo << 8));
        }
        // Broken surrogate pairs cannot be read as text: nothing rather than a damaged text.
        if (!IsWellFormedUtf16(target, units))
            out.Clear();
        return code;
    }
    // UTF-8, read past the mark for form 2. Bytes that are not strict UTF-8 leave out empty while
    // the form is still returned.
    if (code == 2 || code == 3) {
        const int skip = code == 2 ? 3 : 0;
        if (!DecodeUtf8Strict(bytes + skip, count - skip, out))
            out.Clear();
        return code;
    }
    // Form 4 goes through the system ANSI code page, whichever that is.
    const int n = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(bytes),
                                      static_cast<int>(count), nullptr, 0);
    if (n > 0) {
        MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(bytes),
                            static_cast<int>(count), out.AllocBuffer(n), n);
    }
    return code;
}

// Forms 0 and 1 write UTF-16 with its mark, 2 UTF-8 with its mark, 3 UTF-8 without one, and 4 or
// any other code the ANSI code page. The new[] buffer belongs to the caller; on failure null comes
// back with count at 0.
BYTE* EncodeXMLBytes(DWORD* count, const CStringW& text, int code) {
    if (count != nullptr)
        *count = 0;
    const int n = text.GetLength();
    if (code < 0 || code > 4)
        code = 4;
    size_t size = 0;
    switch (code) {
        case 0:
        case 1:
            size = 2 * static_cast<size_t>(n) + 2;
            break;
        case 2:
            // These sizes are upper bounds: three bytes per UTF-16 unit cover UTF-8, whose
            // four-byte sequences take two units.
            size = 3 * static_cast<size_t>(n) + 3;
            break;
        case 3:
            size = 3 * static_cast<size_t>(n);
            break;
        default:
            // One byte per unit for the ANSI code page; WideCharToMultiByte returns 0 when the
            // result does not fit, and that gives null below.
            size = static_cast<size_t>(n);
    }
    // An empty text still has its byte-order mark in the forms that carry one.
    if (size == 0)
        return nullptr;
    BYTE* buffer = new (std::nothrow) BYTE[size];
    if (buffer == nullptr)
        return nullptr;
    const wchar_t* units = text.GetString();
    size_t written = 0;
    if (code == 0 || code == 1) {
        buffer[0] = code == 0 ? 0xFF : 0xFE;
        buffer[1] = code == 0 ? 0xFE : 0xFF;
        for (int i = 0; i < n; ++i) {
            // The mask keeps one 16-bit unit per character.
            const unsigned u = static_cast<unsigned>(units[i]) & 0xFFFF;
            buffer[2 + 2 * i] = static_cast<BYTE>(code == 0 ? u & 0xFF : u >> 8);
            buffer[3 + 2 * i] = static_cast<BYTE>(code == 0 ? u >> 8 : u & 0xFF);
        }
        written = size;
    } else if (code == 2 || code == 3) {
        size_t at = 0;
        if (code == 2) {
            buffer[0] = 0xEF;
            buffer[1] = 0xBB;
            buffer[2] = 0xBF;
            at = 3;
        }
        written = at + EncodeUtf8Proper(units, n, buffer + at);
    } else {
        written = static_cast<size_t>(
            WideCharToMultiByte(CP_ACP, 0, units, n, reinterpret_cast<char*>(buffer),
                                static_cast<int>(size), nullptr, nullptr));
    }
    // A conversion that wrote nothing frees the buffer and gives null.
    if (written == 0) {
        delete[] buffer;
        return nullptr;
    }
    if (count != nullptr)
        *count = static_cast<DWORD>(written);
    return buffer;
}

// Accepts a document as markup or as Base64 text. A null text, or one of spaces only, gives 3 with
// out empty.
int DecodeXMLInput(int count, CStringW& out, const wchar_t* text) {
    out.Clear();
    if (text == nullptr)
        return 3;
    if (count < 0)
        count = static_cast<int>(std::wcslen(text));
    int i = 0;
    while (i < count && WideIsSpace(text[i]))
        ++i;
    // Not markup: the rest is read as Base64 and decoded by DecodeXMLBytes, and 0x10000 is added
    // to the form returned. Base64 that does not decode gives 0x10000 alone with out empty.
    if (i < count && text[i] != '<') {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> bytes(Base64Decode(text + i, count - i, &size));
        if (!bytes)
            return 0x10000;
        return DecodeXMLBytes(size, bytes.get(), out) + 0x10000;
    }
    if (i >= count)
        return 3;
    // Markup arrives as UTF-8 read through the ANSI code page: back to bytes, then UTF-8. A text
    // that is no such thing (its characters are no ANSI bytes, or the bytes no UTF-8) is the
    // markup as ordinary text, as a page writes it.
    const int n = WideCharToMultiByte(CP_ACP, 0, text + i, count - i, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return 3;
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[static_cast<size_t>(n)]);
    if (!bytes)
        return 3;
    WideCharToMultiByte(CP_ACP, 0, text + i, count - i, bytes.get(), n, nullptr, nullptr);
    // Example, on a system whose ANSI code page is windows-1251: the UTF-8 bytes D0 96 of "Ж",
    // read as ANSI, appear as "Р–". The round trip gives back D0 96, and out becomes "Ж". A real
    // "Ж" in the text turns into the single byte C6, which is no UTF-8, so the text is kept as it
    // is and flagged with kXmlMarkupAsText.
    const CStringW back(bytes.get(), n);
    const bool ansi = back.GetLength() == count - i &&
                      std::wmemcmp(back.GetString(), text + i, static_cast<size_t>(count - i)) == 0;
    if (ansi &&
        DecodeUtf8Strict(reinterpret_cast<const BYTE*>(bytes.get()), static_cast<DWORD>(n), out))
        return 3;
    out.Clear();
    // Ordinary text with broken surrogate pairs is refused, giving 3 with out empty.
    if (!IsWellFormedUtf16(text + i, count - i))
        return 3;
    out.Assign(text + i, count - i);
    return 3 | kXmlMarkupAsText;
}
