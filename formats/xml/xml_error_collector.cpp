// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_error_collector.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The extra element holds the terminator, so the text can reach all 32768 characters and still end
// in a zero.
constexpr int kBufferSize = 32768;
char g_buffer[kBufferSize + 1];
// Characters held so far; AppendErrorText keeps it at most kBufferSize with g_buffer[g_fill] zero,
// and never lowers it.
int g_fill = 0;

bool IsLineEnd(xmlChar c) {
    return c == '\n' || c == '\r';
}

// The trailing space joins the level word, so a parser error reads "parser error : ". An unlisted
// domain adds nothing.
const char* DomainWord(int domain) {
    switch (domain) {
        case XML_FROM_PARSER:
        case XML_FROM_XPOINTER:
            return "parser ";
        case XML_FROM_NAMESPACE:
            return "namespace ";
        case XML_FROM_DTD:
        case XML_FROM_VALID:
            return "validity ";
        case XML_FROM_HTML:
            return "HTML parser ";
        case XML_FROM_MEMORY:
            return "memory ";
        case XML_FROM_OUTPUT:
            return "output ";
        case XML_FROM_IO:
            return "I/O ";
        case XML_FROM_XINCLUDE:
            return "XInclude ";
        case XML_FROM_XPATH:
            return "XPath ";
        case XML_FROM_REGEXP:
            return "regexp ";
        case XML_FROM_SCHEMASP:
            return "Schemas parser ";
        case XML_FROM_SCHEMASV:
            return "Schemas validity ";
        case XML_FROM_RELAXNGP:
            return "Relax-NG parser ";
        case XML_FROM_RELAXNGV:
            return "Relax-NG validity ";
        case XML_FROM_CATALOG:
            return "Catalog ";
        case XML_FROM_C14N:
            return "C14N ";
        case XML_FROM_XSLT:
            return "XSLT ";
        case XML_FROM_MODULE:
            return "module ";
        default:
            return "";
    }
}

bool UsesParserContext(int domain) {
    return domain == XML_FROM_PARSER || domain == XML_FROM_NAMESPACE || domain == XML_FROM_DTD ||
           domain == XML_FROM_HTML || domain == XML_FROM_IO || domain == XML_FROM_VALID;
}

// The input's location followed by the suffix; nothing at all when the input has none to give.
void AppendLocation(const xmlParserInputPtr input, bool parserDomain, int line,
                    const char* suffix) {
    if (input->filename != nullptr)
        AppendErrorText("%s:%d: %s", input->filename, input->line, suffix);
    else if (parserDomain && line != 0)
        AppendErrorText("Entity: line %d: %s", input->line, suffix);
}

}  // namespace

void AppendErrorText(const char* format, ...) {
    if (g_fill >= kBufferSize)
        return;
    va_list args;
    va_start(args, format);
    const int room = kBufferSize - g_fill;
    // room + 1 bytes let vsnprintf write room characters plus the terminator. It returns the
    // length the whole text needs: with g_fill 32760, a 20-character text writes 8 and reports 20.
    const int written =
        std::vsnprintf(g_buffer + g_fill, static_cast<size_t>(room) + 1, format, args);
    va_end(args);
    // A formatting failure counts nothing and rewrites the terminator.
    if (written < 0) {
        g_buffer[g_fill] = 0;
        return;
    }
    // Only what fitted is counted; in that example g_fill reaches 32768, and later calls stop at
    // the first check.
    g_fill += written < room ? written : room;
    g_buffer[g_fill] = 0;
}

void ShowErrorContext(xmlParserInputPtr input) {
    if (input == nullptr || input->cur == nullptr || input->base == nullptr)
        return;
    const xmlChar* cur = input->cur;
    const xmlChar* base = input->base;
    // Back over line ends, then to the start of that line, 80 characters at most.
    while (cur > base && IsLineEnd(*cur))
        --cur;
    int n = 0;
    while (n < 80 && cur > base && !IsLineEnd(*(cur - 1))) {
        --cur;
        ++n;
    }
    char line[81];
    int length = 0;
    const xmlChar* p = cur;
    while (length < 80 && *p != 0 && !IsLineEnd(*p))
        line[length++] = static_cast<char>(*p++);
    line[length] = 0;
    AppendErrorText("%s\n", line);
    // The same characters as spaces (tabs kept) up to the error column, then a caret.
    // Only the characters of the line shown count: a position past its end (on the line ends
    // stepped over) puts the caret just after the line.
    char marks[81];
    int column = 0;
    // At most 79 marks leave room for the caret and the zero. For "ab\tcd" at position 3 this
    // gives "  \t^".
    for (int i = 0; column < 79 && i < length && cur + i < input->cur; ++i)
        marks[column++] = line[i] == '\t' ? '\t' : ' ';
    marks[column++] = '^';
    marks[column] = 0;
    AppendErrorText("%s\n", marks);
}

void StructuredErrorHandler(void* /*userData*/, xmlErrorPtr error) {
    // A code of zero is no error and adds nothing.
    if (error == nullptr || error->code == 0)
        return;
    const int domain = error->domain;
    const bool parserDomain = domain == XML_FROM_PARSER;
    xmlParserCtxtPtr context = nullptr;
    xmlParserInputPtr input = nullptr;
    xmlParserInputPtr entityInput = nullptr;
    if (UsesParserContext(domain))
        context = static_cast<xmlParserCtxtPtr>(error->ctxt);

    // 1. Where.
    if (context != nullptr) {
        input = context->input;
        // An input without a file name above another is taken as an expanded entity. The location
        // and first context line come from the input beneath it, and the entity's own lines follow
        // the message.
        if (input != nullptr && input->filename == nullptr && context->inputNr > 1) {
            entityInput = input;
            input = context->inputTab[context->inputNr - 2];
        }
        if (input != nullptr)
            AppendLocation(input, parserDomain, error->line, "");
    } else if (error->file != nullptr) {
        AppendErrorText("%s:%d: ", error->file, error->line);
    } else if (parserDomain && error->line != 0) {
        AppendErrorText("Entity: line %d: ", error->line);
    }
    // 2. The element.
    const xmlNode* node = static_cast<const xmlNode*>(error->node);
    if (node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr)
        AppendErrorText("element %s: ", reinterpret_cast<const char*>(node->name));
    // 3. The domain, 4. the level.
    AppendErrorText("%s", DomainWord(domain));
    switch (error->level) {
        case XML_ERR_NONE:
            AppendErrorText(": ");
            break;
        case XML_ERR_WARNING:
            AppendErrorText("warning : ");
            break;
        case XML_ERR_ERROR:
        case XML_ERR_FATAL:
            AppendErrorText("error : ");
            break;
    }
    // 5. The message.
    if (error->message == nullptr) {
        AppendErrorText("out of memory error\n");
    } else {
        const size_t length = std::strlen(error->message);
        // A line end is added only when missing; an empty message adds nothing at all.
        if (length == 0 || error->message[length - 1] == '\n')
            AppendErrorText("%s", error->message);
        else
            AppendErrorText("%s\n", error->message);
    }
    // 6. The context lines.
    if (context != nullptr) {
        ShowErrorContext(input);
        if (entityInput != nullptr) {
            AppendLocation(entityInput, parserDomain, error->line, "\n");
            ShowErrorContext(entityInput);
        }
    }
    // 7. The XPath expression with a caret under the failing position.
    if (domain == XML_FROM_XPATH && error->str1 != nullptr && error->int1 < 100 &&
        error->int1 < static_cast<int>(std::strlen(error->str1))) {
        AppendErrorText("%s\n", error->str1);
        char marks[101];
        int i = 0;
        for (; i < error->int1; ++i)
            marks[i] = ' ';
        marks[i++] = '^';
        marks[i] = 0;
        AppendErrorText("%s\n", marks);
    }
}

const char* CollectedErrorText() {
    // Always terminated: the buffer starts zeroed, and each append rewrites the zero after its
    // text.
    return g_buffer;
}
