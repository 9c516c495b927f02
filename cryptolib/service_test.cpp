// SPDX-License-Identifier: GPL-3.0-or-later
#include <sys/stat.h>

#include <cstdlib>

#include "cryptolib/test_support.h"
#include "platform/state_root.h"
#include "testing/script_on_path.h"

using namespace kvtest;

namespace {

// Reads a parameter by the two-call protocol: a null buffer returns only the length, then a buffer
// one longer receives the text; found gets the first call's result.
std::wstring Param(const wchar_t* name, DWORD* found = nullptr) {
    DWORD len = 0;
    DWORD ok = GetParameterValue(name, nullptr, &len);
    if (found) {
        *found = ok;
    }
    if (!ok) {
        return L"";
    }
    // The string is built from the count the second call returns, not from a terminator, so a
    // count that disagrees with the first call shows up as '#' characters or a short result.
    std::vector<wchar_t> buf(len + 1, L'#');
    DWORD cap = len + 1;
    GetParameterValue(name, buf.data(), &cap);
    return std::wstring(buf.data(), cap);
}

std::wstring W(const char* utf8) {
    return kv::platform::Utf8ToUtf16(utf8);
}

}  // namespace

// Every name in the known table answers with nothing stored, an unknown name does not, and stored
// values, including an empty one, are read back as written.
TEST(Parameters, KnownNamesHaveValuesAndSetOnesPersist) {
    Pki();
    for (const wchar_t* name :
         {L"[app]TRACE", L"UsePKCS7InsteadCMS", L"PDFSignatureLocation", L"PDFSignatureReason",
          L"SertificatePoliciesKCUsage", L"ExtKeyUsageProviderTypeOID"}) {
        DWORD found = 0;
        Param(name, &found);
        EXPECT_NE(found, 0u) << kv::platform::Utf16ToUtf8(name);
    }
    // found starts at 1 so that only a zero from GetParameterValue can make the next check pass.
    DWORD found = 1;
    Param(L"NoSuchParameter", &found);
    EXPECT_EQ(found, 0u);

    // A Cyrillic value checks that non-ASCII text survives being stored and read back as UTF-16.
    std::wstring location = W("Москва, ул. Тверская");
    EXPECT_EQ(SetParameterValue(L"PDFSignatureLocation", location.c_str()), 0u);
    EXPECT_EQ(SetParameterValue(L"MyOwn", L"42"), 0u);
    EXPECT_EQ(Param(L"PDFSignatureLocation"), location);
    EXPECT_EQ(Param(L"myown"), L"42");  // registry names ignore case
    // An empty value is still stored as a value, so the name stays found and reads back as an
    // empty string.
    EXPECT_EQ(SetParameterValue(L"MyOwn", L""), 0u);
    Param(L"MyOwn", &found);
    EXPECT_NE(found, 0u);
    EXPECT_EQ(Param(L"MyOwn"), L"");

    // A small buffer gets a cut, terminated text and the count written.
    wchar_t small[5] = {L'#', L'#', L'#', L'#', L'#'};
    // cap 5 includes the terminator: min(length, 5 - 1) = 4 characters are copied, so the four
    // characters and the terminator fill the array exactly.
    DWORD cap = 5;
    EXPECT_NE(GetParameterValue(L"PDFSignatureLocation", small, &cap), 0u);
    EXPECT_EQ(cap, 4u);
    EXPECT_EQ(std::wstring(small), location.substr(0, 4));
    // A null name is refused before the registry key is opened or created.
    EXPECT_EQ(SetParameterValue(nullptr, L"x"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Each code, whether named in the library or not, must get a Russian text that follows the same
// length protocol.
TEST(ErrorDescriptions, RussianTextsWithLengthProtocol) {
    const DWORD kCodes[] = {1,          14,         259,        1168,       1223,
                            0x80090006, 0x80091002, 0x8009202C, 0x80092002, 0x80091004,
                            0x8009100E, 0x80091006, 0x80091007, 0x8010006B, 0x12000000,
                            0x12000001, 0x8007000E, 0x11810002, 0xDEADBEEF};
    for (DWORD code : kCodes) {
        // With no buffer the return is the text's length in characters, without the terminator;
        // the call with len + 1 must return the same number.
        DWORD len = GetErrorDescription(code, nullptr, 0);
        ASSERT_GT(len, 0u) << code;
        std::vector<wchar_t> buf(len + 1, L'#');
        EXPECT_EQ(GetErrorDescription(code, buf.data(), len + 1), len) << code;
        std::wstring text(buf.data());
        EXPECT_EQ(text.size(), len);
        bool cyrillic = false;
        for (wchar_t c : text) {
            // U+0410 to U+044F are the basic Cyrillic capital and small letters, so one such
            // character is enough to count the text as Russian.
            cyrillic = cyrillic || (c >= 0x410 && c <= 0x44F);
        }
        EXPECT_TRUE(cyrillic) << code;
        // Four characters of room hold three characters and the terminator, and the return is the
        // three actually written.
        wchar_t cut[4];
        EXPECT_EQ(GetErrorDescription(code, cut, 4), 3u);
        EXPECT_EQ(cut[3], L'\0');
    }
    std::vector<wchar_t> buf(200);
    // The last code's text must quote the code itself in 0x-prefixed upper-case hexadecimal.
    GetErrorDescription(0xDEADBEEF, buf.data(), 200);
    EXPECT_NE(std::wstring(buf.data()).find(L"0xDEADBEEF"), std::wstring::npos);
}

// GetProviders and GetNameByID must agree for every record, an unknown id must give
// kNteProvTypeNotDef with a null name, and ChooseProvider is run both with no display and with a
// scripted dialog.
TEST(Providers, ListNamesAndChoice) {
    Pki();
    LPWSTR text = nullptr;
    DWORD len = 0;
    ASSERT_EQ(GetProviders(&text, &len), 0u);
    std::wstring list(text, len);
    // The list was made with new[] by the library, so delete[] is the matching release.
    delete[] text;
    EXPECT_EQ(list.find(L'\r'), std::wstring::npos);
    // Records "id|name|sign type", one per line; each id gives its name back.
    size_t records = 0;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(L'\n', pos);
        std::wstring record =
            list.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
        // The last record has no newline after it, so npos moves pos to the end and ends the loop.
        pos = end == std::wstring::npos ? list.size() : end + 1;
        size_t bar1 = record.find(L'|');
        // The second bar must exist for a record to have all three fields; the id is the text
        // before the first bar and the name lies between the two bars.
        size_t bar2 = record.find(L'|', bar1 + 1);
        ASSERT_NE(bar2, std::wstring::npos);
        DWORD id = static_cast<DWORD>(std::stoul(record.substr(0, bar1)));
        LPWSTR name = nullptr;
        DWORD nameLen = 0;
        ASSERT_EQ(GetNameByID(id, &name, &nameLen), 0u);
        EXPECT_EQ(std::wstring(name, nameLen), record.substr(bar1 + 1, bar2 - bar1 - 1));
        delete[] name;
        ++records;
    }
    // Three records, one for each row of the provider table.
    EXPECT_EQ(records, 3u);
    LPWSTR name = nullptr;
    DWORD nameLen = 0;
    EXPECT_EQ(GetNameByID(12345, &name, &nameLen), 0x80090017u);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(HaveValidGostCrypto(), 1u);

    // No display: the choice is cancelled.
    std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // With both display variables unset no dialog can open, and ChooseProvider is expected to
    // return 1223, the ERROR_CANCELLED value.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    const DWORD ids[] = {75, 80};
    wchar_t buf[1025] = {};
    DWORD cap = 1024;
    EXPECT_EQ(ChooseProvider(ids, 2, buf, &cap), 1223u);
    const DWORD unknown[] = {1, 2};
    // Neither 1 nor 2 names a provider, so no rows are built and the call fails before any dialog.
    EXPECT_EQ(ChooseProvider(unknown, 2, buf, &cap), 0x80090017u);

    // A scripted dialog picks the second row (the list prints the row's index).
    auto zenity = std::make_unique<ScriptOnPath>(CaseDir(), "zenity", "#!/bin/sh\necho 1\n", ":99");
    cap = 1024;
    DWORD rc = ChooseProvider(ids, 2, buf, &cap);
    // The script is removed and DISPLAY is restored before any assertion, so a failing assertion
    // cannot leave the changed environment to later tests.
    zenity.reset();
    if (display.empty()) {
        unsetenv("DISPLAY");
    } else {
        setenv("DISPLAY", display.c_str(), 1);
    }
    ASSERT_EQ(rc, 0u);
    LPWSTR second = nullptr;
    DWORD secondLen = 0;
    ASSERT_EQ(GetNameByID(80, &second, &secondLen), 0u);
    // Row 1 of {75, 80} is id 80, so the copied name must equal GetNameByID(80) and be terminated
    // right after its last character.
    EXPECT_EQ(std::wstring(buf, cap), std::wstring(second, secondLen));
    EXPECT_EQ(buf[cap], L'\0');
    delete[] second;
}

// Each GOST family gets a new key and request, which openssl checks, the test CA issues, the
// library imports, and the new key then signs with.
TEST(CertificateRequest, NewKeyRequestIssuedCertificateImportedAndUsable) {
    const auto& pki = Pki();
    std::string dir = CaseDir();
    struct Case {
        DWORD provider;
        const char* keyText;
    };
    // keyText is what openssl's text dump of the request must contain for that family's public
    // key.
    const Case kCases[] = {{75, "GOST R 34.10-2001"},
                           {80, "GOST R 34.10-2012 with 256"},
                           {81, "GOST R 34.10-2012 with 512"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.provider);
        LPWSTR providerName = nullptr;
        DWORD len = 0;
        ASSERT_EQ(GetNameByID(c.provider, &providerName, &len), 0u);
        // The subject mixes Cyrillic, a quoted comma inside O, an e-mail and INN, so quoting and
        // UTF-8 encoding of the name are both exercised.
        std::wstring subject =
            W("CN=Иванов Иван, O=\"ООО Ромашка, филиал\", C=RU, E=ivan@example.ru, INN=7700000000");
        HGLOBAL req = nullptr, container = nullptr, type = nullptr;
        ASSERT_EQ(CreateCertRequest(
                      providerName, subject.c_str(), 15, "1.3.6.1.5.5.7.3.2;1.3.6.1.5.5.7.3.4",
                      "1.2.643.100.113.1;1.2.643.100.113.2;", "", &req, &container, &type),
                  0u);
        delete[] providerName;
        Bytes request = Take(req);
        Bytes containerText = Take(container);
        Bytes typeText = Take(type);
        std::string containerName(reinterpret_cast<const char*>(containerText.data()));
        // The container text must contain '_'; the part after the last one is the name
        // KeyContainerExists is asked about.
        ASSERT_NE(containerName.rfind('_'), std::string::npos);
        // The type output is the provider id written as decimal text.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(typeText.data())),
                  std::to_string(c.provider));
        EXPECT_TRUE(
            kv::platform::KeyContainerExists(containerName.substr(containerName.rfind('_') + 1)));

        WriteBytes(dir + "/req.der", request);
        std::string out;
        ASSERT_EQ(pki.Openssl("req -inform DER -in '" + dir +
                                  "/req.der' -verify -noout -text -nameopt utf8",
                              &out),
                  0)
            << out;
        // The expected strings cover the subject fields, both extended key usages given as OIDs,
        // the key-usage bits and the key family.
        for (const char* expected :
             {"Иванов Иван", "ООО Ромашка, филиал", "ivan@example.ru", "7700000000",
              "TLS Web Client Authentication", "E-mail Protection", "Signing Tool KC2",
              "Digital Signature", "Non Repudiation", c.keyText}) {
            EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
        }
        // The CA issues the certificate; importing it links it to the new key in "MY".
        ASSERT_EQ(pki.Openssl("ca -batch -config '" + pki.File("ca.cnf") +
                                  "' -extensions v3_ee -notext -inform DER -in '" + dir +
                                  "/req.der' -out '" + dir + "/issued.pem'",
                              &out),
                  0)
            << out;
        Bytes issued = CertificateDerOfPem(dir + "/issued.pem");
        DWORD mask = 0;
        ASSERT_EQ(ImportCertificate(issued.data(), static_cast<DWORD>(issued.size()), &mask), 0u);
        EXPECT_EQ(mask, 3u);
        HCERTSTORE my =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        PCCERT_CONTEXT ctx = nullptr;
        // The loop walks MY until a certificate with exactly the issued DER turns up; each
        // CertEnumCertificatesInStore call frees the previous context, and a null result ends the
        // walk.
        while ((ctx = CertEnumCertificatesInStore(my, ctx)) != nullptr &&
               Bytes(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded) != issued) {
        }
        ASSERT_NE(ctx, nullptr);
        Bytes data = Text("signed with the new key");
        HGLOBAL sig = nullptr;
        // 0x401 is the attached CAdES-BES form over data used throughout sign_test.
        EXPECT_EQ(pkcs7Sign(ctx, data.data(), static_cast<DWORD>(data.size()), 0x401, nullptr,
                            nullptr, nullptr, nullptr, &sig),
                  0u);
        Bytes s = Take(sig);
        EXPECT_EQ(pkcs7Verify(s.data(), static_cast<DWORD>(s.size()), nullptr, 0, nullptr, nullptr),
                  0u);
        CertFreeCertificateContext(ctx);
        CertCloseStore(my, 0);
    }
    // A certificate whose key the library never made is not imported.
    Bytes stranger = CertificateDerOfPem(pki.File("tsa.pem"));
    // mask starts at 7 so the check proves that a refused import sets it to zero.
    DWORD mask = 7;
    EXPECT_EQ(ImportCertificate(stranger.data(), static_cast<DWORD>(stranger.size()), &mask),
              0x8009000Du);
    EXPECT_EQ(mask, 0u);
    HGLOBAL a = nullptr, b = nullptr, t = nullptr;
    // An unknown provider name fails with kNteProvTypeNotDef, while an empty name selects the
    // default provider and goes on to be refused for the subject or the usage OID.
    EXPECT_EQ(CreateCertRequest(L"No such provider", L"CN=x", 15, "", "", "", &a, &b, &t),
              0x80090017u);
    EXPECT_EQ(CreateCertRequest(L"", L"no equals", 15, "", "", "", &a, &b, &t),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateCertRequest(L"", L"CN=x", 15, "not-an-oid", "", "", &a, &b, &t),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // a must still be null after all three refusals.
    EXPECT_EQ(a, nullptr);
}
