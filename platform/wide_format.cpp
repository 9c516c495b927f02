// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wide_format.h"

#include <locale.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

#include "platform/codepage.h"

namespace {

// va_list is an array type on some targets; wrapping it lets helpers share one cursor.
struct Args {
    va_list ap;
};

// Counts every unit the text would need, even past the buffer, so Count() gives the full length
// whatever the room; with a null buffer it only counts.
template <typename CharT>
class Output {
public:
    Output(CharT* buffer, std::size_t room) : m_buffer(buffer), m_room(room) {}

    void Put(CharT ch) {
        // Writes only while one slot is still free for the terminator: with room 4, indexes 0 to 2
        // are filled.
        if (m_buffer != nullptr && m_count + 1 < m_room)
            m_buffer[m_count] = ch;
        ++m_count;
    }
    void Put(const CharT* text, std::size_t n) {
        if (m_buffer != nullptr && m_count + 1 < m_room) {
            // Copies what fits, yet advances the count by all n units.
            std::size_t fit = m_room - 1 - m_count;
            std::size_t take = n < fit ? n : fit;
            for (std::size_t i = 0; i < take; ++i)
                m_buffer[m_count + i] = text[i];
        }
        m_count += n;
    }
    void Repeat(CharT ch, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            Put(ch);
    }
    void Terminate() {
        // The terminator goes after the text, or into the last slot when the text was cut: room 4
        // and count 10 put it at index 3. Room 0 writes nothing.
        if (m_buffer != nullptr && m_room > 0)
            m_buffer[m_count < m_room ? m_count : m_room - 1] = 0;
    }
    // Used on failure, so that Terminate leaves an empty string.
    void Reset() { m_count = 0; }
    std::size_t Count() const { return m_count; }

private:
    CharT* m_buffer;
    std::size_t m_room;
    std::size_t m_count = 0;
};

// kLong32 comes from "l" and "I32", kLong64 from "ll" and "I64", kPointer from z, t, j and a bare
// "I", and kWide from "w".
enum class Size { kDefault, kChar, kShort, kLong32, kLong64, kPointer, kLongDouble, kWide };

struct Spec {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    // -1 means the field was not given.
    int width = -1;
    int precision = -1;
    Size size = Size::kDefault;
    char conv = 0;
};

// Formats one number with the C library in the "C" locale.
std::string FormatNumber(const Spec& spec, const char* length, int conv, ...) {
    // Rebuilds a single printf conversion from the spec and the length modifier, so the zero flag,
    // width 8 and 'x' with "ll" give "%08llx". The value must be passed with the type that
    // modifier expects.
    std::string fmt = "%";
    if (spec.left)
        fmt += '-';
    if (spec.plus)
        fmt += '+';
    if (spec.space)
        fmt += ' ';
    if (spec.alt)
        fmt += '#';
    if (spec.zero)
        fmt += '0';
    if (spec.width >= 0)
        fmt += std::to_string(spec.width);
    if (spec.precision >= 0)
        fmt += '.' + std::to_string(spec.precision);
    fmt += length;
    fmt += static_cast<char>(conv);

    // Made once and kept for the process. uselocale affects only the calling thread, and the
    // previous locale is put back; if newlocale failed, the current locale is used.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    locale_t previous = cLocale != nullptr ? uselocale(cLocale) : nullptr;
    va_list ap;
    va_start(ap, conv);
    va_list measure;
    va_copy(measure, ap);
    char small[128];
    // The copy is used to measure while filling a small buffer; only longer output takes a second
    // pass over the original list. A negative result leaves the string empty.
    int n = std::vsnprintf(small, sizeof small, fmt.c_str(), measure);
    va_end(measure);
    std::string out;
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else if (n > 0) {
        // One extra unit for the terminator vsnprintf writes, trimmed off afterwards.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt.c_str(), ap);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(ap);
    if (previous != nullptr)
        uselocale(previous);
    return out;
}

// Pads with spaces to the width counted in output units, to the right when the '-' flag is set;
// the zero flag plays no part here, because numbers arrive already padded from FormatNumber.
template <typename CharT>
void PutPadded(Output<CharT>& out, const Spec& spec, const CharT* text, std::size_t n) {
    std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    std::size_t pad = width > n ? width - n : 0;
    if (!spec.left)
        out.Repeat(static_cast<CharT>(' '), pad);
    out.Put(text, n);
    if (spec.left)
        out.Repeat(static_cast<CharT>(' '), pad);
}

template <typename CharT>
void PutAscii(Output<CharT>& out, const std::string& text) {
    // Each byte becomes one unit unchanged, which works because FormatNumber writes in the "C"
    // locale.
    for (char c : text)
        out.Put(static_cast<CharT>(static_cast<unsigned char>(c)));
}

// Stops at the terminator or after precision units, so "hello" with precision 3 gives 3, and text
// without a terminator can be read up to the precision.
std::size_t BoundedLength(const char* text, int precision) {
    std::size_t n = 0;
    while ((precision < 0 || n < static_cast<std::size_t>(precision)) && text[n] != '\0')
        ++n;
    return n;
}
std::size_t BoundedLength(const wchar_t* text, int precision) {
    std::size_t n = 0;
    while ((precision < 0 || n < static_cast<std::size_t>(precision)) && text[n] != 0)
        ++n;
    return n;
}

// 8-bit text in the ANSI code page -> UTF-16 units (one per byte).
std::wstring Widen(const char* text, std::size_t n) {
    // A failed conversion gives an empty string.
    std::wstring out;
    if (n == 0)
        return out;
    out.resize(n);
    int got =
        MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), out.data(), static_cast<int>(n));
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

// UTF-16 units -> the ANSI code page, with its best fit and default character.
std::string Narrow(const wchar_t* text, std::size_t n) {
    std::string out;
    if (n == 0)
        return out;
    // Measures first, then converts; failure gives an empty string.
    int need =
        WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (need <= 0)
        return out;
    out.resize(static_cast<std::size_t>(need));
    int got = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(n), out.data(), need, nullptr,
                                  nullptr);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

template <typename CharT>
void PutNarrowText(Output<CharT>& out, const Spec& spec, const char* text) {
    // A null pointer prints "(null)", and the precision cuts that too.
    static constexpr char kNull[] = "(null)";
    if (text == nullptr)
        text = kNull;
    // The precision counts source bytes before widening, while the width counts the widened units.
    std::size_t n = BoundedLength(text, spec.precision);
    if constexpr (std::is_same_v<CharT, char>) {
        PutPadded(out, spec, text, n);
    } else {
        std::wstring wide = Widen(text, n);
        PutPadded(out, spec, wide.data(), wide.size());
    }
}

template <typename CharT>
void PutWideText(Output<CharT>& out, const Spec& spec, const wchar_t* text) {
    static constexpr wchar_t kNull[] = L"(null)";
    if (text == nullptr)
        text = kNull;
    // The precision counts UTF-16 units before narrowing, while the width counts the resulting
    // bytes.
    std::size_t n = BoundedLength(text, spec.precision);
    if constexpr (std::is_same_v<CharT, wchar_t>) {
        PutPadded(out, spec, text, n);
    } else {
        std::string narrow = Narrow(text, n);
        PutPadded(out, spec, narrow.data(), narrow.size());
    }
}

template <typename CharT>
bool PutInteger(Output<CharT>& out, const Spec& spec, Args& args) {
    // Only d and i are signed; u, o, x and X read unsigned.
    const bool isSigned = spec.conv == 'd' || spec.conv == 'i';
    long long s = 0;
    unsigned long long u = 0;
    switch (spec.size) {
        case Size::kLong64:
        case Size::kPointer:
            if (isSigned)
                s = va_arg(args.ap, long long);
            else
                u = va_arg(args.ap, unsigned long long);
            break;
        // hh and h read the promoted int, then cut it as C does: %hhd given 300 prints 44.
        case Size::kChar:
            if (isSigned)
                s = static_cast<signed char>(va_arg(args.ap, int));
            else
                u = static_cast<unsigned char>(va_arg(args.ap, unsigned int));
            break;
        case Size::kShort:
            if (isSigned)
                s = static_cast<short>(va_arg(args.ap, int));
            else
                u = static_cast<unsigned short>(va_arg(args.ap, unsigned int));
            break;
        default:  // int, and "l" which is 32 bits like LONG and DWORD
            if (isSigned)
                s = va_arg(args.ap, int);
            else
                u = va_arg(args.ap, unsigned int);
            break;
    }
    // Every size is widened and formatted through one "ll" conversion, which keeps the sign or
    // zero extension of the value read.
    std::string text =
        isSigned ? FormatNumber(spec, "ll", spec.conv, s) : FormatNumber(spec, "ll", spec.conv, u);
    PutAscii(out, text);
    return true;
}

template <typename CharT>
bool PutFloat(Output<CharT>& out, const Spec& spec, Args& args) {
    std::string text;
    // Only "L" reads a long double; every other size reads a double, which is also what a float is
    // promoted to.
    if (spec.size == Size::kLongDouble)
        text = FormatNumber(spec, "L", spec.conv, va_arg(args.ap, long double));
    else
        text = FormatNumber(spec, "", spec.conv, va_arg(args.ap, double));
    PutAscii(out, text);
    return true;
}

template <typename CharT>
const CharT* ParseSpec(const CharT* p, Spec& spec, Args& args) {
    // Flags may come in any order and may repeat.
    for (;; ++p) {
        if (*p == '-')
            spec.left = true;
        else if (*p == '+')
            spec.plus = true;
        else if (*p == ' ')
            spec.space = true;
        else if (*p == '#')
            spec.alt = true;
        else if (*p == '0')
            spec.zero = true;
        else
            break;
    }
    // A negative '*' width means left-justified with its size; INT_MIN is clamped to INT_MAX
    // because negating it would overflow.
    if (*p == '*') {
        int w = va_arg(args.ap, int);
        if (w < 0) {
            spec.left = true;
            w = w == INT_MIN ? INT_MAX : -w;
        }
        spec.width = w;
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        long long w = 0;
        while (*p >= '0' && *p <= '9') {
            w = w * 10 + (*p - '0');
            if (w > INT_MAX)
                return nullptr;
            ++p;
        }
        spec.width = static_cast<int>(w);
    }
    // A '.' with no digits means precision 0, so "%.s" prints nothing; a negative '*' precision
    // counts as none given.
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            int pr = va_arg(args.ap, int);
            spec.precision = pr < 0 ? -1 : pr;
            ++p;
        } else {
            long long pr = 0;
            while (*p >= '0' && *p <= '9') {
                pr = pr * 10 + (*p - '0');
                if (pr > INT_MAX)
                    return nullptr;
                ++p;
            }
            spec.precision = static_cast<int>(pr);
        }
    }
    switch (*p) {
        case 'h':
            ++p;
            spec.size = Size::kShort;
            if (*p == 'h') {
                spec.size = Size::kChar;
                ++p;
            }
            break;
        case 'l':
            ++p;
            spec.size = Size::kLong32;
            if (*p == 'l') {
                spec.size = Size::kLong64;
                ++p;
            }
            break;
        case 'L':
            ++p;
            spec.size = Size::kLongDouble;
            break;
        case 'w':
            ++p;
            spec.size = Size::kWide;
            break;
        case 'z':
        case 't':
        case 'j':
            ++p;
            spec.size = Size::kPointer;
            break;
        case 'I':
            ++p;
            if (p[0] == '6' && p[1] == '4') {
                spec.size = Size::kLong64;
                p += 2;
            } else if (p[0] == '3' && p[1] == '2') {
                spec.size = Size::kLong32;
                p += 2;
            } else {
                spec.size = Size::kPointer;
            }
            break;
        default:
            break;
    }
    // The format must not end here and the conversion must be ASCII; an unknown ASCII letter is
    // refused later, in PutConversion.
    if (*p == 0 || static_cast<unsigned>(*p) > 0x7F)
        return nullptr;
    spec.conv = static_cast<char>(*p);
    return p + 1;
}

template <typename CharT>
bool PutConversion(Output<CharT>& out, Spec& spec, Args& args) {
    constexpr bool kWideFormat = std::is_same_v<CharT, wchar_t>;
    switch (spec.conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            // "L" on an integer is read as 64 bits; "w" on an integer fails the call.
            if (spec.size == Size::kLongDouble)
                spec.size = Size::kLong64;
            if (spec.size == Size::kWide)
                return false;
            return PutInteger(out, spec, args);
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return PutFloat(out, spec, args);
        case 'p': {
            void* ptr = va_arg(args.ap, void*);
            // Printed as uppercase hex, zero-padded to two digits per pointer byte, with no
            // prefix; only the caller's width and '-' flag then apply, as spaces.
            Spec hex;
            hex.zero = true;
            hex.width = static_cast<int>(sizeof(void*) * 2);
            std::string text = FormatNumber(
                hex, "ll", 'X',
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(ptr)));
            std::basic_string<CharT> units(text.begin(), text.end());
            PutPadded(out, spec, units.data(), units.size());
            return true;
        }
        case 'c':
        case 'C': {
            // Lowercase takes the format's own character type and uppercase the other one; "h"
            // forces narrow, and "l" or "w" force wide.
            bool wideArg = spec.conv == 'C' ? !kWideFormat : kWideFormat;
            if (spec.size == Size::kShort)
                wideArg = false;
            else if (spec.size == Size::kLong32 || spec.size == Size::kWide)
                wideArg = true;
            int value = va_arg(args.ap, int);
            if (wideArg) {
                // The argument arrives promoted to int; a wide character keeps its low 16 bits as
                // one UTF-16 unit, which narrow output then converts through the ANSI code page.
                wchar_t unit = static_cast<wchar_t>(value & 0xFFFF);
                if constexpr (kWideFormat) {
                    PutPadded(out, spec, &unit, 1);
                } else {
                    std::string narrow = Narrow(&unit, 1);
                    PutPadded(out, spec, narrow.data(), narrow.size());
                }
            } else {
                char ch = static_cast<char>(value);
                if constexpr (kWideFormat) {
                    std::wstring wide = Widen(&ch, 1);
                    PutPadded(out, spec, wide.data(), wide.size());
                } else {
                    PutPadded(out, spec, &ch, 1);
                }
            }
            return true;
        }
        case 's':
        case 'S': {
            // Same choice of argument type as for %c and %C.
            bool wideArg = spec.conv == 'S' ? !kWideFormat : kWideFormat;
            if (spec.size == Size::kShort)
                wideArg = false;
            else if (spec.size == Size::kLong32 || spec.size == Size::kWide)
                wideArg = true;
            if (wideArg)
                PutWideText(out, spec, va_arg(args.ap, const wchar_t*));
            else
                PutNarrowText(out, spec, va_arg(args.ap, const char*));
            return true;
        }
        default:  // "%n" among them: never written through
            return false;
    }
}

template <typename CharT>
int FormatInto(CharT* buffer, std::size_t room, const CharT* format, va_list ap) {
    Output<CharT> out(buffer, room);
    bool ok = format != nullptr;
    Args args;
    // Works on a copy, so the caller's list does not move.
    va_copy(args.ap, ap);
    for (const CharT* p = format; ok && *p != 0;) {
        if (*p != '%') {
            const CharT* run = p;
            while (*p != 0 && *p != '%')
                ++p;
            out.Put(run, static_cast<std::size_t>(p - run));
            continue;
        }
        ++p;
        // Only a bare "%%" is taken here; with flags between the two, '%' reaches PutConversion
        // and fails the call.
        if (*p == '%') {
            out.Put(static_cast<CharT>('%'));
            ++p;
            continue;
        }
        Spec spec;
        p = ParseSpec(p, spec, args);
        // Any failure ends the loop.
        if (p == nullptr || !PutConversion(out, spec, args))
            ok = false;
    }
    va_end(args.ap);
    // Failure, or a length beyond INT_MAX, returns -1 and leaves an empty string when there is
    // room. Otherwise the full length without the terminator is returned, even when the text was
    // cut: room 4 and "hello" leave "hel" and return 5.
    if (!ok || out.Count() > static_cast<std::size_t>(INT_MAX)) {
        out.Reset();
        out.Terminate();
        return -1;
    }
    out.Terminate();
    return static_cast<int>(out.Count());
}

}  // namespace

int _vscprintf(const char* format, va_list args) {
    // Counts only: a null buffer with no room.
    return FormatInto<char>(nullptr, 0, format, args);
}

int _vscwprintf(const wchar_t* format, va_list args) {
    return FormatInto<wchar_t>(nullptr, 0, format, args);
}

int _scprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = _vscprintf(format, ap);
    va_end(ap);
    return n;
}

int _scwprintf(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = _vscwprintf(format, ap);
    va_end(ap);
    return n;
}

// count is the room in units, the terminator included.
int _vsnprintf(char* buffer, std::size_t count, const char* format, va_list args) {
    return FormatInto<char>(buffer, count, format, args);
}

int _vsnwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) {
    return FormatInto<wchar_t>(buffer, count, format, args);
}

int _snprintf(char* buffer, std::size_t count, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = _vsnprintf(buffer, count, format, ap);
    va_end(ap);
    return n;
}

int _snwprintf(wchar_t* buffer, std::size_t count, const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = _vsnwprintf(buffer, count, format, ap);
    va_end(ap);
    return n;
}
