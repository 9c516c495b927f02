// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wincrypt.h"
#include "testing/certificates.h"
#include "testing/der_builder.h"

namespace {

using namespace kvtest;

// Uses the two-call pattern: the first call with no buffer returns the length including the
// terminating zero, the second must fill exactly that many characters, and the resize drops the
// zero. A name printed as "C=RU" gives size 5 and a 4-character result.
std::wstring ToStr(const std::vector<BYTE>& name, DWORD type) {
    CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), const_cast<BYTE*>(name.data())};
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    std::wstring text(size, L'\0');
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, type, text.data(), size), size);
    text.resize(size - 1);
    return text;
}

// Passes the literal's bytes through unchanged, so the Cyrillic cases below reach the encoder as
// UTF-8 only because the literals are stored that way.
std::vector<BYTE> Utf8(const std::string& s) {
    return BytesOf(s);
}

// Three single-attribute RDNs: the country as PrintableString (tag 0x13), the organization and
// common name as UTF8String (tag 0x0C). The comma inside "Org, Inc" is what makes the quoting
// differ between the cases below.
const std::vector<BYTE> kOrgName = Name({Rdn({Atv("2.5.4.6", 0x13, BytesOf("RU"))}),
                                         Rdn({Atv("2.5.4.10", 0x0C, Utf8("Org, Inc"))}),
                                         Rdn({Atv("2.5.4.3", 0x0C, Utf8("Иван"))})});

// One name printed in each output form and with each separator or order flag. NO_QUOTING leaves
// the comma in the organization bare, so that output can no longer be split back into its parts.
TEST(CertNameToStrTest, FormsAndFlags) {
    struct Case {
        DWORD type;
        const wchar_t* text;
    } cases[] = {
        {CERT_X500_NAME_STR, L"C=RU, O=\"Org, Inc\", CN=Иван"},
        {CERT_SIMPLE_NAME_STR, L"RU, \"Org, Inc\", Иван"},
        {CERT_OID_NAME_STR, L"2.5.4.6=RU, 2.5.4.10=\"Org, Inc\", 2.5.4.3=Иван"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, L"CN=Иван, O=\"Org, Inc\", C=RU"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG, L"C=RU; O=\"Org, Inc\"; CN=Иван"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_CRLF_FLAG, L"C=RU\r\nO=\"Org, Inc\"\r\nCN=Иван"},
        {CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG, L"C=RU, O=Org, Inc, CN=Иван"},
    };
    // The type is printed in hex on failure, so the failing flag combination can be read off the
    // message.
    for (const Case& c : cases)
        EXPECT_EQ(ToStr(kOrgName, c.type), c.text) << std::hex << c.type;
}

// Known attribute OIDs print as their short keys. Any OID without one, including the commented
// national identifiers, prints as "OID." followed by its dotted form.
TEST(CertNameToStrTest, AttributeNamesAndIdentifiers) {
    struct Case {
        const char* oid;
        const wchar_t* key;
    } cases[] = {
        {"2.5.4.3", L"CN"},
        {"2.5.4.10", L"O"},
        {"2.5.4.11", L"OU"},
        {"2.5.4.7", L"L"},
        {"2.5.4.8", L"S"},
        {"2.5.4.6", L"C"},
        {"1.2.840.113549.1.9.1", L"E"},
        {"2.5.4.12", L"T"},
        {"2.5.4.42", L"G"},
        {"2.5.4.43", L"I"},
        {"2.5.4.4", L"SN"},
        {"2.5.4.9", L"STREET"},
        {"0.9.2342.19200300.100.1.25", L"DC"},
        {"2.5.4.5", L"SERIALNUMBER"},
        {"1.2.643.3.131.1.1", L"OID.1.2.643.3.131.1.1"},  // INN
        {"1.2.643.100.1", L"OID.1.2.643.100.1"},          // OGRN
        {"1.2.643.100.3", L"OID.1.2.643.100.3"},          // SNILS
        {"1.2.643.100.5", L"OID.1.2.643.100.5"},          // OGRNIP
        {"2.5.4.65", L"OID.2.5.4.65"},
    };
    for (const Case& c : cases) {
        // Each case is a one-attribute name whose value is the PrintableString "v1", so only the
        // key part can differ.
        std::vector<BYTE> name = Name({Rdn({Atv(c.oid, 0x13, BytesOf("v1"))})});
        EXPECT_EQ(ToStr(name, CERT_X500_NAME_STR), std::wstring(c.key) + L"=v1") << c.oid;
    }
}

// A double quote inside a value is doubled. A leading space, '=', the separator characters or an
// empty value force quotes, while letters, digits, '.' and '-' stay bare.
TEST(CertNameToStrTest, ValuesQuotingAndStringTypes) {
    struct Case {
        std::vector<BYTE> name;
        const wchar_t* x500;
    } cases[] = {
        {Name({Rdn({Atv("2.5.4.3", 0x0C, Utf8("say \"hi\""))})}), L"CN=\"say \"\"hi\"\"\""},
        {Name({Rdn({Atv("2.5.4.3", 0x0C, Utf8(" padded"))})}), L"CN=\" padded\""},
        {Name({Rdn({Atv("2.5.4.3", 0x0C, Utf8("a=b"))})}), L"CN=\"a=b\""},
        {Name({Rdn({Atv("2.5.4.3", 0x0C, Utf8("a+b;c<d>#"))})}), L"CN=\"a+b;c<d>#\""},
        {Name({Rdn({Atv("2.5.4.3", 0x0C, Utf8(""))})}), L"CN=\"\""},
        {Name({Rdn({Atv("2.5.4.3", 0x0C, Utf8("plain.name-1"))})}), L"CN=plain.name-1"},
        // BMPString (UTF-16 big-endian), TeletexString (8-bit), UniversalString (UCS-4).
        {Name({Rdn({Atv("2.5.4.3", 0x1E, {0x04, 0x22, 0x04, 0x35})})}), L"CN=Те"},
        {Name({Rdn({Atv("2.5.4.3", 0x14, {'c', 0xE9})})}), L"CN=c\u00E9"},
        {Name({Rdn({Atv("2.5.4.3", 0x1C, {0, 0, 0x04, 0x10})})}), L"CN=А"},
        // A value that is no string is written as # and its encoding.
        {Name({Rdn({Atv("1.2.3.4", 0x04, {0xAB, 0xCD})})}), L"OID.1.2.3.4=#0402ABCD"},
        // Several attributes in one RDN.
        {Name({Rdn({Atv("2.5.4.3", 0x13, BytesOf("a")), Atv("2.5.4.10", 0x13, BytesOf("b"))})}),
         L"CN=a + O=b"},
        {Name({}), L""},
    };
    // The OCTET STRING case expects '#' and the hex of its whole encoding: tag 04, length 02, then
    // AB CD. A name with no RDNs prints as an empty string.
    for (const Case& c : cases)
        EXPECT_EQ(ToStr(c.name, CERT_X500_NAME_STR), c.x500);
}

// The reported size counts the terminator. A 5-character buffer receives the first four characters
// and a zero, and the call still returns 5.
TEST(CertNameToStrTest, BufferSizesAndBrokenNames) {
    CERT_NAME_BLOB blob{static_cast<DWORD>(kOrgName.size()), const_cast<BYTE*>(kOrgName.data())};
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
    EXPECT_EQ(size, std::wcslen(L"C=RU, O=\"Org, Inc\", CN=Иван") + 1);
    wchar_t small[5];
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, small, 5), 5u);
    EXPECT_EQ(std::wstring(small), L"C=RU");

    std::vector<std::vector<BYTE>> broken = {
        {0x30, 0x05, 0x31, 0x03},                                          // truncated
        {0x31, 0x00},                                                      // not a SEQUENCE
        Concat({kOrgName, {0x00}}),                                        // trailing byte
        Name({Tlv(0x30, {})}),                                             // RDN not a SET
        Name({Rdn({Tlv(0x30, Concat({Tlv(0x06, {}), Tlv(0x13, {})}))})}),  // empty OID
    };
    for (const auto& b : broken) {
        CERT_NAME_BLOB bad{static_cast<DWORD>(b.size()), const_cast<BYTE*>(b.data())};
        // The buffer starts non-empty, so the check below proves a failed parse still writes a
        // terminating zero. Each broken name returns 1, the length of an empty string with its
        // terminator.
        wchar_t out[16] = L"x";
        EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &bad, CERT_X500_NAME_STR, out, 16), 1u);
        EXPECT_EQ(out[0], 0);
    }
}

// Reads the certificate stored under the key "gost" in the shared test set, parses it and prints
// its subject. The second attribute has no short key, so the X.500 form shows its OID while the
// simple form shows only values.
TEST(CertNameToStrTest, CertificateMadeByOpenssl) {
    auto& certs = TestCertificates::Get();
    const auto& der = certs.Der("gost");
    PCCERT_CONTEXT c =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    // ASSERT ends the test on a null context, so the dereferences below never see one.
    ASSERT_NE(c, nullptr);
    std::vector<BYTE> subject(c->pCertInfo->Subject.pbData,
                              c->pCertInfo->Subject.pbData + c->pCertInfo->Subject.cbData);
    EXPECT_EQ(ToStr(subject, CERT_X500_NAME_STR),
              L"CN=ГОСТ Тест, OID.1.2.643.3.131.1.1=007700000000");
    EXPECT_EQ(ToStr(subject, CERT_SIMPLE_NAME_STR), L"ГОСТ Тест, 007700000000");
    CertFreeCertificateContext(c);
}

}  // namespace
