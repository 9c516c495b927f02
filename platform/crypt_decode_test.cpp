// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/crypt_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/memory.h"
#include "testing/der_builder.h"

namespace {

using Bytes = std::vector<BYTE>;
using kvtest::Hex;

// Both encoding types, combined as CryptoAPI callers pass them.
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Decodes with the allocation flag; the block is freed by the fixture.
class DecodeTest : public ::testing::Test {
protected:
    // Frees every block that Decode handed out, so test bodies never call LocalFree on decoded
    // structures.
    ~DecodeTest() override {
        for (void* block : m_blocks)
            LocalFree(block);
    }
    // Decodes with the allocation flag and returns the block as T, or returns null and keeps the
    // error code in m_code; the result stays valid until the fixture is destroyed.
    template <class T>
    T* Decode(LPCSTR type, const Bytes& der) {
        void* out = nullptr;
        DWORD size = 0;
        if (!CryptDecodeObjectEx(kEnc, type, der.data(), static_cast<DWORD>(der.size()),
                                 CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &size)) {
            m_code = GetLastError();
            return nullptr;
        }
        m_blocks.push_back(out);
        return static_cast<T*>(out);
    }
    // Set only on failure, so a later success leaves the previous code in place.
    DWORD m_code = 0;
    std::vector<void*> m_blocks;
};

TEST_F(DecodeTest, IntegersOctetStringsAndAlgorithms) {
    struct Case {
        const char* der;
        int value;
    } integers[] = {{"020101", 1},
                    {"020103", 3},
                    {"0201FF", -1},
                    {"02020100", 256},
                    {"020400FFFFFF", 0xFFFFFF}};
    // Each DER text must decode to exactly the int paired with it, negative values included.
    for (const Case& c : integers) {
        int* value = Decode<int>(X509_INTEGER, Hex(c.der));
        ASSERT_NE(value, nullptr) << c.der;
        EXPECT_EQ(*value, c.value) << c.der;
    }
    // This longer encoding must be refused.
    EXPECT_EQ(Decode<int>(X509_INTEGER, Hex("02050100000000")), nullptr);

    auto* octets = Decode<CRYPT_DATA_BLOB>(X509_OCTET_STRING, Hex("0403AABBCC"));
    ASSERT_NE(octets, nullptr);
    // The blob covers only the octet string's content, without its tag and length.
    EXPECT_EQ(Bytes(octets->pbData, octets->pbData + octets->cbData), Hex("AABBCC"));

    // GOST R 34.11-94 without parameters, and with NULL parameters.
    auto* alg =
        Decode<CRYPT_ALGORITHM_IDENTIFIER>(X509_ALGORITHM_IDENTIFIER, Hex("300806062A8503020209"));
    ASSERT_NE(alg, nullptr);
    EXPECT_STREQ(alg->pszObjId, "1.2.643.2.2.9");
    EXPECT_EQ(alg->Parameters.cbData, 0u);
    alg = Decode<CRYPT_ALGORITHM_IDENTIFIER>(X509_ALGORITHM_IDENTIFIER,
                                             Hex("300A06072A85030202130500"));
    EXPECT_EQ(alg, nullptr);  // the OID swallows the parameters' tag
    alg = Decode<CRYPT_ALGORITHM_IDENTIFIER>(X509_ALGORITHM_IDENTIFIER,
                                             Hex("300A06062A85030202130500"));
    ASSERT_NE(alg, nullptr);
    EXPECT_STREQ(alg->pszObjId, "1.2.643.2.2.19");
    // Parameters are kept as their whole encoding, with tag and length included.
    EXPECT_EQ(Bytes(alg->Parameters.pbData, alg->Parameters.pbData + alg->Parameters.cbData),
              Hex("0500"));
}

// FILETIME counts 100-nanosecond ticks since 1601, and 116444736000000000 is the tick count at the
// Unix epoch, so each expected value is that number plus seconds times 10,000,000.
TEST_F(DecodeTest, TimesBecomeFileTimes) {
    struct Case {
        const char* der;
        unsigned long long ticks;
    } cases[] = {
        {"170D3730303130313030303030305A", 116444736000000000ull},  // 1970-01-01 UTCTime
        {"180F31393730303130313030303030305A", 116444736000000000ull},
        {"170D3439313233313233353935395A", 0},      // 2049-12-31 23:59:59, checked below
        {"181132303234303232393132303030302E355A",  // fraction
         116444736000000000ull + 1709208000ull * 10000000ull + 5000000ull},
    };
    // In the fractional case, the extra 5,000,000 ticks are half a second on top of the whole
    // seconds.
    for (const Case& c : cases) {
        auto* time = Decode<FILETIME>(X509_CHOICE_OF_TIME, Hex(c.der));
        ASSERT_NE(time, nullptr) << c.der;
        unsigned long long ticks =
            (static_cast<unsigned long long>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
        // A ticks of 0 marks the case whose expectation is computed in the else branch instead:
        // 2524607999 seconds after the epoch, times 10,000,000.
        if (c.ticks != 0) {
            EXPECT_EQ(ticks, c.ticks) << c.der;
        } else {
            EXPECT_EQ(ticks, 116444736000000000ull + 2524607999ull * 10000000ull);
        }
    }
    // A UTCTime without seconds is still a time.
    EXPECT_NE(Decode<FILETIME>(X509_CHOICE_OF_TIME, Hex("170B373030313031303030305A")), nullptr);
    // A fraction needs a digit after its point, as certificates' times do.
    for (const char* bad :
         {"180F31393730313330313030303030305A", "0403414243", "170D3730303130313030303030305B",
          "1700", "181032303234303232393132303030302E5A"}) {
        // A failure here only returns null, so each listed text is checked for refusal, not for
        // its error code.
        EXPECT_EQ(Decode<FILETIME>(X509_CHOICE_OF_TIME, Hex(bad)), nullptr) << bad;
    }
}

TEST_F(DecodeTest, BrokenEncodingsFailWithoutReadingPastTheEnd) {
    const char* broken[] = {
        "",                  // nothing
        "30",                // no length
        "3005020101",        // length beyond the end
        "308002010100",      // indefinite length is not DER
        "3085000000000102",  // five length octets
        "30030201010000",    // trailing bytes
        "1F2001FF",          // high tag number
        "3003020201",        // inner element runs past its parent
    };
    for (const char* der : broken) {
        Bytes bytes = Hex(der);
        EXPECT_EQ(Decode<CRYPT_SEQUENCE_OF_ANY>(X509_SEQUENCE_OF_ANY, bytes), nullptr) << der;
        // Every refusal must also leave a nonzero error code, not just a null result.
        EXPECT_NE(m_code, 0u) << der;
    }
}

TEST_F(DecodeTest, SequenceOfAnyAndSizeQuery) {
    // A sequence of three elements, as the cValue check below confirms.
    Bytes der = Hex("300902010104020A0B0500");
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_SEQUENCE_OF_ANY, der.data(),
                                  static_cast<DWORD>(der.size()), 0, nullptr, &size));
    // The size exceeds the bare structure because the blob array and the element bytes are laid
    // out after it in the same buffer.
    ASSERT_GT(size, sizeof(CRYPT_SEQUENCE_OF_ANY));
    // One byte short must fail with ERROR_MORE_DATA and hand back the full size.
    std::vector<BYTE> small(size - 1);
    DWORD smallSize = size - 1;
    EXPECT_FALSE(CryptDecodeObject(kEnc, X509_SEQUENCE_OF_ANY, der.data(),
                                   static_cast<DWORD>(der.size()), 0, small.data(), &smallSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, size);

    // unsigned long long elements give the buffer 8-byte alignment for the structure's pointers;
    // size / 8 + 1 elements cover size bytes, so 100 bytes give 13 elements, or 104 bytes.
    std::vector<unsigned long long> buffer(size / 8 + 1);
    ASSERT_TRUE(CryptDecodeObject(kEnc, X509_SEQUENCE_OF_ANY, der.data(),
                                  static_cast<DWORD>(der.size()), 0, buffer.data(), &size));
    auto* seq = reinterpret_cast<CRYPT_SEQUENCE_OF_ANY*>(buffer.data());
    ASSERT_EQ(seq->cValue, 3u);
    EXPECT_EQ(Bytes(seq->rgValue[1].pbData, seq->rgValue[1].pbData + seq->rgValue[1].cbData),
              Hex("04020A0B"));
    // The structure points inside its own buffer.
    auto* begin = reinterpret_cast<BYTE*>(buffer.data());
    EXPECT_GE(seq->rgValue[2].pbData, begin);
    EXPECT_LT(seq->rgValue[2].pbData, begin + size);

    // A SET is not a sequence until it is retagged.
    EXPECT_EQ(Decode<CRYPT_SEQUENCE_OF_ANY>(X509_SEQUENCE_OF_ANY, Hex("3103020101")), nullptr);
    // The tag mismatch is reported as CRYPT_E_ASN1_BADTAG, which is kept apart from corrupt
    // lengths.
    EXPECT_EQ(m_code, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
}

TEST_F(DecodeTest, AttributesEncodeAsSortedDerAndDecodeBack) {
    // contentType id-data, and a messageDigest of two bytes.
    Bytes typeValue = Hex("06092A864886F70D010701");
    Bytes digestValue = Hex("0402ABCD");
    CRYPT_ATTR_BLOB typeBlob{static_cast<DWORD>(typeValue.size()), typeValue.data()};
    CRYPT_ATTR_BLOB digestBlob{static_cast<DWORD>(digestValue.size()), digestValue.data()};
    char typeOid[] = "1.2.840.113549.1.9.3";
    char digestOid[] = "1.2.840.113549.1.9.4";
    CRYPT_ATTRIBUTE attrs[2] = {{digestOid, 1, &digestBlob}, {typeOid, 1, &typeBlob}};

    DWORD size = 0;
    // A size query with a null buffer, then the encode into exactly that many bytes.
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attrs[1], nullptr, &size));
    Bytes one(size);
    ASSERT_TRUE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &attrs[1], one.data(), &size));
    EXPECT_EQ(one, Hex("301806092A864886F70D010903310B06092A864886F70D010701"));

    CRYPT_ATTRIBUTES list{2, attrs};
    BYTE* encoded = nullptr;
    // With the allocation flag, encoded receives a LocalAlloc block, which the test frees with
    // LocalFree right after copying it.
    ASSERT_TRUE(CryptEncodeObjectEx(kEnc, PKCS_ATTRIBUTES, &list, CRYPT_ENCODE_ALLOC_FLAG, nullptr,
                                    &encoded, &size));
    Bytes set(encoded, encoded + size);
    LocalFree(encoded);
    // DER sorts the SET OF by the whole encodings: the shorter digest attribute comes first.
    EXPECT_EQ(set, Hex("312D"
                       "301106092A864886F70D0109043104"
                       "0402ABCD"
                       "301806092A864886F70D010903310B06092A864886F70D010701"));

    // Decoding keeps the encoded order, so the digest attribute becomes rgAttr[0].
    auto* decoded = Decode<CRYPT_ATTRIBUTES>(PKCS_ATTRIBUTES, set);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->cAttr, 2u);
    EXPECT_STREQ(decoded->rgAttr[0].pszObjId, "1.2.840.113549.1.9.4");
    EXPECT_STREQ(decoded->rgAttr[1].pszObjId, "1.2.840.113549.1.9.3");
    ASSERT_EQ(decoded->rgAttr[0].cValue, 1u);
    EXPECT_EQ(Bytes(decoded->rgAttr[0].rgValue[0].pbData,
                    decoded->rgAttr[0].rgValue[0].pbData + decoded->rgAttr[0].rgValue[0].cbData),
              digestValue);

    char badOid[] = "1.2.x";
    CRYPT_ATTRIBUTE bad{badOid, 1, &typeBlob};
    // An OID with a non-numeric arc is refused at the size query already.
    EXPECT_FALSE(CryptEncodeObject(kEnc, PKCS_ATTRIBUTE, &bad, nullptr, &size));
}

// A SignedData with one signer, no certificates, detached, built by hand.
Bytes SignerInfo() {
    // Each caller overwrites the length byte at index 2 with size - 3, the count of bytes after
    // the tag, the 0x81 and the length byte itself.
    return Hex(
        "3081"
        "8A"
        "020101"
        "301A"
        "3012311030"
        "0E06035504030C0754657374204341"
        "0204"
        "00ABCDEF"
        "300806062A8503020209"
        "A01E"
        "301C06092A864886F70D010904310F040D"
        "00112233445566778899AABBCC"
        "300806062A8503020213"
        "0440"
        "1111111111111111111111111111111111111111111111111111111111111111"
        "2222222222222222222222222222222222222222222222222222222222222222");
}

TEST_F(DecodeTest, SignerInfoFields) {
    Bytes der = SignerInfo();
    // The three header bytes are the tag, 0x81 for one length octet, and the length.
    der[2] = static_cast<BYTE>(der.size() - 3);
    auto* info = Decode<CMSG_SIGNER_INFO>(PKCS7_SIGNER_INFO, der);
    ASSERT_NE(info, nullptr) << std::hex << m_code;
    EXPECT_EQ(info->dwVersion, 1u);
    EXPECT_EQ(Bytes(info->Issuer.pbData, info->Issuer.pbData + info->Issuer.cbData),
              Hex("30123110300E06035504030C0754657374204341"));
    // Serial numbers come least significant byte first.
    EXPECT_EQ(
        Bytes(info->SerialNumber.pbData, info->SerialNumber.pbData + info->SerialNumber.cbData),
        Hex("EFCDAB00"));
    EXPECT_STREQ(info->HashAlgorithm.pszObjId, "1.2.643.2.2.9");
    EXPECT_STREQ(info->HashEncryptionAlgorithm.pszObjId, "1.2.643.2.2.19");
    EXPECT_EQ(info->EncryptedHash.cbData, 64u);
    ASSERT_EQ(info->AuthAttrs.cAttr, 1u);
    EXPECT_STREQ(info->AuthAttrs.rgAttr[0].pszObjId, "1.2.840.113549.1.9.4");
    EXPECT_EQ(info->UnauthAttrs.cAttr, 0u);

    // Each element missing or out of place is refused.
    Bytes noSignature(der.begin(), der.end() - 66);
    // The length is re-patched so that only the missing element, not a wrong length, causes the
    // refusal.
    noSignature[2] = static_cast<BYTE>(noSignature.size() - 3);
    EXPECT_EQ(Decode<CMSG_SIGNER_INFO>(PKCS7_SIGNER_INFO, noSignature), nullptr);
}

// Builds a ContentInfo around a SignedData by hand: version, digest algorithms, content, and a SET
// holding the one SignerInfo.
TEST_F(DecodeTest, DecodingMessageHandsOutSignerAndContent) {
    Bytes signer = SignerInfo();
    signer[2] = static_cast<BYTE>(signer.size() - 3);
    Bytes content = Hex("300B06092A864886F70D010701");
    Bytes digestAlgs = Hex("310A300806062A8503020209");
    Bytes signers;
    signers.push_back(0x31);
    signers.push_back(0x81);
    signers.push_back(static_cast<BYTE>(signer.size()));
    signers.insert(signers.end(), signer.begin(), signer.end());
    Bytes body = Hex("020101");
    body.insert(body.end(), digestAlgs.begin(), digestAlgs.end());
    body.insert(body.end(), content.begin(), content.end());
    body.insert(body.end(), signers.begin(), signers.end());
    // Writes the tag, 0x81 and a single length byte, so inner must be at most 255 bytes for the
    // result to be well-formed.
    auto wrap = [](BYTE tag, const Bytes& inner) {
        Bytes out{tag, 0x81, static_cast<BYTE>(inner.size())};
        out.insert(out.end(), inner.begin(), inner.end());
        return out;
    };
    Bytes signedData = wrap(0x30, body);
    Bytes explicit0 = wrap(0xA0, signedData);
    Bytes infoBody = Hex("06092A864886F70D010702");
    infoBody.insert(infoBody.end(), explicit0.begin(), explicit0.end());
    Bytes message = wrap(0x30, infoBody);

    auto* info = Decode<CRYPT_CONTENT_INFO>(PKCS_CONTENT_INFO, message);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->pszObjId, "1.2.840.113549.1.7.2");
    // Content holds the whole SignedData encoding found inside [0], without the [0] wrapper
    // itself.
    EXPECT_EQ(Bytes(info->Content.pbData, info->Content.pbData + info->Content.cbData), signedData);

    // Without the detached flag a message without content is refused.
    HCRYPTMSG msg = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    EXPECT_FALSE(CryptMsgUpdate(msg, message.data(), static_cast<DWORD>(message.size()), TRUE));
    CryptMsgClose(msg);

    msg = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    ASSERT_NE(msg, nullptr);
    // A split after 10 bytes falls inside the outer headers, which must not matter while fFinal is
    // FALSE.
    ASSERT_TRUE(CryptMsgUpdate(msg, message.data(), 10, FALSE));
    ASSERT_TRUE(
        CryptMsgUpdate(msg, message.data() + 10, static_cast<DWORD>(message.size() - 10), TRUE));
    // On input, size carries the capacity of count.
    DWORD count = 0, size = sizeof(count);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
    EXPECT_EQ(count, 1u);
    // A size query, then an 8-byte-aligned buffer, as in the sequence test.
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
    std::vector<unsigned long long> buffer(size / 8 + 1);
    ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size));
    auto* signerInfo = reinterpret_cast<CMSG_SIGNER_INFO*>(buffer.data());
    EXPECT_STREQ(signerInfo->HashAlgorithm.pszObjId, "1.2.643.2.2.9");
    // The message has no certificates, so index 0 is out of range.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CERT_PARAM, 0, nullptr, &size));
    CryptMsgClose(msg);

    // A truncated message fails at the final update.
    msg = CryptMsgOpenToDecode(kEnc, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
    EXPECT_FALSE(CryptMsgUpdate(msg, message.data(), static_cast<DWORD>(message.size() - 1), TRUE));
    // After a failed final update, the message has nothing to hand out.
    EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
    CryptMsgClose(msg);
}

}  // namespace
