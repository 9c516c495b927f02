// SPDX-License-Identifier: GPL-3.0-or-later
// The signing plug-in's script methods as rows: name, usage, initial keys, argument kinds and
// call. Most rows run one pattern (initial keys, the argument test, the operation, the key
// copies); a method with steps of its own names the function that runs instead.
#pragma once

#include <juce_core/juce_core.h>

#include <climits>
#include <string>
#include <vector>

class CLog;
class CResultObject;
class CVellocImpl;

namespace mirelk {

using Args = juce::var::NativeFunctionArgs;

// What a method reaches: the instance's signing service and its log.
struct MethodContext {
    CVellocImpl& service;
    CLog* log;

    void Log(int level, const char* source, const std::string& ansiText) const;
};

// The kind an argument position must have; Flag is a boolean or an integer of either width.
enum class ArgKind { Any, Text, Number, Integer, Boolean, Flag };

constexpr int kAnyCount = INT_MAX;

struct ArgumentRule {
    int min = 0;
    int max = kAnyCount;
    std::vector<ArgKind> kinds = {};  // one per position tested; an absent optional one is not
    bool (*between)(const Args&) = nullptr;  // a rule across positions, tested after the kinds
};

// How a key is copied from the operation's result, and when.
enum class CopyAs { Bool, Int, Text };
enum class When { Always, OnSuccess, OnFailure };

struct Copy {
    const char* key;
    CopyAs as;
    When when;
};

struct Initial {
    const char* key;
    juce::var value;
};

struct ScriptMethod;
using Operation = CResultObject* (*)(const MethodContext&, const Args&);
using Runner = juce::var (*)(const MethodContext&, const ScriptMethod&, const Args&);

juce::var RunPattern(const MethodContext& context, const ScriptMethod& method, const Args& args);

struct ScriptMethod {
    const char* name;
    const char* usage = nullptr;  // the call a wrong call is shown; null when every call fits
    std::vector<Initial> initial = {};
    ArgumentRule arguments = {};
    Operation operation = nullptr;
    std::vector<Copy> copies = {};
    Runner run = RunPattern;
};

// The rows in the order the object registers them.
const std::vector<ScriptMethod>& ScriptMethods();

// Sets the row's initial properties on a new answer object.
void SetInitial(juce::DynamicObject& answer, const ScriptMethod& method);
bool FitsArguments(const ArgumentRule& rule, const Args& args);
// "<method> error: Не корректный вызов функции, должен быть: <call>", the method named as the
// call names it ("Sign", "importCertificate").
juce::String UsageText(const char* call);
// The same without the method's name, as certificateRequest logs it.
juce::String UsageCall(const char* call);

// The methods with steps of their own (script_method_runners.cpp).
juce::var GetVersionText(const MethodContext&, const ScriptMethod&, const Args&);
juce::var GetCertificatesCountValue(const MethodContext&, const ScriptMethod&, const Args&);
juce::var HaveGostCryptoValue(const MethodContext&, const ScriptMethod&, const Args&);
juce::var RunCertificateRequest(const MethodContext&, const ScriptMethod&, const Args&);
juce::var RunGetSignedAttributes(const MethodContext&, const ScriptMethod&, const Args&);
juce::var RunCheckEnvironment(const MethodContext&, const ScriptMethod&, const Args&);
juce::var RunGetProviders(const MethodContext&, const ScriptMethod&, const Args&);
// setParameter's operation: the call and its three log lines.
CResultObject* SetParameterLogged(const MethodContext& context, const Args& args);

// Argument readers for the rows' operations. A position the page did not pass reads as void.
const juce::var& Arg(const Args& args, int index);
std::wstring Wide(const Args& args, int index);
int Int(const Args& args, int index);
// The position's text when present, else the empty text.
std::wstring OptionalText(const Args& args, int index);
// The position's value when it is a boolean; false when absent or of another kind.
bool DetachedArg(const Args& args, int index);

}  // namespace mirelk
