// SPDX-License-Identifier: GPL-3.0-or-later
// The native-messaging channel: each message is a 32-bit little-endian byte count followed
// by that many bytes of UTF-8 JSON, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CJsonScanMarks;
class CLargeAnswer;
class CLog;
class CPayloadStream;

// Larger announced bodies are treated like the end of input, before anything is allocated.
constexpr uint32_t kMaxMessageSize = 64u * 1024 * 1024;

// The next request in the ANSI code page, read from fd with unbuffered reads so that nothing
// past the frame is consumed. The empty text means stop serving: end of input, a truncated
// frame, an all-0xFF or oversized length, an empty body or one that converts to nothing.
// A body that cannot be held in memory is read past and dropped; *outOfMemory (when given) then
// tells the loop to answer it with the generic error answer and go on. *lost (when given) tells
// whether a character of the body has no exact form in the ANSI code page.
// marks (when given) become the scan marks of the text answered when it is the body as read
// (an ASCII body), and describe no text otherwise.
// stream (when given) takes the payload of a row that only hashes it as the frame is read: the
// text answered then lacks it (CPayloadStream says what it took).
std::string ReadMessage(CLog* log, int fd = 0, bool* outOfMemory = nullptr, bool* lost = nullptr,
                        CJsonScanMarks* marks = nullptr, CPayloadStream* stream = nullptr);

// The largest frame, length bytes included, that is written to a browser: Chromium and Firefox
// drop the channel (and with it the session) on a message over 1 MiB from a host.
constexpr size_t kMaxBrowserFrame = 1024 * 1024;

// Writes the answer (ANSI code page) as one UTF-8 frame; an empty conversion writes nothing.
// Write errors are not reported: a browser that went away ends the host at the next read.
void WriteMessage(const std::string& answer, CLog* log, int fd = 1);

// Writes one answer so that no frame is over limit bytes: as it is when it fits; in numbered
// parts {"id":...,"part":k,"parts":n,"data":"..."} when the request asked for them (parts),
// whose data joined is the answer's UTF-8 text; otherwise the request's error answer saying
// why. id is the request's id (ANSI code page).
void WriteAnswer(const std::string& answer, const std::string& id, bool parts, CLog* log,
                 int fd = 1, size_t limit = kMaxBrowserFrame);

// The same for an answer with a large Base64 value, whose parts are escaped from the value's
// bytes as they are written: the same frames WriteAnswer writes for its text.
void WriteLargeAnswer(const CLargeAnswer& answer, const std::string& id, bool parts, CLog* log,
                      int fd = 1, size_t limit = kMaxBrowserFrame);
