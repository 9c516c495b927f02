// SPDX-License-Identifier: GPL-3.0-or-later
// One request of the extension: validation, the named arguments, execution through the request
// table and the answer texts. A parser serves one request and is destroyed after its answer.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/codecs.h"

class CJsonScanMarks;
class CJsonValue;
class CLargeAnswer;
class CLog;
class CPayloadStream;
class CResultObject;
class CLargeAnswer;
class CVellocImpl;

// How the request text is read. Views: in place, plain ASCII strings (the Base64 payloads)
// kept as views of the request's bytes. Wide: the whole request widened first, then parsed;
// the same answers at many times the memory, kept as the reference the fast path is tested
// against.
enum class RequestParse { Views, Wide };

// A text argument that the ANSI code page could not carry as the page wrote it; what() is the
// answer's message.
struct CLostText : std::runtime_error {
    CLostText();
};

class CRequestParser {
public:
    // At most this many JSON values are read from one request: each costs far more memory than
    // its text, so an array of a million numbers must not take gigabytes.
    static constexpr std::size_t kMaxValues = 100000;

    // request: the whole request in the ANSI code page.
    CRequestParser(std::string request, CLog* log, RequestParse parse = RequestParse::Views);
    virtual ~CRequestParser();
    CRequestParser(const CRequestParser&) = delete;
    CRequestParser& operator=(const CRequestParser&) = delete;

    // True for the stop request and for a request that may be executed.
    bool IsValid();
    bool readArgs();
    // Stores the name and looks it up in the request table, ignoring capitalisation.
    bool checkFunction(const std::string& name);
    // The answer text (ANSI code page) for a valid request that is not the stop request.
    std::string execute(CVellocImpl* service);
    // The same; an answer with a large Base64 value is taken into large instead (the empty
    // text is answered then), so that its parts are written from the value's bytes.
    std::string execute(CVellocImpl* service, CLargeAnswer* large);
    // The answer text for a request that failed validation.
    std::string errorAnswer() const;

    // Mandatory arguments: a missing name throws std::out_of_range.
    int getInt(const char* name) const;
    bool getBool(const char* name) const;
    std::wstring getWString(const char* name) const;
    std::string getString(const char* name) const;
    // "AlgId", or -1 when it is missing.
    int getAlgId() const;
    // The empty text when the argument is missing.
    std::wstring getOptionalWString(const char* name) const;
    // A Base64 payload: a plain ASCII argument as a view of the request's bytes, any other as
    // its wide text. Valid while the parser lives. Missing: throws like getWString.
    CBase64Text getBase64(const char* name) const;
    // The empty text when the argument is missing.
    CBase64Text getOptionalBase64(const char* name) const;
    // An argument's text in the ANSI code page, as it lies: valid while the parser lives.
    // Missing: throws like getWString.
    std::string_view getAnsiView(const char* name) const { return Argument(name).Text(); }
    // The argument is there and its text is not empty.
    bool hasText(const char* name) const;

    // The request's bytes held a character without an exact form in the ANSI code page: the
    // text the rows read is not quite the page's.
    void MarkLostText() { m_bLostText = true; }
    // The marks ReadMessage made on the request's bytes as it read them, until IsValid has
    // parsed them: the parse passes the blocks they leave clear. Marks of a text of another
    // length are not used.
    void UseScanMarks(const CJsonScanMarks* marks);
    // The payload that ReadMessage hashed while it read the frame (a stream that took none is
    // dropped): the request text lacks what was taken, and its member reads as the rest of its
    // value with the stream attached. Lines that show the request show it as it came.
    void UsePayloadStream(std::unique_ptr<CPayloadStream> stream);
    // Rows whose text arguments are signed or canonicalised call this once they are read: a
    // present, non-empty one of names that lost a character in the conversion (or any text of
    // a request that did) throws CLostText, so a text other than the page's is never signed.
    void RequireExactText(std::initializer_list<const char*> names) const;

    bool IsStop() const { return m_bStop; }
    // The request asked with "Parts": 1 that an answer too large for one browser message comes
    // in numbered parts.
    bool WantsParts() const { return m_bParts; }
    // The request as it may be logged: the value of a PIN member hidden. Made when first asked
    // (only a line that will be written asks), a copy only when there is a PIN to hide.
    const std::string& LoggableRequest() const;
    const std::string& FunctionName() const { return m_strFunction; }
    const std::string& Id() const { return m_strId; }
    const std::string& ErrorMessage() const { return m_strError; }
    // Every argument's text, for tests.
    std::map<std::string, std::string> Arguments() const;
    // Drops the request text and the arguments (views into it): once the operation has run,
    // or when it is done with its payload. The arguments are not read afterwards.
    void ReleaseRequest();

private:
    struct JsonRelease {
        void operator()(CJsonValue* value) const;
    };
    // An argument's text: its own, or a view of the request's bytes.
    struct SArgument {
        std::string text;
        const char* view = nullptr;
        std::size_t viewLength = 0;
        bool lost = false;      // an escaped character without an exact ANSI form
        bool ascii = true;      // a view of plain ASCII (a Base64 payload may be read from it)
        bool streamed = false;  // the rest of the payload the frame's reading hashed
        std::string_view Text() const {
            return view != nullptr ? std::string_view(view, viewLength) : std::string_view(text);
        }
    };
    void Log(int level, const char* source, const std::string& text) const;
    bool Logs() const;
    bool IsValidParsed();
    const SArgument& Argument(const char* name) const;
    // The text lies in the request's own bytes (not in a value's unescaped copy).
    bool InRequest(std::string_view text) const;

    std::string m_strRequest;
    std::string m_strFunction;
    std::string m_strError;
    std::string m_strId;
    bool m_bStop = false;
    bool m_bParts = false;
    bool m_bLostText = false;
    CLog* m_pLog;
    RequestParse m_parse;
    std::map<std::string, SArgument> m_args;
    // The request with its PIN hidden, once asked for; freed when validation ends.
    mutable std::optional<std::string> m_loggable;
    mutable bool m_loggableMade = false;
    // Wide texts of non-ASCII Base64 arguments, made when asked for.
    mutable std::map<std::string, std::wstring> m_widened;
    // The parsed request while IsValid runs.
    std::unique_ptr<CJsonValue, JsonRelease> m_parsed;
    // Marks on m_strRequest until it is parsed.
    const CJsonScanMarks* m_marks = nullptr;
    std::unique_ptr<CPayloadStream> m_stream;
};

// The id or a message as the contents of a JSON string (ANSI code page in and out).
std::string EscapeAnswerText(const std::string& text);
// The answer that wraps a result's text with the request id.
std::string ResultAnswer(const std::string& id, const std::string& resultText);
// The same answer with the result's text written into it in place.
std::string ResultAnswer(const std::string& id, const CResultObject& result);
std::string GenericErrorAnswer(const std::string& id);
std::string MessageErrorAnswer(const std::string& id, const std::string& message);
