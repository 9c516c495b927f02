// SPDX-License-Identifier: GPL-3.0-or-later
// The key algorithm read by the library's own DER walk against d2i_X509 of the same bytes: the
// walk may hand a certificate on to d2i_X509, but what it accepts d2i_X509 accepts too, with
// the same identifier, so GetSignTypeByCert answers as it did with d2i_X509 alone.
#include "cryptolib/cert_key.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <functional>

#include "cryptolib/test_support.h"
#include "testing/der_builder.h"

using namespace kvtest;

namespace {

// d2i_X509's verdict: false when it refuses the bytes, else the key's dotted identifier.
bool OpensslKeyOid(const Bytes& der, std::string& oid) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a copy of the data
    // pointer rather than the vector's own.
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // The error queue is cleared whether or not decoding succeeded, so a refused certificate
    // leaves nothing queued for the next case or for GetSignTypeByCert.
    ERR_clear_error();
    if (x == nullptr)
        return false;
    const ASN1_OBJECT* obj = nullptr;
    // Only the algorithm object is asked for. The parameters and key octets stay unread, which
    // matches the single identifier the walk reports.
    X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&obj), nullptr, nullptr, nullptr,
                           X509_get_X509_PUBKEY(x));
    char text[64] = {};
    // The final 1 asks for the dotted numeric form and never a short name, so the text compares
    // directly with the walk's output.
    OBJ_obj2txt(text, sizeof text, obj, 1);
    oid = text;
    X509_free(x);
    return true;
}

// GetSignTypeByCert as it answered with d2i_X509 alone.
DWORD OpensslSignType(const Bytes& der, int& value) {
    std::string oid;
    if (!OpensslKeyOid(der, oid))
        return 0x80092002;  // CRYPT_E_BAD_ENCODE
    // These are the four identifiers and the numbers 1 to 4 that the d2i_X509-only answer gives.
    // Any other key that decodes returns NTE_BAD_ALGID and leaves value untouched.
    const std::pair<const char*, int> kTypes[] = {{"1.2.643.2.2.19", 2},
                                                  {"1.2.643.7.1.1.1.1", 3},
                                                  {"1.2.643.7.1.1.1.2", 4},
                                                  {"1.2.840.113549.1.1.1", 1}};
    for (const auto& [id, type] : kTypes) {
        if (oid == id) {
            value = type;
            return 0;
        }
    }
    return 0x80091002;  // NTE_BAD_ALGID
}

// The walk agrees with d2i_X509 on these bytes; answers whether the walk read them itself.
bool Agrees(const Bytes& der, const std::string& what) {
    std::string walked, decoded;
    // The walk's verdict decides which checks apply. Only a certificate the walk accepts must also
    // decode with d2i_X509 and give the same identifier.
    const bool plain = kvcrypto::PlainCertificateKeyOid(der.data(), der.size(), walked);
    if (plain) {
        EXPECT_TRUE(OpensslKeyOid(der, decoded)) << what << ": d2i_X509 refuses it";
        EXPECT_EQ(walked, decoded) << what;
    }
    // Both values start at -1, so a success that never writes pnValue cannot match the expected
    // number by chance.
    int expected = -1, value = -1;
    const DWORD want = OpensslSignType(der, expected);
    // Whichever path GetSignTypeByCert takes, its return code must equal the d2i_X509-only answer.
    // The value is compared only when that answer is success.
    EXPECT_EQ(GetSignTypeByCert(der.data(), static_cast<DWORD>(der.size()), &value), want) << what;
    if (want == 0) {
        EXPECT_EQ(value, expected) << what;
    }
    // The caller compares this with the case's flag, so a shape that moves between the walk and
    // the fallback is caught even when both answers still agree.
    return plain;
}

// A GOST R 34.10-2012 certificate made of parts that each case may change.
struct Parts {
    // The explicit version [0] holds INTEGER 2, which makes this a v3 certificate. Cases clear it
    // for v1, or set 0, 1 or 3.
    DerBytes version = Tlv(0xA0, Tlv(0x02, {0x02}));
    // This is a positive two-octet serial with no padding octet. The padding and negative cases
    // change only this field.
    DerBytes serial = Tlv(0x02, {0x10, 0x02});
    DerBytes signature = Tlv(0x30, OidDer("1.2.643.7.1.1.3.2"));
    DerBytes issuer = Name({Rdn({Atv("2.5.4.3", 0x0C, BytesOf("Kelvane Test Root CA"))}),
                            Rdn({Atv("2.5.4.6", 0x13, BytesOf("RU"))})});
    DerBytes validity = Tlv(
        0x30, Cat({Tlv(0x17, BytesOf("260101000000Z")), Tlv(0x18, BytesOf("20360101000000Z"))}));
    // The Cyrillic common name gives a UTF8String whose characters take two octets each.
    DerBytes subject = Name({Rdn({Atv("2.5.4.3", 0x0C, BytesOf("Тест"))})});
    DerBytes keyAlgorithm =
        Tlv(0x30, Cat({OidDer("1.2.643.7.1.1.1.1"),
                       Tlv(0x30, Cat({OidDer("1.2.643.2.2.35.1"), OidDer("1.2.643.7.1.1.2.2")}))}));
    // A BIT STRING with zero unused bits wraps an OCTET STRING of 64 octets.
    DerBytes key = Tlv(0x03, Cat({{0x00}, Tlv(0x04, DerBytes(64, 0x5A))}));
    // This is empty by default. It sits between SubjectPublicKeyInfo and the extensions, where the
    // v2 cases put the [1] and [2] unique identifiers.
    DerBytes extra;  // unique identifiers
    // There are two extensions, basicConstraints marked critical and keyUsage. The extension cases
    // vary the shapes of their values and flags.
    DerBytes extensions =
        Tlv(0xA3,
            Tlv(0x30,
                Cat({Tlv(0x30, Cat({OidDer("2.5.29.19"), Tlv(0x01, {0xFF}),
                                    Tlv(0x04, Tlv(0x30, Tlv(0x01, {0xFF})))})),
                     Tlv(0x30, Cat({OidDer("2.5.29.15"), Tlv(0x04, Tlv(0x03, {0x01, 0x06}))}))})));
    DerBytes outerAlgorithm = Tlv(0x30, OidDer("1.2.643.7.1.1.3.2"));
    DerBytes signatureValue = Tlv(0x03, Cat({{0x00}, DerBytes(64, 0xA5)}));
    // This is empty by default; a case appends octets after the outer SEQUENCE.
    DerBytes trailer;

    // The fields join in TBSCertificate order, and the key algorithm and key are wrapped into
    // SubjectPublicKeyInfo here. A case therefore changes one field and never rebuilds the
    // structure.
    Bytes Der() const {
        DerBytes tbs = Tlv(0x30, Cat({version, serial, signature, issuer, validity, subject,
                                      Tlv(0x30, Cat({keyAlgorithm, key})), extra, extensions}));
        DerBytes der = Cat({Tlv(0x30, Cat({tbs, outerAlgorithm, signatureValue})), trailer});
        return Bytes(der.begin(), der.end());
    }
};

struct PartsCase {
    const char* what;
    std::function<void(Parts&)> change;
    bool plain;  // read by the walk itself; false: handed to d2i_X509
};

// Each case runs on a fresh Parts, so changes never accumulate. Cases flagged false must still
// agree with d2i_X509, only through the fallback.
const PartsCase kPartsCases[] = {
    {"as made", [](Parts&) {}, true},
    {"v1, no extensions",
     [](Parts& p) {
         p.version.clear();
         p.extensions.clear();
     },
     true},
    {"v2 with unique identifiers",
     [](Parts& p) {
         p.version = Tlv(0xA0, Tlv(0x02, {0x01}));
         // v2 allows unique identifiers with no extensions, so the walk reads this. The same
         // identifier under v1 is handed on.
         p.extra = Cat({Tlv(0x81, {0x00, 0x01}), Tlv(0x82, {0x04, 0xF0})});
         p.extensions.clear();
     },
     true},
    {"RSA key with NULL parameters",
     [](Parts& p) {
         p.keyAlgorithm = Tlv(0x30, Cat({OidDer("1.2.840.113549.1.1.1"), Tlv(0x05, DerBytes{})}));
         // INTEGER 00 C1 01 keeps its leading zero because C1 has its top bit set, so it is still
         // minimal.
         p.key = Tlv(
             0x03,
             Cat({{0x00},
                  Tlv(0x30, Cat({Tlv(0x02, {0x00, 0xC1, 0x01}), Tlv(0x02, {0x01, 0x00, 0x01})}))}));
     },
     true},
    {"key of another algorithm",
     [](Parts& p) { p.keyAlgorithm = Tlv(0x30, OidDer("1.2.840.10045.2.1")); }, true},
    {"empty subject", [](Parts& p) { p.subject = Tlv(0x30, DerBytes{}); }, true},
    {"BMPString and other string types",
     [](Parts& p) {
         // This subject mixes BMPString, NumericString, IA5String, T61String and PrintableString,
         // the last two with an octet above 0x7F.
         p.subject = Name({Rdn({Atv("2.5.4.3", 0x1E, {0x04, 0x22, 0x00, 0x41}),
                                Atv("2.5.4.5", 0x12, BytesOf("0123")),
                                Atv("1.2.840.113549.1.9.1", 0x16, BytesOf("a@b.c"))}),
                           Rdn({Atv("2.5.4.10", 0x14, {0xE9, 0x41})}),
                           Rdn({Atv("2.5.4.11", 0x13, {0xE9})})});
     },
     true},
    {"extension value that is not its type",
     [](Parts& p) {
         // The basicConstraints value is an OCTET STRING whose content is not a SEQUENCE. The case
         // expects d2i_X509 to accept it, and the walk with it.
         p.extensions =
             Tlv(0xA3, Tlv(0x30, Tlv(0x30, Cat({OidDer("2.5.29.19"), Tlv(0x04, {0x01, 0x02})}))));
     },
     true},
    {"empty extension list", [](Parts& p) { p.extensions = Tlv(0xA3, Tlv(0x30, DerBytes{})); },
     true},
    // Handed on: the walk does not read these itself.
    {"bytes after the certificate", [](Parts& p) { p.trailer = {0x00}; }, false},
    {"serial with a padding octet",
     [](Parts& p) {
         // The 00 pads a value whose first octet 0x10 already has its top bit clear, which DER
         // forbids.
         p.serial = Tlv(0x02, {0x00, 0x10});
     },
     false},
    {"negative serial", [](Parts& p) { p.serial = Tlv(0x02, {0xF0}); }, false},
    {"explicit v1", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x00})); }, false},
    {"v4", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x03})); }, false},
    {"v1 with extensions", [](Parts& p) { p.version.clear(); }, false},
    {"v2 with extensions", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x01})); }, false},
    {"unique identifier in v1",
     [](Parts& p) {
         p.version.clear();
         p.extensions.clear();
         // v1 admits no unique identifiers.
         p.extra = Tlv(0x81, {0x00, 0x01});
     },
     false},
    {"UTF8String that is not UTF-8",
     [](Parts& p) {
         // 0xC3 starts a two-octet sequence that the value ends before.
         p.subject = Name({Rdn({Atv("2.5.4.3", 0x0C, {0x41, 0xC3})})});
     },
     false},
    {"overlong UTF-8",
     [](Parts& p) {
         // C0 80 is the two-octet form of a character that fits in one octet.
         p.subject = Name({Rdn({Atv("2.5.4.3", 0x0C, {0xC0, 0x80})})});
     },
     false},
    {"UTF-8 of a surrogate",
     [](Parts& p) {
         // These three octets are the UTF-8 form of U+D800, a surrogate.
         p.subject = Name({Rdn({Atv("2.5.4.3", 0x0C, {0xED, 0xA0, 0x80})})});
     },
     false},
    {"BMPString of odd length",
     [](Parts& p) {
         // BMPString characters are two octets, so three octets cannot be whole characters.
         p.subject = Name({Rdn({Atv("2.5.4.3", 0x1E, {0x00, 0x41, 0x00})})});
     },
     false},
    {"BMPString with a surrogate pair",
     [](Parts& p) {
         // D83D followed by DE00 is a high and low surrogate pair.
         p.subject = Name({Rdn({Atv("2.5.4.3", 0x1E, {0xD8, 0x3D, 0xDE, 0x00})})});
     },
     false},
    {"VisibleString",
     [](Parts& p) { p.subject = Name({Rdn({Atv("2.5.4.3", 0x1A, BytesOf("u"))})}); }, false},
    {"UniversalString",
     [](Parts& p) {
         p.subject = Name({Rdn({Atv("2.5.4.3", 0x1C, {0x00, 0x00, 0x00, 0x41})})});
     },
     false},
    {"empty RDN", [](Parts& p) { p.subject = Tlv(0x30, Tlv(0x31, DerBytes{})); }, false},
    {"attribute with three parts",
     [](Parts& p) {
         // An attribute must hold exactly a type and one value.
         p.subject = Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({OidDer("2.5.4.3"), Tlv(0x0C, BytesOf("a")),
                                                        Tlv(0x0C, BytesOf("b"))}))));
     },
     false},
    {"UTCTime without seconds",
     [](Parts& p) {
         // These are ten digits before Z, with no seconds.
         p.validity =
             Tlv(0x30, Cat({Tlv(0x17, BytesOf("2601010000Z")), Tlv(0x17, BytesOf("3601010000Z"))}));
     },
     false},
    {"month 13",
     [](Parts& p) {
         p.validity = Tlv(
             0x30, Cat({Tlv(0x17, BytesOf("261301000000Z")), Tlv(0x17, BytesOf("360101000000Z"))}));
     },
     false},
    {"algorithm parameter of another type",
     [](Parts& p) {
         // An INTEGER is not among the parameter shapes the walk takes: absent, NULL, identifier
         // or sequence.
         p.signature = Tlv(0x30, Cat({OidDer("1.2.643.7.1.1.3.2"), Tlv(0x02, {0x01})}));
     },
     false},
    {"NULL with content",
     [](Parts& p) {
         // A DER NULL has zero content octets.
         p.outerAlgorithm = Tlv(0x30, Cat({OidDer("1.2.643.7.1.1.3.2"), Tlv(0x05, {0x00})}));
     },
     false},
    {"BOOLEAN other than 00 or FF",
     [](Parts& p) {
         p.extensions = Tlv(0xA3, Tlv(0x30, Tlv(0x30, Cat({OidDer("2.5.29.19"), Tlv(0x01, {0x01}),
                                                           Tlv(0x04, Tlv(0x30, DerBytes{}))}))));
     },
     false},
    {"bit string with unused bits but no octets",
     [](Parts& p) { p.signatureValue = Tlv(0x03, {0x03}); }, false},
    {"length in a longer form than needed",
     [](Parts& p) {
         // 81 01 uses the long length form for a length that fits the short form.
         p.serial = {0x02, 0x81, 0x01, 0x10};
     },
     false},
};

TEST(CertificateKeyWalk, AgreesWithD2iOnEveryShape) {
    Pki();
    for (const PartsCase& c : kPartsCases) {
        Parts parts;
        c.change(parts);
        // Agrees's own expectations check the answers. This line checks that the case landed on
        // the path its flag names.
        EXPECT_EQ(Agrees(parts.Der(), c.what), c.plain) << c.what;
    }
}

// The test PKI's certificates are read by the walk itself, with the keys d2i_X509 finds.
TEST(CertificateKeyWalk, ReadsThePkiCertificates) {
    const PkiFiles& pki = Pki();
    // The names are the test PKI's end entities plus its CA and OCSP certificates, each read from
    // PEM as DER.
    std::vector<std::string> names(std::begin(kEndEntities), std::end(kEndEntities));
    names.push_back("ca");
    names.push_back("ocsp");
    for (const std::string& name : names) {
        Bytes der = CertificateDerOfPem(pki.File(name + ".pem"));
        // Agreement alone is not enough here: each of these must be read by the walk itself.
        EXPECT_TRUE(Agrees(der, name)) << name;
    }
}

// Every octet of a real certificate and of a made one changed in turn, and every cut: the walk
// never accepts what d2i_X509 refuses, nor reads another identifier.
TEST(CertificateKeyWalk, AgreesWithD2iOnEveryOctetChanged) {
    const PkiFiles& pki = Pki();
    // The inputs are a GOST certificate, an RSA one and the one Parts makes. They give the octet
    // loop different layouts to damage.
    const std::vector<Bytes> originals = {CertificateDerOfPem(pki.File("ee256.pem")),
                                          CertificateDerOfPem(pki.File("rsa.pem")), Parts().Der()};
    for (const Bytes& original : originals) {
        // This counts the changed copies the walk still reads itself, checked against half the
        // length after the loop.
        size_t plain = 0;
        for (size_t i = 0; i < original.size(); ++i) {
            const BYTE was = original[i];
            // Each octet gets up to five replacements, and the BYTE casts wrap. For example, 0xFF
            // + 1 becomes 0x00, and values equal to the original are skipped.
            for (BYTE to :
                 {BYTE(0x00), BYTE(0xFF), BYTE(was ^ 0x80), BYTE(was + 1), BYTE(was - 1)}) {
                if (to == was)
                    continue;
                Bytes changed = original;
                changed[i] = to;
                plain += Agrees(changed, "octet " + std::to_string(i) + " to " + std::to_string(to))
                             ? 1
                             : 0;
            }
            // Every proper prefix is tried. A zero-length cut would meet GetSignTypeByCert's
            // ERROR_INVALID_PARAMETER rather than the decoder's refusal that OpensslSignType
            // reports.
            if (i > 0)
                Agrees(Bytes(original.begin(), original.begin() + i),
                       "cut at " + std::to_string(i));
        }
        // The changes inside texts and keys leave certificates the walk still reads.
        EXPECT_GT(plain, original.size() / 2);
    }
}

}  // namespace
