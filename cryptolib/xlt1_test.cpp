// SPDX-License-Identifier: GPL-3.0-or-later
#include <openssl/cms.h>
#include <openssl/objects.h>

#include "cryptolib/test_support.h"

using namespace kvtest;

namespace {

// The first value (DER) of an unsigned attribute of the signature's only signer.
Bytes UnsignedValue(const Bytes& sig, const char* oid) {
    // Returns empty when the input is not a CMS ContentInfo or when the attribute is absent.
    const unsigned char* p = sig.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
    Bytes out;
    if (!cms) {
        return out;
    }
    // Only the first signer is read; the signatures under test have one.
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    // -1 starts the search from the beginning, so the first attribute with this type is the one
    // found.
    int idx = CMS_unsigned_get_attr_by_OBJ(si, obj, -1);
    if (idx >= 0) {
        ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, idx), 0);
        unsigned char* d = nullptr;
        // The value is re-encoded with its own tag and length, as an ASN1_TYPE.
        int n = i2d_ASN1_TYPE(t, &d);
        out.assign(d, d + n);
        OPENSSL_free(d);
    }
    ASN1_OBJECT_free(obj);
    CMS_ContentInfo_free(cms);
    return out;
}

// The raw bytes of the first signer's signature value, which the signature time stamp and the
// CAdES-C time stamp are made over.
Bytes SignatureValue(const Bytes& sig) {
    const unsigned char* p = sig.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size()));
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    ASN1_OCTET_STRING* s = CMS_SignerInfo_get0_signature(si);
    Bytes out(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    CMS_ContentInfo_free(cms);
    return out;
}

// Content of the element (tag and length removed).
Bytes Body(const Bytes& der) {
    // Assumes a one-byte tag: the length starts at the second byte.
    size_t pos = 1;
    size_t len = der[pos++];
    // Long form: the low 7 bits give how many length bytes follow. Example: 30 82 01 F4 gives
    // count 2, len 0x01F4 = 500, and the content starts at pos 4.
    if (len & 0x80) {
        size_t count = len & 0x7F;
        len = 0;
        while (count--) {
            len = (len << 8) | der[pos++];
        }
    }
    return Bytes(der.begin() + static_cast<long>(pos), der.begin() + static_cast<long>(pos + len));
}

// Attribute content as the CAdES-C time stamp covers it: the type's DER and the value SET.
Bytes AttributeContent(const char* oidDer, const Bytes& value) {
    // oidDer is already a full DER OBJECT IDENTIFIER (tag, length and content) and is used as
    // given.
    Bytes oid = Text(oidDer);
    Bytes set{0x31};
    // The SET's length in DER form: short for under 128 bytes, one byte after 0x81 up to 255, two
    // bytes after 0x82 beyond that. Example: a 300-byte value gives 31 82 01 2C.
    if (value.size() < 0x80) {
        set.push_back(static_cast<BYTE>(value.size()));
    } else if (value.size() < 0x100) {
        set.push_back(0x81);
        set.push_back(static_cast<BYTE>(value.size()));
    } else {
        set.push_back(0x82);
        set.push_back(static_cast<BYTE>(value.size() >> 8));
        set.push_back(static_cast<BYTE>(value.size()));
    }
    return Cat({oid, set, value});
}

class XLongType1 : public ::testing::Test {
protected:
    // The services are started once for the whole suite; each test then uses the same time stamp
    // and OCSP addresses.
    static void SetUpTestSuite() {
        Pki();
        ASSERT_TRUE(kvtest::StartPkiServices());
    }
    std::wstring TspUrl() const { return Wide(Pki().tsaUrl); }
};

}  // namespace

TEST_F(XLongType1, EveryPartChecksOutWithOpenssl) {
    const auto& pki = Pki();
    std::string dir = CaseDir();
    Bytes data = Text("CAdES-X Long Type 1 content");
    WriteBytes(dir + "/data", data);
    struct Case {
        const char* key;
        DWORD flags;
        DWORD verdict;  // pkcs7Verify: 2001 signers go to the system's own verifier
        const char* md;
    };
    // The two 2001 cases differ only in the flags, so both the embedded and the detached forms of
    // that key are checked.
    const Case kCases[] = {
        {"ee2001", 0x805, 0x12000000, "md_gost94"},
        {"ee2001", 0x807, 0x12000000, "md_gost94"},
        {"ee256", 0x805, 0, "md_gost12_256"},
        {"ee512", 0x807, 0, "md_gost12_512"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.flags));
        Cert cert(c.key);
        std::wstring url = TspUrl();
        HGLOBAL h = nullptr;
        ASSERT_EQ(pkcs7Sign(cert.ctx, data.data(), static_cast<DWORD>(data.size()), c.flags,
                            nullptr, nullptr, nullptr, url.c_str(), &h),
                  0u);
        Bytes sig = Take(h);
        int type = 0;
        ASSERT_EQ(pkcs7GetType(sig.data(), static_cast<DWORD>(sig.size()), &type), 0u);
        EXPECT_EQ(type, KV_TYPE_CADES_X_LONG_TYPE_1);
        // Whether the signature carries its content decides whether openssl is given the content
        // file and whether pkcs7Verify is given a hash.
        const bool detached = c.flags & KV_SIGN_DETACHED;
        WriteBytes(dir + "/x.p7s", sig);
        std::string out;
        // -cades makes openssl check the CAdES signed attributes as well as the CMS signature.
        EXPECT_EQ(
            pki.Openssl("cms -verify -cades -binary -inform DER -in '" + dir + "/x.p7s' -CAfile '" +
                            pki.File("ca.pem") + "' -purpose any -out '" + dir + "/x.out'" +
                            (detached ? " -content '" + dir + "/data'" : std::string()),
                        &out),
            0)
            << out;

        // The signature time stamp covers the signature value.
        Bytes sigValue = SignatureValue(sig);
        // openssl ts checks that the token's message imprint is the hash of exactly these bytes.
        WriteBytes(dir + "/sigvalue", sigValue);
        // The signature time stamp attribute (id-aa-signatureTimeStampToken).
        WriteBytes(dir + "/ts.der", UnsignedValue(sig, "1.2.840.113549.1.9.16.2.14"));
        EXPECT_EQ(pki.Openssl("ts -verify -token_in -in '" + dir + "/ts.der' -data '" + dir +
                                  "/sigvalue' -CAfile '" + pki.File("ca.pem") + "' -untrusted '" +
                                  pki.File("tsa.pem") + "'",
                              &out),
                  0)
            << out;

        // The revocation value is a good OCSP answer for the signer from the responder.
        Bytes revValues = UnsignedValue(sig, "1.2.840.113549.1.9.16.2.24");
        // The revocation values attribute (id-aa-ets-revocationValues) must hold more than its
        // headers.
        ASSERT_GT(revValues.size(), 8u);
        // Two layers are removed: the attribute's outer SEQUENCE and the [1] that wraps the OCSP
        // values, leaving the SEQUENCE OF BasicOCSPResponse.
        Bytes ocspVals = Body(Body(revValues));  // [1] -> SEQUENCE OF
        Bytes firstBasic = Body(ocspVals);       // the one BasicOCSPResponse
        // OCSPResponse { successful, [0] { id-pkix-ocsp-basic, OCTET STRING basic } }
        Bytes octet = Cat({Bytes{0x04, 0x82, static_cast<BYTE>(firstBasic.size() >> 8),
                                 static_cast<BYTE>(firstBasic.size())},
                           firstBasic});
        // The OBJECT IDENTIFIER id-pkix-ocsp-basic, tag and length included.
        Bytes oid = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
        // Every header below uses a two-byte long-form length, so each part must stay under 65536
        // bytes.
        Bytes inner = Cat({Bytes{0x30, 0x82, static_cast<BYTE>((oid.size() + octet.size()) >> 8),
                                 static_cast<BYTE>(oid.size() + octet.size())},
                           oid, octet});
        Bytes tagged = Cat({Bytes{0xA0, 0x82, static_cast<BYTE>(inner.size() >> 8),
                                  static_cast<BYTE>(inner.size())},
                            inner});
        // Response status ENUMERATED 0 (successful) followed by the [0] responseBytes.
        Bytes body = Cat({Bytes{0x0A, 0x01, 0x00}, tagged});
        Bytes resp = Cat(
            {Bytes{0x30, 0x82, static_cast<BYTE>(body.size() >> 8), static_cast<BYTE>(body.size())},
             body});
        WriteBytes(dir + "/ocsp.der", resp);
        // openssl ocsp wants a whole OCSPResponse, so the stored BasicOCSPResponse is wrapped back
        // into one before it is checked against the signer's certificate.
        EXPECT_EQ(pki.Openssl("ocsp -respin '" + dir + "/ocsp.der' -no_nonce -CAfile '" +
                                  pki.File("ca.pem") + "' -issuer '" + pki.File("ca.pem") +
                                  "' -cert '" + pki.File(std::string(c.key) + ".pem") + "'",
                              &out),
                  0)
            << out;
        // The exit status alone does not show the status of the certificate; the printed status
        // must say good.
        EXPECT_NE(out.find(": good"), std::string::npos) << out;

        // The CAdES-C time stamp covers the signature value and the three attributes.
        Bytes stamped =
            Cat({sigValue,
                 AttributeContent("\x06\x0B\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x0E",
                                  UnsignedValue(sig, "1.2.840.113549.1.9.16.2.14")),
                 AttributeContent("\x06\x0B\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x15",
                                  UnsignedValue(sig, "1.2.840.113549.1.9.16.2.21")),
                 AttributeContent("\x06\x0B\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x02\x16",
                                  UnsignedValue(sig, "1.2.840.113549.1.9.16.2.22"))});
        // The CAdES-C time stamp covers the signature value followed by three attributes, each as
        // its type's DER and its value SET, as AttributeContent rebuilds them.
        WriteBytes(dir + "/stamped", stamped);
        // The CAdES-C time stamp attribute (id-aa-ets-escTimeStamp).
        WriteBytes(dir + "/esc.der", UnsignedValue(sig, "1.2.840.113549.1.9.16.2.25"));
        EXPECT_EQ(pki.Openssl("ts -verify -token_in -in '" + dir + "/esc.der' -data '" + dir +
                                  "/stamped' -CAfile '" + pki.File("ca.pem") + "' -untrusted '" +
                                  pki.File("tsa.pem") + "'",
                              &out),
                  0)
            << out;

        Bytes hash;
        if (detached) {
            HGLOBAL hh = nullptr;
            // The hash algorithm follows the openssl digest name of the case.
            DWORD alg = std::string(c.md) == "md_gost94"       ? KV_CALG_GR3411
                        : std::string(c.md) == "md_gost12_256" ? KV_CALG_GR3411_2012_256
                                                               : KV_CALG_GR3411_2012_512;
            ASSERT_EQ(HashEx(data.data(), static_cast<DWORD>(data.size()), alg, &hh), 0u);
            hash = Take(hh);
        }
        HGLOBAL signer = nullptr;
        // For an embedded signature no hash is passed, so the content inside is used; the signer's
        // certificate comes back through the last argument.
        EXPECT_EQ(pkcs7Verify(sig.data(), static_cast<DWORD>(sig.size()),
                              hash.empty() ? nullptr : hash.data(), static_cast<DWORD>(hash.size()),
                              nullptr, &signer),
                  c.verdict);
        // The returned signer certificate must be the one that signed.
        EXPECT_EQ(Take(signer), cert.der);
    }
}

TEST_F(XLongType1, ExtendsACadesBesSignature) {
    Cert cert("ee256");
    Bytes data = Text("extend me");
    HGLOBAL h = nullptr;
    // A CAdES-BES signature with the content inside, made with no time stamp address, to be
    // extended below.
    ASSERT_EQ(pkcs7Sign(cert.ctx, data.data(), static_cast<DWORD>(data.size()), 0x401, nullptr,
                        nullptr, nullptr, nullptr, &h),
              0u);
    Bytes bes = Take(h);
    std::wstring url = TspUrl();
    // Both flag values 0 and 1 are expected to extend the same BES signature.
    for (DWORD flags : {0u, 1u}) {
        ASSERT_EQ(CadesBESToCadesXLongType1(bes.data(), static_cast<DWORD>(bes.size()), url.c_str(),
                                            flags, &h),
                  0u);
        Bytes xl = Take(h);
        int type = 0;
        EXPECT_EQ(pkcs7GetType(xl.data(), static_cast<DWORD>(xl.size()), &type), 0u);
        EXPECT_EQ(type, KV_TYPE_CADES_X_LONG_TYPE_1);
        HGLOBAL content = nullptr;
        EXPECT_EQ(
            pkcs7Verify(xl.data(), static_cast<DWORD>(xl.size()), nullptr, 0, &content, nullptr),
            0u);
        // The extended signature still carries the original content.
        EXPECT_EQ(Take(content), data);
        // An extended signature is extended no further.
        EXPECT_EQ(CadesBESToCadesXLongType1(xl.data(), static_cast<DWORD>(xl.size()), url.c_str(),
                                            flags, &h),
                  0x12000007u);
    }
    // A plain CMS signature is no CAdES-BES.
    ASSERT_EQ(pkcs7Sign(cert.ctx, data.data(), static_cast<DWORD>(data.size()), 0x201, nullptr,
                        nullptr, nullptr, nullptr, &h),
              0u);
    Bytes cms = Take(h);
    // h is still the handle consumed by Take above; the check below shows a refused call writes
    // nullptr into it.
    EXPECT_EQ(
        CadesBESToCadesXLongType1(cms.data(), static_cast<DWORD>(cms.size()), url.c_str(), 0, &h),
        0x12000007u);
    EXPECT_EQ(h, nullptr);
}

TEST_F(XLongType1, FailuresOfTheServicesAndTheSigner) {
    Bytes data = Text("services");
    struct Case {
        const char* key;
        std::wstring url;
        DWORD code;
    };
    const std::wstring good = TspUrl();
    // The time stamp address without its last four characters, so other paths on the same test
    // server can be reached.
    std::wstring base = good.substr(0, good.size() - 4);
    const Case kCases[] = {
        {"revoked", good, 0x80092010},  // OCSP says revoked
        {"expired", good, 0x800B0101},  // 0x4: the signer must be valid now
        {"notyet", good, 0x800B0101},
        {"ee256", base + L"/nothing", 0x12000001},         // the service answers 400
        {"ee256", L"http://127.0.0.1:1/tsa", 0x12000001},  // nobody listens
        {"ee256", L"file:///etc/passwd", 0x12000001},      // only http and https
        {"ee256", base + L"/ocsp", 0x12000001},            // the OCSP side refuses the query
        // Up to 1 MiB the answer is read (and is no time stamp); one byte more is refused.
        {"ee256", base + L"/sized/1m", 0x12000002},
        {"ee256", base + L"/sized/1m+1", 0x12000001},
    };
    for (const Case& c : kCases) {
        Cert cert(c.key);
        HGLOBAL h = nullptr;
        // 0x805 asks for the extended form, so both the OCSP and the time stamp services are
        // reached and any of their failures fails the signing.
        EXPECT_EQ(pkcs7Sign(cert.ctx, data.data(), static_cast<DWORD>(data.size()), 0x805, nullptr,
                            nullptr, nullptr, c.url.c_str(), &h),
                  c.code)
            << c.key;
        // A failed signing leaves no output buffer.
        EXPECT_EQ(h, nullptr);
    }
}
