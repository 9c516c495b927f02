// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the PDF tests: documents built in memory with exact offsets, and the outside
// tools (qpdf, pdfsig, openssl) that check what the writer made.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/pdf/pdf.h"
#include "testing/files.h"
#include "testing/process.h"

namespace kvtest {

// Runs a shell command; answers its exit code and its standard output (stderr joined).
inline std::pair<int, std::string> Run(const std::string& command) {
    std::string output;
    const int status = RunJoined(command, &output);
    return {status, output};
}

inline std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 9);
    out.resize(size);
    return out;
}

// A classic document: objects "n 0 obj\n<body>\nendobj\n" numbered from 1, a cross-reference
// table with one subsection and a trailer with the given extra entries.
inline std::string ClassicPdf(const std::vector<std::string>& bodies,
                              const std::string& trailerExtra,
                              std::vector<size_t>* offsets = nullptr) {
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < bodies.size(); ++i) {
        at.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f\r\n";
    char line[32];
    for (size_t o : at) {
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", o);
        pdf += line;
    }
    pdf += "trailer\n<</Size " + std::to_string(bodies.size() + 1) + trailerExtra +
           ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    if (offsets)
        *offsets = at;
    return pdf;
}

// The smallest signable document: catalogue 1, page tree 2, one page 3 (extra entries given).
inline std::string SimplePdf(const std::string& catalogueExtra = "",
                             const std::string& pageExtra = "",
                             std::vector<std::string> more = {}) {
    std::vector<std::string> bodies = {
        "<</Type/Catalog/Pages 2 0 R" + catalogueExtra + ">>",
        "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]" + pageExtra + ">>",
    };
    for (auto& b : more)
        bodies.push_back(b);
    return ClassicPdf(bodies, "/Root 1 0 R");
}

// A document of cross-reference streams: catalogue 1, page tree 2, page 3 and the stream 4
// (entries of 1 + 2 + 1 bytes, unfiltered).
inline std::string XRefStreamPdf() {
    std::string pdf = "%PDF-1.5\n";
    std::vector<size_t> at;
    const char* bodies[] = {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
                            "<</Type/Page/Parent 2 0 R>>"};
    for (int i = 0; i < 3; ++i) {
        at.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    std::string rows = std::string("\0\0\0\xff", 4);
    for (size_t o : at)
        rows += std::string("\x01", 1) + static_cast<char>(o >> 8) + static_cast<char>(o) + '\0';
    rows += std::string("\x01", 1) + static_cast<char>(xref >> 8) + static_cast<char>(xref) + '\0';
    pdf += "4 0 obj\n<</Type/XRef/Size 5/W[1 2 1]/Root 1 0 R/Length " +
           std::to_string(rows.size()) + ">>\nstream\n" + rows +
           "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A signing hook that answers a fixed signature, the DER of INTEGER `last`, whatever it is
// asked to sign.
template <BYTE last>
BYTE* FixedSignature(CPDF*, PCCERT_CONTEXT, BYTE*, DWORD, DWORD, DWORD, DWORD* length) {
    static const BYTE kDer[] = {0x30, 0x03, 0x02, 0x01, last};
    auto* out = new BYTE[sizeof kDer];
    std::memcpy(out, kDer, sizeof kDer);
    *length = sizeof kDer;
    return out;
}

struct SLoaded {
    CPDF pdf;
    std::string bytes;
    DWORD code = 0;
};

inline const BYTE* Bytes(const std::string& s) {
    return reinterpret_cast<const BYTE*>(s.data());
}

// FNV-1a, 64 bits: a digest of a load's description.
inline unsigned long long Fnv64(const void* data, size_t size) {
    unsigned long long h = 1469598103934665603ull;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// One object of a load: its fields, entries, lookups of common names and its body.
inline void DescribeObject(const CPDF& pdf, const CPDF::CObject* o, std::string& out) {
    char line[256];
    std::snprintf(line, sizeof line, "%d %d f%u o%u t%u b%u+%u c%lld n%d:", o->number,
                  o->generation, o->flags, o->offset, o->totalLength, o->bodyStart, o->bodyLength,
                  static_cast<long long>(o->container), o->entries.GetCount());
    out += line;
    for (auto* node = o->entries.GetHead(); node != nullptr; node = node->next) {
        const auto* p = reinterpret_cast<const CPDF::SParam*>(node->element);
        out += "/" + std::string(p->key.GetString(), p->key.GetLength()) + "=" +
               std::string(p->value.GetString(), p->value.GetLength()) + "|";
    }
    for (const char* name : {"Type", "Length", "Kids", "N", "First", "Filter", "Prev", "A"}) {
        const CPDF::SParam* p = o->FindEntry(name);
        out += p ? std::string(p->value.GetString(), p->value.GetLength()) : std::string("-");
        if (p) {
            const CPDF::SParam* after = o->EntryAfter(p);
            out += after ? std::string("~") + after->key.GetString() : std::string("~");
        }
        out += ",";
    }
    const BYTE* body = nullptr;
    int length = 0;
    if (pdf.GetBody(o, &body, &length))
        out += " body " + std::to_string(Fnv64(body, static_cast<size_t>(length)));
    out += "\n";
}

// Everything a load gives, as text: the code, the version, the trailer and every object in key
// order with its decoded stream, then the signed output and its own load. Two readers that give
// the same text accept, refuse and write alike.
inline std::string DescribeLoad(const BYTE* data, size_t size) {
    CPDF pdf;
    pdf.SetSignHook(FixedSignature<0x01>);
    const DWORD code = pdf.Load(data, static_cast<DWORD>(size));
    char line[64];
    std::snprintf(line, sizeof line, "code %08x version %08x objects %d\n", code, pdf.m_dwVersion,
                  pdf.m_objects.GetCount());
    std::string out = line;
    if (code != 0)
        return out;
    out += "trailer ";
    DescribeObject(pdf, pdf.m_pTrailer, out);
    std::map<__int64, CPDF::CObject*> sorted;
    for (auto* e = pdf.m_objects.GetFirstEntry(); e != nullptr; e = pdf.m_objects.GetNextEntry(e))
        sorted[e->key] = e->value;
    for (const auto& [key, object] : sorted) {
        out += std::to_string(key) + " ";
        DescribeObject(pdf, object, out);
        DWORD decodedLength = 0;
        std::unique_ptr<BYTE[]> decoded(pdf.DecodeStream(object, &decodedLength));
        if (decoded)
            out += " decoded " + std::to_string(Fnv64(decoded.get(), decodedLength)) + "\n";
    }
    DWORD total = 0;
    std::unique_ptr<BYTE[]> signedBytes(pdf.SignIncremental(
        nullptr, data, static_cast<DWORD>(size), 64, L"Model", L"", L"", 1700000000, &total));
    out += "signed " + std::to_string(total) + " " +
           std::to_string(signedBytes ? Fnv64(signedBytes.get(), total) : 0) + "\n";
    if (signedBytes) {
        CPDF again;
        const DWORD againCode = again.Load(signedBytes.get(), total);
        out += "again " + std::to_string(againCode) + " " +
               std::to_string(again.m_objects.GetCount()) + "\n";
    }
    return out;
}

}  // namespace kvtest
