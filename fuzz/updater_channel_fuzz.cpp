// SPDX-License-Identifier: GPL-3.0-or-later
// The update channel's document reader on arbitrary bodies, and the version comparison on the
// texts it finds and on texts of the input: a readable version equals itself, and two readable
// versions compare antisymmetrically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "updater/channel.h"
#include "updater/version.h"

namespace {

bool Readable(const std::string& version) {
    if (version.empty())
        return false;
    for (const std::string& part : SplitVersion(version)) {
        std::int32_t value = 0;
        if (ParseVersionNumber(part, value) != 0)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string url, version;
    CStringW detail;
    ParseChannelDocument(url, detail, reinterpret_cast<const char*>(data), size, version);

    // Two version texts from the input itself, split at its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t nul = text.find('\0');
    std::string a = text.substr(0, nul);
    std::string b = nul == std::string::npos ? version : text.substr(nul + 1);
    b = b.substr(0, b.find('\0'));
    for (const std::string* v : {&a, &b, &version}) {
        if (Readable(*v) && CompareVersions(*v, *v) != 0)
            std::abort();
    }
    int ab = CompareVersions(a, b);
    if (ab < -1 || ab > 1)
        std::abort();
    if (Readable(a) && Readable(b) && ab != -CompareVersions(b, a))
        std::abort();
    return 0;
}
