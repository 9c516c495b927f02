// SPDX-License-Identifier: GPL-3.0-or-later
// The own CMS verifier against signatures openssl made with the test PKI's GOST R 34.10-2001
// key, CAdES-X Long Type 1 signatures the crypto library extended through the local
// time-stamp and OCSP services, and tampered copies of both.
#include "signing/cms_verifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"
#include "signing/verifier_test_util.h"
#include "testing/signing/service_fixture.h"

namespace {

using namespace kvtest;

const std::string kData = "Платёжное поручение №42: 1000 рублей";

// What one call of VerifyCmsSignature gave: its result, its error code and the content copy it
// returned.
struct Outcome {
    bool ok = false;
    DWORD code = 0;
    std::string content;
};

class CmsVerifierTest : public kvtest::VellocTest {
protected:
    // Runs the verifier on copies of the inputs; a null external is passed on as null, not as an
    // empty blob.
    Outcome Check(const std::string& signature, const std::string* external,
                  bool externalIsHash = false) {
        std::string sig = signature;
        std::string ext = external != nullptr ? *external : std::string();
        // CRYPT_DATA_BLOB needs a non-const pointer, hence the local copies instead of the const
        // arguments.
        CRYPT_DATA_BLOB sigBlob{static_cast<DWORD>(sig.size()),
                                reinterpret_cast<BYTE*>(sig.data())};
        CRYPT_DATA_BLOB extBlob{static_cast<DWORD>(ext.size()),
                                reinterpret_cast<BYTE*>(ext.data())};
        CRYPT_DATA_BLOB content{};
        // 7 is neither 0 nor 1, so the check below fails if the verifier never writes verified.
        BYTE verified = 7;
        Outcome out;
        out.ok = VerifyCmsSignature(impl_.get(), &sigBlob, external != nullptr ? &extBlob : nullptr,
                                    &verified, &content, &out.code, externalIsHash);
        EXPECT_EQ(verified, out.ok ? 1 : 0);
        // The content copy is the test's to free, with LocalFree as the header requires.
        if (content.pbData != nullptr) {
            out.content.assign(reinterpret_cast<char*>(content.pbData), content.cbData);
            LocalFree(content.pbData);
        }
        return out;
    }
};

// Tampered copies made through the DER tree.
std::string ChangeContent(const std::string& signature) {
    Der der = Der::Of(signature);
    // encapContentInfo, then its [0] wrapper, then the OCTET STRING; flipping the low bit of the
    // first content byte breaks the message digest, or the signature itself when there are no
    // signed attributes.
    Der& octets = der.SignedData()[2][1][0];
    octets.content[0] ^= 0x01;
    return der.Write();
}

std::string ChangeSigningTime(const std::string& signature) {
    Der der = Der::Of(signature);
    // [0] holds the signed attributes; changing a byte there breaks the signature over them,
    // NTE_BAD_SIGNATURE in the cases.
    Der* attrs = der.SignerInfo().Child(0xA0);
    Der* time = attrs != nullptr ? attrs->Attribute(OidSigningTime()) : nullptr;
    EXPECT_NE(time, nullptr);
    if (time != nullptr)
        time->kids[1].kids[0].content[1] ^= 0x01;  // a digit of the year
    return der.Write();
}

std::string ReplaceCertificate(const std::string& signature, const std::string& certificate) {
    Der der = Der::Of(signature);
    // [0] is the certificate set; it is replaced by exactly the one certificate given.
    Der* certs = der.SignedData().Child(0xA0);
    EXPECT_NE(certs, nullptr);
    if (certs != nullptr)
        certs->kids = {Der::Of(certificate)};
    return der.Write();
}

// Each case is judged by the verifier and, where opensslJudges is set, by openssl as well, and
// both must agree on valid or not.
TEST_F(CmsVerifierTest, VerdictsAgreeWithOpenssl) {
    const std::string attached = OpensslSign(kData, "ee2001", "-nodetach");
    const std::string attachedNoAttrs = OpensslSign(kData, "ee2001", "-nodetach -noattr");
    const std::string attachedBes = OpensslSign(kData, "ee2001", "-nodetach -cades");
    const std::string detached = OpensslSign(kData, "ee2001", "");
    const std::string detachedBes = OpensslSign(kData, "ee2001", "-cades");
    const std::string detachedNoAttrs = OpensslSign(kData, "ee2001", "-noattr");
    const std::string impostor = ImpostorCertificate("ee2001");
    const std::string other = kData + ".";
    // The GOST R 34.11-94 hash of kData, the form an external hash must take.
    const std::string hash = Gost94(kData);
    std::string wrongHash = hash;
    // One flipped bit at byte 5 makes a hash of the right length that matches nothing.
    wrongHash[5] ^= 0x40;

    const struct Case {
        const char* name;
        std::string signature;
        const std::string* external;
        bool isHash;
        bool ok;
        DWORD code;
        // False where openssl cannot be asked the same question: an external hash, or other data
        // given to an attached signature.
        bool opensslJudges;
    } cases[] = {
        {"attached", attached, nullptr, false, true, 0, true},
        {"attached without signed attributes", attachedNoAttrs, nullptr, false, true, 0, true},
        {"attached CAdES-BES", attachedBes, nullptr, false, true, 0, true},
        {"attached with its own content given", attached, &kData, false, true, 0, true},
        {"attached with other data given", attached, &other, false, false, CRYPT_E_HASH_VALUE,
         false},
        {"detached with its data", detached, &kData, false, true, 0, true},
        {"detached CAdES-BES with its data", detachedBes, &kData, false, true, 0, true},
        {"detached with its hash", detached, &hash, true, true, 0, false},
        {"detached with other data", detached, &other, false, false, CRYPT_E_HASH_VALUE, true},
        {"detached CAdES-BES with other data", detachedBes, &other, false, false,
         CRYPT_E_HASH_VALUE, true},
        {"detached with a wrong hash", detached, &wrongHash, true, false, CRYPT_E_HASH_VALUE,
         false},
        {"detached data passed as a hash", detached, &kData, true, false, CRYPT_E_HASH_VALUE,
         false},
        {"detached without signed attributes", detachedNoAttrs, &kData, false, false,
         CRYPT_E_AUTH_ATTR_MISSING, false},
        {"changed content", ChangeContent(attached), nullptr, false, false, CRYPT_E_HASH_VALUE,
         true},
        {"changed content without signed attributes", ChangeContent(attachedNoAttrs), nullptr,
         false, false, NTE_BAD_SIGNATURE, true},
        {"changed signed attribute", ChangeSigningTime(attached), nullptr, false, false,
         NTE_BAD_SIGNATURE, true},
        {"certificate swapped for one naming the same signer",
         ReplaceCertificate(attached, impostor), nullptr, false, false, NTE_BAD_SIGNATURE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.signature.empty());
        Outcome out = Check(c.signature, c.external, c.isHash);
        EXPECT_EQ(out.ok, c.ok);
        EXPECT_EQ(out.code, c.code) << std::hex << out.code;
        // A valid check must return the content that was signed: the external bytes when given
        // (the hash itself when isHash is set), else the embedded kData.
        if (c.ok) {
            EXPECT_EQ(out.content, c.external != nullptr ? *c.external : kData);
            EXPECT_FALSE(IsSignatureMismatch(out.code));
        }
        // Every refusal except the missing signed-attributes case is a verdict and must return no
        // content; CRYPT_E_AUTH_ATTR_MISSING is no verdict.
        if (!c.ok && c.code != CRYPT_E_AUTH_ATTR_MISSING) {
            EXPECT_TRUE(IsSignatureMismatch(out.code));
            EXPECT_TRUE(out.content.empty());
        }
        if (c.opensslJudges) {
            // An attached signature's encapContentInfo has two children, its type and its content;
            // only a detached one gets the external data passed to openssl.
            bool attachedSignature = Der::Of(c.signature).SignedData()[2].kids.size() == 2;
            const std::string* detachedData = attachedSignature ? nullptr : c.external;
            EXPECT_EQ(OpensslVerdict(c.signature, detachedData) == 0, out.ok);
        }
    }
}

// Inputs the verifier refuses before reaching a verdict: each must fail with a code for which
// IsSignatureMismatch is false.
TEST_F(CmsVerifierTest, StructuresWithoutAVerdict) {
    const std::string attached = OpensslSign(kData, "ee2001", "-nodetach");
    std::string twoCertificates;
    {
        Der der = Der::Of(attached);
        // The CA's certificate is added beside the signer's, so the set holds two.
        der.SignedData().Child(0xA0)->kids.push_back(Der::Of(PemToDer(TestPki::Get().Pem("ca"))));
        twoCertificates = der.Write();
    }
    const std::string twoSigners = OpensslSign(kData, "ee2001", "-nodetach", "tsa");
    // Two signers with fewer than two certificates: the signer count alone refuses them.
    const std::string twoSignersNoCertificates =
        OpensslSign(kData, "ee2001", "-nodetach -nocerts", "tsa");
    std::string twoSignersOneCertificate;
    {
        Der der = Der::Of(twoSigners);
        // The certificate set is cut to ee2001's alone while both signer infos stay.
        der.SignedData().Child(0xA0)->kids = {Der::Of(PemToDer(TestPki::Get().Pem("ee2001")))};
        twoSignersOneCertificate = der.Write();
    }
    // A GOST R 34.10-2012 key with a 2012 digest, expected as CRYPT_E_UNKNOWN_ALGO.
    const std::string gost2012 = OpensslSign(kData, "ee256", "-nodetach -md md_gost12_256");
    const std::string detached = OpensslSign(kData, "ee2001", "");

    const struct Case {
        const char* name;
        std::string signature;
        DWORD code;
    } cases[] = {
        {"two certificates", twoCertificates, CRYPT_E_INVALID_MSG_TYPE},
        {"two signers", twoSigners, CRYPT_E_INVALID_MSG_TYPE},
        {"two signers without certificates", twoSignersNoCertificates, CRYPT_E_INVALID_MSG_TYPE},
        {"two signers with the first one's certificate", twoSignersOneCertificate,
         CRYPT_E_INVALID_MSG_TYPE},
        {"GOST R 34.10-2012 signer", gost2012, CRYPT_E_UNKNOWN_ALGO},
        {"detached without data", detached, ERROR_INVALID_PARAMETER},
        {"truncated", attached.substr(0, attached.size() - 7), CRYPT_E_ASN1_EOD},
        {"not a signature", std::string("\x30\x03\x02\x01\x01", 5), CRYPT_E_ASN1_EOD},
        {"enveloped data",
         Der{0x30,
             "",
             {Der{0x06, FromHex("2A864886F70D010703"), {}}, Der{0xA0, "", {Der{0x30, "", {}}}}}}
             .Write(),
         CRYPT_E_BAD_ENCODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.signature.empty());
        Outcome out = Check(c.signature, nullptr);
        EXPECT_FALSE(out.ok);
        // For these two cases only a nonzero code is required, not a specific one.
        if (std::string(c.name) == "truncated" || std::string(c.name) == "not a signature") {
            EXPECT_NE(out.code, 0u);
        } else {
            EXPECT_EQ(out.code, c.code) << std::hex << out.code;
        }
        EXPECT_FALSE(IsSignatureMismatch(out.code));
    }
}

// Without an embedded signer certificate the verifier must find ee2001's in the store, and must
// fail once the stores are gone.
TEST_F(CmsVerifierTest, SignerCertificateComesFromMyWhenNotEmbedded) {
    const std::string bare = OpensslSign(kData, "ee2001", "-nodetach -nocerts");
    EXPECT_TRUE(Check(bare, nullptr).ok);  // ee2001 is in the store "MY"

    // An embedded certificate that names someone else is not taken for the signer's.
    const std::string otherCert = ReplaceCertificate(OpensslSign(kData, "ee2001", "-nodetach"),
                                                     PemToDer(TestPki::Get().Pem("ee256")));
    // The embedded ee256 certificate does not name the signer, so the store supplies ee2001's and
    // the check still passes.
    EXPECT_TRUE(Check(otherCert, nullptr).ok);

    // Deleting the fixture's stores directory leaves nothing to find, so both signatures fail with
    // CRYPT_E_SIGNER_NOT_FOUND, and openssl, lacking ee2001's certificate in either, refuses them
    // too.
    kvtest::fs::remove_all(root_.root() + "/stores");
    for (const std::string& signature : {bare, otherCert}) {
        Outcome out = Check(signature, nullptr);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, CRYPT_E_SIGNER_NOT_FOUND) << std::hex << out.code;
        EXPECT_NE(OpensslVerdict(signature, nullptr), 0);
    }
}

TEST_F(CmsVerifierTest, CadesXLongType1FromTheLibrary) {
    const std::string bes = OpensslSign(kData, "ee2001", "-nodetach -cades");
    const std::string xlt1 = ExtendToXLongType1(bes);
    ASSERT_FALSE(xlt1.empty());
    // A precondition on the extended signature that the OCSP cases below rely on.
    ASSERT_TRUE(OcspReferenceNamesItsHash(xlt1));
    Outcome out = Check(xlt1, nullptr);
    EXPECT_TRUE(out.ok) << std::hex << out.code;
    EXPECT_EQ(out.content, kData);
    EXPECT_EQ(OpensslVerdict(xlt1, nullptr), 0);  // the CAdES-BES part

    const std::string detachedXlt1 = ExtendToXLongType1(OpensslSign(kData, "ee2001", "-cades"));
    EXPECT_TRUE(Check(detachedXlt1, &kData).ok);
    std::string other = kData + "!";
    // The detached form still binds the data: one more character gives CRYPT_E_HASH_VALUE.
    EXPECT_EQ(Check(detachedXlt1, &other).code, CRYPT_E_HASH_VALUE);

    // Reaches the first value of an unsigned attribute: [1] holds the unsigned attributes, and
    // kids[1] is the attribute's value set.
    auto unsignedAttribute = [](Der& der, const std::string& oid) -> Der& {
        Der* attrs = der.SignerInfo().Child(0xA1);
        EXPECT_NE(attrs, nullptr);
        Der* attribute = attrs->Attribute(oid);
        EXPECT_NE(attribute, nullptr);
        return attribute->kids[1].kids[0];
    };
    // The OCSP response no longer hashes to its reference.
    std::string changedResponse;
    {
        Der der = Der::Of(xlt1);
        Der& values = unsignedAttribute(der, OidRevocationValues());
        Der& response = values.kids[0].kids[0].kids[0];  // [1] { SEQUENCE OF { Basic } }
        // The third child of a BasicOCSPResponse is its signature; changing its last byte leaves
        // the response no longer matching the hash its reference holds.
        Der& signature = response.kids[2];
        signature.content.back() ^= 0x01;
        changedResponse = der.Write();
    }
    // The certificate references change what the CAdES-C time stamp covers.
    std::string changedRefs;
    {
        Der der = Der::Of(xlt1);
        Der& refs = unsignedAttribute(der, OidCertificateRefs());
        Der& hash = refs.kids[0].kids[0].kids.back();  // OtherHashAlgAndValue's value
        // The CAdES-C time stamp covers the references, so its imprint no longer matches:
        // CRYPT_E_HASH_VALUE.
        hash.content[0] ^= 0x01;
        changedRefs = der.Write();
    }
    // Revocation references without the expected three entries.
    std::string shortRefs;
    {
        Der der = Der::Of(xlt1);
        Der& refs = unsignedAttribute(der, OidRevocationRefs());
        // Dropping the last entry gives a structure error, CRYPT_E_BAD_ENCODE, which is no verdict
        // on the signature.
        refs.kids.pop_back();
        shortRefs = der.Write();
    }
    // The signature time stamp covers another signature value.
    std::string changedSignature;
    {
        Der der = Der::Of(xlt1);
        // With signed attributes present, child 5 of the SignerInfo is the signature value; a
        // changed byte fails the signature check with NTE_BAD_SIGNATURE.
        Der& value = der.SignerInfo().kids[5];
        value.content[3] ^= 0x01;
        changedSignature = der.Write();
    }
    const struct Case {
        const char* name;
        std::string signature;
        DWORD code;
        bool mismatch;
    } cases[] = {
        {"changed OCSP response", changedResponse, CRYPT_E_HASH_VALUE, true},
        {"changed certificate references", changedRefs, CRYPT_E_HASH_VALUE, true},
        {"revocation references of two entries", shortRefs, CRYPT_E_BAD_ENCODE, false},
        {"changed signature value", changedSignature, NTE_BAD_SIGNATURE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome tampered = Check(c.signature, nullptr);
        EXPECT_FALSE(tampered.ok);
        EXPECT_EQ(tampered.code, c.code) << std::hex << tampered.code;
        // Only the structure case is expected to be no verdict.
        EXPECT_EQ(IsSignatureMismatch(tampered.code), c.mismatch);
    }
}

// A BasicOCSPResponse on ee2001 by openssl's responder, signed with the given certificate and
// key; with revoked, the CA's database says ee2001 is revoked.
std::string OcspResponseOnEe2001(const std::string& dir, bool revoked, const std::string& pem,
                                 const std::string& key) {
    // index.txt, req and resp are written into dir on every call, so each case overwrites the
    // files of the one before.
    const TestPki& pki = TestPki::Get();
    const std::string env = OpensslEnv(pki);
    std::string serial;
    RunJoined(env + "openssl x509 -noout -serial -in " + Quote(pki.Pem("ee2001")), &serial);
    // openssl prints the serial as name=value; the value runs from after '=' to the first line
    // break.
    serial =
        serial.substr(serial.find('=') + 1, serial.find_first_of("\r\n") - serial.find('=') - 1);
    // awk copies the CA's index and, with r set, marks the row whose fourth column is ee2001's
    // serial as revoked with a reason; openssl then makes a nonce-free request for ee2001 and
    // answers it from that copy, signing with pem and key and a GOST R 34.11-94 digest.
    const std::string cmd =
        "awk -F'\t' -v OFS='\t' -v s=" + serial + " -v r=" + (revoked ? "1" : "0") +
        " 'r && $4 == s { $1 = \"R\"; $3 = \"240101000000Z,keyCompromise\" } { print }' " +
        Quote(pki.dir_ + "/index.txt") + " > " + Quote(dir + "/index.txt") + " && " + env +
        "openssl ocsp -issuer " + Quote(pki.Pem("ca")) + " -cert " + Quote(pki.Pem("ee2001")) +
        " -no_nonce -reqout " + Quote(dir + "/req") + " && " + env + "openssl ocsp -index " +
        Quote(dir + "/index.txt") + " -CA " + Quote(pki.Pem("ca")) + " -rsigner " + Quote(pem) +
        " -rkey " + Quote(key) + " -rmd md_gost94 -reqin " + Quote(dir + "/req") + " -respout " +
        Quote(dir + "/resp");
    std::string log;
    EXPECT_EQ(RunJoined(cmd + " 2>&1", &log), 0) << log;
    // OCSPResponse { status, [0] { ResponseBytes { type, OCTET STRING { Basic } } } }
    Der response = Der::Of(kvtest::ReadFile(dir + "/resp"));
    // Child 1 is the [0] wrapper, its child 0 the ResponseBytes SEQUENCE, and that one's child 1
    // the OCTET STRING whose content is the BasicOCSPResponse.
    return response.kids.at(1).kids.at(0).kids.at(1).content;
}

// The signature with this BasicOCSPResponse as its OCSP value, and its reference naming it (the
// CAdES-C time stamp, checked after the OCSP value, no longer covers the references).
std::string WithOcspResponse(const std::string& xlt1, const std::string& basic) {
    Der der = Der::Of(xlt1);
    Der* attrs = der.SignerInfo().Child(0xA1);
    Der& values = attrs->Attribute(OidRevocationValues())->kids[1].kids[0];
    values.kids[0].kids[0].kids[0] = Der::Of(basic);  // [1] { SEQUENCE OF { Basic } }
    Der& refs = attrs->Attribute(OidRevocationRefs())->kids[1].kids[0];
    // CrlOcspRef / [1] / OcspListID / responses / OcspResponsesID { OcspIdentifier, hash }
    Der& id = refs.kids[0].kids[0].kids[0].kids[0].kids[0];
    // The tbsResponseData: its [1] child is a by-name responder ID, and tag 0x18 is the
    // GeneralizedTime producedAt.
    Der tbs = Der::Of(basic).kids[0];
    Der* responder = tbs.Child(0xA1);
    Der* producedAt = tbs.Child(0x18);
    EXPECT_TRUE(responder != nullptr && producedAt != nullptr);
    if (responder != nullptr && producedAt != nullptr)
        id.kids[0].kids = {*responder, *producedAt};
    // The reference's hash becomes the GOST R 34.11-94 hash of the new response, so value and
    // reference match and only the responder and its verdict are left to judge.
    id.kids[1].kids[1].content = Gost94(basic);
    return der.Write();
}

// The OCSP value speaks only through a trusted responder, and "revoked" is that verdict.
TEST_F(CmsVerifierTest, OcspEvidenceOfATrustedResponderAndItsVerdict) {
    const std::string xlt1 = ExtendToXLongType1(OpensslSign(kData, "ee2001", "-nodetach -cades"));
    ASSERT_FALSE(xlt1.empty());
    const TestPki& pki = TestPki::Get();
    const std::string dir = kvtest::MakeTempDir("kv-signing-ocsp");
    // A twin of the CA: its very name, over a key of its own, signed by itself.
    const std::string env = OpensslEnv(pki);
    // The twin's key and certificate go to the case's temp dir beside the OCSP files.
    const std::string twin = dir + "/twin.pem", twinKey = dir + "/twin.key";
    std::string log;
    // A GOST 2001 key, a request copied from the CA's certificate and signed with that key, then a
    // self-signed certificate from that request: the same name over another key.
    ASSERT_EQ(
        kvtest::RunJoined(env + "openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out " +
                              Quote(twinKey) + " && " + env + "openssl x509 -x509toreq -in " +
                              Quote(pki.Pem("ca")) + " -signkey " + Quote(twinKey) + " -out " +
                              Quote(dir + "/twin.csr") + " && " + env + "openssl x509 -req -in " +
                              Quote(dir + "/twin.csr") + " -signkey " + Quote(twinKey) +
                              " -md_gost94 -days 30 -out " + Quote(twin) + " 2>&1",
                          &log),
        0)
        << log;
    const struct Case {
        const char* name;
        bool revoked;
        std::string pem, key;
        DWORD code;
    } cases[] = {
        {"good, from the responder", false, pki.Pem("ocsp"), pki.Key("ocsp"), 0},
        {"revoked, from the responder", true, pki.Pem("ocsp"), pki.Key("ocsp"), 0x80092010},
        {"good, from an untrusted twin of the CA", false, twin, twinKey, 0x800B0109},
        {"good, from the time-stamping authority", false, pki.Pem("tsa"), pki.Key("tsa"),
         0x800B0109},
    };
    // Each case builds its own response and grafts it into the same xlt1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string basic = OcspResponseOnEe2001(dir, c.revoked, c.pem, c.key);
        Outcome out = Check(WithOcspResponse(xlt1, basic), nullptr);
        EXPECT_FALSE(out.ok);
        // A good response passes its own checks, and then the CAdES-C time stamp tells.
        EXPECT_EQ(out.code, c.code != 0 ? c.code : static_cast<DWORD>(CRYPT_E_HASH_VALUE))
            << std::hex << out.code;
        // Every case, whether revoked, untrusted or a good one failing the CAdES-C check, counts
        // as a verdict.
        EXPECT_TRUE(IsSignatureMismatch(out.code));
    }
    // The temp dir holds the twin's key; it is removed once all cases have run.
    kvtest::fs::remove_all(dir);
}

// CAdES-T: the library's extension with only its signature time stamp kept.
TEST_F(CmsVerifierTest, SignatureTimeStampImprint) {
    const std::string xlt1 = ExtendToXLongType1(OpensslSign(kData, "ee2001", "-nodetach -cades"));
    ASSERT_FALSE(xlt1.empty());
    Der der = Der::Of(xlt1);
    Der* attrs = der.SignerInfo().Child(0xA1);
    ASSERT_NE(attrs, nullptr);
    Der stamp = *attrs->Attribute(FromHex("2A864886F70D010910020E"));
    // Only this one attribute is kept, so no OCSP values, references or CAdES-C time stamp remain
    // to be checked.
    attrs->kids = {stamp};
    const std::string cadesT = der.Write();
    Outcome out = Check(cadesT, nullptr);
    EXPECT_TRUE(out.ok) << std::hex << out.code;
    EXPECT_EQ(OpensslVerdict(cadesT, nullptr), 0);

    // A valid token over a broken signature value: the signature check fails first.
    Der broken = Der::Of(cadesT);
    // The cadesT bytes are parsed afresh so each tamper starts from the valid signature.
    broken.SignerInfo().kids[5].content[0] ^= 0x01;
    EXPECT_EQ(Check(broken.Write(), nullptr).code, NTE_BAD_SIGNATURE);

    // The token's imprint no longer covers the signature value.
    Der token = Der::Of(cadesT);
    // The unsigned attributes, their only attribute, its value set, then the token, a ContentInfo
    // whose SignerInfo belongs to the token's signer.
    Der& tokenInfo = token.SignerInfo().Child(0xA1)->kids[0].kids[1].kids[0];
    Der& tstSigner = tokenInfo.SignerInfo();
    tstSigner.kids[5].content[0] ^= 0x01;  // the token's own signature
    Outcome tampered = Check(token.Write(), nullptr);
    EXPECT_FALSE(tampered.ok);
    // Only a verdict is required here, not a specific code.
    EXPECT_TRUE(IsSignatureMismatch(tampered.code)) << std::hex << tampered.code;
}

// Hand-made attributes show which bytes are hashed: a is 30 03 with contents 06 01 2A, b uses the
// long-form length 81 02 with contents 05 00, and c is empty, so the data is 01 02 03 06 01 2A 05
// 00, eight bytes.
TEST_F(CmsVerifierTest, CAdESCTimeStampDataIsSignatureAndAttributeContents) {
    BYTE signature[] = {1, 2, 3};
    BYTE a[] = {0x30, 0x03, 0x06, 0x01, 0x2A};
    BYTE b[] = {0x30, 0x81, 0x02, 0x05, 0x00};
    BYTE c[] = {0x30, 0x00};
    CRYPT_DATA_BLOB sigBlob{3, signature}, aBlob{5, a}, bBlob{5, b}, cBlob{2, c};
    BYTE* hash = nullptr;
    DWORD length = 0, error = 0;
    ASSERT_TRUE(HashCAdESCTimeStampData(impl_.get(), &sigBlob, &aBlob, &bBlob, &cBlob, &hash,
                                        &length, &error));
    std::string hashed = Gost94(std::string("\x01\x02\x03\x06\x01\x2A\x05\x00", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hash), length), hashed);
    delete[] hash;
}

}  // namespace
