// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON parser on arbitrary 8-bit (ANSI) and wide text, and the serialiser on what it accepts:
// serialised text is plain ASCII and parses again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/json_scan_marks.h"
#include "foundation/json_value.h"

namespace {

void CheckSerialised(const CJsonValue* value) {
    std::wstring text = JsonValueToText(value);
    for (wchar_t c : text) {
        if (c < 0x20 || c > 0x7E)
            std::abort();
    }
    // The 8-bit serialiser writes the same characters, and its room is the exact length.
    const std::string ansi = JsonValueToAnsiText(value);
    if (ansi.size() != text.size() || value->TextRoom() != text.size() ||
        !std::equal(ansi.begin(), ansi.end(), text.begin()))
        std::abort();
    std::unique_ptr<CJsonValue> again(ParseJsonText(text.c_str()));
    if (!again)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string ansi(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<CJsonValue> fromAnsi(ParseJsonAnsiText(ansi.c_str()));
    if (fromAnsi)
        CheckSerialised(fromAnsi.get());
    // The in-place reading with ASCII views gives the same value.
    std::unique_ptr<CJsonValue> viewed(ParseJsonAnsiView(ansi.c_str()));
    if ((viewed == nullptr) != (fromAnsi == nullptr) ||
        (viewed && JsonValueToText(viewed.get()) != JsonValueToText(fromAnsi.get())) ||
        (viewed && JsonValueToAnsiText(viewed.get()) != JsonValueToAnsiText(fromAnsi.get())))
        std::abort();
    // Unescaping over the text itself gives that value too.
    std::string written = ansi;
    std::unique_ptr<CJsonValue> inPlace(ParseJsonAnsiInPlace(written.data()));
    if ((inPlace == nullptr) != (fromAnsi == nullptr) ||
        (inPlace && JsonValueToText(inPlace.get()) != JsonValueToText(fromAnsi.get())) ||
        (inPlace && JsonValueToAnsiText(inPlace.get()) != JsonValueToAnsiText(fromAnsi.get())))
        std::abort();

    // With the scan marks of the text, made in pieces, and its length: that value again.
    CJsonScanMarks marks;
    const std::size_t piece = size > 0 ? 1 + data[0] % 64 * 37 : 1;
    for (std::size_t at = 0; at < size; at += piece)
        marks.Add(ansi.data() + at, std::min(piece, size - at));
    std::string markedText = ansi;
    std::unique_ptr<CJsonValue> marked(
        ParseJsonAnsiInPlace(markedText.data(), markedText.size(), SIZE_MAX, &marks));
    std::unique_ptr<CJsonValue> markedView(
        ParseJsonAnsiView(ansi.data(), ansi.size(), SIZE_MAX, &marks));
    if ((marked == nullptr) != (fromAnsi == nullptr) ||
        (markedView == nullptr) != (fromAnsi == nullptr) || markedText != written ||
        (marked && JsonValueToText(marked.get()) != JsonValueToText(fromAnsi.get())) ||
        (marked && JsonValueToAnsiText(marked.get()) != JsonValueToAnsiText(inPlace.get())) ||
        (markedView && JsonValueToText(markedView.get()) != JsonValueToText(fromAnsi.get())))
        std::abort();

    // The same bytes as UTF-16 code units (little-endian pairs), surrogates and NULs included.
    std::wstring wide;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        wide.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    std::unique_ptr<CJsonValue> fromWide(ParseJsonText(wide.c_str()));
    if (fromWide)
        CheckSerialised(fromWide.get());
    return 0;
}
