// SPDX-License-Identifier: GPL-3.0-or-later
// The parameter, hashing, provider, request, import, hash and raw signing, CAdES and file
// operations against answers the real library never gives (a stand-in crypto.so records every
// call) and without any library; the open-file dialog through a scripted zenity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/last_error.h"
#include "platform/state_root.h"
#include "signing/velloc_impl.h"
#include "testing/script_on_path.h"
#include "testing/signing/service_fixture.h"

namespace {

using namespace kvtest;

// True only in a child run started for this kind; an unset variable or another kind leaves the
// fixture skipped.
bool ChildWith(const char* kind) {
    const char* value = getenv("KV_SIGNING_OPS_CHILD");
    return value != nullptr && std::string(value) == kind;
}

// Runs this test binary's tests matching filter from a copy whose crypto.so is the stand-in
// (fake) or missing (none).
void RunChild(const char* kind, const char* filter, int tests) {
    const TestPki& pki = TestPki::Get();
    // The child finds the test PKI through the environment, so it must exist before the copy
    // starts.
    ASSERT_EQ(pki.error_, "");
    std::string out;
    // The copy gets the recording crypto.so for "fake" and an empty library path for "none", so
    // that run loads no library.
    int rc = RunOwnCopy(
        "KV_SIGNING_OPS_CHILD=" + std::string(kind) + " KV_SIGNING_TEST_PKI=" + Quote(pki.base_),
        filter, std::string(kind) == "fake" ? BinDir() + "/fake_crypto/crypto.so" : "", &out);
    EXPECT_EQ(rc, 0) << out;
    // gtest's summary must count exactly this many passed tests (8 FakeLibrary and 3 OpsNoLibrary
    // tests), so a test added to either fixture means raising the number here; skipped tests are
    // not counted as passed.
    EXPECT_NE(out.find("[  PASSED  ] " + std::to_string(tests) + " tests"), std::string::npos)
        << out;
}

TEST(OperationsChildren, AgainstTheStandInLibrary) {
    // Inside a child these tests would start copies of the binary again.
    if (getenv("KV_SIGNING_OPS_CHILD") != nullptr)
        GTEST_SKIP() << "a child run";
    RunChild("fake", "FakeLibrary*", 8);
}

TEST(OperationsChildren, WithoutTheLibrary) {
    if (getenv("KV_SIGNING_OPS_CHILD") != nullptr)
        GTEST_SKIP() << "a child run";
    RunChild("none", "OpsNoLibrary*", 3);
}

using Result = std::unique_ptr<CResultObject>;

std::string Text(const Result& result) {
    return result->ToText();
}

std::string W2A(const std::wstring& text) {
    return StdWideToAnsi(text);
}

// The JSON text of one Russian message as the result serialises it.
std::string Escaped(const wchar_t* text) {
    // CResultObject escapes the text itself, so expectations match its JSON byte for byte: {"m":"
    // is 6 characters in front and "} 2 behind, so {"m":"ab"} (10 characters) gives substr(6, 2),
    // which is ab.
    CResultObject r;
    r.SetString("m", text);
    std::string json = r.ToText();  // {"m":"..."}
    return json.substr(6, json.size() - 8);
}

class FakeLibrary : public ::testing::Test {
protected:
    // The record path is put in the environment before the implementation is built, so calls made
    // while loading and listing are written too.
    void SetUp() override {
        if (!ChildWith("fake"))
            GTEST_SKIP() << "runs in a copy with the stand-in library";
        record_ = root_.tmp() + "/calls.txt";
        setenv("KV_FAKE_RECORD", record_.c_str(), 1);
        log_ = std::make_unique<CLog>("Tarvel");
        impl_ = std::make_unique<CVellocImpl>(log_.get());
        // Confirms the copy really loaded the recording library.
        ASSERT_NE(CCryptoDll::Module(), nullptr);
        Calls();  // what loading and listing called
    }
    void TearDown() override {
        // The implementation is destroyed before the log whose raw pointer it was given.
        impl_.reset();
        log_.reset();
        // Every knob any test sets is cleared, so the next test meets the library's defaults.
        for (const char* name :
             {"KV_FAKE_RECORD", "KV_FAKE_GETDATA_CODE", "KV_FAKE_PROVIDERS", "KV_FAKE_CHOOSE_CODE",
              "KV_FAKE_CHOSEN", "KV_FAKE_CONTAINER", "KV_FAKE_MASK", "KV_FAKE_IMPORT_CODE",
              "KV_FAKE_HAVE", "KV_FAKE_SIGNTYPE_CODE"})
            unsetenv(name);
    }
    // The calls recorded since the last look.
    std::string Calls() {
        // Removing the record after reading makes each look return only new calls; with no calls
        // since, the result is empty text, which several tests expect.
        std::string text = ReadFile(record_);
        fs::remove(record_);
        return text;
    }

    FreshRoot root_;
    std::string record_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> impl_;
};

// Code 0 gives the signature and its content, the content-missing code still succeeds with empty
// data, and any other code fails with the code as eight uppercase hex digits, so decimal 14
// appears as 0000000E.
TEST_F(FakeLibrary, DetachFailsOnEveryRefusalButMissingContent) {
    const struct {
        const char* getDataCode;
        std::string expected;
    } cases[] = {
        {"0", R"({"body":"REVUQUNIRUQ=\r\n","data":"REFUQQ==\r\n","message":")" +
                  Escaped(L"Отсоединение данных выполнено успешно") + R"(","success":"1"})"},
        // A detached signature: its content is empty, not lost.
        {"0x80092004", R"({"body":"REVUQUNIRUQ=\r\n","data":"","message":")" +
                           Escaped(L"Отсоединение данных выполнено успешно") +
                           R"(","success":"1"})"},
        {"0x80092002", R"({"body":"","message":")" +
                           Escaped(L"pkcs7DetachData error: Ошибка присоединения данных") +
                           R"( [fake 80092002]","success":"0"})"},
        {"14", R"({"body":"","message":")" +
                   Escaped(L"pkcs7DetachData error: Ошибка присоединения данных") +
                   R"( [fake 0000000E]","success":"0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.getDataCode);
        setenv("KV_FAKE_GETDATA_CODE", c.getDataCode, 1);
        Result result(impl_->pkcs7DetachData(L"AAAA"));
        EXPECT_EQ(Text(result), c.expected);
        std::string calls = Calls();
        // A successful detach rebuilds the signature by calling attach with no content, length 0
        // and flag 1; a failed one never makes that call.
        EXPECT_EQ(calls.find("pkcs7AttachData none 0 1") != std::string::npos, result->IsSuccess())
            << calls;
    }
}

// The library takes 1 as "attach": the flag it is given is visible only here.
TEST_F(FakeLibrary, AttachGivesTheContentWithTheAttachFlag) {
    Result result(impl_->pkcs7AttachData(L"AAAA", L"REFUQQ=="));
    EXPECT_EQ(Text(result), R"({"body":"REVUQUNIRUQ=\r\n","message":")" +
                                Escaped(L"Присоединение данных выполнено успешно") +
                                R"(","success":"1"})");
    // The content "REFUQQ==" is eight Base64 characters with two padding signs, hence the recorded
    // length 4.
    EXPECT_EQ(Calls(), "pkcs7AttachData content 4 1\n");
}

TEST_F(FakeLibrary, ProvidersFromTheLibraryText) {
    const std::string error =
        Escaped(L"GetProviders error: Ошибка получения списка криптопровайдеров") +
        " [fake 00000490]";
    // An empty list or one of blank records fails with code 0x490; otherwise missing fields are
    // left out, a non-numeric algorithm becomes 0, a numeric prefix is read ("-7z" gives -7),
    // fields past the third are ignored, and names keep their spaces and a trailing carriage
    // return.
    const struct {
        const char* text;
        std::string providers;  // the "providers" array, or the message on failure
    } cases[] = {
        {"", error},
        {"\\n\\n\\n", error},
        {"75|A|1\\n", R"([{"algorithm":1,"id":"75","name":"A"}])"},
        {"1\\n2|B\\n\\n3|C|x|9\\n4| D |-7z\\n5|E\\r",
         R"([{"id":"1"},{"id":"2","name":"B"},{"algorithm":0,"id":"3","name":"C"},)"
         R"({"algorithm":-7,"id":"4","name":" D "},{"id":"5","name":"E\r"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        setenv("KV_FAKE_PROVIDERS", c.text, 1);
        Result result(impl_->GetProviders());
        std::string text = Text(result);
        if (c.providers == error) {
            EXPECT_EQ(text, R"({"message":")" + error + R"(","success":"0"})");
        } else {
            EXPECT_EQ(text, R"({"message":"","providers":)" + c.providers + R"(,"success":"1"})");
        }
    }
    // An empty provider name yields no provider data.
    EXPECT_EQ(impl_->FillProviderData(CStringW()), nullptr);
}

TEST_F(FakeLibrary, CertificateRequestChoosesNamesAndComposes) {
    // Maps the provider named Other CSP to the extended key usage 3.3; the cases show only 3.3 is
    // added for that provider.
    const std::string mapping =
        "Other CSP\xBB"
        "3.3|// no other provider";
    impl_->SetParameter(L"ExtKeyUsageProviderTypeOID", StdAnsiToWide(mapping).c_str());
    const struct {
        std::vector<int> providers;
        const char* extensions;
        const char* policiesParameter;
        const char* expectedCall;  // after "CreateCertRequest "
    } cases[] = {
        {{2}, "1.1;2.2", "0", "[Other CSP] [CN=x] 15 [1.1;2.2;3.3] [] []"},
        {{2}, "1.1;", "0", "[Other CSP] [CN=x] 15 [1.1;3.3] [] []"},
        {{2}, "", "1", "[Other CSP] [CN=x] 15 [3.3] [1.2.643.100.113.1;1.2.643.100.113.2;] []"},
        {{2}, "1.1;3.3", "0", "[Other CSP] [CN=x] 15 [1.1;3.3] [] []"},
        // The other maker's provider in any case asks for one policy only.
        {{1}, "1.1", "1", "[????????? csp] [CN=x] 15 [1.1] [1.2.643.100.113.1;] []"},
        // An unknown provider: the name is empty and the request still goes.
        {{9}, "", "1", "[] [CN=x] 15 [] [1.2.643.100.113.1;1.2.643.100.113.2;] []"},
    };
    // The recorded call shows the merging: a trailing ";" is dropped, 3.3 is appended once even if
    // already listed, and with SertificatePoliciesKCUsage at 1 two policy OIDs are passed, each
    // followed by ";".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedCall);
        impl_->SetParameter(L"SertificatePoliciesKCUsage",
                            StdAnsiToWide(c.policiesParameter).c_str());
        Result result(impl_->CertificateRequest(L"CN=x", c.extensions, c.providers));
        EXPECT_EQ(W2A(result->GetString("success")), "1");
        std::string calls = Calls();
        // With a single provider its name is looked up by id and no choice dialog is shown.
        EXPECT_EQ(calls, "GetNameByID " + std::to_string(c.providers[0]) + "\nCreateCertRequest " +
                             c.expectedCall + "\n");
    }

    // Two or more providers: the user chooses, no name is looked up.
    setenv("KV_FAKE_CHOSEN", "Other CSP", 1);
    impl_->SetParameter(L"SertificatePoliciesKCUsage", L"0");
    // The list reaches ChooseProvider as given, duplicates included, and the request uses the name
    // the user chose.
    Result chosen(impl_->CertificateRequest(L"CN=x", "", {2, 80, 2}));
    EXPECT_EQ(Calls(),
              "ChooseProvider 2 80 2 room 1024\nCreateCertRequest [Other CSP] [CN=x] 15 "
              "[3.3] [] []\n");
    // containerid and containername come from the container text the library reports, split as the
    // cases at the end show.
    EXPECT_EQ(Text(chosen), R"({"body":"UkVRVUVTVA==\r\n","containerid":"123","containername":)"
                            R"("abc","containertype":"80","message":"Certificate request has )"
                            R"(been created successfully","success":"1"})");

    const struct {
        const char* code;
        std::string message;
    } refusals[] = {
        {"1223", Escaped(L"certificateRequest error: Операция отменена пользователем")},
        {"5",
         Escaped(L"certificateRequest error: Ошибка выбора криптопровайдера") + " [fake 00000005]"},
    };
    // Code 1223 gives the cancel text without a bracketed code, any other code the provider-choice
    // error with it; either way no request is created.
    for (const auto& r : refusals) {
        setenv("KV_FAKE_CHOOSE_CODE", r.code, 1);
        Result result(impl_->CertificateRequest(L"CN=x", "", {1, 2}));
        EXPECT_EQ(Text(result), R"({"message":")" + r.message + R"(","success":"0"})");
        EXPECT_EQ(Calls().find("CreateCertRequest"), std::string::npos);
    }
    unsetenv("KV_FAKE_CHOOSE_CODE");

    // An empty provider list fails before the library is called at all.
    Result none(impl_->CertificateRequest(L"CN=x", "", {}));
    EXPECT_EQ(Text(none), R"({"message":")" +
                              Escaped(L"certificateRequest error: Не заполнен список провайдеров") +
                              R"(","success":"0"})");
    EXPECT_EQ(Calls(), "");

    const struct {
        const char* container;
        const char* id;
        const char* name;
    } containers[] = {{"abc_123", "123", "abc"},
                      {"a_b_c", "c", "a_b"},
                      {"ab", "ab", ""},
                      {"a_", "", "a"},
                      {"a_b", "b", "a"}};
    // The container text is split at its last underscore: abc_123 gives id 123 and name abc, a_b_c
    // gives c and a_b, no underscore makes the whole text the id, and a trailing underscore leaves
    // the id empty.
    for (const auto& c : containers) {
        SCOPED_TRACE(c.container);
        setenv("KV_FAKE_CONTAINER", c.container, 1);
        Result result(impl_->CertificateRequest(L"CN=x", "", {2}));
        EXPECT_EQ(W2A(result->GetString("containerid")), c.id);
        EXPECT_EQ(W2A(result->GetString("containername")), c.name);
    }
}

TEST_F(FakeLibrary, ImportFollowsTheStoreMask) {
    // Compared with the count after each case to see whether the import rebuilt the collection.
    const int before = impl_->GetCertificatesCount();
    // A certificate that reaches "MY" behind the collection's back shows only after a rebuild.
    ASSERT_EQ(root_.Certstore("add " + Quote(TestPki::Get().Pem("tsa"))), 0);
    // KV_FAKE_MASK sets which stores the import reports: mask 1 shows as keyPairStore 1, mask 2 as
    // userStore 1, and mask 0 fails with the library's code.
    const struct {
        const char* mask;
        const char* code;
        std::string expected;
        int count;
    } cases[] = {
        {"1", "0", R"({"keyPairStore":"1","message":"","success":"1","userStore":"0"})", before},
        {"0", "0x8009000D",
         R"({"message":")" +
             Escaped(L"importCertificate error: Ошибка импорта сертификата ключа проверки "
                     L"электронной подписи") +
             R"( [fake 8009000D]","success":"0"})",
         before},
        // "success" follows the mask; the code still fills the message.
        {"2", "5",
         R"({"keyPairStore":"0","message":")" +
             Escaped(L"importCertificate error: Ошибка импорта сертификата ключа проверки "
                     L"электронной подписи") +
             R"( [fake 00000005]","success":"1","userStore":"1"})",
         before + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        setenv("KV_FAKE_MASK", c.mask, 1);
        setenv("KV_FAKE_IMPORT_CODE", c.code, 1);
        Result result(impl_->ImportCertificate(L"AAAA"));
        EXPECT_EQ(Text(result), c.expected);
        // The count rises only in the mask 2 case, where the certificate added through certstore
        // becomes visible, so only that path rebuilds the collection.
        EXPECT_EQ(impl_->GetCertificatesCount(), c.count);
    }
}

TEST_F(FakeLibrary, HashSigningFlagsAndSignTypeChecks) {
    ASSERT_GT(impl_->GetCertificatesCount(), 0);
    // Format and UsePKCS7InsteadCMS together choose the flags the library gets; only format 93
    // passes the timestamp URL, and formats 1 and 2 pass null although a URL is given.
    const struct {
        int format;
        const wchar_t* pkcs7Parameter;
        const char* call;
    } cases[] = {
        {1, L"0", "pkcs7Sign 0x402 3 a=b (null)\n"},
        {2, L"0", "pkcs7Sign 0x202 3 a=b (null)\n"},
        {2, L"1", "pkcs7Sign 0x102 3 a=b (null)\n"},
        {93, L"1", "pkcs7Sign 0x806 3 a=b http://tsp\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        impl_->SetParameter(L"UsePKCS7InsteadCMS", c.pkcs7Parameter);
        Result result(impl_->SignHash(0, L"AAAA", 1, c.format, L"http://tsp", L"a=b"));
        EXPECT_EQ(Text(result),
                  R"({"body":"U0lH\r\n","message":"Signed successfully","success":"1"})");
        EXPECT_EQ(Calls(), c.call);
    }
    // Any format other than 1, 2 or 93 is refused before the library is called.
    for (int format : {0, 3, 92, 94, -1}) {
        Result result(impl_->SignHash(0, L"AAAA", 1, format, nullptr, nullptr));
        EXPECT_EQ(Text(result),
                  R"({"message":")" +
                      Escaped(L"signHash error: Тип подписанных данных nSignType должен быть 1 - "
                              L"CAdES-BES, 2 - CMS или 93 - CAdES-X Long Type 1)") +
                      R"(","success":"0"})");
    }
    // Sign type 2 fails at certificate selection with the library's code, again before any signing
    // call, as the empty record below shows.
    Result other(impl_->SignHash(0, L"AAAA", 2, 1, nullptr, nullptr));
    EXPECT_EQ(Text(other), R"({"message":")" +
                               Escaped(L"signHash error: Ошибка выбора сертификата") +
                               R"( [fake 80091002]","success":"0"})");
    EXPECT_EQ(Calls(), "");

    // Raw signing: exactly "signature" and "success"; the hash flag reaches the library.
    for (bool calcHash : {true, false}) {
        Result result(impl_->Sign(0, 1, L"AAAA", calcHash));
        EXPECT_EQ(Text(result), R"({"signature":"UkFX","success":"1"})");
        EXPECT_EQ(Calls(), std::string("Sign ") + (calcHash ? "1" : "0") + "\n");
    }
    const std::string prefix = Escaped(L"Sign error: Ошибка создания подписи сообщения");
    // An index equal to the certificate count is one past the last and is refused without a code.
    Result outside(impl_->Sign(impl_->GetCertificatesCount(), 1, L"AAAA", true));
    EXPECT_EQ(Text(outside), R"({"message":")" +
                                 Escaped(L"Sign error: Неверный индекс сертификата") +
                                 R"(","success":"0"})");
    Result type(impl_->Sign(0, 2, L"AAAA", true));
    EXPECT_EQ(Text(type), R"({"message":")" + prefix + R"( [fake 80091002]","success":"0"})");
    // Empty data and text that is not Base64 both fail with code 0x103.
    Result empty(impl_->Sign(0, 1, L"", true));
    EXPECT_EQ(Text(empty), R"({"message":")" + prefix + R"( [fake 00000103]","success":"0"})");
    // Text that is not Base64 is no data too, not a lack of memory.
    Result junk(impl_->Sign(0, 1, L"*", true));
    EXPECT_EQ(Text(junk), R"({"message":")" + prefix + R"( [fake 00000103]","success":"0"})");
    // A failing sign-type query makes Sign fail with that code before any call is recorded.
    setenv("KV_FAKE_SIGNTYPE_CODE", "0x80092002", 1);
    Result refused(impl_->Sign(0, 1, L"AAAA", true));
    EXPECT_EQ(Text(refused), R"({"message":")" + prefix + R"( [fake 80092002]","success":"0"})");
    EXPECT_EQ(Calls(), "");
    int signType = 7;
    BYTE byte = 0;
    // The library's code is returned, and signType is overwritten even on failure, from 7 to 1.
    EXPECT_EQ(impl_->GetCertSignType(&byte, 1, &signType), 0x80092002u);
    EXPECT_EQ(signType, 1);
    unsetenv("KV_FAKE_SIGNTYPE_CODE");
    EXPECT_EQ(impl_->GetCertSignType(&byte, 1, &signType), 0u);
    EXPECT_EQ(signType, 1);  // the library's 2, less one
}

TEST_F(FakeLibrary, EnvironmentWithoutAGostProvider) {
    // KV_FAKE_HAVE 2 gives hasprovider 0 while haveGostCrypto still succeeds; checkEnvironment
    // then lists the missing provider and has no success member, and with 1 it gives an empty list
    // and success 1.
    setenv("KV_FAKE_HAVE", "2", 1);
    Result have(impl_->haveGostCrypto());
    EXPECT_EQ(Text(have), R"({"hasprovider":"0","success":"1"})");
    Result environment(impl_->checkEnvironment());
    EXPECT_EQ(Text(environment),
              R"({"messages":[")" +
                  Escaped(L"Отсутствует криптопровайдер с поддержкой ГОСТ криптографии") +
                  R"("]})");
    setenv("KV_FAKE_HAVE", "1", 1);
    Result good(impl_->checkEnvironment());
    EXPECT_EQ(Text(good), R"({"messages":[],"success":"1"})");
}

TEST_F(FakeLibrary, ProviderNameKeepsToTheReportedLength) {
    // Provider 2's name must be exactly Other CSP, cut at the length the library reports; id 75
    // has no name.
    EXPECT_EQ(W2A(impl_->GetProviderName(2).GetString()), "Other CSP");
    EXPECT_TRUE(impl_->GetProviderName(75).IsEmpty());
}

class OpsNoLibrary : public ::testing::Test {
protected:
    // Runs only in the copy started without crypto.so; the assert confirms no module was loaded.
    void SetUp() override {
        if (!ChildWith("none"))
            GTEST_SKIP() << "runs in a copy without crypto.so";
        log_ = std::make_unique<CLog>("Tarvel");
        impl_ = std::make_unique<CVellocImpl>(log_.get());
        ASSERT_EQ(CCryptoDll::Module(), nullptr);
    }
    FreshRoot root_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> impl_;
};

// Without the library every failure is the operation's own text alone.
TEST_F(OpsNoLibrary, EveryOperationAnswersItsOwnText) {
    // The operation's message with no bracketed code, as every failure without a library answers.
    auto failure = [](const wchar_t* text) {
        return R"({"message":")" + Escaped(text) + R"(","success":"0"})";
    };
    // Parameters, version and setParameter answer without the library, while haveGostCrypto gives
    // only success 0 and checkEnvironment a message list without success.
    const struct {
        Result result;
        std::string expected;
    } cases[] = {
        {Result(impl_->getParameter(L"UsePKCS7InsteadCMS")),
         R"({"message":"","success":"0","value":""})"},
        {Result(impl_->setParameter(L"x", L"y")), R"({"message":"","success":"1"})"},
        {Result(impl_->haveGostCrypto()), R"({"success":"0"})"},
        {Result(impl_->checkEnvironment()),
         R"({"messages":[")" + Escaped(L"Ошибка при проверке наличия ГОСТ криптопровайдера") +
             R"("]})"},
        {Result(impl_->getVersion()), R"({"message":"","success":"1","version":"2.2.0.0"})"},
        {Result(impl_->HashData(L"AAAA", 1)),
         failure(L"hashData error: Ошибка вычисления хеш значения")},
        {Result(impl_->GetProviders()),
         failure(L"GetProviders error: Ошибка получения списка криптопровайдеров")},
        {Result(impl_->CertificateRequest(L"CN=x", "", {80})),
         failure(L"certificateRequest error: Ошибка создания запроса на выпуск нового "
                 L"сертификата ключа проверки электронной подписи")},
        {Result(impl_->CertificateRequest(L"CN=x", "", {75, 80})),
         failure(L"certificateRequest error: Ошибка выбора криптопровайдера")},
        {Result(impl_->ImportCertificate(L"AAAA")),
         failure(L"importCertificate error: Ошибка импорта сертификата ключа проверки "
                 L"электронной подписи")},
        {Result(impl_->EnchanceCAdES_BES(L"AAAA", L"http://tsp", 0)),
         failure(L"enchanceCAdESBESerror error: Ошибка расширения подписанных данных до "
                 L"формата CAdES-X Long Type 1")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.result), c.expected);
    // Attach names signConvertCreateContext in its message, not its own name.
    Result attach(impl_->pkcs7AttachData(L"AAAA", L"AAAA"));
    EXPECT_EQ(Text(attach),
              R"({"body":"","message":")" +
                  Escaped(L"signConvertCreateContext error: Ошибка присоединения данных") +
                  R"(","success":"0"})");
    Result detach(impl_->pkcs7DetachData(L"AAAA"));
    EXPECT_EQ(Text(detach), R"({"body":"","message":")" +
                                Escaped(L"pkcs7DetachData error: Ошибка присоединения данных") +
                                R"(","success":"0"})");
    // Without the library no provider has a name, and GetCertSignType returns 1 and leaves
    // signType at its initial 7.
    EXPECT_TRUE(impl_->GetProviderName(75).IsEmpty());
    int signType = 7;
    BYTE byte = 0;
    EXPECT_EQ(impl_->GetCertSignType(&byte, 1, &signType), 1u);
    EXPECT_EQ(signType, 7);
}

// The missing library comes first, whatever the index; its code is the thread's last error.
TEST_F(OpsNoLibrary, RawSigningReportsTheLastError) {
    // With last error 0 the failure has no message at all, and with 127 it has the operation's
    // text without the code; index 99 is far out of range, yet no index error is given.
    SetLastError(0);
    Result none(impl_->Sign(99, 1, L"AAAA", true));
    EXPECT_EQ(Text(none), R"({"success":"0"})");
    SetLastError(127);
    Result code(impl_->Sign(99, 1, L"AAAA", true));
    EXPECT_EQ(Text(code), R"({"message":")" +
                              Escaped(L"Sign error: Ошибка создания подписи сообщения") +
                              R"(","success":"0"})");
}

TEST_F(OpsNoLibrary, FilesNeedNoLibrary) {
    // Both files are picked first because LoadFile reads only picked paths; the empty one is then
    // removed so its load fails.
    WriteFile(root_.tmp() + "/three", "abc");
    WriteFile(root_.tmp() + "/none", "");
    ASSERT_TRUE(root_.Pick(*impl_, root_.tmp() + "/three"));
    ASSERT_TRUE(root_.Pick(*impl_, root_.tmp() + "/none"));
    fs::remove(root_.tmp() + "/none");
    Result loaded(impl_->LoadFile(StdAnsiToWide(root_.tmp() + "/three").c_str()));
    // "abc" is three bytes, one Base64 group: YWJj.
    EXPECT_EQ(Text(loaded), R"({"data":"YWJj","message":")" +
                                Escaped(L"Загрузка файла выполнена успешно") +
                                R"(","success":"1"})");
    Result missing(impl_->LoadFile(StdAnsiToWide(root_.tmp() + "/none").c_str()));
    // A picked file that no longer exists fails without the bracketed detail a refused path gets.
    EXPECT_EQ(Text(missing), R"({"message":")" + Escaped(L"LoadFile error: Ошибка загрузки файла") +
                                 R"(","success":"0"})");
}

// A page reads only what the user picked in this object's dialog, as it was when picked, and
// never the state: not the key containers, not a file it merely names, not through a link
// swapped in later.
class PickedFilesTest : public kvtest::VellocTest {
protected:
    std::string Load(CVellocImpl& impl, const std::string& path) {
        Result result(impl.LoadFile(StdAnsiToWide(path).c_str()));
        return Text(result);
    }
    static std::string Loaded(const std::string& base64) {
        return R"({"data":")" + base64 + R"(","message":")" +
               Escaped(L"Загрузка файла выполнена успешно") + R"(","success":"1"})";
    }
    // The default detail is the access-denied text given for every path that was not picked.
    static std::string Refused(const wchar_t* detail = L"Отказано в доступе") {
        return R"({"message":")" + Escaped(L"LoadFile error: Ошибка загрузки файла [") +
               Escaped(detail) + R"(]","success":"0"})";
    }
};

TEST_F(PickedFilesTest, LoadFileReadsOnlyWhatTheUserPicked) {
    const std::string docs = root_.tmp() + "/docs", other = root_.tmp() + "/other";
    fs::create_directories(docs);
    fs::create_directories(other);
    WriteFile(docs + "/a.txt", "abc");
    WriteFile(docs + "/b.txt", "abc");
    WriteFile(other + "/a.txt", "secret");
    WriteFile(other + "/b.txt", "secret");
    // via links to docs, so via/b.txt and docs/b.txt are one file under two spellings.
    fs::create_directory_symlink(docs, root_.tmp() + "/via");
    std::string key;
    // The first key.pem anywhere under the state root stands for the key containers.
    for (const auto& e : fs::recursive_directory_iterator(root_.root()))
        if (e.path().filename() == "key.pem" && key.empty())
            key = e.path().string();
    ASSERT_FALSE(key.empty());
    const std::string prop = root_.root() + "/stores/MY/00000000000000000001.prop";

    // Nothing picked yet: nothing is read, whatever the page names.
    for (const std::string& path : {key, prop, std::string("/etc/passwd"), docs + "/a.txt"})
        EXPECT_EQ(Load(*impl_, path), Refused()) << path;

    // The picks are made through root_.Pick with this object, which is what LoadFile checks
    // against.
    ASSERT_TRUE(root_.Pick(*impl_, docs + "/a.txt"));
    ASSERT_TRUE(root_.Pick(*impl_, root_.tmp() + "/via/b.txt"));
    ASSERT_TRUE(root_.Pick(*impl_, key));  // the user may pick it; it is still not read
    EXPECT_EQ(Load(*impl_, docs + "/a.txt"), Loaded("YWJj"));
    EXPECT_EQ(Load(*impl_, root_.tmp() + "/via/b.txt"), Loaded("YWJj"));
    EXPECT_EQ(Load(*impl_, key), Refused());
    // Only the very text the dialog answered names a picked file.
    EXPECT_EQ(Load(*impl_, docs + "/./a.txt"), Refused());
    // docs/b.txt is the same file as the picked via/b.txt, but only the picked text counts.
    EXPECT_EQ(Load(*impl_, docs + "/b.txt"), Refused());
    // Another plug-in instance has picked nothing.
    CVellocImpl second(log_.get());
    // Picks are kept per CVellocImpl object.
    EXPECT_EQ(Load(second, docs + "/a.txt"), Refused());

    // The link the user went through was resolved when picked: a new target is not read.
    fs::remove(root_.tmp() + "/via");
    fs::create_directory_symlink(other, root_.tmp() + "/via");
    // Still the original content abc, not the secret behind the new link target.
    EXPECT_EQ(Load(*impl_, root_.tmp() + "/via/b.txt"), Loaded("YWJj"));
    // A link swapped in for the picked file, or for its folder, is not followed.
    fs::rename(docs + "/a.txt", docs + "/a.old");
    fs::create_symlink(other + "/a.txt", docs + "/a.txt");
    // Once a.txt is replaced by a link to other/a.txt, the picked path is refused.
    EXPECT_EQ(Load(*impl_, docs + "/a.txt"), Refused());
    fs::rename(docs, root_.tmp() + "/docs.old");
    fs::create_directory_symlink(other, docs);
    // Replacing the whole docs folder with a link to other is refused too.
    EXPECT_EQ(Load(*impl_, docs + "/a.txt"), Refused());
}

// The open-file dialog: the filter the mask makes and the filter the default name selects.
class SelectFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("KV_SIGNING_OPS_CHILD") != nullptr)
            GTEST_SKIP() << "a child run";
        // The script records its arguments one per line and prints chosen_ as the user's choice,
        // so every dialog answers that path.
        chosen_ = root_.tmp() + "/chosen.pdf";
        WriteFile(chosen_, "%PDF");
        zenity_ =
            std::make_unique<ScriptOnPath>(root_.base() + "/fakebin", "zenity",
                                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + root_.tmp() +
                                               "/args'\nprintf '%s\\n' '" + chosen_ + "'\n",
                                           ":91");
        log_ = std::make_unique<CLog>("Tarvel");
        impl_ = std::make_unique<CVellocImpl>(log_.get());
    }
    void TearDown() override { zenity_.reset(); }
    // The zenity arguments of one dialog.
    std::vector<std::string> Show(const wchar_t* name, const wchar_t* mask) {
        Result result(impl_->SelectFile(name, mask));
        EXPECT_EQ(W2A(result->GetString("path")), chosen_);
        std::vector<std::string> args;
        std::string text = ReadFile(root_.tmp() + "/args");
        // Splits on newlines; text after the last newline is not taken, but the script ends every
        // argument with one.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            args.push_back(text.substr(at, end - at));
        return args;
    }
    static std::vector<std::string> Filters(const std::vector<std::string>& args) {
        // Keeps the --file-filter values in the order given, without the 14-character prefix.
        std::vector<std::string> filters;
        for (const std::string& a : args)
            if (a.rfind("--file-filter=", 0) == 0)
                filters.push_back(a.substr(14));
        return filters;
    }

    FreshRoot root_;
    std::string chosen_;
    std::unique_ptr<ScriptOnPath> zenity_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> impl_;
};

TEST_F(SelectFileTest, DefaultNameSelectsItsFilter) {
    // Each name and its semicolon-separated patterns become one filter "name | patterns" with
    // spaces for semicolons, so Images|*.jpg;*.png gives Images | *.jpg *.png.
    const wchar_t kMask[] = L"PDF|*.pdf|Images|*.jpg;*.png|XML|*.xml|";
    const std::string pdf = "PDF | *.pdf", images = "Images | *.jpg *.png", xml = "XML | *.xml";
    const struct {
        const wchar_t* name;
        std::vector<std::string> filters;  // the selected filter comes first
    } cases[] = {
        {L"report.xml", {xml, pdf, images}},
        {L"photo.png", {images, pdf, xml}},
        // Only a pattern list's last extension is mapped; comparison keeps the case.
        {L"photo.jpg", {pdf, images, xml}},
        {L"REPORT.XML", {pdf, images, xml}},
        {nullptr, {pdf, images, xml}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? W2A(c.name) : "no name");
        EXPECT_EQ(Filters(Show(c.name, kMask)), c.filters);
    }
    // An empty mask gives the single all-files filter.
    EXPECT_EQ(Filters(Show(nullptr, L"")), std::vector<std::string>{"Все Файлы (*.*) | *.*"});
}

TEST_F(SelectFileTest, LongDefaultNameIsCut) {
    std::wstring name(300, L'n');
    // A 300-character name is cut to 260 and proposed in the documents folder.
    std::vector<std::string> args = Show(name.c_str(), nullptr);
    EXPECT_NE(std::find(args.begin(), args.end(),
                        "--filename=" + root_.documents() + "/" + std::string(260, 'n')),
              args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=Выбор файла для загрузки"), args.end());
}

// What the dialog is aimed at: a page proposes a name, never a folder or a hidden file; the
// dialog opens in the folder of the session's last pick, before any in the user's documents.
class DialogAimTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("KV_SIGNING_OPS_CHILD") != nullptr)
            GTEST_SKIP() << "a child run";
        // The script writes the --filename value it gets to proposed and answers KV_PICK as the
        // user's pick.
        zenity_ = std::make_unique<ScriptOnPath>(
            root_.base() + "/aim-bin", "zenity",
            "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --filename=*) printf '%s' "
            "\"${a#--filename=}\" > '" +
                root_.tmp() + "/proposed';; esac; done\nprintf '%s\\n' \"$KV_PICK\"\n",
            ":92");
        log_ = std::make_unique<CLog>("Tarvel");
        impl_ = std::make_unique<CVellocImpl>(log_.get());
    }
    void TearDown() override {
        unsetenv("KV_PICK");
        zenity_.reset();
    }
    // The --filename the dialog got for this default name; the user picks pick.
    std::string Proposed(const wchar_t* name, const std::string& pick, std::wstring* path) {
        // The old record is removed so that a dialog without --filename shows as (none).
        fs::remove(root_.tmp() + "/proposed");
        setenv("KV_PICK", pick.c_str(), 1);
        Result result(impl_->SelectFile(name, nullptr));
        if (path != nullptr)
            *path = result->GetString("path");
        return fs::exists(root_.tmp() + "/proposed") ? ReadFile(root_.tmp() + "/proposed")
                                                     : "(none)";
    }

    FreshRoot root_;
    std::unique_ptr<ScriptOnPath> zenity_;
    std::unique_ptr<CLog> log_;
    std::unique_ptr<CVellocImpl> impl_;
};

TEST_F(DialogAimTest, OffersOnlyANameInTheSessionsFolder) {
    const std::string docs = root_.documents() + "/";
    const std::string missing = root_.tmp() + "/not-there";  // the user picks nothing usable
    const struct {
        const wchar_t* name;
        std::string proposed;
    } cases[] = {
        {L"/home/u/.ssh/id_ed25519", docs + "id_ed25519"},
        {L"../../etc/passwd", docs + "passwd"},
        {L"C:\\Users\\u\\report.pdf", docs + "report.pdf"},
        {L".bashrc", docs},
        {L"/home/u/.ssh/", docs},
        {L"docs/.hidden", docs},
        {L"report.pdf", docs + "report.pdf"},
        {nullptr, docs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? W2A(c.name) : "no name");
        // missing does not exist, so these picks do not move the dialog's folder.
        EXPECT_EQ(Proposed(c.name, missing, nullptr), c.proposed);
    }
    // After a pick, the next dialog opens where the user picked from.
    const std::string other = root_.tmp() + "/elsewhere";
    fs::create_directories(other);
    WriteFile(other + "/a.pdf", "%PDF");
    std::wstring path;
    // The first proposal is still in documents; the pick from elsewhere comes back as the path.
    EXPECT_EQ(Proposed(L"a.pdf", other + "/a.pdf", &path), docs + "a.pdf");
    EXPECT_EQ(W2A(path), other + "/a.pdf");
    // Even a path-like name now lands in the folder of the last pick.
    EXPECT_EQ(Proposed(L"/home/u/.ssh/id_ed25519", missing, nullptr), other + "/id_ed25519");
    // A new session starts again in the documents folder.
    impl_ = std::make_unique<CVellocImpl>(log_.get());
    EXPECT_EQ(Proposed(L"b.pdf", missing, nullptr), docs + "b.pdf");
}

// A picked path the ANSI code page cannot carry is refused with the reason: the page would get
// another file's path, and send it back to load or write.
TEST_F(DialogAimTest, PathsOutsideTheCodePageAreRefused) {
    // Each file exists, so only the code page decides; a carried name must round-trip to the exact
    // UTF-8 path.
    const struct {
        std::string name;
        bool carried;
    } cases[] = {
        {"docs/\xE5\xA5\x91\xE7\xB4\x84.pdf", false},  // 契約
        {"caf\xC3\xA9.pdf", false},                    // café: best fit would answer cafe
        {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82.pdf", true},  // отчёт
        {"plain.pdf", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = root_.tmp() + "/" + c.name;
        fs::create_directories(fs::path(file).parent_path());
        WriteFile(file, "%PDF");
        setenv("KV_PICK", file.c_str(), 1);
        Result result(impl_->SelectFile(nullptr, nullptr));
        if (c.carried) {
            const std::wstring path = result->GetString("path");
            EXPECT_EQ(kv::platform::Utf16ToUtf8(path.c_str(), path.size()), file);
            EXPECT_EQ(result->GetString("success"), L"1");
            continue;
        }
        // A refused pick gives an empty path and a message naming windows-1251.
        EXPECT_EQ(result->GetString("success"), L"0");
        EXPECT_EQ(result->GetString("path"), L"");
        EXPECT_NE(result->GetString("message").find(L"windows-1251"), std::wstring::npos)
            << W2A(result->GetString("message"));
        // Nothing of it counts as picked, under either spelling.
        Result load(impl_->LoadFile(result->GetString("path").c_str()));
        EXPECT_EQ(load->GetString("success"), L"0");
    }
}

}  // namespace
