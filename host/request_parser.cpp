// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/request_parser.h"

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "foundation/codecs.h"
#include "foundation/json_scan_marks.h"
#include "foundation/json_value.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/strings.h"
#include "host/host_log.h"
#include "host/host_text.h"
#include "host/large_answer.h"
#include "host/payload_stream.h"
#include "host/pin_mask.h"
#include "host/request_table.h"
#include "platform/codepage.h"
#include "signing/velloc_impl.h"

namespace {

const char kIsValid[] = "CRequestParser::IsValid()";
const char kReadArgs[] = "CRequestParser::readArgs()";
const char kExecute[] = "CRequestParser::execute";

std::string Ansi(const char* utf8) {
    return AnsiFromUtf8Literal(utf8);
}

// A JSON number as the argument text: truncated toward zero; out of the int range (or not
// finite) gives the smallest int.
std::string NumberArgument(double value) {
    if (!std::isfinite(value))
        return std::to_string(INT_MIN);
    double truncated = std::trunc(value);
    if (truncated < static_cast<double>(INT_MIN) || truncated > static_cast<double>(INT_MAX))
        return std::to_string(INT_MIN);
    return std::to_string(static_cast<int>(truncated));
}

// The longest text an array argument may have: arrays carry lists of numbers, and the escapes
// of other text would make it many times the request's size.
constexpr std::size_t kMaxArrayArgument = 1u << 20;

// What each byte becomes through its wide text and back: one byte (`to`) or not (NUL, and
// bytes whose unit the code page writes otherwise); `others` lists the bytes that do not come
// back as themselves.
struct SAnsiRoundTrip {
    char to[256];
    bool single[256];
    char others[256];
    std::size_t otherCount = 0;
    SAnsiRoundTrip() {
        single[0] = false;
        to[0] = 0;
        for (int b = 1; b < 256; ++b) {
            const std::string back =
                StdWideToAnsi(std::wstring(1, AnsiCharToWide(static_cast<char>(b))));
            single[b] = back.size() == 1;
            to[b] = single[b] ? back[0] : '?';
        }
        for (int b = 0; b < 256; ++b) {
            if (!single[b] || static_cast<unsigned char>(to[b]) != b)
                others[otherCount++] = static_cast<char>(b);
        }
    }
};

const SAnsiRoundTrip& AnsiRoundTrip() {
    static const SAnsiRoundTrip table;
    return table;
}

// The argument text of a String kept as 8-bit text: what its wide text converts back to, made
// byte by byte (windows-1251 is a single-byte code page). False when some byte does not come
// back as one byte; the caller converts the whole text then.
bool RoundTripAnsi(std::string_view bytes, std::string& out) {
    const SAnsiRoundTrip& table = AnsiRoundTrip();
    out.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (!table.single[b])
            return false;
        out[i] = table.to[b];
    }
    return true;
}

// Whether every byte of the 8-bit text comes back as itself from its wide text (what
// RoundTripAnsi would give is then the text as it is), found without a copy.
bool AnsiIsItsOwnRoundTrip(std::string_view bytes) {
    const SAnsiRoundTrip& table = AnsiRoundTrip();
    for (std::size_t i = 0; i < table.otherCount; ++i) {
        if (bytes.find(table.others[i]) != std::string_view::npos)
            return false;
    }
    return true;
}

const CJsonValue* Member(const CJsonObjectMap& members, const wchar_t* key) {
    auto it = members.find(key);
    return it == members.end() ? nullptr : it->second;
}

}  // namespace

void CRequestParser::JsonRelease::operator()(CJsonValue* value) const {
    CJsonValue::Release(value);
}

CRequestParser::CRequestParser(std::string request, CLog* log, RequestParse parse)
    : m_strRequest(std::move(request)), m_pLog(log), m_parse(parse) {}

CRequestParser::~CRequestParser() = default;

void CRequestParser::UseScanMarks(const CJsonScanMarks* marks) {
    m_marks = marks;
}

void CRequestParser::UsePayloadStream(std::unique_ptr<CPayloadStream> stream) {
    if (stream != nullptr && stream->Engaged())
        m_stream = std::move(stream);
}

void CRequestParser::Log(int level, const char* source, const std::string& text) const {
    WriteLog(m_pLog, level, source, text.c_str());
}

bool CRequestParser::Logs() const {
    return m_pLog != nullptr && m_pLog->IsOn();
}

const std::string& CRequestParser::LoggableRequest() const {
    if (!m_loggableMade) {
        m_loggableMade = true;
        if (m_stream != nullptr) {
            // The request as it came: its start with the taken bytes back in their place.
            const std::size_t at = std::min(m_stream->ValueOffset(), m_strRequest.size());
            std::string start = m_strRequest.substr(0, at);
            start += m_stream->ConsumedStart();
            start.append(m_strRequest, at, kLogTextLimit + 1);
            const std::size_t length = m_strRequest.size() + m_stream->Consumed();
            if (length > kLogTextLimit) {
                start.resize(kLogTextStart);
                start += FormatStdString("... (%zu bytes)", length);
                m_loggable = HidePinValues(start);
            } else {
                std::string hidden;
                m_loggable = HidePinValues(start, hidden) ? std::move(hidden) : std::move(start);
            }
            return *m_loggable;
        }
        // A long request is logged as its start and its length; the start is masked as the
        // whole would be (a value cut off at its end is hidden to the end).
        if (m_strRequest.size() > kLogTextLimit) {
            m_loggable = HidePinValues(ShortenedForLog(m_strRequest.data(), m_strRequest.size()));
        } else {
            std::string hidden;
            if (HidePinValues(m_strRequest, hidden))
                m_loggable = std::move(hidden);
        }
    }
    return m_loggable ? *m_loggable : m_strRequest;
}

bool CRequestParser::IsValid() {
    bool valid = false;
    try {
        valid = IsValidParsed();
    } catch (const std::bad_alloc&) {
        // A request too large for the memory left: it gets the generic error answer and the
        // host goes on with the next one.
        m_parsed.reset();
        m_args.clear();
        m_widened.clear();
        m_strError.clear();
        m_bStop = false;
    }
    // The masked copy served the lines of validation; nothing logs the request after it.
    m_loggable.reset();
    m_loggableMade = false;
    return valid;
}

bool CRequestParser::IsValidParsed() {
    auto request = [this] { return LoggableRequest().c_str(); };
    if (LogsToFile(m_pLog))
        Log(kLogTrace, kIsValid,
            FormatStdString(Ansi("Начало разбора запроса \"%s\"").c_str(), request()));
    // Escaped strings are unescaped over the request's own bytes unless a line may still show
    // the request as it came.
    const CJsonScanMarks* marks = m_marks;
    if (m_parse == RequestParse::Wide)
        m_parsed.reset(ParseJsonAnsiText(m_strRequest.c_str(), kMaxValues));
    else if (Logs() || LogsToFile(m_pLog))
        m_parsed.reset(
            ParseJsonAnsiView(m_strRequest.data(), m_strRequest.size(), kMaxValues, marks));
    else
        m_parsed.reset(
            ParseJsonAnsiInPlace(m_strRequest.data(), m_strRequest.size(), kMaxValues, marks));
    m_marks = nullptr;
    if (!m_parsed || m_parsed->GetType() != CJsonValue::Object) {
        if (Logs())
            Log(kLogError, kIsValid,
                FormatStdString(
                    Ansi("Текст \"%s\" не является действительным форматом JSON").c_str(),
                    request()));
        m_strError = "Error while reading JSON request";
        m_parsed.reset();
        return false;
    }
    const CJsonObjectMap& members = m_parsed->GetMembers();

    try {
        std::string text;
        const CJsonValue* value = Member(members, L"text");
        if (value != nullptr && value->GetType() == CJsonValue::String && !value->GetText().empty())
            text = StdWideToAnsi(value->GetText());
        if (text.find("#STOP#") != std::string::npos) {
            if (Logs())
                Log(kLogTrace, kIsValid, Ansi("Принят запрос на завершение работы"));
            m_bStop = true;
            m_parsed.reset();
            return true;
        }
        Log(kLogInfo, "ExternalText", text);
    } catch (const std::exception& e) {
        if (Logs())
            Log(kLogError, kIsValid,
                FormatStdString(Ansi("Exception при обработке запроса \"%s\": %s").c_str(),
                                request(), e.what()));
    }

    try {
        const CJsonValue* id = Member(members, L"id");
        if (id == nullptr || id->GetType() != CJsonValue::String || id->GetText().empty()) {
            if (Logs())
                Log(kLogError, kIsValid,
                    FormatStdString(Ansi("Ошибка при обработке запроса \"%s\": Не указан "
                                         "обязательный параметр id")
                                        .c_str(),
                                    request()));
            m_parsed.reset();
            return false;
        }
        m_strId = StdWideToAnsi(id->GetText());
        // "Parts": 1 (or "1"): an answer larger than a browser's message may come in parts.
        if (const CJsonValue* parts = Member(members, L"Parts")) {
            m_bParts = (parts->GetType() == CJsonValue::Number && parts->GetNumber() == 1) ||
                       (parts->GetType() == CJsonValue::String && parts->GetText() == L"1");
        }
        std::string function;
        const CJsonValue* name = Member(members, L"function");
        if (name != nullptr && name->GetType() == CJsonValue::String && !name->GetText().empty())
            function = StdWideToAnsi(name->GetText(), CP_UTF8);
        if (!checkFunction(function)) {
            if (Logs())
                Log(kLogError, kIsValid,
                    FormatStdString(
                        Ansi("Ошибка при обработке запроса \"%s\": Неподдерживаемая функция %s")
                            .c_str(),
                        request(), m_strFunction.c_str()));
            m_parsed.reset();
            return false;
        }
    } catch (const std::exception& e) {
        if (Logs())
            Log(kLogError, kIsValid,
                FormatStdString(
                    Ansi("Ошибка при обработке запроса \"%s\": Не указано название функции %s")
                        .c_str(),
                    request(), e.what()));
        m_parsed.reset();
        return false;
    }

    bool valid = readArgs();
    m_parsed.reset();
    return valid;
}

bool CRequestParser::InRequest(std::string_view text) const {
    // std::less: the text may lie in any other block, which the built-in < does not order.
    const std::less<const char*> before;
    const char* begin = m_strRequest.data();
    const char* end = begin + m_strRequest.size();
    if (before(text.data(), begin) || before(end, text.data()))
        return false;
    return text.size() <= static_cast<std::size_t>(end - text.data());
}

bool CRequestParser::readArgs() {
    try {
        const CJsonValue* params = m_parsed ? Member(m_parsed->GetMembers(), L"params") : nullptr;
        if (params == nullptr || params->GetType() != CJsonValue::Object ||
            params->GetMembers().empty()) {
            if (Logs())
                Log(kLogInfo, "CRequestParser::readArgs",
                    FormatStdString(Ansi("Отсутствуют аргументы для функции %s").c_str(),
                                    m_strFunction.c_str()));
            return true;
        }
        // Each member is let go once it is an argument: the arguments do not take memory on
        // top of the whole parsed params.
        CJsonObjectMap& members = const_cast<CJsonValue*>(params)->GetMembers();
        for (auto member = members.begin(); member != members.end();
             CJsonValue::Release(member->second), member = members.erase(member)) {
            const CJsonValue* value = member->second;
            std::string name = StdWideToAnsi(member->first);
            SArgument argument;
            switch (value->GetType()) {
                case CJsonValue::String:
                    // Plain ASCII is the same in the ANSI code page: the payload stays where
                    // it was read.
                    if (value->HasAsciiView() && InRequest(value->GetAsciiView())) {
                        argument.view = value->GetAsciiView().data();
                        argument.viewLength = value->GetAsciiView().size();
                    } else if (value->HasAsciiView()) {
                        // Unescaped text the value keeps: it goes with the parsed request.
                        argument.text = std::string(value->GetAsciiView());
                    } else if (value->HasAnsiView() && InRequest(value->GetAnsiView()) &&
                               AnsiIsItsOwnRoundTrip(value->GetAnsiView())) {
                        // 8-bit markup that the code page gives back as it is stays where it
                        // was read, too.
                        argument.view = value->GetAnsiView().data();
                        argument.viewLength = value->GetAnsiView().size();
                        argument.ascii = false;
                    } else if (!value->HasAnsiView() ||
                               !RoundTripAnsi(value->GetAnsiView(), argument.text)) {
                        const std::wstring wide = value->CopyText();
                        argument.lost = !AnsiCarries(wide);
                        argument.text = StdWideToAnsi(wide);
                    }
                    break;
                case CJsonValue::Number:
                    argument.text = NumberArgument(value->GetNumber());
                    break;
                case CJsonValue::Array:
                    if (value->TextRoom() > kMaxArrayArgument) {
                        if (Logs())
                            Log(kLogError, kReadArgs,
                                FormatStdString(Ansi("Ошибка при обработке запроса: аргумент %s "
                                                     "длиннее %u байт")
                                                    .c_str(),
                                                name.c_str(),
                                                static_cast<unsigned>(kMaxArrayArgument)));
                        return false;
                    }
                    // Plain ASCII: the 8-bit text is the ANSI text.
                    argument.text = JsonValueToAnsiText(value);
                    break;
                default:
                    m_strError = FormatStdString(
                        "Argument '%s' has unsupported data type. Only string and array args "
                        "allowed.",
                        name.c_str());
                    return false;
            }
            // The payload the frame's reading took, unless a later member replaced it.
            argument.streamed = m_stream != nullptr && !m_stream->Replaced() &&
                                value->GetType() == CJsonValue::String &&
                                name == m_stream->Member();
            m_args[name] = std::move(argument);
        }
        return true;
    } catch (const std::exception& e) {
        if (Logs())
            Log(kLogError, kReadArgs,
                FormatStdString(
                    Ansi("Ошибка при обработке запроса \"%s\": Ошибка в наборе параметров %s")
                        .c_str(),
                    LoggableRequest().c_str(), e.what()));
        return false;
    }
}

bool CRequestParser::checkFunction(const std::string& name) {
    m_strFunction = name;
    if (FindRequestFunction(name) != nullptr)
        return true;
    if (Logs())
        Log(kLogError, kReadArgs,
            FormatStdString(
                Ansi("Ошибка при обработке запроса: Неподдерживаемое имя функции %s").c_str(),
                name.c_str()));
    return false;
}

CLostText::CLostText()
    : std::runtime_error(
          "Text argument holds characters that windows-1251 cannot represent: it would not be "
          "signed as given") {}

void CRequestParser::RequireExactText(std::initializer_list<const char*> names) const {
    for (const char* name : names) {
        auto it = m_args.find(name);
        if (it != m_args.end() && !it->second.Text().empty() && (m_bLostText || it->second.lost))
            throw CLostText();
    }
}

std::string CRequestParser::execute(CVellocImpl* service) {
    return execute(service, nullptr);
}

std::string CRequestParser::execute(CVellocImpl* service, CLargeAnswer* large) {
    if (Logs())
        Log(kLogTrace, kExecute, Ansi("Начало выполнения запроса"));
    std::unique_ptr<CResultObject> result;
    try {
        if (CCryptoDll::Module() == nullptr)
            throw std::runtime_error(Ansi("Отсутствует crypto.dll"));
        if (const SRequestFunction* row = FindRequestFunction(m_strFunction)) {
            if (row->startLine != nullptr && Logs())
                Log(kLogInfo, kExecute, Ansi(row->startLine));
            result.reset(row->call(*this, *service));
            // The arguments are spent: a large request gives its memory back before its
            // answer is written.
            ReleaseRequest();
            if (Logs())
                Log(kLogInfo, kExecute,
                    Ansi(row->end == EndLine::Succeeded ? "Запрос успешно выполнен"
                                                        : "Запрос выполнен"));
        }
        if (result && large != nullptr && large->Take(m_strId, *result))
            return std::string();
        if (result)
            return ResultAnswer(m_strId, *result);
    } catch (const CLostText& e) {
        if (Logs())
            Log(kLogError, kExecute,
                FormatStdString(Ansi("Ошибка при выполнении запроса: %s").c_str(), e.what()));
        return MessageErrorAnswer(m_strId, e.what());
    } catch (const std::exception& e) {
        if (Logs())
            Log(kLogError, kExecute,
                FormatStdString(Ansi("Ошибка при выполнении запроса: %s").c_str(), e.what()));
    } catch (...) {
        if (Logs())
            Log(kLogError, kExecute, Ansi("Exception при выполнении запроса"));
    }
    return GenericErrorAnswer(m_strId);
}

std::string CRequestParser::errorAnswer() const {
    return m_strError.empty() ? GenericErrorAnswer(m_strId)
                              : MessageErrorAnswer(m_strId, m_strError);
}

void CRequestParser::ReleaseRequest() {
    m_args.clear();
    m_widened.clear();
    m_loggable.reset();
    std::string().swap(m_strRequest);
}

const CRequestParser::SArgument& CRequestParser::Argument(const char* name) const {
    return m_args.at(name);
}

std::map<std::string, std::string> CRequestParser::Arguments() const {
    std::map<std::string, std::string> texts;
    for (const auto& [name, argument] : m_args)
        texts.emplace(name, std::string(argument.Text()));
    return texts;
}

int CRequestParser::getInt(const char* name) const {
    return ReadSaturatedInt(std::string(Argument(name).Text()));
}

bool CRequestParser::getBool(const char* name) const {
    return getInt(name) != 0;
}

std::wstring CRequestParser::getWString(const char* name) const {
    return StdAnsiToWide(Argument(name).Text());
}

std::string CRequestParser::getString(const char* name) const {
    return std::string(Argument(name).Text());
}

CBase64Text CRequestParser::getBase64(const char* name) const {
    const SArgument& argument = Argument(name);
    CBase64Text text;
    if (argument.view != nullptr && argument.ascii) {
        // A view of the request's own text: the operation may decode it where it lies, since
        // nothing reads the request once the operation has its arguments.
        const bool own = InRequest(std::string_view(argument.view, argument.viewLength));
        text = own ? CBase64Text::Writable(const_cast<char*>(argument.view), argument.viewLength)
                   : CBase64Text(argument.view, argument.viewLength);
    } else {
        auto it = m_widened.find(name);
        if (it == m_widened.end())
            it = m_widened.emplace(name, StdAnsiToWide(argument.Text())).first;
        text = CBase64Text(it->second.c_str());
    }
    if (argument.streamed) {
        // Only the row the stream hashed for knows that the text is a rest.
        if (FindRequestFunction(m_strFunction) != FindRequestFunction(m_stream->Function()))
            throw std::runtime_error("the payload was hashed for another function");
        text.SetStreamed(m_stream->Payload());
    }
    // An operation that writes its result where its payload lay takes the request's frame
    // along to the answer; the parser is left with an empty request. A short string keeps its
    // text inside itself, so it cannot be handed over.
    if (text.Ansi() != nullptr && InRequest(std::string_view(text.Ansi(), text.AnsiLength())))
        text.SetKeeper([](const void* holder) -> std::shared_ptr<const void> {
            auto* parser = const_cast<CRequestParser*>(static_cast<const CRequestParser*>(holder));
            std::string& request = parser->m_strRequest;
            const auto* inside = reinterpret_cast<const char*>(&request);
            const std::less<const char*> before;
            if (!before(request.data(), inside) && before(request.data(), inside + sizeof request))
                return nullptr;
            try {
                return std::make_shared<const std::string>(std::move(request));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        });
    // The rows read every argument before they call the operation, so the operation may
    // drop the request once it has decoded its payload.
    text.SetHolder(
        [](const void* holder) {
            // The parser itself is never const: only its readers are.
            const_cast<CRequestParser*>(static_cast<const CRequestParser*>(holder))
                ->ReleaseRequest();
        },
        this);
    return text;
}

bool CRequestParser::hasText(const char* name) const {
    auto it = m_args.find(name);
    return it != m_args.end() && !it->second.Text().empty();
}

CBase64Text CRequestParser::getOptionalBase64(const char* name) const {
    try {
        return getBase64(name);
    } catch (...) {
        return CBase64Text(L"");
    }
}

int CRequestParser::getAlgId() const {
    try {
        return getInt("AlgId");
    } catch (...) {
        return -1;
    }
}

std::wstring CRequestParser::getOptionalWString(const char* name) const {
    try {
        return getWString(name);
    } catch (...) {
        return {};
    }
}

std::string EscapeAnswerText(const std::string& text) {
    std::wstring quoted;
    EscapeJsonString(StdAnsiToWide(text), quoted);
    // The escaped text is plain ASCII between its two quotation marks.
    std::string out;
    out.reserve(quoted.size());
    for (size_t i = 1; i + 1 < quoted.size(); ++i)
        out += static_cast<char>(quoted[i]);
    return out;
}

std::string ResultAnswer(const std::string& id, const std::string& resultText) {
    return "{\n\"id\":\"" + EscapeAnswerText(id) + "\", \"result\":" + resultText + "}";
}

std::string ResultAnswer(const std::string& id, const CResultObject& result) {
    // Written straight into the answer: the result's large values take no text of their own.
    const std::string head = "{\n\"id\":\"" + EscapeAnswerText(id) + "\", \"result\":";
    std::string answer;
    answer.reserve(head.size() + result.TextRoom() + 1);
    answer += head;
    result.AppendText(answer);
    answer += '}';
    return answer;
}

std::string GenericErrorAnswer(const std::string& id) {
    return "{\n\"id\":\"" + EscapeAnswerText(id) +
           "\", \"result\":{ \"success\":\"0\", \"message\":\"Error while processing function "
           "call\"}}";
}

std::string MessageErrorAnswer(const std::string& id, const std::string& message) {
    return "{\n\"id\":\"" + EscapeAnswerText(id) +
           "\", \"result\":{ \"success\":\"0\", \"message\":\"" + EscapeAnswerText(message) +
           "\"}}";
}
