// The PDF reader: header, cross-reference sections (classic and streams), object streams,
// dictionaries and object bodies.
#include <climits>
#include <cstring>
#include <memory>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"

using pdfutil::Atoi;
using pdfutil::FindKeyword;
using pdfutil::SkipToWhite;
using pdfutil::SkipWhite;
using pdfutil::SkipWhiteAndComments;

UINT SPdfObjectKey::Hash(__int64 key) {
    // One Park-Miller step (Schrage's method) of a mix of number and generation, so that the
    // many objects of one generation spread over the buckets instead of sharing one chain.
    const auto number = static_cast<DWORD>(static_cast<ULONGLONG>(key) >> 32);
    const auto generation = static_cast<DWORD>(key);
    const LONG x = static_cast<LONG>((number ^ (generation * 0x9E3779B1u)) & 0x7FFFFFFFu);
    const LONG q = x / 127773;
    const LONG r = x % 127773;
    LONG h = 16807 * r - 2836 * q;
    if (h < 0)
        h += 2147483647;
    return static_cast<UINT>(h);
}

CPDF::CObject::~CObject() {
    for (auto* node = entries.GetHead(); node != nullptr; node = node->next) {
        delete reinterpret_cast<SParam*>(node->element);
    }
    entries.RemoveAll();
}

CPDF::SParam* CPDF::CObject::FindEntry(const char* name) const {
    // Small dictionaries (nearly all) are searched from the last entry: the same answer as the
    // index, without its buckets and entry block in every object.
    if (entries.GetCount() <= kIndexedEntries) {
        for (auto* node = entries.GetTail(); node != nullptr; node = node->prev) {
            auto* param = reinterpret_cast<SParam*>(node->element);
            if (std::strcmp(param->key, name) == 0)
                return param;
        }
        return nullptr;
    }
    if (nameIndex.GetCount() == 0) {
        for (auto* node = entries.GetHead(); node != nullptr; node = node->next) {
            nameIndex.Set(reinterpret_cast<SParam*>(node->element)->key,
                          CBaseList::PositionOf(node));
        }
    }
    auto* entry = nameIndex.FindEntry(name, nullptr, nullptr);
    if (entry == nullptr)
        return nullptr;
    return reinterpret_cast<SParam*>(CBaseList::NodeAt(entry->value)->element);
}

CPDF::SParam* CPDF::CObject::EntryAfter(const SParam* param) const {
    for (auto* node = entries.GetHead(); node != nullptr; node = node->next) {
        if (reinterpret_cast<SParam*>(node->element) == param) {
            return node->next ? reinterpret_cast<SParam*>(node->next->element) : nullptr;
        }
    }
    return nullptr;
}

bool CPDF::CObject::AddEntry(SParam* param) {
    __POSITION* position = entries.Append(param);
    if (position == nullptr) {
        delete param;
        return false;
    }
    // A later entry with the same name takes over the index.
    if (nameIndex.GetCount() > 0)
        nameIndex.Set(param->key, position);
    return true;
}

CPDF::CObjectStream::~CObjectStream() {
    delete[] decodedData;
    containedObjects.RemoveAll();
}

CPDF::CPDF() = default;

CPDF::~CPDF() {
    DeleteAllObjects();
    delete m_pTrailer;
    delete[] m_pReadOffsets;
    delete[] m_pSectionOffsets;
}

void CPDF::DeleteAllObjects() {
    for (auto* entry = m_objects.GetFirstEntry(); entry != nullptr;
         entry = m_objects.GetNextEntry(entry)) {
        delete entry->value;
    }
    m_objects.Clear();
}

__int64 CPDF::MakeKey(int number, int generation) {
    return static_cast<__int64>((static_cast<ULONGLONG>(static_cast<DWORD>(number)) << 32) |
                                static_cast<DWORD>(generation));
}

CPDF::CObject* CPDF::FindObject(__int64 key) const {
    auto* entry = m_objects.FindEntry(key, nullptr, nullptr);
    return entry ? entry->value : nullptr;
}

bool CPDF::InsertObject(CObject* object) {
    const __int64 key = MakeKey(object->number, object->generation);
    if (m_objects.FindEntry(key, nullptr, nullptr) != nullptr)
        return false;  // the first definition wins
    m_objects.Set(key, object);
    return true;
}

bool CPDF::IsWhite(BYTE c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool CPDF::IsDelimiter(BYTE c) {
    switch (c) {
        case '%':
        case '(':
        case ')':
        case '/':
        case '<':
        case '>':
        case '[':
        case ']':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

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

void CPDF::CountWork(__int64 bytes) {
    m_nWork += bytes;
    if (m_nWork > m_nWorkLimit && m_dwLoadError == 0)
        m_dwLoadError = PDF_E_LIMIT;
}

namespace {

// What one object and one dictionary entry cost on the heap beyond their text: the object,
// its table entry and list, the entry, its two strings and its list node, with the
// allocator's overhead.
constexpr __int64 kObjectCost = sizeof(CPDF::CObject) + 96;
constexpr __int64 kEntryCost = sizeof(CPDF::SParam) + 112;

}  // namespace

void CPDF::ChargeModel(__int64 bytes) {
    if (m_nModelLimit == 0)
        return;  // parsing outside a load
    m_nModelBytes += bytes;
    if (m_nModelBytes > m_nModelLimit && m_dwLoadError == 0)
        m_dwLoadError = PDF_E_LIMIT;
}

bool CPDF::TestAndMark(BYTE* bits, __int64 offset) {
    const BYTE mask = static_cast<BYTE>(1u << (offset & 7));
    BYTE& cell = bits[offset >> 3];
    if (cell & mask)
        return true;
    cell |= mask;
    return false;
}

DWORD CPDF::Load(const BYTE* data, DWORD length) {
    m_dwVersion = 0;
    delete m_pTrailer;
    m_pTrailer = nullptr;
    DeleteAllObjects();
    delete[] m_pReadOffsets;
    m_pReadOffsets = nullptr;
    delete[] m_pSectionOffsets;
    m_pSectionOffsets = nullptr;
    m_dwLoadError = 0;
    m_nDepth = 0;
    m_nWork = 0;
    m_nModelBytes = 0;

    if (data == nullptr || length < 8 || std::memcmp(data, "%PDF-", 5) != 0)
        return PDF_E_HEADER;
    if (length > kMaxDocument)
        return PDF_E_LIMIT;
    m_pData = data;
    m_nLength = static_cast<int>(length);
    const int n = m_nLength;
    // The table never rehashes: size its buckets to the most objects the document can hold,
    // so that chains stay short and loading stays linear in the number of objects.
    UINT buckets = static_cast<UINT>(n / 512);
    if (buckets < 17)
        buckets = 17;
    if (buckets > (1u << 22))
        buckets = 1u << 22;
    buckets |= 1;
    if (buckets % 7 == 0)
        buckets += 2;  // 16807 = 7^5 must not share a factor with it
    m_objects.AllocBuckets(buckets);
    // Scans and decoding are bounded by a multiple of the document, so hostile cross-reference
    // data (many entries into one huge object, overlapping slots) cannot make loading quadratic.
    m_nWorkLimit = 16 * static_cast<__int64>(n) + (16 << 20);
    m_nDecodeBudget = 16 * static_cast<__int64>(n) + (128 << 20);
    m_nModelLimit = kModelPerByte * static_cast<__int64>(n) + kModelFloor;

    int pos = 5;
    int afterDot = -1;
    while (pos < n && data[pos] != '\r' && data[pos] != '\n') {
        if (data[pos] == '.' && afterDot < 0)
            afterDot = pos + 1;
        ++pos;
    }
    if (pos >= n - 1)
        return PDF_E_HEADER_LINE;
    const int major = Atoi(data, pos, 5);
    const int minor = afterDot >= 0 ? Atoi(data, pos, afterDot) : 0;
    m_dwVersion = (static_cast<DWORD>(major) << 16) | (static_cast<DWORD>(minor) & 0xFFFF);

    // The last "%%EOF" that stands as a keyword.
    int eof = -1;
    for (int p = n - 5; p >= 1; --p) {
        if (data[p] == '%' && std::memcmp(data + p, "%%EOF", 5) == 0 &&
            MatchKeyword(data, n, p, "%%EOF")) {
            eof = p;
            break;
        }
    }
    if (eof < 0)
        return PDF_E_EOF;
    int startxref = -1;
    for (int p = eof - 9; p >= 0; --p) {
        if (data[p] == 's' && MatchKeyword(data, n, p, "startxref")) {
            startxref = p;
            break;
        }
    }
    if (startxref < 0)
        return PDF_E_EOF;
    const int start = Atoi(data, n, SkipWhite(data, n, startxref + 9));
    if (start < 0 || start >= n)
        return PDF_E_EOF;

    m_pReadOffsets = new BYTE[(static_cast<size_t>(n) + 7) / 8]();
    CObject* trailer = ReadXRef(start);
    delete[] m_pReadOffsets;
    m_pReadOffsets = nullptr;
    delete[] m_pSectionOffsets;
    m_pSectionOffsets = nullptr;
    if (m_dwLoadError != 0) {
        delete trailer;
        return m_dwLoadError;
    }
    if (trailer == nullptr)
        return PDF_E_XREF;
    // Encrypted documents are not supported: never sign (and so rewrite) one without its keys.
    if (trailer->FindEntry("Encrypt") != nullptr) {
        delete trailer;
        return PDF_E_ENCRYPTED;
    }
    m_pTrailer = trailer;
    return 0;
}

CPDF::CObject* CPDF::ReadXRef(int offset) {
    if (m_pSectionOffsets == nullptr) {
        m_pSectionOffsets = new BYTE[(static_cast<size_t>(m_nLength) + 7) / 8]();
    }
    if (offset < 0 || offset >= m_nLength)
        return nullptr;
    TestAndMark(m_pSectionOffsets, offset);
    CObject* newest = ReadXRefSection(offset);
    if (newest == nullptr)
        return nullptr;

    // The /Prev chain, oldest last. Entries of a section are entered before its /Prev section
    // is read and the first definition of a key wins, so the newest definition stays. A
    // section seen before ends the chain (a loop), as does a failing one.
    SParam* prev = newest->FindEntry("Prev");
    CStringA prevValue = prev ? prev->value : CStringA();
    while (!prevValue.IsEmpty() && m_dwLoadError == 0) {
        const int prevOffset =
            Atoi(reinterpret_cast<const BYTE*>(prevValue.GetString()), prevValue.GetLength(), 0);
        if (prevOffset < 0 || prevOffset >= m_nLength)
            break;
        if (TestAndMark(m_pSectionOffsets, prevOffset))
            break;
        CObject* older = ReadXRefSection(prevOffset);
        if (older == nullptr)
            break;
        SParam* olderPrev = older->FindEntry("Prev");
        prevValue = olderPrev ? olderPrev->value : CStringA();
        delete older;
    }
    return newest;
}

CPDF::CObject* CPDF::ReadXRefSection(int offset) {
    const BYTE* d = m_pData;
    const int n = m_nLength;
    if (offset < 0 || offset >= n)
        return nullptr;
    int pos = SkipWhite(d, n, offset);
    if (MatchKeyword(d, n, pos, "xref")) {
        const int xrefPos = pos;
        pos += 4;
        for (;;) {
            pos = SkipWhite(d, n, pos);
            if (pos >= n)
                return nullptr;
            if (MatchKeyword(d, n, pos, "trailer"))
                break;
            pos = ReadXRefSubsection(pos);
            if (pos < 0 || m_dwLoadError != 0)
                return nullptr;
        }
        auto* trailer = new CObject;
        trailer->offset = static_cast<DWORD>(xrefPos);
        trailer->number = -1;
        trailer->generation = -1;
        pos = SkipWhite(d, n, pos + 7);
        if (pos + 1 < n && d[pos] == '<' && d[pos + 1] == '<')
            ParseDictionary(d, n, pos, trailer);
        ReadHiddenXRefStream(trailer);
        return trailer;
    }

    CObject* object = ReadObjectAt(offset);
    if (object == nullptr)
        return nullptr;
    if (ReadXRefStream(object) < 0) {
        delete object;
        return nullptr;
    }
    return object;
}

int CPDF::ReadXRefStream(CObject* object) {
    SParam* type = object->FindEntry("Type");
    SParam* next = type ? object->EntryAfter(type) : nullptr;
    if (next == nullptr || std::strcmp(next->key, "XRef") != 0)
        return 0;
    CList<CStringA*> index;
    CList<CStringA*> widths;
    if (SParam* p = object->FindEntry("Index"))
        ValueToItems(p->value, index);
    if (SParam* p = object->FindEntry("W"))
        ValueToItems(p->value, widths);
    DWORD length = 0;
    BYTE* stream = DecodeStream(object, &length);
    const bool ok = stream != nullptr && ReadXRefStreamEntries(index, widths, stream, length);
    delete[] stream;
    index.DeleteAll();
    widths.DeleteAll();
    if (!ok)
        return -1;
    object->flags |= 1;
    return 1;
}

void CPDF::ReadHiddenXRefStream(const CObject* trailer) {
    // A hybrid-reference section: its /XRefStm stream holds the entries that readers of
    // classic tables cannot see (objects in object streams, typically). They rank after the
    // table's own entries and before the /Prev sections, and the stream's own /Prev is not
    // followed. A stream that cannot be read is passed over, as a failing /Prev section is.
    const SParam* hidden = trailer->FindEntry("XRefStm");
    if (hidden == nullptr || hidden->value.IsEmpty() || m_dwLoadError != 0)
        return;
    const int at = Atoi(reinterpret_cast<const BYTE*>(hidden->value.GetString()),
                        hidden->value.GetLength(), 0);
    if (at <= 0 || at >= m_nLength || TestAndMark(m_pSectionOffsets, at))
        return;
    CObject* stream = ReadObjectAt(at);
    if (stream != nullptr)
        ReadXRefStream(stream);
    delete stream;
}

int CPDF::ReadXRefSubsection(int pos) {
    const BYTE* d = m_pData;
    const int n = m_nLength;
    // "first count": the first number is not used, objects are keyed by their own headers.
    pos = SkipWhite(d, n, pos);
    if (pos >= n || !pdfutil::IsDigit(d[pos]))
        return -1;
    pos = SkipWhite(d, n, SkipToWhite(d, n, pos));
    if (pos >= n || !pdfutil::IsDigit(d[pos]))
        return -1;
    const int count = Atoi(d, n, pos);
    pos = SkipToWhite(d, n, pos);
    for (int i = 0; i < count; ++i) {
        pos = SkipWhite(d, n, pos);
        if (pos == 0 || !IsWhite(d[pos - 1]))
            return -1;
        if (pos + 18 >= n || !IsWhite(d[pos + 18]) || d[pos + 10] != ' ' || d[pos + 16] != ' ') {
            return -1;
        }
        if (d[pos + 17] == 'n') {
            const int offset = Atoi(d, pos + 10, pos);
            if (offset != 0)
                ReadAndInsert(offset);
            if (m_dwLoadError != 0)
                return -1;
        }
        pos += 18;
    }
    return pos;
}

void CPDF::ReadAndInsert(__int64 offset) {
    if (offset <= 0 || offset >= m_nLength)
        return;
    // An offset read once gives the same header (and so the same key) again: skip it.
    if (m_pReadOffsets != nullptr && TestAndMark(m_pReadOffsets, offset))
        return;
    CObject* object = ReadObjectAt(static_cast<int>(offset));
    if (object != nullptr && !InsertObject(object))
        delete object;
}

namespace {
DWORD BigEndian(const BYTE* p, __int64 width) {
    DWORD v = 0;
    for (__int64 i = 0; i < width && i < 4; ++i)
        v = (v << 8) | p[i];
    return v;
}
}  // namespace

int CPDF::ReadXRefStreamEntries(CList<CStringA*>& index, CList<CStringA*>& widths, const BYTE* data,
                                DWORD length) {
    // (first, count) pairs; the first number is not used.
    CList<__int64> counts;
    for (auto* node = index.GetHead(); node != nullptr; node = node->next) {
        auto* second = node->next;
        const int count =
            second ? atoi(reinterpret_cast<CStringA*>(second->element)->GetString()) : 0;
        counts.Append(static_cast<__int64>(count));
        if (second == nullptr)
            break;
        node = second;
    }
    __int64 w[3] = {0, 0, 0};
    int i = 0;
    for (auto* node = widths.GetHead(); node != nullptr && i < 3; node = node->next, ++i) {
        w[i] = atoi(reinterpret_cast<CStringA*>(node->element)->GetString());
    }
    const __int64 total = w[0] + w[1] + w[2];
    // Widths that are negative or add up to nothing describe no entries: the section fails.
    if (w[0] < 0 || w[1] < 0 || w[2] < 0 || total <= 0)
        return 0;
    if (counts.GetCount() == 0)
        counts.Append(static_cast<__int64>(length) / total);

    // Object streams are usually listed after the objects they hold: type-1 entries first,
    // so that every type-2 entry of this section finds its stream.
    for (int pass = 1; pass <= 2; ++pass) {
        __int64 cursor = 0;
        for (auto* node = counts.GetHead(); node != nullptr; node = node->next) {
            const __int64 count = node->element;
            for (__int64 k = 0; k < count; ++k) {
                if (cursor >= length)
                    return 0;
                if (w[0] > 0 && cursor + w[0] <= length) {
                    const DWORD type = BigEndian(data + cursor, w[0]);
                    const bool field2 = w[1] > 0 && cursor + w[0] + w[1] <= length;
                    if (type == 1 && pass == 1 && field2) {
                        const DWORD offset = BigEndian(data + cursor + w[0], w[1]);
                        if (offset != 0)
                            ReadAndInsert(offset);
                    } else if (type == 2 && pass == 2) {
                        const DWORD stream = field2 ? BigEndian(data + cursor + w[0], w[1]) : 0;
                        const __int64 key = MakeKey(static_cast<int>(stream), 0);
                        CObject* object = FindObject(key);
                        if (object != nullptr && (object->flags & 1) == 0) {
                            ExpandObjectStream(key, object);
                        }
                    }
                    if (m_dwLoadError != 0)
                        return 0;
                }
                cursor += total;
            }
        }
    }
    return 1;
}

void CPDF::ExpandObjectStream(__int64 key, CObject* object) {
    // An object that itself came out of an object stream holds no stream data.
    if (object->IsFromObjectStream()) {
        object->flags |= 1;
        return;
    }
    auto* stream = new CObjectStream;
    ChargeModel(sizeof(CObjectStream) - sizeof(CObject));
    stream->flags = object->flags | 4;
    stream->offset = object->offset;
    stream->number = object->number;
    stream->generation = object->generation;
    stream->totalLength = object->totalLength;
    stream->bodyStart = object->bodyStart;
    stream->bodyLength = object->bodyLength;
    stream->container = object->container;
    for (auto* node = object->entries.GetHead(); node != nullptr; node = node->next) {
        auto* p = reinterpret_cast<SParam*>(node->element);
        stream->AddEntry(new SParam{p->key, p->value});
    }
    m_objects.Set(key, stream);
    delete object;

    DWORD decodedLength = 0;
    BYTE* decoded = DecodeStream(stream, &decodedLength);
    if (decoded != nullptr) {
        stream->decodedData = decoded;
        stream->decodedLength = decodedLength;
        ChargeModel(decodedLength);
        const int len = static_cast<int>(decodedLength);
        SParam* pn = stream->FindEntry("N");
        SParam* pf = stream->FindEntry("First");
        int count = (pn && !pn->value.IsEmpty()) ? atoi(pn->value) : 0;
        const int first = (pf && !pf->value.IsEmpty()) ? atoi(pf->value) : -1;

        // Header pairs "number offset", packed as number << 32 | offset.
        CList<__int64> pairs;
        if (first >= 0 && len >= first) {
            int cursor = 0;
            // Comments count as whitespace here and in the slots (qpdf's QDF form has them).
            while (count > 0 && cursor < first) {
                cursor = SkipWhiteAndComments(decoded, first, cursor);
                const int number = (cursor < len && pdfutil::IsDigit(decoded[cursor]))
                                       ? Atoi(decoded, len, cursor)
                                       : -1;
                cursor = SkipWhiteAndComments(decoded, first, SkipToWhite(decoded, len, cursor));
                const int offset = (cursor < len && pdfutil::IsDigit(decoded[cursor]))
                                       ? Atoi(decoded, len, cursor)
                                       : -1;
                cursor = SkipToWhite(decoded, len, cursor);
                if (number != -1 && offset >= 0 && static_cast<__int64>(first) + offset < len) {
                    pairs.Append((static_cast<__int64>(number) << 32) | static_cast<DWORD>(offset));
                    ChargeModel(48);  // the list node
                }
                --count;
                if (cursor >= len || m_dwLoadError != 0)
                    break;
            }
        }
        for (auto* node = pairs.GetHead(); node != nullptr && m_dwLoadError == 0;
             node = node->next) {
            const int number = static_cast<int>(node->element >> 32);
            const __int64 start = first + static_cast<__int64>(node->element & 0xFFFFFFFF);
            const __int64 end =
                node->next ? first + static_cast<__int64>(node->next->element & 0xFFFFFFFF) : len;
            if (end > len || end < start)
                continue;
            CountWork(end - start);
            ChargeModel(kObjectCost + 48);  // and its node in the stream's list
            if (m_dwLoadError != 0)
                break;
            auto* inner = new CObject;
            inner->flags = 2;
            inner->offset = 0;
            inner->number = number;
            inner->generation = 0;
            inner->container = key;
            const int slotEnd = static_cast<int>(end);
            int pos = SkipWhiteAndComments(decoded, slotEnd, static_cast<int>(start));
            if (pos + 1 < slotEnd && decoded[pos] == '<' && decoded[pos + 1] == '<') {
                pos = ParseDictionary(decoded, slotEnd, pos, inner);
            }
            ParseObjectBody(decoded, slotEnd, inner, pos, true);
            if (InsertObject(inner)) {
                stream->containedObjects.Append(inner);
            } else {
                delete inner;
            }
        }
    }
    stream->flags |= 1;
}

CPDF::CObject* CPDF::ReadObjectAt(int offset) {
    if (m_dwLoadError != 0)
        return nullptr;
    const BYTE* d = m_pData;
    const int n = m_nLength;
    int pos = SkipWhite(d, n, offset);
    if (pos >= n || !pdfutil::IsDigit(d[pos]))
        return nullptr;
    const int header = pos;
    const int number = Atoi(d, n, pos);
    pos = SkipWhite(d, n, SkipToWhite(d, n, pos));
    if (pos >= n || !pdfutil::IsDigit(d[pos]))
        return nullptr;
    const int generation = Atoi(d, n, pos);
    pos = SkipWhite(d, n, SkipToWhite(d, n, pos));
    if (!MatchKeyword(d, n, pos, "obj"))
        return nullptr;

    ChargeModel(kObjectCost);
    if (m_dwLoadError != 0)
        return nullptr;
    auto* object = new CObject;
    object->offset = static_cast<DWORD>(header);
    object->number = number;
    object->generation = generation;
    pos = SkipWhite(d, n, pos + 3);
    if (pos + 1 < n && d[pos] == '<' && d[pos + 1] == '<')
        pos = ParseDictionary(d, n, pos, object);
    const int end = ParseObjectBody(d, n, object, pos, false);
    CountWork(end - header);
    if (m_dwLoadError != 0) {
        delete object;
        return nullptr;
    }
    return object;
}

int CPDF::ParseDictionary(const BYTE* data, int end, int pos, CObject* object) {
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
        if (int next = SkipComposite(data, end, p); next >= 0) {
            p = next;
        } else if (c == '%' || c == '/' || c == '>' || c == ']') {
            ended = true;
            break;
        } else {
            ++p;
        }
    }
    if (object != nullptr) {
        ChargeModel(kEntryCost + (keyEnd - keyStart) + (ended ? p - valueStart : 0));
        auto* param = new SParam;
        param->key.Assign(reinterpret_cast<const char*>(data + keyStart), keyEnd - keyStart);
        param->key.Trim();
        if (ended)
            param->value.Assign(reinterpret_cast<const char*>(data + valueStart), p - valueStart);
        object->AddEntry(param);
    }
    return p;
}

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
        if (IsWhite(c) || c == ']') {
            if (items != nullptr && p > itemStart) {
                auto* item =
                    new CStringA(reinterpret_cast<const char*>(data + itemStart), p - itemStart);
                item->Trim();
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

__int64 CPDF::StreamLength(CObject* object) {
    SParam* length = object->FindEntry("Length");
    if (length == nullptr || length->value.IsEmpty())
        return -1;
    const __int64 key = ParseReference(length->value, length->value.GetLength());
    if (key == -1)
        return atoi(length->value);
    const CObject* target = FindObject(key);
    const BYTE* body = nullptr;
    int bodyLength = 0;
    if (target == nullptr || !GetBody(target, &body, &bodyLength) || bodyLength == 0)
        return -1;
    return Atoi(body, bodyLength, 0);
}

int CPDF::ParseObjectBody(const BYTE* data, int end, CObject* object, int pos, bool objectStream) {
    pos = objectStream ? SkipWhiteAndComments(data, end, pos) : SkipWhite(data, end, pos);
    object->bodyStart = static_cast<DWORD>(pos);
    object->bodyLength = 0;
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
        if (found >= 0) {
            object->bodyLength = static_cast<DWORD>(found + 9 - pos);
            p = found + 9;
        }
        pos = SkipWhite(data, end, p);
    } else if (pos < end) {
        const BYTE c = data[pos];
        int e = pos;
        if (c == '(') {
            e = SkipString(data, end, pos);
        } else if (c == '/') {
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
    const int found = FindKeyword(data, end, pos, "endobj");
    if (found < 0)
        return end;
    if (object->bodyLength == 0)
        object->bodyLength = static_cast<DWORD>(found - static_cast<int>(object->bodyStart));
    object->totalLength = static_cast<DWORD>(found - static_cast<int>(object->offset) + 6);
    return found + 6;
}

bool CPDF::GetBody(const CObject* object, const BYTE** body, int* length) const {
    *body = nullptr;
    *length = 0;
    const BYTE* base = m_pData;
    __int64 size = m_nLength;
    if (object->container != -1) {
        // Bodies of objects from object streams lie in that stream's decoded data.
        const CObject* owner = FindObject(object->container);
        if (owner == nullptr || (owner->flags & 4) == 0)
            return false;
        const auto* stream = static_cast<const CObjectStream*>(owner);
        if (stream->decodedData == nullptr)
            return false;
        base = stream->decodedData;
        size = stream->decodedLength;
    }
    if (base == nullptr)
        return false;
    if (static_cast<__int64>(object->bodyStart) + object->bodyLength > size)
        return false;
    *body = base + object->bodyStart;
    *length = static_cast<int>(object->bodyLength);
    return true;
}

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

int CPDF::ValueToItems(const CStringA& value, CList<CStringA*>& items) {
    CStringA text(value);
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

CStringA CPDF::JoinValueItems(const CStringA& value) {
    CList<CStringA*> items;
    ValueToItems(value, items);
    // Sized once: a long array must not cost one reallocation per item.
    __int64 size = 0;
    for (auto* node = items.GetHead(); node != nullptr; node = node->next) {
        size += reinterpret_cast<CStringA*>(node->element)->GetLength() + 1;
    }
    CStringA joined;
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
