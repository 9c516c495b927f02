// SPDX-License-Identifier: GPL-3.0-or-later
#include "foundation/result_object.h"

#include <gtest/gtest.h>
#include "foundation/codecs.h"

#include <climits>
#include <cstring>
#include <memory>

namespace {

// Keys come out in code-unit order, so "Count" sorts before "body" because uppercase ASCII sorts
// below lowercase.
TEST(ResultObjectTest, SerialisesInKeyOrder) {
    CResultObject result;
    EXPECT_EQ(result.ToText(), "{}");
    result.SetBool("success", false);
    result.SetValue("message", "");
    result.SetValue("body", "QUJD");
    result.SetCount(3);
    // The expected text below has four members, one for each distinct key.
    result.SetBool("success", true);  // replaces, one member
    EXPECT_EQ(result.ToText(),
              "{\"Count\":\"3\",\"body\":\"QUJD\",\"message\":\"\",\"success\":\"1\"}");
    EXPECT_TRUE(result.IsSuccess());
}

TEST(ResultObjectTest, TextsPassThroughTheAnsiCodePage) {
    CResultObject result;
    // The stored bytes are all at or above 0x80, so they take the AnsiString kind and are read
    // through the code page.
    result.SetValue("message", "\xCE\xF8\xE8\xE1\xEA\xE0");  // "Ошибка" in windows-1251
    EXPECT_EQ(result.GetString("message"), L"\x041E\x0448\x0438\x0431\x043A\x0430");
    EXPECT_EQ(result.ToText(), "{\"message\":\"\\u041E\\u0448\\u0438\\u0431\\u043A\\u0430\"}");

    // U+4E2D is not in windows-1251: it comes back as the default character; Cyrillic stays.
    result.SetString("name", L"\x0416\x4E2D");
    // GetString reads back the code-page conversion of what SetString was given, not the wide text
    // itself.
    EXPECT_EQ(result.GetString("name"), L"\x0416?");
    result.SetAnsiString("plain", "a/b");
    EXPECT_EQ(result.GetString("plain"), L"a/b");
}

// Each case pairs a stored text with the answers GetBool and GetInt must give, pinning down how
// text is parsed and saturated.
TEST(ResultObjectTest, GettersNeverThrow) {
    CResultObject result;
    result.SetValue("one", "1");
    result.SetValue("zero", "0");
    result.SetValue("word", "true");
    result.SetValue("padded", "01");
    result.SetValue("mixed", "12abc");
    result.SetValue("letters", "abc");
    result.SetValue("spaced", " \t-42x");
    result.SetValue("plus", "+7");
    result.SetValue("huge", "99999999999999999999");
    result.SetValue("tiny", "-99999999999999999999");
    result.SetInt("int", INT_MIN);
    // "algorithm" is a Number, so every text getter treats it as absent.
    result.SetAlgorithm(32798);

    const struct {
        const char* key;
        bool boolean;
        int integer;
    } cases[] = {
        {"one", true, 1},         {"zero", false, 0},      {"word", false, 0},
        {"padded", false, 1},     {"mixed", false, 12},    {"letters", false, 0},
        {"spaced", false, -42},   {"plus", false, 7},      {"huge", false, INT_MAX},
        {"tiny", false, INT_MIN}, {"int", false, INT_MIN}, {"missing", false, 0},
        {"algorithm", false, 0},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE puts the key into any failure message from the loop.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(result.GetBool(c.key), c.boolean);
        EXPECT_EQ(result.GetInt(c.key), c.integer);
    }
    EXPECT_EQ(result.GetString("algorithm"), L"");
    EXPECT_EQ(result.GetString("missing"), L"");
    EXPECT_FALSE(result.IsSuccess());
    // A result with no "providers" member gives an empty Array, not an exception.
    EXPECT_TRUE(result.GetProviders().empty());
}

TEST(ResultObjectTest, ObjectOutlivesTheResultItWasMadeFrom) {
    CResultObject result;
    {
        // The entry is destroyed at the end of the block. The Object stored in result must still
        // serialise after that, which depends on SetObject taking its own references.
        auto entry = std::make_unique<CResultObject>();
        entry->SetValue("OID", "1.2.643");
        entry->SetValue("value", "x");
        result.SetObject(entry.get(), "0");
        // This replaces entry's map slot only. The value held by the Object stays "x".
        entry->SetValue("value", "changed later");  // the Object keeps what it was given
    }
    EXPECT_EQ(result.ToText(), "{\"0\":{\"OID\":\"1.2.643\",\"value\":\"x\"}}");
    // at throws if "0" is missing, which fails the test.
    const CJsonValue* entry = result.GetMembers().at(L"0");
    EXPECT_EQ(GetJsonStringMember(entry->GetMembers(), L"OID"), L"1.2.643");
}

TEST(ResultObjectTest, ProvidersAndMessages) {
    CResultObject result;
    {
        std::list<CResultObject*> providers;
        for (int i = 0; i < 2; ++i) {
            // Each provider is deleted right after SetProviders. The ToText check below proves
            // that the Array holds its own references and keeps the list's order.
            auto* provider = new CResultObject;
            provider->SetInt("id", 75 + i);
            provider->SetAlgorithm(i);
            providers.push_back(provider);
        }
        result.SetProviders(providers);
        for (CResultObject* provider : providers)
            delete provider;
    }
    // The second message has a byte at or above 0x80, so it is written as an escape.
    result.SetMessages({"first", "\xC6"});
    EXPECT_EQ(result.ToText(),
              "{\"messages\":[\"first\",\"\\u0416\"],"
              "\"providers\":[{\"algorithm\":0,\"id\":\"75\"},{\"algorithm\":1,\"id\":\"76\"}]}");

    // The caller may own what GetProviders gives and destroy it; the result still holds its own.
    {
        // owned takes the references that GetProviders added. Destroying it must leave the
        // result's values usable, as the second call checks.
        std::unique_ptr<CJsonValue> owned(new CJsonValue(result.GetProviders()));
        EXPECT_EQ(JsonValueToText(owned.get()),
                  L"[{\"algorithm\":0,\"id\":\"75\"},{\"algorithm\":1,\"id\":\"76\"}]");
    }
    std::unique_ptr<CJsonValue> again(new CJsonValue(result.GetProviders()));
    // Two elements are still there after the first copy was destroyed.
    EXPECT_EQ(again->GetElements().size(), 2u);
}

}  // namespace

namespace {

// A Base64 result kept as its bytes answers, and serialises, exactly as its text stored with
// SetString.
TEST(ResultObjectTest, Base64ValuesAnswerAsTheirText) {
    const std::string bytes = "\xFB\xFF\xBF signed document \x00\x01";
    // Each pass compares the bytes-kept form against the text form for one line mode.
    for (bool lines : {false, true}) {
        CStringW encoded;
        Base64Encode(reinterpret_cast<const BYTE*>(bytes.data()), DWORD(bytes.size()),
                     lines ? L"" : nullptr, nullptr, encoded);
        CResultObject kept, texts;
        std::unique_ptr<unsigned char[]> owned(new unsigned char[bytes.size()]);
        std::memcpy(owned.get(), bytes.data(), bytes.size());
        // The result takes ownership of the copied bytes.
        kept.SetBase64("body", std::move(owned), bytes.size(), lines);
        kept.SetString("message", L"ok");
        texts.SetString("body", encoded.GetString());
        texts.SetString("message", L"ok");
        EXPECT_EQ(kept.ToText(), texts.ToText());
        EXPECT_EQ(kept.GetString("body"), std::wstring(encoded.GetString()));
        std::string answer = "head";
        // Exactly the room the result asks for is reserved beyond "head".
        answer.reserve(4 + kept.TextRoom());
        const char* before = answer.data();
        kept.AppendText(answer);
        EXPECT_EQ(answer, "head" + texts.ToText());
        // An unchanged data pointer means AppendText did not reallocate, so TextRoom covered the
        // whole text.
        EXPECT_EQ(answer.data(), before);  // written into the room it asked for
    }
    CResultObject empty;
    // A null buffer of size zero is accepted and serialises as the empty text.
    empty.SetBase64("data", nullptr, 0, false);
    EXPECT_EQ(empty.ToText(), "{\"data\":\"\"}");
}

}  // namespace
