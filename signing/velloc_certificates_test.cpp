// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/dlg_select_certificate.h"
#include "signing/listed_certificate.h"
#include "signing/velloc_impl.h"
#include "testing/signing/service_fixture.h"

using namespace kvtest;

namespace {

// Drops the trailing newline or carriage return that shell output carries.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// openssl's view of one certificate of the test PKI.
struct Expected {
    // The serial in hex, the common name, the local start and end dates as "dd.mm.yyyy", and the
    // DER in one base64 line.
    std::string serial, subjectCn, start, end, derB64;
};

// A GMT date of "openssl x509 -startdate" as the collection shows it: local time, "%d.%m.%Y".
std::string LocalDate(const std::string& opensslDate) {
    // Parses openssl's form, such as "Mar  5 00:00:00 2024 GMT". It then applies the same shift
    // into the local zone that the collection applies, and gives "?" on a parse failure so that
    // the comparison fails visibly.
    std::tm gmt{};
    if (strptime(opensslDate.c_str(), "%b %d %H:%M:%S %Y GMT", &gmt) == nullptr)
        return "?";
    time_t seconds = timegm(&gmt);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    strftime(text, sizeof text, "%d.%m.%Y", &local);
    return text;
}

Expected FromOpenssl(const std::string& pem) {
    Expected e;
    std::string out;
    RunJoined("openssl x509 -noout -serial -in " + Quote(pem), &out);
    // Each openssl query prints "name=value", so only the text after '=' is kept.
    e.serial = Trimmed(out.substr(out.find('=') + 1));
    // openssl prints the number; the certificate holds its DER bytes, and so does the collection:
    // a zero byte first when the top bit is set (the random serials of the self-signed ones).
    if (!e.serial.empty() && std::string("89ABCDEF").find(e.serial[0]) != std::string::npos)
        e.serial = "00" + e.serial;
    RunJoined("openssl x509 -noout -startdate -in " + Quote(pem), &out);
    e.start = LocalDate(Trimmed(out.substr(out.find('=') + 1)));
    RunJoined("openssl x509 -noout -enddate -in " + Quote(pem), &out);
    e.end = LocalDate(Trimmed(out.substr(out.find('=') + 1)));
    // The single-line DER base64 is compared with the collection's certificate after that has been
    // decoded and encoded again.
    RunJoined("openssl x509 -outform DER -in " + Quote(pem) + " | base64 -w0", &e.derB64);
    return e;
}

class CertificatesTest : public kvtest::VellocTest {};

// The list filter: GOST signature algorithms (2001 and 2012) and valid now. The RSA end entity
// is signed by the GOST CA, so it is listed; the RSA-signed one, the expired and the not yet
// valid ones are not.
TEST_F(CertificatesTest, CollectionHoldsListedCertificatesInStoreOrder) {
    // The table order is the store order in which the collection lists the certificates; "rsa" has
    // type 0 and "ee256" has type 2.
    const struct {
        const char* name;
        const char* cn;
        int algorithm;  // sign type: library value minus one
    } listed[] = {
        {"ee2001", "Test GOST 2001", 1},       {"ee256", "Test GOST 2012-256", 2},
        {"ee512", "Test GOST 2012-512", 3},    {"eepin", "Test GOST PIN", 2},
        {"revoked", "Test Revoked", 2},        {"rsa", "Test RSA", 0},
        {"sig256", "Test Signed 2012-256", 2}, {"sig512", "Test Signed 2012-512", 3},
    };
    const int count = static_cast<int>(std::size(listed));
    EXPECT_EQ(impl_->GetCertificatesCount(), count);
    const TestPki& pki = TestPki::Get();
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(listed[i].name);
        std::unique_ptr<CResultObject> info(impl_->GetCertificateInfo(i));
        ASSERT_TRUE(info->IsSuccess());
        Expected e = FromOpenssl(pki.Pem(listed[i].name));
        EXPECT_EQ(Narrow(info->GetString("SerialNumber")), e.serial);
        EXPECT_EQ(Narrow(info->GetString("Subject")),
                  std::string("CN=") + listed[i].cn + ", O=Kelvane Test, C=RU");
        // Names starting with "sig" are self-signed, so their issuer is their own name in simple
        // form; the others show the root CA.
        const bool selfSigned = std::string(listed[i].name).rfind("sig", 0) == 0;
        EXPECT_EQ(Narrow(info->GetString("Issuer")),
                  selfSigned ? std::string(listed[i].cn) + ", Kelvane Test, RU"
                             : std::string("Kelvane Test Root CA, Kelvane Test, RU"));
        EXPECT_EQ(Narrow(info->GetString("StartDate")), e.start);
        EXPECT_EQ(Narrow(info->GetString("EndDate")), e.end);
        EXPECT_EQ(info->GetInt("Algorithm"), listed[i].algorithm);
        std::string certificate = Narrow(info->GetString("Certificate"));
        // The value is decoded and encoded again so that it can be compared with openssl's
        // one-line output.
        EXPECT_TRUE(IsLineForm(certificate));
        std::string der;
        ASSERT_TRUE(Unbase64(certificate, der));
        EXPECT_EQ(Base64(der), e.derB64);
        EXPECT_EQ(info->GetInt("Index"), i);
        EXPECT_EQ(info->GetInt("count"), count);
        EXPECT_EQ(info->GetString("message"), L"");

        // The successful result carries exactly these eleven members, no fewer and no others.
        std::set<std::wstring> keys;
        for (const auto& member : info->GetMembers())
            keys.insert(member.first);
        EXPECT_EQ(keys, (std::set<std::wstring>{L"Algorithm", L"Certificate", L"EndDate", L"Index",
                                                L"Issuer", L"SerialNumber", L"StartDate",
                                                L"Subject", L"count", L"message", L"success"}));
    }
}

// A serial number whose top bit is set (as a random one of the self-signed test certificates is
// now and then) shows with the zero byte its DER form has, and so does the expectation above.
TEST_F(CertificatesTest, SerialWithTheTopBitSetShowsItsZeroByte) {
    const std::string key = root_.tmp() + "/top.key", pem = root_.tmp() + "/top.pem";
    // A self-signed GOST 2012-256 certificate with a fixed serial whose first byte, A8, has the
    // top bit set.
    ASSERT_EQ(RunJoined("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A "
                        "-out " +
                        Quote(key) + " && openssl req -engine gost -new -x509 -key " + Quote(key) +
                        " -md_gost12_256 -days 365 -set_serial "
                        "0xA82EFB126EAB58EDBD6DFBD8B01A1886454726 -subj "
                        "'/CN=Test Top Bit/O=Kelvane Test/C=RU' -out " +
                        Quote(pem)),
              0);
    ASSERT_EQ(root_.Certstore("add " + Quote(pem) + " " + Quote(key)), 0);
    // The store changed after construction, so the collection must be rebuilt before the new
    // certificate counts.
    impl_->clearCollectionCertificates();
    impl_->prepareCollectionCertificates();
    const int count = impl_->GetCertificatesCount();
    // Eight listed certificates plus the new one; it is added last in the store, so it takes index
    // 8.
    ASSERT_EQ(count, 9);
    std::unique_ptr<CResultObject> info(impl_->GetCertificateInfo(count - 1));
    ASSERT_EQ(Narrow(info->GetString("Subject")), "CN=Test Top Bit, O=Kelvane Test, C=RU");
    EXPECT_EQ(Narrow(info->GetString("SerialNumber")), "00A82EFB126EAB58EDBD6DFBD8B01A1886454726");
    EXPECT_EQ(FromOpenssl(pem).serial, "00A82EFB126EAB58EDBD6DFBD8B01A1886454726");
}

TEST_F(CertificatesTest, IndexOutsideTheCollectionIsRefused) {
    // -1 and INT32_MIN exercise the unsigned cast, and 8 is one past the last of the eight
    // entries.
    for (int index : {-1, 8, 1000, INT32_MIN}) {
        SCOPED_TRACE(index);
        std::unique_ptr<CResultObject> info(impl_->GetCertificateInfo(index));
        EXPECT_FALSE(info->IsSuccess());
        EXPECT_EQ(info->GetString("message"),
                  L"getCertificateInfo error: Недопустимое значение индекса сертификата");
        EXPECT_EQ(info->GetInt("Index"), index);
        // The count is read as text, so the value set with SetInt shows as "8".
        EXPECT_EQ(info->GetString("count"), L"8");
        // No certificate field is filled for a refused index.
        EXPECT_EQ(info->GetString("SerialNumber"), L"");
    }
}

// Serial numbers are kept least significant byte first and shown most significant first;
// dates that could not be converted show as the epoch.
TEST_F(CertificatesTest, FillCertInfoShowsSerialMostSignificantFirst) {
    // Serial bytes are given as stored, least significant first; an empty serial gives an empty
    // string.
    const struct {
        std::vector<BYTE> serial;
        const wchar_t* shown;
    } cases[] = {{{0x01, 0x02, 0x03}, L"030201"},
                 {{0xAB}, L"AB"},
                 {{0x00, 0xFF, 0x0A}, L"0AFF00"},
                 {{}, L""}};
    for (const auto& c : cases) {
        SCertificateEntry entry;
        entry.SerialNumber.cbData = static_cast<DWORD>(c.serial.size());
        if (!c.serial.empty()) {
            entry.SerialNumber.pbData = static_cast<BYTE*>(LocalAlloc(LPTR, c.serial.size()));
            std::copy(c.serial.begin(), c.serial.end(), entry.SerialNumber.pbData);
        }
        // 0 is printed through gmtime without a zone shift, so it shows as the epoch date in every
        // time zone.
        entry.ValidFrom = 0;
        entry.ValidTo = 1709596800;  // 2024-03-05 00:00:00
        CResultObject result;
        impl_->FillCertInfo(&result, entry);
        EXPECT_EQ(result.GetString("SerialNumber"), c.shown);
        EXPECT_EQ(result.GetString("StartDate"), L"01.01.1970");
        EXPECT_EQ(result.GetString("EndDate"), L"05.03.2024");
    }
}

TEST_F(CertificatesTest, UpdateCertificateListFollowsTheStore) {
    const TestPki& pki = TestPki::Get();
    // Index 0 of the store is ee2001; the collection still counts it until UpdateCertificateList
    // rebuilds it.
    ASSERT_EQ(root_.Certstore("remove 0"), 0);    // ee2001
    EXPECT_EQ(impl_->GetCertificatesCount(), 8);  // not refreshed yet
    std::unique_ptr<CResultObject> update(impl_->UpdateCertificateList());
    EXPECT_TRUE(update->IsSuccess());
    // After the refresh the count drops to 7, and index 0 is the next certificate in store order.
    ASSERT_EQ(impl_->GetCertificatesCount(), 7);
    std::unique_ptr<CResultObject> first(impl_->GetCertificateInfo(0));
    EXPECT_EQ(Narrow(first->GetString("Subject")), "CN=Test GOST 2012-256, O=Kelvane Test, C=RU");

    // Adding it again puts it last in the store, so it comes back at index 7.
    ASSERT_EQ(root_.Certstore("add " + Quote(pki.Pem("ee2001")) + " " + Quote(pki.Key("ee2001"))),
              0);
    update.reset(impl_->UpdateCertificateList());
    ASSERT_EQ(impl_->GetCertificatesCount(), 8);
    std::unique_ptr<CResultObject> last(impl_->GetCertificateInfo(7));
    EXPECT_EQ(Narrow(last->GetString("Subject")), "CN=Test GOST 2001, O=Kelvane Test, C=RU");
}

TEST_F(CertificatesTest, LookupByIndexAnswersTheEntrysCertificate) {
    for (DWORD i = 0; i < impl_->m_nCount; ++i) {
        PCCERT_CONTEXT context = nullptr;
        // -5 is not a valid sign type, so a match shows that the lookup wrote signType.
        int signType = -5;
        ASSERT_EQ(CVellocImpl::GetCertificateByIndex(i, &context, &signType, impl_.get()), 0u);
        ASSERT_NE(context, nullptr);
        std::string der(reinterpret_cast<const char*>(context->pbCertEncoded),
                        context->cbCertEncoded);
        std::string entryDer;
        ASSERT_TRUE(Unbase64(Narrow(impl_->m_pEntries[i].Certificate.GetString()), entryDer));
        EXPECT_EQ(der, entryDer);
        EXPECT_EQ(signType, impl_->m_pEntries[i].SignType);
        // The lookup hands over the context, so the test frees it.
        CertFreeCertificateContext(context);
    }
    // The certificate left the store: the lookup fails instead of finding another.
    ASSERT_EQ(root_.Certstore("remove 0"), 0);
    PCCERT_CONTEXT context = nullptr;
    int signType = 0;
    EXPECT_NE(CVellocImpl::GetCertificateByIndex(0, &context, &signType, impl_.get()), 0u);
    EXPECT_EQ(context, nullptr);
}

TEST_F(CertificatesTest, StoreAccessAndPin) {
    std::unique_ptr<CResultObject> security(impl_->checkBrowserSecurity());
    EXPECT_TRUE(security->IsSuccess());
    EXPECT_EQ(security->GetString("message"), L"Метод завершен успешно");

    // Tracing is switched on so that the PIN call is logged; the check then shows the method name
    // in the log but never the PIN digits.
    log_->m_trace = 1;
    std::unique_ptr<CResultObject> pin(impl_->SetPINCode(L"97531864"));
    EXPECT_TRUE(pin->IsSuccess());
    EXPECT_EQ(pin->GetString("message"), L"");
    std::string file = log_->GetFileName();
    // impl_ logs through log_, so it is released first; the file is read only after both are gone.
    impl_.reset();
    log_.reset();
    std::string text = ReadFile(file);
    EXPECT_NE(text.find("CVellocImpl::SetPINCode"), std::string::npos);
    EXPECT_EQ(text.find("97531864"), std::string::npos);
}

// A store that cannot be read answers access denied; the collection is empty and the check
// reports it. Root reads every folder, so as root the case runs as an ordinary user.
TEST_F(CertificatesTest, AccessDeniedStore) {
    fs::path my;
    // The store's folder named MY is found under the test root, and all its permissions are
    // removed so that opening the store fails with access denied.
    for (const auto& entry : fs::recursive_directory_iterator(root_.root())) {
        if (entry.is_directory() && entry.path().filename() == "MY")
            my = entry.path();
    }
    ASSERT_FALSE(my.empty());
    fs::permissions(my, fs::perms::none);
    auto denied = [&] {
        impl_->prepareCollectionCertificates();
        std::unique_ptr<CResultObject> security(impl_->checkBrowserSecurity());
        return impl_->GetCertificatesCount() == 0 && !security->IsSuccess() &&
               security->GetString("message") ==
                   L"Ошибка при открытии хранилища сертификатов: Отказано в доступе";
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(denied());
    } else {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child drops to uid 65534; it exits with 100 if setuid fails, 0 if the denied state
        // holds and 1 if not.
        if (pid == 0)
            _exit(setuid(65534) != 0 ? 100 : denied() ? 0 : 1);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "as an ordinary user: status " << status;
    }
    // Owner access is given back after the check.
    fs::permissions(my, fs::perms::owner_all);
}

// The dialog filter offers GOST R 34.10-2001-signed certificates that are valid now: it hides
// the 2012-signed and RSA-signed ones the list shows, and the expired and not yet valid ones.
TEST_F(CertificatesTest, DialogFilterIsNarrowerThanTheListFilter) {
    // "listed" is the collection filter and "offered" is the dialog filter; the dialog offers a
    // subset of the listed certificates.
    const struct {
        const char* name;
        bool listed;
        bool offered;
    } cases[] = {
        {"ee2001", true, true},  {"ee256", true, true},     {"ee512", true, true},
        {"eepin", true, true},   {"expired", false, false}, {"notyet", false, false},
        {"revoked", true, true}, {"rsa", true, true},       {"sig256", true, false},
        {"sig512", true, false}, {"sigrsa", false, false},
    };
    const TestPki& pki = TestPki::Get();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string der;
        // The context is built straight from openssl's DER, apart from the store, so both filters
        // see exactly that certificate.
        ASSERT_TRUE(Unbase64(Trimmed([&] {
                                 std::string out;
                                 RunJoined("openssl x509 -outform DER -in " +
                                               Quote(pki.Pem(c.name)) + " | base64 -w0",
                                           &out);
                                 return out;
                             }()),
                             der));
        PCCERT_CONTEXT context = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()));
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(IsListedCertificate(context), c.listed);
        EXPECT_EQ(CDlgSelectCertificate::Filter(context, 0, 0, 0) != 0, c.offered);
        CertFreeCertificateContext(context);
    }
    // A null context is rejected by both filters.
    EXPECT_FALSE(CDlgSelectCertificate::Filter(nullptr, 0, 0, 0));
    EXPECT_FALSE(IsListedCertificate(nullptr));
}

TEST(CertificatesEmptyStore, NoStoreGivesAnEmptyCollection) {
    FreshRoot root;
    // The cleared store still opens, so the collection is empty while store access stays granted.
    ASSERT_EQ(root.Certstore("clear"), 0);
    CLog log("Tarvel");
    CVellocImpl impl(&log);
    EXPECT_EQ(impl.GetCertificatesCount(), 0);
    std::unique_ptr<CResultObject> info(impl.GetCertificateInfo(0));
    EXPECT_FALSE(info->IsSuccess());
    // Even with no entries, the refused result still reports count "0".
    EXPECT_EQ(info->GetString("count"), L"0");
    std::unique_ptr<CResultObject> security(impl.checkBrowserSecurity());
    EXPECT_TRUE(security->IsSuccess());
}

}  // namespace
