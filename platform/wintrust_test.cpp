// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/wintrust.h"

#include <gtest/gtest.h>

#include "platform/state_root.h"
#include "testing/files.h"
#include "testing/publisher_pki.h"
#include "testing/state_root.h"

namespace {

using kvtest::FreshStateRoot;
using kvtest::PublisherPki;
using kvtest::WriteFile;

// Builds the smallest WINTRUST_DATA the check accepts; wide must outlive the call, as file keeps a
// pointer into it.
LONG Verify(const std::string& path) {
    std::wstring wide = kv::platform::Utf8ToUtf16(path);
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    return WinVerifyTrust(nullptr, WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
}

TEST(WinVerifyTrust, DetachedSignatureOfATrustedPublisher) {
    FreshStateRoot state;
    PublisherPki pki(state.scratch() + "/pki");
    ASSERT_TRUE(pki.ok);
    const std::string dir = state.scratch();
    auto installer = [&](const std::string& name, const std::string& signer) {
        std::string path = dir + "/" + name;
        WriteFile(path, "#!/bin/sh\necho " + name + "\n");
        if (!signer.empty()) {
            EXPECT_TRUE(pki.Sign(path, path + ".p7s", signer));
        }
        return path;
    };
    const std::string good = installer("good.exe", "publisher");
    const std::string tampered = installer("tampered.exe", "publisher");
    // Rewriting after signing leaves the old signature over different bytes.
    WriteFile(tampered, "#!/bin/sh\necho evil\n");
    const std::string unsigned_ = installer("unsigned.exe", "");
    const std::string rogue = installer("rogue.exe", "rogue");
    const std::string mailer = installer("mailer.exe", "mailer");
    // A .p7s that is not DER CMS counts as no signature, like a missing one.
    const std::string garbage = installer("garbage.exe", "");
    WriteFile(garbage + ".p7s", "not a signature");
    const std::string other = installer("other.exe", "");
    // A valid signature beside a different file must fail on its digest.
    std::filesystem::copy_file(good + ".p7s", other + ".p7s");

    // TrustCa has not been called yet, so the publisher's chain has no anchor.
    EXPECT_EQ(Verify(good), CERT_E_UNTRUSTEDROOT) << "no trusted publisher yet";
    // After this the same file verifies, so the failure above came from trust alone.
    ASSERT_TRUE(pki.TrustCa());
    EXPECT_EQ(Verify(good), 0);
    EXPECT_EQ(Verify(tampered), TRUST_E_BAD_DIGEST);
    EXPECT_EQ(Verify(other), TRUST_E_BAD_DIGEST) << "another file's signature";
    EXPECT_EQ(Verify(unsigned_), TRUST_E_NOSIGNATURE);
    EXPECT_EQ(Verify(garbage), TRUST_E_NOSIGNATURE);
    // The rogue signer must fail on its chain and the mailer signer on key usage.
    EXPECT_EQ(Verify(rogue), CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(Verify(mailer), CERT_E_WRONG_USAGE);
    // A missing file fails before any signature is looked for.
    EXPECT_EQ(Verify(dir + "/missing.exe"), TRUST_E_SUBJECT_FORM_UNKNOWN);

    // A zeroed structure fails the size check first.
    WINTRUST_DATA bad{};
    EXPECT_EQ(WinVerifyTrust(nullptr, WINTRUST_ACTION_GENERIC_VERIFY_V2, &bad),
              ERROR_INVALID_PARAMETER);
}

}  // namespace
