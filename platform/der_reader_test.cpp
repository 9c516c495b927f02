// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/der_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypt_decode.h"
#include "platform/last_error.h"
#include "testing/der_builder.h"

namespace {

namespace der = kv::platform::der;
using Bytes = std::vector<BYTE>;
using kvtest::Hex;

// A header followed by content octets of zero.
Bytes WithContent(const std::string& header, size_t content) {
    Bytes out = Hex(header);
    out.resize(out.size() + content, 0);
    return out;
}

// Lengths at the edges of the short and long forms, and lengths that run past the end, as the
// frame reader sees them and as the decoders report them.
TEST(DerFrame, LengthsAtTheEdges) {
    struct Case {
        Bytes der;
        der::Status status;
        size_t header, length;
        DWORD decodeCode;  // CryptDecodeObject's answer for an OCTET STRING of these bytes
    } cases[] = {
        {Hex("04"), der::Status::End, 0, 0, CRYPT_E_ASN1_EOD},
        {Hex("1F"), der::Status::HighTag, 0, 0, CRYPT_E_ASN1_BADTAG},
        {Hex("0400"), der::Status::Ok, 2, 0, 0},
        {WithContent("047F", 0x7F), der::Status::Ok, 2, 0x7F, 0},
        {WithContent("0481", 0), der::Status::End, 0, 0, CRYPT_E_ASN1_EOD},
        {WithContent("048180", 0x80), der::Status::Ok, 3, 0x80, 0},
        {WithContent("04817F", 0x7F), der::Status::Ok, 3, 0x7F, 0},
        {WithContent("04820100", 0x100), der::Status::Ok, 4, 0x100, 0},
        {WithContent("04820100", 0xFF), der::Status::End, 0, 0, CRYPT_E_ASN1_EOD},
        {WithContent("0483", 2), der::Status::End, 0, 0, CRYPT_E_ASN1_EOD},
        {Hex("0484FFFFFFFF00"), der::Status::End, 0, 0, CRYPT_E_ASN1_EOD},
        {Hex("04800000"), der::Status::Indefinite, 0, 0, CRYPT_E_ASN1_CORRUPT},
        {Hex("0485000000000100"), der::Status::TooLong, 0, 0, CRYPT_E_ASN1_LARGE},
        {Hex("04010000"), der::Status::Ok, 2, 1, CRYPT_E_ASN1_CORRUPT},  // trailing octet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case of " << c.der.size() << " octets, first "
                                        << (c.der.size() > 1 ? int(c.der[1]) : -1));
        der::Frame frame;
        ASSERT_EQ(der::ReadFrame(c.der.data(), c.der.size(), frame), c.status);
        if (c.status == der::Status::Ok) {
            EXPECT_EQ(frame.header, c.header);
            EXPECT_EQ(frame.length, c.length);
        }
        DWORD size = 0;
        BOOL ok = CryptDecodeObject(X509_ASN_ENCODING, X509_OCTET_STRING, c.der.data(),
                                    static_cast<DWORD>(c.der.size()), 0, nullptr, &size);
        EXPECT_EQ(ok ? 0u : GetLastError(), c.decodeCode);
    }
}

// The certificate code's reader also refuses a long form where the short one would do, and
// steps from element to element.
TEST(DerFrame, StrictReaderRefusesNeedlessLongFormsAndAdvances) {
    Bytes needless = WithContent("04817F", 0x7F);
    Bytes needed = WithContent("048180", 0x80);
    size_t pos = 0;
    der::Element element;
    EXPECT_FALSE(der::Read(needless.data(), needless.size(), pos, element));
    EXPECT_EQ(pos, 0u);
    EXPECT_FALSE(der::Read(nullptr, 4, pos, element));

    Bytes two = Hex("0201050400");
    ASSERT_TRUE(der::Read(two.data(), two.size(), pos, element));
    EXPECT_EQ(element.tag, 0x02);
    EXPECT_EQ(element.length, 1u);
    EXPECT_EQ(element.content[0], 0x05);
    EXPECT_EQ(pos, 3u);
    ASSERT_TRUE(der::Read(two.data(), two.size(), pos, element));
    EXPECT_EQ(element.tag, 0x04);
    EXPECT_EQ(element.size, 2u);
    EXPECT_EQ(pos, two.size());
    EXPECT_FALSE(der::Read(two.data(), two.size(), pos, element));

    pos = 0;
    ASSERT_TRUE(der::Read(needed.data(), needed.size(), pos, element));
    EXPECT_EQ(element.length, 0x80u);
    EXPECT_EQ(element.size, needed.size());
}

// Lengths are written in their shortest form and read back as written.
TEST(DerFrame, LengthsWriteShortestAndReadBack) {
    struct Case {
        size_t length;
        const char* hex;
    } cases[] = {{0, "00"},
                 {0x7F, "7F"},
                 {0x80, "8180"},
                 {0xFF, "81FF"},
                 {0x100, "820100"},
                 {0xFFFF, "82FFFF"},
                 {0x10000, "83010000"},
                 {0xFFFFFF, "83FFFFFF"},
                 {0x1000000, "8401000000"},
                 {0xFFFFFFFF, "84FFFFFFFF"}};
    for (const Case& c : cases) {
        Bytes written;
        der::AppendLength(written, c.length);
        EXPECT_EQ(written, Hex(c.hex)) << c.hex;
        if (c.length > 0x10000)
            continue;
        Bytes content(c.length, 0x5A);
        Bytes element;
        der::AppendElement(element, 0x04, content.data(), content.size());
        der::Frame frame;
        ASSERT_EQ(der::ReadFrame(element.data(), element.size(), frame), der::Status::Ok) << c.hex;
        EXPECT_EQ(frame.length, c.length);
        EXPECT_EQ(frame.size(), element.size());
        std::string text;  // the same octets into a string
        der::AppendElement(text, 0x04, content.data(), content.size());
        EXPECT_EQ(Bytes(text.begin(), text.end()), element) << c.hex;
    }
}

// OBJECT IDENTIFIERs from their dotted text: arcs in base 128, the first two in one; anything
// that is not such a text appends nothing.
TEST(DerWriter, OidsFromDottedText) {
    struct Case {
        const char* text;
        const char* hex;  // "" when refused
    } cases[] = {{"1.2.643.7.1.1.2.2", "06082A85030701010202"},
                 {"1.2.840.113549.1.7.2", "06092A864886F70D010702"},
                 {"2.999.1", "0603883701"},
                 {"0.39", "060127"},
                 {"1", ""},
                 {"1.40", ""},
                 {"3.1", ""},
                 {"1.2.", ""},
                 {"1..2", ""},
                 {"1.2.4294967296", ""},
                 {"", ""}};
    for (const Case& c : cases) {
        Bytes bytes;
        std::string text;
        EXPECT_EQ(der::AppendOid(bytes, c.text), *c.hex != 0) << c.text;
        der::AppendOid(text, c.text);
        EXPECT_EQ(bytes, Hex(c.hex)) << c.text;
        EXPECT_EQ(Bytes(text.begin(), text.end()), bytes) << c.text;
        std::string back;
        if (!bytes.empty()) {
            EXPECT_TRUE(der::OidText(bytes.data() + 2, bytes.size() - 2, back));
            EXPECT_EQ(back, c.text);
        }
    }
}

}  // namespace
