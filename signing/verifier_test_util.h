// SPDX-License-Identifier: GPL-3.0-or-later
// Test helpers of the verifier: signatures made by openssl with the test PKI's keys, and a DER
// tree for making tampered copies of them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "platform/memory.h"
#include "signing/crypto_dll.h"
#include "testing/signing/service_fixture.h"

namespace kvtest {

// One DER element; constructed ones keep their children, primitive ones their content.
struct Der {
    unsigned char tag = 0;
    std::string content;
    std::vector<Der> kids;

    bool Constructed() const { return (tag & 0x20) != 0; }
    Der& operator[](size_t i) { return kids.at(i); }

    static bool Parse(const std::string& bytes, size_t& pos, Der& out) {
        if (pos + 2 > bytes.size())
            return false;
        out.tag = static_cast<unsigned char>(bytes[pos++]);
        size_t length = static_cast<unsigned char>(bytes[pos++]);
        if (length & 0x80) {
            size_t n = length & 0x7F;
            if (n == 0 || n > 4 || pos + n > bytes.size())
                return false;
            length = 0;
            for (size_t i = 0; i < n; ++i)
                length = length << 8 | static_cast<unsigned char>(bytes[pos++]);
        }
        if (pos + length > bytes.size())
            return false;
        std::string content = bytes.substr(pos, length);
        pos += length;
        if (out.Constructed()) {
            size_t inner = 0;
            while (inner < content.size()) {
                Der kid;
                if (!Parse(content, inner, kid))
                    return false;
                out.kids.push_back(kid);
            }
        } else {
            out.content = content;
        }
        return true;
    }
    static Der Of(const std::string& bytes) {
        Der der;
        size_t pos = 0;
        EXPECT_TRUE(Parse(bytes, pos, der));
        return der;
    }
    std::string Write() const {
        std::string body;
        if (Constructed()) {
            for (const Der& kid : kids)
                body += kid.Write();
        } else {
            body = content;
        }
        std::string out(1, static_cast<char>(tag));
        size_t n = body.size();
        if (n < 0x80) {
            out += static_cast<char>(n);
        } else {
            std::string len;
            while (n > 0) {
                len.insert(len.begin(), static_cast<char>(n & 0xFF));
                n >>= 8;
            }
            out += static_cast<char>(0x80 | len.size());
            out += len;
        }
        return out + body;
    }
    // SignedData of a ContentInfo, and its pieces.
    Der& SignedData() { return kids.at(1).kids.at(0); }
    Der& SignerInfo() {
        Der& sd = SignedData();
        return sd.kids.back().kids.at(0);
    }
    // The child with the tag, or null.
    Der* Child(unsigned char childTag) {
        for (Der& kid : kids) {
            if (kid.tag == childTag)
                return &kid;
        }
        return nullptr;
    }
    // The attribute of a [0]/[1] attribute list with this OID content, or null.
    Der* Attribute(const std::string& oidContent) {
        for (Der& attribute : kids) {
            if (!attribute.kids.empty() && attribute.kids[0].content == oidContent)
                return &attribute;
        }
        return nullptr;
    }
};

inline std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Object identifier contents used by the tests.
inline std::string OidSigningTime() {
    return FromHex("2A864886F70D010905");
}
inline std::string OidMessageDigest() {
    return FromHex("2A864886F70D010904");
}
inline std::string OidRevocationValues() {
    return FromHex("2A864886F70D0109100218");
}
inline std::string OidRevocationRefs() {
    return FromHex("2A864886F70D0109100216");
}
inline std::string OidCertificateRefs() {
    return FromHex("2A864886F70D0109100215");
}

// Starts the test PKI's time-stamp and OCSP service once (TestPki stops it): the same start as
// every other test's, whichever comes first.
inline bool StartServices() {
    return TestPki::Get().StartServices();
}

// The crypto library's CAdES-X Long Type 1 extension of a CAdES-BES signature through the
// local services; empty (with the service's log) on failure.
inline std::string ExtendToXLongType1(const std::string& bes) {
    if (!StartServices()) {
        ADD_FAILURE() << "the time-stamp and OCSP service did not start";
        return {};
    }
    auto extend = CCryptoDll::Function<PFN_CadesBESToCadesXLongType1>("CadesBESToCadesXLongType1");
    if (extend == nullptr) {
        ADD_FAILURE() << "no CadesBESToCadesXLongType1";
        return {};
    }
    std::wstring url;
    for (char c : TestPki::Get().TspUrl())
        url += static_cast<wchar_t>(c);
    HGLOBAL block = nullptr;
    DWORD rc = extend(reinterpret_cast<const BYTE*>(bes.data()), static_cast<DWORD>(bes.size()),
                      url.c_str(), 0, &block);
    EXPECT_EQ(rc, 0u) << ReadFile(TestPki::Get().dir_ + "/services.log");
    std::string out;
    if (block != nullptr) {
        out.assign(static_cast<const char*>(GlobalLock(block)), GlobalSize(block));
        GlobalUnlock(block);
        GlobalFree(block);
    }
    return out;
}

// True when the OCSP reference of a CAdES-X Long Type 1 signature names its hash algorithm.
inline bool OcspReferenceNamesItsHash(const std::string& xlt1) {
    Der der = Der::Of(xlt1);
    Der* attrs = der.SignerInfo().Child(0xA1);
    Der* refs = attrs != nullptr ? attrs->Attribute(OidRevocationRefs()) : nullptr;
    if (refs == nullptr)
        return false;
    // CompleteRevocationRefs / CrlOcspRef / [1] / OcspListID / responses / OcspResponsesID
    Der& id = refs->kids[1].kids[0].kids[0].kids[0].kids[0].kids[0].kids[0];
    return id.kids.size() == 2 && !id.kids[1].kids.empty() && !id.kids[1].kids[0].kids.empty();
}

inline std::string OpensslEnv(const TestPki& pki) {
    return "OPENSSL_CONF=" + Quote(pki.dir_ + "/openssl.cnf") + " ";
}

// openssl cms -sign over data with the named end entity; options such as "-nodetach",
// "-noattr", "-cades", "-nocerts". Empty on failure.
inline std::string OpensslSign(const std::string& data, const std::string& signer,
                               const std::string& options, const std::string& extraSigner = "") {
    const TestPki& pki = TestPki::Get();
    std::string dir = MakeTempDir("kv-signing-sign");
    WriteFile(dir + "/data", data);
    std::string md = options.find("-md ") == std::string::npos ? "-md md_gost94 " : "";
    std::string cmd = OpensslEnv(pki) + "openssl cms -sign -binary -nosmimecap -outform DER " + md +
                      options + " -signer " + Quote(pki.Pem(signer)) + " -inkey " +
                      Quote(pki.Key(signer));
    if (!extraSigner.empty()) {
        cmd += " -signer " + Quote(pki.Pem(extraSigner)) + " -inkey " + Quote(pki.Key(extraSigner));
    }
    cmd += " -in " + Quote(dir + "/data") + " -out " + Quote(dir + "/s.p7s");
    std::string log;
    std::string out;
    if (RunJoined(cmd, &log) == 0)
        out = ReadFile(dir + "/s.p7s");
    fs::remove_all(dir);
    EXPECT_FALSE(out.empty()) << log;
    return out;
}

// openssl's verdict on a signature (0 verified), with the detached content when given.
inline int OpensslVerdict(const std::string& der, const std::string* detached) {
    const TestPki& pki = TestPki::Get();
    std::string dir = MakeTempDir("kv-signing-verdict");
    WriteFile(dir + "/s.p7s", der);
    std::string cmd = OpensslEnv(pki) + "openssl cms -verify -binary -inform DER -in " +
                      Quote(dir + "/s.p7s") + " -CAfile " + Quote(pki.Pem("ca")) +
                      " -purpose any -out /dev/null";
    if (detached != nullptr) {
        WriteFile(dir + "/data", *detached);
        cmd += " -content " + Quote(dir + "/data");
    }
    int rc = RunJoined(cmd);
    fs::remove_all(dir);
    return rc;
}

// GOST R 34.11-94 of the data by openssl.
inline std::string Gost94(const std::string& data) {
    const TestPki& pki = TestPki::Get();
    std::string dir = MakeTempDir("kv-signing-dgst");
    WriteFile(dir + "/data", data);
    std::string hex;
    RunJoined(OpensslEnv(pki) + "openssl dgst -md_gost94 -r " + Quote(dir + "/data"), &hex);
    fs::remove_all(dir);
    return FromHex(hex.substr(0, 64));
}

// A certificate by the test CA naming the same issuer and serial number as the named one, over
// a new GOST R 34.10-2001 key.
inline std::string ImpostorCertificate(const std::string& name) {
    const TestPki& pki = TestPki::Get();
    std::string dir = MakeTempDir("kv-signing-impostor");
    std::string env = OpensslEnv(pki);
    std::string serial;
    RunJoined(env + "openssl x509 -noout -serial -in " + Quote(pki.Pem(name)), &serial);
    serial = serial.substr(serial.find('=') + 1);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r'))
        serial.pop_back();
    std::string cmd = env + "openssl genpkey -algorithm gost2001 -pkeyopt paramset:A -out " +
                      Quote(dir + "/k") + " && " + env + "openssl req -new -key " +
                      Quote(dir + "/k") + " -subj /CN=Impostor -out " + Quote(dir + "/r") + " && " +
                      env + "openssl x509 -req -in " + Quote(dir + "/r") + " -CA " +
                      Quote(pki.Pem("ca")) + " -CAkey " + Quote(pki.Key("ca")) + " -set_serial 0x" +
                      serial + " -days 30 -md_gost94 -outform DER -out " + Quote(dir + "/c");
    std::string log;
    std::string out;
    if (RunJoined(cmd, &log) == 0)
        out = ReadFile(dir + "/c");
    fs::remove_all(dir);
    EXPECT_FALSE(out.empty()) << log;
    return out;
}

inline std::string PemToDer(const std::string& pem) {
    std::string out;
    RunJoined("openssl x509 -outform DER -in " + Quote(pem) + " | base64 -w0", &out);
    std::string der;
    Unbase64(out, der);
    return der;
}

}  // namespace kvtest
