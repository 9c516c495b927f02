// Helpers of the PDF tests: documents built in memory with exact offsets, and the outside
// tools (qpdf, pdfsig, openssl) that check what the writer made.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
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

}  // namespace kvtest
