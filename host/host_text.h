// SPDX-License-Identifier: GPL-3.0-or-later
// The host's 8-bit text functions: conversions between UTF-8 on the native-messaging channel
// and the system ANSI code page inside the host, and the small helpers of the dispatcher and
// the install procedure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 -> UTF-16 -> ANSI code page; characters the code page lacks become its default
// character. Any failed step (an empty input included) gives the empty text.
std::string Utf8ToAnsi(const char* bytes, size_t count);
// The same, converted in place: the text is never held twice (no step makes more bytes than it
// reads), and ASCII (the usual request) is only read. *lost (when given) tells whether a
// character did not come through as itself (a best fit, the default character, a composition).
std::string Utf8ToAnsi(std::string&& bytes, bool* lost = nullptr);
// The same conversion through the wide text for every non-ASCII piece, without the shortcut
// for characters the code page holds exactly: the reference the tests hold the fast path to.
std::string Utf8ToAnsiThroughWide(std::string&& bytes, bool* lost = nullptr);
// The wide text converts to the ANSI code page and back unchanged.
bool AnsiCarries(std::wstring_view text);
bool IsAsciiText(const std::string& text);
// ANSI code page -> UTF-16 -> UTF-8, ending at the first NUL; a failed step gives "".
std::string AnsiToUtf8(const std::string& text);
// Every occurrence of what (non-empty) replaced by with; the search resumes after each
// inserted replacement.
std::string ReplaceAllText(const std::string& text, const std::string& what,
                           const std::string& with);
// Same length and equal bytes after folding 'A'-'Z' to 'a'-'z' (nothing else is folded).
bool TextEqualsInsensitive(const std::string& a, const std::string& b);
// Copy without the leading and trailing characters that belong to set.
std::string TrimText(const std::string& text, const std::string& set);

// A UTF-8 literal of the source (the host's Russian log texts) in the ANSI code page.
std::string AnsiFromUtf8Literal(const char* utf8);
