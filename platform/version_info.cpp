// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/version_info.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/last_error.h"

// The code ReadBlock leaves in GetLastError when the file opens but yields no block;
// ERROR_FILE_NOT_FOUND is kept for a null name or a failed open.
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L

namespace {

constexpr char kSection[] = ".kvversion";
constexpr char kMagic[] = "KVVERSION 1\n";
constexpr DWORD kBlockMagic = 0x4256564B;  // "KVVB"
// Longest resource text, in bytes, that FindVersionResourceText accepts; a longer text counts as
// no resource at all.
constexpr SIZE_T kMaxText = 64 * 1024;

// A block is this header followed by count entries, each an EntryHeader, then its key and its
// value as wchar_t with terminators. size is the byte length of the whole block, header included,
// and magic is the only thing VerQueryValueW checks before trusting the rest.
struct BlockHeader {
    DWORD magic;
    DWORD size;
    VS_FIXEDFILEINFO fixed;
    DWORD translation;  // language in the low word, code page in the high word
    DWORD count;
};

// Counts are in wchar_t units and include the terminator, so the key "Name" gives keyChars 5, and
// the next entry begins sizeof(EntryHeader) + (keyChars + valueChars) * sizeof(wchar_t) bytes
// further on.
struct EntryHeader {
    DWORD keyChars;  // both with their terminators
    DWORD valueChars;
};

std::wstring WideFromUtf8(const std::string& text) {
    if (text.empty())
        return {};
    // Two passes, one to measure and one to convert; a failed conversion gives an empty string
    // just like empty input. The explicit length means no terminator is counted or stored.
    int count =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (count <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
    return wide;
}

std::string Utf8FromWide(const wchar_t* text) {
    // Passing -1 makes the count include the terminator, so 1 means an empty string; L"ab" gives
    // 3, and pop_back drops the terminator to leave "ab".
    int count = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (count <= 1)
        return {};
    std::string utf8(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), count, nullptr, nullptr);
    utf8.pop_back();
    return utf8;
}

bool ParseVersion(const std::string& text, DWORD& ms, DWORD& ls) {
    unsigned a, b, c, d;
    char rest;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4)
        return false;
    if (a > 0xFFFF || b > 0xFFFF || c > 0xFFFF || d > 0xFFFF)
        return false;
    ms = a << 16 | b;
    ls = c << 16 | d;
    return true;
}

// The block for one resource text; empty when the text is malformed.
std::vector<BYTE> BuildBlock(const char* text, SIZE_T length) {
    // The text points into the mapped image and need not be terminated, so it is copied with its
    // length; the first line must be the magic line, newline included.
    std::string all(text, length);
    if (all.compare(0, sizeof kMagic - 1, kMagic) != 0)
        return {};
    // Zero-initialised, so flags, dates and the translation stay 0 unless the text sets them.
    BlockHeader header{};
    header.magic = kBlockMagic;
    header.fixed.dwSignature = 0xFEEF04BD;
    header.fixed.dwStrucVersion = 0x00010000;
    header.fixed.dwFileFlagsMask = 0x3F;
    header.fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32, as the module's peers expect
    header.fixed.dwFileType = 2;         // VFT_DLL
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    bool haveFixed = false;
    std::size_t start = sizeof kMagic - 1;
    // Lines end at '\n' and the last one may have none; empty lines are skipped, and a single bad
    // line rejects the whole text.
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        // File and product versions are both set from the same line; a later "fixed" line replaces
        // an earlier one.
        if (line.compare(0, 6, "fixed ") == 0) {
            if (!ParseVersion(line.substr(6), header.fixed.dwFileVersionMS,
                              header.fixed.dwFileVersionLS))
                return {};
            header.fixed.dwProductVersionMS = header.fixed.dwFileVersionMS;
            header.fixed.dwProductVersionLS = header.fixed.dwFileVersionLS;
            haveFixed = true;
        } else if (line.compare(0, 12, "translation ") == 0) {
            unsigned language, codePage;
            // Each field is read as at most four hex digits; "translation 0001 0002" stores
            // 0x00020001, code page in the high word.
            if (std::sscanf(line.c_str() + 12, "%4x %4x", &language, &codePage) != 2)
                return {};
            header.translation = (codePage & 0xFFFF) << 16 | (language & 0xFFFF);
        } else {
            // The first '=' splits, so a value may contain '=' or be empty, but the key may not be
            // empty. Duplicate keys are all kept, and VerQueryValueW returns the first of them.
            std::size_t equals = line.find('=');
            if (equals == std::string::npos || equals == 0)
                return {};
            entries.emplace_back(WideFromUtf8(line.substr(0, equals)),
                                 WideFromUtf8(line.substr(equals + 1)));
        }
    }
    if (!haveFixed)
        return {};
    header.count = static_cast<DWORD>(entries.size());
    // Room for the header is reserved first; the header is copied in last, once the total size is
    // known.
    std::vector<BYTE> block(sizeof header);
    for (const auto& [key, value] : entries) {
        EntryHeader entry{static_cast<DWORD>(key.size() + 1), static_cast<DWORD>(value.size() + 1)};
        std::size_t at = block.size();
        block.resize(at + sizeof entry + (entry.keyChars + entry.valueChars) * sizeof(wchar_t));
        std::memcpy(block.data() + at, &entry, sizeof entry);
        std::memcpy(block.data() + at + sizeof entry, key.c_str(),
                    entry.keyChars * sizeof(wchar_t));
        std::memcpy(block.data() + at + sizeof entry + entry.keyChars * sizeof(wchar_t),
                    value.c_str(), entry.valueChars * sizeof(wchar_t));
    }
    header.size = static_cast<DWORD>(block.size());
    std::memcpy(block.data(), &header, sizeof header);
    return block;
}

// The block of a file: mapped read-only, never loaded.
std::vector<BYTE> ReadBlock(LPCWSTR fileName) {
    // Set first so a null name or a failed open reports the file as missing.
    SetLastError(ERROR_FILE_NOT_FOUND);
    if (!fileName)
        return {};
    std::string path = Utf8FromWide(fileName);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat info {};
    std::vector<BYTE> block;
    // Only regular, non-empty files are mapped; anything else ends with
    // ERROR_RESOURCE_TYPE_NOT_FOUND.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        void* image =
            mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (image != MAP_FAILED) {
            const char* text = nullptr;
            SIZE_T length = 0;
            if (FindVersionResourceText(static_cast<const BYTE*>(image),
                                        static_cast<SIZE_T>(info.st_size), &text, &length))
                block = BuildBlock(text, length);
            munmap(image, static_cast<size_t>(info.st_size));
        }
    }
    close(fd);
    SetLastError(block.empty() ? ERROR_RESOURCE_TYPE_NOT_FOUND : 0);
    return block;
}

bool Fits(SIZE_T offset, SIZE_T length, SIZE_T size) {
    // Checks offset first so that size - offset cannot wrap and offset + length is never computed;
    // offset 10, length 5, size 12 gives 5 <= 2, which is false.
    return offset <= size && length <= size - offset;
}

}  // namespace

bool FindVersionResourceText(const BYTE* image, SIZE_T size, const char** text, SIZE_T* length) {
    Elf64_Ehdr header;
    if (!image || size < sizeof header)
        return false;
    // Copied out rather than cast, so an image at any alignment can be read.
    std::memcpy(&header, image, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return false;
    // e_shnum is 16 bits, so the product cannot overflow; once the whole table fits, section()
    // below reads only bytes inside the image.
    if (!Fits(header.e_shoff, SIZE_T(header.e_shnum) * sizeof(Elf64_Shdr), size))
        return false;
    auto section = [&](unsigned index) {
        Elf64_Shdr entry;
        std::memcpy(&entry, image + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof entry);
        return entry;
    };
    Elf64_Shdr names = section(header.e_shstrndx);
    if (names.sh_type == SHT_NOBITS || !Fits(names.sh_offset, names.sh_size, size))
        return false;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr entry = section(i);
        // The name must leave room for the section name and its terminator inside the string
        // table; comparing the terminator too makes only the exact name match, so ".kvversion2"
        // does not.
        if (entry.sh_name >= names.sh_size || names.sh_size - entry.sh_name < sizeof kSection)
            continue;
        if (std::memcmp(image + names.sh_offset + entry.sh_name, kSection, sizeof kSection) != 0)
            continue;
        // The first section with the name decides: if its bytes fall outside the image, the search
        // stops there instead of trying later sections.
        if (entry.sh_type == SHT_NOBITS || !Fits(entry.sh_offset, entry.sh_size, size))
            return false;
        const char* start = reinterpret_cast<const char*>(image + entry.sh_offset);
        SIZE_T count = entry.sh_size;
        // The text ends at its terminator.
        const void* nul = std::memchr(start, 0, count);
        // With no terminator the whole section is taken as the text.
        if (nul)
            count = static_cast<SIZE_T>(static_cast<const char*>(nul) - start);
        if (count > kMaxText)
            return false;
        *text = start;
        *length = count;
        return true;
    }
    return false;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle)
        *handle = 0;
    // The block is built only to be measured; GetFileVersionInfoW reads and builds it again, and
    // its own length check covers a file that changed in between.
    return static_cast<DWORD>(ReadBlock(fileName).size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    std::vector<BYTE> block = ReadBlock(fileName);
    if (block.empty())
        return FALSE;
    // A null or too-small buffer fails with ERROR_INSUFFICIENT_BUFFER; an unreadable file keeps
    // the error ReadBlock set.
    if (!data || length < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer || !length)
        return FALSE;
    auto* header = static_cast<const BlockHeader*>(block);
    if (header->magic != kBlockMagic)
        return FALSE;
    std::wstring path(subBlock);
    // '/' is accepted as a separator, like '\'.
    for (auto& c : path)
        if (c == L'/')
            c = L'\\';
    if (path == L"\\" || path.empty()) {
        *buffer = const_cast<VS_FIXEDFILEINFO*>(&header->fixed);
        *length = sizeof header->fixed;
        return TRUE;
    }
    if (path == L"\\VarFileInfo\\Translation") {
        *buffer = const_cast<DWORD*>(&header->translation);
        *length = sizeof header->translation;
        return TRUE;
    }
    static const std::wstring kStrings = L"\\StringFileInfo\\";
    if (path.compare(0, kStrings.size(), kStrings) != 0)
        return FALSE;
    wchar_t table[9];
    // The expected table name is language then code page in uppercase hex, so the translation
    // 0x00020001 gives "00010002".
    std::swprintf(table, 9, L"%04X%04X", header->translation & 0xFFFF, header->translation >> 16);
    std::wstring rest = path.substr(kStrings.size());
    // At least eight digits, a backslash and one key character; the digits are compared after
    // WideToUpper, so lowercase hex also matches.
    if (rest.size() < 10 || rest[8] != L'\\')
        return FALSE;
    for (int i = 0; i < 8; ++i)
        if (WideToUpper(rest[static_cast<std::size_t>(i)]) != table[i])
            return FALSE;
    std::wstring key = rest.substr(9);
    const BYTE* at = static_cast<const BYTE*>(block) + sizeof(BlockHeader);
    for (DWORD i = 0; i < header->count; ++i) {
        EntryHeader entry;
        std::memcpy(&entry, at, sizeof entry);
        auto* entryKey = reinterpret_cast<const wchar_t*>(at + sizeof entry);
        auto* value = entryKey + entry.keyChars;
        // The key is compared whole and case-sensitively, any further backslashes included; the
        // length returned counts characters with the terminator.
        if (key == entryKey) {
            *buffer = const_cast<wchar_t*>(value);
            *length = entry.valueChars;
            return TRUE;
        }
        at += sizeof entry + (entry.keyChars + entry.valueChars) * sizeof(wchar_t);
    }
    return FALSE;
}
