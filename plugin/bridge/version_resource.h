// The version resource of a plug-in module: a text block in the ELF section ".kvversion", read
// from the file by GetFileVersionInfoW (platform/version_info.h) without loading the module.
// Lines: "fixed a.b.c.d", "translation LLLL CCCC" (hexadecimal), then "Key=Value" in UTF-8.
#pragma once

#define KV_VERSION_RESOURCE(text)                                                 \
    extern "C" __attribute__((section(".kvversion"), used, visibility("hidden"))) \
    const char kvVersionResource[] = "KVVERSION 1\n" text
