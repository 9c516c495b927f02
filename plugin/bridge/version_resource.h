// SPDX-License-Identifier: GPL-3.0-or-later
// The version resource of a plug-in module: a text block in the ELF section ".kvversion", read
// from the file by GetFileVersionInfoW (platform/version_info.h) without loading the module.
// Lines: "fixed a.b.c.d", "translation LLLL CCCC" (hexadecimal), then "Key=Value" in UTF-8.
#pragma once

#include <array>
#include <cstddef>

#include "plugin/bridge/plugin_identity.h"

#define KV_VERSION_RESOURCE(text)                                                 \
    extern "C" __attribute__((section(".kvversion"), used, visibility("hidden"))) \
    const char kvVersionResource[] = "KVVERSION 1\n" text

// The resource made from the deliverable's identity at compile time.
#define KV_IDENTITY_VERSION_RESOURCE(identity)                                          \
    extern "C" __attribute__((section(".kvversion"), used,                              \
                              visibility("hidden"))) constexpr auto kvVersionResource = \
        kv_version_resource::Text<identity>()

namespace kv_version_resource {

constexpr std::size_t Append(char* out, std::size_t at, const char* text) {
    for (; *text != '\0'; ++text, ++at)
        if (out != nullptr)
            out[at] = *text;
    return at;
}

// Writes the text into out unless it is null; answers its length.
constexpr std::size_t Write(const PluginIdentity& id, char* out) {
    const char* const parts[] = {"KVVERSION 1\nfixed ",
                                 id.fixedVersion,
                                 "\ntranslation 0409 04E4\nMIMEType=",
                                 id.mimeType,
                                 "\nProductName=",
                                 id.name,
                                 "\nFileDescription=",
                                 id.description,
                                 "\nInternalName=",
                                 id.module,
                                 "\nOriginalFilename=",
                                 id.module,
                                 ".dll\nFileVersion=",
                                 id.fileVersion,
                                 "\nProductVersion=",
                                 id.productVersion,
                                 "\nPrivateBuild=",
                                 id.privateBuild,
                                 "\n"};
    std::size_t length = 0;
    for (const char* part : parts)
        length = Append(out, length, part);
    return length;
}

// The text and its terminator, as a string literal would place it.
template <const PluginIdentity& identity>
constexpr std::array<char, Write(identity, nullptr) + 1> Text() {
    std::array<char, Write(identity, nullptr) + 1> text{};
    Write(identity, text.data());
    return text;
}

}  // namespace kv_version_resource
