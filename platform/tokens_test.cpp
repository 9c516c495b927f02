// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kv::platform::ParseTokenUri;
using kv::platform::TokenUri;
using kv::platform::TokenUriText;

TEST(TokenUri, NamesAreReadAsWritten) {
    struct Case {
        const char* text;
        TokenUri uri;
    } cases[] = {
        {"pkcs11:token=Main;serial=KT-1;id=%01?module-path=/usr/lib/m.so",
         {"/usr/lib/m.so", "Main", "KT-1", {0x01}}},
        // Percent-encoded bytes in every attribute, either case of hex digit; attributes and
        // query attributes we do not read are passed over, in any order.
        {"pkcs11:object=x;id=%fF%00%2a;serial=%41;token=My%20Token;type=cert"
         "?pin-source=file:/p&module-path=/opt/a%20b/m.so",
         {"/opt/a b/m.so", "My Token", "A", {0xFF, 0x00, 0x2A}}},
        // An empty id is an id.
        {"pkcs11:id=?module-path=/m.so", {"/m.so", "", "", {}}},
    };
    for (const Case& c : cases) {
        TokenUri got;
        ASSERT_TRUE(ParseTokenUri(c.text, got)) << c.text;
        EXPECT_EQ(got, c.uri) << c.text;
        TokenUri again;
        ASSERT_TRUE(ParseTokenUri(TokenUriText(got), again)) << TokenUriText(got);
        EXPECT_EQ(again, c.uri) << TokenUriText(got);
    }
}

TEST(TokenUri, MalformedNamesAreRefused) {
    for (const char* text : {
             "", "pkcs11:", "PKCS11:id=%01?module-path=/m.so", "file:id=%01?module-path=/m.so",
             "pkcs11:token=T?module-path=/m.so",           // no id
             "pkcs11:id=%01",                              // no module
             "pkcs11:id=%01?module-path=m.so",             // a module without its folder
             "pkcs11:id=%01?module-path=",                 //
             "pkcs11:id=%0?module-path=/m.so",             // a cut %XX
             "pkcs11:id=%01?module-path=/m.so%4",          //
             "pkcs11:id=%-1?module-path=/m.so",            // not two hex digits
             "pkcs11:id=%+1?module-path=/m.so",            //
             "pkcs11:id=% 1?module-path=/m.so",            //
             "pkcs11:id=%zz?module-path=/m.so",            //
             "pkcs11:token=%g0;id=%01?module-path=/m.so",  //
         }) {
        TokenUri got;
        EXPECT_FALSE(ParseTokenUri(text, got)) << text;
    }
}

TEST(TokenUri, AnyBytesSurviveTheRoundTrip) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    TokenUri uri{"/m/" + all, all, all, std::vector<BYTE>(all.begin(), all.end())};
    const std::string text = TokenUriText(uri);
    TokenUri got;
    ASSERT_TRUE(ParseTokenUri(text, got)) << text;
    EXPECT_EQ(got, uri);
}

}  // namespace
