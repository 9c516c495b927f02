// Certificates for the certificate tests: EC and GOST ones made once per test binary with the
// openssl command, and a small DER writer for hand-made names.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/wincrypt.h"

namespace kv::platform::testing {

// Builds one DER element: the tag, then the definite length (one byte below 0x80, 0x81 and one
// byte below 0x100, else 0x82 and two bytes high first), then the content; for example 200 content
// bytes give the header tag, 81, C8.
inline std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& content) {
    std::vector<BYTE> out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<BYTE>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<BYTE>(n >> 8), static_cast<BYTE>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Joins the parts in the order given, with no separator, so the caller's order becomes the encoded
// order.
inline std::vector<BYTE> Concat(const std::vector<std::vector<BYTE>>& parts) {
    std::vector<BYTE> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the characters unchanged, so a UTF-8 literal gives its UTF-8 bytes, as a UTF8String value
// needs.
inline std::vector<BYTE> Bytes(const std::string& s) {
    return std::vector<BYTE>(s.begin(), s.end());
}

// Encodes a dotted object identifier as an OBJECT IDENTIFIER element; the text must have at least
// two arcs, and an empty arc, as from a doubled or trailing dot, makes std::stoull throw.
inline std::vector<BYTE> OidDer(const std::string& dotted) {
    std::vector<unsigned long long> arcs;
    size_t pos = 0;
    // The test is <= so that the piece after the last dot is read too; pos then passes the end and
    // the loop stops.
    while (pos <= dotted.size()) {
        size_t dot = dotted.find('.', pos);
        if (dot == std::string::npos)
            dot = dotted.size();
        arcs.push_back(std::stoull(dotted.substr(pos, dot - pos)));
        pos = dot + 1;
    }
    std::vector<BYTE> content;
    // Writes an arc in base 128, high group first, with the top bit set on every byte but the
    // last: 840 (0x348) gives 86 48.
    auto base128 = [&](unsigned long long v) {
        std::vector<BYTE> tmp{static_cast<BYTE>(v & 0x7F)};
        while (v >>= 7)
            tmp.insert(tmp.begin(), static_cast<BYTE>(0x80 | (v & 0x7F)));
        content.insert(content.end(), tmp.begin(), tmp.end());
    };
    base128(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        base128(arcs[i]);
    return Tlv(0x06, content);
}

// AttributeTypeAndValue.
inline std::vector<BYTE> Atv(const std::string& oid, BYTE tag, const std::vector<BYTE>& value) {
    // A SEQUENCE of the type's identifier and the value under the caller's string tag.
    return Tlv(0x30, Concat({OidDer(oid), Tlv(tag, value)}));
}

// A SET of the values in the order given; they are not sorted.
inline std::vector<BYTE> Rdn(const std::vector<std::vector<BYTE>>& atvs) {
    return Tlv(0x31, Concat(atvs));
}

// A SEQUENCE of the relative names, first one first.
inline std::vector<BYTE> Name(const std::vector<std::vector<BYTE>>& rdns) {
    return Tlv(0x30, Concat(rdns));
}

// Converts through the openssl command into scratch/.der, overwriting that file on each call;
// answers an empty vector when the command fails.
inline std::vector<BYTE> DerFromPem(const std::string& pemPath, const std::string& scratch) {
    std::string der = scratch + "/.der";
    if (RunCommand({"openssl", "x509", "-in", pemPath, "-outform", "DER", "-out", der}, scratch)
            .status != 0)
        return {};
    std::string bytes = Slurp(der);
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

// Made once: EC certificates "a" (serial 010203), "b" (serial FF, so 00 FF in DER), "c" (with
// extended key usages) and "gost" (GOST R 34.10-2012 key signed with GOST R 34.11-2012).
class TestCertificates {
public:
    // One instance per test binary, made on the first call and destroyed at exit, which deletes
    // the directory.
    static TestCertificates& Get() {
        static TestCertificates certs;
        return certs;
    }
    const std::string& dir() const { return dir_; }
    std::string Pem(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string Key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    // Converts on first use and caches; a failed conversion leaves the slot empty, so the next
    // call runs openssl again. The reference stays valid because map nodes do not move.
    const std::vector<BYTE>& Der(const std::string& name) {
        auto& slot = der_[name];
        if (slot.empty())
            slot = DerFromPem(Pem(name), dir_);
        return slot;
    }

    // The error_code form keeps a failed removal from throwing during static destruction.
    ~TestCertificates() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    // The && chain stops at the first failing command, so later certificates are not made; the
    // failure is reported in the test that first calls Get, and the object is still built.
    TestCertificates() : dir_(MakeTempDir("kvcerts")) {
        ok_ = MakeSelfSigned(dir_, "a", "/C=RU/O=Org, Inc/CN=Иван Петров",
                             {"-set_serial", "0x010203"}) &&
              MakeSelfSigned(dir_, "b", "/CN=Second", {"-set_serial", "0xFF"}) &&
              MakeSelfSigned(dir_, "c", "/CN=Usages",
                             {"-addext", "extendedKeyUsage=clientAuth,emailProtection"}) &&
              RunCommand({"openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256",
                          "-pkeyopt", "paramset:A", "-out", dir_ + "/gost.key"},
                         dir_)
                      .status == 0 &&
              RunCommand(
                  {"openssl", "req", "-engine", "gost", "-x509", "-new", "-utf8", "-key",
                   dir_ + "/gost.key", "-md_gost12_256", "-subj", "/CN=ГОСТ Тест/INN=007700000000",
                   "-days", "10", "-out", dir_ + "/gost.crt"},
                  dir_)
                      .status == 0;
        EXPECT_TRUE(ok_) << "openssl could not make the test certificates";
    }
    std::string dir_;
    bool ok_ = false;
    // Cache filled by Der, keyed by certificate name.
    std::map<std::string, std::vector<BYTE>> der_;
};

}  // namespace kv::platform::testing
