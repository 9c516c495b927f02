// SPDX-License-Identifier: GPL-3.0-or-later
// Loading a document: the header, the start of the newest cross-reference section, and the
// bounds of the load. The sections are read in pdf_xref.cpp, the objects' text in
// pdf_lexer.cpp, and the model they fill is in pdf_objects.cpp.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_util.h"

using pdfutil::Atoi;
using pdfutil::SkipWhite;

CPDF::CPDF() = default;

CPDF::~CPDF() {
    ReleaseModel();
}

CPDF::CZeroedBits CPDF::NewZeroedBits(int length) {
    void* bits = std::calloc((static_cast<size_t>(length) + 7) / 8, 1);
    if (bits == nullptr)
        throw std::bad_alloc();
    return CZeroedBits(static_cast<BYTE*>(bits));
}

DWORD CPDF::Load(const BYTE* data, DWORD length) {
    m_dwVersion = 0;
    ReleaseModel();
    m_readOffsets.End();
    m_pSectionOffsets.reset();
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

    m_readOffsets.Begin(n);
    CObject* trailer = ReadXRef(start);
    m_readOffsets.End();
    m_pSectionOffsets.reset();
    if (m_dwLoadError != 0) {
        Discard(trailer);
        return m_dwLoadError;
    }
    if (trailer == nullptr)
        return PDF_E_XREF;
    // Encrypted documents are not supported: never sign (and so rewrite) one without its keys.
    if (trailer->FindEntry("Encrypt") != nullptr) {
        Discard(trailer);
        return PDF_E_ENCRYPTED;
    }
    m_pTrailer = trailer;
    return 0;
}
