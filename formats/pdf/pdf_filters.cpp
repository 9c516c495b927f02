// SPDX-License-Identifier: GPL-3.0-or-later
// Stream data: FlateDecode (with PNG predictors) and ASCIIHexDecode.
#include <zlib.h>

#include <cstring>
#include <memory>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"
#include "platform/char_codes.h"

namespace {

// ASCII letters only are folded; both strings must end together to be equal.
bool EqualsNoCase(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return *a == 0 && *b == 0;
}

// The number right after a parameter name (offset is the name's length plus one separator).
int ParameterValue(const CStringA* params, const char* name, int offset) {
    if (params == nullptr)
        return 0;
    const char* text = params->GetString();
    const char* hit = std::strstr(text, name);
    if (hit == nullptr)
        return 0;
    const int at = static_cast<int>(hit - text) + offset;
    if (at >= params->GetLength())
        return 0;
    return pdfutil::Atoi(reinterpret_cast<const BYTE*>(text), params->GetLength(), at);
}

// PNG Paeth predictor: picks whichever of left, above and corner is nearest to left + above -
// corner, ties going to left and then above; e.g. 10, 20, 15 gives p = 15, distances 5, 5, 0, so
// 15.
int Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// PNG rows of columns bytes, each led by its filter type; one byte per pixel as the
// cross-reference and object streams use. Every row is decoded by its own type.
BYTE* DecodePngRows(const BYTE* in, DWORD length, __int64 columns, DWORD* outLength) {
    // A trailing partial row is dropped; e.g. length 26 with 4 columns gives 5 rows and 20 output
    // bytes, the last byte ignored.
    const __int64 rows = static_cast<__int64>(length) / (columns + 1);
    const __int64 size = rows * columns;
    std::unique_ptr<BYTE[]> out(new BYTE[size > 0 ? size : 1]);
    for (__int64 r = 0; r < rows; ++r) {
        const BYTE type = in[r * (columns + 1)];
        const BYTE* src = in + r * (columns + 1) + 1;
        BYTE* row = out.get() + r * columns;
        const BYTE* up = r > 0 ? row - columns : nullptr;
        for (__int64 i = 0; i < columns; ++i) {
            // Neighbours come from rows already decoded, not from the raw input; the first row and
            // the first column see 0.
            const int left = i > 0 ? row[i - 1] : 0;
            const int above = up ? up[i] : 0;
            const int corner = (up && i > 0) ? up[i - 1] : 0;
            int predicted;
            switch (type) {
                case 0:
                    predicted = 0;
                    break;
                case 1:
                    predicted = left;
                    break;
                case 2:
                    predicted = above;
                    break;
                case 3:
                    // Average is truncated by integer division, as PNG requires.
                    predicted = (left + above) / 2;
                    break;
                case 4:
                    predicted = Paeth(left, above, corner);
                    break;
                default:
                    return nullptr;  // not a PNG row: no data rather than wrong data
            }
            row[i] = static_cast<BYTE>(src[i] + predicted);
        }
    }
    *outLength = static_cast<DWORD>(size);
    return out.release();
}

}  // namespace

BYTE* CPDF::Inflate(const BYTE* data, DWORD length, DWORD* outLength) {
    // Pass 1 measures the output, bounded by what this load may still decode, so a
    // decompression bomb fails instead of taking the memory; pass 2 fills an exact buffer.
    __int64 cap = m_nDecodeBudget < kMaxDecodedStream ? m_nDecodeBudget : kMaxDecodedStream;
    if (m_pData == nullptr)
        cap = kMaxDecodedStream;  // used outside a load
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return nullptr;
    BYTE scratch[1024];
    z.next_in = const_cast<BYTE*>(data);
    z.avail_in = length;
    __int64 total = 0;
    bool ended = false;
    for (;;) {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int rc = inflate(&z, Z_NO_FLUSH);
        total += static_cast<__int64>(sizeof scratch - z.avail_out);
        if (rc == Z_STREAM_END) {
            ended = true;
            break;
        }
        // Stops on a zlib error or once the count passes the cap, without storing anything.
        if (rc != Z_OK || total > cap)
            break;
        // All input used while output room remains means the stream is truncated and no further
        // progress is possible.
        if (z.avail_in == 0 && z.avail_out != 0)
            break;
    }
    inflateEnd(&z);
    // A stream that does not end cannot succeed in pass 2 either.
    if (!ended || total == 0 || total > cap)
        return nullptr;

    // Pass 2 inflates again into a buffer of exactly the measured size, so Z_FINISH must reach
    // Z_STREAM_END in one call.
    std::unique_ptr<BYTE[]> out(new BYTE[total]);
    z = z_stream{};
    if (inflateInit(&z) != Z_OK)
        return nullptr;
    z.next_in = const_cast<BYTE*>(data);
    z.avail_in = length;
    z.next_out = out.get();
    z.avail_out = static_cast<uInt>(total);
    const int rc = inflate(&z, Z_FINISH);
    const __int64 produced = total - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return nullptr;
    // The budget is charged only during a load, so successive streams share it.
    if (m_pData != nullptr)
        m_nDecodeBudget -= produced;
    *outLength = static_cast<DWORD>(produced);
    return out.release();
}

BYTE* CPDF::DecodeFilter(const CStringA* params, const BYTE* data, DWORD length, const char* name,
                         DWORD* outLength) {
    *outLength = 0;
    if (EqualsNoCase(name, "ASCIIHexDecode") || EqualsNoCase(name, "AHx")) {
        // Pairs of digits, whitespace skipped, any other byte a 0 digit; the buffer holds
        // (length + 1) / 2 bytes and what no pair fills stays 0.
        const DWORD size = static_cast<DWORD>((static_cast<__int64>(length) + 1) / 2);
        std::unique_ptr<BYTE[]> out(new BYTE[size > 0 ? size : 1]());
        DWORD at = 0;
        bool high = true;
        for (DWORD i = 0; i < length && at < size; ++i) {
            if (IsWhite(data[i]))
                continue;
            const int v = kv::platform::HexDigitOrZero(data[i]);
            if (high) {
                out[at] = static_cast<BYTE>(v << 4);
            } else {
                out[at++] |= static_cast<BYTE>(v);
            }
            high = !high;
        }
        *outLength = size;
        return out.release();
    }
    if (EqualsNoCase(name, "FlateDecode") || EqualsNoCase(name, "Fl")) {
        DWORD inflated = 0;
        std::unique_ptr<BYTE[]> out(Inflate(data, length, &inflated));
        if (!out)
            return nullptr;
        // Predictors 10 to 15 are PNG row filters; any other predictor, or no columns, leaves the
        // inflated data as is.
        const int columns = ParameterValue(params, "Column", 7);
        const int predictor = ParameterValue(params, "Predictor", 10);
        if (predictor >= 10 && predictor <= 15 && columns > 0) {
            return DecodePngRows(out.get(), inflated, columns, outLength);
        }
        *outLength = inflated;
        return out.release();
    }
    // Unknown filter names produce nullptr, which ApplyFilters may skip.
    return nullptr;
}

BYTE* CPDF::ApplyFilters(CList<CStringA*>& filters, CList<CStringA*>& params, const BYTE* data,
                         DWORD length, DWORD* outLength) {
    *outLength = 0;
    std::unique_ptr<BYTE[]> current;
    const BYTE* input = data;
    DWORD inputLength = length;
    bool succeeded = false;
    // Parameters are walked in step with the filters, one per filter, even past skipped empty
    // names.
    auto* param = params.GetHead();
    for (auto* node = filters.GetHead(); node != nullptr;
         node = node->next, param = param ? param->next : nullptr) {
        const auto* item = reinterpret_cast<CStringA*>(node->element);
        if (item->IsEmpty())
            continue;
        const char* name = item->GetString();
        // A leading '/' and whitespace are removed so "/FlateDecode" and "FlateDecode" both match.
        if (*name == '/')
            ++name;
        while (*name != 0 && IsWhite(static_cast<BYTE>(*name)))
            ++name;
        DWORD produced = 0;
        BYTE* out = DecodeFilter(param ? reinterpret_cast<CStringA*>(param->element) : nullptr,
                                 input, inputLength, name, &produced);
        // A filter that fails before any has succeeded is skipped and the original data passed on;
        // e.g. [/Foo /FlateDecode] decodes the raw bytes with Flate. A failure after a success
        // discards the whole result.
        if (out == nullptr) {
            if (!succeeded)
                continue;
            return nullptr;
        }
        current.reset(out);
        input = out;
        inputLength = produced;
        succeeded = true;
    }
    if (!succeeded)
        return nullptr;
    *outLength = inputLength;
    return current.release();
}

// Answers the decoded stream data in a new[] buffer, or nullptr when the body is missing or no
// filter decodes it.
BYTE* CPDF::DecodeStream(CObject* object, DWORD* length) {
    *length = 0;
    const BYTE* body = nullptr;
    int size = 0;
    if (!GetBody(object, &body, &size))
        return nullptr;
    // A trailing "endstream" keyword is not part of the data.
    if (size > 9 && std::memcmp(body + size - 9, "endstream", 9) == 0)
        size -= 9;
    int start = 0;
    if (MatchKeyword(body, size, 0, "stream")) {
        start = 6;
        // The end of line after "stream" may be CR, LF or CRLF; each is skipped.
        if (start < size && body[start] == '\r')
            ++start;
        if (start < size && body[start] == '\n')
            ++start;
        const __int64 declared = StreamLength(object);
        // A /Length beyond the body is cut at the body's end.
        if (declared >= 0 && declared < size - start)
            size = start + static_cast<int>(declared);
    }
    const BYTE* streamData = body + start;
    const DWORD streamLength = static_cast<DWORD>(size - start);

    // Without /Filter the raw bytes are copied so the caller always gets its own buffer.
    SParam* filter = object->FindEntry("Filter");
    if (filter == nullptr) {
        std::unique_ptr<BYTE[]> copy(new BYTE[streamLength > 0 ? streamLength : 1]);
        if (streamLength > 0)
            std::memcpy(copy.get(), streamData, streamLength);
        *length = streamLength;
        return copy.release();
    }
    CList<CStringA*> filters;
    CList<CStringA*> params;
    // ValueToItems returning 0 is taken as the name form, whose filter name is read from the key
    // of the next entry.
    if (ValueToItems(filter->value, filters) == 0) {
        // /Filter /FlateDecode: the name is the key of the entry that follows.
        filters.DeleteAll();
        if (SParam* next = object->EntryAfter(filter))
            filters.Append(new CStringA(next->key.GetString(), next->key.GetLength()));
    }
    if (SParam* parms = object->FindEntry("DecodeParms"))
        ValueToItems(parms->value, params);
    BYTE* out = nullptr;
    if (filters.GetCount() > 0)
        out = ApplyFilters(filters, params, streamData, streamLength, length);
    // The lists own the CStringA items and must be emptied before they go out of scope.
    filters.DeleteAll();
    params.DeleteAll();
    return out;
}
