// SPDX-License-Identifier: GPL-3.0-or-later
// Text forms tests compare against: Latin-1 widening, Base64 as the system writes it, and the
// text between two marks.
#pragma once

#include <string>

namespace kvtest {

// Each byte as one wide character, and back (tests use ASCII and Latin-1 texts only).
std::wstring Wide(const std::string& text);
std::string Narrow(const std::wstring& text);

std::string Base64(const std::string& bytes);

// Strict decoder of the system's answers: only the alphabet, '=' padding and CR LF breaks.
bool Unbase64(const std::string& text, std::string& bytes);

// True when the text is lines of 64 characters (the last one shorter), each ended by CR LF.
bool IsLineForm(const std::string& text);

// The text between the first open and the close after it; empty when either is missing.
std::string Between(const std::string& text, const std::string& open, const std::string& close);

}  // namespace kvtest
