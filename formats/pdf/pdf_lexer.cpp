// SPDX-License-Identifier: GPL-3.0-or-later
// The lexical layer of the reader: character classes and keywords, dictionaries and their
// entries, arrays, strings, object bodies, references and the items of a value.
#include <climits>
#include <cstring>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"

using pdfutil::Atoi;
using pdfutil::FindKeyword;
using pdfutil::SkipToWhite;
using pdfutil::SkipWhite;
using pdfutil::SkipWhiteAndComments;

// True only when the keyword sits at pos as a whole token: the bytes match and the byte after them
// is the end, whitespace or a delimiter. So "stream\r" matches "stream" while "streams" does not,
// and a pos past end - n fails before memcmp could read beyond end.
bool CPDF::MatchKeyword(const BYTE* data, int end, int pos, const char* keyword) {
    const int n = static_cast<int>(std::strlen(keyword));
    if (pos < 0 || pos > end - n)
        return false;
    if (std::memcmp(data + pos, keyword, n) != 0)
        return false;
    if (pos + n == end)
        return true;
    const BYTE next = data[pos + n];
    return IsWhite(next) || IsDelimiter(next);
}

// Skips one dictionary from its "<<" at pos and adds each entry to object when it is not null. It
// returns the position after the closing ">>", or end when none comes. Nested values come back
// here through ParseEntry and SkipComposite with a null object, so m_nDepth counts dictionaries
// and arrays together.
int CPDF::ParseDictionary(const BYTE* data, int end, int pos, CObject* object) {
    // Past kMaxDepth the first load error becomes PDF_E_LIMIT and end is returned, so every caller
    // up the nesting stops at once. The count is undone first so it stays balanced.
    if (++m_nDepth > kMaxDepth) {
        --m_nDepth;
        if (m_dwLoadError == 0)
            m_dwLoadError = PDF_E_LIMIT;
        return end;
    }
    pos += 2;
    while (pos < end) {
        const BYTE c = data[pos];
        if (c == '/') {
            pos = ParseEntry(data, end, pos, object);
        } else if (c == '>' && pos + 1 < end && data[pos + 1] == '>') {
            pos += 2;
            break;
        } else {
            ++pos;
        }
    }
    --m_nDepth;
    return pos;
}

// Reads one entry from the '/' at pos. The key runs to the first whitespace or delimiter. The
// value runs from the next non-white byte to the first '%', '/', '>' or ']' outside a composite.
// That terminator is returned unconsumed, so the caller sees the next name or ">>". A value that
// is itself a name, as in "/Filter/FlateDecode", ends at once with length zero, and its name is
// read as the next entry.
int CPDF::ParseEntry(const BYTE* data, int end, int pos, CObject* object) {
    int k = SkipWhite(data, end, pos + 1);
    const int keyStart = k;
    while (k < end && !IsWhite(data[k]) && !IsDelimiter(data[k]))
        ++k;
    const int keyEnd = k;
    const int valueStart = SkipWhite(data, end, k);
    int p = valueStart;
    bool ended = false;
    while (p < end) {
        const BYTE c = data[p];
        // Only delimiters begin a composite or end the value.
        if (!IsDelimiter(c)) {
            ++p;
        } else if (int next = SkipComposite(data, end, p); next >= 0) {
            p = next;
        } else if (c == '%' || c == '/' || c == '>' || c == ']') {
            ended = true;
            break;
        } else {
            ++p;
        }
    }
    if (object != nullptr) {
        // The key holds no whitespace to trim: it ends at the first.
        const int valueLength = ended ? p - valueStart : 0;
        ChargeModel(kEntryCost + (keyEnd - keyStart) + valueLength);
        object->AddEntry(
            NewEntry(data + keyStart, keyEnd - keyStart, data + valueStart, valueLength));
    }
    return p;
}

// Returns the position just after the string, array, dictionary or hex string beginning at pos, or
// -1 when that byte begins none of them. A hex string runs to its first '>' inclusive, or to end
// when there is none.
int CPDF::SkipComposite(const BYTE* data, int end, int pos) {
    switch (data[pos]) {
        case '(':
            return SkipString(data, end, pos);
        case '[':
            return ParseArray(data, end, pos, nullptr);
        case '<':
            if (pos + 1 < end && data[pos + 1] == '<')
                return ParseDictionary(data, end, pos, nullptr);
            while (pos < end && data[pos] != '>')
                ++pos;
            return pos < end ? pos + 1 : pos;
        default:
            return -1;
    }
}

// Called at a '('. depth counts unescaped parentheses, so "(a(b)c)" goes 1, 2, 1, 0 and returns
// the position after the last ')'. A backslash before a newline, parenthesis or backslash is
// skipped together with that byte, so "\)" closes nothing. An unclosed string returns end.
int CPDF::SkipString(const BYTE* data, int end, int pos) {
    int depth = 0;
    int p = pos;
    while (p < end) {
        const BYTE c = data[p];
        if (c == '\\' && p + 1 < end) {
            const BYTE e = data[p + 1];
            if (e == '\n' || e == '\r' || e == '(' || e == ')' || e == '\\') {
                p += 2;
                continue;
            }
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth <= 0)
                return p + 1;
        }
        ++p;
    }
    return end;
}

// Skips one array from its '[' and returns the position after its ']', or end. With items not
// null, each whitespace-separated item is trimmed and appended. Composites stay whole inside one
// item, so "[3 0 R (a b)]" gives "3", "0", "R" and "(a b)". The depth bound works as in
// ParseDictionary.
int CPDF::ParseArray(const BYTE* data, int end, int pos, CList<CStringA*>* items) {
    if (++m_nDepth > kMaxDepth) {
        --m_nDepth;
        if (m_dwLoadError == 0)
            m_dwLoadError = PDF_E_LIMIT;
        return end;
    }
    int p = SkipWhite(data, end, pos + 1);
    int itemStart = p;
    while (p < end) {
        const BYTE c = data[p];
        if (!IsWhite(c) && !IsDelimiter(c)) {
            ++p;  // neither ends an item nor begins a composite or a name
        } else if (IsWhite(c) || c == ']') {
            if (items != nullptr && p > itemStart) {
                auto* item =
                    new CStringA(reinterpret_cast<const char*>(data + itemStart), p - itemStart);
                item->Trim();
                // An item that trims to nothing, or that Append refuses, is freed here.
                if (item->IsEmpty() || items->Append(item) == nullptr)
                    delete item;
            }
            if (c == ']') {
                --m_nDepth;
                return p + 1;
            }
            p = SkipWhite(data, end, p);
            itemStart = p;
        } else if (int next = SkipComposite(data, end, p); next >= 0) {
            p = next;
        } else if (c == '/') {
            p = ParseEntry(data, end, p, nullptr);
        } else {
            ++p;
        }
    }
    --m_nDepth;
    return end;
}

// Sets bodyStart and bodyLength as offsets into data and returns the position after "endobj".
// Inside an object stream, which has no "endobj", it returns the position after the body and its
// trailing whitespace instead.
int CPDF::ParseObjectBody(const BYTE* data, int end, CObject* object, int pos, bool objectStream) {
    pos = objectStream ? SkipWhiteAndComments(data, end, pos) : SkipWhite(data, end, pos);
    object->bodyStart = static_cast<DWORD>(pos);
    object->bodyLength = 0;
    // A stream's body spans from the "stream" keyword through "endstream". The data is stepped
    // over by /Length, and "endstream" is then searched for from that point.
    if (MatchKeyword(data, end, pos, "stream")) {
        int p = pos + 6;
        if (p < end && data[p] == '\r')
            ++p;
        if (p < end && data[p] == '\n')
            ++p;
        __int64 length = StreamLength(object);
        // A /Length past the end is cut at the end: data is never read beyond it.
        if (length < 0)
            length = 0;
        if (length > end - p)
            length = end - p;
        p = SkipWhite(data, end, p + static_cast<int>(length));
        const int found = FindKeyword(data, end, p, "endstream");
        // Without "endstream", bodyLength stays zero and is filled in below.
        if (found >= 0) {
            object->bodyLength = static_cast<DWORD>(found + 9 - pos);
            p = found + 9;
        }
        pos = SkipWhite(data, end, p);
    } else if (pos < end) {
        const BYTE c = data[pos];
        int e = pos;
        // Only strings, names, hex strings and arrays get a measured end here. A dictionary or
        // number leaves e at pos and bodyLength zero, so outside object streams its body is taken
        // up to "endobj".
        if (c == '(') {
            e = SkipString(data, end, pos);
        } else if (c == '/') {
            // A name's body starts after its '/' and runs to the end of the line, or stops before
            // whitespace that leads to "endobj".
            object->bodyStart = static_cast<DWORD>(pos + 1);
            e = pos + 1;
            while (e < end && data[e] != '\r' && data[e] != '\n') {
                if (IsWhite(data[e]) && MatchKeyword(data, end, SkipWhite(data, end, e), "endobj"))
                    break;
                ++e;
            }
        } else if (c == '<' && !(pos + 1 < end && data[pos + 1] == '<')) {
            while (e < end && data[e] != '>')
                ++e;
            if (e < end)
                ++e;
        } else if (c == '[') {
            e = ParseArray(data, end, pos, nullptr);
        }
        object->bodyLength = static_cast<DWORD>(e - static_cast<int>(object->bodyStart));
        if (e < pos)
            object->bodyLength = 0;
        pos = SkipWhite(data, end, e);
    }
    if (objectStream) {
        if (object->bodyLength == 0)
            object->bodyLength = static_cast<DWORD>(pos - static_cast<int>(object->bodyStart));
        return pos;
    }
    // With no "endobj" the scan ends at end, and totalLength is left unset.
    const int found = FindKeyword(data, end, pos, "endobj");
    if (found < 0)
        return end;
    if (object->bodyLength == 0)
        object->bodyLength = static_cast<DWORD>(found - static_cast<int>(object->bodyStart));
    object->totalLength = static_cast<DWORD>(found - static_cast<int>(object->offset) + 6);
    return found + 6;
}

// Parses "number generation R" with whitespace around the parts. Returns MakeKey of the two
// numbers, or -1 when a part is missing or not numeric, or when "R" is not a whole token. A
// negative length means text ends at its NUL. So "5 0 R" gives MakeKey(5, 0), while "5 0 Rx" and
// "/Name" give -1.
__int64 CPDF::ParseReference(const char* text, int length) {
    const auto* d = reinterpret_cast<const BYTE*>(text);
    if (text == nullptr)
        return -1;
    if (length < 0)
        length = static_cast<int>(std::strlen(text));
    int pos = SkipWhite(d, length, 0);
    if (pos >= length || !pdfutil::IsDigit(d[pos]))
        return -1;
    const int number = Atoi(d, length, pos);
    pos = SkipWhite(d, length, SkipToWhite(d, length, pos));
    if (pos >= length || !pdfutil::IsDigit(d[pos]))
        return -1;
    const int generation = Atoi(d, length, pos);
    pos = SkipWhite(d, length, SkipToWhite(d, length, pos));
    if (!MatchKeyword(d, length, pos, "R"))
        return -1;
    return MakeKey(number, generation);
}

// Splits a value into items: an array's items through ParseArray, returning 1, and anything else
// as one trimmed item, returning 0. An empty value adds nothing. A fresh CPDF parses the array, so
// this reader's depth count and load error are left alone.
int CPDF::ValueToItems(const char* value, int length, CList<CStringA*>& items) {
    CStringA text(value, length);
    text.Trim();
    if (text.IsEmpty())
        return 0;
    if (text.GetString()[0] == '[') {
        CPDF parser;
        parser.ParseArray(reinterpret_cast<const BYTE*>(text.GetString()), text.GetLength(), 0,
                          &items);
        return 1;
    }
    auto* item = new CStringA(text);
    if (items.Append(item) == nullptr)
        delete item;
    return 0;
}

CStringA CPDF::JoinValueItems(const char* value, int length) {
    CList<CStringA*> items;
    ValueToItems(value, length, items);
    // Sized once: a long array must not cost one reallocation per item.
    __int64 size = 0;
    for (auto* node = items.GetHead(); node != nullptr; node = node->next) {
        size += reinterpret_cast<CStringA*>(node->element)->GetLength() + 1;
    }
    CStringA joined;
    // size is one more than the joined length. For example, items "1", "0" and "R" give 6, and a
    // buffer of 5 for "1 0 R". An empty list gives 0 and an empty result, and INT_MAX bounds the
    // cast.
    if (size > 1 && size < INT_MAX) {
        char* out = joined.AllocBuffer(static_cast<int>(size - 1));
        int at = 0;
        for (auto* node = items.GetHead(); node != nullptr; node = node->next) {
            const auto* item = reinterpret_cast<CStringA*>(node->element);
            if (at > 0)
                out[at++] = ' ';
            std::memcpy(out + at, item->GetString(), item->GetLength());
            at += item->GetLength();
        }
    }
    items.DeleteAll();
    return joined;
}
