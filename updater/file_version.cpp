#include "updater/version.h"

// The version resource reader of the platform layer is not there yet: no file has one.
bool GetFileVersionText(const wchar_t*, std::string&) {
    return false;
}
