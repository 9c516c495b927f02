// One request of the extension: validation, the named arguments, execution through the request
// table and the answer texts. A parser serves one request and is destroyed after its answer.
#pragma once

#include <map>
#include <memory>
#include <string>

class CJsonValue;
class CLog;
class CVellocImpl;

class CRequestParser {
public:
    // request: the whole request in the ANSI code page.
    CRequestParser(std::string request, CLog* log);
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

    bool IsStop() const { return m_bStop; }
    // The request as it may be logged: the value of a PIN member hidden.
    const std::string& LoggableRequest() const {
        return m_strLoggable.empty() ? m_strRequest : m_strLoggable;
    }
    const std::string& FunctionName() const { return m_strFunction; }
    const std::string& Id() const { return m_strId; }
    const std::string& ErrorMessage() const { return m_strError; }
    const std::map<std::string, std::string>& Arguments() const { return m_args; }

private:
    struct JsonRelease {
        void operator()(CJsonValue* value) const;
    };
    void Log(int level, const char* source, const std::string& text) const;

    std::string m_strRequest;
    std::string m_strFunction;
    std::string m_strError;
    std::string m_strId;
    bool m_bStop = false;
    CLog* m_pLog;
    std::map<std::string, std::string> m_args;
    // The request with its PIN hidden; empty when it had none to hide.
    std::string m_strLoggable;
    // The parsed request while IsValid runs.
    std::unique_ptr<CJsonValue, JsonRelease> m_parsed;
};

// The id or a message as the contents of a JSON string (ANSI code page in and out).
std::string EscapeAnswerText(const std::string& text);
// The answer that wraps a result's text with the request id.
std::string ResultAnswer(const std::string& id, const std::string& resultText);
std::string GenericErrorAnswer(const std::string& id);
std::string MessageErrorAnswer(const std::string& id, const std::string& message);
