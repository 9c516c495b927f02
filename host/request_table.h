// SPDX-License-Identifier: GPL-3.0-or-later
// The table of request functions: one row per function name the host accepts. A row reads its
// arguments in order, calls the signing service and hands back its result object.
#pragma once

#include <cstddef>
#include <string>

class CRequestParser;
class CResultObject;
class CVellocImpl;

enum class EndLine {
    Succeeded,  // "Запрос успешно выполнен"
    Done,       // "Запрос выполнен"
};

struct SRequestFunction {
    const char* name;
    const char* startLine;  // UTF-8 source text; null when the row writes none
    EndLine end;
    // Reads the arguments (a missing mandatory one throws) and calls the operation; the
    // caller owns the result.
    CResultObject* (*call)(const CRequestParser& request, CVellocImpl& service);
};

// The row whose name equals name ignoring the capitalisation of 'A'-'Z', or null.
const SRequestFunction* FindRequestFunction(const std::string& name);
// Every row, for tests.
const SRequestFunction* RequestFunctions(size_t* count);
