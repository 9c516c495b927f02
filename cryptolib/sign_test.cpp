// SPDX-License-Identifier: GPL-3.0-or-later
#include <openssl/cms.h>
#include <openssl/err.h>

#include <algorithm>

#include "cryptolib/test_support.h"
#include "platform/state_root.h"

using namespace kvtest;

namespace {

// One row per GOST key family in the test PKI: the fixture name, the HashEx id of its digest, the
// matching openssl digest option, and the value GetSignTypeByCert must report.
struct KeyCase {
    const char* name;
    DWORD hashAlg;  // HashEx id of the key's digest
    const char* opensslMd;
    int signTypeValue;  // GetSignTypeByCert
};
// The names double as file stems: the openssl calls below append .pem and .key to them.
constexpr KeyCase kKeys[] = {
    {"ee2001", KV_CALG_GR3411, "md_gost94", 2},
    {"ee256", KV_CALG_GR3411_2012_256, "md_gost12_256", 3},
    {"ee512", KV_CALG_GR3411_2012_512, "md_gost12_512", 4},
};

// The digest is both the input for hash-signing flags and the value detached checks compare
// against.
Bytes HashOf(const Bytes& data, DWORD alg) {
    HGLOBAL h = nullptr;
    EXPECT_EQ(HashEx(data.data(), static_cast<DWORD>(data.size()), alg, &h), 0u);
    return Take(h);
}

// The output handle is taken into out whether or not signing succeeds, so a refusal leaves out
// holding whatever the library returned, which RefusesWhatItCannotSign expects to be empty.
DWORD SignWith(const Cert& cert, const Bytes& input, DWORD flags, Bytes& out,
               LPCWSTR attrs = nullptr, LPCWSTR name = nullptr, LPCWSTR description = nullptr) {
    HGLOBAL h = nullptr;
    DWORD rc = pkcs7Sign(cert.ctx, input.data(), static_cast<DWORD>(input.size()), flags, attrs,
                         name, description, nullptr, &h);
    out = Take(h);
    return rc;
}

// openssl cms -verify of a signature file, with the content file for a detached one.
int OpensslVerify(const std::string& sig, const std::string& content, bool cades,
                  std::string* out = nullptr) {
    const auto& pki = Pki();
    // -purpose any skips openssl's certificate purpose check, and the recovered content is written
    // to the signature path plus ".out" for comparison.
    std::string args = "cms -verify -binary -inform DER -in '" + sig + "' -CAfile '" +
                       pki.File("ca.pem") + "' -purpose any -out '" + sig + ".out'";
    // An empty content path means the signature is attached, and openssl takes the content from
    // inside it.
    if (!content.empty()) {
        args += " -content '" + content + "'";
    }
    if (cades) {
        args += " -cades";
    }
    return pki.Openssl(args, out);
}

// A Cyrillic prefix followed by 5000 bytes cycling through 0..250, so binary content and byte
// offsets such as the gap at 1000 are exercised.
Bytes SampleData() {
    Bytes data = Text("Договор поставки: ");
    for (int i = 0; i < 5000; ++i) {
        data.push_back(static_cast<BYTE>(i % 251));
    }
    return data;
}

}  // namespace

class Pkcs7Sign : public ::testing::Test {
protected:
    void SetUp() override { Pki(); }
};

// Every key family is signed in every format listed, and each signature must pass openssl, report
// its type and pass the library's own check; detached ones must also fail on a changed hash or
// changed content.
TEST_F(Pkcs7Sign, EveryFormatVerifiesWithOpenssl) {
    struct FlagCase {
        DWORD flags;
        bool cades;
        int type;
    };
    // The hundreds digit picks the format (0x1xx PKCS#7, 0x2xx CMS, 0x4xx CAdES-BES, as the
    // expected types show); the low bits are read below through KV_SIGN_DATA and KV_SIGN_DETACHED.
    const FlagCase kFlags[] = {
        {0x201, false, KV_TYPE_CMS},      {0x203, false, KV_TYPE_CMS},
        {0x101, false, KV_TYPE_PKCS7},    {0x103, false, KV_TYPE_PKCS7},
        {0x401, true, KV_TYPE_CADES_BES}, {0x403, true, KV_TYPE_CADES_BES},
        {0x202, false, KV_TYPE_CMS},      {0x102, false, KV_TYPE_PKCS7},
        {0x402, true, KV_TYPE_CADES_BES},
    };
    std::string dir = CaseDir();
    Bytes data = SampleData();
    WriteBytes(dir + "/data", data);
    for (const KeyCase& k : kKeys) {
        Cert cert(k.name);
        ASSERT_NE(cert.ctx, nullptr) << k.name;
        for (const FlagCase& f : kFlags) {
            SCOPED_TRACE(std::string(k.name) + " flags " + std::to_string(f.flags));
            const bool isData = f.flags & KV_SIGN_DATA;
            const bool detached = f.flags & KV_SIGN_DETACHED;
            // Without KV_SIGN_DATA a precomputed digest is signed, yet openssl checks it against
            // the data file, so the library must sign it as the digest of exactly that data.
            Bytes input = isData ? data : HashOf(data, k.hashAlg);
            Bytes sig;
            ASSERT_EQ(SignWith(cert, input, f.flags, sig), 0u);
            std::string file = dir + "/s.p7s";
            WriteBytes(file, sig);
            std::string out;
            // An attached signature is verified on its own; a detached one needs the data file
            // alongside.
            EXPECT_EQ(OpensslVerify(file, detached ? dir + "/data" : "", f.cades, &out), 0) << out;
            // openssl writes out the content in both cases, so the output file must equal the
            // original data.
            EXPECT_EQ(ReadBytes(file + ".out"), data);

            int type = 0;
            EXPECT_EQ(pkcs7GetType(sig.data(), static_cast<DWORD>(sig.size()), &type), 0u);
            EXPECT_EQ(type, f.type);

            // The library's own check, by content (attached) or by hash, gives the content
            // and the signer back.
            Bytes hash = HashOf(data, k.hashAlg);
            HGLOBAL content = nullptr, signer = nullptr;
            EXPECT_EQ(
                pkcs7Verify(sig.data(), static_cast<DWORD>(sig.size()),
                            detached ? hash.data() : nullptr,
                            detached ? static_cast<DWORD>(hash.size()) : 0, &content, &signer),
                0u);
            // A detached signature gives back empty content and an attached one the original data;
            // the signer output is the certificate's DER.
            EXPECT_EQ(Take(content), detached ? Bytes() : data);
            EXPECT_EQ(Take(signer), cert.der);
            if (detached) {
                Bytes wrong = hash;
                // Flipping the lowest bit of the first hash byte must make the library's check
                // fail.
                wrong[0] ^= 1;
                EXPECT_EQ(pkcs7Verify(sig.data(), static_cast<DWORD>(sig.size()), wrong.data(),
                                      static_cast<DWORD>(wrong.size()), nullptr, nullptr),
                          0x80090006u);
                Bytes other = data;
                // openssl must also reject the detached signature against data whose last byte
                // differs.
                other.back() ^= 1;
                WriteBytes(dir + "/other", other);
                EXPECT_NE(OpensslVerify(file, dir + "/other", f.cades), 0);
            }
        }
    }
}

// Attached signatures in all three formats must fail when one bit of the embedded content changes.
TEST_F(Pkcs7Sign, TamperedAttachedContentIsRejected) {
    Cert cert("ee256");
    std::string dir = CaseDir();
    Bytes data = Text("the quick brown fox jumps over the lazy dog");
    for (DWORD flags : {0x201u, 0x101u, 0x401u}) {
        Bytes sig;
        ASSERT_EQ(SignWith(cert, data, flags, sig), 0u);
        auto at = std::search(sig.begin(), sig.end(), data.begin(), data.end());
        ASSERT_NE(at, sig.end());
        // std::search finds the content inside the encoded signature; at[4] is the 'q' of "quick",
        // and XOR 0x20 turns it into 'Q', a single-bit change.
        at[4] ^= 0x20;
        WriteBytes(dir + "/t.p7s", sig);
        EXPECT_NE(OpensslVerify(dir + "/t.p7s", "", false), 0) << flags;
        EXPECT_EQ(
            pkcs7Verify(sig.data(), static_cast<DWORD>(sig.size()), nullptr, 0, nullptr, nullptr),
            0x80090006u)
            << flags;
    }
}

// Signatures made by openssl with -cades are read back by the library in attached and detached
// form and typed as CAdES-BES.
TEST_F(Pkcs7Sign, SignaturesMadeByOpensslVerify) {
    std::string dir = CaseDir();
    Bytes data = SampleData();
    WriteBytes(dir + "/data", data);
    const auto& pki = Pki();
    for (const KeyCase& k : kKeys) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (detached ? " detached" : " attached"));
            std::string out;
            // -nosmimecap leaves out the S/MIME capabilities attribute, and -nodetach embeds the
            // content for the attached case.
            ASSERT_EQ(pki.Openssl(std::string("cms -sign -binary -cades -nosmimecap -md ") +
                                      k.opensslMd + (detached ? "" : " -nodetach") + " -signer '" +
                                      pki.File(std::string(k.name) + ".pem") + "' -inkey '" +
                                      pki.File(std::string(k.name) + ".key") + "' -in '" + dir +
                                      "/data' -outform DER -out '" + dir + "/o.p7s'",
                                  &out),
                      0)
                << out;
            Bytes sig = ReadBytes(dir + "/o.p7s");
            Bytes hash = HashOf(data, k.hashAlg);
            HGLOBAL content = nullptr;
            EXPECT_EQ(
                pkcs7Verify(sig.data(), static_cast<DWORD>(sig.size()),
                            detached ? hash.data() : nullptr,
                            detached ? static_cast<DWORD>(hash.size()) : 0, &content, nullptr),
                0u);
            EXPECT_EQ(Take(content), detached ? Bytes() : data);
            int type = 0;
            EXPECT_EQ(pkcs7GetType(sig.data(), static_cast<DWORD>(sig.size()), &type), 0u);
            EXPECT_EQ(type, KV_TYPE_CADES_BES);
            // The hash is changed in both passes, but only the detached signature is checked
            // against a supplied hash, so only there must the check fail.
            hash[5] ^= 0x80;
            if (detached) {
                EXPECT_EQ(pkcs7Verify(sig.data(), static_cast<DWORD>(sig.size()), hash.data(),
                                      static_cast<DWORD>(hash.size()), nullptr, nullptr),
                          0x80090006u);
            }
        }
    }
}

// Custom attributes and the two document texts are added to a CAdES-BES signature and read back
// through openssl.
TEST_F(Pkcs7Sign, CadesAttributesAndDocumentNames) {
    Cert cert("ee256");
    std::string dir = CaseDir();
    Bytes data = Text("attributes");
    std::wstring name = kv::platform::Utf8ToUtf16("Договор №1");
    std::wstring description = kv::platform::Utf8ToUtf16("Описание");
    Bytes sig;
    ASSERT_EQ(
        SignWith(cert, data, 0x401, sig, L"1.2.643.100.1=1027700132195;1.2.3.4=#0C0548656C6C6F",
                 name.c_str(), description.c_str()),
        0u);
    WriteBytes(dir + "/a.p7s", sig);
    std::string printed;
    ASSERT_EQ(Pki().Openssl("cms -cmsout -print -inform DER -in '" + dir + "/a.p7s'", &printed), 0);
    for (const char* expected :
         {"signingCertificateV2", "contentType", "signingTime", "messageDigest",
          "1.3.6.1.4.1.311.88.2.1", "1.3.6.1.4.1.311.88.2.2", "1027700132195", "Hello"}) {
        EXPECT_NE(printed.find(expected), std::string::npos) << expected;
    }
    // The CAPICOM texts are UTF-16LE.
    const unsigned char* p = sig.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
    ASSERT_NE(cms, nullptr);
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    // lastpos -3 makes CMS_signed_get0_data_by_OBJ return the value only when the attribute occurs
    // once and holds a single value.
    ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.311.88.2.1", 1);
    auto* value = static_cast<ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, obj, -3, V_ASN1_OCTET_STRING));
    ASSERT_NE(value, nullptr);
    Bytes expected;
    // Each UTF-16 unit is written low byte first, so 'Д' (U+0414) becomes the bytes 14 04.
    for (wchar_t c : name) {
        expected.push_back(static_cast<BYTE>(c & 0xFF));
        expected.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
    }
    EXPECT_EQ(Bytes(ASN1_STRING_get0_data(value),
                    ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)),
              expected);
    ASN1_OBJECT_free(obj);
    CMS_ContentInfo_free(cms);
    EXPECT_EQ(OpensslVerify(dir + "/a.p7s", "", true), 0);
}

// Each refused combination must return its code and leave no output.
TEST_F(Pkcs7Sign, RefusesWhatItCannotSign) {
    Cert cert("ee256");
    Bytes data = Text("data");
    Bytes hash = HashOf(data, KV_CALG_GR3411_2012_256);
    Bytes out;
    struct Refusal {
        DWORD flags;
        const Bytes* input;
        DWORD code;
    };
    const Refusal kRefusals[] = {
        {0x200, &hash, 0x80090009},   // a hash cannot be attached
        {0x205, &data, 0x80090009},   // 0x4 belongs to CAdES-X Long Type 1
        {0x001, &data, 0x80090009},   // no format
        {0x1201, &data, 0x80090009},  // unknown bit
        {0x202, &data, 0x80090002},   // "hash" of the wrong length
        {0x805, &data, 0x12000006},   // CAdES-X Long Type 1 without a service address
    };
    for (const Refusal& r : kRefusals) {
        EXPECT_EQ(SignWith(cert, *r.input, r.flags, out), r.code) << r.flags;
        EXPECT_TRUE(out.empty());
    }
    // An attribute text with no '=' is refused as a bad parameter.
    EXPECT_EQ(SignWith(cert, data, 0x201, out, L"no equals sign"),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A DER value is pairs of hexadecimal digits and nothing else: no sign, space or 0x inside.
    for (const wchar_t* attributes :
         {L"1.2.3.4=#0C+548656C6C6F", L"1.2.3.4=#0C 548656C6C6F", L"1.2.3.4=#0x0548656C6C6F",
          L"1.2.3.4=#0C0548656C6C6", L"1.2.3.4=#zz", L"1.2.3.4=#0C05-8656C6C6F"}) {
        // Each string breaks one rule: a plus sign, a space, a 0x prefix, an odd digit count,
        // non-hex letters, and a minus sign.
        EXPECT_EQ(SignWith(cert, data, 0x201, out, attributes),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << kv::platform::Utf16ToUtf8(attributes);
    }
    // A certificate whose key is in no container.
    Bytes caDer = CertificateDerOfPem(Pki().File("ca.pem"));
    PCCERT_CONTEXT ca = CertCreateCertificateContext(X509_ASN_ENCODING, caDer.data(),
                                                     static_cast<DWORD>(caDer.size()));
    ASSERT_NE(ca, nullptr);
    HGLOBAL h = nullptr;
    // The certificate parses, but with no container holding its key the call fails and h stays
    // null.
    EXPECT_EQ(pkcs7Sign(ca, data.data(), 4, 0x201, nullptr, nullptr, nullptr, nullptr, &h),
              0x8009000Du);
    EXPECT_EQ(h, nullptr);
    CertFreeCertificateContext(ca);
}

// The PIN set by SetPINCode is state the later signing calls read: no PIN and a wrong PIN fail
// alike, the right one signs, and the empty PIN is set at the end so later tests start without it.
TEST_F(Pkcs7Sign, EncryptedKeyNeedsThePin) {
    Cert cert("eepin");
    Bytes data = Text("pin");
    Bytes out;
    SetPINCode(nullptr);
    EXPECT_EQ(SignWith(cert, data, 0x201, out), 0x8010006Bu);
    SetPINCode(L"0000");
    EXPECT_EQ(SignWith(cert, data, 0x201, out), 0x8010006Bu);
    SetPINCode(L"1234");
    EXPECT_EQ(SignWith(cert, data, 0x201, out), 0u);
    EXPECT_FALSE(out.empty());
    SetPINCode(L"");
}

// A PIN longer than the key's password buffer (1024 bytes) opens no key, not even one
// encrypted under its first 1024 characters; the PIN that fits the buffer opens it.
TEST_F(Pkcs7Sign, PinLongerThanThePasswordBufferOpensNoKey) {
    // One character is added per step until the size reaches 1024, so prefix is exactly 1024
    // characters of 'a' to 'z' repeating.
    std::string prefix;
    for (int i = 0; prefix.size() < 1024; ++i)
        prefix += static_cast<char>('a' + i % 26);
    {
        // The key opens under its own PIN, and the GOST engine that reads it is loaded.
        Cert original("eepin");
        Bytes signature;
        SetPINCode(L"1234");
        ASSERT_EQ(SignWith(original, Text("pin"), 0x201, signature), 0u);
    }
    // eepin's key, encrypted under the prefix, in a container of its own that a context of
    // eepin's certificate outside any store is linked to.
    std::string pem = ReadFile(Pki().File("eepin.key"));
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // The fixture key is decrypted with its PIN, 1234, so it can be encrypted again under the
    // prefix.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>("1234"));
    BIO_free(in);
    ASSERT_NE(key, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    // PKCS#8 with AES-256-CBC under the full 1024-character password, so only a PIN equal to
    // prefix can open the new container.
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), prefix.data(),
                                            static_cast<int>(prefix.size()), nullptr, nullptr),
              1);
    char* text = nullptr;
    const long length = BIO_get_mem_data(out, &text);
    const std::string encrypted(text, static_cast<size_t>(length));
    BIO_free(out);
    unsigned char* spki = nullptr;
    const int spkiLength = i2d_PUBKEY(key, &spki);
    const std::vector<BYTE> publicKey(spki, spki + spkiLength);
    OPENSSL_free(spki);
    EVP_PKEY_free(key);
    std::string container;
    ASSERT_EQ(kv::platform::CreateKeyContainer(encrypted, publicKey, container), 0u);
    const Bytes der = CertificateDerOfPem(Pki().File("eepin.pem"));
    PCCERT_CONTEXT cert =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    ASSERT_EQ(kv::platform::LinkCertificateToKeyContainer(cert, container), 0u);

    // The exact prefix signs; one extra character, 3000 extra, or one fewer all fail, so a longer
    // PIN is not cut down to the buffer and a shorter one is not matched as a prefix.
    const struct {
        std::string pin;
        DWORD code;
    } cases[] = {
        {prefix, 0},
        {prefix + "z", 0x8010006Bu},
        {prefix + std::string(3000, 'z'), 0x8010006Bu},
        {prefix.substr(0, 1023), 0x8010006Bu},
    };
    const Bytes data = Text("pin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin.size());
        // Widening char by char is exact here because every PIN character is ASCII.
        const std::wstring pin(c.pin.begin(), c.pin.end());
        SetPINCode(pin.c_str());
        HGLOBAL h = nullptr;
        EXPECT_EQ(pkcs7Sign(cert, data.data(), static_cast<DWORD>(data.size()), 0x201, nullptr,
                            nullptr, nullptr, nullptr, &h),
                  c.code);
        // Output must exist exactly when the call succeeds.
        EXPECT_EQ(Take(h).empty(), c.code != 0);
    }
    // The PIN is cleared and the extra container deleted so that later tests see neither.
    SetPINCode(L"");
    CertFreeCertificateContext(cert);
    EXPECT_EQ(kv::platform::DeleteKeyContainer(container), 0u);
}

TEST_F(Pkcs7Sign, AttachAndDetachKeepTheSignatureValid) {
    // CAdES-BES carries the content's digest; PKCS#7 has no signed attributes, so the
    // signature value itself decides which content may be attached.
    for (DWORD flags : {0x403u, 0x103u}) {
        // Each format starts from a detached signature over the data, then gets its content
        // attached and detached again.
        SCOPED_TRACE(flags);
        Cert cert("ee2001");
        std::string dir = CaseDir();
        Bytes data = SampleData();
        WriteBytes(dir + "/data", data);
        Bytes detached;
        ASSERT_EQ(SignWith(cert, data, flags, detached), 0u);

        HGLOBAL h = nullptr;
        HGLOBAL content = nullptr;
        // A detached signature has no content to hand out, and content must stay null.
        EXPECT_EQ(pkcs7GetData(detached.data(), static_cast<DWORD>(detached.size()), &content),
                  0x80092004u);
        EXPECT_EQ(content, nullptr);
        Bytes wrong = data;
        wrong[0] ^= 1;
        // Content whose first byte differs is refused, and h stays null.
        EXPECT_EQ(pkcs7AttachData(detached.data(), static_cast<DWORD>(detached.size()),
                                  wrong.data(), static_cast<DWORD>(wrong.size()), 1, &h),
                  0x80091007u);
        EXPECT_EQ(h, nullptr);
        ASSERT_EQ(pkcs7AttachData(detached.data(), static_cast<DWORD>(detached.size()), data.data(),
                                  static_cast<DWORD>(data.size()), 1, &h),
                  0u);
        Bytes attached = Take(h);
        WriteBytes(dir + "/att.p7s", attached);
        EXPECT_EQ(OpensslVerify(dir + "/att.p7s", "", true), 0);
        ASSERT_EQ(pkcs7GetData(attached.data(), static_cast<DWORD>(attached.size()), &content), 0u);
        EXPECT_EQ(Take(content), data);

        // Passing no content detaches it again, and the result must match the first detached
        // signature byte for byte.
        ASSERT_EQ(pkcs7AttachData(attached.data(), static_cast<DWORD>(attached.size()), nullptr, 0,
                                  1, &h),
                  0u);
        Bytes again = Take(h);
        WriteBytes(dir + "/det.p7s", again);
        EXPECT_EQ(OpensslVerify(dir + "/det.p7s", dir + "/data", true), 0);
        EXPECT_EQ(again, detached);
    }
}

// The raw value from Sign must verify with openssl dgst only after its bytes are reversed; TRUE
// hands Sign the data and FALSE hands it a precomputed digest, and both must verify against the
// data file.
TEST(RawSign, ReversedValueVerifiesWithOpenssl) {
    std::string dir = CaseDir();
    Bytes data = SampleData();
    WriteBytes(dir + "/data", data);
    const auto& pki = Pki();
    for (const KeyCase& k : kKeys) {
        SCOPED_TRACE(k.name);
        Cert cert(k.name);
        for (BOOL hashFirst : {TRUE, FALSE}) {
            Bytes input = hashFirst ? data : HashOf(data, k.hashAlg);
            HGLOBAL h = nullptr;
            ASSERT_EQ(Sign(cert.ctx, input.data(), static_cast<DWORD>(input.size()), hashFirst, &h),
                      0u);
            Bytes sig = Take(h);
            std::reverse(sig.begin(), sig.end());
            WriteBytes(dir + "/sig", sig);
            std::string out;
            // The public key is taken out of the certificate into a PEM file for dgst -verify.
            ASSERT_EQ(pki.Openssl("x509 -in '" + pki.File(std::string(k.name) + ".pem") +
                                  "' -pubkey -noout -out '" + dir + "/pub.pem'"),
                      0);
            EXPECT_EQ(pki.Openssl(std::string("dgst -") + k.opensslMd + " -verify '" + dir +
                                      "/pub.pem' -signature '" + dir + "/sig' '" + dir + "/data'",
                                  &out),
                      0)
                << out;
        }
    }
}

// Verify checks an openssl-made GOST 2001 signature given only the raw digest, signature bytes and
// public key bytes.
TEST(RawVerify, ChecksGost2001SignaturesMadeByOpenssl) {
    std::string dir = CaseDir();
    Bytes data = SampleData();
    WriteBytes(dir + "/data", data);
    const auto& pki = Pki();
    ASSERT_EQ(pki.Openssl("dgst -md_gost94 -sign '" + pki.File("ee2001.key") + "' -out '" + dir +
                          "/sig' '" + dir + "/data'"),
              0);
    Bytes sig = ReadBytes(dir + "/sig");
    Bytes hash = HashOf(data, KV_CALG_GR3411);
    // The key bytes inside the certificate's key OCTET STRING.
    Bytes der = CertificateDerOfPem(pki.File("ee2001.pem"));
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const unsigned char* pk = nullptr;
    int pkLen = 0;
    X509_PUBKEY_get0_param(nullptr, &pk, &pkLen, nullptr, X509_get_X509_PUBKEY(x));
    // The key field is 66 bytes: a two-byte OCTET STRING header and 64 key bytes, which pk + 2
    // skips to.
    ASSERT_EQ(pkLen, 66);
    Bytes key(pk + 2, pk + pkLen);
    X509_free(x);
    const DWORD flags = 0x2 | 0x200;  // CryptoPro A parameters, CryptoPro hash parameters
    EXPECT_EQ(Verify(hash.data(), 32, 0, sig.data(), static_cast<DWORD>(sig.size()), key.data(), 64,
                     flags, 0),
              0u);
    // One flipped bit in the signature must make Verify fail.
    sig[10] ^= 1;
    EXPECT_EQ(Verify(hash.data(), 32, 0, sig.data(), static_cast<DWORD>(sig.size()), key.data(), 64,
                     flags, 0),
              0x80090006u);
    // A key length of 63 instead of 64 must give a code other than the one for a bad signature.
    EXPECT_EQ(Verify(hash.data(), 32, 0, sig.data(), static_cast<DWORD>(sig.size()), key.data(), 63,
                     flags, 0),
              0x80090003u);
}

// The sign type values follow kKeys, with RSA at 1; the expired and not-yet-valid certificates
// still get their type but fail VerifyCertificate, and the CA certificate itself verifies.
TEST(Certificates, SignTypeAndChainChecks) {
    const auto& pki = Pki();
    struct CertCase {
        const char* name;
        int signTypeValue;
        DWORD verdict;
    };
    const CertCase kCerts[] = {
        {"ee2001", 2, 0},           {"ee256", 3, 0},           {"ee512", 4, 0}, {"rsa", 1, 0},
        {"expired", 3, 0x80090006}, {"notyet", 3, 0x80090006}, {"ca", 2, 0},
    };
    for (const CertCase& c : kCerts) {
        Bytes der = CertificateDerOfPem(pki.File(std::string(c.name) + ".pem"));
        int value = 0;
        EXPECT_EQ(GetSignTypeByCert(der.data(), static_cast<DWORD>(der.size()), &value), 0u)
            << c.name;
        EXPECT_EQ(value, c.signTypeValue) << c.name;
        EXPECT_EQ(VerifyCertificate(der.data(), static_cast<DWORD>(der.size()), nullptr, 0),
                  c.verdict)
            << c.name;
    }
    // A certificate of another authority does not chain to the store's root.
    std::string dir = CaseDir();
    // A self-signed GOST 2012-256 certificate made on the spot has no path to the test root.
    ASSERT_EQ(
        pki.Openssl("req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout '" + dir +
                    "/k' -subj /CN=Stranger -days 2 -outform DER -out '" + dir + "/c.der'"),
        0);
    Bytes stranger = ReadBytes(dir + "/c.der");
    EXPECT_EQ(VerifyCertificate(stranger.data(), static_cast<DWORD>(stranger.size()), nullptr, 0),
              0x80090006u);
    // Text that is not DER gives the same decoding error from both calls.
    Bytes garbage = Text("not a certificate");
    int value = 0;
    EXPECT_EQ(GetSignTypeByCert(garbage.data(), static_cast<DWORD>(garbage.size()), &value),
              0x80092002u);
    EXPECT_EQ(VerifyCertificate(garbage.data(), static_cast<DWORD>(garbage.size()), nullptr, 0),
              0x80092002u);
}

// Every cut of a valid signature, from empty to one byte short, must make each inspection call
// fail and leave h null.
TEST(Inspection, MalformedSignaturesGiveErrorsNotCrashes) {
    Cert cert("ee256");
    Bytes sig;
    ASSERT_EQ(SignWith(cert, Text("x"), 0x201, sig), 0u);
    for (size_t cut : {size_t(0), size_t(1), size_t(2), sig.size() / 2, sig.size() - 1}) {
        Bytes part(sig.begin(), sig.begin() + cut);
        int type = -1;
        HGLOBAL h = nullptr;
        // The empty cut passes a null pointer with length zero.
        const BYTE* p = part.empty() ? nullptr : part.data();
        EXPECT_NE(pkcs7GetType(p, static_cast<DWORD>(part.size()), &type), 0u) << cut;
        EXPECT_NE(pkcs7GetData(p, static_cast<DWORD>(part.size()), &h), 0u) << cut;
        EXPECT_NE(pkcs7Verify(p, static_cast<DWORD>(part.size()), nullptr, 0, &h, nullptr), 0u)
            << cut;
        EXPECT_NE(pkcs7AttachData(p, static_cast<DWORD>(part.size()), nullptr, 0, 1, &h), 0u)
            << cut;
        EXPECT_EQ(h, nullptr);
    }
}

// The PDF hook hashes byte ranges with HashBegUpdEnd and signs that hash as CAdES-BES: every key
// family must come out with a signature over the same ranges.
TEST_F(Pkcs7Sign, StagedHashSignsTheRangesForEveryKey) {
    std::string dir = CaseDir();
    Bytes data = SampleData();
    // The gap covers bytes 1000 to 1299, so the hashed ranges are the first 1000 bytes and
    // everything from byte 1300 on.
    const size_t gap = 1000, gapLength = 300;
    // The data without its gap: what the two ranges cover.
    Bytes ranges = data;
    ranges.erase(ranges.begin() + gap, ranges.begin() + gap + gapLength);
    WriteBytes(dir + "/ranges", ranges);
    for (const KeyCase& k : kKeys) {
        SCOPED_TRACE(k.name);
        Cert cert(k.name);
        ULONG_PTR ctx = 0;
        HGLOBAL h = nullptr;
        // The context value travels through ctx from BEGIN through both UPDATEs to END, which
        // writes the digest to h; no algorithm is named, yet the one hash must sign with 0x402 for
        // every key family.
        ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_BEGIN, &ctx, nullptr), 0u);
        ASSERT_EQ(HashBegUpdEnd(data.data(), gap, KV_HASH_UPDATE, &ctx, nullptr), 0u);
        ASSERT_EQ(HashBegUpdEnd(data.data() + gap + gapLength,
                                static_cast<DWORD>(data.size() - gap - gapLength), KV_HASH_UPDATE,
                                &ctx, nullptr),
                  0u);
        ASSERT_EQ(HashBegUpdEnd(nullptr, 0, KV_HASH_END, &ctx, &h), 0u);
        Bytes hash = Take(h);
        Bytes sig;
        ASSERT_EQ(SignWith(cert, hash, 0x402, sig), 0u);
        WriteBytes(dir + "/pdf.p7s", sig);
        std::string out;
        EXPECT_EQ(OpensslVerify(dir + "/pdf.p7s", dir + "/ranges", true, &out), 0) << out;
    }
}

// An RSA certificate signs in attached CMS and detached CAdES-BES form, and flags & 0x400 tells
// openssl when to check the CAdES attributes.
TEST_F(Pkcs7Sign, RsaCertificatesSignToo) {
    Cert cert("rsa");
    std::string dir = CaseDir();
    Bytes data = Text("rsa content");
    WriteBytes(dir + "/data", data);
    for (DWORD flags : {0x201u, 0x403u}) {
        Bytes sig;
        ASSERT_EQ(SignWith(cert, data, flags, sig), 0u) << flags;
        WriteBytes(dir + "/r.p7s", sig);
        std::string out;
        EXPECT_EQ(OpensslVerify(dir + "/r.p7s", flags & KV_SIGN_DETACHED ? dir + "/data" : "",
                                flags & 0x400, &out),
                  0)
            << out;
    }
}
