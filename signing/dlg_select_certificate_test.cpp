// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "signing/dlg_select_certificate.h"
#include "signing/velloc_impl.h"
#include "testing/script_on_path.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

// A scripted zenity first on PATH: it records its arguments, then prints the row index of the
// row whose text contains $KV_ZENITY_PICK, or exits with $KV_ZENITY_EXIT (default: cancel).
const char kFakeZenity[] = R"(#!/bin/sh
: > "$KV_ZENITY_LOG"
for a in "$@"; do printf '%s\n' "$a" >> "$KV_ZENITY_LOG"; done
if [ -n "$KV_ZENITY_PICK" ]; then
    prev=
    for a in "$@"; do
        case "$a" in
        *"$KV_ZENITY_PICK"*)
            case "$prev" in ''|*[!0-9]*) ;; *) echo "$prev"; exit 0 ;; esac ;;
        esac
        prev=$a
    done
fi
exit "${KV_ZENITY_EXIT:-1}"
)";

// Puts kFakeZenity first on PATH as "zenity" in a fakebin folder under the test's root, and logs
// each run's arguments to zenity.args in that root, so a test can both drive the dialog and read
// what it was shown.
class ScriptedDialog {
public:
    explicit ScriptedDialog(const FreshRoot& root)
        : zenity_(root.base() + "/fakebin", "zenity", kFakeZenity, ":97"),
          log_(root.base() + "/zenity.args") {
        setenv("KV_ZENITY_LOG", log_.c_str(), 1);
        // With an empty pick the script's -n test fails and it exits with KV_ZENITY_EXIT or 1, so
        // an unscripted dialog always cancels.
        Pick("");
    }
    // KV_ZENITY_EXIT is not cleared here; the test that sets it unsets it itself.
    ~ScriptedDialog() {
        unsetenv("KV_ZENITY_PICK");
        unsetenv("KV_ZENITY_LOG");
    }
    // The script answers the all-digit argument just before the first argument containing text, so
    // text must occur only in the wanted row; the trailing ", " in the tests' picks ends the
    // subject's CN.
    void Pick(const std::string& text) { setenv("KV_ZENITY_PICK", text.c_str(), 1); }
    // The arguments of the last run, one per line.
    std::string Arguments() const { return ReadFile(log_); }

private:
    ScriptOnPath zenity_;
    std::string log_;
};

class SelectCertificateTest : public VellocTest {
protected:
    // root_ is a member of the VellocTest base, so it is built before dialog_ and the script's
    // folder exists when it is written.
    ScriptedDialog dialog_{root_};
};

// No pick is made, so the dialog cancels and only the rows it was given are checked: certificates
// valid now are listed, while the expired, the not yet valid and the three self-signed ones whose
// signatures use 2012-256, 2012-512 and RSA are not.
TEST_F(SelectCertificateTest, DialogOffersOnlyValid2001SignedCertificates) {
    std::unique_ptr<CResultObject> result(impl_->SelectCertificateUI());
    EXPECT_FALSE(result->IsSuccess());
    std::string args = dialog_.Arguments();
    EXPECT_NE(args.find("--title=Выберите сертификат\n"), std::string::npos) << args;
    const struct {
        const char* subject;
        bool offered;
    } rows[] = {
        {"Test GOST 2001, ", true},        {"Test GOST 2012-256, ", true},
        {"Test GOST 2012-512, ", true},    {"Test GOST PIN, ", true},
        {"Test Revoked, ", true},          {"Test RSA, ", true},
        {"Test Expired, ", false},         {"Test Not Yet Valid, ", false},
        {"Test Signed 2012-256, ", false}, {"Test Signed 2012-512, ", false},
        {"Test Signed RSA, ", false},
    };
    for (const auto& row : rows) {
        // The leading "\n" makes each subject match only at the start of a logged argument, not
        // inside a longer one.
        EXPECT_EQ(args.find(std::string("\n") + row.subject) != std::string::npos, row.offered)
            << row.subject;
    }
}

TEST_F(SelectCertificateTest, CancelAnswersTheCancelMessage) {
    // A failing zenity (exit 5) must answer exactly like a user's cancel (exit 1): Index -1, the
    // cancel message, no serial number.
    const char* exits[] = {"1", "5"};  // cancelled, and a zenity that fails
    for (const char* code : exits) {
        setenv("KV_ZENITY_EXIT", code, 1);
        std::unique_ptr<CResultObject> result(impl_->SelectCertificateUI());
        EXPECT_FALSE(result->IsSuccess());
        EXPECT_EQ(result->GetString("Index"), L"-1");
        EXPECT_EQ(result->GetString("message"),
                  L"selectCertificate error: Операция отменена пользователем");
        EXPECT_EQ(result->GetString("SerialNumber"), L"");
    }
    unsetenv("KV_ZENITY_EXIT");
}

// Each index is the row's place among the offered certificates in the order of the first test:
// 2001 is 0, 2012-512 is 2 after 2012-256, and RSA is 5 after PIN and Revoked.
TEST_F(SelectCertificateTest, ChosenCertificateAnswersItsIndexAndFields) {
    const struct {
        const char* pick;
        int index;
        const char* subject;
    } cases[] = {{"Test GOST 2001, ", 0, "CN=Test GOST 2001, O=Kelvane Test, C=RU"},
                 {"Test GOST 2012-512, ", 2, "CN=Test GOST 2012-512, O=Kelvane Test, C=RU"},
                 {"Test RSA, ", 5, "CN=Test RSA, O=Kelvane Test, C=RU"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pick);
        dialog_.Pick(c.pick);
        std::unique_ptr<CResultObject> result(impl_->SelectCertificateUI());
        ASSERT_TRUE(result->IsSuccess()) << Narrow(result->GetString("message"));
        EXPECT_EQ(result->GetInt("Index"), c.index);
        EXPECT_EQ(result->GetString("message"), L"");
        EXPECT_EQ(Narrow(result->GetString("Subject")), c.subject);
        // Index must name the same certificate in the collection: GetCertificateInfo at that index
        // gives the same certificate and serial number.
        std::unique_ptr<CResultObject> info(impl_->GetCertificateInfo(c.index));
        EXPECT_EQ(result->GetString("Certificate"), info->GetString("Certificate"));
        EXPECT_EQ(result->GetString("SerialNumber"), info->GetString("SerialNumber"));
    }
}

// A certificate added to the store after the collection was built is found after a rebuild,
// under its new index.
TEST_F(SelectCertificateTest, CertificateImportedLaterIsFoundAfterRebuild) {
    const TestPki& pki = TestPki::Get();
    // Store entry 0 is ee2001, the first of StoreOrder; the collection is then rebuilt without it,
    // so it counts 7.
    ASSERT_EQ(root_.Certstore("remove 0"), 0);
    impl_->clearCollectionCertificates();
    impl_->prepareCollectionCertificates();
    ASSERT_EQ(impl_->m_nCount, 7u);
    // ee2001 is added back while the service's collection still counts 7, so the dialog must
    // rebuild it to find the certificate: it comes back as index 7 and the count rises to 8.
    ASSERT_EQ(root_.Certstore("add " + Quote(pki.Pem("ee2001")) + " " + Quote(pki.Key("ee2001"))),
              0);
    dialog_.Pick("Test GOST 2001, ");
    std::unique_ptr<CResultObject> result(impl_->SelectCertificateUI());
    ASSERT_TRUE(result->IsSuccess()) << Narrow(result->GetString("message"));
    EXPECT_EQ(result->GetInt("Index"), 7);
    EXPECT_EQ(impl_->m_nCount, 8u);
}

// A signing operation given an index outside the collection signs with the chosen certificate.
TEST_F(SelectCertificateTest, SigningOutsideTheCollectionUsesTheChosenCertificate) {
    const TestPki& pki = TestPki::Get();
    dialog_.Pick("Test GOST 2012-512, ");
    const std::string data = "chosen in the dialog";
    const std::string b64 = Base64(data);
    std::unique_ptr<CResultObject> result(
        impl_->SignDataCAdES_BES(std::wstring(b64.begin(), b64.end()).c_str(), -1, false, nullptr));
    ASSERT_TRUE(result->IsSuccess()) << Narrow(result->GetString("message"));
    std::string der;
    ASSERT_TRUE(Unbase64(Narrow(result->GetString("body")), der));
    std::string dir = MakeTempDir("kv-signing-chosen");
    WriteFile(dir + "/s.p7s", der);
    std::string subject;
    // openssl writes the signing certificate to signer.pem while verifying, and its subject is
    // then printed into subject.
    EXPECT_EQ(RunJoined("openssl cms -verify -engine gost -binary -inform DER -in " +
                            Quote(dir + "/s.p7s") + " -CAfile " + Quote(pki.Pem("ca")) +
                            " -purpose any -out /dev/null -signer " + Quote(dir + "/signer.pem") +
                            " && openssl x509 -noout -subject -in " + Quote(dir + "/signer.pem"),
                        &subject),
              0)
        << subject;
    // The folder is removed before the check so a failure does not leave it behind.
    fs::remove_all(dir);
    EXPECT_NE(subject.find("Test GOST 2012-512"), std::string::npos) << subject;
}

}  // namespace
