// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/tlv_field.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/codecs.h"
#include "platform/char_codes.h"
#include "platform/codepage.h"

namespace {

// These four characters are the blanks that the path syntax ignores around tags, conditions and
// values.
bool IsBlank(wchar_t ch) {
    return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n';
}

// [begin, end) without blanks around it.
void TrimBlanks(const wchar_t*& begin, const wchar_t*& end) {
    while (begin < end && IsBlank(*begin))
        ++begin;
    while (end > begin && IsBlank(end[-1]))
        --end;
}

// A tag written in hexadecimal, or '*' (any tag). False for anything else.
bool ParseTag(const wchar_t* begin, const wchar_t* end, bool& any, DWORD& tag) {
    TrimBlanks(begin, end);
    any = false;
    tag = 0;
    // "*" alone sets any and leaves tag at 0.
    if (end - begin == 1 && *begin == L'*') {
        any = true;
        return true;
    }
    // Eight hex digits at most, so the value always fits a DWORD: "9F1A" gives 0x9F1A.
    if (begin == end || end - begin > 8)
        return false;
    for (const wchar_t* p = begin; p < end; ++p) {
        if (kv::platform::HexDigitValue(*p) < 0)
            return false;
        // HexDigitValue only filters here; the value is computed below. c | 0x20 folds 'A'-'F' to
        // lower case, so 'B' and 'b' both give 11.
        const wchar_t c = *p;
        const DWORD v =
            c <= L'9' ? static_cast<DWORD>(c - L'0') : static_cast<DWORD>((c | 0x20) - L'a' + 10);
        tag = (tag << 4) | v;
    }
    return true;
}

struct Bytes {
    std::unique_ptr<BYTE[]> data;
    DWORD size = 0;
};

// Blanks are trimmed, then b takes ownership of the buffer HexToBytes returns, with the size
// HexToBytes reports.
Bytes ReadHex(const wchar_t* begin, const wchar_t* end) {
    TrimBlanks(begin, end);
    Bytes b;
    b.data.reset(HexToBytes(begin, static_cast<int>(end - begin), &b.size));
    return b;
}

// An empty value never matches, not even a field of length 0. So "[.=]" matches nothing.
bool SameContent(const CSCLTLVField& field, const Bytes& bytes) {
    return bytes.size != 0 && field.GetLength() == bytes.size &&
           std::memcmp(field.GetValue(), bytes.data.get(), bytes.size) == 0;
}

// One parsed step of a path.
struct Step {
    bool parent = false;  // ".."
    bool anyTag = false;
    DWORD tag = 0;
    enum class Kind { kNone, kIndex, kHasChild, kChildEquals, kSelfEquals } kind = Kind::kNone;
    DWORD index = 0;
    bool anyChildTag = false;
    DWORD childTag = 0;
    Bytes value;
};

// The grammar is ".." or a tag, optionally followed by one bracketed condition. The condition is
// "." (none), a decimal n (the n-th child with that tag), a child tag (kHasChild), tag=hex (a
// child with that content) or .=hex (the field's own content). Example: "30[06=2A03]".
bool ParseStep(const wchar_t* begin, const wchar_t* end, Step& step) {
    TrimBlanks(begin, end);
    if (end - begin == 2 && begin[0] == L'.' && begin[1] == L'.') {
        step.parent = true;
        return true;
    }
    const wchar_t* open = begin;
    while (open < end && *open != L'[')
        ++open;
    if (!ParseTag(begin, open, step.anyTag, step.tag))
        return false;
    if (open == end)
        return true;
    // After trimming, the step must end in ']', so any text after the bracket fails the whole
    // step.
    const wchar_t* close = end - 1;
    if (*close != L']')
        return false;
    const wchar_t* p = open + 1;
    const wchar_t* q = close;
    TrimBlanks(p, q);
    const wchar_t* eq = p;
    while (eq < q && *eq != L'=')
        ++eq;
    const wchar_t* left = p;
    const wchar_t* leftEnd = eq;
    TrimBlanks(left, leftEnd);
    if (eq == q) {
        if (leftEnd - left == 1 && *left == L'.')
            return true;  // "." alone: no condition
        bool digits = left < leftEnd;
        for (const wchar_t* d = left; d < leftEnd; ++d)
            digits = digits && *d >= L'0' && *d <= L'9';
        if (digits) {
            // Digits are added only while n fits in 32 bits, and a longer index is pinned to
            // 0xFFFFFFFF.
            unsigned long long n = 0;
            for (const wchar_t* d = left; d < leftEnd && n <= 0xFFFFFFFFull; ++d)
                n = n * 10 + static_cast<unsigned>(*d - L'0');
            step.kind = Step::Kind::kIndex;
            step.index = n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(n);
            return true;
        }
        step.kind = Step::Kind::kHasChild;
        return ParseTag(left, leftEnd, step.anyChildTag, step.childTag);
    }
    // The value is read before the left side is checked. In "[=41]" the left side is empty,
    // ParseTag rejects it, and the step fails.
    step.value = ReadHex(eq + 1, q);
    if (leftEnd - left == 1 && *left == L'.') {
        step.kind = Step::Kind::kSelfEquals;
        return true;
    }
    step.kind = Step::Kind::kChildEquals;
    return ParseTag(left, leftEnd, step.anyChildTag, step.childTag);
}

// The end of the step starting at path ('/' outside brackets, or the end of the text).
const wchar_t* StepEnd(const wchar_t* path) {
    // Depth counts open brackets, so a '/' inside a condition does not end the step. A ']' with no
    // open bracket is an ordinary character.
    int depth = 0;
    const wchar_t* p = path;
    for (; *p != 0; ++p) {
        if (*p == L'[')
            ++depth;
        else if (*p == L']' && depth > 0)
            --depth;
        else if (*p == L'/' && depth == 0)
            break;
    }
    return p;
}

// A rest holding only blanks and slashes counts as empty, so a trailing "/" or trailing spaces
// leave the current step as the last.
bool OnlyBlanks(const wchar_t* p) {
    while (*p != 0 && (IsBlank(*p) || *p == L'/'))
        ++p;
    return *p == 0;
}

// Deletes the fields of a list when it goes.
struct FieldList {
    CList<CSCLTLVField*> list;
    ~FieldList() { list.DeleteAll(); }
};

// The field's content is parsed as a list of children. The answer is true when a child with the
// wanted tag (or any tag, for '*') exists, and for kChildEquals its content must also equal the
// step's value.
bool HasChild(const CSCLTLVField& field, const Step& step) {
    FieldList children;
    CSCLTLVField::ParseList(children.list, field.GetValue(), field.GetLength());
    for (auto* node = children.list.GetHead(); node != nullptr; node = node->next) {
        const CSCLTLVField* child = CList<CSCLTLVField*>::ElementOf(node);
        if (!step.anyChildTag && child->GetTag() != step.childTag)
            continue;
        if (step.kind == Step::Kind::kHasChild || SameContent(*child, step.value))
            return true;
    }
    return false;
}

// Digits are written least significant first, then reversed. 24 places hold any unsigned long, and
// 0 gives "0".
std::wstring DecimalText(unsigned long value) {
    wchar_t digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::wstring out;
    while (n > 0)
        out += digits[--n];
    return out;
}

}  // namespace

CSCLTLVField::CSCLTLVField() : m_tag{0, 0, 0, 0, 0}, m_nLength(0), m_pValue(nullptr) {}

CSCLTLVField::CSCLTLVField(const CSCLTLVField& other) : CSCLTLVField() {
    *this = other;
}

// The copy is deep, with a new buffer of the same length. If the allocation fails, the field stays
// as Reset left it, with a zero tag as well, because the tag is copied after that return.
CSCLTLVField& CSCLTLVField::operator=(const CSCLTLVField& other) {
    if (this == &other)
        return *this;
    Reset();
    if (other.m_pValue != nullptr && other.m_nLength > 0) {
        m_pValue = new (std::nothrow) BYTE[other.m_nLength];
        if (m_pValue == nullptr)
            return *this;  // allocation failure leaves the field empty
        std::memcpy(m_pValue, other.m_pValue, other.m_nLength);
    }
    std::memcpy(m_tag, other.m_tag, sizeof m_tag);
    // A source with no value or a length of 0 gives a field of length 0 with a null value.
    m_nLength = m_pValue != nullptr ? other.m_nLength : 0;
    return *this;
}

CSCLTLVField::~CSCLTLVField() {
    delete[] m_pValue;
}

void CSCLTLVField::Reset() {
    delete[] m_pValue;
    m_pValue = nullptr;
    m_nLength = 0;
    std::memset(m_tag, 0, sizeof m_tag);
}

// The tag is one octet, or more when its low five bits are all set: continuation octets carry
// 0x80, with at most four after the first. The length is short form (below 0x80), long form
// (0x80|n, then n ≤ 4 big-endian octets) or indefinite (0x80). The answer is header plus content,
// or 0 when truncated. Example: 30 03 02 01 05 gives tag 30, length 3, header 2 and answer 5.
DWORD CSCLTLVField::ParseHeader(BYTE tagBytes[5], DWORD* length, const BYTE* buffer,
                                DWORD bufferLength, DWORD* headerLength) {
    std::memset(tagBytes, 0, 5);
    *length = 0;
    *headerLength = 0;
    if (buffer == nullptr || bufferLength == 0)
        return 0;
    DWORD pos = 0;
    tagBytes[0] = buffer[pos++];
    if ((tagBytes[0] & 0x1F) == 0x1F) {
        for (int k = 1;; ++k) {
            if (pos >= bufferLength)
                return 0;
            const BYTE b = buffer[pos++];
            tagBytes[k] = b;
            if ((b & 0x80) == 0)
                break;
            if (k == 4)
                return 0;  // a fifth tag octet would be needed
        }
    }
    if (pos >= bufferLength)
        return 0;
    const BYTE first = buffer[pos++];
    if ((first & 0x80) == 0) {
        *length = first;
    } else {
        const DWORD n = first & 0x7F;
        // If the buffer ends in 00 00, the content runs up to those two bytes even when an earlier
        // 00 00 exists. Otherwise the first 00 00 after the header ends it, and with none the
        // answer is bufferLength + 2. Example: 30 80 01 00 00 gives length 1 and answer 5.
        if (n == 0) {
            // Indefinite form.
            *headerLength = pos;
            if (bufferLength >= pos + 2 && buffer[bufferLength - 2] == 0 &&
                buffer[bufferLength - 1] == 0) {
                *length = bufferLength - 2 - pos;
                return bufferLength;
            }
            for (DWORD i = pos; i + 1 < bufferLength; ++i) {
                if (buffer[i] == 0 && buffer[i + 1] == 0) {
                    *length = i - pos;
                    return i + 2;
                }
            }
            *length = bufferLength - pos;
            return bufferLength + 2;
        }
        if (n > 4 || bufferLength - pos < n)
            return 0;
        DWORD value = 0;
        for (DWORD i = 0; i < n; ++i)
            value = (value << 8) | buffer[pos++];
        *length = value;
    }
    // Comparing with the room left, rather than adding pos to the length, keeps a length near
    // 0xFFFFFFFF from wrapping.
    if (*length > bufferLength - pos) {
        *length = 0;
        return 0;
    }
    *headerLength = pos;
    return pos + *length;
}

// Reset comes first, so a failed load leaves an empty field. The content is copied, so the field
// never points into buffer. The answer is ParseHeader's, which can exceed length for an
// unterminated indefinite length.
DWORD CSCLTLVField::Load(const BYTE* buffer, DWORD length) {
    Reset();
    BYTE tag[5];
    DWORD contentLength = 0;
    DWORD headerLength = 0;
    const DWORD occupied = ParseHeader(tag, &contentLength, buffer, length, &headerLength);
    if (occupied == 0)
        return 0;
    // Content of length 0 keeps m_pValue null.
    if (contentLength > 0) {
        m_pValue = new (std::nothrow) BYTE[contentLength];
        if (m_pValue == nullptr)
            return 0;
        std::memcpy(m_pValue, buffer + headerLength, contentLength);
    }
    std::memcpy(m_tag, tag, sizeof m_tag);
    m_nLength = contentLength;
    return occupied;
}

// One new field is appended per element until the buffer is used up or an element fails, and the
// list owns every field appended. The answer is the bytes consumed, so a smaller answer than
// length marks trailing bytes that were not parsed. Example: 02 01 05 02 01 06 gives two fields
// and 6.
DWORD CSCLTLVField::ParseList(CList<CSCLTLVField*>& list, const BYTE* buffer, DWORD length) {
    DWORD pos = 0;
    while (pos < length) {
        CSCLTLVField* field = new (std::nothrow) CSCLTLVField;
        if (field == nullptr)
            break;
        const DWORD occupied = field->Load(buffer + pos, length - pos);
        if (occupied == 0 || list.Append(field) == nullptr) {
            delete field;
            break;
        }
        // Only the unterminated indefinite case answers more than the room left.
        if (occupied > length - pos) {
            // An unterminated indefinite length: it took the rest and ends the list.
            pos = length;
            break;
        }
        pos += occupied;
    }
    return pos;
}

// The tag octets are packed big-endian. A multi-octet tag stops at the first octet without 0x80,
// and at four octets at most so it fits: 9F 1A gives 0x9F1A.
DWORD CSCLTLVField::GetTag() const {
    DWORD tag = m_tag[0];
    if ((m_tag[0] & 0x1F) == 0x1F) {
        for (int k = 1; k < 4; ++k) {
            tag = (tag << 8) | m_tag[k];
            if ((m_tag[k] & 0x80) == 0)
                break;
        }
    }
    return tag;
}

// The path is matched against this field's children, not the field itself: "30/06" finds a 06
// inside a 30 child. The result is a new copy that the caller deletes, or null. This field seeds
// the ancestors list for "..".
CSCLTLVField* CSCLTLVField::Find(const wchar_t* path) const {
    if (path == nullptr)
        return nullptr;
    CList<CSCLTLVField*> ancestors;
    ancestors.Append(const_cast<CSCLTLVField*>(this));
    return FindInChildren(*this, path, ancestors);
}

// The search is depth-first. When a step matches several children, each is tried in turn, and the
// search backtracks when the rest of the path fails below one. The current field is pushed before
// recursing and removed after, so the tail of ancestors is always the parent of the field being
// searched.
CSCLTLVField* CSCLTLVField::FindInChildren(const CSCLTLVField& field, const wchar_t* path,
                                           CList<CSCLTLVField*>& ancestors) {
    while (IsBlank(*path))
        ++path;
    if (*path == L'/')
        ++path;
    for (;;) {
        const wchar_t* end = StepEnd(path);
        Step step;
        if (!ParseStep(path, end, step))
            return nullptr;
        const wchar_t* rest = *end == L'/' ? end + 1 : end;
        const bool last = OnlyBlanks(rest);
        // A final ".." returns a copy of the tail of ancestors. At the top level that tail is the
        // field Find was called on.
        if (step.parent) {
            if (last) {
                const CSCLTLVField* parent =
                    ancestors.GetTail() != nullptr
                        ? CList<CSCLTLVField*>::ElementOf(ancestors.GetTail())
                        : &field;
                return new (std::nothrow) CSCLTLVField(*parent);
            }
            path = rest;  // a ".." inside the path is skipped
            continue;
        }

        FieldList children;
        ParseList(children.list, field.GetValue(), field.GetLength());
        // seen counts only children with the step's tag, starting from 1. So "[2]" is the second
        // such child, and "[0]" never matches.
        DWORD seen = 0;
        for (auto* node = children.list.GetHead(); node != nullptr; node = node->next) {
            const CSCLTLVField* child = CList<CSCLTLVField*>::ElementOf(node);
            if (!step.anyTag && child->GetTag() != step.tag)
                continue;
            ++seen;
            bool match = true;
            switch (step.kind) {
                case Step::Kind::kNone:
                    break;
                case Step::Kind::kIndex:
                    match = seen == step.index;
                    break;
                case Step::Kind::kHasChild:
                case Step::Kind::kChildEquals:
                    match = HasChild(*child, step);
                    break;
                case Step::Kind::kSelfEquals:
                    match = SameContent(*child, step.value);
                    break;
            }
            if (!match)
                continue;
            if (last)
                return new (std::nothrow) CSCLTLVField(*child);
            __POSITION* pushed = ancestors.Append(const_cast<CSCLTLVField*>(&field));
            CSCLTLVField* found = FindInChildren(*child, rest, ancestors);
            ancestors.Remove(pushed);
            if (found != nullptr)
                return found;
            // Once the n-th child has been tried, no later child can qualify.
            if (step.kind == Step::Kind::kIndex)
                break;  // only the n-th child qualifies
        }
        return nullptr;
    }
}

void OidToString(const BYTE* content, DWORD length, CStringW& out) {
    if (content == nullptr || length == 0) {
        out.Clear();
        return;
    }
    std::wstring text = DecimalText(content[0] / 40u);
    text += L'.';
    text += DecimalText(content[0] % 40u);
    unsigned long arc = 0;
    int octets = 0;
    for (DWORD i = 1; i < length; ++i) {
        arc = (arc << 7) | (content[i] & 0x7Fu);
        ++octets;
        if ((content[i] & 0x80) == 0 || octets == 4) {
            text += L'.';
            text += DecimalText(arc);
            arc = 0;
            octets = 0;
        }
    }
    out.Assign(text.data(), static_cast<int>(text.size()));
}

void ExtractCommonName(const BYTE* content, DWORD length, CStringW& out) {
    out.Clear();
    FieldList names;
    CSCLTLVField::ParseList(names.list, content, length);
    std::wstring joined;
    for (auto* node = names.list.GetHead(); node != nullptr; node = node->next) {
        const CSCLTLVField* rdn = CList<CSCLTLVField*>::ElementOf(node);
        std::unique_ptr<CSCLTLVField> type(rdn->Find(L"30/06"));
        std::unique_ptr<CSCLTLVField> value(rdn->Find(L"30/*[2]"));
        if (!type || !value)
            continue;
        CStringW oid;
        OidToString(type->GetValue(), type->GetLength(), oid);
        const wchar_t kCommonName[] = L"2.5.4.3";
        // The length check skips the string compare for OIDs of any other length.
        if (oid.GetLength() != 7 || std::wstring(oid.GetString()) != kCommonName)
            continue;  // digits and dots: ignoring case changes nothing

        std::wstring text;
        const BYTE* v = value->GetValue();
        const DWORD n = value->GetLength();
        if (value->GetTag() == 0x0C) {
            if (n > 0) {
                // UTF-8 never needs more UTF-16 units than bytes, so n units give enough room. The
                // text is then cut to the count DecodeUtf8 returns.
                std::wstring units(n, L'\0');
                int got = DecodeUtf8(v, units.data(), static_cast<int>(n), static_cast<int>(n));
                text.assign(units.data(), static_cast<std::size_t>(got));
            }
        } else if (value->GetTag() == 0x1E) {
            // Two bytes make one big-endian unit, and an odd last byte is dropped.
            for (DWORD i = 0; i + 1 < n; i += 2)
                text += static_cast<wchar_t>((v[i] << 8) | v[i + 1]);
        } else if (n > 0) {
            CStringW ansi(reinterpret_cast<const char*>(v), static_cast<int>(n));
            text.assign(ansi.GetString(), static_cast<std::size_t>(ansi.GetLength()));
        }

        // A value holding a double quote, comma or semicolon is wrapped in quotes, with inner
        // quotes doubled, so the ", " join stays separable: a,b becomes "a,b".
        if (text.find_first_of(L"\",;") != std::wstring::npos) {
            std::wstring quoted = L"\"";
            for (wchar_t c : text) {
                quoted += c;
                if (c == L'"')
                    quoted += L'"';
            }
            quoted += L'"';
            text.swap(quoted);
        }
        if (!joined.empty())
            joined += L", ";
        joined += text;
    }
    out.Assign(joined.data(), static_cast<int>(joined.size()));
}
