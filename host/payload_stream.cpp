// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/payload_stream.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/codecs.h"
#include "foundation/json_scan.h"
#include "foundation/json_value.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "host/host_text.h"
#include "signing/crypto_dll.h"

namespace {

constexpr DWORD kNteFail = 0x80090020;

// The rows whose payload goes into a hash and never into the answer, and the member that
// carries it. HashData's digest is the one "AlgId" names (1 when it says -1, as the row reads
// it); a detached signature's is its certificate's, when "Detached" is non-zero before the
// payload; the raw signature value's too, when "CalcHash" is (without it the payload is the
// digest itself).
struct SStreamRow {
    const char* function;
    const char* payload;
    // The member that, non-zero, lets a signing row sign the payload's digest; none for a hash.
    const char* hashes;
};
constexpr char kDetached[] = "Detached";
constexpr SStreamRow kStreamRows[] = {{"HashData", "B64Data", nullptr},
                                      {"SignData", "B64Data", kDetached},
                                      {"SignDataWithParams", "B64Data", kDetached},
                                      {"SignDataCAdES_BES", "B64Data", kDetached},
                                      {"SignDataCAdES_BESwithParams", "B64Data", kDetached},
                                      {"Sign", "B64Data", "CalcHash"}};
constexpr char kAlgId[] = "AlgId";
constexpr char kCertIndex[] = "CertIndex";

const SStreamRow* StreamRow(const std::string& function) {
    for (const SStreamRow& row : kStreamRows)
        if (TextEqualsInsensitive(function, row.function))
            return &row;
    return nullptr;
}

// The JSON string's raw text unescaped, when every character of it is ASCII other than NUL (the
// only texts the stream compares or reads); false otherwise.
bool UnescapedAscii(const std::string& raw, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x80 || c == 0)
            return false;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (++i >= raw.size())
            return false;
        switch (raw[i]) {
            case '"':
            case '\\':
            case '/':
                out += raw[i];
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (i + 4 >= raw.size())
                    return false;
                unsigned unit = 0;
                for (int k = 1; k <= 4; ++k) {
                    const char h = raw[i + k];
                    const int digit = h >= '0' && h <= '9'   ? h - '0'
                                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                             : -1;
                    if (digit < 0)
                        return false;
                    unit = unit * 16 + static_cast<unsigned>(digit);
                }
                if (unit == 0 || unit >= 0x80)
                    return false;
                out += static_cast<char>(unit);
                i += 4;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

// The int a JSON number argument reads as (the parser's reading: truncated toward zero, the
// smallest int when out of range).
bool NumberAsArgument(const std::string& token, int& value) {
    std::unique_ptr<CJsonValue, void (*)(CJsonValue*)> parsed(ParseJsonAnsiView(token.c_str(), 1),
                                                              CJsonValue::Release);
    if (!parsed || parsed->GetType() != CJsonValue::Number)
        return false;
    const double number = parsed->GetNumber();
    const double truncated = std::trunc(number);
    if (!std::isfinite(number) || truncated < static_cast<double>(INT_MIN) ||
        truncated > static_cast<double>(INT_MAX))
        value = INT_MIN;
    else
        value = static_cast<int>(truncated);
    return true;
}

// The int an argument's raw text reads as, string or number, as the row reads it.
bool IntArgument(const std::string& raw, bool string, int& value) {
    if (!string)
        return NumberAsArgument(raw, value);
    std::string text;
    if (!UnescapedAscii(raw, text))
        return false;
    value = ReadSaturatedInt(text);
    return true;
}

// The payload's bytes go to the library's digest as they are decoded; the state at a line
// break is kept by a copy of the context, for a text whose last line turns out to be armour.
class CStreamedHash final : public CStreamedBase64, private CBase64Sink {
public:
    CStreamedHash(CPayloadStream::SLibrary library, int algId, int certIndex)
        : m_library(std::move(library)), m_algId(algId), m_certIndex(certIndex), m_decoder(*this) {}
    ~CStreamedHash() override {
        Free(m_context);
        Free(m_mark);
    }
    CStreamedHash(const CStreamedHash&) = delete;
    CStreamedHash& operator=(const CStreamedHash&) = delete;

    bool Begin() {
        return m_library.step(nullptr, 0, static_cast<DWORD>(m_algId), KV_HASH_BEGIN, &m_context,
                              nullptr) == 0;
    }
    void Feed(const char* text, std::size_t count) { m_decoder.Feed(text, count); }

    int AlgId() const override { return m_algId; }
    int CertIndex() const override { return m_certIndex; }
    bool Decode(const CBase64Text& rest) override {
        if (m_finished)
            return false;
        m_finished = true;
        // The rest as the whole decoder would read it after the bytes taken.
        if (rest.Ansi() != nullptr) {
            if (rest.AnsiLength() > static_cast<std::size_t>(INT_MAX))
                return false;
            m_decoder.Feed(rest.Ansi(), rest.AnsiLength());
        } else if (rest.Wide() != nullptr) {
            m_decoder.Feed(rest.Wide(), std::wcslen(rest.Wide()));
        }
        return m_decoder.Finish() > 0 || m_decoder.SinkFailed();
    }
    DWORD TakeHash(HGLOBAL* hash) override {
        *hash = nullptr;
        if (!m_finished || m_decoder.SinkFailed() || m_context == 0)
            return kNteFail;
        return m_library.step(nullptr, 0, static_cast<DWORD>(m_algId), KV_HASH_END, &m_context,
                              hash);
    }

private:
    bool Write(const BYTE* bytes, std::size_t count) override {
        return m_library.step(bytes, static_cast<DWORD>(count), static_cast<DWORD>(m_algId),
                              KV_HASH_UPDATE, &m_context, nullptr) == 0;
    }
    bool Mark() override {
        Free(m_mark);
        return m_library.copy(m_context, &m_mark) == 0;
    }
    bool Rewind() override {
        if (m_mark == 0)
            return false;
        Free(m_context);
        m_context = m_mark;
        m_mark = 0;
        return true;
    }
    void Free(ULONG_PTR& context) {
        if (context != 0)
            m_library.step(nullptr, 0, 0, KV_HASH_FREE, &context, nullptr);
        context = 0;
    }

    CPayloadStream::SLibrary m_library;
    int m_algId;
    int m_certIndex;
    ULONG_PTR m_context = 0;
    ULONG_PTR m_mark = 0;
    bool m_finished = false;
    CBase64Stream m_decoder;
};

}  // namespace

// The request's structure as far as the stream needs it: the top object's members, those of
// its "params" object, and the texts of the few values that decide the payload's hash.
struct CPayloadStream::SScanner {
    enum class Expect { Value, Key, Colon, Comma };
    enum class Role { None, Function, Params, Payload, AlgId, CertIndex, Hashes };
    std::vector<char> stack;
    Expect expect = Expect::Value;
    bool inString = false;
    bool stringIsKey = false;
    bool escapePending = false;
    bool inBare = false;
    Role role = Role::None;  // of the value being read
    std::string capture;     // a key's or a deciding value's raw text, bounded
    bool capturing = false;
    std::string key1, key2;  // the last member names in the top object and in params
    bool inParams = false;   // the object at depth 2 is the value of the top "params"
    bool headAscii = true;
    bool engagedOnce = false;
    std::string function;
    bool functionKnown = false;
    int algId = 0;
    bool algIdKnown = false;
    int certIndex = 0;
    bool certIndexKnown = false;
    bool hashes = false;  // the row's "Detached" or "CalcHash" read true
    bool off = false;
    bool wantsPayload = false;  // the value string just opened is a payload to take
    bool replaced = false;

    static constexpr std::size_t kMaxCapture = 256;

    const SStreamRow* Row() const { return functionKnown ? StreamRow(function) : nullptr; }

    Role RoleOfValue() const {
        if (stack.size() == 1 && stack[0] == '{') {
            if (key1 == "function")
                return Role::Function;
            if (key1 == "params")
                return Role::Params;
        } else if (stack.size() == 2 && inParams) {
            const SStreamRow* row = Row();
            if (row != nullptr && key2 == row->payload)
                return Role::Payload;
            if (key2 == kAlgId)
                return Role::AlgId;
            if (key2 == kCertIndex)
                return Role::CertIndex;
            if (row != nullptr && row->hashes != nullptr && key2 == row->hashes)
                return Role::Hashes;
        }
        return Role::None;
    }

    void ValueStart() {
        role = RoleOfValue();
        capture.clear();
        capturing = role == Role::Function || role == Role::AlgId || role == Role::CertIndex ||
                    role == Role::Hashes;
        // A deciding member that is not a scalar decides nothing the stream can read.
        if (role == Role::Function)
            functionKnown = false;
        if (role == Role::AlgId)
            algIdKnown = false;
        if (role == Role::CertIndex)
            certIndexKnown = false;
        if (role == Role::Hashes)
            hashes = false;
    }

    void Capture(char c) {
        if (!capturing)
            return;
        if (capture.size() >= kMaxCapture) {
            capturing = false;
            capture.clear();
            return;
        }
        capture += c;
    }

    void KeyEnd() {
        std::string name;
        if (!UnescapedAscii(capture, name))
            name = std::string(1, '\0');  // matches no name the stream looks for
        if (stack.size() == 1) {
            key1 = name;
            if (engagedOnce && name == "params")
                replaced = true;
        } else if (stack.size() == 2 && inParams) {
            key2 = name;
            const SStreamRow* row = Row();
            if (engagedOnce && row != nullptr && name == row->payload)
                replaced = true;
        }
        expect = Expect::Colon;
    }

    void ScalarEnd(bool string) {
        if (engagedOnce || !capturing) {
            role = Role::None;
            return;
        }
        std::string text;
        if (role == Role::Function && string && UnescapedAscii(capture, text)) {
            function = text;
            functionKnown = true;
        } else if (role == Role::AlgId) {
            algIdKnown = IntArgument(capture, string, algId);
        } else if (role == Role::CertIndex) {
            certIndexKnown = IntArgument(capture, string, certIndex);
        } else if (role == Role::Hashes) {
            int value = 0;
            hashes = IntArgument(capture, string, value) && value != 0;
        }
        role = Role::None;
        capturing = false;
    }

    // One byte outside a taken payload.
    void Byte(char c) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && !engagedOnce)
            headAscii = false;
        if (inString) {
            if (escapePending) {
                escapePending = false;
                Capture(c);
            } else if (c == '\\') {
                escapePending = true;
                Capture(c);
            } else if (c == '"') {
                inString = false;
                if (stringIsKey) {
                    KeyEnd();
                } else {
                    ScalarEnd(true);
                    expect = Expect::Comma;
                }
            } else {
                Capture(c);
            }
            return;
        }
        if (inBare) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ']' &&
                c != '}') {
                Capture(c);
                return;
            }
            inBare = false;
            ScalarEnd(false);
            expect = Expect::Comma;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                return;
            case '{':
            case '[':
                ValueStart();
                capturing = false;
                if (c == '{' && role == Role::Params && stack.size() == 1) {
                    inParams = true;
                    key2.clear();
                    if (!engagedOnce) {
                        algIdKnown = false;
                        certIndexKnown = false;
                        hashes = false;
                    }
                }
                role = Role::None;
                // Deeper than the parser goes the request is refused whatever the stream did:
                // the nesting is not followed further, so it costs no memory of its size.
                if (stack.size() > static_cast<std::size_t>(CJsonValue::kMaxDepth) + 1) {
                    off = true;
                    return;
                }
                stack.push_back(c);
                expect = c == '{' ? Expect::Key : Expect::Value;
                return;
            case '}':
            case ']':
                if (stack.empty()) {
                    off = !engagedOnce;
                    return;
                }
                if (stack.size() == 2 && inParams)
                    inParams = false;
                stack.pop_back();
                expect = Expect::Comma;
                return;
            case ',':
                expect = !stack.empty() && stack.back() == '{' ? Expect::Key : Expect::Value;
                return;
            case ':':
                expect = Expect::Value;
                return;
            case '"':
                inString = true;
                escapePending = false;
                stringIsKey = expect == Expect::Key;
                if (stringIsKey) {
                    capture.clear();
                    capturing = true;
                } else {
                    ValueStart();
                    wantsPayload = role == Role::Payload && !engagedOnce;
                }
                return;
            default:
                ValueStart();
                inBare = true;
                Capture(c);
                return;
        }
    }
};

CPayloadStream::SLibrary CPayloadStream::LoadedLibrary() {
    SLibrary library;
    library.step = CCryptoDll::Function<PFN_HashExBegUpdEnd>("HashExBegUpdEnd");
    library.copy = CCryptoDll::Function<PFN_HashExCopy>("HashExCopy");
    return library;
}

CPayloadStream::CPayloadStream(SLibrary library, std::size_t minFrame)
    : m_library(std::move(library)), m_minFrame(minFrame) {}

CPayloadStream::~CPayloadStream() = default;

void CPayloadStream::Start(std::size_t length) {
    m_frame = length;
    m_scan = std::make_unique<SScanner>();
    m_scan->off = length < m_minFrame || m_library.step == nullptr || m_library.copy == nullptr;
    m_payload.reset();
    m_function.clear();
    m_inPayload = false;
    m_replaced = false;
    m_consumed = 0;
    m_valueOffset = 0;
    m_consumedStart.clear();
    m_delayedCount = 0;
    m_escapeCount = 0;
}

const char* CPayloadStream::Member() const {
    const SStreamRow* row = StreamRow(m_function);
    return row != nullptr ? row->payload : "";
}

CStreamedBase64* CPayloadStream::Payload() const {
    return m_payload.get();
}

void CPayloadStream::Engage(std::string& body) {
    SScanner& scan = *m_scan;
    scan.wantsPayload = false;
    scan.engagedOnce = true;
    const SStreamRow* row = scan.Row();
    if (row == nullptr || !scan.headAscii)
        return;
    int algId = 0, certIndex = -1;
    if (row->hashes == nullptr) {
        if (!scan.algIdKnown)
            return;
        algId = scan.algId == -1 ? 1 : scan.algId;
    } else {
        if (!scan.certIndexKnown || !scan.hashes || !m_library.signingDigest)
            return;
        certIndex = scan.certIndex;
        algId = m_library.signingDigest(certIndex);
        if (algId == 0)
            return;
    }
    auto payload = std::make_unique<CStreamedHash>(m_library, algId, certIndex);
    // An id the library does not hash leaves the request to the row, which answers its code.
    if (!payload->Begin())
        return;
    m_payload = std::move(payload);
    m_function = scan.function;
    m_inPayload = true;
    m_valueOffset = body.size();
}

void CPayloadStream::Taken(const char* raw, std::size_t rawCount) {
    if (m_consumedStart.size() < kLogTextLimit)
        m_consumedStart.append(raw, std::min(rawCount, kLogTextLimit - m_consumedStart.size()));
    m_consumed += rawCount;
}

void CPayloadStream::ReleaseDelayed() {
    if (m_delayedCount == 0)
        return;
    static_cast<CStreamedHash*>(m_payload.get())->Feed(&m_delayedUnit, 1);
    Taken(m_delayed, m_delayedCount);
    m_delayedCount = 0;
}

void CPayloadStream::Consume(const char* raw, std::size_t rawCount, char unit) {
    // The held-back token goes into the hash; this one is held back in its place.
    ReleaseDelayed();
    std::memcpy(m_delayed, raw, rawCount);
    m_delayedCount = rawCount;
    m_delayedUnit = unit;
}

void CPayloadStream::Spill(std::string& body) {
    body.append(m_delayed, m_delayedCount);
    body.append(m_escape, m_escapeCount);
    m_delayedCount = 0;
    m_escapeCount = 0;
    m_inPayload = false;
}

namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An ASCII character the value's text holds as it is (what FindSpecialByte passes).
bool IsPlain(unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

}  // namespace

std::size_t CPayloadStream::FeedPayload(const char* p, const char* end, std::string& body) {
    const char* q = p;
    auto* payload = static_cast<CStreamedHash*>(m_payload.get());
    while (q < end) {
        if (m_escapeCount > 0) {
            const char c = *q;
            if (m_escapeCount == 1) {
                static const char kFrom[] = "\"\\/bfnrt";
                static const char kTo[] = "\"\\/\b\f\n\r\t";
                if (const char* at = std::strchr(kFrom, c); at != nullptr && c != 0) {
                    m_escape[1] = c;
                    m_escapeCount = 0;
                    ++q;
                    Consume(m_escape, 2, kTo[at - kFrom]);
                    continue;
                }
                if (c != 'u') {
                    Spill(body);  // the parser refuses it: the rest stays as it came
                    return static_cast<std::size_t>(q - p);
                }
                m_escape[m_escapeCount++] = c;
                ++q;
                continue;
            }
            if (!IsHexDigit(c)) {
                Spill(body);
                return static_cast<std::size_t>(q - p);
            }
            m_escape[m_escapeCount++] = c;
            ++q;
            if (m_escapeCount == 6) {
                unsigned unit = 0;
                for (int k = 2; k < 6; ++k) {
                    const char h = m_escape[k];
                    unit = unit * 16 + static_cast<unsigned>(h <= '9'   ? h - '0'
                                                             : h <= 'F' ? h - 'A' + 10
                                                                        : h - 'a' + 10);
                }
                if (unit == 0 || unit >= 0x80) {
                    // A character the parser keeps otherwise than as one ASCII byte.
                    Spill(body);
                    return static_cast<std::size_t>(q - p);
                }
                m_escapeCount = 0;
                Consume(m_escape, 6, static_cast<char>(unit));
            }
            continue;
        }
        const auto b = static_cast<unsigned char>(*q);
        if (b == '"') {
            // The value ends: its last token stays in the body, before the quote.
            body.append(m_delayed, m_delayedCount);
            m_delayedCount = 0;
            m_inPayload = false;
            return static_cast<std::size_t>(q - p);
        }
        if (b == '\\') {
            m_escape[0] = '\\';
            m_escapeCount = 1;
            ++q;
            continue;
        }
        if (!IsPlain(b)) {
            Spill(body);
            return static_cast<std::size_t>(q - p);
        }
        // The run up to the next byte the parser reads otherwise than as itself.
        const char* run = q;
        q = json_detail::FindSpecialByte(q, end);
        const std::size_t n = static_cast<std::size_t>(q - run);
        // All but the run's last character go in at once, the held-back one first.
        ReleaseDelayed();
        payload->Feed(run, n - 1);
        Taken(run, n - 1);
        m_delayed[0] = run[n - 1];
        m_delayedCount = 1;
        m_delayedUnit = run[n - 1];
    }
    return static_cast<std::size_t>(q - p);
}

void CPayloadStream::End(std::string& body) {
    if (m_inPayload)
        Spill(body);
}

void CPayloadStream::Feed(const char* piece, std::size_t count, std::string& body) {
    SScanner& scan = *m_scan;
    const char* p = piece;
    const char* const end = piece + count;
    while (p < end) {
        if (scan.off) {
            body.append(p, static_cast<std::size_t>(end - p));
            return;
        }
        if (m_inPayload) {
            p += FeedPayload(p, end, body);
            continue;
        }
        // Inside a string nothing but a quote or a backslash changes the structure: the run
        // up to one goes as it is (a large value that is not taken costs a scan, not a step
        // per byte).
        if (scan.inString && !scan.escapePending && !scan.capturing) {
            const char* q = p;
            while (q < end && *q != '"' && *q != '\\') {
                if (static_cast<unsigned char>(*q) >= 0x80 && !scan.engagedOnce)
                    scan.headAscii = false;
                ++q;
            }
            body.append(p, static_cast<std::size_t>(q - p));
            p = q;
            if (p == end)
                return;
        }
        body.push_back(*p);
        scan.Byte(*p);
        ++p;
        if (scan.wantsPayload)
            Engage(body);
        if (scan.replaced)
            m_replaced = true;
    }
}
