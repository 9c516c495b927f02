// SPDX-License-Identifier: GPL-3.0-or-later
// The byte forms of XML documents: the byte-order marks, the declared encoding, and the
// document as a page hands it over (markup or Base64 of its bytes).
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "formats/xml/xml_tree.h"
#include "formats/xml/xml_utf8.h"
#include "foundation/codecs.h"
#include "platform/codepage.h"

namespace {

// Compares the bytes at p with word, folding only ASCII capitals, so word must be lowercase.
// Reaching end before word's terminator counts as no match: "XmL" matches "xml", but "XM" at the
// end of the bytes does not.
bool AsciiNoCase(const BYTE* p, const BYTE* end, const char* word) {
    for (int i = 0; word[i] != 0; ++i) {
        if (p + i >= end)
            return false;
        BYTE c = p[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<BYTE>(c - 'A' + 'a');
        if (c != static_cast<BYTE>(word[i]))
            return false;
    }
    return true;
}

bool ByteSpace(BYTE c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads the encoding pseudo-attribute of a leading "<?xml" declaration, searching only up to the
// first '>' (or to the end when there is none). Returns 4 for windows-1251, and 3 for utf-8, for
// any other name and for no declaration.
int DeclaredEncoding(DWORD count, const BYTE* bytes) {
    const BYTE* p = bytes;
    const BYTE* end = bytes + count;
    while (p < end && ByteSpace(*p))
        ++p;
    if (end - p < 2 || p[0] != '<' || p[1] != '?')
        return 3;
    p += 2;
    while (p < end && ByteSpace(*p))
        ++p;
    if (!AsciiNoCase(p, end, "xml"))
        return 3;
    const BYTE* gt = static_cast<const BYTE*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
    const BYTE* declEnd = gt != nullptr ? gt : end;
    // "encoding" is only taken where a whitespace byte comes before it, so a name such as
    // "myencoding" is passed over; the search starts just after "xml".
    for (const BYTE* q = p + 3; q < declEnd; ++q) {
        if (!ByteSpace(*(q - 1)) || !AsciiNoCase(q, declEnd, "encoding"))
            continue;
        const BYTE* r = q + 8;
        while (r < declEnd && ByteSpace(*r))
            ++r;
        if (r >= declEnd || *r != '=')
            continue;
        ++r;
        while (r < declEnd && ByteSpace(*r))
            ++r;
        BYTE quote = 0;
        if (r < declEnd && (*r == '"' || *r == '\'')) {
            quote = *r;
            ++r;
        }
        struct {
            const char* name;
            int code;
        } const names[] = {{"utf-8", 3}, {"windows-1251", 4}};
        for (const auto& n : names) {
            const size_t len = std::strlen(n.name);
            if (!AsciiNoCase(r, declEnd, n.name))
                continue;
            // With a quote, the name must be followed at once by the same quote, so "utf-8x" or a
            // mismatched quote falls through; without a quote only the prefix is compared.
            if (quote != 0 && (r + len >= declEnd || r[len] != quote))
                continue;
            return n.code;
        }
        // The first encoding attribute decides: an unknown name gives 3 rather than searching
        // further.
        return 3;
    }
    return 3;
}

}  // namespace

// Byte-order marks decide first: FF FE gives 0, FE FF gives 1 and EF BB BF gives 2. Without a mark
// the declaration chooses between 3 and 4, so a marked document's declaration is never read.
int XMLBytesForm(DWORD count, const BYTE* bytes) {
    if (count >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return 0;
    if (count >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return 1;
    if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return 2;
    return count > 0 ? DeclaredEncoding(count, bytes) : 3;
}

// Fills out with the document's text and returns the form XMLBytesForm found; out is left empty
// when the bytes cannot be decoded in that form.
int DecodeXMLBytes(DWORD count, const BYTE* bytes, CStringW& out) {
    out.Clear();
    const int code = XMLBytesForm(count, bytes);

    if (code == 0 || code == 1) {
        if (count < 4)
            return code;
        // Two bytes of mark, then one unit per two bytes, with an odd last byte dropped: count 7
        // gives 2 units. A count below 4 holds no whole unit, hence the early return.
        const int units = static_cast<int>((count - 2) / 2);
        wchar_t* target = out.AllocBuffer(units);
        for (int i = 0; i < units; ++i) {
            const BYTE lo = bytes[2 + 2 * i];
            const BYTE hi = bytes[3 + 2 * i];
            target[i] = code == 0 ? static_cast<wchar_t>(lo | (hi << 8))
                                  : static_cast<wchar_t>(hi | (lo << 8));
        }
        // Broken surrogate pairs cannot be read as text: nothing rather than a damaged text.
        if (!IsWellFormedUtf16(target, units))
            out.Clear();
        return code;
    }
    if (code == 2 || code == 3) {
        // The UTF-8 mark is skipped so that it does not become a U+FEFF character in out.
        const int skip = code == 2 ? 3 : 0;
        if (!DecodeUtf8Strict(bytes + skip, count - skip, out))
            out.Clear();
        return code;
    }
    // Only form 4 gets here. The first call measures the wide length and the second converts; a
    // zero measure leaves out empty.
    const int n = MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(bytes),
                                      static_cast<int>(count), nullptr, 0);
    if (n > 0) {
        MultiByteToWideChar(CP_ACP, 0, reinterpret_cast<const char*>(bytes),
                            static_cast<int>(count), out.AllocBuffer(n), n);
    }
    return code;
}

// Returns a new[] buffer that the caller frees with delete[], with *count set to its length, or
// nullptr with *count 0. A code outside 0..4 falls back to 4.
BYTE* EncodeXMLBytes(DWORD* count, const CStringW& text, int code) {
    if (count != nullptr)
        *count = 0;
    const int n = text.GetLength();
    if (code < 0 || code > 4)
        code = 4;
    size_t size = 0;
    switch (code) {
        case 0:
        case 1:
            size = 2 * static_cast<size_t>(n) + 2;
            break;
        case 2:
            // Three bytes per UTF-16 unit covers every case, since a surrogate pair is two units
            // that take four bytes. For example, 10 units fit in 30 bytes, plus 3 for the mark in
            // form 2.
            size = 3 * static_cast<size_t>(n) + 3;
            break;
        case 3:
            size = 3 * static_cast<size_t>(n);
            break;
        default:
            size = static_cast<size_t>(n);
    }
    // An empty text still has its byte-order mark in the forms that carry one.
    if (size == 0)
        return nullptr;
    BYTE* buffer = new (std::nothrow) BYTE[size];
    if (buffer == nullptr)
        return nullptr;
    const wchar_t* units = text.GetString();
    size_t written = 0;
    if (code == 0 || code == 1) {
        buffer[0] = code == 0 ? 0xFF : 0xFE;
        buffer[1] = code == 0 ? 0xFE : 0xFF;
        for (int i = 0; i < n; ++i) {
            // Each unit is masked to 16 bits, so a wider wchar_t still gives two bytes: low byte
            // first in form 0, high byte first in form 1.
            const unsigned u = static_cast<unsigned>(units[i]) & 0xFFFF;
            buffer[2 + 2 * i] = static_cast<BYTE>(code == 0 ? u & 0xFF : u >> 8);
            buffer[3 + 2 * i] = static_cast<BYTE>(code == 0 ? u >> 8 : u & 0xFF);
        }
        written = size;
    } else if (code == 2 || code == 3) {
        size_t at = 0;
        if (code == 2) {
            buffer[0] = 0xEF;
            buffer[1] = 0xBB;
            buffer[2] = 0xBF;
            at = 3;
        }
        written = at + EncodeUtf8Proper(units, n, buffer + at);
    } else {
        written = static_cast<size_t>(
            WideCharToMultiByte(CP_ACP, 0, units, n, reinterpret_cast<char*>(buffer),
                                static_cast<int>(size), nullptr, nullptr));
    }
    // Zero bytes written counts as failure, so a caller never receives an empty buffer.
    if (written == 0) {
        delete[] buffer;
        return nullptr;
    }
    if (count != nullptr)
        *count = static_cast<DWORD>(written);
    return buffer;
}

// Returns the form found, plus 0x10000 when the text after leading spaces does not start with '<'
// and is read as Base64; a Base64 failure returns 0x10000 alone. A negative count means text is
// null-terminated.
int DecodeXMLInput(int count, CStringW& out, const wchar_t* text) {
    out.Clear();
    if (text == nullptr)
        return 3;
    if (count < 0)
        count = static_cast<int>(std::wcslen(text));
    int i = 0;
    while (i < count && WideIsSpace(text[i]))
        ++i;
    if (i < count && text[i] != '<') {
        DWORD size = 0;
        std::unique_ptr<BYTE[]> bytes(Base64Decode(text + i, count - i, &size));
        if (!bytes)
            return 0x10000;
        return DecodeXMLBytes(size, bytes.get(), out) + 0x10000;
    }
    // Empty or all-space input returns 3 with out empty.
    if (i >= count)
        return 3;
    // Markup arrives as UTF-8 read through the ANSI code page: back to bytes, then UTF-8. A text
    // that is no such thing (its characters are no ANSI bytes, or the bytes no UTF-8) is the
    // markup as ordinary text, as a page writes it.
    const int n = WideCharToMultiByte(CP_ACP, 0, text + i, count - i, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return 3;
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[static_cast<size_t>(n)]);
    if (!bytes)
        return 3;
    WideCharToMultiByte(CP_ACP, 0, text + i, count - i, bytes.get(), n, nullptr, nullptr);
    const CStringW back(bytes.get(), n);
    // The round trip must give back exactly the same characters. A character with no byte in the
    // ANSI page does not survive it, so the text is taken as written.
    const bool ansi = back.GetLength() == count - i &&
                      std::wmemcmp(back.GetString(), text + i, static_cast<size_t>(count - i)) == 0;
    if (ansi &&
        DecodeUtf8Strict(reinterpret_cast<const BYTE*>(bytes.get()), static_cast<DWORD>(n), out))
        return 3;
    out.Clear();
    // Text with broken surrogate pairs yields nothing, as DecodeXMLBytes treats UTF-16.
    if (!IsWellFormedUtf16(text + i, count - i))
        return 3;
    out.Assign(text + i, count - i);
    return 3 | kXmlMarkupAsText;
}
