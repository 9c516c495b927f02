// SPDX-License-Identifier: GPL-3.0-or-later
// The incremental signature update: a signature dictionary with a reserved value, a widget,
// the first page and the form written again, a cross-reference section of the document's own
// kind and a trailer chained to the old one. The old bytes are never changed; every offset
// comes from the one text the update is built in (old length + its length at that moment).
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"
#include "platform/char_codes.h"
#include "platform/last_error.h"

CStringA HexEncodeUtf16LE(const wchar_t* text) {
    CStringA out;
    if (text == nullptr || *text == 0)
        return out;
    const int n = static_cast<int>(std::wcslen(text));
    char* p = out.AllocBuffer(4 * n);
    for (int i = 0; i < n; ++i) {
        const unsigned unit = static_cast<unsigned>(text[i]) & 0xFFFF;
        p[4 * i] = kv::platform::HexDigitChar(unit >> 4);
        p[4 * i + 1] = kv::platform::HexDigitChar(unit);
        p[4 * i + 2] = kv::platform::HexDigitChar(unit >> 12);
        p[4 * i + 3] = kv::platform::HexDigitChar(unit >> 8);
    }
    return out;
}

CStringA HexEncodeBytes(const BYTE* bytes, DWORD count) {
    CStringA out;
    BytesToHex(out, count, bytes);
    return out;
}

namespace {

void AppendText(CStringA& out, const CStringA& text) {
    out.Append(text.GetString(), text.GetLength());
}
void AppendText(CStringA& out, const char* text) {
    out.Append(text, static_cast<int>(std::strlen(text)));
}
void AppendText(CStringA& out, const CPdfText& text) {
    out.Append(text.GetString(), text.GetLength());
}

CStringA Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
CStringA Printf(const char* format, ...) {
    CStringA text;
    va_list args;
    va_start(args, format);
    text.FormatArgs(format, args);
    va_end(args);
    return text;
}

int Digits(__int64 value) {
    int n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// "/key value" with a space only where the value would otherwise run into the key.
void AppendEntry(CStringA& out, const CPDF::SParam* param) {
    AppendText(out, "/");
    AppendText(out, param->key);
    const auto first = static_cast<BYTE>(param->value.GetString()[0]);
    if (!param->value.IsEmpty() && !CPDF::IsWhite(first) && !CPDF::IsDelimiter(first))
        AppendText(out, " ");
    AppendText(out, param->value);
}

bool IsArrayText(const BYTE* body, int length) {
    const int pos = pdfutil::SkipWhite(body, length, 0);
    return pos < length && body[pos] == '[';
}

bool IsReference(const CPDF::SParam* param) {
    return param != nullptr && CPDF::ParseReference(param->value, param->value.GetLength()) != -1;
}

CPDF::CObject* FindReferenced(const CPDF& pdf, const CPDF::SParam* param) {
    if (param == nullptr)
        return nullptr;
    return pdf.FindObject(CPDF::ParseReference(param->value, param->value.GetLength()));
}

// The first page: follow the first kid down the tree (a cycle of kids ends the walk).
CPDF::CObject* FindFirstPage(const CPDF& pdf, CPDF::CObject* current) {
    for (int steps = 0; steps <= pdf.m_objects.GetCount(); ++steps) {
        CPDF::SParam* kids = current->FindEntry("Kids");
        if (kids == nullptr || kids->value.IsEmpty())
            return nullptr;
        const char* text = kids->value.GetString();
        int skip = 0;
        while (CPDF::IsWhite(static_cast<BYTE>(text[skip])))
            ++skip;
        if (text[skip] == '[')
            ++skip;
        CPDF::CObject* kid =
            pdf.FindObject(CPDF::ParseReference(text + skip, kids->value.GetLength() - skip));
        if (kid == nullptr)
            return nullptr;
        if (kid->FindEntry("Page") != nullptr)
            return kid;
        current = kid;
    }
    return nullptr;
}

// New objects are numbered from /Size, or above the highest number in use when /Size is too
// small, so they never take the number of an existing object; 0 when no number fits.
unsigned FirstNewNumber(const CPDF& pdf, const CPDF::SParam* sizeEntry) {
    __int64 size = atoi(sizeEntry->value);
    // Kept by the load: a walk over a large document's objects waits for memory at each one.
    if (pdf.HighestNumber() >= size)
        size = static_cast<__int64>(pdf.HighestNumber()) + 1;
    if (size < 1 || size > 8000000)
        return 0;
    return static_cast<unsigned>(size);
}

// The signature dictionary's entries after the ByteRange room, up to its value: they do not
// depend on offsets.
CStringA SignatureTail(std::time_t signingTime, const wchar_t* signerName, const wchar_t* location,
                       const wchar_t* reason) {
    CStringA date;
    std::tm utc{};
    char buffer[28];
    if (gmtime_r(&signingTime, &utc) != nullptr &&
        std::strftime(buffer, sizeof buffer, "/M(D:%Y%m%d%H%M%SZ00'00')", &utc) > 0) {
        date = buffer;
    }
    CStringA name, place, why;
    if (signerName && *signerName)
        name = Printf("/Name<FFFE%s>", HexEncodeUtf16LE(signerName).GetString());
    if (location && *location)
        place = Printf("/Location<FFFE%s>", HexEncodeUtf16LE(location).GetString());
    if (reason && *reason)
        why = Printf("/Reason<FFFE%s>", HexEncodeUtf16LE(reason).GetString());
    return Printf("]/Filter/Kelvane/SubFilter/adbe.pkcs7.detached%s%s%s%s/Contents",
                  date.GetString(), name.GetString(), place.GetString(), why.GetString());
}

// What every attempt at the update writes the same.
struct SUpdatePlan {
    CPDF::CObject* catalogue = nullptr;
    CPDF::CObject* page = nullptr;
    unsigned first = 0;  // the signature dictionary; widget, annotations and form follow it
    CStringA tail;       // SignatureTail
    __int64 gap = 0;     // the signature value's hex text with its brackets
    bool xrefStream = false;
};

}  // namespace

// Builds the update text for one width of the ByteRange room, step by step.
class CPdfWriter {
public:
    struct SRecord {
        int number;
        int generation;
        __int64 offset;
    };

    CPdfWriter(CPDF& pdf, DWORD oldLength) : m_pdf(pdf), m_oldLength(oldLength) {}

    __int64 Offset() const { return static_cast<__int64>(m_oldLength) + m_text.GetLength(); }
    __int64 Length() const { return m_text.GetLength(); }

    // The whole update; *room is the ByteRange room, estimated on the first attempt.
    void WriteUpdate(const SUpdatePlan& plan, BYTE lastOldByte, __int64* room) {
        if (lastOldByte != '\n' && lastOldByte != '\r')
            AppendText(m_text, "\n");
        WriteSignature(plan, room);
        WriteWidget(plan);
        WritePage(plan);
        const unsigned next = WriteForm(plan);
        const __int64 sectionStart = Offset();
        if (plan.xrefStream) {
            WriteXRefStream(plan, next, sectionStart);
        } else {
            WriteXRefTable(plan, next);
            WriteTrailer(next, sectionStart);
        }
    }

    // The old bytes, the update with the byte ranges in their room, and the signature the hook
    // made over them; NULL when the hook fails or the signature does not fit its value.
    // inPlace: the document's own buffer, with room for the whole output, or null for a
    // buffer of its own.
    BYTE* Sign(PCCERT_CONTEXT context, const BYTE* data, const SUpdatePlan& plan,
               const CStringA& ranges, BYTE* inPlace, DWORD* totalLength) const {
        const __int64 total = Offset();
        std::unique_ptr<BYTE[]> owned(inPlace != nullptr ? nullptr : new BYTE[total]);
        BYTE* const output = inPlace != nullptr ? inPlace : owned.get();
        if (inPlace == nullptr)
            std::memcpy(output, data, m_oldLength);
        std::memcpy(output + m_oldLength, m_text.GetString(), m_text.GetLength());
        std::memcpy(output + m_rangeAt, ranges.GetString(), ranges.GetLength());
        if (m_pdf.m_pfnSignHook == nullptr)
            return nullptr;
        DWORD signatureLength = 0;
        BYTE* signature = m_pdf.m_pfnSignHook(&m_pdf, context, output, static_cast<DWORD>(total),
                                              static_cast<DWORD>(m_valueAt),
                                              static_cast<DWORD>(plan.gap), &signatureLength);
        if (signature == nullptr)
            return nullptr;
        std::unique_ptr<BYTE[]> ownedSignature(signature);
        // The hex digits must fit the reserved value; a longer signature is refused rather
        // than written over the closing bracket.
        if (2 * static_cast<__int64>(signatureLength) > plan.gap - 2) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return nullptr;
        }
        const CStringA hex = HexEncodeBytes(signature, signatureLength);
        std::memcpy(output + m_valueAt + 1, hex.GetString(), hex.GetLength());
        *totalLength = static_cast<DWORD>(total);
        owned.release();
        return output;
    }

    __int64 m_valueAt = 0;  // the signature value's "<"

private:
    // Signature dictionary, object S: the ByteRange room filled with spaces, the value with
    // zeros, both filled in once the offsets are known.
    void WriteSignature(const SUpdatePlan& plan, __int64* room) {
        NewObjectLine();
        AppendText(m_text, Printf("%u 0 obj\n<</Type/Sig/ByteRange[", plan.first));
        m_rangeAt = Offset();
        if (*room < 0) {
            const __int64 estimate = m_rangeAt + plan.tail.GetLength() + 28;
            *room = Digits(estimate) + Digits(estimate + plan.gap) + 8;
        }
        m_valueAt = m_rangeAt + *room + plan.tail.GetLength();
        CStringA reserved;
        char* p = reserved.AllocBuffer(static_cast<int>(*room));
        std::memset(p, ' ', static_cast<size_t>(*room));
        AppendText(m_text, reserved);
        AppendText(m_text, plan.tail);
        CStringA value;
        p = value.AllocBuffer(static_cast<int>(plan.gap));
        std::memset(p, '0', static_cast<size_t>(plan.gap));
        p[0] = '<';
        p[plan.gap - 1] = '>';
        AppendText(m_text, value);
        AppendText(m_text, ">>\nendobj\n");
    }

    // Widget, object S+1; annotation array, object S+2.
    void WriteWidget(const SUpdatePlan& plan) {
        const unsigned S = plan.first;
        NewObjectLine();
        AppendText(
            m_text,
            Printf(
                "%u 0 obj\n<</FT/Sig/T(Kelvane PDF signature)/P %d %d R/Type/Annot/Subtype/Widget"
                "/Rect[0.0 0.0 0.0 0.0]/F 4/V %u 0 R>>\nendobj\n",
                S + 1, plan.page->number, plan.page->generation, S));
        NewObjectLine();
        AppendText(m_text, Printf("%u 0 obj\n[%u 0 R]\nendobj\n", S + 2, S + 1));
    }

    // The first page again, with the widget among its annotations. An indirect annotation
    // array is written again itself, keeping its entries.
    void WritePage(const SUpdatePlan& plan) {
        const unsigned widget = plan.first + 1;
        CPDF::CObject* page = plan.page;
        CPDF::SParam* annots = page->FindEntry("Annots");
        const bool reference = IsReference(annots);
        CStringA entries;
        if (reference && ExtendIndirectArray(annots->value, widget)) {
            entries = WriteEntries(page);
        } else if (annots != nullptr && !reference) {
            entries = WriteEntries(page, "Annots");
            AppendText(entries, Printf("/Annots[%s %u 0 R]",
                                       CPDF::JoinValueItems(annots->value).GetString(), widget));
        } else {
            entries = WriteEntries(page, "Annots");
            AppendText(entries, Printf("/Annots %u 0 R", plan.first + 2));
        }
        RewriteDictionary(page, entries);
    }

    // The interactive form: the existing one written again with the widget among its fields,
    // or a new one, object S+3, that the catalogue (written again) points at. A direct form
    // dictionary becomes the new form with its own entries, so no key is doubled and no field
    // is lost. Answers the first number the update leaves unused.
    unsigned WriteForm(const SUpdatePlan& plan) {
        const unsigned S = plan.first;
        CPDF::SParam* formEntry = plan.catalogue->FindEntry("AcroForm");
        CPDF::CObject* form = nullptr;
        if (formEntry != nullptr && !formEntry->value.IsEmpty())
            form = FindReferenced(m_pdf, formEntry);
        if (form != nullptr) {
            form->ClearFromObjectStream();
            const CStringA entries = FieldsEntries(form, S + 1);
            RewriteDictionary(form, entries);
            return S + 3;
        }
        CStringA formText;
        CStringA trimmed =
            formEntry ? CStringA(formEntry->value.GetString(), formEntry->value.GetLength())
                      : CStringA();
        trimmed.Trim();
        if (trimmed.GetLength() >= 2 && std::memcmp(trimmed.GetString(), "<<", 2) == 0) {
            CPDF::CObject holder;
            m_pdf.ParseDictionary(reinterpret_cast<const BYTE*>(trimmed.GetString()),
                                  trimmed.GetLength(), 0, &holder);
            formText = FieldsEntries(&holder, S + 1);
            if (holder.FindEntry("SigFlags") == nullptr)
                AppendText(formText, "/SigFlags 3");
        } else {
            formText = Printf("/Fields[%u 0 R]/SigFlags 3", S + 1);
        }
        NewObjectLine();
        AppendText(m_text, Printf("%u 0 obj\n<<", S + 3));
        AppendText(m_text, formText);
        AppendText(m_text, ">>\nendobj\n");
        CStringA entries = WriteEntries(plan.catalogue, "AcroForm");
        AppendText(entries, Printf("/AcroForm %u 0 R", S + 3));
        RewriteDictionary(plan.catalogue, entries);
        return S + 4;
    }

    // The entries of a form with the widget among its fields (an indirect array of fields is
    // written again itself).
    CStringA FieldsEntries(const CPDF::CObject* holder, unsigned widget) {
        CPDF::SParam* fields = holder->FindEntry("Fields");
        const bool reference = IsReference(fields);
        if (reference && ExtendIndirectArray(fields->value, widget))
            return WriteEntries(holder);
        CStringA entries = WriteEntries(holder, "Fields");
        const CStringA kept =
            (fields && !reference) ? CPDF::JoinValueItems(fields->value) : CStringA();
        AppendText(entries, Printf("/Fields[%s%s%u 0 R]", kept.GetString(),
                                   kept.IsEmpty() ? "" : " ", widget));
        return entries;
    }

    // A classic cross-reference section: the free head, runs of the objects written again in
    // ascending number order, then the new objects.
    void WriteXRefTable(const SUpdatePlan& plan, unsigned next) {
        AppendText(m_text, "xref\n0 1\n0000000000 65535 f\r\n");
        ForEachRun([this](const SRecord* run, int count) {
            AppendText(m_text, Printf("%d %d\n", run[0].number, count));
            for (int k = 0; k < count; ++k) {
                AppendText(m_text, Printf("%010u %05u n\r\n", static_cast<unsigned>(run[k].offset),
                                          static_cast<unsigned>(run[k].generation) & 0xFFFF));
            }
        });
        AppendText(m_text, Printf("%u %u\n", plan.first, next - plan.first));
        AppendText(m_text, m_newLines);
    }

    void WriteTrailer(unsigned next, __int64 sectionStart) {
        AppendText(m_text, "trailer\n<<");
        AppendText(m_text, KeptTrailerEntries());
        AppendText(m_text, Printf("/Size %u/Prev %u>>\nstartxref\n%u\n%%%%EOF\n", next,
                                  m_pdf.m_pTrailer->offset, static_cast<unsigned>(sectionStart)));
    }

    // The document uses cross-reference streams: the update gets one too, object `next`,
    // unfiltered, entries of 1 + 4 + 2 bytes (type, offset, generation), that carries the
    // trailer's entries.
    void WriteXRefStream(const SUpdatePlan& plan, unsigned next, __int64 sectionStart) {
        CStringA index;
        CStringA rows;
        auto row = [&rows](__int64 offset, int generation) {
            const char bytes[7] = {1,
                                   static_cast<char>(offset >> 24),
                                   static_cast<char>(offset >> 16),
                                   static_cast<char>(offset >> 8),
                                   static_cast<char>(offset),
                                   static_cast<char>(generation >> 8),
                                   static_cast<char>(generation)};
            rows.Append(bytes, 7);
        };
        ForEachRun([&](const SRecord* run, int count) {
            AppendText(index, Printf("%s%d %d", index.IsEmpty() ? "" : " ", run[0].number, count));
            for (int k = 0; k < count; ++k)
                row(run[k].offset, run[k].generation);
        });
        AppendText(index, Printf("%s%u %u", index.IsEmpty() ? "" : " ", plan.first,
                                 next + 1 - plan.first));
        for (const __int64 offset : m_newOffsets)
            row(offset, 0);
        row(sectionStart, 0);
        AppendText(m_text, Printf("%u 0 obj\n<</Type/XRef/Size %u/W[1 4 2]/Index[%s]", next,
                                  next + 1, index.GetString()));
        AppendText(m_text, KeptTrailerEntries());
        AppendText(m_text, Printf("/Prev %u/Length %d>>\nstream\r\n", m_pdf.m_pTrailer->offset,
                                  rows.GetLength()));
        AppendText(m_text, rows);
        AppendText(m_text, Printf("\r\nendstream\nendobj\nstartxref\n%u\n%%%%EOF\n",
                                  static_cast<unsigned>(sectionStart)));
    }

    // The old trailer's /Root, /Info and /ID, in its order.
    CStringA KeptTrailerEntries() const {
        CStringA entries;
        for (auto* node = m_pdf.m_pTrailer->entries.GetHead(); node != nullptr; node = node->next) {
            const auto* param = reinterpret_cast<CPDF::SParam*>(node->element);
            if (param->value.IsEmpty())
                continue;
            if (std::strcmp(param->key, "Root") == 0 || std::strcmp(param->key, "Info") == 0 ||
                std::strcmp(param->key, "ID") == 0) {
                AppendEntry(entries, param);
            }
        }
        return entries;
    }

    // Calls visit(first, count) for each run of consecutive numbers among the objects written
    // again, in ascending number order.
    template <typename Visit>
    void ForEachRun(Visit visit) const {
        std::vector<SRecord> records(m_records);
        const int count = static_cast<int>(records.size());
        for (int i = 1; i < count; ++i) {
            for (int j = i; j > 0 && records[j].number < records[j - 1].number; --j)
                std::swap(records[j], records[j - 1]);
        }
        for (int i = 0; i < count;) {
            int j = i + 1;
            while (j < count && records[j].number == records[j - 1].number + 1)
                ++j;
            visit(records.data() + i, j - i);
            i = j;
        }
    }

    void Record(const CPDF::CObject* object) {
        // The same object written twice keeps one cross-reference entry, the later copy.
        for (SRecord& record : m_records) {
            if (record.number == object->number && record.generation == object->generation) {
                record.offset = Offset();
                return;
            }
        }
        m_records.push_back({object->number, object->generation, Offset()});
    }

    void NewObjectLine() {
        m_newOffsets.push_back(Offset());
        AppendText(m_newLines, Printf("%010u 00000 n\r\n", static_cast<unsigned>(Offset())));
    }

    CStringA WriteEntries(const CPDF::CObject* object, const char* leaveOut = nullptr) {
        CStringA out;
        for (auto* node = object->entries.GetHead(); node != nullptr; node = node->next) {
            const auto* param = reinterpret_cast<CPDF::SParam*>(node->element);
            if (leaveOut && std::strcmp(param->key, leaveOut) == 0)
                continue;
            AppendEntry(out, param);
        }
        return out;
    }

    CStringA WriteBodyRest(const CPDF::CObject* object) {
        const BYTE* body = nullptr;
        int length = 0;
        m_pdf.GetBody(object, &body, &length);
        const CStringA text(reinterpret_cast<const char*>(body), length);
        if (object->IsFromObjectStream())
            return text;
        if (length == 0)
            return CStringA("\n");
        if (length > 5 && CPDF::MatchKeyword(body, length, 0, "stream"))
            return Printf("%s\n", text.GetString());
        return Printf("\n%s\n", text.GetString());
    }

    // "n g obj\n<<entries>>rest endobj\n" for an object written again.
    void RewriteDictionary(const CPDF::CObject* object, const CStringA& entries) {
        Record(object);
        AppendText(m_text, Printf("%d %d obj\n<<", object->number, object->generation));
        AppendText(m_text, entries);
        AppendText(m_text, ">>");
        AppendText(m_text, WriteBodyRest(object));
        AppendText(m_text, "endobj\n");
    }

    // An indirect array (of annotations or fields) written again with one more reference.
    bool ExtendIndirectArray(const CStringA& value, unsigned added) {
        const __int64 key = CPDF::ParseReference(value, value.GetLength());
        if (key == -1)
            return false;
        const CPDF::CObject* array = m_pdf.FindObject(key);
        const BYTE* body = nullptr;
        int length = 0;
        if (array == nullptr || !m_pdf.GetBody(array, &body, &length) ||
            !IsArrayText(body, length)) {
            return false;
        }
        const CStringA items =
            CPDF::JoinValueItems(CStringA(reinterpret_cast<const char*>(body), length));
        Record(array);
        AppendText(m_text,
                   Printf("%d %d obj\n[%s%s%u 0 R]\nendobj\n", array->number, array->generation,
                          items.GetString(), items.IsEmpty() ? "" : " ", added));
        return true;
    }

    CPDF& m_pdf;
    DWORD m_oldLength;
    CStringA m_text;
    CStringA m_newLines;
    __int64 m_rangeAt = 0;  // the first byte of the ByteRange room
    // Every object the update writes gets its entry, however many there are.
    std::vector<__int64> m_newOffsets;
    std::vector<SRecord> m_records;
};

BYTE* CPDF::SignIncremental(PCCERT_CONTEXT context, const BYTE* data, DWORD length,
                            DWORD certificateLength, const wchar_t* signerName,
                            const wchar_t* location, const wchar_t* reason, std::time_t signingTime,
                            DWORD* totalLength) {
    bool inPlace = false;
    return SignIncrementalInto(context, const_cast<BYTE*>(data), length, 0, certificateLength,
                               signerName, location, reason, signingTime, totalLength, &inPlace);
}

BYTE* CPDF::SignIncrementalInto(PCCERT_CONTEXT context, BYTE* data, DWORD length, DWORD capacity,
                                DWORD certificateLength, const wchar_t* signerName,
                                const wchar_t* location, const wchar_t* reason,
                                std::time_t signingTime, DWORD* totalLength, bool* inPlace) {
    *totalLength = 0;
    *inPlace = false;
    if (m_pTrailer == nullptr || data == nullptr || length == 0 || data != m_pData)
        return nullptr;
    SParam* sizeEntry = m_pTrailer->FindEntry("Size");
    if (sizeEntry == nullptr || sizeEntry->value.IsEmpty())
        return nullptr;
    SUpdatePlan plan;
    plan.catalogue = FindReferenced(*this, m_pTrailer->FindEntry("Root"));
    if (plan.catalogue == nullptr)
        return nullptr;
    CObject* pages = FindReferenced(*this, plan.catalogue->FindEntry("Pages"));
    if (pages == nullptr)
        return nullptr;
    plan.page = FindFirstPage(*this, pages);
    if (plan.page == nullptr)
        return nullptr;
    plan.first = FirstNewNumber(*this, sizeEntry);
    if (plan.first == 0)
        return nullptr;
    plan.tail = SignatureTail(signingTime, signerName, location, reason);
    plan.gap = 2 * static_cast<__int64>(certificateLength) + 3330;
    if (plan.gap > (1 << 26))
        return nullptr;
    plan.xrefStream = m_pTrailer->IsXRefStream();

    // The room after "ByteRange[" is sized from an estimate; when the real numbers do not fit
    // (a long update after the signature value), the update is built again with more room.
    __int64 room = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        CPdfWriter w(*this, length);
        w.WriteUpdate(plan, data[length - 1], &room);
        const __int64 total = w.Offset();
        if (total > kMaxDocument)
            return nullptr;
        const __int64 a = w.m_valueAt;
        const CStringA ranges =
            Printf("0 %u %u %u", static_cast<unsigned>(a), static_cast<unsigned>(a + plan.gap),
                   static_cast<unsigned>(total - a - plan.gap));
        if (ranges.GetLength() > room) {
            room = ranges.GetLength() + 2;
            continue;
        }
        // A capacity of 0 never holds the output: the document is then not written to.
        *inPlace = total <= static_cast<__int64>(capacity);
        BYTE* output = w.Sign(context, data, plan, ranges, *inPlace ? data : nullptr, totalLength);
        *inPlace = *inPlace && output != nullptr;
        return output;
    }
    return nullptr;
}
