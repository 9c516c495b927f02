// SPDX-License-Identifier: GPL-3.0-or-later
// What the JSON parser and serialiser see of a value beyond its public interface: the kept
// text of a String and its 8-bit view. Internal to foundation/json_*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/json_value.h"

// The parser's and the serialiser's access to the text of a String value.
struct JsonValueAccess {
    static std::wstring& Text(CJsonValue& value) { return value.Own().text; }
    static void SetView(CJsonValue& value, const char* view, std::size_t length, bool ascii) {
        value.m_view = view;
        value.m_viewLength = length;
        value.m_viewAscii = ascii;
    }
    // The unescaped 8-bit text of a String, kept by the value and viewed like parsed text.
    static void SetOwnBytes(CJsonValue& value, std::string bytes, bool ascii) {
        std::string& own = value.Own().bytes;
        own = std::move(bytes);
        SetView(value, own.data(), own.size(), ascii);
    }
    static const char* View(const CJsonValue& value) { return value.m_view; }
    static std::size_t ViewLength(const CJsonValue& value) { return value.m_viewLength; }
    static bool ViewAscii(const CJsonValue& value) { return value.m_viewAscii; }
    static bool Base64Lines(const CJsonValue& value) { return value.m_base64Lines; }
    static const std::wstring& OwnText(const CJsonValue& value);
};

namespace json_detail {

// Code units as unsigned numbers: wchar_t may be signed.
inline std::uint32_t Unit(wchar_t c) {
    return static_cast<std::uint32_t>(c);
}

}  // namespace json_detail
