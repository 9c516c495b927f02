// SPDX-License-Identifier: GPL-3.0-or-later
// Request texts are logged; the value of a "PIN" member never is. The scan works on any text,
// valid JSON or not, so a broken request cannot carry its PIN into a log line.
#pragma once

#include <string>

// The text with the value of every member named PIN replaced by ***: any capitalisation,
// quoted with " or ', escaped or bare, and any name that the code-page conversion of the
// argument names turns into PIN (best fit: "P\u00cdN", full-width letters).
std::string HidePinValues(const std::string& text);
// The same into out; false, with nothing copied, when the text has no PIN value to hide.
bool HidePinValues(const std::string& text, std::string& out);
