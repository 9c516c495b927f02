// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/key_container.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/state_root.h"
#include "testing/certificates.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/state_root.h"

namespace {

using namespace kv::platform;
using namespace kvtest;

// The SubjectPublicKeyInfo of a certificate, as the container keeps it.
std::vector<BYTE> PublicKeyOf(const std::string& pem, const std::string& scratch) {
    std::string out = scratch + "/.pub";
    RunProgram({"openssl", "x509", "-engine", "gost", "-in", pem, "-noout", "-pubkey", "-out",
                out + ".pem"},
               scratch);
    RunProgram({"openssl", "pkey", "-engine", "gost", "-pubin", "-in", out + ".pem", "-outform",
                "DER", "-out", out},
               scratch);
    std::string bytes = ReadFile(out);
    return std::vector<BYTE>(bytes.begin(), bytes.end());
}

class KeyContainerTest : public ::testing::Test {
protected:
    FreshStateRoot root_;
    TestCertificates& certs_ = TestCertificates::Get();
};

TEST_F(KeyContainerTest, CreateReadListDelete) {
    std::string pem = ReadFile(certs_.Key("a"));
    std::string first, second;
    ASSERT_EQ(CreateKeyContainer(pem, {1, 2, 3}, first), 0u);
    ASSERT_EQ(CreateNamedKeyContainer("my-key_1.0", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", {}),
              0u);
    ASSERT_EQ(CreateKeyContainer(pem, {}, second), 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind("kv-", 0), 0u);
    EXPECT_EQ(ListKeyContainers(), (std::vector<std::string>{first, "my-key_1.0", second}));

    std::string read;
    ASSERT_EQ(ReadKeyContainerPem(first, read), 0u);
    EXPECT_EQ(read, pem);
    EXPECT_EQ(ReadFile(KeyContainerKeyPath(first)), pem);
    KeyContainerInfo info;
    ASSERT_EQ(GetKeyContainerInfo("my-key_1.0", info), 0u);
    EXPECT_TRUE(info.encrypted);
    ASSERT_EQ(GetKeyContainerInfo(first, info), 0u);
    EXPECT_FALSE(info.encrypted);
    EXPECT_EQ(info.publicKeyInfo, (std::vector<BYTE>{1, 2, 3}));

    EXPECT_EQ(CreateNamedKeyContainer("my-key_1.0", pem, {}),
              static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(DeleteKeyContainer(first), 0u);
    EXPECT_FALSE(KeyContainerExists(first));
    EXPECT_EQ(DeleteKeyContainer(first), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(ReadKeyContainerPem(first, read), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Only the containers are in the folder: nothing half-made is left behind.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.root() + "/containers"))
        entries += e.path().filename().string()[0] != '.';
    EXPECT_EQ(entries, 2u);
    auto perms = std::filesystem::status(KeyContainerKeyPath(second)).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(KeyContainerTest, NamesThatCouldLeaveTheFolderAreRefused) {
    for (const char* name : {"", "..", "../x", "a/b", ".hidden", "a b", "x\n"}) {
        EXPECT_EQ(CreateNamedKeyContainer(name, "pem", {}),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER))
            << name;
        EXPECT_FALSE(KeyContainerExists(name));
    }
    std::string pem;
    EXPECT_EQ(ReadKeyContainerPem("../../etc/passwd", pem),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(KeyContainerTest, CertificateLinkPersistsInTheStoreAndMatchesByKey) {
    const auto& der = certs_.Der("gost");
    std::string name;
    ASSERT_EQ(CreateKeyContainer(ReadFile(certs_.Key("gost")),
                                 PublicKeyOf(certs_.Pem("gost"), root_.scratch()), name),
              0u);
    std::string other;
    ASSERT_EQ(CreateKeyContainer(ReadFile(certs_.Key("a")),
                                 PublicKeyOf(certs_.Pem("a"), root_.scratch()), other),
              0u);

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                     CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    PCCERT_CONTEXT c = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW,
                                                 &c));
    std::string found;
    EXPECT_EQ(GetCertificateKeyContainer(c, found), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(FindKeyContainerForCertificate(c, found), 0u);
    EXPECT_EQ(found, name);
    EXPECT_EQ(LinkCertificateToKeyContainer(c, "kv-missing"),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(LinkCertificateToKeyContainer(c, name), 0u);
    CertFreeCertificateContext(c);
    CertCloseStore(store, 0);

    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(GetCertificateKeyContainer(c, found), 0u);
    EXPECT_EQ(found, name);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    std::vector<BYTE> buffer(size);
    ASSERT_TRUE(
        CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size));
    EXPECT_EQ(Utf16ToUtf8(reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.data())->pwszContainerName),
              name);
    // Removing the link is written through as well.
    ASSERT_EQ(LinkCertificateToKeyContainer(c, ""), 0u);
    CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    c = CertEnumCertificatesInStore(store, nullptr);
    EXPECT_EQ(GetCertificateKeyContainer(c, found), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CertFreeCertificateContext(c);
    CertCloseStore(store, 0);
}

}  // namespace
