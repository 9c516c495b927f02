// SPDX-License-Identifier: GPL-3.0-or-later
// CPDF: a shallow PDF reader (classic cross-reference tables, cross-reference streams, object
// streams) and the writer of an incremental update that adds a detached signature.
//
// The reader keeps each indirect object's dictionary as an ordered list of key/value texts and
// where its body lies; positions refer to the caller's buffer, which must outlive the CPDF.
// One load's objects, entries and texts live in one arena that is released at once.
// Input is untrusted: every scan is bounded by the data, nesting and the total work are
// limited, decoded data is capped, and failures surface as codes of the 0x1181 family.
#pragma once

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <memory_resource>
#include <vector>

#include "foundation/hash_map.h"
#include "foundation/lists.h"
#include "foundation/strings.h"
#include "platform/win_types.h"

#include "platform/wincrypt.h"

// Codes of CPDF::Load.
#define PDF_E_HEADER 0x11810001u       // fewer than 8 bytes, or no "%PDF-"
#define PDF_E_HEADER_LINE 0x11810002u  // header line without a line end
#define PDF_E_EOF 0x11810003u          // no "%%EOF"/"startxref", or start offset outside
#define PDF_E_XREF 0x11810004u         // newest cross-reference section unreadable
#define PDF_E_ENCRYPTED 0x11810005u    // the document has /Encrypt: not supported
#define PDF_E_LIMIT 0x11810006u        // nesting, size or work beyond the reader's bounds

// The object table's key: generation in the low 32 bits, number in the high 32 bits.
struct SPdfObjectKey {
    using Arg = __int64;
    static UINT Hash(Arg key);
    static bool Equal(const __int64& stored, Arg key) { return stored == key; }
    static void Store(__int64& stored, Arg key) { stored = key; }
};

class CPDF;

// The signing hook: hashes [0, gapOffset) and [gapOffset + gapLength, total) of the output
// and answers a new[] buffer with the DER signature, or NULL with the code in the thread's
// last error.
using PFN_SignPDFByteRanges = BYTE* (*)(CPDF* pdf, PCCERT_CONTEXT context, BYTE* output,
                                        DWORD totalLength, DWORD gapOffset, DWORD gapLength,
                                        DWORD* signatureLength);

// A text of the object model: NUL-terminated bytes owned by the load's arena (or a literal).
// It converts to the C string its users compare and scan, and to a CStringA copy of all its
// bytes, NUL bytes inside included.
class CPdfText {
public:
    CPdfText() = default;
    CPdfText(const char* text, int length) : m_pszData(text), m_nLength(length) {}

    int GetLength() const { return m_nLength; }
    bool IsEmpty() const { return m_nLength == 0; }
    const char* GetString() const { return m_pszData; }
    operator const char*() const { return m_pszData; }
    operator CStringA() const { return CStringA(m_pszData, m_nLength); }

private:
    const char* m_pszData = "";
    int m_nLength = 0;
};

// A dictionary's entries in document order, linked through nodes inside the entries (the
// element points back at the entry), so they are walked as a CList<SParam*> is.
using CPdfEntryList = CNodeChain;

// The reader's character classes: whitespace is space, tab, LF, VT, FF and CR (not NUL); the
// delimiters are % ( ) / < > [ ] { }.
struct SPdfCharClass {
    static constexpr BYTE kWhite = 1;
    static constexpr BYTE kDelimiter = 2;
    BYTE bits[256] = {};
    constexpr SPdfCharClass() {
        for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            bits[static_cast<BYTE>(c)] |= kWhite;
        for (const char c : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'})
            bits[static_cast<BYTE>(c)] |= kDelimiter;
    }
};
inline constexpr SPdfCharClass kPdfCharClass{};

class CPDF {
public:
    struct SParam {
        CPdfText key;    // the name without its slash
        CPdfText value;  // the raw text of the value, trailing whitespace kept
        CBaseList::SNode link{nullptr, nullptr, 0};  // its place in the object's entries
    };

    class CObject {
    public:
        CObject() = default;
        virtual ~CObject();
        CObject(const CObject&) = delete;
        CObject& operator=(const CObject&) = delete;

        // The last entry with this name, or NULL.
        SParam* FindEntry(const char* name) const;
        // The entry that follows the given one in document order, or NULL.
        SParam* EntryAfter(const SParam* param) const;
        // Appends an entry (which lives as long as the arena it came from) and points the name
        // index at it.
        bool AddEntry(SParam* param);

        // The bits of flags. Bit 1 means what the object is read as: on a trailer that it is a
        // cross-reference stream, on an object that its object stream was expanded (or that it
        // holds none to expand).
        static constexpr DWORD kXRefStream = 1;
        static constexpr DWORD kExpanded = 1;
        static constexpr DWORD kFromObjectStream = 2;  // its body lies in an object stream
        static constexpr DWORD kObjectStream = 4;      // a CObjectStream
        bool IsXRefStream() const { return (flags & kXRefStream) != 0; }
        void MarkXRefStream() { flags |= kXRefStream; }
        bool IsExpanded() const { return (flags & kExpanded) != 0; }
        void MarkExpanded() { flags |= kExpanded; }
        bool IsFromObjectStream() const { return (flags & kFromObjectStream) != 0; }
        void MarkFromObjectStream() { flags |= kFromObjectStream; }
        // Written again as an object of its own: its body is no longer the object stream's.
        void ClearFromObjectStream() { flags &= ~kFromObjectStream; }
        bool IsObjectStream() const { return (flags & kObjectStream) != 0; }

        DWORD flags = 0;        // the bits above
        DWORD offset = 0;       // first digit of the header; "xref" for a classic trailer
        int number = 0;         // -1 for a classic trailer
        int generation = 0;     // -1 for a classic trailer
        DWORD totalLength = 0;  // offset to the end of "endobj"
        DWORD bodyStart = 0;    // relative to the object stream's data for flag 2
        DWORD bodyLength = 0;
        __int64 container = -1;  // key of the object stream that held this object
        CPdfEntryList entries;   // document order, in the arena
        // Where the name index is made: the load's arena (none for an object of the caller's:
        // its lookups walk the entries).
        std::pmr::memory_resource* arena = nullptr;
        static constexpr int kIndexedEntries = 8;

    private:
        void BuildIndex() const;
        void IndexEntry(SParam* param) const;

        // Entry name -> its last entry, open addressing over a power of two of slots in the
        // arena; built on the first lookup of a dictionary of more than kIndexedEntries
        // entries, so the many small objects of a large document cost no index. An object
        // that owns nothing else needs no destructor run: its memory goes with the arena.
        mutable SParam** m_pIndex = nullptr;
        mutable int m_nIndexSlots = 0;
    };

    class CObjectStream : public CObject {
    public:
        ~CObjectStream() override;
        DWORD decodedLength = 0;
        BYTE* decodedData = nullptr;       // owned, new[]
        CList<CObject*> containedObjects;  // not owned
    };

    CPDF();
    virtual ~CPDF();
    CPDF(const CPDF&) = delete;
    CPDF& operator=(const CPDF&) = delete;

    // Reads the document; 0 or a PDF_E_* code. The bytes must outlive this object.
    DWORD Load(const BYTE* data, DWORD length);
    void DeleteAllObjects();

    static __int64 MakeKey(int number, int generation);
    CObject* FindObject(__int64 key) const;
    // The highest number of an object in the table, or INT_MIN when it is empty.
    int HighestNumber() const { return m_nHighestNumber; }
    // The table key of "n g R" (leading whitespace allowed), or -1 (all bits set).
    static __int64 ParseReference(const char* text, int length);
    // Splits a value into new CStringA items (owned by the caller); 1 when it was an array.
    static int ValueToItems(const char* value, int length, CList<CStringA*>& items);
    static int ValueToItems(const CStringA& value, CList<CStringA*>& items) {
        return ValueToItems(value.GetString(), value.GetLength(), items);
    }
    static int ValueToItems(const CPdfText& value, CList<CStringA*>& items) {
        return ValueToItems(value.GetString(), value.GetLength(), items);
    }
    // The items of a value joined with single spaces.
    static CStringA JoinValueItems(const char* value, int length);
    static CStringA JoinValueItems(const CStringA& value) {
        return JoinValueItems(value.GetString(), value.GetLength());
    }
    static CStringA JoinValueItems(const CPdfText& value) {
        return JoinValueItems(value.GetString(), value.GetLength());
    }
    // The stream data of an object (decoded), as a new[] buffer, or NULL.
    BYTE* DecodeStream(CObject* object, DWORD* length);
    // The object's body bytes (in the document or in its object stream's data).
    bool GetBody(const CObject* object, const BYTE** body, int* length) const;

    // Appends the signature update; answers a new[] buffer (old bytes and the update, the
    // signature filled in) or NULL with *totalLength 0. The signing time becomes /M, so the
    // same inputs give the same bytes.
    BYTE* SignIncremental(PCCERT_CONTEXT context, const BYTE* data, DWORD length,
                          DWORD certificateLength, const wchar_t* signerName,
                          const wchar_t* location, const wchar_t* reason, std::time_t signingTime,
                          DWORD* totalLength);
    // The same update written into the document's own buffer, right after its bytes, when the
    // whole output fits in capacity bytes (the document's included): answers data then, with
    // *inPlace true. Otherwise a new[] buffer as SignIncremental gives. The document's own
    // bytes are left as they were; on failure the bytes after them are undefined.
    BYTE* SignIncrementalInto(PCCERT_CONTEXT context, BYTE* data, DWORD length, DWORD capacity,
                              DWORD certificateLength, const wchar_t* signerName,
                              const wchar_t* location, const wchar_t* reason,
                              std::time_t signingTime, DWORD* totalLength, bool* inPlace);
    // The signing service supplies the hook that hashes and signs the byte ranges.
    void SetSignHook(PFN_SignPDFByteRanges hook) { m_pfnSignHook = hook; }

    // One table lookup per byte: the scans call these for nearly every byte of a document.
    static bool IsDelimiter(BYTE c) {
        return (kPdfCharClass.bits[c] & SPdfCharClass::kDelimiter) != 0;
    }
    static bool IsWhite(BYTE c) { return (kPdfCharClass.bits[c] & SPdfCharClass::kWhite) != 0; }
    static bool MatchKeyword(const BYTE* data, int end, int pos, const char* keyword);

    DWORD m_dwVersion = 0;  // (major << 16) | minor
    CObject* m_pTrailer = nullptr;
    CHashMap<__int64, CObject*, SPdfObjectKey> m_objects;

    // Parsing primitives over a byte range [0, end) of data (the document or decoded data).
    // The entries ParseDictionary gives an object live in this CPDF's arena, until the next
    // load or the destructor.
    int ParseDictionary(const BYTE* data, int end, int pos, CObject* object);
    int ParseEntry(const BYTE* data, int end, int pos, CObject* object);
    int ParseArray(const BYTE* data, int end, int pos, CList<CStringA*>* items);
    static int SkipString(const BYTE* data, int end, int pos);
    // Past a string, hex string, dictionary or array starting at pos; -1 when none starts there.
    int SkipComposite(const BYTE* data, int end, int pos);
    int ParseObjectBody(const BYTE* data, int end, CObject* object, int pos, bool objectStream);

    // Bounds against hostile input.
    static constexpr int kMaxDepth = 200;                    // nested arrays and dictionaries
    static constexpr DWORD kMaxDocument = 0x7FF00000u;       // positions stay in an int
    static constexpr __int64 kMaxDecodedStream = 256 << 20;  // one stream's decoded bytes
    // The object model of one load takes at most this many times the document, and this much
    // more: a document of many tiny objects fails instead of taking gigabytes. Objects and
    // entries are counted at these fixed costs, above what the arena gives them, so the bound
    // does not move with the layout of the model.
    static constexpr __int64 kModelPerByte = 4;
    static constexpr __int64 kModelFloor = 8 << 20;
    static constexpr __int64 kObjectCost = 216;
    static constexpr __int64 kEntryCost = 160;
    static constexpr __int64 kObjectStreamCost = 48;  // beyond its object's

private:
    CObject* ReadXRef(int offset);
    CObject* ReadXRefSection(int offset);
    // Reads the entries of a cross-reference stream: 1 done, 0 not such a stream, -1 failed.
    int ReadXRefStream(CObject* object);
    void ReadHiddenXRefStream(const CObject* trailer);
    int ReadXRefSubsection(int pos);
    void PrefetchObject(__int64 offset) const;
    void PrefetchTableLine(int line) const;
    int ReadXRefStreamEntries(CList<CStringA*>& index, CList<CStringA*>& widths, const BYTE* data,
                              DWORD length);
    void ExpandObjectStream(__int64 key, CObject* object);
    CObject* ReadObjectAt(int offset);
    // Objects of a load are made in the arena; Discard runs the destructor of one that leaves
    // the model (its memory goes with the arena), and the model's release runs those of the
    // object streams only.
    CObject* NewObject();
    CObjectStream* NewObjectStream();
    SParam* NewEntry(const BYTE* key, int keyLength, const BYTE* value, int valueLength);
    static void Discard(CObject* object);
    std::pmr::memory_resource& Arena();
    void ReadObjectStreamSlots(__int64 key, CObjectStream* stream);
    void ReleaseModel();
    void ReadAndInsert(__int64 offset);
    bool InsertObject(CObject* object);
    __int64 StreamLength(CObject* object);
    BYTE* ApplyFilters(CList<CStringA*>& filters, CList<CStringA*>& params, const BYTE* data,
                       DWORD length, DWORD* outLength);
    BYTE* DecodeFilter(const CStringA* params, const BYTE* data, DWORD length, const char* name,
                       DWORD* outLength);
    BYTE* Inflate(const BYTE* data, DWORD length, DWORD* outLength);
    void CountWork(__int64 bytes);
    // Counts memory the object model takes (objects, entries, decoded object streams); past
    // the model's bound the load fails with PDF_E_LIMIT.
    void ChargeModel(__int64 bytes);
    static bool TestAndMark(BYTE* bits, __int64 offset);

    const BYTE* m_pData = nullptr;  // the document being loaded
    int m_nLength = 0;
    DWORD m_dwLoadError = 0;  // a bound was hit: the load fails with this code
    int m_nDepth = 0;
    __int64 m_nWork = 0;  // bytes scanned by object parses
    __int64 m_nWorkLimit = 0;
    __int64 m_nModelBytes = 0;
    __int64 m_nModelLimit = 0;
    __int64 m_nDecodeBudget = 0;  // decoded bytes still allowed in this load
    // One bit per offset of the document, from calloc: zeroed by the kernel only where it is
    // touched.
    struct SFreeBits {
        void operator()(void* bits) const { std::free(bits); }
    };
    using CZeroedBits = std::unique_ptr<BYTE[], SFreeBits>;
    static CZeroedBits NewZeroedBits(int length);
    // The offsets already read as an object. While they come in ascending order (a table or
    // stream that lists the objects in document order, as a large document's does), one past
    // the last is known unread without a lookup, and only their list is kept (4 bytes an
    // object, where the map of bits is a fresh bit per byte of the document, set all over).
    // The first one out of order turns the list into that map.
    class CReadOffsets {
    public:
        void Begin(int documentLength);
        void End();
        bool TestAndMark(int offset);

    private:
        int m_nDocument = 0;
        int m_nCount = 0;
        int m_nCapacity = 0;
        std::unique_ptr<int[], SFreeBits> m_pAscending;  // malloc'd
        CZeroedBits m_pBits;
    };
    // The object streams of the load: the only objects of the model whose destructor frees
    // something (their decoded data).
    std::vector<CObjectStream*> m_objectStreams;
    CReadOffsets m_readOffsets;
    int m_nHighestNumber = INT_MIN;
    CZeroedBits m_pSectionOffsets;  // cross-reference sections visited
    PFN_SignPDFByteRanges m_pfnSignHook = nullptr;
    std::unique_ptr<std::pmr::monotonic_buffer_resource> m_pArena;

    friend class CPdfWriter;
};

// Four upper-case hex digits per UTF-16 unit, low byte first (U+0410 gives 1004).
CStringA HexEncodeUtf16LE(const wchar_t* text);
// Two upper-case hex digits per byte.
CStringA HexEncodeBytes(const BYTE* bytes, DWORD count);
