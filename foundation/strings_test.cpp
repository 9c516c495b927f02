// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// W copies exactly GetLength units instead of reading up to a NUL, so a length that UpdateLength
// left stale or an embedded NUL shows up in the comparison.
std::wstring W(const CStringW& s) {
    return std::wstring(s.GetString(), static_cast<std::size_t>(s.GetLength()));
}
// The same as W, for the 8-bit class.
std::string A(const CStringA& s) {
    return std::string(s.GetString(), static_cast<std::size_t>(s.GetLength()));
}

// Default construction, an empty text with count -1, a count of 0, Clear, AllocBuffer(0) and
// Assign with count 0 must all give the one static buffer of their class. The braces destroy b, c
// and d before shared is read again, and its NUL must still be there.
TEST(CStringTest, EmptyStringsShareOneBufferAndFreeNothing) {
    CStringW a;
    const wchar_t* shared = a.GetString();
    {
        CStringW b;
        CStringW c(L"", -1);
        CStringW d(L"xyz", 0);
        EXPECT_EQ(b.GetString(), shared);
        EXPECT_EQ(c.GetString(), shared);
        EXPECT_EQ(d.GetString(), shared);
    }
    CStringW e(L"abc");
    e.Clear();
    EXPECT_EQ(e.GetString(), shared);
    EXPECT_EQ(e.AllocBuffer(0), shared);
    EXPECT_EQ(shared[0], L'\0');

    // The 8-bit class has its own shared empty buffer. UpdateLength(-1) on it finds the NUL at
    // index 0 and answers 0.
    CStringA x;
    CStringA y("abc");
    y.Assign("q", 0);
    EXPECT_EQ(x.GetString(), y.GetString());
    EXPECT_EQ(x.UpdateLength(-1), 0);
    EXPECT_EQ(x.GetString()[0], '\0');
}

// Copy construction and copy assignment each make a buffer of their own, so a write through b's
// GetBuffer leaves a as "text".
TEST(CStringTest, CopiesNeverShareABuffer) {
    CStringW a(L"text");
    CStringW b(a);
    CStringW c;
    c = a;
    EXPECT_NE(a.GetString(), b.GetString());
    EXPECT_NE(a.GetString(), c.GetString());
    b.GetBuffer()[0] = L'n';
    EXPECT_EQ(W(a), L"text");
    EXPECT_EQ(W(b), L"next");

    CStringA s("abc");
    CStringA t(s);
    EXPECT_NE(s.GetString(), t.GetString());
    // Self-assignment through a reference makes the source and the target the same object, and the
    // text must survive it.
    CStringA& alias = s;
    s = alias;  // self-assignment keeps the text
    EXPECT_EQ(A(s), "abc");
}

// Each case runs on both classes with one expected text, narrowed unit by unit (all ASCII). A
// start past the end gives empty. A count past the end is clamped: (1,10) gives "bc". A start of
// -2 is taken as 0 without shortening the count: (-2,2) gives "ab". A negative count gives empty.
TEST(CStringTest, SubstringCountsAndClamps) {
    struct Case {
        int start, count;
        const wchar_t* expected;
    } cases[] = {
        {5, 1, L""}, {1, 10, L"bc"}, {-2, 2, L"ab"}, {0, -1, L""},
        {3, 1, L""}, {0, 3, L"abc"}, {2, 1, L"c"},
    };
    CStringW abc(L"abc");
    for (const Case& c : cases) {
        EXPECT_EQ(W(abc.Substring(c.start, c.count)), c.expected) << c.start << "," << c.count;
        std::wstring w = c.expected;
        EXPECT_EQ(A(CStringA("abc").Substring(c.start, c.count)), std::string(w.begin(), w.end()));
    }
    // MidToEnd and Left clamp the same way: MidToEnd(3) on a three-character text is empty, and
    // Left(7) is the whole text.
    EXPECT_EQ(W(abc.MidToEnd(1)), L"bc");
    EXPECT_EQ(W(abc.Left(2)), L"ab");
    EXPECT_EQ(A(CStringA("abc").MidToEnd(3)), "");
    EXPECT_EQ(A(CStringA("abc").Left(7)), "abc");
}

// AllocBuffer(5) sets the length to 5 and puts the terminator at index 5 before anything is
// written. UpdateLength(-1) then shortens the text to the first NUL the caller wrote, index 2.
TEST(CStringTest, UpdateLengthAfterDirectWrites) {
    CStringA a;
    char* buffer = a.AllocBuffer(5);
    EXPECT_EQ(a.GetLength(), 5);
    EXPECT_EQ(buffer[5], '\0');
    buffer[0] = 'h';
    buffer[1] = 'i';
    buffer[2] = '\0';
    EXPECT_EQ(a.UpdateLength(-1), 2);
    EXPECT_EQ(A(a), "hi");
    // UpdateLength only ever shortens: 9 > 2 keeps 2, while 1 cuts to "h" and writes a new
    // terminator at index 1.
    EXPECT_EQ(a.UpdateLength(9), 2);  // a larger n changes nothing
    EXPECT_EQ(a.UpdateLength(1), 1);
    EXPECT_EQ(A(a), "h");
    EXPECT_EQ(a.GetString()[1], '\0');

    // All four units are written with no NUL among them, so the search reaches the terminator that
    // AllocBuffer placed at index 4. UpdateLength(0) then empties the text and leaves a readable
    // NUL.
    CStringW w;
    wchar_t* units = w.AllocBuffer(4);
    units[0] = L'x';
    units[1] = L'y';
    units[2] = L'z';
    units[3] = L'w';
    EXPECT_EQ(w.UpdateLength(-1), 4);  // no NUL inside: the length stays
    EXPECT_EQ(w.UpdateLength(0), 0);
    EXPECT_EQ(w.GetString()[0], L'\0');
}

// Append with count 0 keeps both the text and the buffer pointer.
TEST(CStringTest, AssignAppendAndTrim) {
    CStringW w(L"abc");
    const wchar_t* before = w.GetString();
    w.Append(L"zzz", 0);
    EXPECT_EQ(w.GetString(), before);  // count 0 leaves text and buffer alone
    w.Append(L"de", -1);
    EXPECT_EQ(W(w), L"abcde");
    // The source units lie in the buffer that Append replaces. The expected "abcdeab" needs them
    // to be read while that buffer is still valid.
    w.Append(w.GetString(), 2);  // appending a piece of itself
    EXPECT_EQ(W(w), L"abcdeab");
    w.AssignText(L"q", -1);
    EXPECT_EQ(W(w), L"q");
    // A null wide pointer assigns the empty string.
    w = static_cast<const wchar_t*>(nullptr);
    EXPECT_TRUE(w.IsEmpty());

    // Assign(nullptr, 3) makes three unset characters of length 3, and they are filled through
    // GetBuffer before any read. The text is then built with a counted Append, AppendChar and
    // Append with -1.
    CStringA a;
    a.Assign(nullptr, 3);  // buffer left for the caller to write
    EXPECT_EQ(a.GetLength(), 3);
    a.GetBuffer()[0] = 'x';
    a.GetBuffer()[1] = 'y';
    a.GetBuffer()[2] = 'z';
    a.Append("12", 2);
    a.AppendChar('_');
    a.Append("3", -1);
    EXPECT_EQ(A(a), "xyz12_3");
    // The answer is the index of the last '_': 5 in "xyz12_3", or -1 when there is none.
    EXPECT_EQ(a.FindLastUnderscore(), 5);
    a.AssignNewline();
    EXPECT_EQ(A(a), "\n");
    EXPECT_EQ(CStringA("abc").FindLastUnderscore(), -1);

    // Trim drops space, tab, CR and LF at both ends, and an all-blank text becomes empty. A
    // leading byte above 0x7F is kept. Each result must still have its NUL right after the new
    // length.
    struct TrimCase {
        const char* in;
        const char* out;
    } trims[] = {
        {"  a b \t\r\n", "a b"}, {"\t\n ", ""}, {"x", "x"}, {"", ""}, {"\xA0x", "\xA0x"},
    };
    for (const TrimCase& c : trims) {
        CStringA t(c.in);
        t.Trim();
        EXPECT_EQ(A(t), c.out) << c.in;
        EXPECT_EQ(t.GetString()[t.GetLength()], '\0');
    }
}

// The converting constructor and the assignment go through the ANSI code page that the test name
// gives, one byte per character. A count of 2 on the wide input converts only two characters.
TEST(CStringTest, AnsiConversionsUseWindows1251) {
    const wchar_t privet[] = {0x041F, 0x0440, 0x0438, 0x0432, 0x0435, 0x0442, 0};
    CStringA a(privet);
    EXPECT_EQ(A(a), "\xCF\xF0\xE8\xE2\xE5\xF2");
    CStringW back(a.GetString());
    EXPECT_EQ(W(back), privet);
    CStringA cut(privet, 2);
    EXPECT_EQ(A(cut), "\xCF\xF0");

    // No default character is asked for, yet the code page's own '?' stands in.
    const wchar_t chinese[] = {L'a', 0x4E2D, 0};
    EXPECT_EQ(A(CStringA(chinese)), "a?");
    CStringA assigned;
    assigned = privet;
    EXPECT_EQ(A(assigned), A(a));

    // Narrow to wide: two bytes become two UTF-16 units. An empty narrow text gives the empty
    // string, and AssignAnsiText with count 2 converts only "ab".
    CStringW w;
    w = "\xC0\xE1";
    EXPECT_EQ(W(w), (std::wstring{0x0410, 0x0431}));
    w = "";
    EXPECT_TRUE(w.IsEmpty());
    w.AssignAnsiText("abc", 2);
    EXPECT_EQ(W(w), L"ab");
}

// Format answers the new length. "key=42 [" has 8 units, plus one converted unit from %hs, 2 for
// "] " and 1 from %ls, giving 12.
TEST(CStringTest, Formatting) {
    CStringW w;
    const wchar_t ya[] = {0x042F, 0};
    EXPECT_EQ(w.Format(L"%s=%d [%hs] %ls", L"key", 42, "\xC0", ya), 12);
    EXPECT_EQ(W(w), (std::wstring(L"key=42 [") + wchar_t(0x0410) + L"] " + wchar_t(0x042F)));
    // The most negative LONG has no positive counterpart. It is written as -2147483647 - 1 because
    // 2147483648 alone is not an int.
    EXPECT_EQ(W(CStringW::FromLong(0)), L"0");
    EXPECT_EQ(W(CStringW::FromLong(-2147483647 - 1)), L"-2147483648");
    // Two arguments after the format select the formatting constructor. A single integral one
    // would select the (text, count) constructor.
    CStringW made(L"%s-%u", L"x", 7u);
    EXPECT_EQ(W(made), L"x-7");
    EXPECT_EQ(w.Format(L"%n"), 0);  // rejected formats leave the string empty
    EXPECT_TRUE(w.IsEmpty());

    // In an 8-bit format, %S converts a wide text. "ab 7 002.2 " is 11 bytes, and the converted
    // character makes 12. The test expects 2.25 to print as "002.2" under %05.1f.
    CStringA a;
    EXPECT_EQ(a.Format("%s %ld %05.1f %S", "ab", static_cast<LONG>(7), 2.25, ya), 12);
    EXPECT_EQ(A(a), "ab 7 002.2 \xDF");
    // An empty result and an unknown conversion both answer 0.
    EXPECT_EQ(a.Format("%s", ""), 0);
    EXPECT_EQ(a.Format("%y"), 0);
}

// Four units map to four bytes and back, with the NUL kept in place. Code page 65001 is UTF-8,
// where this one unit becomes two bytes.
TEST(CStringTest, StdConversions) {
    const std::wstring text = {L'a', 0x0416, L'\0', L'b'};
    EXPECT_EQ(StdWideToAnsi(text), std::string("a\xC6\0b", 4));  // embedded NUL kept
    EXPECT_EQ(StdAnsiToWide(std::string("a\xC6\0b", 4)), text);
    EXPECT_EQ(StdWideToAnsi(L""), "");
    EXPECT_EQ(StdAnsiToWide(""), L"");
    EXPECT_EQ(StdWideToAnsi(std::wstring{0x0416}, 65001), "\xD0\x96");
    // One unit exists in the code page and becomes a single byte. The other does not and becomes
    // '?'.
    EXPECT_EQ(StdWideToAnsi(std::wstring{0x20AC, 0x3042}), "\x88?");

    // IsDigitString needs at least one character, and every character must be in '0'..'9'. The
    // empty text, a leading space and a byte above 0x7F all fail.
    struct Case {
        const char* text;
        bool digits;
    } cases[] = {{"", false},    {"0", true},   {"007", true},
                 {"12a", false}, {" 1", false}, {"\xB9", false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsDigitString(c.text), c.digits) << c.text;
}

// The dot index is the last '.' of the name: 3 in "a.b.c" and 10 in "/tmp/a.tar.gz". It is 0 for
// ".hidden", and the name's end when there is no dot ("plain" gives 5). In "C:\dir.x\file" the dot
// in the directory is passed over: the name starts at 9, and the dot index 13 is the path's
// length.
TEST(PathTest, SplitFilePath) {
    struct Case {
        const wchar_t* path;
        int result, nameStart, dotIndex;
    } cases[] = {
        {L"C:\\dir.x\\file", 1, 9, 13}, {L"a.b.c", 1, 0, 3}, {L"x<y.txt", 1, 0, 3},
        {L"/tmp/a.tar.gz", 1, 5, 10},   {L"dir/", 1, 4, 4},  {L"a\\b|c.d", 1, 0, 5},
        {L"x\x01y.z", 1, 0, 3},         {L"plain", 1, 0, 5}, {L".hidden", 1, 0, 0},
    };
    for (const Case& c : cases) {
        // Both outputs start at -7, so a case that leaves them unset cannot match by chance.
        int start = -7, dot = -7;
        EXPECT_EQ(SplitFilePath(c.path, -1, &start, &dot), c.result) << c.path;
        EXPECT_EQ(start, c.nameStart) << c.path;
        EXPECT_EQ(dot, c.dotIndex) << c.path;
    }
    // A null path, an empty path and a count of 0 all answer 0.
    int start = -7, dot = -7;
    EXPECT_EQ(SplitFilePath(nullptr, -1, &start, &dot), 0);
    EXPECT_EQ(SplitFilePath(L"", -1, &start, &dot), 0);
    EXPECT_EQ(SplitFilePath(L"abc", 0, &start, &dot), 0);
    EXPECT_EQ(SplitFilePath(L"a/b.c/d", 4, &start, &dot), 1);  // counted: "a/b."
    EXPECT_EQ(start, 2);
    EXPECT_EQ(dot, 3);
}

// An empty path answers 0 and leaves out alone. Otherwise the answer is 1, and out gets the text
// after the dot with its case kept. It is empty when only the directory has a dot ("noext") or
// when the name ends in '.'.
TEST(PathTest, ExtensionNameAndDirectory) {
    CStringW out(L"unchanged");
    EXPECT_EQ(ExtractFileExtension(L"", out), 0);
    EXPECT_EQ(W(out), L"unchanged");
    EXPECT_EQ(ExtractFileExtension(L"setup.MSI", out), 1);
    EXPECT_EQ(W(out), L"MSI");
    EXPECT_EQ(ExtractFileExtension(L"C:\\a.b\\noext", out), 1);
    EXPECT_EQ(W(out), L"");
    EXPECT_EQ(W(GetFileExtension(L"/x/y.tar.gz")), L"gz");
    EXPECT_EQ(W(GetFileExtension(L"trailing.")), L"");

    // The name part is everything after the last separator, extension included.
    EXPECT_EQ(ExtractFileNamePart(L"", -1, out), 0);
    EXPECT_EQ(ExtractFileNamePart(L"C:\\a\\file.txt", -1, out), 1);
    EXPECT_EQ(W(out), L"file.txt");
    EXPECT_EQ(ExtractFileNamePart(L"/a/b", -1, out), 1);
    EXPECT_EQ(W(out), L"b");

    // One trailing separator is dropped first, then the text up to and including the last
    // separator is kept. So "C:\a\b\" gives "C:\a\", "a//" gives "a/", "/" gives "" and "/top"
    // gives "/". GetDirectoryPart must agree with ExtractDirectoryPart on every case.
    struct Case {
        const wchar_t* path;
        const wchar_t* directory;
    } cases[] = {
        {L"C:\\a\\b\\", L"C:\\a\\"},
        {L"C:\\a\\b.txt", L"C:\\a\\"},
        {L"b.txt", L""},
        {L"/usr/lib/x.so", L"/usr/lib/"},
        {L"/", L""},
        {L"/top", L"/"},
        {L"a//", L"a/"},
    };
    for (const Case& c : cases) {
        CStringW dir(L"junk");
        EXPECT_EQ(ExtractDirectoryPart(dir, c.path, -1), 1) << c.path;
        EXPECT_EQ(W(dir), c.directory) << c.path;
        EXPECT_EQ(W(GetDirectoryPart(c.path, -1)), c.directory) << c.path;
    }
    // A null or empty path answers 0 and leaves the output as it was.
    CStringW dir(L"kept");
    EXPECT_EQ(ExtractDirectoryPart(dir, nullptr, -1), 0);
    EXPECT_EQ(ExtractDirectoryPart(dir, L"", -1), 0);
    EXPECT_EQ(W(dir), L"kept");
}

}  // namespace
