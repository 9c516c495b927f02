// SPDX-License-Identifier: GPL-3.0-or-later
// Cross-reference data: classic sections and their subsections, cross-reference streams and
// hybrid sections, the /Prev chain, the objects they name, and object streams.
#include <cstdlib>
#include <cstring>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"

using pdfutil::Atoi;
using pdfutil::SkipToWhite;
using pdfutil::SkipWhite;
using pdfutil::SkipWhiteAndComments;

CPDF::CObject* CPDF::ReadXRef(int offset) {
    if (m_pSectionOffsets == nullptr) {
        m_pSectionOffsets = NewZeroedBits(m_nLength);
    }
    if (offset < 0 || offset >= m_nLength)
        return nullptr;
    TestAndMark(m_pSectionOffsets.get(), offset);
    CObject* newest = ReadXRefSection(offset);
    if (newest == nullptr)
        return nullptr;

    // The /Prev chain, oldest last. Entries of a section are entered before its /Prev section
    // is read and the first definition of a key wins, so the newest definition stays. A
    // section seen before ends the chain (a loop), as does a failing one.
    SParam* prev = newest->FindEntry("Prev");
    CPdfText prevValue = prev ? prev->value : CPdfText();
    while (!prevValue.IsEmpty() && m_dwLoadError == 0) {
        const int prevOffset =
            Atoi(reinterpret_cast<const BYTE*>(prevValue.GetString()), prevValue.GetLength(), 0);
        if (prevOffset < 0 || prevOffset >= m_nLength)
            break;
        if (TestAndMark(m_pSectionOffsets.get(), prevOffset))
            break;
        CObject* older = ReadXRefSection(prevOffset);
        if (older == nullptr)
            break;
        SParam* olderPrev = older->FindEntry("Prev");
        prevValue = olderPrev ? olderPrev->value : CPdfText();
        Discard(older);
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
        CObject* trailer = NewObject();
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
        Discard(object);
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
    object->MarkXRefStream();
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
    if (at <= 0 || at >= m_nLength || TestAndMark(m_pSectionOffsets.get(), at))
        return;
    CObject* stream = ReadObjectAt(at);
    if (stream != nullptr)
        ReadXRefStream(stream);
    Discard(stream);
}

void CPDF::PrefetchObject(__int64 offset) const {
    // A hint: the object an entry a few on names, and the end of the object before it. Objects
    // usually lie in the order their section lists them, and a large document's are far
    // apart: without it every object's start and end wait for memory.
    if (offset < 64 || offset >= m_nLength)
        return;
    __builtin_prefetch(m_pData + offset - 64);
    __builtin_prefetch(m_pData + offset);
}

void CPDF::PrefetchTableLine(int line) const {
    // Whatever the line holds: a hint only.
    if (line < 0 || line > m_nLength - 10)
        return;
    __int64 offset = 0;
    for (int k = 0; k < 10; ++k) {
        const BYTE c = m_pData[line + k];
        if (!pdfutil::IsDigit(c))
            return;
        offset = offset * 10 + (c - '0');
    }
    PrefetchObject(offset);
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
            PrefetchTableLine(pos + 2 * 20);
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
    if (m_readOffsets.TestAndMark(static_cast<int>(offset)))
        return;
    CObject* object = ReadObjectAt(static_cast<int>(offset));
    if (object != nullptr && !InsertObject(object))
        Discard(object);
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
                        if (const __int64 ahead = cursor + 2 * total; ahead + total <= length)
                            PrefetchObject(BigEndian(data + ahead + w[0], w[1]));
                        const DWORD offset = BigEndian(data + cursor + w[0], w[1]);
                        if (offset != 0)
                            ReadAndInsert(offset);
                    } else if (type == 2 && pass == 2) {
                        const DWORD stream = field2 ? BigEndian(data + cursor + w[0], w[1]) : 0;
                        const __int64 key = MakeKey(static_cast<int>(stream), 0);
                        CObject* object = FindObject(key);
                        if (object != nullptr && !object->IsExpanded()) {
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
        object->MarkExpanded();
        return;
    }
    CObjectStream* stream = NewObjectStream();
    ChargeModel(kObjectStreamCost);
    stream->flags = object->flags | CObject::kObjectStream;
    stream->offset = object->offset;
    stream->number = object->number;
    stream->generation = object->generation;
    stream->totalLength = object->totalLength;
    stream->bodyStart = object->bodyStart;
    stream->bodyLength = object->bodyLength;
    stream->container = object->container;
    // The entries move over; the name index is built again on the stream's first lookup.
    stream->entries.TakeOver(object->entries);
    m_objects.Set(key, stream);
    Discard(object);

    DWORD decodedLength = 0;
    BYTE* decoded = DecodeStream(stream, &decodedLength);
    if (decoded != nullptr) {
        stream->decodedData = decoded;
        stream->decodedLength = decodedLength;
        ChargeModel(decodedLength);
        ReadObjectStreamSlots(key, stream);
    }
    stream->MarkExpanded();
}

void CPDF::ReadObjectStreamSlots(__int64 key, CObjectStream* stream) {
    const BYTE* decoded = stream->decodedData;
    const int len = static_cast<int>(stream->decodedLength);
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
    for (auto* node = pairs.GetHead(); node != nullptr && m_dwLoadError == 0; node = node->next) {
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
        CObject* inner = NewObject();
        inner->MarkFromObjectStream();
        inner->offset = 0;
        inner->number = number;
        inner->generation = 0;
        inner->container = key;
        const int slotEnd = static_cast<int>(end);
        int pos = SkipWhiteAndComments(decoded, slotEnd, static_cast<int>(start));
        if (pos + 1 < slotEnd && decoded[pos] == '<' && decoded[pos + 1] == '<')
            pos = ParseDictionary(decoded, slotEnd, pos, inner);
        ParseObjectBody(decoded, slotEnd, inner, pos, true);
        if (InsertObject(inner)) {
            stream->containedObjects.Append(inner);
        } else {
            Discard(inner);
        }
    }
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
    CObject* object = NewObject();
    object->offset = static_cast<DWORD>(header);
    object->number = number;
    object->generation = generation;
    pos = SkipWhite(d, n, pos + 3);
    if (pos + 1 < n && d[pos] == '<' && d[pos + 1] == '<')
        pos = ParseDictionary(d, n, pos, object);
    const int end = ParseObjectBody(d, n, object, pos, false);
    CountWork(end - header);
    if (m_dwLoadError != 0) {
        Discard(object);
        return nullptr;
    }
    return object;
}
