// SPDX-License-Identifier: GPL-3.0-or-later
// PDF documents the benchmarks sign: text pages, and documents of a million tiny objects
// (plain, or packed in compressed object streams) that the reader must refuse cheaply.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_pdf {

// compressBound gives the worst-case output size, so a single compress2 call at level 6 fits, and
// the string is then cut to the size compress2 reports.
inline std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
              reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6);
    packed.resize(size);
    return packed;
}

// A page's text: lines of pseudo-random words, about `lines` of them.
inline std::string PageContent(unsigned seed, int lines) {
    std::string content;
    for (int i = 0; i < lines; ++i) {
        // Each line is its own text object whose y position steps down 12 units: i = 0 gives 760,
        // i = 59 gives 52, and i = 60 starts again at 760.
        content += "BT /F1 11 Tf 72 " + std::to_string(760 - 12 * (i % 60)) + " Td (";
        for (int w = 0; w < 9; ++w) {
            seed = seed * 1103515245u + 12345u;
            // (seed >> 16) % 8 lies between 0 and 7, so each of the nine words has 2 to 9 letters.
            const int letters = 2 + (seed >> 16) % 8;
            for (int k = 0; k < letters; ++k) {
                seed = seed * 1103515245u + 12345u;
                content += static_cast<char>('a' + (seed >> 16) % 26);
            }
            content += ' ';
        }
        content += ") Tj ET\n";
    }
    return Deflate(content);
}

// `pages` pages with content streams of `lines` lines (48 lines: about 2.5 KiB compressed,
// 2 lines: about 150 bytes), 16 different contents in turn.
inline std::string MakeDocument(int pages, int lines) {
    // Only 16 contents are made and then reused in turn, so building time barely depends on the
    // page count while pages still differ.
    std::string contents[16];
    for (unsigned i = 0; i < 16; ++i)
        contents[i] = PageContent(i + 1, lines);

    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    // Reserves about 300 bytes of dictionaries per page plus its stream, and 1 MiB of slack, so
    // building even a 50 MiB document reallocates rarely.
    pdf.reserve(static_cast<size_t>(pages) * (contents[0].size() + 300) + (1 << 20));
    std::string offsets;
    char line[32];
    auto begin = [&](int number) {
        // Records each object's byte offset before its header as a cross-reference entry of
        // exactly 20 bytes (10 digits, space, 5 digits, space, n, CR LF); objects are begun in
        // number order, so the entries come out in table order.
        std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", pdf.size());
        offsets += line;
        pdf += std::to_string(number) + " 0 obj\n";
    };
    // The catalog, the page tree and the font, then two objects per page: 3 pages give objects 1
    // to 9, and the table lists total + 1 entries counting the free object 0.
    const int total = 3 + 2 * pages;
    begin(1);
    pdf += "<</Type/Catalog/Pages 2 0 R>>\nendobj\n";
    begin(2);
    pdf += "<</Type/Pages/Count " + std::to_string(pages) + "/Kids[";
    for (int p = 0; p < pages; ++p)
        pdf += std::to_string(4 + 2 * p) + " 0 R ";
    pdf += "]>>\nendobj\n";
    begin(3);
    pdf += "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>\nendobj\n";
    for (int p = 0; p < pages; ++p) {
        const int page = 4 + 2 * p;
        begin(page);
        pdf +=
            "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 3 0 R>>>>"
            "/Contents " +
            std::to_string(page + 1) + " 0 R>>\nendobj\n";
        begin(page + 1);
        const std::string& packed = contents[p % 16];
        pdf += "<</Length " + std::to_string(packed.size()) + "/Filter/FlateDecode>>\nstream\n" +
               packed + "\nendstream\nendobj\n";
    }
    // startxref must hold the byte offset of the "xref" keyword, taken before it is appended.
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(total + 1) + "\n0000000000 65535 f\r\n" + offsets;
    pdf += "trailer\n<</Size " + std::to_string(total + 1) + "/Root 1 0 R>>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A catalog, a page tree with one page, and `count` objects "<</A 1>>" after them: with
// streams, packed 1000 to a compressed object stream behind a compressed cross-reference
// stream; without, plain objects behind a classic table.
inline std::string MakeManyObjects(int count, bool streams) {
    std::string pdf = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;  // of objects 1, 2, 3, then the streams or the objects
    auto begin = [&](int number) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(number) + " 0 obj\n";
    };
    begin(1);
    pdf += "<</Type/Catalog/Pages 2 0 R>>\nendobj\n";
    begin(2);
    pdf += "<</Type/Pages/Count 1/Kids[3 0 R]>>\nendobj\n";
    begin(3);
    pdf += "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>\nendobj\n";
    const int first = 4;
    if (!streams) {
        for (int i = 0; i < count; ++i) {
            begin(first + i);
            pdf += "<</A 1>>\nendobj\n";
        }
        const size_t xref = pdf.size();
        const int total = first + count;
        pdf += "xref\n0 " + std::to_string(total) + "\n0000000000 65535 f\r\n";
        char line[32];
        for (size_t offset : offsets) {
            std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", offset);
            pdf += line;
        }
        pdf += "trailer\n<</Size " + std::to_string(total) + "/Root 1 0 R>>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
        return pdf;
    }
    constexpr int kPerStream = 1000;
    // Rounds up: count = 2500 gives 3 streams holding 1000, 1000 and 500 objects.
    const int streamCount = (count + kPerStream - 1) / kPerStream;
    const int firstStream = first + count;
    for (int s = 0; s < streamCount; ++s) {
        const int n = std::min(kPerStream, count - s * kPerStream);
        std::string head, body;
        for (int i = 0; i < n; ++i) {
            // Each pair is an object number and its offset within body; /First is the header
            // length, so offsets count from the first object: "<</A 1>>\n" is 9 bytes, so the
            // second pair reads "5 9 ".
            head += std::to_string(first + s * kPerStream + i) + " " + std::to_string(body.size()) +
                    " ";
            body += "<</A 1>>\n";
        }
        const std::string packed = Deflate(head + body);
        begin(firstStream + s);
        pdf += "<</Type/ObjStm/N " + std::to_string(n) + "/First " + std::to_string(head.size()) +
               "/Length " + std::to_string(packed.size()) + "/Filter/FlateDecode>>\nstream\n" +
               packed + "\nendstream\nendobj\n";
    }
    // The cross-reference stream: type, offset or stream number (4 bytes), index (2 bytes).
    const int xrefNumber = firstStream + streamCount;
    // /Size covers objects 0 through the cross-reference stream itself.
    const int size = xrefNumber + 1;
    std::string rows;
    // Each row is 7 bytes, matching /W[1 4 2]: a type byte, a 4-byte big-endian field and a 2-byte
    // index, so offsets must stay below 4 GiB.
    auto row = [&](int type, unsigned long long field, unsigned index) {
        rows += static_cast<char>(type);
        for (int k = 3; k >= 0; --k)
            rows += static_cast<char>((field >> (8 * k)) & 0xFF);
        rows += static_cast<char>((index >> 8) & 0xFF);
        rows += static_cast<char>(index & 0xFF);
    };
    const size_t xref = pdf.size();
    // Rows go in object number order: the free object 0, objects 1 to 3, the packed objects, their
    // streams and then this stream.
    row(0, 0, 65535);
    for (int i = 0; i < 3; ++i)
        row(1, offsets[static_cast<size_t>(i)], 0);
    for (int i = 0; i < count; ++i)
        row(2, static_cast<unsigned>(firstStream + i / kPerStream),
            static_cast<unsigned>(i % kPerStream));
    for (int s = 0; s < streamCount; ++s)
        row(1, offsets[static_cast<size_t>(3 + s)], 0);
    // xref was taken before this object's header, so the stream's own row points at its "obj"
    // line, as startxref does.
    row(1, xref, 0);
    const std::string packed = Deflate(rows);
    pdf += std::to_string(xrefNumber) + " 0 obj\n<</Type/XRef/Size " + std::to_string(size) +
           "/W[1 4 2]/Root 1 0 R/Length " + std::to_string(packed.size()) +
           "/Filter/FlateDecode>>\nstream\n" + packed + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace bench_pdf
