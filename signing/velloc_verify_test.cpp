// SPDX-License-Identifier: GPL-3.0-or-later
// The verification operation: signatures openssl made (the library decides) and CAdES-X Long
// Type 1 signatures of a GOST R 34.10-2001 signer (the library hands the decision to the own
// verifier), against data, against a hash, and tampered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/crypt_decode.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"
#include "signing/verifier_test_util.h"
#include "testing/signing/service_fixture.h"

namespace {

using namespace kvtest;
using kvtest::Base64;
using kvtest::Narrow;
using kvtest::Wide;

const std::string kData = "Счёт на оплату 17/2026";

struct Answer {
    std::string success, valid, body;
    std::wstring message, documentName, documentDescription;
};

class VerifyTest : public kvtest::VellocTest {
protected:
    Answer Verify(const std::string& signature, const std::string& data, bool byHash) {
        std::wstring sig = Wide(Base64(signature));
        std::wstring text = Wide(Base64(data));
        std::unique_ptr<CResultObject> result(impl_->Verify(sig.c_str(), text.c_str(), byHash));
        Answer a;
        a.success = Narrow(result->GetString("success"));
        a.valid = Narrow(result->GetString("valid"));
        std::string body = Narrow(result->GetString("body"));
        kvtest::Unbase64(body, a.body);
        a.message = result->GetString("message");
        a.documentName = result->GetString("documentName");
        a.documentDescription = result->GetString("documentDescription");
        return a;
    }
};

const wchar_t kSuccess[] = L"Проверка подписанных данных выполнена успешно";

struct VerifyCase {
    const char* name;
    std::string signature;
    std::string data;
    bool byHash;
    const char* valid;
    bool body;
    int openssl;  // -1: openssl does not judge; else the verdict expected (1 valid)
    // The answer's message: the success text, or the own verifier's refusal with its reason.
    std::wstring message = kSuccess;
};

// The own verifier's answer to a signature it finds invalid: its reason in brackets.
std::wstring NotVerified(DWORD code) {
    auto describe = CCryptoDll::Function<PFN_GetErrorDescription>("GetErrorDescription");
    std::wstring text(describe != nullptr ? describe(code, nullptr, 0) : 0, L'\0');
    if (describe != nullptr)
        describe(code, text.data(), static_cast<DWORD>(text.size() + 1));
    return L"Signature is not verified [" + text + L"]";
}

// The answer to a case: a verdict as expected, the attached content, and openssl's agreement.
void ExpectVerdict(const VerifyCase& c, const Answer& a) {
    EXPECT_EQ(a.success, "1");
    EXPECT_EQ(a.valid, c.valid);
    EXPECT_EQ(a.message, c.message) << Narrow(a.message);
    if (c.body) {
        EXPECT_EQ(a.body, kData);
    }
    if (c.openssl >= 0) {
        bool attached = Der::Of(c.signature).SignedData()[2].kids.size() == 2;
        EXPECT_EQ(OpensslVerdict(c.signature, attached ? nullptr : &c.data) == 0, c.openssl == 1);
    }
}

TEST_F(VerifyTest, VerdictsOfTheLibrary) {
    const std::string other = kData + " (копия)";
    const std::string attached256 = OpensslSign(kData, "ee256", "-nodetach -md md_gost12_256");
    const std::string detached = OpensslSign(kData, "ee2001", "-cades");
    std::string wrongHash = Gost94(kData);
    wrongHash[0] ^= 0x01;
    for (const VerifyCase& c : std::vector<VerifyCase>{
             {"attached, no data", attached256, "", false, "1", true, 1},
             {"detached with its data", detached, kData, false, "1", false, 1},
             {"detached with other data", detached, other, false, "0", false, 0},
             {"detached with its hash", detached, Gost94(kData), true, "1", false, -1},
             {"detached with a wrong hash", detached, wrongHash, true, "0", false, -1},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.signature.empty());
        ExpectVerdict(c, Verify(c.signature, c.data, c.byHash));
    }
}

TEST_F(VerifyTest, VerdictsOfTheOwnVerifier) {
    const std::string other = kData + " (копия)";
    const std::string xlt1 = ExtendToXLongType1(OpensslSign(kData, "ee2001", "-nodetach -cades"));
    const std::string detachedXlt1 = ExtendToXLongType1(OpensslSign(kData, "ee2001", "-cades"));
    ASSERT_FALSE(xlt1.empty());
    ASSERT_FALSE(detachedXlt1.empty());
    ASSERT_TRUE(OcspReferenceNamesItsHash(xlt1));
    std::string wrongHash = Gost94(kData);
    wrongHash[0] ^= 0x01;

    // A tampered OCSP response: the library's CAdES-BES check passes, the own verifier's fails.
    std::string changedResponse, shortRefs;
    {
        Der der = Der::Of(xlt1);
        Der* response = der.SignerInfo().Child(0xA1)->Attribute(OidRevocationValues());
        response->kids[1].kids[0].kids[0].kids[0].kids[0].kids[2].content.back() ^= 0x01;
        changedResponse = der.Write();
        Der refsDer = Der::Of(xlt1);
        Der* refs = refsDer.SignerInfo().Child(0xA1)->Attribute(OidRevocationRefs());
        refs->kids[1].kids[0].kids.pop_back();
        shortRefs = refsDer.Write();
    }
    for (const VerifyCase& c : std::vector<VerifyCase>{
             {"no data", xlt1, "", false, "1", true, 1},
             {"with its data", xlt1, kData, false, "1", true, -1},
             {"detached with its data", detachedXlt1, kData, false, "1", false, 1},
             {"detached with other data", detachedXlt1, other, false, "0", false, 0},
             {"detached with its hash", detachedXlt1, Gost94(kData), true, "1", false, -1},
             {"detached with a wrong hash", detachedXlt1, wrongHash, true, "0", false, -1},
             {"changed OCSP response", changedResponse, "", false, "0", false, -1,
              NotVerified(CRYPT_E_HASH_VALUE)},
         }) {
        SCOPED_TRACE(c.name);
        ExpectVerdict(c, Verify(c.signature, c.data, c.byHash));
    }

    // No verdict: the answer is a failed operation, never "success" next to an error.
    Answer a = Verify(shortRefs, "", false);
    EXPECT_EQ(a.success, "0");
    EXPECT_EQ(a.valid, "0");
    EXPECT_EQ(a.message.rfind(L"Signature is not verified [", 0), 0u) << Narrow(a.message);
}

// The digest of the data by openssl ("md_gost94", "md_gost12_256", "md_gost12_512").
std::string OpensslDigest(const std::string& data, const std::string& md) {
    const TestPki& pki = TestPki::Get();
    std::string dir = kvtest::MakeTempDir("kv-signing-dgst");
    kvtest::WriteFile(dir + "/data", data);
    std::string hex;
    RunJoined(OpensslEnv(pki) + "openssl dgst -" + md + " -r " + kvtest::Quote(dir + "/data"),
              &hex);
    kvtest::fs::remove_all(dir);
    return FromHex(hex.substr(0, hex.find(' ')));
}

// The system's own signatures of every key kind, CAdES-BES and CAdES-X Long Type 1 (from a
// time-stamp service whose tokens carry its chain), attached and detached: each verifies
// against its data and its hash, refuses other data, and agrees with openssl.
TEST_F(VerifyTest, OwnSignaturesOfEveryKeyKind) {
    ASSERT_TRUE(StartServices());
    std::string url = TestPki::Get().TspUrl() + "-chain";
    const std::wstring tsp = Wide(url);
    const std::wstring data = Wide(Base64(kData));
    const std::string other = kData + " (копия)";
    const struct Key {
        int index;
        const char* name;
        const char* md;
    } keys[] = {{0, "GOST 2001", "md_gost94"},
                {1, "GOST 2012-256", "md_gost12_256"},
                {2, "GOST 2012-512", "md_gost12_512"}};
    for (const Key& key : keys) {
        for (bool xlt1 : {false, true}) {
            for (bool detached : {false, true}) {
                SCOPED_TRACE(std::string(key.name) + (xlt1 ? " X Long Type 1" : " BES") +
                             (detached ? " detached" : " attached"));
                std::unique_ptr<CResultObject> made(
                    xlt1 ? impl_->SignDataCAdES_XLT1(data.c_str(), key.index, detached, tsp.c_str(),
                                                     nullptr)
                         : impl_->SignDataCAdES_BES(data.c_str(), key.index, detached, nullptr));
                ASSERT_EQ(Narrow(made->GetString("success")), "1")
                    << Narrow(made->GetString("message"));
                std::string signature;
                ASSERT_TRUE(kvtest::Unbase64(Narrow(made->GetString("body")), signature));
                const std::string hash = OpensslDigest(kData, key.md);
                for (const VerifyCase& c : std::vector<VerifyCase>{
                         {"its data", signature, detached ? kData : "", false, "1", !detached, 1},
                         {"its hash", signature, hash, true, "1", !detached, -1},
                         {"other data", signature, other, false, "0", false, detached ? 0 : -1},
                     }) {
                    SCOPED_TRACE(c.name);
                    ExpectVerdict(c, Verify(c.signature, c.data, c.byHash));
                }
            }
        }
    }
}

// RSA signers as openssl decides: PKCS #7 without signed attributes (the signature covers the
// content's hash itself, inside a DigestInfo), CMS and CAdES-BES, detached, made by openssl and
// by the system itself (UsePKCS7InsteadCMS), against their data and their hash; and the data
// attached to such a signature.
TEST_F(VerifyTest, RsaSignaturesAsOpensslDecides) {
    const int rsa = RsaIndex();
    ASSERT_GE(rsa, 0);
    delete impl_->setParameter(L"UsePKCS7InsteadCMS", L"1");
    const std::wstring data = Wide(Base64(kData));
    std::unique_ptr<CResultObject> made(impl_->SignData(data.c_str(), rsa, true, nullptr));
    delete impl_->setParameter(L"UsePKCS7InsteadCMS", L"0");
    ASSERT_EQ(Narrow(made->GetString("success")), "1") << Narrow(made->GetString("message"));
    std::string own;
    ASSERT_TRUE(kvtest::Unbase64(Narrow(made->GetString("body")), own));
    ASSERT_TRUE(Der::Of(own).SignerInfo().Child(0xA0) == nullptr);  // no signed attributes

    const std::string other = kData + " (копия)";
    const std::string hash = OpensslDigest(kData, "sha256");
    std::string wrongHash = hash;
    wrongHash[0] ^= 0x01;
    const std::pair<const char*, std::string> signatures[] = {
        {"own PKCS #7", own},
        {"openssl PKCS #7", OpensslSign(kData, "rsa", "-noattr -md sha256")},
        {"openssl CMS", OpensslSign(kData, "rsa", "-md sha256")},
        {"openssl CAdES-BES", OpensslSign(kData, "rsa", "-cades -md sha256")},
        {"openssl CMS SHA-512", OpensslSign(kData, "rsa", "-md sha512")},
    };
    // Attaching takes the content the signature covers, and only that.
    const std::wstring sig = Wide(Base64(own)), otherData = Wide(Base64(other));
    std::unique_ptr<CResultObject> attached(impl_->pkcs7AttachData(sig.c_str(), data.c_str()));
    ASSERT_EQ(Narrow(attached->GetString("success")), "1")
        << Narrow(attached->GetString("message"));
    std::string whole;
    ASSERT_TRUE(kvtest::Unbase64(Narrow(attached->GetString("body")), whole));
    EXPECT_EQ(OpensslVerdict(whole, nullptr), 0);
    std::unique_ptr<CResultObject> wrong(impl_->pkcs7AttachData(sig.c_str(), otherData.c_str()));
    EXPECT_EQ(Narrow(wrong->GetString("success")), "0");

    for (const auto& [name, signature] : signatures) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(signature.empty());
        for (const VerifyCase& c : std::vector<VerifyCase>{
                 {"its data", signature, kData, false, "1", false, 1},
                 {"other data", signature, other, false, "0", false, 0},
                 {"its hash", signature, hash, true,
                  std::string(name).find("512") == std::string::npos ? "1" : "0", false, -1},
                 {"a wrong hash", signature, wrongHash, true, "0", false, -1},
             }) {
            SCOPED_TRACE(c.name);
            ExpectVerdict(c, Verify(c.signature, c.data, c.byHash));
        }
    }
}

// RSA signers whose digest the library does not hash with (SHA-1, SHA-224): valid for openssl,
// and answered alike attached and detached, by data and by hash: not supported, never a
// verdict of "invalid".
TEST_F(VerifyTest, RsaDigestsNotOfferedAreNotSupportedEitherWay) {
    const std::wstring notSupported =
        L"verifySign error: Ошибка проверки подписанных данных [Указан неправильный алгоритм]";
    for (const char* md : {"sha1", "sha224"}) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(md) + (detached ? " detached" : " attached"));
            const std::string signature = OpensslSign(
                kData, "rsa", std::string("-md ") + md + (detached ? "" : " -nodetach"));
            ASSERT_FALSE(signature.empty());
            ASSERT_EQ(OpensslVerdict(signature, detached ? &kData : nullptr), 0);
            const Answer a = Verify(signature, detached ? kData : "", false);
            EXPECT_EQ(a.success, "0");
            EXPECT_EQ(a.valid, "0");
            EXPECT_EQ(a.message, notSupported) << Narrow(a.message);
            const Answer byHash = Verify(signature, OpensslDigest(kData, md), true);
            EXPECT_EQ(byHash.success, "0");
            EXPECT_NE(byHash.message.find(L"[Указан неправильный алгоритм]"), std::wstring::npos)
                << Narrow(byHash.message);
        }
    }
}

// A second test PKI whose root is in no store here, with its time-stamp service running;
// made once, removed at exit. It lives beside the test PKI: the $TMPDIR of the test
// that first asks for it is that test's own folder, which goes with the test.
const std::string& ForeignPkiDir() {
    static const std::string dir = [] {
        std::string base =
            kvtest::MakeTempDir("kv-signing-foreign",
                                kvtest::fs::path(TestPki::Get().dir_).parent_path().parent_path());
        std::string pki = base + "/pki";
        std::string script = std::string(KV_SOURCE_DIR) + "/tools/pki/";
        std::string log;
        if (RunJoined("sh " + kvtest::Quote(script + "make-pki.sh") + " " + kvtest::Quote(pki) +
                          " && KV_PKI_OWNER_PID=" + std::to_string(getpid()) + " sh " +
                          kvtest::Quote(script + "pki-services.sh") + " start " +
                          kvtest::Quote(pki) + " >/dev/null 2>&1",
                      &log) != 0) {
            ADD_FAILURE() << log;
            kvtest::fs::remove_all(base);
            return std::string();
        }
        return pki;
    }();
    // Registered once the path exists, so that it runs before the path goes away.
    static const bool cleanup = [] {
        return std::atexit([] {
                   if (dir.empty())
                       return;
                   RunJoined(
                       "sh " +
                       kvtest::Quote(std::string(KV_SOURCE_DIR) + "/tools/pki/pki-services.sh") +
                       " stop " + kvtest::Quote(dir));
                   kvtest::fs::remove_all(kvtest::fs::path(dir).parent_path());
               }) == 0;
    }();
    (void)cleanup;
    return dir;
}

std::string OidCertificateValues() {
    return FromHex("2A864886F70D0109100217");
}
std::string OidSignatureTimeStamp() {
    return FromHex("2A864886F70D010910020E");
}
std::string OidCAdESCTimeStamp() {
    return FromHex("2A864886F70D0109100219");
}

// The evidence of a CAdES-X Long Type 1 signature must come from the trusted PKI: a time stamp
// of a foreign authority, an OCSP response changed after the responder signed it (its
// reference updated to match) and a certificate value swapped for another certificate each
// make the signature invalid, whether the library decides (GOST 2012) or the own verifier
// (GOST 2001).
TEST_F(VerifyTest, EvidenceOfTheTrustedPki) {
    ASSERT_TRUE(StartServices());
    ASSERT_FALSE(ForeignPkiDir().empty());
    const std::wstring trustedTsp = Wide(TestPki::Get().TspUrl());
    std::string foreignPort = kvtest::ReadFile(ForeignPkiDir() + "/port");
    foreignPort.erase(foreignPort.find_last_not_of("\r\n") + 1);
    const std::wstring foreignUrl = Wide("http://127.0.0.1:" + foreignPort + "/tsa");
    const std::wstring data = Wide(Base64(kData));
    const std::string swapped = PemToDer(TestPki::Get().Pem("ee512"));

    const struct Key {
        int index;
        const char* name;
        const char* md;
        bool own;  // the library hands the decision to the own verifier
    } keys[] = {{0, "GOST 2001", "md_gost94", true}, {1, "GOST 2012-256", "md_gost12_256", false}};
    for (const Key& key : keys) {
        SCOPED_TRACE(key.name);
        // A failure shows what the service said, and whether its folder is still there.
        auto sign = [&](const std::wstring& tsp, const std::string& pki) {
            std::unique_ptr<CResultObject> made(
                impl_->SignDataCAdES_XLT1(data.c_str(), key.index, false, tsp.c_str(), nullptr));
            EXPECT_EQ(Narrow(made->GetString("success")), "1")
                << Narrow(made->GetString("message")) << "\n"
                << pki << (kvtest::fs::exists(pki) ? "" : " is gone") << "; its service's log:\n"
                << kvtest::ReadFile(pki + "/services.log");
            std::string der;
            kvtest::Unbase64(Narrow(made->GetString("body")), der);
            return der;
        };
        const std::string trusted = sign(trustedTsp, TestPki::Get().dir_);
        const std::string foreign = sign(foreignUrl, ForeignPkiDir());
        ASSERT_FALSE(trusted.empty());
        ASSERT_FALSE(foreign.empty());

        // The OCSP response's production time changed, its reference hash made to match and
        // the CAdES-C time stamp over the references left out.
        std::string changedResponse, swappedValue;
        {
            Der der = Der::Of(trusted);
            Der& attributes = *der.SignerInfo().Child(0xA1);
            Der& response = attributes.Attribute(OidRevocationValues())
                                ->kids[1]
                                .kids[0]
                                .kids[0]
                                .kids[0]
                                .kids[0];
            Der* producedAt = response.kids[0].Child(0x18);
            ASSERT_NE(producedAt, nullptr);
            producedAt->content[producedAt->content.size() - 2] ^= 0x01;
            Der& reference = attributes.Attribute(OidRevocationRefs())
                                 ->kids[1]
                                 .kids[0]
                                 .kids[0]
                                 .kids[0]
                                 .kids[0]
                                 .kids[0]
                                 .kids[0];
            reference.kids[1].kids[1].content = OpensslDigest(response.Write(), key.md);
            for (size_t i = 0; i < attributes.kids.size(); ++i) {
                if (attributes.kids[i].kids[0].content == OidCAdESCTimeStamp())
                    attributes.kids.erase(attributes.kids.begin() + static_cast<long>(i));
            }
            changedResponse = der.Write();
        }
        {
            Der der = Der::Of(trusted);
            Der* values = der.SignerInfo().Child(0xA1)->Attribute(OidCertificateValues());
            ASSERT_NE(values, nullptr);
            values->kids[1].kids[0].kids[0] = Der::Of(swapped);
            swappedValue = der.Write();
        }
        // The token's time-stamp information signed again by a trusted end entity that has no
        // time-stamping usage.
        std::string wrongUsage;
        {
            Der der = Der::Of(trusted);
            Der& attributes = *der.SignerInfo().Child(0xA1);
            Der& token = attributes.Attribute(OidSignatureTimeStamp())->kids[1].kids[0];
            std::string tstInfo = token.SignedData()[2].kids[1].kids[0].content;
            std::string resigned = OpensslSign(
                tstInfo, "ee2001", "-nodetach -econtent_type 1.2.840.113549.1.9.16.1.4");
            ASSERT_FALSE(resigned.empty());
            token = Der::Of(resigned);
            for (size_t i = 0; i < attributes.kids.size(); ++i) {
                if (attributes.kids[i].kids[0].content == OidCAdESCTimeStamp())
                    attributes.kids.erase(attributes.kids.begin() + static_cast<long>(i));
            }
            wrongUsage = der.Write();
        }
        // The CAdES-C time stamp replaced by the foreign authority's stamp over the same data.
        std::string foreignCTimeStamp;
        {
            Der der = Der::Of(trusted);
            Der& signer = der.SignerInfo();
            Der& attributes = *signer.Child(0xA1);
            std::string stamped = signer.Child(0x04)->content;
            for (const std::string& oid :
                 {OidSignatureTimeStamp(), OidCertificateRefs(), OidRevocationRefs()}) {
                Der* attribute = attributes.Attribute(oid);
                ASSERT_NE(attribute, nullptr);
                stamped += attribute->kids[0].Write() + attribute->kids[1].Write();
            }
            // The original stamp covers exactly these bytes, so only its authority differs.
            std::string dir = kvtest::MakeTempDir("kv-signing-stamp");
            auto file = [&dir](const char* name) { return kvtest::Quote(dir + "/" + name); };
            Der& token = attributes.Attribute(OidCAdESCTimeStamp())->kids[1].kids[0];
            kvtest::WriteFile(dir + "/data", stamped);
            kvtest::WriteFile(dir + "/original", token.Write());
            const std::string openssl = OpensslEnv(TestPki::Get()) + "openssl ts ";
            std::string log;
            ASSERT_EQ(kvtest::RunJoined(
                          openssl + "-verify -token_in -in " + file("original") + " -data " +
                              file("data") + " -CAfile " + kvtest::Quote(TestPki::Get().Pem("ca")) +
                              " && " + openssl + "-query -cert -" + key.md + " -data " +
                              file("data") + " -out " + file("q") + " && " + openssl +
                              "-reply -config " + kvtest::Quote(ForeignPkiDir() + "/tsa.cnf") +
                              " -queryfile " + file("q") + " -token_out -out " + file("t"),
                          &log),
                      0)
                << log;
            token = Der::Of(kvtest::ReadFile(dir + "/t"));
            kvtest::fs::remove_all(dir);
            foreignCTimeStamp = der.Write();
        }
        const struct Case {
            const char* name;
            const std::string& signature;
            const char* valid;
            DWORD reason;  // of the own verifier
        } cases[] = {
            {"trusted evidence", trusted, "1", 0},
            {"foreign time stamp", foreign, "0", 0x800B0109},
            {"time stamp without the time-stamping usage", wrongUsage, "0", 0x800B0110},
            {"foreign CAdES-C time stamp", foreignCTimeStamp, "0", 0x800B0109},
            {"changed OCSP response", changedResponse, "0", NTE_BAD_SIGNATURE},
            {"swapped certificate value", swappedValue, "0", CRYPT_E_HASH_VALUE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Answer a = Verify(c.signature, "", false);
            EXPECT_EQ(a.success, "1");
            EXPECT_EQ(a.valid, c.valid);
            EXPECT_EQ(a.message, key.own && c.reason != 0 ? NotVerified(c.reason) : kSuccess)
                << Narrow(a.message);
        }
    }
}

TEST_F(VerifyTest, FailedOperations) {
    const struct Case {
        const char* name;
        std::wstring signature;
        bool byHash;
        const wchar_t* prefix;
    } cases[] = {
        {"empty signature by data", L"", false,
         L"verifySign error: Ошибка проверки подписанных данных ["},
        {"empty signature by hash", L"", true,
         L"verifyByHash error: Ошибка проверки подписанных данных ["},
        {"undecodable signature", L"!!!!", false,
         L"verifySign error: Ошибка проверки подписанных данных ["},
        {"not a signature", Wide(Base64("\x30\x03\x02\x01\x01")), false,
         L"verifySign error: Ошибка проверки подписанных данных ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CResultObject> result(impl_->Verify(c.signature.c_str(), L"", c.byHash));
        EXPECT_EQ(Narrow(result->GetString("success")), "0");
        EXPECT_EQ(Narrow(result->GetString("valid")), "0");
        EXPECT_EQ(result->GetString("message").rfind(c.prefix, 0), 0u)
            << Narrow(result->GetString("message"));
    }
}

TEST_F(VerifyTest, DocumentNameAndDescriptionOfTheSigner) {
    std::wstring data = Wide(Base64(kData));
    const struct Case {
        const wchar_t* name;
        const wchar_t* description;
    } cases[] = {{L"Договор поставки", L"Приложение 1"}, {L"Договор поставки", L""}};
    for (const Case& c : cases) {
        std::unique_ptr<CResultObject> signedResult(
            impl_->SignDataWithParams(data.c_str(), 0, false, c.name, c.description, nullptr));
        ASSERT_EQ(Narrow(signedResult->GetString("success")), "1")
            << Narrow(signedResult->GetString("message"));
        std::wstring body = signedResult->GetString("body");
        std::unique_ptr<CResultObject> result(impl_->Verify(body.c_str(), L"", false));
        EXPECT_EQ(Narrow(result->GetString("valid")), "1");
        EXPECT_EQ(result->GetString("documentName"), c.name);
        EXPECT_EQ(result->GetString("documentDescription"), c.description);
    }
}

}  // namespace
