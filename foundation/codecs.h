// SPDX-License-Identifier: GPL-3.0-or-later
// Text codecs (UTF-8, hexadecimal, Base64) and small text utilities over UTF-16 text.
// Byte buffers these functions hand out are allocated with new[] and freed by the caller with
// delete[].
#pragma once

#include <climits>
#include <cstddef>
#include <memory>
#include <string>

#include "foundation/hash_map.h"
#include "foundation/lists.h"
#include "foundation/strings.h"
#include "platform/char_codes.h"
#include "platform/win_types.h"

// UTF-8 -> UTF-16 units. With a NULL destination the units are only counted. Answers 0 when the
// destination room is too small. Four-byte sequences and stray bytes give no unit; a sequence
// cut off by the end of the input gives none either and nothing past byteCount is read.
int DecodeUtf8(const BYTE* bytes, wchar_t* destination, int byteCount, int room);
inline int DecodeUtf8(const char* bytes, wchar_t* destination, int byteCount, int room) {
    return DecodeUtf8(reinterpret_cast<const BYTE*>(bytes), destination, byteCount, room);
}

// UTF-16 units -> UTF-8 (surrogates one by one, three bytes each). With a NULL destination the
// bytes are only counted. Answers 0 for no units or when the room is too small.
int EncodeUtf8(BYTE* destination, const wchar_t* units, int unitCount, int room);
inline int EncodeUtf8(char* destination, const wchar_t* units, int unitCount, int room) {
    return EncodeUtf8(reinterpret_cast<BYTE*>(destination), units, unitCount, room);
}

// How BytesToHex writes the digits: capital or small letters, and the bytes in order or from
// the last one (CryptoAPI keeps integers such as serial numbers least significant byte first).
struct SHexForm {
    bool lower = false;
    bool lastByteFirst = false;
};

// Replaces the text with two hexadecimal digits per byte, high digit first, capital letters in
// byte order unless form says otherwise. Empty for no bytes or more than 0x3FFFFFFF. The one
// writer of hexadecimal text, for our own strings and standard ones alike.
template <class String>
void BytesToHex(String& out, DWORD count, const BYTE* bytes, SHexForm form = {}) {
    if (count == 0 || bytes == nullptr || count > 0x3FFFFFFFu) {
        out = String();
        return;
    }
    auto* text = [&out, count] {
        if constexpr (requires { out.AllocBuffer(1); }) {
            return out.AllocBuffer(static_cast<int>(count * 2));
        } else {
            out.resize(static_cast<std::size_t>(count) * 2);
            return out.data();
        }
    }();
    for (DWORD i = 0; i < count; ++i) {
        const BYTE byte = bytes[form.lastByteFirst ? count - 1 - i : i];
        text[2 * i] = kv::platform::HexDigitChar(byte >> 4, form.lower);
        text[2 * i + 1] = kv::platform::HexDigitChar(byte, form.lower);
    }
}
// count / 2 bytes read from the end of the text (an odd first digit is ignored); characters
// outside the alphabet count as 0. NULL with size 0 for fewer than two characters.
BYTE* HexToBytes(const wchar_t* text, int count, DWORD* size);

// One unbroken line when header and footer are both NULL; otherwise lines of 64 characters each
// ended by CR LF, with the header and the footer (when not empty) on lines of their own.
void Base64Encode(const BYTE* bytes, DWORD count, const wchar_t* header, const wchar_t* footer,
                  CStringW& out);
// The characters of the Base64 body of count bytes (one unbroken line, or lines of 64 each
// ended by CR LF), and the body itself as 8-bit text into out, which has room for that many;
// answers the characters written. A body cut after a multiple of 48 bytes continues with the
// body of the rest.
std::size_t Base64EncodedLength(std::size_t count, bool lines);
std::size_t Base64EncodeBody(const BYTE* bytes, std::size_t count, bool lines, char* out);
// The solidi ('/', the value 63) of the unbroken body of count bytes, counted over the bytes.
std::size_t Base64SolidiOf(const BYTE* bytes, std::size_t count);
// The unbroken body with each solidus written as the length characters at solidus, into out,
// which has room for Base64EncodedLength(count, false) + (length - 1) * Base64SolidiOf(bytes,
// count) characters; answers the characters written.
std::size_t Base64EncodeBodyEscaped(const BYTE* bytes, std::size_t count, const char* solidus,
                                    std::size_t length, char* out);
// Accepts both forms, white space anywhere and armour lines ("-----BEGIN ...") around the data.
// NULL with size 0 when nothing decodes, and for a text that is not Base64: a character outside
// the alphabet (white space aside) or data after the padding.
BYTE* Base64Decode(const wchar_t* text, int count, DWORD* size);
// The same for 8-bit text in the ANSI code page.
BYTE* Base64Decode(const char* text, int count, DWORD* size);
// The same decoding written over the text itself (the bytes are never longer than the text and
// are made front to back): answers where they start inside text, or NULL with size 0 as above.
// The text is spent either way.
BYTE* Base64DecodeInPlace(char* text, int count, DWORD* size);

// Where a streaming decoder writes its bytes, in order. Mark keeps the state reached so far and
// Rewind goes back to the last mark: a text that ends in an armour line loses that line, which
// may already have gone out. False from any of them ends the decoding with no bytes.
class CBase64Sink {
public:
    virtual ~CBase64Sink() = default;
    virtual bool Write(const BYTE* bytes, std::size_t count) = 0;
    virtual bool Mark() = 0;
    virtual bool Rewind() = 0;
};

// Base64Decode of a text that comes in pieces: the same bytes, in the same cases, written to a
// sink as they are made. Holds at most one line's bytes (kHold) besides the sink's own state.
class CBase64Stream {
public:
    static constexpr std::size_t kHold = 64 * 1024;
    explicit CBase64Stream(CBase64Sink& sink);
    CBase64Stream(const CBase64Stream&) = delete;
    CBase64Stream& operator=(const CBase64Stream&) = delete;
    ~CBase64Stream();

    // 8-bit text in the ANSI code page (ASCII is its own), and wide text.
    void Feed(const char* text, std::size_t count);
    void Feed(const wchar_t* text, std::size_t count);
    // Ends the text: the count of bytes the sink got, 0 where Base64Decode answers NULL (or
    // the sink failed, SinkFailed()).
    std::size_t Finish();
    bool SinkFailed() const { return m_sinkFailed; }

private:
    struct SState {
        unsigned v[4] = {};
        int got = 0;
        int take = 3;
        bool failed = false;
        std::size_t produced = 0;
    };
    template <typename Char, typename Units>
    void FeedUnits(const Char* text, std::size_t count, const Units& unitOf);
    void Unit(unsigned unit);
    void Group();
    void Emit(const BYTE* bytes, int count);
    void Held(std::size_t count);
    void LineBreak();
    void Flush();

    CBase64Sink& m_sink;
    enum class Phase { Leading, Armour, Body } m_phase = Phase::Leading;
    SState m_state;
    SState m_atLine;  // at the last line break that more text followed
    bool m_hasLine = false;
    bool m_lfPending = false;
    bool m_marked = false;  // the sink holds bytes past m_atLine, kept by a mark
    bool m_sinkFailed = false;
    unsigned m_lastNonSpace = 0;
    std::unique_ptr<BYTE[]> m_hold;
    std::size_t m_held = 0;
};

// Decoded bytes that are either a new[] block of their own or lie in the text they came from.
class CDecodedBytes {
public:
    BYTE* get() const { return m_data; }
    explicit operator bool() const { return m_data != nullptr; }
    void reset() {
        m_owned.reset();
        m_data = nullptr;
        m_room = 0;
    }
    void Own(BYTE* bytes) {
        m_owned.reset(bytes);
        m_data = bytes;
        m_room = 0;
    }
    // room: how many bytes from bytes on the holder lets its user write (0: none).
    void Borrow(BYTE* bytes, std::size_t room = 0) {
        m_owned.reset();
        m_data = bytes;
        m_room = bytes != nullptr ? room : 0;
    }
    // Bytes lying in a text: the writable span from get() on, the decoded bytes included,
    // where a result made from them may be written without a block of its own.
    std::size_t Room() const { return m_room; }
    bool IsBorrowed() const { return m_data != nullptr && !m_owned; }

private:
    std::unique_ptr<BYTE[]> m_owned;
    BYTE* m_data = nullptr;
    std::size_t m_room = 0;
};

class CBase64Text;

// A payload decoded and hashed while its request was read, but for the last piece of its text
// that the request kept (the rest). The operation that takes it ends it with that rest.
class CStreamedBase64 {
public:
    virtual ~CStreamedBase64() = default;
    // The HashEx id the payload was hashed with.
    virtual int AlgId() const = 0;
    // The certificate whose digest it is, for a signing row (-1 for a plain hash).
    virtual int CertIndex() const { return -1; }
    // Decodes the rest: false where Base64Decode of the whole text answers NULL.
    virtual bool Decode(const CBase64Text& rest) = 0;
    // The hash of the decoded bytes, as HashEx answers it.
    virtual DWORD TakeHash(HGLOBAL* hash) = 0;
};

// A Base64 argument as an operation receives it: NUL-terminated wide text, or 8-bit text in the
// ANSI code page that stays where the host read it, so that a large payload reaches the decoder
// without being widened. Holds no text of its own.
class CBase64Text {
public:
    CBase64Text() = default;
    CBase64Text(const wchar_t* wide) : m_wide(wide) {}  // NOLINT: every wide text is one
    CBase64Text(const char* ansi, std::size_t length) : m_ansi(ansi), m_length(length) {}
    // 8-bit text its holder lets the decoder overwrite (DecodeInPlace).
    static CBase64Text Writable(char* ansi, std::size_t length) {
        CBase64Text text(ansi, length);
        text.m_writable = ansi;
        return text;
    }

    bool IsNull() const { return m_wide == nullptr && m_ansi == nullptr; }
    // A payload hashed as it was read: this text is only its rest, which Decode refuses.
    void SetStreamed(CStreamedBase64* streamed) { m_streamed = streamed; }
    CStreamedBase64* Streamed() const { return m_streamed; }
    bool IsEmpty() const {
        return m_ansi != nullptr ? m_length == 0 : m_wide == nullptr || *m_wide == 0;
    }
    // Base64Decode of the text.
    BYTE* Decode(DWORD* size) const;
    // The same bytes, decoded over the text itself when it is writable, so a large payload
    // takes no second buffer; the text is spent then and reads as null afterwards. Any other
    // text is decoded into a block of its own.
    void DecodeInPlace(CDecodedBytes& bytes, DWORD* size);
    // The text as it came: an 8-bit view (Ansi() not null, AnsiLength() characters) or wide.
    const char* Ansi() const { return m_ansi; }
    std::size_t AnsiLength() const { return m_length; }
    const wchar_t* Wide() const { return m_wide; }

    // The holder of the text (the request it was read from) and how it lets go of it: an
    // operation done with its decoded bytes need not keep a large request's frame alive.
    using ReleaseFunction = void (*)(const void* holder);
    void SetHolder(ReleaseFunction release, const void* holder) {
        m_release = release;
        m_holder = holder;
    }
    // Hands the text back to its holder (nothing without one); it reads as null afterwards.
    void Release() {
        if (m_release != nullptr)
            m_release(m_holder);
        *this = CBase64Text();
    }
    // The storage the text lies in, taken over from its holder so that bytes decoded (or
    // written) there can outlive the operation, up to the answer: the last owner frees it.
    // Null when the holder cannot hand it over; the text itself stays held until Release.
    using KeepFunction = std::shared_ptr<const void> (*)(const void* holder);
    void SetKeeper(KeepFunction keep) { m_keep = keep; }
    bool CanKeep() const { return m_keep != nullptr; }
    std::shared_ptr<const void> Keep() const {
        return m_keep != nullptr ? m_keep(m_holder) : nullptr;
    }

private:
    const wchar_t* m_wide = nullptr;
    const char* m_ansi = nullptr;
    char* m_writable = nullptr;  // m_ansi, when it may be overwritten
    std::size_t m_length = 0;
    ReleaseFunction m_release = nullptr;
    KeepFunction m_keep = nullptr;
    const void* m_holder = nullptr;
    CStreamedBase64* m_streamed = nullptr;
};

// Appends one new CStringW per piece (empty pieces included); answers the number appended.
int SplitString(const wchar_t* text, int count, const wchar_t* separators, int separatorCount,
                CStringList& list);
// Entries separated by '|', key and value by U+00BB; "//" starts a comment to the entry's end.
void ParseKeyValueList(const wchar_t* text, int count, CHashMap<CStringW, CStringW>& map);
// Copy of the text without the leading and trailing runs of ch.
void TrimChar(const wchar_t* text, int count, wchar_t ch, CStringW& out);
// '?' matches one character, '*' any run (at least one character when it ends the pattern).
int WildcardMatch(const wchar_t* pattern, int patternCount, const wchar_t* text, int textCount,
                  BOOL caseSensitive);

// atoi's reading (leading white space, one sign, digits up to the first other character), but an
// out-of-range value saturates at INT_MIN / INT_MAX instead of overflowing.
int ReadSaturatedInt(const std::wstring& text);
int ReadSaturatedInt(const std::string& text);
// The int of a magnitude (at most a few times INT_MAX) and its sign, saturated at INT_MIN and
// INT_MAX: the end of every such reading.
inline int SaturatedInt(long long magnitude, bool negative) {
    const long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}
