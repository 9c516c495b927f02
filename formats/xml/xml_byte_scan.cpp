// SPDX-License-Identifier: GPL-3.0-or-later
// The tree's parser and writer walked over bytes: the same constructs (xml_text_scan.h) read
// at the same places, each written as the tree's writer writes the node it becomes.
#include "formats/xml/xml_byte_scan.h"

#include <cstring>

#include "formats/xml/xml_text_scan.h"
#include "formats/xml/xml_tree.h"

using namespace xmlscan;

namespace {

// Walks XML text construct by construct and puts each one in the form the tree's writer gives it.
// The result goes into an output string, nowhere (scan only), or is compared with the text itself;
// findings are collected in m_scan.
class CByteWalker {
public:
    // size is the text's length in bytes, and out may be null. id, when given, replaces or adds
    // the root's Id attribute.
    CByteWalker(const char* text, int size, const std::string* id, std::string* out)
        : m_text(text), m_end(size), m_id(id), m_out(out) {}

    // Compares what the writer gives with the text itself instead of writing it.
    void CompareWithText() { m_compare = true; }
    // True only when every byte put matched the text and the writes covered all of it: a 40-byte
    // text is unchanged only after exactly 40 matching bytes.
    bool Unchanged() const { return !m_changed && m_at == static_cast<size_t>(m_end); }
    // Where the root's end tag starts in what the writer gives; npos for none.
    size_t RootEnd() const { return m_rootEnd; }

    // Any failure resets the result to a default SXmlByteScan, so callers never see partial
    // findings from an unfaithful walk.
    SXmlByteScan Walk() {
        bool closed = false;
        m_scan.faithful = true;
        Level(0, 0, false, 0, 0, &closed);
        if (!m_scan.faithful)
            m_scan = SXmlByteScan{};
        return m_scan;
    }

private:
    // In compare mode a matching write advances m_at, and once a mismatch or overrun is seen
    // m_changed stays set. When text already points at m_text + m_at the bytes are the same, so
    // memcmp is skipped.
    void Put(const char* text, int n) {
        if (m_out != nullptr)
            m_out->append(text, static_cast<size_t>(n));
        if (!m_compare)
            return;
        if (m_changed || m_at + static_cast<size_t>(n) > static_cast<size_t>(m_end) ||
            (text != m_text + m_at &&
             std::memcmp(m_text + m_at, text, static_cast<size_t>(n)) != 0))
            m_changed = true;
        m_at += static_cast<size_t>(n);
    }
    // The writer's current output length: the compare cursor, the output size, or 0 when neither
    // is kept.
    size_t Written() const { return m_compare ? m_at : m_out != nullptr ? m_out->size() : 0; }
    void Put(const char* text) { Put(text, static_cast<int>(std::strlen(text))); }
    void Put(const std::string& text) { Put(text.data(), static_cast<int>(text.size())); }
    void Fail() { m_scan.faithful = false; }

    // Matches a two-character name "id" in any case, such as "Id" or "ID".
    bool IsIdName(int start, int end) const {
        return end - start == 2 && Upper(m_text[start]) == 'I' && Upper(m_text[start + 1]) == 'D';
    }

    // The attributes of a start tag, each written " name=value"; the root's Id set on the way.
    bool Attributes(SAttributeText a, bool root) {
        // ScanAttributeList clears whole when the list does not parse fully; count lets an
        // over-long list fail after the scan.
        bool whole = true;
        int count = 0;
        bool idWritten = false;
        ScanAttributeList(
            m_text + a.start, a.end - a.start, &whole,
            [&](int nameStart, int nameEnd, int valueStart, int valueEnd) {
                ++count;
                const char* base = m_text + a.start;
                Put(" ");
                Put(base + nameStart, nameEnd - nameStart);
                Put("=");
                if (!root) {
                    Put(base + valueStart, valueEnd - valueStart);
                    return;
                }
                // Any byte at or above 0x80 in a root attribute name clears asciiRootNames, which
                // WriteXmlBytesWithId requires.
                for (int i = nameStart; i < nameEnd; ++i)
                    if (static_cast<unsigned char>(base[i]) >= 0x80)
                        m_scan.asciiRootNames = false;
                // Only the root's first Id attribute is taken; any later one is written unchanged.
                const bool id = !m_scan.idFound && IsIdName(a.start + nameStart, a.start + nameEnd);
                if (id) {
                    m_scan.idFound = true;
                    // The value span includes its quotes, so one byte is dropped at each end: a
                    // quoted "abc" spans 5 bytes and idRaw gets 3.
                    m_scan.idRaw.assign(base + valueStart + 1,
                                        static_cast<size_t>(valueEnd - valueStart - 2));
                }
                if (id && m_id != nullptr) {
                    Put("\"");
                    Put(*m_id);
                    Put("\"");
                    idWritten = true;
                } else {
                    Put(base + valueStart, valueEnd - valueStart);
                }
            });
        if (count > kMaxXmlAttributes || !whole)
            return false;
        // When an id was given and the root has no Id attribute, one is appended after its other
        // attributes.
        if (root && m_id != nullptr && !idWritten) {
            Put(" Id=\"");
            Put(*m_id);
            Put("\"");
        }
        return true;
    }

    // A processing instruction's data as the writer gives it back: the XML declaration as its
    // pseudo-attributes when they are whole, any other data as written after one space.
    void InstructionData(const SConstruct& c, SAttributeText a) {
        // An instruction with no data gets nothing between its target and "?>".
        const int n = a.end - a.start;
        if (n <= 0)
            return;
        const char* data = m_text + a.start;
        // The pseudo-attributes are collected in a side string first, so nothing is written when
        // the list is not whole; the raw data then goes out after one space.
        const bool declaration =
            c.textEnd - c.textStart == 3 && std::memcmp(m_text + c.textStart, "xml", 3) == 0;
        if (declaration) {
            bool whole = true;
            std::string written;
            ScanAttributeList(data, n, &whole, [&](int ns, int ne, int vs, int ve) {
                written += ' ';
                written.append(data + ns, static_cast<size_t>(ne - ns));
                written += '=';
                written.append(data + vs, static_cast<size_t>(ve - vs));
            });
            if (whole) {
                Put(written);
                return;
            }
        }
        Put(" ");
        Put(data, n);
    }

    // One level of content, as CSCLXMLTree::ParseLevel reads it.
    int Level(int pos, int depth, bool nested, int nameStart, int nameLength, bool* closed) {
        *closed = false;
        // Text between constructs is written as it is. With no further '<', the rest is content
        // and the level ends at the end of the text.
        while (pos < m_end) {
            const int lt = FindChar<char>(m_text, pos, m_end, '<');
            const int b = lt < 0 ? m_end : lt;
            Put(m_text + pos, b - pos);
            if (lt < 0)
                return m_end;
            SConstruct c = ScanConstruct(m_text, lt, m_end);
            // A construct the scanner cannot reproduce, or one with no closing '>', makes the
            // whole walk unfaithful.
            if (c.unfaithful || c.gt < 0) {
                Fail();
                return m_end;
            }
            pos = c.gt + 1;
            const char* name = m_text + c.textStart;
            const int length = c.textEnd - c.textStart;
            if (c.endTag) {
                // An end tag must name the element that opened this level, with only spaces before
                // '>'; otherwise, or at depth 0, the walk fails.
                if (!nested || length != nameLength ||
                    std::memcmp(name, m_text + nameStart, static_cast<size_t>(length)) != 0 ||
                    !IsSpaceOnly(m_text, c.textEnd, c.gt))
                    Fail();
                *closed = nested;
                return pos;
            }
            if (c.type == XML_NODE_COMMENT || c.type == XML_NODE_CDATA ||
                c.type == XML_NODE_DECLARATION) {
                // Comments, CDATA sections and declarations are written with their standard
                // delimiters around their raw text.
                Put(c.type == XML_NODE_COMMENT ? "<!--"
                    : c.type == XML_NODE_CDATA ? "<![CDATA["
                                               : "<!");
                Put(name, length);
                Put(c.type == XML_NODE_COMMENT ? "-->" : c.type == XML_NODE_CDATA ? "]]>" : ">");
                continue;
            }
            const SAttributeText attributes = AttributeText(m_text, c);
            Put(c.type == XML_NODE_PI ? "<?" : "<");
            Put(name, length);
            if (c.type == XML_NODE_PI) {
                InstructionData(c, attributes);
                Put("?>");
                continue;
            }
            // Only the first element at depth 0 is the root; a later top-level element gets no Id
            // handling.
            const bool root = depth == 0 && !m_scan.hasRoot;
            m_scan.hasRoot = true;
            if (root && c.type == XML_NODE_EMPTY_ELEMENT)
                m_emptyRoot = true;
            if (!Attributes(attributes, root)) {
                Fail();
                return m_end;
            }
            Put(c.type == XML_NODE_EMPTY_ELEMENT ? "/>" : ">");
            if (c.type != XML_NODE_ELEMENT)
                continue;
            // Nesting is capped at kMaxXmlDepth levels, which also bounds the recursion.
            if (depth + 1 >= kMaxXmlDepth) {
                Fail();
                return m_end;
            }
            bool childClosed = false;
            pos = Level(pos, depth + 1, true, c.textStart, length, &childClosed);
            if (!m_scan.faithful)
                return m_end;
            // Reaching the end of the text without the element's end tag fails.
            if (!childClosed) {
                Fail();
                return m_end;
            }
            // This is recorded before the end tag is written, so m_rootEnd is where the root's
            // "</" starts.
            if (root)
                m_rootEnd = Written();
            Put("</");
            Put(name, length);
            Put(">");
        }
        return pos < m_end ? pos : m_end;
    }

    const char* m_text;
    int m_end;
    const std::string* m_id;
    std::string* m_out;
    SXmlByteScan m_scan;
    bool m_compare = false;
    bool m_changed = false;
    bool m_emptyRoot = false;
    // The position in m_text that the next compared write must match.
    size_t m_at = 0;
    size_t m_rootEnd = std::string::npos;

public:
    bool EmptyRoot() const { return m_emptyRoot; }
};

}  // namespace

// Checks the text and reports its findings without writing anything.
SXmlByteScan ScanXmlBytes(const char* text, int size) {
    return CByteWalker(text, size, nullptr, nullptr).Walk();
}

// On success, out holds the rewritten text with the root's Id set to id. On failure, with no root
// or with non-ASCII root attribute names, out is swapped with an empty string to release its
// storage and false is returned.
bool WriteXmlBytesWithId(const char* text, int size, const std::string& id, std::string& out) {
    out.clear();
    out.reserve(static_cast<size_t>(size) + id.size() + 8);
    const SXmlByteScan scan = CByteWalker(text, size, &id, &out).Walk();
    if (!scan.faithful || !scan.hasRoot || !scan.asciiRootNames) {
        std::string().swap(out);
        return false;
    }
    return true;
}

// True only for text the writer would reproduce byte for byte, with a root that is not an empty
// element. Since output and text match, *rootEnd is also the root end tag's offset in the text.
bool XmlBytesAsWritten(const char* text, int size, size_t* rootEnd) {
    CByteWalker walker(text, size, nullptr, nullptr);
    walker.CompareWithText();
    const SXmlByteScan scan = walker.Walk();
    if (!scan.faithful || !scan.hasRoot || walker.EmptyRoot() || !walker.Unchanged() ||
        walker.RootEnd() == std::string::npos)
        return false;
    *rootEnd = walker.RootEnd();
    return true;
}
