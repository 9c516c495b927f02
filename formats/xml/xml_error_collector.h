// SPDX-License-Identifier: GPL-3.0-or-later
// The libxml2 structured error collector: every error libxml2 reports while it is installed is
// written, with its location and a context line, into one process-wide buffer of 32768
// characters that keeps what it collected for diagnostics. It depends on libxml2 alone, so the
// updater links it without the rest of the XML code.
#pragma once

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

// Formats into the buffer at its fill position; a text that does not fit is cut at the end of
// the buffer, which then stays full.
void AppendErrorText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The input's line around its current position (at most 80 characters) and a caret line.
void ShowErrorContext(xmlParserInputPtr input);
// The libxml2 structured error hook (xmlSetStructuredErrorFunc).
void StructuredErrorHandler(void* userData, xmlErrorPtr error);

// What was collected so far (terminated), for diagnostics and tests.
const char* CollectedErrorText();
