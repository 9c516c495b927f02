// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/crypt_encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory.h"
#include "testing/der_builder.h"

namespace {

using Bytes = std::vector<BYTE>;
using kvtest::Cat;
using kvtest::Hex;
using kvtest::Tlv;

// Wraps the vector's own bytes without copying, so the vector must outlive the blob, and
// RetagAsSequence below edits the vector in place. An empty vector gives {0, NULL}, the same as
// the literal empty blobs.
CRYPT_DATA_BLOB Blob(Bytes& bytes) {
    return CRYPT_DATA_BLOB{static_cast<DWORD>(bytes.size()),
                           bytes.empty() ? nullptr : bytes.data()};
}

// A1 and A0 are context-class constructed tags numbered 1 and 0. 31 (a SET) and 04 are
// universal-class tags, and 81 is context-class but primitive, so all of these are refused. A lone
// A1 with no length byte is refused too.
TEST(CryptEncoding, TagsAndLengths) {
    struct Case {
        const char* der;
        bool context;
        DWORD number;
    } cases[] = {{"A10300", true, 1}, {"A000", true, 0},    {"3100", false, 0},
                 {"A1", false, 0},    {"8101FF", false, 0}, {"0400", false, 0}};
    for (const Case& c : cases) {
        Bytes bytes = Hex(c.der);
        CRYPT_DATA_BLOB blob = Blob(bytes);
        // Starts at 99 so that a true answer which left the number unset would not pass by chance.
        DWORD number = 99;
        EXPECT_EQ(GetContextTagNumber(&blob, &number), c.context) << c.der;
        if (c.context) {
            EXPECT_EQ(number, c.number) << c.der;
        }
    }

    // 82 01F4 is the long form with two length bytes, 0x01F4 = 500. 7F is the short form, 127. 81
    // FF is one length byte, 255. 84 announces four length bytes that are not present, so the
    // header does not fit and the answer is 0.
    struct Length {
        const char* der;
        DWORD length;
    } lengths[] = {{"308201F4", 500}, {"307F", 127}, {"3081FF", 255}, {"300100", 1}, {"3084", 0}};
    for (const Length& c : lengths) {
        Bytes bytes = Hex(c.der);
        EXPECT_EQ(ReadDerLength(bytes.data(), static_cast<DWORD>(bytes.size())), c.length) << c.der;
    }

    // A SET holding INTEGER 1. Only the tag byte is checked after retagging, and it must be the
    // SEQUENCE tag 0x30.
    Bytes set = Hex("3103020101");
    CRYPT_DATA_BLOB blob = Blob(set);
    RetagAsSequence(&blob);
    EXPECT_EQ(set[0], 0x30);
}

TEST(CryptEncoding, BlobsCompareByLengthAndBytes) {
    Bytes a = Hex("0001"), b = Hex("0001"), c = Hex("01"), d = Hex("0002");
    CRYPT_DATA_BLOB ba = Blob(a), bb = Blob(b), bc = Blob(c), bd = Blob(d);
    CRYPT_DATA_BLOB empty1{0, nullptr}, empty2{0, nullptr};
    EXPECT_TRUE(BlobsEqual(&ba, &bb));
    EXPECT_FALSE(BlobsEqual(&ba, &bc));  // equal as integers, not as bytes
    EXPECT_FALSE(BlobsEqual(&ba, &bd));
    EXPECT_TRUE(BlobsEqual(&empty1, &empty2));
    // A missing blob equals nothing, not even a present one.
    EXPECT_FALSE(BlobsEqual(&ba, nullptr));

    CRYPT_DATA_BLOB copy{};
    DWORD error = 0;
    ASSERT_TRUE(DuplicateLocalBlob(&ba, &copy, &error));
    // The copy is a new local buffer with the same bytes, so it is released with LocalFree.
    EXPECT_NE(copy.pbData, ba.pbData);
    EXPECT_TRUE(BlobsEqual(&ba, &copy));
    LocalFree(copy.pbData);
    // An empty source is answered false whether it comes as a blob or as a pointer with length 0.
    EXPECT_FALSE(DuplicateLocalBlob(&empty1, &copy, &error));
    EXPECT_FALSE(CopyToLocalBlob(a.data(), 0, &copy, &error));
}

// Builds a minimal TSTInfo in this order: SEQUENCE { INTEGER version 1, policy OID, messageImprint
// SEQUENCE { SEQUENCE { hash OID }, OCTET STRING digest }, INTEGER serial, GeneralizedTime }.
// hashOid is the hex of the OID contents only.
Bytes TstInfo(const char* hashOid, const Bytes& digest, const char* genTime) {
    Bytes oid = Tlv(0x06, Hex(hashOid));
    Bytes imprint = Tlv(0x30, Cat({Tlv(0x30, oid), Tlv(0x04, digest)}));
    std::string time(genTime);
    return Tlv(0x30, Cat({Tlv(0x02, Hex("01")), Tlv(0x06, Hex("2A0304")), imprint,
                          Tlv(0x02, Hex("1234")), Tlv(0x18, Bytes(time.begin(), time.end()))}));
}

TEST(CryptEncoding, TimeStampInfoNeedsTheGostImprint) {
    Bytes digest(32, 0xA5);
    Bytes gost = TstInfo(
        "2A85030202"
        "09",
        digest, "20240101000000Z");
    CRYPT_DATA_BLOB hash{};
    FILETIME time{};
    DWORD error = 0;
    ASSERT_TRUE(
        DecodeTimeStampInfo(&error, gost.data(), static_cast<DWORD>(gost.size()), &hash, &time));
    // The imprint's digest comes back byte for byte in a local buffer, freed below.
    EXPECT_EQ(Bytes(hash.pbData, hash.pbData + hash.cbData), digest);
    unsigned long long ticks =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // 116444736000000000 is the FILETIME of 1970-01-01 in 100 ns units. 1704067200 s is 2024-01-01
    // 00:00:00 UTC after that, times 10^7 ticks per second, which matches the genTime above.
    EXPECT_EQ(ticks, 116444736000000000ull + 1704067200ull * 10000000ull);
    LocalFree(hash.pbData);

    // A well-formed imprint under any other hash OID, here 20 bytes under the one the test names
    // sha1, is refused.
    Bytes sha1 = TstInfo("2B0E03021A", Bytes(20, 1), "20240101000000Z");
    EXPECT_FALSE(
        DecodeTimeStampInfo(&error, sha1.data(), static_cast<DWORD>(sha1.size()), &hash, &time));
    // A genTime of only four characters cannot be converted, so the whole call fails.
    Bytes badTime = TstInfo("2A8503020209", digest, "2024");
    EXPECT_FALSE(DecodeTimeStampInfo(&error, badTime.data(), static_cast<DWORD>(badTime.size()),
                                     &hash, &time));
    // Too few elements, and no hash out-parameter.
    Bytes shortInfo = Tlv(0x30, Tlv(0x02, Hex("01")));
    EXPECT_FALSE(DecodeTimeStampInfo(&error, shortInfo.data(), static_cast<DWORD>(shortInfo.size()),
                                     &hash, &time));
    // The same valid GOST TSTInfo fails when no hash out-parameter is given.
    EXPECT_FALSE(
        DecodeTimeStampInfo(&error, gost.data(), static_cast<DWORD>(gost.size()), nullptr, &time));
}

TEST(CryptEncoding, AttributeEncodingAndDecoding) {
    Bytes value = Hex("0402ABCD");
    CRYPT_ATTR_BLOB valueBlob = Blob(value);
    char oid[] = "1.2.840.113549.1.9.4";
    CRYPT_ATTRIBUTE attribute{oid, 1, &valueBlob};
    CRYPT_DATA_BLOB encoded{};
    DWORD error = 0;
    ASSERT_TRUE(EncodeAttributeLocal(&attribute, &encoded, &error));
    // 30 11 wraps 06 09 (the nine OID bytes) and 31 04 (a SET holding the 4-byte value as given).
    EXPECT_EQ(Bytes(encoded.pbData, encoded.pbData + encoded.cbData),
              Hex("301106092A864886F70D01090431040402ABCD"));
    // The header 30 11 gives 0x11 = 17, which is the 19 encoded bytes less the 2 header bytes.
    EXPECT_EQ(ReadDerLength(encoded.pbData, encoded.cbData), encoded.cbData - 2);

    CRYPT_ATTRIBUTE* decoded = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(DecodeObjectLocal(encoded.cbData, encoded.pbData, PKCS_ATTRIBUTE, &size,
                                  reinterpret_cast<void**>(&decoded), &error));
    EXPECT_STREQ(decoded->pszObjId, oid);
    LocalFree(decoded);
    LocalFree(encoded.pbData);

    void* none = nullptr;
    // A zero encoded length is answered false before anything is decoded.
    EXPECT_FALSE(DecodeObjectLocal(0, value.data(), X509_OCTET_STRING, &size, &none, &error));
    // The header claims 5 content bytes but only 1 follows, so decoding fails with a nonzero error
    // and leaves the out pointer NULL.
    Bytes broken = Hex("0405AB");
    error = 0;
    EXPECT_FALSE(DecodeObjectLocal(static_cast<DWORD>(broken.size()), broken.data(),
                                   X509_OCTET_STRING, &size, &none, &error));
    EXPECT_NE(error, 0u);
    EXPECT_EQ(none, nullptr);
}

// No crypto library is loaded in this test, so the call fails with code 1 and no hash buffer is
// handed out.
TEST(CryptEncoding, HashAndSignWithoutLibraryAnswersCodeOne) {
    BYTE data[] = {1, 2, 3};
    BYTE* hash = nullptr;
    BYTE* signature = nullptr;
    DWORD hashLength = 0, signatureLength = 0, code = 0;
    EXPECT_FALSE(HashAndSign(data, sizeof(data), nullptr, &hash, &hashLength, &signature,
                             &signatureLength, &code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(hash, nullptr);
    // NULL data with length 0 is answered false as well.
    EXPECT_FALSE(
        HashAndSign(nullptr, 0, nullptr, &hash, &hashLength, &signature, &signatureLength, &code));
}

}  // namespace
