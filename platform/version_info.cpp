#include "platform/version_info.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/state_root.h"

namespace {

constexpr DWORD kMagic = 0x4B564552;  // "KVER": the block is ours
constexpr size_t kMaxSection = 64 * 1024;

// The block: a header, the fixed information, the translation, then "key\0value\0" pairs in
// wide text, each text ended by a NUL unit.
struct BlockHeader {
    DWORD magic;
    DWORD size;
    VS_FIXEDFILEINFO fixed;
    WORD translation[2];
    DWORD textUnits;  // wide units of the pairs that follow
};

bool ReadSection(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) ||
        std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
        return false;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    in.seekg(static_cast<std::streamoff>(eh.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sections.data()),
                 static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr))))
        return false;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_size > kMaxSection)
        return false;
    std::string table(names.sh_size, '\0');
    in.seekg(static_cast<std::streamoff>(names.sh_offset));
    if (!in.read(table.data(), static_cast<std::streamsize>(table.size())))
        return false;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, ".kvversion") != 0)
            continue;
        if (s.sh_type == SHT_NOBITS || s.sh_size > kMaxSection)
            return false;
        text.assign(s.sh_size, '\0');
        in.seekg(static_cast<std::streamoff>(s.sh_offset));
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
            return false;
        text = text.substr(0, text.find('\0'));
        return true;
    }
    return false;
}

bool ParseVersion(const std::string& text, DWORD& ms, DWORD& ls) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    char end = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 0xFFFF ||
        b > 0xFFFF || c > 0xFFFF || d > 0xFFFF)
        return false;
    ms = (a << 16) | b;
    ls = (c << 16) | d;
    return true;
}

// The block for a file; empty when it has no readable resource.
std::vector<BYTE> BuildBlock(LPCWSTR path) {
    std::string text;
    std::string native = KvNativePath(path);
    if (native.empty() || !ReadSection(native, text))
        return {};
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != "KVVERSION 1")
        return {};
    BlockHeader header{};
    header.magic = kMagic;
    header.fixed.dwSignature = 0xFEEF04BD;
    header.fixed.dwStrucVersion = 0x00010000;
    header.fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
    header.fixed.dwFileType = 2;         // VFT_DLL
    bool haveFixed = false;
    std::wstring pairs;
    while (std::getline(lines, line)) {
        if (line.rfind("fixed ", 0) == 0) {
            haveFixed = ParseVersion(line.substr(6), header.fixed.dwFileVersionMS,
                                     header.fixed.dwFileVersionLS);
            header.fixed.dwProductVersionMS = header.fixed.dwFileVersionMS;
            header.fixed.dwProductVersionLS = header.fixed.dwFileVersionLS;
        } else if (line.rfind("translation ", 0) == 0) {
            unsigned lang = 0, cp = 0;
            if (std::sscanf(line.c_str() + 12, "%x %x", &lang, &cp) == 2) {
                header.translation[0] = static_cast<WORD>(lang);
                header.translation[1] = static_cast<WORD>(cp);
            }
        } else if (size_t eq = line.find('='); eq != std::string::npos) {
            pairs += kv::platform::Utf8ToUtf16(line.substr(0, eq));
            pairs += L'\0';
            pairs += kv::platform::Utf8ToUtf16(line.substr(eq + 1));
            pairs += L'\0';
        }
    }
    if (!haveFixed)
        return {};
    header.textUnits = static_cast<DWORD>(pairs.size());
    std::vector<BYTE> block(sizeof header + pairs.size() * sizeof(wchar_t));
    header.size = static_cast<DWORD>(block.size());
    std::memcpy(block.data(), &header, sizeof header);
    std::memcpy(block.data() + sizeof header, pairs.data(), pairs.size() * sizeof(wchar_t));
    return block;
}

bool EqualIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i] >= L'a' && a[i] <= L'z' ? a[i] - 32 : a[i];
        wchar_t y = b[i] >= L'a' && b[i] <= L'z' ? b[i] - 32 : b[i];
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr)
        *lpdwHandle = 0;
    std::vector<BYTE> block = BuildBlock(lptstrFilename);
    if (block.empty()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    std::vector<BYTE> block = BuildBlock(lptstrFilename);
    if (block.empty() || lpData == nullptr) {
        SetLastError(block.empty() ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwLen < block.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(lpData, block.data(), block.size());
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    auto* header = static_cast<const BlockHeader*>(pBlock);
    if (header == nullptr || header->magic != kMagic || lpSubBlock == nullptr ||
        lplpBuffer == nullptr || puLen == nullptr)
        return FALSE;
    std::wstring query(lpSubBlock);
    if (query == L"\\") {
        *lplpBuffer = const_cast<VS_FIXEDFILEINFO*>(&header->fixed);
        *puLen = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (EqualIgnoringCase(query, L"\\VarFileInfo\\Translation")) {
        *lplpBuffer = const_cast<WORD*>(header->translation);
        *puLen = sizeof header->translation;
        return TRUE;
    }
    const std::wstring prefix = L"\\StringFileInfo\\";
    if (query.size() <= prefix.size() + 9 ||
        !EqualIgnoringCase(query.substr(0, prefix.size()), prefix))
        return FALSE;
    wchar_t table[16];
    std::swprintf(table, 16, L"%04X%04X", header->translation[0], header->translation[1]);
    if (!EqualIgnoringCase(query.substr(prefix.size(), 8), table) ||
        query[prefix.size() + 8] != L'\\')
        return FALSE;
    std::wstring key = query.substr(prefix.size() + 9);
    auto* text = reinterpret_cast<const wchar_t*>(header + 1);
    const wchar_t* end = text + header->textUnits;
    while (text < end) {
        std::wstring name(text);
        const wchar_t* value = text + name.size() + 1;
        std::wstring v(value);
        if (EqualIgnoringCase(name, key)) {
            *lplpBuffer = const_cast<wchar_t*>(value);
            *puLen = static_cast<UINT>(v.size() + 1);
            return TRUE;
        }
        text = value + v.size() + 1;
    }
    return FALSE;
}
