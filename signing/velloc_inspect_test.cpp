// SPDX-License-Identifier: GPL-3.0-or-later
// Signature inspection against openssl's reading of the same signatures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"
#include "signing/verifier_test_util.h"
#include "testing/script_on_path.h"
#include "testing/signing/service_fixture.h"

namespace {

using namespace kvtest;
using kvtest::Base64;
using kvtest::Narrow;
using kvtest::Wide;

// Every signature below signs this text; its Cyrillic letters make the signed content multi-byte
// UTF-8.
const std::string kData = "Акт сверки";

// The signed attributes' types as openssl prints them, in order.
std::vector<std::string> OpensslSignedAttributeOids(const std::string& der) {
    // Only the part of openssl's printed dump between "signedAttrs:" and the next
    // "signatureAlgorithm:" is kept; if the second marker is missing, end is npos and substr runs
    // to the end of the dump.
    std::string text = kvtest::OpensslPrint(der);
    size_t start = text.find("signedAttrs:");
    size_t end = text.find("signatureAlgorithm:", start);
    std::vector<std::string> oids;
    // With no signedAttrs section, as with -noattr, the list is empty and is compared against a
    // size of 0.
    if (start == std::string::npos)
        return oids;
    std::string section = text.substr(start, end - start);
    // Captures the dotted number in the parentheses at the end of each "object:" line, so a line
    // ending in (1.2.840.113549.1.9.3) yields that OID; matches come out in printed order.
    std::regex object(R"(object: [^\n]*\(([0-9.]+)\))");
    for (std::sregex_iterator it(section.begin(), section.end(), object), last; it != last; ++it) {
        oids.push_back((*it)[1]);
    }
    return oids;
}

class InspectTest : public kvtest::VellocTest {
protected:
    // GetSignedAttributes takes wide Base64 text, so the DER is encoded and widened first; the
    // unique_ptr takes ownership of the returned result.
    std::unique_ptr<CResultObject> Attributes(const std::string& signature) {
        std::wstring text = Wide(Base64(signature));
        return std::unique_ptr<CResultObject>(impl_->GetSignedAttributes(text.c_str()));
    }
};

// The entry "n" of a GetSignedAttributes answer.
struct Entry {
    // oid and value are narrowed for comparison with plain literals, while string stays wide
    // because its expected texts are wide literals.
    std::string oid, value;
    std::wstring string;
};

// Members are keyed by the decimal index as wide text, so entry 3 is looked up as L"3"; a missing
// or null member returns an all-empty Entry, so a short answer fails the comparisons instead of
// crashing.
Entry EntryOf(const CResultObject& result, unsigned n) {
    Entry e;
    std::string key = std::to_string(n);
    auto it = result.GetMembers().find(std::wstring(key.begin(), key.end()));
    if (it == result.GetMembers().end() || it->second == nullptr)
        return e;
    const CJsonObjectMap& members = it->second->GetMembers();
    e.oid = Narrow(GetJsonStringMember(members, L"OID"));
    e.value = Narrow(GetJsonStringMember(members, L"value"));
    e.string = GetJsonStringMember(members, L"string");
    return e;
}

// Three openssl signatures, with three, four and no signed attributes, must be reported with
// openssl's count and with its OIDs in the same order.
TEST_F(InspectTest, SignedAttributesAgreeWithOpenssl) {
    const struct Case {
        const char* name;
        std::string signature;
        unsigned size;
    } cases[] = {
        {"CMS", OpensslSign(kData, "ee2001", "-nodetach"), 3},
        {"CAdES-BES", OpensslSign(kData, "ee256", "-cades -md md_gost12_256"), 4},
        {"without signed attributes", OpensslSign(kData, "ee2001", "-nodetach -noattr"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Attributes(c.signature);
        EXPECT_EQ(Narrow(result->GetString("success")), "1");
        EXPECT_EQ(Narrow(result->GetString("size")), std::to_string(c.size));
        std::vector<std::string> expected = OpensslSignedAttributeOids(c.signature);
        // Asserted rather than expected because the loop below indexes expected[i] up to c.size.
        ASSERT_EQ(expected.size(), c.size);
        for (unsigned i = 0; i < c.size; ++i) {
            Entry e = EntryOf(*result, i);
            EXPECT_EQ(e.oid, expected[i]) << i;
            // The content-type attribute's value is the hex of its whole encoded value, and it has
            // no text form.
            if (e.oid == "1.2.840.113549.1.9.3") {
                EXPECT_EQ(e.value, "06092A864886F70D010701");
                EXPECT_EQ(e.string, L"");
            }
            // For the signing-time attribute only the first four hex digits are fixed, because the
            // time changes from run to run.
            if (e.oid == "1.2.840.113549.1.9.5") {
                EXPECT_EQ(e.value.substr(0, 4), "170D");  // UTCTime: no text
                EXPECT_EQ(e.string, L"");
            }
        }
    }

    // Empty input fails but still reports size 0; rfind(prefix, 0) == 0 is a starts-with test, so
    // the bracketed detail after the prefix may be anything.
    auto empty = Attributes("");
    EXPECT_EQ(Narrow(empty->GetString("success")), "0");
    EXPECT_EQ(Narrow(empty->GetString("size")), "0");
    EXPECT_EQ(empty->GetString("message").rfind(
                  L"GetSignedAttributes error: Ошибка получения списка параметров подписываемых "
                  L"атрибутов [",
                  0),
              0u);
}

// One made-up attribute per case is appended to an openssl signature, to fix how each string tag
// becomes text and that the value keeps the raw encoding.
TEST_F(InspectTest, AttributeTextsByStringTag) {
    const struct Case {
        const char* name;
        unsigned char tag;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"UTF8String", 0x0C, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", L"Привет"},
        {"PrintableString", 0x13, "ABC 12", L"ABC 12"},
        {"IA5String ends at NUL", 0x16, std::string("AB\0CD", 5), L"AB"},
        {"NumericString", 0x12, "2026", L"2026"},
        {"windows-1251 bytes", 0x13, "\xCF\xF0\xE8", L"При"},
        {"BMPString", 0x1E, std::string("\x04\x1F\x04\x40\x00", 5), L"Пр"},
        {"UniversalString", 0x1C, std::string("\x00\x00\x00\x41", 4), L""},
        {"OCTET STRING", 0x04, "text", L""},
    };
    std::string signature = OpensslSign(kData, "ee2001", "-nodetach");
    // attrs points into der, so der must stay alive and unmoved until the Write below.
    Der der = Der::Of(signature);
    // 0xA0 is the tagged signed-attribute set inside the signer info; without it there is nothing
    // to append to.
    Der* attrs = der.SignerInfo().Child(0xA0);
    ASSERT_NE(attrs, nullptr);
    for (const Case& c : cases) {
        Der attribute{0x30,
                      "",
                      {Der{0x06, FromHex("550403"), {}},
                       Der{0x31, "", {Der{c.tag, c.bytes, {}}, Der{0x05, "", {}}}}}};
        attrs->kids.push_back(attribute);
    }
    auto result = Attributes(der.Write());
    // Openssl's three signed attributes stay in front of the appended ones: 3 + 8 cases = 11
    // entries.
    EXPECT_EQ(Narrow(result->GetString("size")), std::to_string(3 + std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Numbering continues after the three original attributes, so case 0 is entry 3.
        Entry e = EntryOf(*result, static_cast<unsigned>(3 + i));
        EXPECT_EQ(e.oid, "2.5.4.3");
        // The cases fix the text rules: IA5String text stops at the first zero byte, the odd fifth
        // byte of the BMPString is dropped leaving two characters, and a UniversalString or OCTET
        // STRING gives no text.
        EXPECT_EQ(e.string, cases[i].text);
        // Every value of the set, tags and lengths included.
        std::string hex;
        // The expected hex is rebuilt from the same encoding the test wrote: the string's tag,
        // length and bytes, then the NULL as 05 00.
        for (unsigned char b :
             Der{cases[i].tag, cases[i].bytes, {}}.Write() + std::string("\x05\x00", 2)) {
            // Two uppercase digits per byte, high nibble first: 0x0C gives "0C" and 0xD0 gives
            // "D0".
            static const char* digits = "0123456789ABCDEF";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(e.value, hex);
    }
}

TEST_F(InspectTest, SignatureTypes) {
    const std::string bes = OpensslSign(kData, "ee2001", "-nodetach -cades");
    const std::string xlt1 = ExtendToXLongType1(bes);
    // An empty extension would otherwise be inspected as a case and fail with a misleading
    // message.
    ASSERT_FALSE(xlt1.empty());
    const struct Case {
        const char* name;
        std::string signature;
        const char* type;
        const wchar_t* displayName;
        const char* detached;
    } cases[] = {
        {"CMS attached", OpensslSign(kData, "ee2001", "-nodetach"), "CMS", L"CMS", "0"},
        {"CAdES-BES attached", bes, "CADES_BES", L"CAdES-BES", "0"},
        {"CAdES-BES detached", OpensslSign(kData, "ee2001", "-cades"), "CADES_BES", L"CAdES-BES",
         "1"},
        {"CAdES-X Long Type 1", xlt1, "CADES_X_LONG_TYPE_1", L"CAdES-X Long Type 1", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring text = Wide(Base64(c.signature));
        std::unique_ptr<CResultObject> result(impl_->GetCAdESType(text.c_str()));
        EXPECT_EQ(Narrow(result->GetString("success")), "1");
        EXPECT_EQ(Narrow(result->GetString("type")), c.type);
        EXPECT_EQ(result->GetString("name"), c.displayName);
        EXPECT_EQ(Narrow(result->GetString("detached")), c.detached);
        // The message quotes the display name, not the machine type, between « and ».
        EXPECT_EQ(result->GetString("message"),
                  std::wstring(L"Тип подписанных данных: «") + c.displayName + L"»");
        // openssl reads the same content presence.
        std::string printed = kvtest::OpensslPrint(c.signature);
        // Openssl prints "eContent: <ABSENT>" exactly when the content is missing, which must
        // agree with what GetCAdESType calls detached.
        EXPECT_EQ(printed.find("eContent: <ABSENT>") != std::string::npos,
                  std::string(c.detached) == "1");
    }
    std::unique_ptr<CResultObject> empty(impl_->GetCAdESType(L""));
    EXPECT_EQ(Narrow(empty->GetString("success")), "0");
    // The empty-input prefix starts with a lower-case "getCAdESType", unlike the method's name.
    EXPECT_EQ(empty->GetString("message").rfind(
                  L"getCAdESType error: Ошибка определения типа подписанных данных [", 0),
              0u);
}

// A signature made by SignDataWithParams carries the document name and description, and reading
// them back must return the same texts.
TEST_F(InspectTest, CapicomDocumentNameAndDescription) {
    std::wstring data = Wide(Base64(kData));
    std::unique_ptr<CResultObject> signedResult(impl_->SignDataWithParams(
        data.c_str(), 0, false, L"Договор №5", L"Поставка оборудования", nullptr));
    ASSERT_EQ(Narrow(signedResult->GetString("success")), "1")
        << Narrow(signedResult->GetString("message"));
    std::wstring withParams = signedResult->GetString("body");
    // An openssl signature carries neither parameter.
    std::wstring without = Wide(Base64(OpensslSign(kData, "ee2001", "-nodetach")));

    const struct Case {
        const char* name;
        std::wstring signature;
        const wchar_t* documentName;
        const wchar_t* documentDescription;
    } cases[] = {
        {"signed with parameters", withParams, L"Договор №5", L"Поставка оборудования"},
        {"signed without", without, nullptr, nullptr},
        {"not Base64", L"@@@", nullptr, nullptr},
        {"empty", L"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CResultObject> name(impl_->GetCapicomDocumentName(c.signature.c_str()));
        std::unique_ptr<CResultObject> description(
            impl_->GetCapicomDocumentDescription(c.signature.c_str()));
        // Both reads succeed even for text that is not Base64 or is empty; only the message and
        // the value tell whether the parameter was present.
        EXPECT_EQ(Narrow(name->GetString("success")), "1");
        EXPECT_EQ(Narrow(description->GetString("success")), "1");
        if (c.documentName != nullptr) {
            EXPECT_EQ(name->GetString("documentName"), c.documentName);
            EXPECT_EQ(name->GetString("message"), L"Наименование документа определено успешно");
            EXPECT_EQ(description->GetString("documentDescription"), c.documentDescription);
            EXPECT_EQ(description->GetString("message"), L"Описание документа определено успешно");
        } else {
            EXPECT_EQ(name->GetString("documentName"), L"");
            EXPECT_EQ(name->GetString("message"),
                      L"Наименование документа в подписанных данных отсутствует");
            EXPECT_EQ(description->GetString("message"),
                      L"Описание документа в подписанных данных отсутствует");
        }
    }
}

TEST_F(InspectTest, SignerDialog) {
    std::wstring signature = Wide(Base64(OpensslSign(kData, "ee2001", "-nodetach")));
    // Without a display the dialog answers as cancelled.
    std::unique_ptr<CResultObject> cancelled(impl_->displayCAdESignature(signature.c_str()));
    EXPECT_EQ(Narrow(cancelled->GetString("success")), "0");
    EXPECT_EQ(cancelled->GetString("message").rfind(L"displayCAdESignature error [", 0), 0u);
    // The cancellation is also left in m_dwLastError for the caller.
    EXPECT_EQ(impl_->m_dwLastError, static_cast<DWORD>(ERROR_CANCELLED));

    std::unique_ptr<CResultObject> empty(impl_->displayCAdESignature(L""));
    EXPECT_EQ(Narrow(empty->GetString("success")), "0");
    // Empty input fails with no message at all, unlike the cancelled dialog.
    EXPECT_EQ(empty->GetString("message"), L"");

    // A scripted zenity that records what it was asked to show.
    auto zenity = std::make_unique<kvtest::ScriptOnPath>(
        root_.base() + "/bin", "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 0\n",
        ":99");
    // The path is kept because the script object is released right after the call.
    const std::string script = zenity->file();
    std::unique_ptr<CResultObject> shown(impl_->displayCAdESignature(signature.c_str()));
    zenity.reset();
    EXPECT_EQ(Narrow(shown->GetString("success")), "1");
    std::string args = kvtest::ReadFile(script + ".args");
    // The arguments must carry a "Signer: " label, the name "Test GOST 2001" and a purpose OID.
    EXPECT_NE(args.find("Signer: "), std::string::npos) << args;
    EXPECT_NE(args.find("Test GOST 2001"), std::string::npos) << args;
    EXPECT_NE(args.find("Purpose: 1.3.6.1.5.5.7.3.4"), std::string::npos) << args;
}

}  // namespace
