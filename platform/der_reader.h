// SPDX-License-Identifier: GPL-3.0-or-later
// DER framing shared by the platform layer, crypto.so and the XML signer: one reader of an
// element's tag and length, one writer of an element (an OBJECT IDENTIFIER from its dotted
// text). Definite lengths only, single-octet tags, at most four length octets, every length
// checked against what is left. Header-only, so that crypto.so compiles its own copy and exports
// nothing more.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace kv::platform::der {

enum class Status {
    Ok,
    End,         // the element, its length or its content runs past the end
    HighTag,     // a tag number of more than one octet
    Indefinite,  // the indefinite length form, not DER
    TooLong,     // more than four length octets
};

// Where one element's parts lie, counted from its first octet.
struct Frame {
    BYTE tag = 0;
    size_t header = 0;        // tag and length octets
    size_t length = 0;        // content octets
    size_t lengthOctets = 0;  // octets of a long-form length; 0 for the short form
    size_t size() const { return header + length; }
};

// Frames the tag and length octets that start at data[0], within size octets; the content may
// lie beyond them.
inline Status ReadHeader(const BYTE* data, size_t size, Frame& out) {
    if (size == 0)
        return Status::End;
    const BYTE tag = data[0];
    if ((tag & 0x1F) == 0x1F)
        return Status::HighTag;
    if (size < 2)
        return Status::End;
    size_t pos = 1;
    const BYTE first = data[pos++];
    size_t length = 0;
    size_t count = 0;
    if (first < 0x80) {
        length = first;
    } else {
        count = first & 0x7F;
        if (count == 0)
            return Status::Indefinite;
        if (count > 4)
            return Status::TooLong;
        if (size - pos < count)
            return Status::End;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | data[pos++];
    }
    out.tag = tag;
    out.header = pos;
    out.length = length;
    out.lengthOctets = count;
    return Status::Ok;
}

// Frames the element that starts at data[0], within size octets.
inline Status ReadFrame(const BYTE* data, size_t size, Frame& out) {
    Frame frame;
    if (const Status status = ReadHeader(data, size, frame); status != Status::Ok)
        return status;
    if (frame.length > size - frame.header)
        return Status::End;
    out = frame;
    return Status::Ok;
}

// The writer appends to a byte vector or to a standard string of octets.
template <class Out>
void AppendOctet(Out& out, size_t octet) {
    out.push_back(static_cast<typename Out::value_type>(octet & 0xFF));
}

// Appends a length in its shortest form.
template <class Out>
void AppendLength(Out& out, size_t length) {
    if (length < 0x80) {
        AppendOctet(out, length);
        return;
    }
    BYTE octets[sizeof(size_t)];
    size_t n = 0;
    for (; length > 0; length >>= 8)
        octets[n++] = static_cast<BYTE>(length & 0xFF);
    AppendOctet(out, 0x80 | n);
    while (n > 0)
        AppendOctet(out, octets[--n]);
}

// Appends tag, length and content.
template <class Out, class Octet>
void AppendElement(Out& out, BYTE tag, const Octet* content, size_t length) {
    static_assert(sizeof(Octet) == 1);
    AppendOctet(out, tag);
    AppendLength(out, length);
    out.insert(out.end(), content, content + length);
}

// Appends the OBJECT IDENTIFIER of a dotted text; false (nothing appended) for a text that is
// not two or more decimal arcs below 2^32 with a first arc of 0 to 2 (below 40 before 2).
template <class Out>
bool AppendOid(Out& out, const char* text) {
    if (text == nullptr)
        return false;
    std::vector<unsigned long long> arcs;
    const char* p = text;
    while (true) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned long long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > 0xFFFFFFFFull)
                return false;
            ++p;
        }
        arcs.push_back(value);
        if (*p == 0)
            break;
        if (*p != '.')
            return false;
        ++p;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40))
        return false;
    std::vector<BYTE> content;
    auto putArc = [&content](unsigned long long arc) {
        BYTE tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<BYTE>(arc & 0x7F);
            arc >>= 7;
        } while (arc > 0);
        while (n > 1)
            content.push_back(static_cast<BYTE>(tmp[--n] | 0x80));
        content.push_back(tmp[0]);
    };
    putArc(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        putArc(arcs[i]);
    AppendElement(out, 0x06, content.data(), content.size());
    return true;
}

// One element inside a buffer, by pointers.
struct Element {
    BYTE tag = 0;
    const BYTE* start = nullptr;  // the tag byte
    size_t size = 0;              // header and content
    const BYTE* content = nullptr;
    size_t length = 0;
};

// Reads one element at data[pos]; on success advances pos past it. Stricter than the frame: a
// long-form length must be needed (at least 0x80).
inline bool Read(const BYTE* data, size_t size, size_t& pos, Element& out) {
    if (data == nullptr || pos >= size)
        return false;
    Frame frame;
    if (ReadFrame(data + pos, size - pos, frame) != Status::Ok)
        return false;
    if (frame.lengthOctets != 0 && frame.length < 0x80)
        return false;  // not the shortest form
    out.tag = frame.tag;
    out.start = data + pos;
    out.content = data + pos + frame.header;
    out.length = frame.length;
    out.size = frame.size();
    pos += frame.size();
    return true;
}

// The decimal number that n ASCII digits spell (the fields of a time); false for a non-digit.
inline bool DecimalDigits(const BYTE* p, size_t n, unsigned& value) {
    value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        value = value * 10 + (p[i] - '0');
    }
    return true;
}

// The dotted text of an OBJECT IDENTIFIER's content; false for a malformed one.
inline bool OidText(const BYTE* content, size_t length, std::string& out) {
    out.clear();
    if (length == 0 || length > 256)
        return false;
    unsigned long long value = 0;
    bool firstArc = true;
    size_t digits = 0;
    for (size_t i = 0; i < length; ++i) {
        BYTE b = content[i];
        if (digits == 0 && b == 0x80)
            return false;  // leading zero group
        if (value > (~0ull >> 7))
            return false;
        value = (value << 7) | (b & 0x7F);
        ++digits;
        if (b & 0x80) {
            if (i + 1 == length)
                return false;
            continue;
        }
        if (firstArc) {
            unsigned long long top = value < 40 ? 0 : value < 80 ? 1 : 2;
            out += std::to_string(top) + "." + std::to_string(value - top * 40);
            firstArc = false;
        } else {
            out += "." + std::to_string(value);
        }
        value = 0;
        digits = 0;
    }
    return true;
}

enum class TimeStatus { Ok, BadTag, Corrupt };

// Days from 1601-01-01 to the civil date (proleptic Gregorian).
inline long long DaysFrom1601(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468 + 134774;
}

// The content of a UTCTime (tag 0x17, YYMMDDHHMM[SS]Z) or a GeneralizedTime (tag 0x18,
// YYYYMMDDHHMM[SS][.f+]Z) as FILETIME ticks. A fraction needs a digit after its point.
inline TimeStatus ReadTime(BYTE tag, const BYTE* p, size_t n, FILETIME& out) {
    constexpr unsigned long long kTicksPerSecond = 10000000ull;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    size_t i = 0;
    if (tag == 0x17) {
        if (n < 11 || !DecimalDigits(p, 2, year))
            return TimeStatus::Corrupt;
        year += year < 50 ? 2000 : 1900;
        i = 2;
    } else if (tag == 0x18) {
        if (n < 13 || !DecimalDigits(p, 4, year))
            return TimeStatus::Corrupt;
        i = 4;
    } else {
        return TimeStatus::BadTag;
    }
    if (!DecimalDigits(p + i, 2, month) || !DecimalDigits(p + i + 2, 2, day) ||
        !DecimalDigits(p + i + 4, 2, hour) || !DecimalDigits(p + i + 6, 2, minute))
        return TimeStatus::Corrupt;
    i += 8;
    if (i + 2 <= n && p[i] >= '0' && p[i] <= '9') {
        if (!DecimalDigits(p + i, 2, second))
            return TimeStatus::Corrupt;
        i += 2;
    }
    unsigned long long fraction = 0;
    if (tag == 0x18 && i < n && (p[i] == '.' || p[i] == ',')) {
        ++i;
        unsigned long long scale = kTicksPerSecond / 10;
        size_t digits = 0;
        for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i, ++digits) {
            fraction += (p[i] - '0') * scale;
            scale /= 10;
        }
        if (digits == 0)
            return TimeStatus::Corrupt;
    }
    if (i + 1 != n || p[i] != 'Z')
        return TimeStatus::Corrupt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
        year < 1601)
        return TimeStatus::Corrupt;
    const unsigned long long ticks =
        (static_cast<unsigned long long>(DaysFrom1601(year, month, day)) * 86400ull +
         hour * 3600ull + minute * 60ull + second) *
            kTicksPerSecond +
        fraction;
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return TimeStatus::Ok;
}

}  // namespace kv::platform::der
