// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/wincrypt.h"
#include "testing/certificates.h"
#include "testing/der_builder.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/state_root.h"

namespace {

using namespace kvtest;

// Wraps the parsed context in a CertPtr that frees it; the pointer is null when the bytes do not
// parse, so callers check it before dereferencing.
CertPtr Create(const std::vector<BYTE>& der) {
    return CertPtr(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                static_cast<DWORD>(der.size())));
}

// Opens a current-user system store by name; extra flags such as read-only or open-existing are
// ORed onto the location flag.
HCERTSTORE Open(const wchar_t* name, DWORD flags = 0) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                         CERT_SYSTEM_STORE_CURRENT_USER | flags, name);
}

std::vector<std::vector<BYTE>> Enumerate(HCERTSTORE store) {
    std::vector<std::vector<BYTE>> all;
    PCCERT_CONTEXT c = nullptr;
    // Passing the previous context back frees it, and the loop ends on the null after the last
    // match, so no context is left held; each certificate's encoded bytes are copied out in the
    // store's own order.
    while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, c)))
        all.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    return all;
}

// With the default CERT_STORE_ADD_NEW, adding bytes already in the store fails, and no context for
// the stored copy is returned.
bool Add(HCERTSTORE store, const std::vector<BYTE>& der, DWORD disposition = CERT_STORE_ADD_NEW) {
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                            static_cast<DWORD>(der.size()), disposition, nullptr);
}

unsigned long long Ticks(const FILETIME& ft) {
    // FILETIME keeps a 64-bit count of 100-ns ticks split into two DWORDs; the high half is
    // shifted up 32 bits and ORed with the low half.
    return (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(unsigned long long t) {
    // Inverse of Ticks: the low 32 bits go to dwLowDateTime and the top 32 bits to dwHighDateTime,
    // so FromTicks(Ticks(ft)) gives back ft.
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// root_ supplies the folder under which the tests below find stores/MY and a scratch directory;
// certs_ hands out the shared DER and PEM test certificates by name.
class CertStoreTest : public ::testing::Test {
protected:
    FreshStateRoot root_;
    TestCertificates& certs_ = TestCertificates::Get();
};

TEST_F(CertStoreTest, ContextCarriesTheParsedFields) {
    const auto& der = certs_.Der("a");
    ASSERT_FALSE(der.empty());
    CertPtr c = Create(der);
    ASSERT_TRUE(c);
    const CERT_INFO& info = *c->pCertInfo;
    EXPECT_EQ(std::vector<BYTE>(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), der);
    EXPECT_EQ(info.dwVersion, static_cast<DWORD>(CERT_V3));
    // Serial 0x010203, least significant byte first.
    EXPECT_EQ(std::vector<BYTE>(info.SerialNumber.pbData, info.SerialNumber.pbData + 3),
              (std::vector<BYTE>{3, 2, 1}));
    EXPECT_EQ(info.SerialNumber.cbData, 3u);
    EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, "1.2.840.10045.4.3.2");
    EXPECT_STREQ(info.SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.840.10045.2.1");
    EXPECT_EQ(info.SubjectPublicKeyInfo.Algorithm.Parameters.pbData[0], 0x06);  // the curve
    EXPECT_EQ(info.SubjectPublicKeyInfo.PublicKey.cbData, 65u);
    // 65 bytes led by 0x04 is an uncompressed point: one prefix byte plus two 32-byte coordinates.
    EXPECT_EQ(info.SubjectPublicKeyInfo.PublicKey.pbData[0], 0x04);
    // Names stay in their DER form, so the issuer blob begins with the SEQUENCE tag 0x30.
    EXPECT_EQ(info.Issuer.pbData[0], 0x30);
    // Issuer equal to subject shows that certificate a is self-issued.
    EXPECT_TRUE(CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Issuer,
                                           &c->pCertInfo->Subject));
    // A 30-day span in 100-ns ticks is 30 × 86400 × 10,000,000 = 25,920,000,000,000.
    EXPECT_EQ(Ticks(info.NotAfter) - Ticks(info.NotBefore), 30ull * 86400 * 10000000);
    // NotAfter as openssl states it.
    CommandResult end = RunProgram(
        {"openssl", "x509", "-in", certs_.Pem("a"), "-noout", "-enddate", "-dateopt", "iso_8601"},
        root_.scratch());
    SYSTEMTIME st{};
    ASSERT_TRUE(FileTimeToSystemTime(&info.NotAfter, &st));
    char text[64];
    // Built in the same layout as openssl's iso_8601 date output, so the two strings can be
    // compared whole.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay,
                  st.wHour, st.wMinute, st.wSecond);
    EXPECT_EQ(end.out, "notAfter=" + std::string(text) + "\n");

    // The serial FF is encoded 00 FF: the copy keeps both bytes, least significant first.
    CertPtr b = Create(certs_.Der("b"));
    EXPECT_EQ(
        std::vector<BYTE>(b->pCertInfo->SerialNumber.pbData, b->pCertInfo->SerialNumber.pbData + 2),
        (std::vector<BYTE>{0xFF, 0x00}));

    CertPtr g = Create(certs_.Der("gost"));
    ASSERT_TRUE(g);
    EXPECT_STREQ(g->pCertInfo->SignatureAlgorithm.pszObjId, "1.2.643.7.1.1.3.2");
    EXPECT_STREQ(g->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, "1.2.643.7.1.1.1.1");
}

TEST_F(CertStoreTest, MalformedCertificatesAreRefused) {
    const auto& der = certs_.Der("a");
    // The entries are: empty input, a lone SEQUENCE tag, a truncated certificate, one extra
    // trailing byte, a SET tag in place of SEQUENCE, an empty SEQUENCE, and a SEQUENCE whose parts
    // are too short to be a certificate.
    std::vector<std::vector<BYTE>> bad = {
        {},
        {0x30},
        std::vector<BYTE>(der.begin(), der.end() - 1),  // truncated
        Concat({der, {0x00}}),                          // trailing byte
        {0x31, 0x00},
        Tlv(0x30, {}),
        Tlv(0x30, Concat({Tlv(0x30, {0x02, 0x01, 0x01}), Tlv(0x30, {}), Tlv(0x03, {0x00})})),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        // The error is cleared before each attempt, so the check after it shows that this
        // particular refusal set an error of its own.
        SetLastError(0);
        EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bad[i].data(),
                                               static_cast<DWORD>(bad[i].size())),
                  nullptr)
            << i;
        EXPECT_NE(GetLastError(), 0u) << i;
    }
    // Every single-byte corruption either parses or is refused, never more.
    for (size_t i = 0; i < der.size(); ++i) {
        std::vector<BYTE> copy = der;
        copy[i] ^= 0xFF;
        CertPtr c = Create(copy);
        if (c) {
            // When a corrupted copy still parses, the context must cover exactly the bytes given,
            // neither reading past them nor stopping short.
            EXPECT_EQ(c->cbCertEncoded, copy.size());
        }
    }
}

TEST_F(CertStoreTest, EnumerationFollowsTheOrderOfAdding) {
    HCERTSTORE store = Open(L"MY");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(Add(store, certs_.Der("b")));
    ASSERT_TRUE(Add(store, certs_.Der("a")));
    ASSERT_TRUE(Add(store, certs_.Der("c")));
    std::vector<std::vector<BYTE>> expected = {certs_.Der("b"), certs_.Der("a"), certs_.Der("c")};
    // Enumeration must return b, a, c, the order they were added, not an order by content.
    EXPECT_EQ(Enumerate(store), expected);
    CertCloseStore(store, 0);

    // Reopened under another spelling of its name: the same folder, the same order.
    store = Open(L"My");
    EXPECT_EQ(Enumerate(store), expected);
    // Removing and adding again puts a certificate last.
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
    // CertEnumCertificatesInStore frees the context passed in, so first is duplicated to stay
    // valid until it is freed explicitly; second is then "a", the middle entry.
    PCCERT_CONTEXT second =
        CertEnumCertificatesInStore(store, CertDuplicateCertificateContext(first));
    CertFreeCertificateContext(first);
    // Deleting also frees the context it is given, so second is not freed afterwards.
    ASSERT_TRUE(CertDeleteCertificateFromStore(second));
    ASSERT_TRUE(Add(store, certs_.Der("a")));
    expected = {certs_.Der("b"), certs_.Der("c"), certs_.Der("a")};
    EXPECT_EQ(Enumerate(store), expected);
    CertCloseStore(store, 0);
    // Reopening after the close shows that the new order b, c, a was kept in the store folder, not
    // just in the handle.
    store = Open(L"MY");
    EXPECT_EQ(Enumerate(store), expected);
    CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, AddDispositions) {
    HCERTSTORE store = Open(L"MY");
    ASSERT_TRUE(Add(store, certs_.Der("a")));
    // A second add of the same bytes with CERT_STORE_ADD_NEW fails and reports CRYPT_E_EXISTS.
    EXPECT_FALSE(Add(store, certs_.Der("a")));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    PCCERT_CONTEXT existing = nullptr;
    const auto& der = certs_.Der("a");
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()),
                                                 CERT_STORE_ADD_USE_EXISTING, &existing));
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(existing->hCertStore, store);
    CertFreeCertificateContext(existing);
    EXPECT_EQ(Enumerate(store).size(), 1u);
    // Another handle opened earlier still sees the folder when it adds.
    HCERTSTORE other = Open(L"MY");
    ASSERT_TRUE(Add(store, certs_.Der("b")));
    // other was opened before b went in, yet its add of b is refused, so duplicates are checked
    // against the folder at the time of adding, not against what the handle saw when opened.
    EXPECT_FALSE(Add(other, certs_.Der("b")));
    CertCloseStore(other, 0);
    CertCloseStore(store, 0);
    // A read-only handle cannot change the store.
    store = Open(L"MY", CERT_STORE_READONLY_FLAG);
    EXPECT_FALSE(Add(store, certs_.Der("c")));
    // The read-only flag makes even a new certificate's add fail, with ERROR_ACCESS_DENIED.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, FindByIssuerAndSerialAndByHash) {
    HCERTSTORE store = Open(L"MY");
    for (const char* n : {"a", "b", "c"})
        ASSERT_TRUE(Add(store, certs_.Der(n)));
    CertPtr b = Create(certs_.Der("b"));
    CERT_ID id{};
    id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    // The CERT_ID borrows b's issuer and serial blobs without copying them, so b must stay alive
    // while id is used.
    id.IssuerSerialNumber.Issuer = b->pCertInfo->Issuer;
    id.IssuerSerialNumber.SerialNumber = b->pCertInfo->SerialNumber;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_CERT_ID, &id, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::vector<BYTE>(found->pbCertEncoded, found->pbCertEncoded + found->cbCertEncoded),
              certs_.Der("b"));
    // No second match after it.
    EXPECT_EQ(
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_CERT_ID, &id, found),
        nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

    // The serial without its sign byte is another number (-1): no match.
    BYTE ff = 0xFF;
    // Serials are kept least significant byte first: b's stored serial 0xFF, 0x00 is 255, while
    // the single byte 0xFF reads as -1.
    id.IssuerSerialNumber.SerialNumber = {1, &ff};
    EXPECT_EQ(
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_CERT_ID, &id, nullptr),
        nullptr);

    BYTE hash[20];
    DWORD size = sizeof hash;
    // The buffer is 20 bytes because a SHA-1 digest is that long.
    ASSERT_TRUE(CertGetCertificateContextProperty(b.get(), CERT_SHA1_HASH_PROP_ID, hash, &size));
    CRYPT_HASH_BLOB blob{20, hash};
    found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                       nullptr);
    ASSERT_NE(found, nullptr);
    CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, ExistingOnlyAndAccessDenied) {
    SetLastError(0);
    // A fresh root has no TRUST store, and the open-existing flag refuses to create one.
    EXPECT_EQ(Open(L"TRUST", CERT_STORE_OPEN_EXISTING_FLAG), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // A store name that climbs out of the stores folder is rejected as a bad parameter rather than
    // opened.
    EXPECT_EQ(Open(L"../MY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    HCERTSTORE store = Open(L"MY");
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(Add(store, certs_.Der("a")));
    CertCloseStore(store, 0);

    // A store folder that cannot be read (as another user when running as root).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::chmod((root_.root() + "/stores/MY").c_str(), 0);
        if (geteuid() == 0 && setuid(65534) != 0)
            _exit(100);
        HCERTSTORE s = Open(L"MY");
        // The exit code carries the low byte of the error when the open fails; ERROR_ACCESS_DENIED
        // fits in one byte, and 99 marks an open that unexpectedly succeeded.
        _exit(s == nullptr ? static_cast<int>(GetLastError() & 0xFF) : 99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ERROR_ACCESS_DENIED);
    ::chmod((root_.root() + "/stores/MY").c_str(), 0700);
}

TEST_F(CertStoreTest, ContextsOutliveTheirStore) {
    HCERTSTORE store = Open(L"MY");
    ASSERT_TRUE(Add(store, certs_.Der("a")));
    PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(c, nullptr);
    // With the check flag, closing while c is still held returns FALSE with CRYPT_E_PENDING_CLOSE,
    // yet c remains readable, as the name conversion below shows.
    EXPECT_FALSE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(GetLastError(), CRYPT_E_PENDING_CLOSE);
    EXPECT_GT(
        CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0),
        1u);
    CertFreeCertificateContext(c);
    store = Open(L"MY");
    // With no contexts outstanding, the checked close succeeds; closing the same handle again is
    // then expected to fail.
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_FALSE(CertCloseStore(store, 0));  // already closed
}

TEST_F(CertStoreTest, UnreadableEntryIsSkipped) {
    HCERTSTORE store = Open(L"MY");
    ASSERT_TRUE(Add(store, certs_.Der("a")));
    CertCloseStore(store, 0);
    // A file that is not a certificate is placed in the store folder next to the entry for a.
    WriteFile(root_.root() + "/stores/MY/00000000000000000000.cer", "garbage");
    store = Open(L"MY");
    ASSERT_NE(store, nullptr);
    // Opening still succeeds and enumeration gives only a, so the unreadable file is skipped
    // rather than failing the whole store.
    EXPECT_EQ(Enumerate(store).size(), 1u);
    ASSERT_TRUE(Add(store, certs_.Der("b")));  // numbered after every file present
    CertCloseStore(store, 0);
    store = Open(L"MY");
    // After reopening, b follows a and the garbage file is still left out.
    EXPECT_EQ(Enumerate(store), (std::vector<std::vector<BYTE>>{certs_.Der("a"), certs_.Der("b")}));
    CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, MemoryStoreKeepsNothingOnDisk) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(Add(store, certs_.Der("c")));
    ASSERT_TRUE(Add(store, certs_.Der("a")));
    // A memory store refuses duplicates just as the folder-backed store does.
    EXPECT_FALSE(Add(store, certs_.Der("a")));
    EXPECT_EQ(Enumerate(store), (std::vector<std::vector<BYTE>>{certs_.Der("c"), certs_.Der("a")}));
    CertPtr a = Create(certs_.Der("a"));
    // CERT_FIND_SUBJECT_CERT matches on the issuer and serial number taken from the CERT_INFO
    // given.
    PCCERT_CONTEXT found = CertFindCertificateInStore(
        store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, a->pCertInfo, nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    EXPECT_EQ(Enumerate(store).size(), 1u);
    EXPECT_TRUE(CertCloseStore(store, CERT_CLOSE_STORE_CHECK_FLAG));
    // The memory store wrote nothing, so no stores folder was ever made under the root.
    EXPECT_FALSE(std::filesystem::exists(root_.root() + "/stores"));
}

TEST_F(CertStoreTest, EnhancedKeyUsage) {
    CertPtr c = Create(certs_.Der("c"));
    DWORD size = 0;
    // A null buffer asks only for the size needed, which is written to size.
    ASSERT_TRUE(CertGetEnhancedKeyUsage(c.get(), 0, nullptr, &size));
    std::vector<BYTE> buffer(size);
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    // A buffer one byte short of that size is refused with ERROR_MORE_DATA.
    DWORD small = size - 1;
    EXPECT_FALSE(CertGetEnhancedKeyUsage(c.get(), 0, usage, &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CertGetEnhancedKeyUsage(c.get(), 0, usage, &size));
    ASSERT_EQ(usage->cUsageIdentifier, 2u);
    EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.2");
    EXPECT_STREQ(usage->rgpszUsageIdentifier[1], "1.3.6.1.5.5.7.3.4");

    CertPtr a = Create(certs_.Der("a"));
    size = 0;
    ASSERT_TRUE(CertGetEnhancedKeyUsage(a.get(), 0, nullptr, &size));
    // Filling with 0xEE shows that a count of zero is really written, not left over from the
    // buffer's earlier contents.
    buffer.assign(size, 0xEE);
    usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    ASSERT_TRUE(CertGetEnhancedKeyUsage(a.get(), 0, usage, &size));
    EXPECT_EQ(usage->cUsageIdentifier, 0u);
    // Certificate a has no enhanced key usage, so the call succeeds with zero identifiers and sets
    // CRYPT_E_NOT_FOUND, meaning every use is allowed.
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);  // good for every use
}

TEST(CertHelpersTest, CompareIntegerBlob) {
    struct Case {
        std::vector<BYTE> a, b;
        bool equal;
    } cases[] = {
        {{0x01}, {0x01, 0x00}, true},   // a leading zero byte
        {{0xFF}, {0xFF, 0xFF}, true},   // -1 sign-extended
        {{0x80}, {0x80, 0x00}, false},  // -128 against 128
        {{}, {0x00}, true},             // zero
        {{0x01, 0x02}, {0x01, 0x03}, false},
        {{0x03, 0x02, 0x01}, {0x03, 0x02, 0x01}, true},
    };
    for (auto& c : cases) {
        CRYPT_INTEGER_BLOB a{static_cast<DWORD>(c.a.size()), c.a.data()};
        CRYPT_INTEGER_BLOB b{static_cast<DWORD>(c.b.size()), c.b.data()};
        // Each pair is compared both ways to show the comparison does not depend on argument
        // order.
        EXPECT_EQ(CertCompareIntegerBlob(&a, &b) != FALSE, c.equal);
        EXPECT_EQ(CertCompareIntegerBlob(&b, &a) != FALSE, c.equal);
    }
}

TEST(CertHelpersTest, OidToAlgId) {
    struct Case {
        const char* oid;
        ALG_ID id;
    } cases[] = {{"1.2.643.2.2.9", CALG_GR3411},
                 {"1.2.643.7.1.1.2.2", CALG_GR3411_2012_256},
                 {"1.2.643.7.1.1.2.3", CALG_GR3411_2012_512},
                 {"1.3.14.3.2.26", CALG_SHA1},
                 {"2.16.840.1.101.3.4.2.1", CALG_SHA_256},
                 {"1.2.643.2.2.19", CALG_GR3410EL},
                 {"1.2.3.4", 0},
                 {"", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(CertOIDToAlgId(c.oid), c.id) << c.oid;
    // A null OID gives 0, the same as an OID with no algorithm mapped.
    EXPECT_EQ(CertOIDToAlgId(nullptr), 0u);
}

TEST(CertHelpersTest, TimeValidity) {
    CertPtr a = Create(TestCertificates::Get().Der("a"));
    unsigned long long from = Ticks(a->pCertInfo->NotBefore), to = Ticks(a->pCertInfo->NotAfter);
    struct Case {
        unsigned long long t;
        LONG result;
    } cases[] = {{from - 1, -1}, {from, 0}, {to, 0}, {to + 1, 1}};
    for (const Case& c : cases) {
        FILETIME ft = FromTicks(c.t);
        EXPECT_EQ(CertVerifyTimeValidity(&ft, a->pCertInfo), c.result);
    }
    // A null time means the current time, so this case relies on certificate a being valid when
    // the test runs.
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, a->pCertInfo), 0);  // valid now
}

TEST(CertHelpersTest, FileTimeToSystemTime) {
    struct Case {
        unsigned long long ticks;
        SYSTEMTIME st;  // year, month, day of week, day, hour, minute, second, ms
    } cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {133536384001230000ull, {2024, 2, 4, 29, 0, 0, 0, 123}},  // a leap day
        {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (const Case& c : cases) {
        FILETIME ft = FromTicks(c.ticks);
        SYSTEMTIME st{};
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st)) << c.ticks;
        EXPECT_EQ(std::memcmp(&st, &c.st, sizeof st), 0)
            << c.ticks << ": " << st.wYear << "-" << st.wMonth << "-" << st.wDay << " dow "
            << st.wDayOfWeek << " " << st.wHour << ":" << st.wMinute << ":" << st.wSecond << "."
            << st.wMilliseconds;
    }
    // Counts with the top bit set are refused, so 0x7FFFFFFFFFFFFFFF is the largest value
    // converted.
    FILETIME bad = FromTicks(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&bad, &st));
}

TEST(CertHelpersTest, LocalFileTimeUsesTheZone) {
    const char* old = std::getenv("TZ");
    // The value is copied, because the pointer getenv returned may not survive the setenv below.
    std::string saved = old != nullptr ? old : "";
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
    FILETIME utc = FromTicks(116444736000000000ull), local{};
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // Three hours is 3 × 3600 × 10,000,000 = 108,000,000,000 ticks added to UTC.
    EXPECT_EQ(Ticks(local) - Ticks(utc), 3ull * 3600 * 10000000);
    if (old != nullptr)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Two processes add certificates to one store and write registry values at once.
TEST_F(CertStoreTest, TwoProcessesAtOnceLoseNothing) {
    const auto& templ = certs_.Der("a");
    CertPtr parsed = Create(templ);
    // Certificates that differ in their serial number (the store does not check signatures).
    const std::vector<BYTE> serialTlv = {0x02, 0x03, 0x01, 0x02, 0x03};
    size_t serialAt = static_cast<size_t>(std::search(templ.begin(), templ.end(), serialTlv.begin(),
                                                      serialTlv.end()) -
                                          templ.begin()) +
                      2;
    ASSERT_LT(serialAt, templ.size());
    constexpr int kPerProcess = 25;
    auto variant = [&](int process, int i) {
        std::vector<BYTE> der = templ;
        // Process p, call i gives serial 0x10+p, i, 0x03, for example 11 07 03; the first byte
        // stays below 0x80, so the serial stays positive and every certificate is distinct.
        der[serialAt] = static_cast<BYTE>(0x10 + process);
        der[serialAt + 1] = static_cast<BYTE>(i);
        return der;
    };
    pid_t pids[2];
    for (int p = 0; p < 2; ++p) {
        pids[p] = fork();
        ASSERT_GE(pids[p], 0);
        if (pids[p] == 0) {
            HKEY key = nullptr;
            if (RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Kelvane\\Race", &key) != 0)
                _exit(1);
            for (int i = 0; i < kPerProcess; ++i) {
                // A new handle for each add makes every insert go through the folder while the
                // other process does the same.
                HCERTSTORE store = Open(L"MY");
                if (store == nullptr || !Add(store, variant(p, i)))
                    _exit(2);
                CertCloseStore(store, 0);
                std::wstring name = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
                DWORD value = static_cast<DWORD>(i);
                // 4 is the size of the DWORD being written.
                if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                                   4) != 0)
                    _exit(3);
            }
            RegCloseKey(key);
            _exit(0);
        }
    }
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    HCERTSTORE store = Open(L"MY");
    auto all = Enumerate(store);
    CertCloseStore(store, 0);
    // All 50 certificates must be present, so neither process lost an entry to the other.
    EXPECT_EQ(all.size(), 2u * kPerProcess);
    for (int p = 0; p < 2; ++p) {
        // Each process's own certificates stand in the order it added them.
        int next = 0;
        for (const auto& der : all)
            if (der[serialAt] == 0x10 + p) {
                // The two processes' entries may interleave in any way, but each one's own serials
                // must appear as 0, 1, 2 and so on.
                EXPECT_EQ(der[serialAt + 1], next++);
            }
        EXPECT_EQ(next, kPerProcess);
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, L"Software\\Kelvane\\Race", &key), ERROR_SUCCESS);
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kPerProcess; ++i) {
            std::wstring name = L"p" + std::to_wstring(p) + L"_" + std::to_wstring(i);
            // size goes in as the buffer length and comes back as the stored length.
            DWORD value = 0, size = 4;
            EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr,
                                       reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS);
            // Every value from both processes must hold its own index, so no concurrent registry
            // write was lost.
            EXPECT_EQ(value, static_cast<DWORD>(i));
        }
    RegCloseKey(key);
}

}  // namespace
