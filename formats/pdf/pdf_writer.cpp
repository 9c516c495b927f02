// The incremental signature update: a signature dictionary with a reserved value, a widget,
// the first page and the form written again, a cross-reference section of the document's own
// kind and a trailer chained to the old one. The old bytes are never changed; every offset
// comes from the one text the update is built in (old length + its length at that moment).
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"
#include "platform/last_error.h"

CStringA HexEncodeUtf16LE(const wchar_t* text) {
    static const char kHex[] = "0123456789ABCDEF";
    CStringA out;
    if (text == nullptr || *text == 0)
        return out;
    const int n = static_cast<int>(std::wcslen(text));
    char* p = out.AllocBuffer(4 * n);
    for (int i = 0; i < n; ++i) {
        const unsigned unit = static_cast<unsigned>(text[i]) & 0xFFFF;
        p[4 * i] = kHex[(unit >> 4) & 15];
        p[4 * i + 1] = kHex[unit & 15];
        p[4 * i + 2] = kHex[(unit >> 12) & 15];
        p[4 * i + 3] = kHex[(unit >> 8) & 15];
    }
    return out;
}

CStringA HexEncodeBytes(const BYTE* bytes, DWORD count) {
    static const char kHex[] = "0123456789ABCDEF";
    CStringA out;
    if (bytes == nullptr || count == 0 || count > INT_MAX / 2)
        return out;
    char* p = out.AllocBuffer(static_cast<int>(2 * count));
    for (DWORD i = 0; i < count; ++i) {
        p[2 * i] = kHex[bytes[i] >> 4];
        p[2 * i + 1] = kHex[bytes[i] & 15];
    }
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

}  // namespace

// Builds the update text for one width of the ByteRange room.
class CPdfWriter {
public:
    struct SRecord {
        int number;
        int generation;
        __int64 offset;
    };

    CPdfWriter(CPDF& pdf, DWORD oldLength) : m_pdf(pdf), m_oldLength(oldLength) {}

    __int64 Offset() const { return static_cast<__int64>(m_oldLength) + m_text.GetLength(); }

    void Record(const CPDF::CObject* object) {
        // The same object written twice keeps one cross-reference entry, the later copy.
        for (int i = 0; i < m_nRecords; ++i) {
            if (m_records[i].number == object->number &&
                m_records[i].generation == object->generation) {
                m_records[i].offset = Offset();
                return;
            }
        }
        if (m_nRecords < kMaxRecords)
            m_records[m_nRecords++] = {object->number, object->generation, Offset()};
    }

    void NewObjectLine() {
        if (m_nNew < kMaxNew)
            m_newOffsets[m_nNew++] = Offset();
        AppendText(m_newLines, Printf("%010u 00000 n\r\n", static_cast<unsigned>(Offset())));
    }

    CStringA WriteEntries(const CPDF::CObject* object, const char* leaveOut1 = nullptr,
                          const char* leaveOut2 = nullptr) {
        CStringA out;
        for (auto* node = object->entries.GetHead(); node != nullptr; node = node->next) {
            const auto* param = reinterpret_cast<CPDF::SParam*>(node->element);
            if ((leaveOut1 && std::strcmp(param->key, leaveOut1) == 0) ||
                (leaveOut2 && std::strcmp(param->key, leaveOut2) == 0)) {
                continue;
            }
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

    static constexpr int kMaxRecords = 8;
    static constexpr int kMaxNew = 4;
    __int64 m_newOffsets[kMaxNew]{};
    int m_nNew = 0;
    CPDF& m_pdf;
    DWORD m_oldLength;
    CStringA m_text;
    CStringA m_newLines;
    SRecord m_records[kMaxRecords]{};
    int m_nRecords = 0;
};

BYTE* CPDF::SignIncremental(PCCERT_CONTEXT context, const BYTE* data, DWORD length,
                            DWORD certificateLength, const wchar_t* signerName,
                            const wchar_t* location, const wchar_t* reason, DWORD* totalLength) {
    *totalLength = 0;
    if (m_pTrailer == nullptr || data == nullptr || length == 0 || data != m_pData)
        return nullptr;
    SParam* sizeEntry = m_pTrailer->FindEntry("Size");
    if (sizeEntry == nullptr || sizeEntry->value.IsEmpty())
        return nullptr;
    SParam* rootEntry = m_pTrailer->FindEntry("Root");
    if (rootEntry == nullptr)
        return nullptr;
    CObject* catalogue = FindObject(ParseReference(rootEntry->value, rootEntry->value.GetLength()));
    if (catalogue == nullptr)
        return nullptr;
    SParam* pagesEntry = catalogue->FindEntry("Pages");
    if (pagesEntry == nullptr)
        return nullptr;
    CObject* current = FindObject(ParseReference(pagesEntry->value, pagesEntry->value.GetLength()));
    if (current == nullptr)
        return nullptr;

    // The first page: follow the first kid down the tree (a cycle of kids ends the walk).
    CObject* page = nullptr;
    for (int steps = 0; page == nullptr; ++steps) {
        if (steps > m_objects.GetCount())
            return nullptr;
        SParam* kids = current->FindEntry("Kids");
        if (kids == nullptr || kids->value.IsEmpty())
            return nullptr;
        const char* text = kids->value.GetString();
        int skip = 0;
        while (IsWhite(static_cast<BYTE>(text[skip])))
            ++skip;
        if (text[skip] == '[')
            ++skip;
        CObject* kid = FindObject(ParseReference(text + skip, kids->value.GetLength() - skip));
        if (kid == nullptr)
            return nullptr;
        if (kid->FindEntry("Page") != nullptr) {
            page = kid;
        } else {
            current = kid;
        }
    }

    // New objects are numbered from /Size, or above the highest number in use when /Size is
    // too small, so they never take the number of an existing object.
    __int64 size = atoi(sizeEntry->value);
    for (auto* entry = m_objects.GetFirstEntry(); entry != nullptr;
         entry = m_objects.GetNextEntry(entry)) {
        if (entry->value->number >= size)
            size = static_cast<__int64>(entry->value->number) + 1;
    }
    if (size < 1 || size > 8000000)
        return nullptr;
    const auto S = static_cast<unsigned>(size);

    // The signature dictionary's parts that do not depend on offsets.
    CStringA date;
    {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        char buffer[28];
        if (gmtime_r(&now, &utc) != nullptr &&
            std::strftime(buffer, sizeof buffer, "/M(D:%Y%m%d%H%M%SZ00'00')", &utc) > 0) {
            date = buffer;
        }
    }
    CStringA name, place, why;
    if (signerName && *signerName)
        name = Printf("/Name<FFFE%s>", HexEncodeUtf16LE(signerName).GetString());
    if (location && *location)
        place = Printf("/Location<FFFE%s>", HexEncodeUtf16LE(location).GetString());
    if (reason && *reason)
        why = Printf("/Reason<FFFE%s>", HexEncodeUtf16LE(reason).GetString());
    const CStringA tail =
        Printf("]/Filter/Kelvane/SubFilter/adbe.pkcs7.detached%s%s%s%s/Contents", date.GetString(),
               name.GetString(), place.GetString(), why.GetString());
    const __int64 gap = 2 * static_cast<__int64>(certificateLength) + 3330;
    if (gap > (1 << 26))
        return nullptr;
    const bool xrefStream = (m_pTrailer->flags & 1) != 0;

    // The room after "ByteRange[" is sized from an estimate; when the real numbers do not fit
    // (a long update after the signature value), the update is built again with more room.
    __int64 room = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        CPdfWriter w(*this, length);
        const BYTE last = data[length - 1];
        if (last != '\n' && last != '\r')
            AppendText(w.m_text, "\n");

        // Signature dictionary, object S.
        w.NewObjectLine();
        AppendText(w.m_text, Printf("%u 0 obj\n<</Type/Sig/ByteRange[", S));
        const __int64 end = w.Offset();
        if (room < 0) {
            const __int64 estimate = end + tail.GetLength() + 28;
            room = Digits(estimate) + Digits(estimate + gap) + 8;
        }
        const __int64 a = end + room + tail.GetLength();
        {
            CStringA reserved;
            char* p = reserved.AllocBuffer(static_cast<int>(room));
            std::memset(p, ' ', static_cast<size_t>(room));
            AppendText(w.m_text, reserved);
            AppendText(w.m_text, tail);
            CStringA value;
            p = value.AllocBuffer(static_cast<int>(gap));
            std::memset(p, '0', static_cast<size_t>(gap));
            p[0] = '<';
            p[gap - 1] = '>';
            AppendText(w.m_text, value);
            AppendText(w.m_text, ">>\nendobj\n");
        }

        // Widget, object S+1; annotation array, object S+2.
        w.NewObjectLine();
        AppendText(
            w.m_text,
            Printf(
                "%u 0 obj\n<</FT/Sig/T(Kelvane PDF signature)/P %d %d R/Type/Annot/Subtype/Widget"
                "/Rect[0.0 0.0 0.0 0.0]/F 4/V %u 0 R>>\nendobj\n",
                S + 1, page->number, page->generation, S));
        w.NewObjectLine();
        AppendText(w.m_text, Printf("%u 0 obj\n[%u 0 R]\nendobj\n", S + 2, S + 1));

        // The first page again, with the widget among its annotations. An indirect annotation
        // array is written again itself, keeping its entries.
        {
            SParam* annots = page->FindEntry("Annots");
            const bool reference =
                annots && ParseReference(annots->value, annots->value.GetLength()) != -1;
            CStringA entries;
            if (reference && w.ExtendIndirectArray(annots->value, S + 1)) {
                entries = w.WriteEntries(page);
            } else if (annots != nullptr && !reference) {
                entries = w.WriteEntries(page, "Annots");
                AppendText(entries, Printf("/Annots[%s %u 0 R]",
                                           JoinValueItems(annots->value).GetString(), S + 1));
            } else {
                entries = w.WriteEntries(page, "Annots");
                AppendText(entries, Printf("/Annots %u 0 R", S + 2));
            }
            w.RewriteDictionary(page, entries);
        }

        // The interactive form: the existing one written again with the widget among its
        // fields, or a new one that the catalogue (written again) points at. A direct form
        // dictionary becomes the new form with its own entries, so no key is doubled and no
        // field is lost.
        unsigned next = S + 3;
        SParam* formEntry = catalogue->FindEntry("AcroForm");
        CObject* form = nullptr;
        if (formEntry != nullptr && !formEntry->value.IsEmpty()) {
            form = FindObject(ParseReference(formEntry->value, formEntry->value.GetLength()));
        }
        auto fieldsText = [&](const CObject* holder) {
            SParam* fields = holder->FindEntry("Fields");
            const bool reference =
                fields && ParseReference(fields->value, fields->value.GetLength()) != -1;
            if (reference && w.ExtendIndirectArray(fields->value, S + 1))
                return w.WriteEntries(holder);
            CStringA entries = w.WriteEntries(holder, "Fields");
            const CStringA kept =
                (fields && !reference) ? JoinValueItems(fields->value) : CStringA();
            AppendText(entries, Printf("/Fields[%s%s%u 0 R]", kept.GetString(),
                                       kept.IsEmpty() ? "" : " ", S + 1));
            return entries;
        };
        if (form != nullptr) {
            form->flags &= ~2u;
            const CStringA entries = fieldsText(form);
            w.RewriteDictionary(form, entries);
        } else {
            CStringA formText;
            const CStringA direct =
                formEntry ? CStringA(formEntry->value.GetString(), formEntry->value.GetLength())
                          : CStringA();
            CStringA trimmed(direct);
            trimmed.Trim();
            if (trimmed.GetLength() >= 2 && std::memcmp(trimmed.GetString(), "<<", 2) == 0) {
                CObject holder;
                ParseDictionary(reinterpret_cast<const BYTE*>(trimmed.GetString()),
                                trimmed.GetLength(), 0, &holder);
                formText = fieldsText(&holder);
                if (holder.FindEntry("SigFlags") == nullptr)
                    AppendText(formText, "/SigFlags 3");
            } else {
                formText = Printf("/Fields[%u 0 R]/SigFlags 3", S + 1);
            }
            w.NewObjectLine();
            AppendText(w.m_text, Printf("%u 0 obj\n<<", S + 3));
            AppendText(w.m_text, formText);
            AppendText(w.m_text, ">>\nendobj\n");
            CStringA entries = w.WriteEntries(catalogue, "AcroForm");
            AppendText(entries, Printf("/AcroForm %u 0 R", S + 3));
            w.RewriteDictionary(catalogue, entries);
            next = S + 4;
        }

        // Cross-reference runs of the objects written again, in ascending number order.
        CPdfWriter::SRecord records[CPdfWriter::kMaxRecords];
        const int count = w.m_nRecords;
        for (int i = 0; i < count; ++i)
            records[i] = w.m_records[i];
        for (int i = 1; i < count; ++i) {
            for (int j = i; j > 0 && records[j].number < records[j - 1].number; --j) {
                std::swap(records[j], records[j - 1]);
            }
        }

        CStringA trailerEntries;
        for (auto* node = m_pTrailer->entries.GetHead(); node != nullptr; node = node->next) {
            const auto* param = reinterpret_cast<SParam*>(node->element);
            if (param->value.IsEmpty())
                continue;
            if (std::strcmp(param->key, "Root") == 0 || std::strcmp(param->key, "Info") == 0 ||
                std::strcmp(param->key, "ID") == 0) {
                AppendEntry(trailerEntries, param);
            }
        }
        const __int64 sectionStart = w.Offset();

        if (!xrefStream) {
            CStringA runs;
            for (int i = 0; i < count;) {
                int j = i + 1;
                while (j < count && records[j].number == records[j - 1].number + 1)
                    ++j;
                AppendText(runs, Printf("%d %d\n", records[i].number, j - i));
                for (int k = i; k < j; ++k) {
                    AppendText(runs,
                               Printf("%010u %05u n\r\n", static_cast<unsigned>(records[k].offset),
                                      static_cast<unsigned>(records[k].generation) & 0xFFFF));
                }
                i = j;
            }
            AppendText(w.m_text, "xref\n0 1\n0000000000 65535 f\r\n");
            AppendText(w.m_text, runs);
            AppendText(w.m_text, Printf("%u %u\n", S, next - S));
            AppendText(w.m_text, w.m_newLines);
            AppendText(w.m_text, "trailer\n<<");
            AppendText(w.m_text, trailerEntries);
            AppendText(w.m_text, Printf("/Size %u/Prev %u>>\nstartxref\n%u\n%%%%EOF\n", next,
                                        m_pTrailer->offset, static_cast<unsigned>(sectionStart)));
        } else {
            // The document uses cross-reference streams: the update gets one too, object
            // `next`, unfiltered, entries of 1 + 4 + 2 bytes (type, offset, generation).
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
            for (int i = 0; i < count;) {
                int j = i + 1;
                while (j < count && records[j].number == records[j - 1].number + 1)
                    ++j;
                AppendText(index,
                           Printf("%s%d %d", index.IsEmpty() ? "" : " ", records[i].number, j - i));
                for (int k = i; k < j; ++k)
                    row(records[k].offset, records[k].generation);
                i = j;
            }
            AppendText(index, Printf("%s%u %u", index.IsEmpty() ? "" : " ", S, next + 1 - S));
            for (int k = 0; k < w.m_nNew; ++k)
                row(w.m_newOffsets[k], 0);
            row(sectionStart, 0);
            AppendText(w.m_text, Printf("%u 0 obj\n<</Type/XRef/Size %u/W[1 4 2]/Index[%s]", next,
                                        next + 1, index.GetString()));
            AppendText(w.m_text, trailerEntries);
            AppendText(w.m_text, Printf("/Prev %u/Length %d>>\nstream\r\n", m_pTrailer->offset,
                                        rows.GetLength()));
            AppendText(w.m_text, rows);
            AppendText(w.m_text, Printf("\r\nendstream\nendobj\nstartxref\n%u\n%%%%EOF\n",
                                        static_cast<unsigned>(sectionStart)));
        }

        const __int64 total = static_cast<__int64>(length) + w.m_text.GetLength();
        if (total > kMaxDocument)
            return nullptr;
        const CStringA ranges =
            Printf("0 %u %u %u", static_cast<unsigned>(a), static_cast<unsigned>(a + gap),
                   static_cast<unsigned>(total - a - gap));
        if (ranges.GetLength() > room) {
            room = ranges.GetLength() + 2;
            continue;
        }

        std::unique_ptr<BYTE[]> output(new BYTE[total]);
        std::memcpy(output.get(), data, length);
        std::memcpy(output.get() + length, w.m_text.GetString(), w.m_text.GetLength());
        std::memcpy(output.get() + end, ranges.GetString(), ranges.GetLength());
        if (m_pfnSignHook == nullptr)
            return nullptr;
        DWORD signatureLength = 0;
        BYTE* signature =
            m_pfnSignHook(this, context, output.get(), static_cast<DWORD>(total),
                          static_cast<DWORD>(a), static_cast<DWORD>(gap), &signatureLength);
        if (signature == nullptr)
            return nullptr;
        std::unique_ptr<BYTE[]> owned(signature);
        // The hex digits must fit the reserved value; a longer signature is refused rather
        // than written over the closing bracket.
        if (2 * static_cast<__int64>(signatureLength) > gap - 2) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return nullptr;
        }
        const CStringA hex = HexEncodeBytes(signature, signatureLength);
        std::memcpy(output.get() + a + 1, hex.GetString(), hex.GetLength());
        *totalLength = static_cast<DWORD>(total);
        return output.release();
    }
    return nullptr;
}
