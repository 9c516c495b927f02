// SPDX-License-Identifier: GPL-3.0-or-later
// One pass over a large payload that the answer does not carry back: while a request's frame is
// read, the Base64 value of a row that only hashes it is decoded and hashed in blocks, and the
// frame keeps only the rest of the request. The request is then parsed and answered as it
// would have been whole.
//
// The payload is taken only when everything that decides its hash came before it: the row's
// "function", and in the same "params" the members the row reads for the digest. Any other
// order, a small frame, or a request whose text before the payload is not ASCII keeps the frame
// whole. A character the stream does not read as the parser would (any byte outside printable
// ASCII, or an escape of such a character) ends the stream there: the rest of the value stays
// in the frame and the operation decodes it after what was hashed, with the parser's own view
// of it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"

class CStreamedBase64;

class CPayloadStream {
public:
    // The library's stepwise digest; without it nothing is streamed.
    struct SLibrary {
        PFN_HashExBegUpdEnd step = nullptr;
        PFN_HashExCopy copy = nullptr;
        // The HashEx id of a detached signature by the certificate of this index, or 0 where
        // the signing needs the whole payload (no such certificate, a key on a token).
        std::function<int(int)> signingDigest;
    };
    // From this frame length on a payload is hashed as it comes: below it the frame is small
    // enough to hold.
    static constexpr std::size_t kMinFrame = 256 * 1024;

    // The library the signing core has loaded.
    static SLibrary LoadedLibrary();
    explicit CPayloadStream(SLibrary library, std::size_t minFrame = kMinFrame);
    ~CPayloadStream();
    CPayloadStream(const CPayloadStream&) = delete;
    CPayloadStream& operator=(const CPayloadStream&) = delete;

    // A new frame of length bytes.
    void Start(std::size_t length);
    // The next piece of the frame: what the request keeps of it is appended to body.
    void Feed(const char* piece, std::size_t count, std::string& body);
    // The frame has ended: what a payload cut off by its end held back goes to the body.
    void End(std::string& body);

    // Some of a payload went into the hash (and is not in the body).
    bool Engaged() const { return m_consumed > 0; }
    // The row whose payload it is, the params member and its HashEx id.
    const std::string& Function() const { return m_function; }
    const char* Member() const;
    // A later "params", or a later member of the payload's name in the same params, replaces
    // the streamed payload: the parser then takes the request as it reads it.
    bool Replaced() const { return m_replaced; }
    // How many bytes of the frame the hash took, and where in the body they lay.
    std::size_t Consumed() const { return m_consumed; }
    std::size_t ValueOffset() const { return m_valueOffset; }
    // The first consumed bytes (at most a log line's worth): the request's text as it came is
    // body[0, ValueOffset()) + these + the rest of the body.
    const std::string& ConsumedStart() const { return m_consumedStart; }
    // The payload, for the operation.
    CStreamedBase64* Payload() const;

private:
    struct SScanner;
    void Engage(std::string& body);
    std::size_t FeedPayload(const char* p, const char* end, std::string& body);
    void Spill(std::string& body);
    void Consume(const char* raw, std::size_t rawCount, char unit);
    void ReleaseDelayed();
    void Taken(const char* raw, std::size_t rawCount);

    SLibrary m_library;
    std::size_t m_minFrame;
    std::size_t m_frame = 0;
    std::unique_ptr<SScanner> m_scan;
    std::unique_ptr<CStreamedBase64> m_payload;
    std::string m_function;
    bool m_inPayload = false;
    bool m_replaced = false;
    std::size_t m_consumed = 0;
    std::size_t m_valueOffset = 0;
    std::string m_consumedStart;
    // The last regular token of the value: held back so that the value's text in the body is
    // never empty and ends as the value did (its raw bytes, and the character they stand for).
    char m_delayed[8] = {};
    std::size_t m_delayedCount = 0;
    char m_delayedUnit = 0;
    // An escape being read inside the payload.
    char m_escape[8] = {};
    std::size_t m_escapeCount = 0;
};
