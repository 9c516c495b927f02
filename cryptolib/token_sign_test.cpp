// SPDX-License-Identifier: GPL-3.0-or-later
// Keys on tokens (the test PKCS#11 module): listed in "MY" after the file store's, signing
// every way with the result accepted by openssl, the PIN rules and removal.
#include <algorithm>

#include "cryptolib/test_support.h"
#include "platform/dialogs.h"
#include "platform/state_root.h"
#include "platform/tokens.h"
#include "testing/env_guard.h"
#include "testing/script_on_path.h"
#include "testing/temp_dir.h"
#include "testing/test_tokens.h"

using namespace kvtest;

namespace {

// Holds one duplicated "MY" context with its container name; the destructor releases the context,
// so a TokenCert must own its own reference (OnToken duplicates one) and not a context borrowed
// from an enumeration.
struct TokenCert {
    PCCERT_CONTEXT ctx = nullptr;
    std::string container;
    ~TokenCert() { CertFreeCertificateContext(ctx); }
};

// Calls f(context, container) for every certificate of "MY" in order.
template <class F>
void ForEachMy(F f) {
    HCERTSTORE s =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    PCCERT_CONTEXT c = nullptr;
    // Each call to CertEnumCertificatesInStore releases the context passed in, so c is valid only
    // inside f; a callee that keeps it must duplicate it. The loop ends with c back at nullptr.
    while (s && (c = CertEnumCertificatesInStore(s, c)) != nullptr) {
        std::string container;
        // The container name is what tells a file container from a token one (see
        // IsTokenContainer) and carries the token's serial that OnToken matches on.
        kv::platform::GetCertificateKeyContainer(c, container);
        f(c, container);
    }
    CertCloseStore(s, 0);
}

// Every certificate of "MY" in order, with the container each is linked to.
std::vector<std::pair<Bytes, std::string>> ListMy() {
    std::vector<std::pair<Bytes, std::string>> out;
    ForEachMy([&](PCCERT_CONTEXT c, const std::string& container) {
        // The DER is copied because the context is released on the next enumeration step.
        out.emplace_back(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), container);
    });
    return out;
}

// Only the container names, one per line, with the DER left out; comparing two results compares
// the order of the containers. Example: containers "a" and "b" give "a\nb\n".
std::string Serialised(const std::vector<std::pair<Bytes, std::string>>& list) {
    std::string out;
    for (const auto& [der, container] : list)
        out += container + "\n";
    return out;
}

class TokenKeys : public ::testing::Test {
protected:
    // Pki() runs first so the shared test PKI exists before any certificate is looked up.
    // KELVANE_HOME points at a fresh temporary directory, so the file store starts empty in every
    // test.
    void SetUp() override {
        Pki();
        home_ = std::make_unique<ScopedEnv>("KELVANE_HOME", root_.str());
        use_ = std::make_unique<TestTokens::Use>(tokens_);
        // All five tokens are inserted and their PINs reset before every test, so a token removed
        // or locked by an earlier test (KT-LOCK is locked on purpose) starts each test usable.
        for (const char* serial : {"KT-MAIN", "KT-LOCK", "KT-PAD", "KT-COMB", "KT-HIDE"}) {
            tokens_.Insert(serial);
            tokens_.ResetPin(serial);
        }
        // The session PIN that signing uses; TearDown clears it again.
        SetPINCode(L"1234");
    }
    void TearDown() override { SetPINCode(L""); }

    // The context of the certificate on the token with the serial, by key name.
    std::unique_ptr<TokenCert> OnToken(const std::string& name, const std::string& serial) {
        // The same certificate can sit on several tokens (ee256 is on KT-MAIN, KT-LOCK, KT-PAD and
        // KT-COMB), so a match needs both the DER and the serial in the container name.
        Bytes der = CertificateDerOfPem(Pki().File(name + ".pem"));
        auto out = std::make_unique<TokenCert>();
        ForEachMy([&](PCCERT_CONTEXT c, const std::string& container) {
            if (Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded) == der &&
                container.find("serial=" + serial + ";") != std::string::npos) {
                out->ctx = CertDuplicateCertificateContext(c);
                out->container = container;
            }
        });
        // EXPECT rather than ASSERT so the helper can return; every caller checks ctx itself with
        // ASSERT_TRUE.
        EXPECT_NE(out->ctx, nullptr) << name << " on " << serial;
        return out;
    }

    DWORD Pkcs7(PCCERT_CONTEXT cert, const Bytes& input, DWORD flags, Bytes& out) {
        HGLOBAL h = nullptr;
        DWORD rc = pkcs7Sign(cert, input.data(), static_cast<DWORD>(input.size()), flags, nullptr,
                             nullptr, nullptr, nullptr, &h);
        // Take runs whatever the code, so a failed call leaves out empty and nothing behind in h.
        out = Take(h);
        return rc;
    }

    int OpensslCmsVerify(const Bytes& sig, const Bytes& content, bool detached) {
        std::string dir = CaseDir();
        WriteFile(dir + "/sig.der", std::string(sig.begin(), sig.end()));
        WriteFile(dir + "/content", std::string(content.begin(), content.end()));
        // -binary keeps line ends unchanged so the bytes that were signed are the bytes checked,
        // and -purpose any lets end-entity certificates pass without a signing purpose. The result
        // is openssl's exit status: 0 when the signature verifies.
        std::string args = "cms -verify -binary -inform DER -in '" + dir + "/sig.der' -CAfile '" +
                           Pki().File("ca.pem") + "' -purpose any -out '" + dir + "/out'";
        // A detached signature carries no content, so the content file is handed over separately.
        if (detached)
            args += " -content '" + dir + "/content'";
        return Pki().Openssl(args);
    }

    std::wstring Description(DWORD code) {
        // Zero-filled so the text is terminated even when nothing is written.
        wchar_t text[256] = {};
        GetErrorDescription(code, text, 256);
        return text;
    }

    // Declared before home_ and use_, so the temporary directory is destroyed after the variable
    // is restored and the token use has ended.
    TempDir root_{"kv-token-home"};
    const TestTokens& tokens_ = SharedTestTokens();
    std::unique_ptr<ScopedEnv> home_;
    std::unique_ptr<TestTokens::Use> use_;
};

}  // namespace

TEST_F(TokenKeys, TokenCertificatesFollowTheFileStoreInAStableOrder) {
    // One certificate in a file container first.
    Bytes fileDer = CertificateDerOfPem(Pki().File("ee2001.pem"));
    // The public key of the certificate, as a DER SubjectPublicKeyInfo, is what CreateKeyContainer
    // is given along with the private key file to make the file container.
    const unsigned char* q = fileDer.data();
    X509* x = d2i_X509(nullptr, &q, static_cast<long>(fileDer.size()));
    ASSERT_TRUE(x);
    unsigned char* spki = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
    Bytes pub(spki, spki + n);
    OPENSSL_free(spki);
    X509_free(x);
    std::string container;
    ASSERT_EQ(kv::platform::CreateKeyContainer(ReadFile(Pki().File("ee2001.key")), pub, container),
              0u);
    ASSERT_TRUE(AddToStore(L"MY", fileDer, container));

    auto first = ListMy();
    // Checked before any index is read: the loop and first[1] below need the file entry and the
    // token entries.
    ASSERT_GE(first.size(), 8u);
    EXPECT_EQ(first[0].first, fileDer);
    EXPECT_EQ(first[0].second, container);
    for (size_t i = 1; i < first.size(); ++i)
        EXPECT_TRUE(kv::platform::IsTokenContainer(first[i].second)) << first[i].second;
    // Main 4, Lock, Pad, Combined 1 each; the hidden token's certificate counts as paired.
    EXPECT_EQ(first.size(), 1u + 4 + 1 + 1 + 1 + 1);
    // A second listing in the same order shows the order is stable from one enumeration to the
    // next.
    EXPECT_EQ(Serialised(first), Serialised(ListMy()));
    // A token container name carries the token label, the serial, the key id and the module path,
    // in that order.
    EXPECT_NE(first[1].second.find("token=Kelvane_Main;serial=KT-MAIN;id=%01?module-path=/"),
              std::string::npos)
        << first[1].second;

    // A token taken out drops out of the list; put back, the list is as before.
    tokens_.Remove("KT-LOCK");
    auto without = ListMy();
    EXPECT_EQ(without.size(), first.size() - 1);
    for (const auto& [der, c] : without)
        EXPECT_EQ(c.find("KT-LOCK"), std::string::npos);
    // After reinsertion the containers come back in the same positions as in the first listing.
    tokens_.Insert("KT-LOCK");
    EXPECT_EQ(Serialised(first), Serialised(ListMy()));
}

TEST_F(TokenKeys, EveryKeyKindSignsEveryFormatAcceptedByOpenssl) {
    const Bytes data = Text("Договор поставки на токене");
    struct Case {
        const char* name;
        const char* serial;
    };
    // Four key kinds on KT-MAIN plus two other tokens, so the PIN pad and hidden tokens are
    // covered too.
    const Case kCases[] = {{"ee2001", "KT-MAIN"}, {"ee256", "KT-MAIN"}, {"ee512", "KT-MAIN"},
                           {"rsa", "KT-MAIN"},    {"ee256", "KT-PAD"},  {"ee512", "KT-HIDE"}};
    // Each of the six keys signs with all six flag values: 36 signatures in all.
    const DWORD kFlags[] = {0x201, 0x203, 0x101, 0x103, 0x401, 0x403};
    for (const Case& c : kCases) {
        auto cert = OnToken(c.name, c.serial);
        ASSERT_TRUE(cert->ctx);
        for (DWORD flags : kFlags) {
            Bytes sig;
            ASSERT_EQ(Pkcs7(cert->ctx, data, flags, sig), 0u)
                << c.name << "@" << c.serial << " flags " << std::hex << flags;
            // Bit 0x2 of the flags selects detached verification here: 0x203 is verified detached,
            // 0x201 with the content inside.
            EXPECT_EQ(OpensslCmsVerify(sig, data, flags & 0x2), 0)
                << c.name << "@" << c.serial << " flags " << std::hex << flags;
        }
    }
}

TEST_F(TokenKeys, RawSignaturesHaveTheFileContainersByteOrder) {
    const Bytes data = Text("raw signature over a digest made by the host");
    std::string dir = CaseDir();
    WriteFile(dir + "/data", std::string(data.begin(), data.end()));
    struct Case {
        const char* name;
        const char* serial;
        const char* md;
    };
    const Case kCases[] = {{"ee2001", "KT-MAIN", "md_gost94"},
                           {"ee256", "KT-MAIN", "md_gost12_256"},
                           {"ee512", "KT-MAIN", "md_gost12_512"},
                           {"ee256", "KT-COMB", "md_gost12_256"}};
    for (const Case& c : kCases) {
        auto cert = OnToken(c.name, c.serial);
        ASSERT_TRUE(cert->ctx);
        HGLOBAL h = nullptr;
        // TRUE: the data is hashed first and the signature is made over that digest.
        ASSERT_EQ(Sign(cert->ctx, data.data(), static_cast<DWORD>(data.size()), TRUE, &h), 0u)
            << c.name << "@" << c.serial;
        Bytes sig = Take(h);
        std::reverse(sig.begin(), sig.end());  // CryptoAPI order to openssl's
        WriteFile(dir + "/sig", std::string(sig.begin(), sig.end()));
        // openssl needs the public key on its own, so it is taken out of the certificate and
        // written as PEM.
        ASSERT_EQ(Pki().Openssl("x509 -in '" + Pki().File(std::string(c.name) + ".pem") +
                                "' -pubkey -noout -out '" + dir + "/pub.pem'"),
                  0);
        EXPECT_EQ(Pki().Openssl(std::string("dgst -") + c.md + " -verify '" + dir +
                                "/pub.pem' -signature '" + dir + "/sig' '" + dir + "/data'"),
                  0)
            << c.name << "@" << c.serial;
    }
    // Only the combined mechanisms: a ready hash cannot be signed there.
    auto combined = OnToken("ee256", "KT-COMB");
    // Passing FALSE hands Sign a ready 32-byte value as the hash; the combined token refuses it
    // with the code checked below.
    Bytes hash(32, 0x5A);
    HGLOBAL h = nullptr;
    EXPECT_EQ(Sign(combined->ctx, hash.data(), 32, FALSE, &h), 0x80090008u);
    Take(h);
}

TEST_F(TokenKeys, WrongPinCountsDownAndALockedPinIsNeverTriedAgain) {
    auto cert = OnToken("ee256", "KT-LOCK");
    ASSERT_TRUE(cert->ctx);
    const Bytes data = Text("x");
    Bytes sig;
    // A wrong PIN for KT-LOCK: each failed try is expected to lower the token's counter.
    SetPINCode(L"0000");
    EXPECT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0x8010006Bu);
    EXPECT_NE(Description(0x8010006B).find(L"мало попыток"), std::wstring::npos);
    EXPECT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0x8010006Bu);
    EXPECT_NE(Description(0x8010006B).find(L"последняя попытка"), std::wstring::npos);
    // The third wrong try answers a different code, whose description says the PIN is blocked.
    EXPECT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0x8010006Cu);
    EXPECT_NE(Description(0x8010006C).find(L"заблокирован"), std::wstring::npos);
    // The right PIN now: still locked, and the counter was not touched.
    SetPINCode(L"1234");
    // Even with the right PIN the locked token refuses, and the counter file still reads 0, so no
    // further login was attempted.
    EXPECT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0x8010006Cu);
    EXPECT_EQ(ReadFile(tokens_.dir + "/KT-LOCK.counter"), "0\n");
    // No PIN at all for a token that needs one: the wrong-PIN answer, no try spent.
    tokens_.ResetPin("KT-LOCK");
    SetPINCode(L"");
    // An empty PIN gets the same code as a wrong one.
    EXPECT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0x8010006Bu);
    SetPINCode(L"1234");
    EXPECT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0u);
    // After the reset and one successful login the counter reads 3, which shows the empty-PIN
    // attempt spent no try.
    EXPECT_EQ(ReadFile(tokens_.dir + "/KT-LOCK.counter"), "3\n");
}

TEST_F(TokenKeys, APinPadSignsWithoutAPin) {
    // No session PIN at all: the PIN pad token must sign anyway.
    SetPINCode(L"");
    auto cert = OnToken("ee256", "KT-PAD");
    ASSERT_TRUE(cert->ctx);
    kv::platform::TokenKeyFacts facts;
    // GetTokenKeyFacts reads the token behind the container name; its pinPad field is what tells a
    // PIN pad token.
    ASSERT_EQ(kv::platform::GetTokenKeyFacts(cert->container, facts), 0u);
    EXPECT_TRUE(facts.pinPad);
    const Bytes data = Text("pad");
    Bytes sig;
    ASSERT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0u);
    EXPECT_EQ(OpensslCmsVerify(sig, data, false), 0);
}

// With a display, the PIN pad's login is told in a window that stays until the login ends
// (the scripted zenity waits for the end of its input); a token without a pad shows none, and
// the pad's login sends no PIN, so a wrong one in the session does not matter.
TEST_F(TokenKeys, APinPadsLoginSaysSoInItsWindow) {
    const std::string log = CaseDir() + "/zenity.log";
    EnvGuard logVar("FAKE_ZENITY_LOG");
    ::setenv("FAKE_ZENITY_LOG", log.c_str(), 1);
    // The fake zenity writes each argument on its own line into the log, then reads its input to
    // the end, so it stays open until the caller closes that input.
    ScriptOnPath zenity(CaseDir(), "zenity",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_ZENITY_LOG\"\n"
                        "cat > /dev/null\n",
                        ":99");
    // A wrong session PIN: the pad's login must not send it, so signing still succeeds.
    SetPINCode(L"0000");
    auto pad = OnToken("ee256", "KT-PAD");
    ASSERT_TRUE(pad->ctx);
    const Bytes data = Text("pad window");
    Bytes sig;
    ASSERT_EQ(Pkcs7(pad->ctx, data, 0x201, sig), 0u);
    EXPECT_EQ(OpensslCmsVerify(sig, data, false), 0);
    const std::string args = ReadFile(log);
    EXPECT_NE(args.find("--progress\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--text=" + kv::platform::PinPadNotice::Text("Kelvane_Pad") + "\n"),
              std::string::npos)
        << args;

    // The log is removed so that its absence after the next signing proves no window was opened
    // for a token without a pad.
    std::filesystem::remove(log);
    SetPINCode(L"1234");
    auto plain = OnToken("ee256", "KT-MAIN");
    ASSERT_TRUE(plain->ctx);
    ASSERT_EQ(Pkcs7(plain->ctx, data, 0x201, sig), 0u);
    EXPECT_FALSE(std::filesystem::exists(log));
}

TEST_F(TokenKeys, ARemovedTokenAnswersItsErrorAndWorksWhenPutBack) {
    auto cert = OnToken("ee512", "KT-MAIN");
    ASSERT_TRUE(cert->ctx);
    const Bytes data = Text("removal");
    Bytes sig;
    ASSERT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0u);
    tokens_.Remove("KT-MAIN");
    // The context taken before removal is kept; signing through it now answers the removed-token
    // code.
    EXPECT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0x80100069u);
    HGLOBAL h = nullptr;
    // The raw signing path answers the same code for the removed token.
    EXPECT_EQ(Sign(cert->ctx, data.data(), 1, TRUE, &h), 0x80100069u);
    Take(h);
    EXPECT_NE(Description(0x80100069).find(L"извлечены"), std::wstring::npos);
    tokens_.Insert("KT-MAIN");
    // After reinsertion the same context signs again, with no new lookup.
    ASSERT_EQ(Pkcs7(cert->ctx, data, 0x201, sig), 0u);
    EXPECT_EQ(OpensslCmsVerify(sig, data, false), 0);
}

TEST_F(TokenKeys, AFreeStandingCopyOfATokenCertificateFindsItsKey) {
    Bytes der = CertificateDerOfPem(Pki().File("ee256.pem"));
    // A context made from the DER alone, with no store and no container linked, yet pkcs7Sign
    // finds the token key for it.
    PCCERT_CONTEXT copy =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_TRUE(copy);
    const Bytes data = Text("copy");
    Bytes sig;
    EXPECT_EQ(Pkcs7(copy, data, 0x201, sig), 0u);
    EXPECT_EQ(OpensslCmsVerify(sig, data, false), 0);
    CertFreeCertificateContext(copy);
}

TEST_F(TokenKeys, AContainerNameReachesOnlyModulesThatDiscoveryLists) {
    auto cert = OnToken("ee256", "KT-MAIN");
    ASSERT_TRUE(cert->ctx);
    kv::platform::TokenKeyFacts facts;
    ASSERT_EQ(kv::platform::GetTokenKeyFacts(cert->container, facts), 0u);
    // The same name once the module is no longer registered: as if its token were gone.
    ScopedEnv none("KELVANE_PKCS11_CONFIG_DIRS", "");
    // With no configuration directories listed, the module is not discovered, and the same
    // container name answers the code a removed token gives.
    EXPECT_EQ(kv::platform::GetTokenKeyFacts(cert->container, facts), 0x80100069u);
    std::vector<BYTE> signature;
    const BYTE digest[32] = {};
    // TokenSign fails the same way before producing anything, so the signature vector stays empty.
    EXPECT_EQ(kv::platform::TokenSign(cert->container, 0x1201, digest, 32, kTokenPin, signature),
              0x80100069u);
    EXPECT_TRUE(signature.empty());
}
