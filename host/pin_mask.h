// Request texts are logged; the value of a "PIN" member never is. The scan works on any text,
// valid JSON or not, so a broken request cannot carry its PIN into a log line.
#pragma once

#include <string>

// The text with the value of every member named PIN (any capitalisation, quoted with " or ',
// escaped or bare) replaced by ***.
std::string HidePinValues(const std::string& text);
