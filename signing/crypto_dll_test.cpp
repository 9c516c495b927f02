// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "foundation/tlv_field.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"
#include "testing/script_on_path.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

using Bytes = std::vector<BYTE>;

// The length uses the short form below 0x80 and the two-byte long form 0x82 hi lo otherwise, so
// content can be up to 0xFFFF bytes. For example, 200 bytes of content give tag, 0x82, 0x00, 0xC8.
Bytes Tlv(BYTE tag, const Bytes& content) {
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<BYTE>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(content.size() >> 8));
        out.push_back(static_cast<BYTE>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kOid2001Key = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};              // 1.2.643.2.2.19
const Bytes kOid2012Key = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};  // 1.2.643.7.1.1.1.1
const Bytes kOidParamA = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};         // 1.2.643.2.2.35.1
const Bytes kOidDigest = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};         // 1.2.643.2.2.30.1

// SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID, params }, BIT STRING { 00,
// key } }.
Bytes PublicKeyInfo(const Bytes& oid, const Bytes& keyTlv, bool withParams = true) {
    // With parameters, the algorithm SEQUENCE also carries the 35.1 and 30.1 OIDs, which
    // VerifyGostSignature turns into flags 0x202. With withParams false only the key OID is
    // present.
    Bytes algorithm = Tlv(0x06, oid);
    if (withParams) {
        algorithm =
            Cat({algorithm, Tlv(0x30, Cat({Tlv(0x06, kOidParamA), Tlv(0x06, kOidDigest)}))});
    }
    // The leading 0x00 is the unused-bits byte that VerifyGostSignature skips before loading the
    // key field.
    Bytes bits = Cat({Bytes{0x00}, keyTlv});
    return Tlv(0x30, Cat({Tlv(0x30, algorithm), Tlv(0x03, bits)}));
}

// WithoutTheLibraryBesideTheModule sets this variable when it reruns the binary. Each fixture
// therefore runs its tests in only one of the two processes.
bool ChildWithoutLibrary() {
    return getenv("KV_SIGNING_NO_LIBRARY") != nullptr;
}

TEST(GostKeyParameterFlags, TableRowsMatchIgnoringCase) {
    const struct {
        const wchar_t* oid;
        DWORD flag;
    } cases[] = {
        {L"1.2.643.2.2.35.0", 0x1},   {L"1.2.643.2.2.35.1", 0x2},
        {L"1.2.643.2.2.35.2", 0x4},   {L"1.2.643.2.2.35.3", 0x8},
        {L"1.2.643.2.2.36.0", 0x80},  {L"1.2.643.2.2.30.0", 0x100},
        {L"1.2.643.2.2.30.1", 0x200}, {L"1.2.643.2.2.30.2", 0x400},
        {L"1.2.643.2.2.30.3", 0x800}, {L"1.2.643.2.2.30.4", 0x1000},
        {L"1.2.643.2.2.36.1", 0},     {L"1.2.643.2.2.35", 0},
        {L"1.2.643.2.2.35.10", 0},    {L"", 0},
    };
    // The last four rows are near misses: a different last arc, a prefix, a longer last arc and an
    // empty string. Together they show that only a whole-string match yields a flag.
    for (const auto& c : cases)
        EXPECT_EQ(GostKeyParameterFlag(c.oid), c.flag) << Narrow(c.oid);
}

// The checks made before the library is asked, in their order.
TEST(VerifyGostSignature, KeyFieldChecksComeFirst) {
    // Each case fails before the Verify export is fetched, so the expected codes hold whether or
    // not the library is present. The binding has no log.
    const Bytes key64 = Tlv(0x04, Bytes(64, 0x11));
    const struct {
        const char* name;
        Bytes spki;
        DWORD code;
    } cases[] = {
        {"no algorithm", Tlv(0x30, Tlv(0x03, Cat({Bytes{0}, key64}))), 0x8009202C},
        {"empty algorithm", Tlv(0x30, Cat({Tlv(0x30, Tlv(0x06, {})), Tlv(0x03, Bytes{0})})),
         0x8009202C},
        {"2012 key", PublicKeyInfo(kOid2012Key, key64), 0x80091002},
        {"bit string without octet string", PublicKeyInfo(kOid2001Key, Tlv(0x02, Bytes(64, 1))),
         13},
        {"empty bit string",
         Tlv(0x30, Cat({Tlv(0x30, Tlv(0x06, kOid2001Key)), Tlv(0x03, Bytes{})})), 13},
        {"broken key field", PublicKeyInfo(kOid2001Key, Bytes{0x04, 0x40, 0x01}), 13},
    };
    const Bytes hash(32, 0x22), signature(64, 0x33);
    // The cases follow the check order. First comes a SEQUENCE without an algorithm, where "30/06"
    // finds nothing, then a zero-length OID, then the other key OID. The last three are keys that
    // do not give a parsed 0x04 field.
    for (const auto& c : cases) {
        CSCLTLVField field;
        // Every input must parse as a whole before the binding sees it, so a failure here points
        // at the test data rather than the check.
        ASSERT_GT(field.Load(c.spki.data(), static_cast<DWORD>(c.spki.size())), 0u) << c.name;
        CCryptoDll dll(nullptr);
        EXPECT_EQ(dll.VerifyGostSignature(signature.data(), 64, &field, hash.data(), 32), c.code)
            << c.name;
    }
}

class CryptoDllTest : public ::testing::Test {
protected:
    // These tests are skipped in the rerun child that has no library. TestPki must load without
    // error before any case runs.
    void SetUp() override {
        if (ChildWithoutLibrary())
            GTEST_SKIP() << "run without the library";
        ASSERT_EQ(TestPki::Get().error_, "");
    }
    FreshRoot root_;
};

TEST_F(CryptoDllTest, LoadsBesideTheModuleAndFollowsTrace) {
    {
        CLog log("Tarvel");
        CVellocImpl impl(&log);
        // Constructing the service loads the library, so the process-wide handle is set and the
        // log has been started.
        ASSERT_NE(CCryptoDll::Module(), nullptr);
        // Nothing has turned tracing on yet, so the flag read at construction is 0.
        EXPECT_EQ(log.m_trace.load(), 0);
        EXPECT_TRUE(log.IsRunning());
        impl.SetParameter(L"[app]TRACE", L"1");
        EXPECT_EQ(log.m_trace.load(), 1);
        impl.SetParameter(L"[APP]TRACE",
                          L"0");  // another name for the flag: passed on only
        EXPECT_EQ(log.m_trace.load(), 1);
        CStringW value;
        // The session value answers for every letter case, so this read returns the "0" just set
        // under the upper-case name.
        EXPECT_EQ(impl.GetParameterText(L"[APP]TRACE", value), 1);
        EXPECT_EQ(value.GetString(), std::wstring(L"0"));
        // Setting the name again replaces the single session value.
        impl.SetParameter(L"[app]TRACE", L"1");
        EXPECT_EQ(impl.GetParameterText(L"[app]TRACE", value), 1);
        EXPECT_EQ(value.GetString(), std::wstring(L"1"));
    }
    EXPECT_EQ(CCryptoDll::Module(), nullptr);  // the last binding released it
    // What a session set lasted only for it, in any letter case: the next load traces
    // nothing and reads the stored value.
    {
        CLog log("Tarvel");
        CVellocImpl impl(&log);
        // The session's "1" was never stored, so the new binding starts with tracing off and reads
        // the stored "0".
        EXPECT_EQ(log.m_trace.load(), 0);
        CStringW value;
        EXPECT_EQ(impl.GetParameterText(L"[app]TRACE", value), 1);
        EXPECT_EQ(value.GetString(), std::wstring(L"0"));
        // The value stored in the library (as the user's own settings hold it) switches
        // logging on at the next load.
        auto setValue = CCryptoDll::Function<PFN_SetParameterValue>("SetParameterValue");
        // Calling the export directly bypasses SetParameter's interception, so this value really
        // is stored in the library.
        ASSERT_NE(setValue, nullptr);
        EXPECT_EQ(setValue(L"[app]TRACE", L"1"), 0u);
    }
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    // The constructor reads the stored "1" and switches the log's trace flag on.
    EXPECT_EQ(log.m_trace.load(), 1);
}

TEST_F(CryptoDllTest, ParametersReadAsTextAndLeadingInteger) {
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    const struct {
        const wchar_t* value;
        int number;
    } cases[] = {{L"12abc", 12}, {L"abc", 0},   {L"-7", -7},
                 {L"", 0},       {L"  42", 42}, {L"99999999999", 2147483647}};
    // Each value is stored through the library, read back unchanged as text and then parsed by
    // LeadingInt. "12abc" stops at the letter, "  42" skips the blanks, "-7" keeps its sign and
    // "99999999999" saturates at 2147483647.
    for (const auto& c : cases) {
        impl.SetParameter(L"PDFSignatureReason", c.value);
        CStringW text;
        EXPECT_EQ(impl.GetParameterText(L"PDFSignatureReason", text), 1);
        EXPECT_EQ(std::wstring(text.GetString()), std::wstring(c.value));
        EXPECT_EQ(impl.GetParameterInt(L"PDFSignatureReason"), c.number) << Narrow(c.value);
    }
    CStringW missing;
    // An unknown name fails the first length query, so the text read returns 0 and the integer
    // falls back to 0.
    EXPECT_EQ(impl.GetParameterText(L"NoSuchParameter", missing), 0);
    EXPECT_EQ(impl.GetParameterInt(L"NoSuchParameter"), 0);
}

// Two bindings share the module; the trace parameter reaches only the log of the service it
// was set through (two pages' sessions in one process), and the destruction of either leaves
// the other working.
TEST_F(CryptoDllTest, TwoServicesShareTheLibrary) {
    CLog first("Tarvel"), second("Mirelk");
    auto a = std::make_unique<CVellocImpl>(&first);
    auto b = std::make_unique<CVellocImpl>(&second);
    // Session values belong to each binding. a's "1" does not reach the second log, and b still
    // reads the stored "0".
    a->SetParameter(L"[app]TRACE", L"1");
    EXPECT_EQ(first.m_trace.load(), 1);
    EXPECT_EQ(second.m_trace.load(), 0);
    CStringW value;
    EXPECT_EQ(b->GetParameterText(L"[app]TRACE", value), 1);
    EXPECT_EQ(value.GetString(), std::wstring(L"0"));
    b->SetParameter(L"[app]TRACE", L"1");
    EXPECT_EQ(second.m_trace.load(), 1);
    // Destroying b drops one reference. a's reference keeps the module loaded, and a still
    // switches its own log.
    b.reset();
    a->SetParameter(L"[app]TRACE", L"0");
    EXPECT_EQ(first.m_trace.load(), 0);
    ASSERT_NE(CCryptoDll::Module(), nullptr);
    std::unique_ptr<CResultObject> info(a->GetCertificateInfo(0));
    EXPECT_EQ(info->GetInt("Algorithm"),
              1);  // the library still answers the sign type
}

// A real GOST R 34.10-2001 signature made by the library's raw Sign verifies through the key of
// the certificate (parameters 35.1 and 30.1, flags 0x202); another hash does not.
TEST_F(CryptoDllTest, VerifiesARealGost2001Signature) {
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    PCCERT_CONTEXT context = nullptr;
    int signType = 0;
    ASSERT_EQ(CVellocImpl::GetCertificateByIndex(0, &context, &signType, &impl), 0u);  // ee2001
    CSCLTLVField certificate;
    ASSERT_GT(certificate.Load(context->pbCertEncoded, context->cbCertEncoded), 0u);
    std::unique_ptr<CSCLTLVField> spki(certificate.Find(L"30/30[5]"));
    ASSERT_NE(spki, nullptr);

    // The hash bytes run 1, 4, 7 and so on up to 94.
    Bytes hash(32);
    for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<BYTE>(3 * i + 1);
    auto signFn = CCryptoDll::Function<PFN_Sign>("Sign");
    ASSERT_NE(signFn, nullptr);
    HGLOBAL block = nullptr;
    // Sign returns the raw signature in a global memory block sized to fit it. The certificate
    // context is freed once Sign has used it.
    ASSERT_EQ(signFn(context, hash.data(), static_cast<DWORD>(hash.size()), FALSE, &block), 0u);
    CertFreeCertificateContext(context);
    Bytes signature(GlobalSize(block));
    const BYTE* locked = static_cast<const BYTE*>(GlobalLock(block));
    // The raw signature comes least significant byte first; the check takes CMS order.
    for (size_t i = 0; i < signature.size(); ++i)
        signature[i] = locked[signature.size() - 1 - i];
    GlobalUnlock(block);
    GlobalFree(block);

    EXPECT_EQ(impl.VerifyGostSignature(signature.data(), static_cast<DWORD>(signature.size()),
                                       spki.get(), hash.data(), 32),
              0u);
    Bytes otherHash = hash;
    // A single flipped bit in the hash must make verification fail with the library's code.
    otherHash[5] ^= 0x40;
    EXPECT_EQ(impl.VerifyGostSignature(signature.data(), static_cast<DWORD>(signature.size()),
                                       spki.get(), otherHash.data(), 32),
              0x80090006u);
}

// The test binary, copied without crypto.so beside it, runs the NoLibrary
// tests.
TEST_F(CryptoDllTest, WithoutTheLibraryBesideTheModule) {
    const TestPki& pki = TestPki::Get();
    std::string out;
    // This runs a copy of the binary that has no crypto.so beside it. The copy gets the variable
    // that enables the NoLibrary fixture and the base path of the same test PKI.
    int rc = RunOwnCopy("KV_SIGNING_NO_LIBRARY=1 KV_SIGNING_TEST_PKI=" + Quote(pki.base_),
                        "NoLibrary*", "", &out);
    EXPECT_EQ(rc, 0) << out;
    // NoLibrary defines five tests, so adding or removing one means changing this count.
    EXPECT_NE(out.find("[  PASSED  ] 5 tests"), std::string::npos) << out;
}

class NoLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        // This fixture runs only in the rerun child, the mirror image of CryptoDllTest.
        if (!ChildWithoutLibrary())
            GTEST_SKIP() << "runs in a copy without crypto.so";
        ASSERT_EQ(TestPki::Get().error_, "");
    }
    FreshRoot root_;
};

TEST_F(NoLibrary, BindingStaysUnloadedAndTraceStillSwitches) {
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    // The load failed, so the handle stays null, no trace value was read and the log was never
    // started.
    EXPECT_EQ(CCryptoDll::Module(), nullptr);
    EXPECT_EQ(log.m_trace.load(), 0);
    EXPECT_FALSE(log.IsRunning());
    // A different spelling leaves the flag untouched. The exact spelling switches it even with no
    // library, because SetParameter intercepts the name before looking for an export.
    impl.SetParameter(L"[APP]TRACE", L"1");
    EXPECT_EQ(log.m_trace.load(), 0);
    impl.SetParameter(L"[app]TRACE", L"1");
    EXPECT_EQ(log.m_trace.load(), 1);
    CStringW value;
    // GetParameterText looks for GetParameterValue before it consults the session value, so the
    // "1" just set cannot be read here.
    EXPECT_EQ(impl.GetParameterText(L"[app]TRACE", value), 0);
    EXPECT_EQ(impl.GetParameterInt(L"[app]TRACE"), 0);

    // The load failure was queued at level E; with trace now on, the final flush
    // writes it.
    std::string file = log.GetFileName();
    // Flushing writes the entry that TraceOSError queued during construction. The check matches
    // its level, its source name and the start of its message.
    log.Flush();
    std::string text = ReadFile(file);
    EXPECT_NE(text.find("E;CCryptoDll::TraceOSError;\xCE\xF8\xE8\xE1\xEA\xE0 \xEF\xF0\xE8 "
                        "\xE7\xE0\xE3\xF0\xF3\xE7\xEA\xE5 crypto.dll: "),
              std::string::npos)
        << text;
}

TEST_F(NoLibrary, OperationsReportTheMissingLibrary) {
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    // Without the library the list still holds 8 entries, and each one reports Algorithm "1".
    ASSERT_EQ(impl.GetCertificatesCount(), 8);
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<CResultObject> info(impl.GetCertificateInfo(i));
        EXPECT_EQ(info->GetString("Algorithm"), L"1");
    }
    // Setting the PIN and updating the list still succeed with an empty message, and the count
    // stays at 8.
    std::unique_ptr<CResultObject> pin(impl.SetPINCode(L"1234"));
    EXPECT_TRUE(pin->IsSuccess());
    EXPECT_EQ(pin->GetString("message"), L"");
    std::unique_ptr<CResultObject> update(impl.UpdateCertificateList());
    EXPECT_TRUE(update->IsSuccess());
    EXPECT_EQ(impl.GetCertificatesCount(), 8);

    const std::wstring b64 = L"YWJj";
    const struct {
        std::unique_ptr<CResultObject> result;
        const wchar_t* message;
    } answers[] = {
        {std::unique_ptr<CResultObject>(impl.SignData(b64.c_str(), 0, false, nullptr)),
         L"signDataCryptoAPI error: Ошибка формирования подписанных данных"},
        {std::unique_ptr<CResultObject>(
             impl.SignDataWithParams(b64.c_str(), 1, true, L"n", L"d", nullptr)),
         L"signDataCryptoAPIwP error: Ошибка формирования подписанных данных"},
        {std::unique_ptr<CResultObject>(impl.SignDataCAdES_BES(b64.c_str(), 2, false, L"")),
         L"signDataCAdESBES error: Ошибка формирования подписанных данных"},
        {std::unique_ptr<CResultObject>(
             impl.SignDataCAdES_BESwithParams(b64.c_str(), 3, false, L"n", L"d", nullptr)),
         L"signDataCAdESBESwithParams error: Ошибка формирования подписанных "
         L"данных"},
        {std::unique_ptr<CResultObject>(
             impl.SignDataCAdES_XLT1(b64.c_str(), 4, false, L"http://127.0.0.1:1/", nullptr)),
         L"signDataCAdESXLT1 error: Ошибка формирования подписанных данных"},
        {std::unique_ptr<CResultObject>(impl.SignDataCAdES_XLT1withParams(
             b64.c_str(), 5, true, L"http://127.0.0.1:1/", L"n", L"d", nullptr)),
         L"signDataCAdESXLT1withParams error: Ошибка формирования подписанных "
         L"данных"},
        // Undecodable data is 14, empty data 259: without the library no
        // description either.
        {std::unique_ptr<CResultObject>(impl.SignData(L"", 0, false, nullptr)),
         L"signDataCryptoAPI error: Ошибка формирования подписанных данных"},
        {std::unique_ptr<CResultObject>(impl.SignData(L"  ", 0, false, nullptr)),
         L"signDataCryptoAPI error: Ошибка формирования подписанных данных"},
    };
    // Every signing variant fails whatever its index or options. Each uses its own operation name
    // with the same generic text, and the body is empty.
    for (const auto& a : answers) {
        EXPECT_FALSE(a.result->IsSuccess());
        EXPECT_EQ(a.result->GetString("message"), a.message);
        EXPECT_EQ(a.result->GetString("body"), L"");
    }

    CResultObject result;
    // Code 1 leaves the operation text unchanged, while 0x11810003 appends a bracketed
    // description.
    CVellocImpl::SetErrorMessage(1, &result, L"op text");
    EXPECT_EQ(result.GetString("message"), L"op text");
    CVellocImpl::SetErrorMessage(0x11810003, &result, L"op text");
    EXPECT_EQ(result.GetString("message"), L"op text [Ошибка окончания PDF файла]");
}

TEST_F(NoLibrary, VerifyGostSignatureAnswersOneForAWellFormedKey) {
    Bytes spki = PublicKeyInfo(kOid2001Key, Tlv(0x04, Bytes(64, 0x11)));
    CSCLTLVField field;
    ASSERT_GT(field.Load(spki.data(), static_cast<DWORD>(spki.size())), 0u);
    CCryptoDll dll(nullptr);
    const Bytes hash(32, 1), signature(64, 2);
    // A key that passes every field check reaches the Verify lookup, and the missing export
    // answers 1.
    EXPECT_EQ(dll.VerifyGostSignature(signature.data(), 64, &field, hash.data(), 32), 1u);
}

// The library cannot tell the chosen certificate's sign type: the selection
// reports a cancel.
TEST_F(NoLibrary, SelectionEndsInTheCancelMessage) {
    // A script named zenity is put on the path and prints 0. It is removed before the checks.
    auto zenity = std::make_unique<ScriptOnPath>(root_.base() + "/fakebin", "zenity",
                                                 "#!/bin/sh\necho 0\n", ":97");
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    std::unique_ptr<CResultObject> result(impl.SelectCertificateUI());
    zenity.reset();
    EXPECT_FALSE(result->IsSuccess());
    // When the selection reports a nonzero code, SelectCertificateUI keeps the initial Index of -1
    // and sets the cancel message.
    EXPECT_EQ(result->GetString("Index"), L"-1");
    EXPECT_EQ(result->GetString("message"),
              L"selectCertificate error: Операция отменена пользователем");
}

TEST_F(NoLibrary, SignatureLookupOutsideTheCollectionIsACertificateFailure) {
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    // Index 8 is one past the eight entries, so the certificate lookup fails before any signing
    // happens.
    std::unique_ptr<CResultObject> result(impl.SignDataCAdES_BES(L"YWJj", 8, false, nullptr));
    EXPECT_FALSE(result->IsSuccess());
    EXPECT_EQ(result->GetString("message"), L"signDataCAdESBES error: Ошибка выбора сертификата");
}

}  // namespace
