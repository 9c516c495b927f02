// SPDX-License-Identifier: GPL-3.0-or-later
// CertNameToStrW and the small CryptoAPI certificate helpers.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/cert_context.h"
#include "platform/char_codes.h"
#include "platform/der_reader.h"
#include "platform/state_root.h"

namespace {

using kv::platform::der::Element;
namespace der = kv::platform::der;

// Pairs a dotted attribute-type OID with the key that CERT_X500_NAME_STR writes before its value.
struct X500Key {
    const char* oid;
    const wchar_t* key;
};

// The attribute names CryptoAPI writes; other types appear as OID.<dotted>.
constexpr X500Key kX500Keys[] = {
    {"2.5.4.3", L"CN"},
    {"2.5.4.7", L"L"},
    {"2.5.4.10", L"O"},
    {"2.5.4.11", L"OU"},
    {"1.2.840.113549.1.9.1", L"E"},
    {"2.5.4.6", L"C"},
    {"2.5.4.8", L"S"},
    {"2.5.4.9", L"STREET"},
    {"2.5.4.12", L"T"},
    {"2.5.4.42", L"G"},
    {"2.5.4.43", L"I"},
    {"2.5.4.4", L"SN"},
    {"0.9.2342.19200300.100.1.25", L"DC"},
    {"2.5.4.5", L"SERIALNUMBER"},
    {"2.5.4.13", L"Description"},
    {"2.5.4.17", L"PostalCode"},
    {"2.5.4.18", L"POBox"},
    {"2.5.4.20", L"Phone"},
    {"2.5.4.24", L"X21Address"},
    {"2.5.4.46", L"dnQualifier"},
    {"1.2.840.113549.1.9.2", L"UnstructuredName"},
    {"1.2.840.113549.1.9.8", L"UnstructuredAddress"},
};

// Widens each byte to one wchar_t. It is only fed dotted OID text, which is ASCII.
void AppendAscii(std::wstring& out, const std::string& s) {
    for (char c : s)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
}

// The value as text; false when the type is no string type (then it is written as #hex).
bool ValueText(const Element& v, std::wstring& out) {
    // Callers reuse one buffer, so it is emptied even when the tag is refused and the value falls
    // back to hex.
    out.clear();
    const BYTE* p = v.content;
    size_t n = v.length;
    switch (v.tag) {
        case 0x0C: {  // UTF8String
            std::string utf8(reinterpret_cast<const char*>(p), n);
            out = kv::platform::Utf8ToUtf16(utf8);
            return true;
        }
        // An odd byte count cannot be whole UTF-16 units, so the value is refused and later
        // written as hex.
        case 0x1E:  // BMPString, UTF-16 big-endian
            if (n % 2 != 0)
                return false;
            for (size_t i = 0; i < n; i += 2)
                out += static_cast<wchar_t>((p[i] << 8) | p[i + 1]);
            return true;
        case 0x1C:  // UniversalString, UCS-4 big-endian
            if (n % 4 != 0)
                return false;
            // Each four bytes make one code point. Values past U+10FFFF become U+FFFD, so
            // AppendUtf16 only ever gets a valid scalar.
            for (size_t i = 0; i < n; i += 4) {
                uint32_t c = (uint32_t(p[i]) << 24) | (uint32_t(p[i + 1]) << 16) |
                             (uint32_t(p[i + 2]) << 8) | p[i + 3];
                if (c > 0x10FFFF)
                    c = 0xFFFD;
                kv::platform::AppendUtf16(out, c);
            }
            return true;
        case 0x12:  // NumericString
        case 0x13:  // PrintableString
        case 0x14:  // TeletexString
        case 0x15:  // VideotexString
        case 0x16:  // IA5String
        case 0x19:  // GraphicString
        case 0x1A:  // VisibleString
        case 0x1B:  // GeneralString
            // The eight-bit string types are widened byte by byte with no character-set decoding.
            // A TeletexString byte 0xE9 becomes U+00E9.
            for (size_t i = 0; i < n; ++i)
                out += static_cast<wchar_t>(p[i]);
            return true;
        default:
            return false;
    }
}

// An empty value, or one with leading or trailing whitespace or a special character, must be
// quoted to read back unchanged.
bool NeedsQuotes(const std::wstring& v) {
    if (v.empty())
        return true;
    auto space = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; };
    if (space(v.front()) || space(v.back()))
        return true;
    for (wchar_t c : v)
        if (c == L',' || c == L'+' || c == L'=' || c == L'"' || c == L'\n' || c == L'<' ||
            c == L'>' || c == L'#' || c == L';')
            return true;
    return false;
}

void AppendValue(std::wstring& out, const std::wstring& v, bool quoting) {
    if (!quoting || !NeedsQuotes(v)) {
        out += v;
        return;
    }
    // Inner quotes are doubled. a"b is written as "a""b", and an empty value as "".
    out += L'"';
    for (wchar_t c : v) {
        if (c == L'"')
            out += L'"';
        out += c;
    }
    out += L'"';
}

// The string form of an encoded Name; false when it is not one.
bool NameToString(const BYTE* data, size_t size, DWORD type, std::wstring& out) {
    out.clear();
    // The low 16 bits choose the form (X500, OID or simple). The flags tested below sit above
    // them.
    DWORD form = type & 0xFFFF;
    bool quoting = (type & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
    const wchar_t* rdnSep = (type & CERT_NAME_STR_SEMICOLON_FLAG) ? L"; "
                            : (type & CERT_NAME_STR_CRLF_FLAG)    ? L"\r\n"
                                                                  : L", ";
    const wchar_t* plusSep = (type & CERT_NAME_STR_NO_PLUS_FLAG) ? L" " : L" + ";
    size_t pos = 0;
    Element name;
    // The whole blob must be one SEQUENCE. Trailing bytes after it make the Name invalid.
    if (!der::Read(data, size, pos, name) || name.tag != 0x30 || pos != size)
        return false;
    std::vector<std::wstring> rdns;
    // pos now walks the SEQUENCE's content, one SET (one RDN) per loop.
    pos = 0;
    while (pos < name.length) {
        Element rdn;
        if (!der::Read(name.content, name.length, pos, rdn) || rdn.tag != 0x31)
            return false;
        std::wstring text;
        size_t ap = 0;
        bool first = true;
        // A multi-valued RDN keeps its attributes in encoded order, joined by plusSep, e.g. "CN=a
        // + O=b".
        while (ap < rdn.length) {
            Element atv, oid, value;
            if (!der::Read(rdn.content, rdn.length, ap, atv) || atv.tag != 0x30)
                return false;
            size_t vp = 0;
            // An AttributeTypeAndValue is exactly an OID and one value. A third element fails the
            // Name.
            if (!der::Read(atv.content, atv.length, vp, oid) || oid.tag != 0x06 ||
                !der::Read(atv.content, atv.length, vp, value) || vp != atv.length)
                return false;
            std::string dotted;
            if (!der::OidText(oid.content, oid.length, dotted))
                return false;
            if (!first)
                text += plusSep;
            first = false;
            if (form == CERT_X500_NAME_STR) {
                const wchar_t* key = nullptr;
                for (const X500Key& k : kX500Keys)
                    if (dotted == k.oid)
                        key = k.key;
                if (key != nullptr) {
                    text += key;
                } else {
                    text += L"OID.";
                    AppendAscii(text, dotted);
                }
                text += L'=';
            } else if (form == CERT_OID_NAME_STR) {
                AppendAscii(text, dotted);
                text += L'=';
            }
            std::wstring v;
            if (ValueText(value, v)) {
                AppendValue(text, v, quoting);
            } else {
                text += L'#';
                // The hex covers the whole encoded element from value.start, tag and length
                // included. An OCTET STRING 04 01 AB becomes '#' plus the hex of those three
                // bytes.
                for (size_t i = 0; i < value.size; ++i)
                    kv::platform::AppendHexByte(text, value.start[i]);
            }
        }
        rdns.push_back(std::move(text));
    }
    // RDNs are collected in encoded order first, so the reverse flag only has to flip the list.
    // CN=Test, O=Org then reads O=Org, CN=Test.
    if (type & CERT_NAME_STR_REVERSE_FLAG)
        std::reverse(rdns.begin(), rdns.end());
    for (size_t i = 0; i < rdns.size(); ++i) {
        if (i != 0)
            out += rdnSep;
        out += rdns[i];
    }
    return true;
}

constexpr unsigned long long kTicksPerSecond = 10000000ull;
// 134774 days times 86400 seconds moves a Unix time onto the FILETIME epoch.
constexpr long long kEpochDays = 134774;  // 1601-01-01 to 1970-01-01

// A FILETIME holds 100-nanosecond ticks since 1601 split into two 32-bit halves. Ticks and
// FromTicks convert between the halves and one 64-bit count.
unsigned long long Ticks(const FILETIME& ft) {
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(unsigned long long t) {
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

unsigned long long NowTicks() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole seconds since 1601 are scaled to ticks, then the nanoseconds are added at 100 ns per
    // tick.
    return (static_cast<unsigned long long>(ts.tv_sec) + kEpochDays * 86400ull) * kTicksPerSecond +
           static_cast<unsigned long long>(ts.tv_nsec) / 100;
}

// Trims the most significant bytes (the end of a little-endian integer) that only extend the
// sign.
size_t SignificantLength(const CRYPT_INTEGER_BLOB& b) {
    size_t n = b.cbData;
    if (n == 0 || b.pbData == nullptr)
        return 0;
    // The top byte's sign bit picks the fill, 0x00 or 0xFF, that redundant high bytes repeat.
    BYTE fill = (b.pbData[n - 1] & 0x80) ? 0xFF : 0x00;
    // A byte is dropped only if the byte below it carries the same sign bit. {0x01,0x00,0x00}
    // shrinks to length 1, but {0x80,0x00} stays at 2 because 0x80 alone would read as negative.
    while (n > 1 && b.pbData[n - 1] == fill && ((b.pbData[n - 2] & 0x80) == (fill & 0x80)))
        --n;
    // Zero in any width, e.g. {0x00,0x00}, reports length 0, so every encoding of zero compares
    // equal.
    if (n == 1 && b.pbData[0] == 0)
        return 0;
    return n;
}

}  // namespace

DWORD CertNameToStrW(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz) {
    std::wstring text;
    // A null blob, or a non-zero size with no bytes, is refused. An empty blob (cbData 0) is
    // simply the empty string, with no error set.
    if (pName == nullptr || (pName->cbData != 0 && pName->pbData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (pName->cbData != 0 && !NameToString(pName->pbData, pName->cbData, dwStrType, text)) {
        SetLastError(CRYPT_E_ASN1_CORRUPT);
        // After a parse failure the caller still gets a terminated empty string, and the return
        // value is 1.
        text.clear();
    }
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    // With no buffer, the required size is returned, terminator included.
    if (psz == nullptr || csz == 0)
        return needed;
    // Output is truncated to fit and always terminated. For "CN=A" (needed 5) and csz 3, "CN" is
    // written and 3 is returned.
    DWORD copy = needed <= csz ? needed - 1 : csz - 1;
    if (copy != 0)
        std::memcpy(psz, text.data(), copy * sizeof(wchar_t));
    psz[copy] = 0;
    return copy + 1;
}

LONG CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo) {
    if (pCertInfo == nullptr)
        return 0;
    // A null time means the current time. Both bounds are inclusive: a time equal to NotAfter
    // still counts as valid (0).
    unsigned long long now = pTimeToVerify != nullptr ? Ticks(*pTimeToVerify) : NowTicks();
    if (now < Ticks(pCertInfo->NotBefore))
        return -1;
    if (now > Ticks(pCertInfo->NotAfter))
        return 1;
    return 0;
}

BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2) {
    if (pInt1 == nullptr || pInt2 == nullptr)
        return FALSE;
    // The integers are little-endian, so after trimming sign bytes only the low a bytes are
    // compared. {0x05} equals {0x05,0x00}.
    size_t a = SignificantLength(*pInt1), b = SignificantLength(*pInt2);
    if (a != b)
        return FALSE;
    return a == 0 || std::memcmp(pInt1->pbData, pInt2->pbData, a) == 0;
}

BOOL CertCompareCertificateName(DWORD, PCERT_NAME_BLOB pName1, PCERT_NAME_BLOB pName2) {
    if (pName1 == nullptr || pName2 == nullptr)
        return FALSE;
    // The encodings are compared byte for byte. The same name encoded with other string types
    // compares unequal.
    return pName1->cbData == pName2->cbData &&
           (pName1->cbData == 0 ||
            std::memcmp(pName1->pbData, pName2->pbData, pName1->cbData) == 0);
}

PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION rgExtensions[]) {
    if (pszObjId == nullptr || rgExtensions == nullptr)
        return nullptr;
    // The first extension with a matching OID is returned. Null arguments return null without
    // setting the last error.
    for (DWORD i = 0; i < cExtensions; ++i)
        if (rgExtensions[i].pszObjId != nullptr &&
            std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
            return &rgExtensions[i];
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT pCertContext, DWORD dwFlags, PCERT_ENHKEY_USAGE pUsage,
                             DWORD* pcbUsage) {
    if (pCertContext == nullptr || pCertContext->pCertInfo == nullptr || pcbUsage == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> oids;
    bool present = false;
    // With the property-only flag set, the extension is never read, and the result is an empty
    // usage list.
    if ((dwFlags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG) == 0) {
        const CERT_INFO& info = *pCertContext->pCertInfo;
        PCERT_EXTENSION ext = CertFindExtension("2.5.29.37", info.cExtension, info.rgExtension);
        if (ext != nullptr) {
            size_t pos = 0;
            Element seq;
            // The extension value must be exactly one SEQUENCE of OIDs. Any other element, or a
            // bad OID, fails the whole call.
            if (!der::Read(ext->Value.pbData, ext->Value.cbData, pos, seq) || seq.tag != 0x30 ||
                pos != ext->Value.cbData) {
                SetLastError(CRYPT_E_ASN1_CORRUPT);
                return FALSE;
            }
            pos = 0;
            while (pos < seq.length) {
                Element oid;
                std::string dotted;
                if (!der::Read(seq.content, seq.length, pos, oid) || oid.tag != 0x06 ||
                    !der::OidText(oid.content, oid.length, dotted)) {
                    SetLastError(CRYPT_E_ASN1_CORRUPT);
                    return FALSE;
                }
                oids.push_back(dotted);
            }
            present = true;
        }
    }
    // The buffer holds the CTL_USAGE header, then one pointer per OID, then the OID strings with
    // their terminators. Two OIDs of 17 and 5 characters need the header plus two pointers plus 24
    // bytes.
    size_t size = sizeof(CTL_USAGE) + oids.size() * sizeof(LPSTR);
    for (const std::string& o : oids)
        size += o.size() + 1;
    if (pUsage == nullptr) {
        *pcbUsage = static_cast<DWORD>(size);
        return TRUE;
    }
    // A short buffer still learns the required size through pcbUsage, with ERROR_MORE_DATA as the
    // last error.
    if (*pcbUsage < size) {
        *pcbUsage = static_cast<DWORD>(size);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    auto* base = reinterpret_cast<BYTE*>(pUsage);
    auto** array = reinterpret_cast<LPSTR*>(base + sizeof(CTL_USAGE));
    char* text = reinterpret_cast<char*>(array + oids.size());
    pUsage->cUsageIdentifier = static_cast<DWORD>(oids.size());
    // The pointers point into the caller's own buffer, so the result stays valid as long as that
    // buffer does.
    pUsage->rgpszUsageIdentifier = oids.empty() ? nullptr : array;
    for (size_t i = 0; i < oids.size(); ++i) {
        std::memcpy(text, oids[i].c_str(), oids[i].size() + 1);
        array[i] = text;
        text += oids[i].size() + 1;
    }
    *pcbUsage = static_cast<DWORD>(size);
    if (!present)
        SetLastError(CRYPT_E_NOT_FOUND);  // good for every use
    else
        SetLastError(ERROR_SUCCESS);
    return TRUE;
}

ALG_ID CertOIDToAlgId(LPCSTR pszObjId) {
    struct Row {
        const char* oid;
        ALG_ID id;
    };
    // Several OIDs map to one ALG_ID. Both 1.2.840.113549.1.1.11 and 2.16.840.1.101.3.4.2.1 give
    // CALG_SHA_256.
    static constexpr Row kRows[] = {
        {"1.2.643.2.2.9", CALG_GR3411},
        {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256},
        {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512},
        {"1.2.643.2.2.3", CALG_GR3411},
        {"1.2.643.2.2.4", CALG_GR3411},
        {"1.2.643.7.1.1.3.2", CALG_GR3411_2012_256},
        {"1.2.643.7.1.1.3.3", CALG_GR3411_2012_512},
        {"1.2.643.2.2.19", CALG_GR3410EL},
        {"1.2.643.7.1.1.1.1", CALG_GR3410_12_256},
        {"1.2.643.7.1.1.1.2", CALG_GR3410_12_512},
        {"1.2.840.113549.2.5", CALG_MD5},
        {"1.3.14.3.2.26", CALG_SHA1},
        {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
        {"2.16.840.1.101.3.4.2.2", CALG_SHA_384},
        {"2.16.840.1.101.3.4.2.3", CALG_SHA_512},
        {"1.2.840.113549.1.1.4", CALG_MD5},
        {"1.2.840.113549.1.1.5", CALG_SHA1},
        {"1.2.840.113549.1.1.11", CALG_SHA_256},
        {"1.2.840.113549.1.1.12", CALG_SHA_384},
        {"1.2.840.113549.1.1.13", CALG_SHA_512},
        {"1.2.840.113549.1.1.1", CALG_RSA_KEYX},
    };
    if (pszObjId == nullptr)
        return 0;
    for (const Row& r : kRows)
        if (std::strcmp(r.oid, pszObjId) == 0)
            return r.id;
    // An unknown or null OID gives 0.
    return 0;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, LPFILETIME lpLocalFileTime) {
    if (lpFileTime == nullptr || lpLocalFileTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The zone's offset now (daylight saving included), as Windows applies it to any time.
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is in seconds east of UTC. At UTC+3 it is 10800, which becomes 108,000,000,000
    // ticks added to every input time.
    long long offset =
        static_cast<long long>(local.tm_gmtoff) * static_cast<long long>(kTicksPerSecond);
    unsigned long long t = Ticks(*lpFileTime);
    // The shift is refused if it would take the time below zero or past the 64-bit range.
    if ((offset < 0 && t < static_cast<unsigned long long>(-offset)) ||
        (offset > 0 && t > ~0ull - static_cast<unsigned long long>(offset))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpLocalFileTime = FromTicks(t + static_cast<unsigned long long>(offset));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    if (lpFileTime == nullptr || lpSystemTime == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    unsigned long long t = Ticks(*lpFileTime);
    // Times with the top bit set are refused.
    if (t > 0x7FFFFFFFFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    unsigned long long secs = t / kTicksPerSecond;
    long long days = static_cast<long long>(secs / 86400);
    unsigned long long rest = secs % 86400;
    // Civil date from days since 1970 (proleptic Gregorian).
    long long z = days - kEpochDays + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year. For t 0: z 584694, era 4, doe 306,
    // doy 306, mp 10, d 1, m 1, so y goes from 1600 to 1601, giving 1601-01-01.
    y += m <= 2;
    lpSystemTime->wYear = static_cast<WORD>(y);
    lpSystemTime->wMonth = static_cast<WORD>(m);
    lpSystemTime->wDay = static_cast<WORD>(d);
    // days counts from 1601-01-01, so day 0 gives 1. SYSTEMTIME counts Sunday as 0, which makes 1
    // Monday.
    lpSystemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    lpSystemTime->wHour = static_cast<WORD>(rest / 3600);
    lpSystemTime->wMinute = static_cast<WORD>(rest / 60 % 60);
    lpSystemTime->wSecond = static_cast<WORD>(rest % 60);
    lpSystemTime->wMilliseconds = static_cast<WORD>(t / 10000 % 1000);
    return TRUE;
}
