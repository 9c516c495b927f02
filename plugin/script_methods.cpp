// SPDX-License-Identifier: GPL-3.0-or-later
#include "plugin/script_methods.h"

#include <memory>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "plugin/script_values.h"

namespace mirelk {

// The text is handed on unchanged as a C string, together with the context's log pointer.
void MethodContext::Log(int level, const char* source, const std::string& ansiText) const {
    WriteLog(log, level, source, ansiText.c_str());
}

// A position at or past the passed count yields a reference to one static void value, so the
// returned reference stays valid however long the caller keeps it.
const juce::var& Arg(const Args& args, int index) {
    static const juce::var absent;
    return index < args.numArguments ? args.arguments[index] : absent;
}

std::wstring Wide(const Args& args, int index) {
    return ToWide(Arg(args, index));
}

int Int(const Args& args, int index) {
    return ToInt32(Arg(args, index));
}

// Only an absent position gives the empty text; a passed value, void included, still goes through
// ToWide.
std::wstring OptionalText(const Args& args, int index) {
    return index < args.numArguments ? ToWide(Arg(args, index)) : std::wstring();
}

bool DetachedArg(const Args& args, int index) {
    const juce::var& value = Arg(args, index);
    // Only a true boolean counts: an integer 1 or the text "true" reads as false.
    return IsBoolean(value) && static_cast<bool>(value);
}

namespace {

// Number takes 32-bit, 64-bit and floating values, Integer only a 32-bit integer, so 3.0 passes
// Number but fails Integer; Flag takes a boolean as well as either integer width.
bool HasKind(ArgKind kind, const juce::var& value) {
    switch (kind) {
        case ArgKind::Any:
            return true;
        case ArgKind::Text:
            return IsText(value);
        case ArgKind::Number:
            return IsNumber(value);
        case ArgKind::Integer:
            return IsInteger(value);
        case ArgKind::Boolean:
            return IsBoolean(value);
        case ArgKind::Flag:
            return value.isBool() || value.isInt() || value.isInt64();
    }
    return false;
}

void CopyKey(juce::DynamicObject& target, const CResultObject& result, const Copy& copy) {
    bool success = result.IsSuccess();
    // Always copies in both outcomes; the other two skip the key when the result's success does
    // not match.
    if ((copy.when == When::OnSuccess && !success) || (copy.when == When::OnFailure && success))
        return;
    juce::Identifier key(copy.key);
    // A Bool key named success takes the result's own success state rather than a stored value of
    // that name.
    if (copy.as == CopyAs::Bool)
        target.setProperty(key,
                           std::string(copy.key) == "success" ? success : result.GetBool(copy.key));
    else if (copy.as == CopyAs::Int)
        target.setProperty(key, result.GetInt(copy.key));
    else
        target.setProperty(key, FromWide(result.GetString(copy.key)));
}

}  // namespace

void SetInitial(juce::DynamicObject& answer, const ScriptMethod& method) {
    for (const Initial& entry : method.initial)
        answer.setProperty(entry.key, entry.value);
}

bool FitsArguments(const ArgumentRule& rule, const Args& args) {
    // The count is tested first; kinds are then tested only for positions both listed and passed,
    // so with min 1, max 2 and kinds {Text, Integer} a call with one text argument tests position
    // 0 alone, and positions beyond the list are never tested.
    if (args.numArguments < rule.min || args.numArguments > rule.max)
        return false;
    for (std::size_t i = 0; i < rule.kinds.size() && static_cast<int>(i) < args.numArguments; ++i)
        if (!HasKind(rule.kinds[i], args.arguments[i]))
            return false;
    return rule.between == nullptr || rule.between(args);
}

juce::String UsageCall(const char* call) {
    return juce::String::fromUTF8("Не корректный вызов функции, должен быть: ") +
           juce::String::fromUTF8(call);
}

juce::String UsageText(const char* call) {
    juce::String text = juce::String::fromUTF8(call);
    // The name is the call text up to its first parenthesis: "Sign(data)" gives "Sign error: "
    // followed by the usage call.
    return text.upToFirstOccurrenceOf("(", false, false) + " error: " + UsageCall(call);
}

// Initial properties, the argument test, the operation, the key copies; an exception leaves the
// object as filled so far.
juce::var RunPattern(const MethodContext& context, const ScriptMethod& method, const Args& args) {
    juce::DynamicObject::Ptr object(new juce::DynamicObject());
    // Initial properties go on first so that even a refused call answers with them.
    SetInitial(*object, method);
    // Every row's rule is tested; a row without a usage text answers a wrong call with its
    // initial properties alone (the rows that take any call have the rule that fits them all).
    if (!FitsArguments(method.arguments, args)) {
        if (method.usage != nullptr)
            object->setProperty("message", UsageText(method.usage));
        // The var takes its own reference to the object, so the object outlives the local pointer.
        return juce::var(object.get());
    }
    try {
        // The result is owned here and deleted on leaving the block, even when a copy throws; a
        // null result copies nothing.
        std::unique_ptr<CResultObject> result(method.operation(context, args));
        if (result)
            for (const Copy& copy : method.copies)
                CopyKey(*object, *result, copy);
    } catch (...) {
    }
    return juce::var(object.get());
}

}  // namespace mirelk
