// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/tlv_field.h"
#include "testing/der_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <memory>
#include <string>
#include <vector>

namespace {

using Der = kvtest::DerBytes;
using kvtest::Cat;

// An element with a definite length in the shortest form.
constexpr auto& T = kvtest::Tlv;
// Used as the content of the string elements below, so the tests can compare found contents
// against it.
constexpr auto& Text = kvtest::BytesOf;

// The OID content that ExtractCommonName collects: as the OidToString case below shows, these
// bytes read as 2.5.4.3.
const Der kOidCn = {0x55, 0x04, 0x03};
const Der kOidO = {0x55, 0x04, 0x0A};

// One relative distinguished name: a SET (31) holding a SEQUENCE (30) of the OID and a string with
// the given tag; Cat of several makes the content of a Name.
Der Rdn(const Der& oid, BYTE stringTag, const Der& value) {
    return T(0x31, T(0x30, Cat({T(0x06, oid), T(stringTag, value)})));
}

// A certificate shaped like the real thing: tbs, algorithm, signature.
Der Certificate(const Der& subjectContent) {
    // The order of these children fixes the paths below: counting only 30-tagged children, 30[1]
    // is the algorithm, 30[2] the issuer, 30[3] the validity, 30[4] the subject and 30[5] the
    // public key, while "*[2]" counts A0 first and so lands on the 02 serial.
    Der tbs =
        T(0x30, Cat({
                    T(0xA0, T(0x02, {0x02})),
                    T(0x02, {0x01, 0x23}),
                    T(0x30, T(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x03})),
                    T(0x30, Rdn(kOidCn, 0x0C, Text("Issuer CA"))),
                    T(0x30, Cat({T(0x17, Text("200101000000Z")), T(0x17, Text("300101000000Z"))})),
                    T(0x30, subjectContent),
                    T(0x30, Cat({T(0x30, T(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13})),
                                 T(0x03, {0x00, 0x04, 0x02, 0xAB, 0xCD})})),
                }));
    // Find searches below the loaded field, so "30" answers tbs, "30/30" answers tbs's first 30
    // (the algorithm) and "03" answers the signature bit string {00 11 22}.
    return T(0x30, Cat({tbs, T(0x30, T(0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x03})),
                        T(0x03, {0x00, 0x11, 0x22})}));
}

// The expectation requires Load to take exactly the whole encoding, so any trailing byte would
// fail it.
std::unique_ptr<CSCLTLVField> Load(const Der& der) {
    auto field = std::make_unique<CSCLTLVField>();
    EXPECT_EQ(field->Load(der.data(), static_cast<DWORD>(der.size())), der.size());
    return field;
}

// Each unit is cut down to one byte, which is enough for the ASCII paths printed on failure.
std::string Narrow(const wchar_t* text) {
    std::wstring w(text);
    return std::string(w.begin(), w.end());
}

// An empty field has a NULL value, so it compares as an empty Der.
Der ContentOf(const CSCLTLVField& f) {
    return f.GetValue() ? Der(f.GetValue(), f.GetValue() + f.GetLength()) : Der{};
}

// Worked cases: 04 81 01 has one long-form length octet, giving a header of 3; in 30 80 01 00 00
// 05 the last two bytes are not both zero, so the first zero pair ends the content after 01, and 2
// + 1 + 2 gives 5; the unterminated 30 80 01 02 reports 2 + 2 + 2 = 6 for a 4-byte buffer.
TEST(TlvTest, HeaderForms) {
    struct Case {
        Der bytes;
        DWORD occupied, length, header, tag;
    } cases[] = {
        {{0x04, 0x02, 0xAA, 0xBB}, 4, 2, 2, 0x04},
        {{0x04, 0x81, 0x01, 0xAA}, 4, 1, 3, 0x04},
        {{0x04, 0x84, 0, 0, 0, 1, 0xAA, 0xFF}, 7, 1, 6, 0x04},  // trailing byte not taken
        {{0x9F, 0x1F, 0x01, 0x55}, 4, 1, 3, 0x9F1F},            // two-octet tag
        {{0x1F, 0x81, 0x82, 0x03, 0x00}, 5, 0, 5, 0x1F818203},  // tag of five octets
        {{0x30, 0x80, 0x04, 0x00, 0x00, 0x00}, 6, 2, 2, 0x30},  // indefinite, zeros at the end
        {{0x30, 0x80, 0x01, 0x00, 0x00, 0x05}, 5, 1, 2, 0x30},  // first zero pair ends it
        {{0x30, 0x80, 0x01, 0x02}, 6, 2, 2, 0x30},              // unterminated: 2 bytes longer
        {{0x05, 0x00}, 2, 0, 2, 0x05},
    };
    for (const Case& c : cases) {
        BYTE tag[5];
        // 77 is a sentinel: it shows that the outputs are written, not left alone.
        DWORD length = 77, header = 77;
        EXPECT_EQ(CSCLTLVField::ParseHeader(tag, &length, c.bytes.data(),
                                            static_cast<DWORD>(c.bytes.size()), &header),
                  c.occupied);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(header, c.header);
        CSCLTLVField f;
        f.Load(c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
        EXPECT_EQ(f.GetTag(), c.tag);
    }
    const Der failures[] = {
        {},
        {0x04},
        {0x04, 0x03, 0xAA},                          // length past the buffer
        {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA},           // five length octets
        {0x04, 0x82, 0x00},                          // length octets missing
        {0x1F, 0x81, 0x82, 0x83, 0x84, 0x01, 0x00},  // tag needs a sixth octet
        {0x1F, 0x81},                                // tag cut off
        {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},        // huge length, tiny buffer
    };
    for (const Der& bad : failures) {
        BYTE tag[5];
        DWORD length = 77, header = 77;
        EXPECT_EQ(CSCLTLVField::ParseHeader(tag, &length, bad.data(),
                                            static_cast<DWORD>(bad.size()), &header),
                  0u);
        // A failure clears the length instead of leaving the sentinel.
        EXPECT_EQ(length, 0u);
        CSCLTLVField f;
        EXPECT_EQ(f.Load(bad.data(), static_cast<DWORD>(bad.size())), 0u);
        EXPECT_EQ(f.GetValue(), nullptr);
    }
}

// 02 01 01 takes 3 bytes and 04 02 02 03 takes 4; 04 05 00 claims five content bytes but has only
// one, so parsing stops at 7 with two fields.
TEST(TlvTest, ParseListStopsAtTheFirstBadElement) {
    Der bytes = Cat({T(0x02, {1}), T(0x04, {2, 3}), Der{0x04, 0x05, 0x00}});
    CList<CSCLTLVField*> list;
    EXPECT_EQ(CSCLTLVField::ParseList(list, bytes.data(), static_cast<DWORD>(bytes.size())), 7u);
    EXPECT_EQ(list.GetCount(), 2);
    // The list does not own its fields, so DeleteAll is needed both before reuse and at the end.
    list.DeleteAll();

    // ParseHeader would report 6 bytes for the open 30 80 element, yet the total answered stays at
    // the buffer's 7.
    Der open = {0x02, 0x01, 0x07, 0x30, 0x80, 0x02, 0x01};  // unterminated indefinite element
    EXPECT_EQ(CSCLTLVField::ParseList(list, open.data(), static_cast<DWORD>(open.size())), 7u);
    EXPECT_EQ(list.GetCount(), 2);
    list.DeleteAll();
}

TEST(TlvTest, FindPaths) {
    const Der subject = Cat({Rdn(kOidO, 0x13, Text("Org")), Rdn(kOidCn, 0x0C, Text("Ivanov"))});
    auto cert = Load(Certificate(subject));
    struct Case {
        const wchar_t* path;
        BYTE tag;
        Der content;
    } cases[] = {
        {L"30/30[4]", 0x30, subject},
        {L"/30/30[4]", 0x30, subject},
        {L" 30 / 30 [ 4 ] ", 0x30, subject},
        {L"30/02", 0x02, {0x01, 0x23}},
        {L"30/*[2]", 0x02, {0x01, 0x23}},  // counts every child
        {L"30/30[3]/17[2]", 0x17, Text("300101000000Z")},
        {L"30/30[5]/03", 0x03, {0x00, 0x04, 0x02, 0xAB, 0xCD}},  // the public key
        {L"30/A0/02", 0x02, {0x02}},
        {L"30/30[4]/31[2]/30/0C", 0x0C, Text("Ivanov")},
        {L"30/30[4]/31[2]/30/0c", 0x0C, Text("Ivanov")},
        {L"30/30[4]/31/30[06=550403]/*[2]", 0x0C, Text("Ivanov")},  // tries the next candidate
        {L"30/30[4]/31/30[ 06 = 55040A ]/13", 0x13, Text("Org")},
        {L"30/30[4]/31/30[0C]/0C", 0x0C, Text("Ivanov")},
        {L"30/30/06[.=2A8503020203]", 0x06, {0x2A, 0x85, 0x03, 0x02, 0x02, 0x03}},
        {L"03[.]", 0x03, {0x00, 0x11, 0x22}},
        {L"30/30[4]/31[2]/30/0C/..", 0x30, T(0x06, kOidCn)},  // hmm: see below
        {L"30/30[5]/..", 0x30, {}},
        {L"30/../02", 0x02, {0x01, 0x23}},  // inner ".." skipped
    };
    // "X/.." answers the field in which X was matched.
    cases[15].content = Cat({T(0x06, kOidCn), T(0x0C, Text("Ivanov"))});
    {
        // "30/30[5]/.." answers the field in which 30[5] was matched, which is tbs, so tbs's
        // content is that case's expectation.
        std::unique_ptr<CSCLTLVField> tbs(cert->Find(L"30"));
        cases[16].content = ContentOf(*tbs);
    }
    for (const Case& c : cases) {
        std::unique_ptr<CSCLTLVField> found(cert->Find(c.path));
        ASSERT_NE(found, nullptr) << Narrow(c.path);
        EXPECT_EQ(found->GetTag(), c.tag);
        EXPECT_EQ(ContentOf(*found), c.content);
    }
    // With no step before it, ".." answers a copy of the field Find was called on.
    std::unique_ptr<CSCLTLVField> self(cert->Find(L".."));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(ContentOf(*self), ContentOf(*cert));

    // "30[06]" holds only decimal digits, so it reads as a sixth 30 child, which tbs does not
    // have; "30[0]" fails because counting starts at 1; a primitive 0C has no child 04.
    for (const wchar_t* missing :
         {L"31", L"30/30[9]", L"30/30[0]", L"30/30[4]/31/30[06=550407]", L"30/30[06]",
          L"30/30[4]/31/30[06=]", L"30/ZZ", L"30/30[4", L"30/123456789", L"30/03[.=0011]",
          L"30/30[4]/31[2]/30/0C/04", L""}) {
        std::unique_ptr<CSCLTLVField> found(cert->Find(missing));
        EXPECT_EQ(found, nullptr) << Narrow(missing);
    }
}

TEST(TlvTest, FoundFieldsAreIndependentCopies) {
    auto cert = Load(Certificate(Rdn(kOidCn, 0x0C, Text("X"))));
    std::unique_ptr<CSCLTLVField> a(cert->Find(L"30/02"));
    // The copy holds its own content buffer, so it outlives the field it was copied from.
    CSCLTLVField b(*a);
    EXPECT_NE(a->GetValue(), b.GetValue());
    EXPECT_EQ(ContentOf(*a), ContentOf(b));
    a.reset();
    EXPECT_EQ(ContentOf(b), (Der{0x01, 0x23}));
}

// The first byte packs two arcs, 0x2A being 42, which is 40·1 + 2; later arcs are base-128, so 85
// 03 gives 5·128 + 3 = 643, and FF FF FF 7F gives 2^28 − 1. An arc ends after at most four bytes:
// 81 80 80 80 gives 2^21 = 2097152, and the following 01 starts a new arc.
TEST(TlvTest, OidToString) {
    struct Case {
        Der bytes;
        std::wstring text;
    } cases[] = {
        {{0x55, 0x04, 0x03}, L"2.5.4.3"},
        {{0x2A, 0x85, 0x03, 0x02, 0x02, 0x13}, L"1.2.643.2.2.19"},
        {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, L"2.16.840.1.101.3.4.2.1"},
        {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04}, L"1.2.840.113549.1.9.4"},
        {{0x2A, 0xFF, 0xFF, 0xFF, 0x7F}, L"1.2.268435455"},
        {{0x2A, 0x81, 0x80, 0x80, 0x80, 0x01}, L"1.2.2097152.1"},  // fifth byte: next arc
        {{0x2A, 0x85}, L"1.2"},                                    // unfinished arc dropped
        {{}, L""},
    };
    for (const Case& c : cases) {
        // The output starts as "old", so each case also checks that it is replaced rather than
        // appended to.
        CStringW out(L"old");
        OidToString(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), out);
        EXPECT_EQ(std::wstring(out.GetString()), c.text);
    }
}

// The string tag chooses the decoding: 0C is UTF-8, 13 is single-byte text, 1E is big-endian
// two-byte units (04 18 gives U+0418 and 00 41 gives 'A', while an odd last byte is dropped), and
// 14 goes through the ANSI code page.
TEST(TlvTest, ExtractCommonName) {
    const Der ivanovCyr = {0xD0, 0x98, 0xD0, 0xB2, 0xD0, 0xB0, 0xD0, 0xBD};  // "Иван" in UTF-8
    struct Case {
        Der name;
        std::wstring expected;
    } cases[] = {
        {Rdn(kOidCn, 0x0C, Text("Ivanov")), L"Ivanov"},
        {Rdn(kOidCn, 0x0C, Text("Ivanov, Ivan")), L"\"Ivanov, Ivan\""},
        {Rdn(kOidCn, 0x13, Text("say \"hi\"")), L"\"say \"\"hi\"\"\""},
        {Rdn(kOidCn, 0x0C, Text("a;b")), L"\"a;b\""},
        {Cat({Rdn(kOidCn, 0x0C, Text("One")), Rdn(kOidO, 0x0C, Text("Org")),
              Rdn(kOidCn, 0x13, Text("Two"))}),
         L"One, Two"},
        {Rdn(kOidCn, 0x0C, ivanovCyr), {0x0418, 0x0432, 0x0430, 0x043D}},
        {Rdn(kOidCn, 0x1E, {0x04, 0x18, 0x00, 0x41, 0x42}), {0x0418, L'A'}},  // odd byte left
        {Rdn(kOidCn, 0x1E, {0x04}), L""},
        {Rdn(kOidCn, 0x14, {0xC8, 0xE2}), {0x0418, 0x0432}},  // 8-bit: the ANSI code page
        {T(0x31, T(0x30, T(0x06, kOidCn))), L""},             // no value
        {Der{0x31, 0x05, 0x30}, L""},                         // broken
    };
    for (const Case& c : cases) {
        CStringW out(L"old");
        ExtractCommonName(c.name.data(), static_cast<DWORD>(c.name.size()), out);
        EXPECT_EQ(std::wstring(out.GetString(), static_cast<std::size_t>(out.GetLength())),
                  c.expected);
    }
}

TEST(TlvTest, RealCertificateFromOpenSsl) {
    // fuzz/seeds/tlv_fuzz/certificate-no-path: a zero byte, then the DER of a certificate made
    // by "openssl req -x509 -newkey ec -subj '/O=Org/CN=Ivanov, Ivan'".
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/fuzz/seeds/tlv_fuzz/certificate-no-path",
                     std::ios::binary);
    Der file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), 100u);
    // The seed file starts with one zero byte before the DER, so that byte is skipped here.
    Der der(file.begin() + 1, file.end());
    auto cert = Load(der);
    std::unique_ptr<CSCLTLVField> subject(cert->Find(L"30/30[4]"));
    ASSERT_NE(subject, nullptr);
    CStringW names;
    ExtractCommonName(subject->GetValue(), subject->GetLength(), names);
    EXPECT_EQ(std::wstring(names.GetString()), L"\"Ivanov, Ivan\"");
    // This is the algorithm OID inside the subject public key (tbs's fifth 30 child).
    std::unique_ptr<CSCLTLVField> algorithm(cert->Find(L"30/30[5]/30/06"));
    ASSERT_NE(algorithm, nullptr);
    CStringW oid;
    OidToString(algorithm->GetValue(), algorithm->GetLength(), oid);
    EXPECT_EQ(std::wstring(oid.GetString()), L"1.2.840.10045.2.1");  // id-ecPublicKey
}

}  // namespace
