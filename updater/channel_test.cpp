// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "formats/xml/xml_error_collector.h"
#include "updater/proxy.h"
#include "updater/updater_test_support.h"

namespace {

using kvtest::ReadFile;
using kvtest::ScopedEnv;
using kvtest::TestServer;
using kvtest::UpdaterWorld;
using kvtest::Wide;
using kvtest::WriteFile;

// Gathers the three outputs of one ParseChannelDocument call so that a table row can compare them
// together; ok stays false until the parse reports success.
struct Parsed {
    bool ok = false;
    std::string url, version;
    std::wstring detail;
};

// Passes the body with its explicit size, so exactly the string's bytes are parsed. url and
// version are written in place into the result, and the CStringW detail is copied into a
// std::wstring for comparison.
Parsed Parse(const std::string& body) {
    Parsed p;
    CStringW detail;
    p.ok = ParseChannelDocument(p.url, detail, body.data(), body.size(), p.version);
    p.detail = detail.GetString();
    return p;
}

TEST(ParseChannelDocument, RootAttributesAndFirstChildText) {
    // version and url are compared against the parse's std::string outputs. An empty expectation
    // means the field must come back empty.
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        const char* version;
        const char* url;
        std::wstring detail;
    };
    // version and src come from the root's attributes whatever the root is called, and detail is
    // the text of an element child of the root. Rows opening with a comment, a processing
    // instruction or a document type expect ok with every field empty. Malformed, empty or non-XML
    // bodies expect false and nothing filled.
    const Case cases[] = {
        {"newer build",
         "<?xml version=\"1.0\"?><update version=\"2.3.0.0\" src=\"http://h/dl/setup.msi\">"
         "<info>Новая сборка</info></update>",
         true, "2.3.0.0", "http://h/dl/setup.msi", L"Новая сборка"},
        {"root name does not matter, blanks dropped",
         "<x src='http://h/a.exe' version='1.0'>\n  <d>text</d>\n</x>", true, "1.0",
         "http://h/a.exe", L"text"},
        {"attribute names are exact", "<x Version='9' SRC='y'><d>t</d></x>", true, "", "", L"t"},
        {"missing attributes", "<x><d>only detail</d></x>", true, "", "", L"only detail"},
        {"empty attribute values", "<x version='' src=''/>", true, "", "", L""},
        {"entity in an attribute", "<x version='2.&#51;'/>", true, "2.3", "", L""},
        {"first node a comment", "<!-- c --><x version='9.9' src='http://h/s.exe'><d>t</d></x>",
         true, "", "", L""},
        {"first node a processing instruction", "<?pi x?><x version='9.9'/>", true, "", "", L""},
        {"document type first", "<!DOCTYPE x><x version='9.9'/>", true, "", "", L""},
        {"text directly in the root is no detail", "<x version='1'>text</x>", true, "1", "", L""},
        {"windows-1251",
         std::string("<?xml version=\"1.0\" encoding=\"windows-1251\"?>") +
             "<x version='1'><d>\xcf\xf0\xe8</d></x>",
         true, "1", "", L"При"},
        {"empty body", "", false, "", "", L""},
        {"not well formed", "<x version='1'><d>t</x>", false, "", "", L""},
        {"plain text", "Not Found", false, "", "", L""},
        {"an error page", "<html><body>404</p></body></html>", false, "", "", L""},
    };
    // The loop does not stop at a failed row, so one run reports every mismatch, each tagged with
    // its row name. The entity row relies on &#51; being the character reference for '3', so
    // "2.&#51;" must read back as 2.3.
    for (const Case& c : cases) {
        Parsed p = Parse(c.body);
        EXPECT_EQ(p.ok, c.ok) << c.name;
        EXPECT_EQ(p.version, c.version) << c.name;
        EXPECT_EQ(p.url, c.url) << c.name;
        EXPECT_EQ(p.detail, c.detail) << c.name;
    }
}

// A body with a mismatched end tag must fail, and libxml2's message for it, which carries "parser
// error : ", must appear in the text CollectedErrorText returns.
TEST(ParseChannelDocument, ParserErrorsGoToTheCollector) {
    EXPECT_FALSE(Parse("<update version='1'><detail>t</update>").ok);
    EXPECT_NE(std::string(CollectedErrorText()).find("parser error : "), std::string::npos);
}

// The length 6 covers the four UTF-8 bytes of the two Cyrillic letters, the embedded NUL and 'x'.
// std::wstring stops at that NUL, so only the text before it is compared. A zero length yields a
// null pointer, not an empty string.
TEST(Utf8ToWideAlloc, ConvertsOrGivesNull) {
    auto wide = Utf8ToWideAlloc(6, "Пр\0x");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::wstring(wide.get()), L"Пр");
    EXPECT_EQ(Utf8ToWideAlloc(0, ""), nullptr);
}

// Each test gets a fresh world with a web root served over HTTP. The root holds a channel
// document, an empty document, one document of exactly kChannelSizeLimit bytes, one a byte over
// it, and a small installer. The server's request log path is kept in log_.
class ChannelServer : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = world_.scratch() + "/www";
        std::filesystem::create_directories(root_);
        WriteFile(root_ + "/channel.xml", "<u version='2.3.0.0' src='x'><d>t</d></u>");
        WriteFile(root_ + "/empty.xml", "");
        WriteFile(root_ + "/big.xml", std::string(kChannelSizeLimit + 1, ' '));
        WriteFile(root_ + "/full.xml", std::string(kChannelSizeLimit, ' '));
        WriteFile(root_ + "/setup.exe", "installer bytes");
        server_ =
            std::make_unique<TestServer>("http", log_ = world_.scratch() + "/http.log", root_);
        ASSERT_GT(server_->port(), 0);
    }
    // Tests may lower the limit through SetDownloadSizeLimit. Restoring the default here keeps a
    // test that stops at a failed assertion from leaking the lower limit into later tests.
    void TearDown() override { SetDownloadSizeLimit(kDefaultDownloadSizeLimit); }

    bool Query(const std::string& path, std::string& body) {
        // Turns a server path into the server's wide URL before querying.
        return QueryUpdateChannel(server_->wurl(path).c_str(), body);
    }
    bool Download(const std::string& path, const std::string& target, DWORD& code) {
        // code goes first to match DownloadToFile's parameter order, and the target path is
        // widened for it.
        return DownloadToFile(code, server_->wurl(path).c_str(), Wide(target).c_str());
    }

    UpdaterWorld world_;
    std::string root_, log_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(ChannelServer, QueryAnswersTheBodyOf200Only) {
    // The body starts with stale text so the first assertion proves a successful query replaces it
    // rather than appending to it.
    std::string body = "stale";
    ASSERT_TRUE(Query("/channel.xml", body));
    EXPECT_EQ(body, "<u version='2.3.0.0' src='x'><d>t</d></u>");
    // An empty 200 reply is still a successful query; only the parse afterwards rejects it.
    ASSERT_TRUE(Query("/empty.xml", body));
    EXPECT_EQ(body, "");
    EXPECT_FALSE(Parse(body).ok);

    // Failed queries, including a 204 without a body, must leave the caller's body untouched, so
    // "kept" has to survive all three.
    body = "kept";
    EXPECT_FALSE(Query("/status/404", body));
    EXPECT_FALSE(Query("/status/500", body));
    EXPECT_FALSE(Query("/status/204", body));
    EXPECT_EQ(body, "kept");
    EXPECT_FALSE(Query("/big.xml", body)) << "over the channel's size limit";
    // Without a length the limit is counted over the chunks, to the byte.
    ASSERT_TRUE(Query("/unsized/full.xml", body));
    // A body of exactly kChannelSizeLimit bytes is accepted whole.
    EXPECT_EQ(body.size(), kChannelSizeLimit);
    EXPECT_FALSE(Query("/unsized/big.xml", body)) << "one byte over the channel's size limit";
    // Port 1 on the loopback has no listener, so the connection itself fails.
    EXPECT_FALSE(QueryUpdateChannel(L"http://127.0.0.1:1/channel.xml", body)) << "nobody listens";
}

TEST_F(ChannelServer, DocumentsNeverFetchOutsideResources) {
    // The secret sits under the served root, so it could be reached either through a file: entity
    // or over HTTP.
    const std::string secret = root_ + "/secret.txt";
    WriteFile(secret, "SECRET");
    // Each body tries a different route to outside content: an external DTD, an external entity
    // over HTTP, an external file: entity and an XInclude.
    const std::string bodies[] = {
        "<!DOCTYPE x SYSTEM \"" + server_->url("/dtd") + "\"><x version='1'/>",
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"" + server_->url("/entity") +
            "\">]><x version='1'><d>&e;</d></x>",
        "<!DOCTYPE x [<!ENTITY e SYSTEM \"file://" + secret + "\">]><x>&e;</x>",
        "<x xmlns:xi='http://www.w3.org/2001/XInclude' version='1'><xi:include href='" +
            server_->url("/xinclude") + "'/></x>",
    };
    for (const std::string& body : bodies) {
        Parsed p = Parse(body);
        // The secret's text must not reach the detail. The empty server log checked after the loop
        // shows that no body caused any request at all.
        EXPECT_EQ(p.detail.find(L"SECRET"), std::wstring::npos) << body;
    }
    EXPECT_EQ(ReadFile(log_), "") << "the documents made the updater contact the server";
}

TEST_F(ChannelServer, RedirectsUpToTenOverHttpOnly) {
    std::string body;
    // The test expects ten redirect hops to be followed and an eleventh to make the query fail.
    EXPECT_TRUE(Query("/hop/10/channel.xml", body));
    EXPECT_EQ(body, "<u version='2.3.0.0' src='x'><d>t</d></u>");
    EXPECT_FALSE(Query("/hop/11/channel.xml", body));
    EXPECT_FALSE(Query("/to-file", body)) << "a redirect to file: is refused";
    // A file: URL is refused as the starting URL too, not only as a redirect target.
    EXPECT_FALSE(QueryUpdateChannel(Wide("file://" + root_ + "/channel.xml").c_str(), body));
    DWORD code = 0;
    // For a download, the refused redirect reports kDownloadTransferFailed and must leave no
    // content at the target.
    EXPECT_FALSE(Download("/to-file", world_.scratch() + "/passwd", code));
    EXPECT_EQ(code, kDownloadTransferFailed);
    EXPECT_EQ(ReadFile(world_.scratch() + "/passwd"), "");
}

TEST_F(ChannelServer, DownloadCountsOnlyA2xxBodyWithinTheLimit) {
    const std::string target = world_.scratch() + "/setup.exe";
    DWORD code = 0;
    ASSERT_TRUE(Download("/setup.exe", target, code));
    // A successful download does not write code, so the 0 the caller set is still there.
    EXPECT_EQ(code, 0u) << "left as it was";
    EXPECT_EQ(ReadFile(target), "installer bytes");

    EXPECT_FALSE(Download("/status/404", target, code));
    // A 404 is told apart from a transfer failure by kDownloadHttpStatus.
    EXPECT_EQ(code, kDownloadHttpStatus);

    // With the limit at 10, the 15-byte installer fails as a transfer error. At most the first 10
    // bytes may have reached the file before the transfer stopped.
    SetDownloadSizeLimit(10);
    code = 0;
    EXPECT_FALSE(Download("/setup.exe", target, code));
    EXPECT_EQ(code, kDownloadTransferFailed);
    EXPECT_LE(std::filesystem::file_size(target), 10u);
    // Restored at once so the unreachable-host check below runs under the default limit.
    SetDownloadSizeLimit(kDefaultDownloadSizeLimit);

    code = 0;
    EXPECT_FALSE(DownloadToFile(code, L"http://127.0.0.1:1/setup.exe", Wide(target).c_str()));
    EXPECT_EQ(code, kDownloadTransferFailed);
}

TEST_F(ChannelServer, DownloadTargetIsCreatedAnewWithoutFollowingLinks) {
    DWORD code = 0;
    // A target inside a missing folder cannot be created, and the test expects exactly this code
    // for it.
    EXPECT_FALSE(Download("/setup.exe", world_.scratch() + "/missing/setup.exe", code));
    EXPECT_EQ(code, 0x01120002u);

    // A link in the target's place is replaced, and what it pointed at stays untouched.
    const std::string victim = world_.scratch() + "/victim.txt";
    WriteFile(victim, "precious");
    const std::string target = world_.scratch() + "/setup.exe";
    // Before the download, the target path is a symbolic link to the victim file.
    std::filesystem::create_symlink(victim, target);
    code = 0;
    ASSERT_TRUE(Download("/setup.exe", target, code));
    // The download must leave a regular file with the installer's bytes in the link's place, while
    // the victim keeps its own content.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(ReadFile(target), "installer bytes");
    EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(ChannelServer, TransfersGoThroughTheProxyTheEnvironmentNames) {
    const std::string proxyLog = world_.scratch() + "/proxy.log";
    const std::string socksLog = world_.scratch() + "/socks.log";
    // The "proxy" server logs the request lines it receives and the "socks" server logs the
    // CONNECT targets it is asked for.
    TestServer proxy("proxy", proxyLog);
    TestServer socks("socks", socksLog);
    ASSERT_GT(proxy.port(), 0);
    ASSERT_GT(socks.port(), 0);
    const std::string target = world_.scratch() + "/setup.exe";
    {
        // ScopedEnv sets the variable only for this block, so the later blocks start without it.
        ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
        std::string body;
        ASSERT_TRUE(Query("/channel.xml", body));
        EXPECT_EQ(body, "<u version='2.3.0.0' src='x'><d>t</d></u>");
        DWORD code = 0;
        ASSERT_TRUE(Download("/setup.exe", target, code));
        EXPECT_EQ(ReadFile(target), "installer bytes");
    }
    EXPECT_NE(ReadFile(proxyLog).find("GET " + server_->url("/channel.xml")), std::string::npos);
    EXPECT_NE(ReadFile(proxyLog).find("GET " + server_->url("/setup.exe")), std::string::npos);
    {
        ScopedEnv env("http_proxy", "socks5://127.0.0.1:" + std::to_string(socks.port()));
        std::string body;
        ASSERT_TRUE(Query("/channel.xml", body));
        DWORD code = 0;
        // The old target is removed so the content check proves this second download wrote it.
        std::filesystem::remove(target);
        ASSERT_TRUE(Download("/setup.exe", target, code));
        EXPECT_EQ(ReadFile(target), "installer bytes");
    }
    // Through SOCKS5 the proxy is asked to connect to the server's host and port, which its log
    // records as CONNECT.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server_->port());
    EXPECT_NE(ReadFile(socksLog).find(connect), std::string::npos);
    {
        // Two proxies, one per scheme: the URL's scheme picks its own.
        ScopedEnv http("http_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
        // The https proxy points at port 1, where nothing listens, so the http query succeeds only
        // if it ignores that entry.
        ScopedEnv https("https_proxy", "socks5://127.0.0.1:1");
        std::filesystem::remove(proxyLog);
        std::string body;
        // The query string marks this request in the proxy log. The log was removed just above, so
        // only this block's requests can match.
        ASSERT_TRUE(Query("/channel.xml?per-scheme", body));
        EXPECT_NE(ReadFile(proxyLog).find("per-scheme"), std::string::npos);
    }
    {
        ScopedEnv env("http_proxy", "127.0.0.1:1");  // a proxy that is not there
        std::string body;
        // The query fails instead of falling back to a direct connection.
        EXPECT_FALSE(Query("/channel.xml", body));
    }
}

TEST(SplitUrl, SchemeHostPortAndPath) {
    struct Case {
        const char* text;
        int scheme;
        long port;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"https://example.org/a/b", 443, 443, "example.org", "a/b"},
        {"http://example.org:8080", 80, 8080, "example.org", ""},
        {"http://example.org:8080/", 80, 8080, "example.org", ""},
        {"socks://example.org", 1080, 1080, "example.org", ""},
        {"socks://example.org:9050", 1080, 9050, "example.org", ""},
        {"example.org:3128", 0, 3128, "example.org", ""},
        {"example.org", 0, 80, "example.org", ""},
        {"http://h:x/p", 80, 0, "h", "p"},
        {"http=proxy:8080", 0, 8080, "http=proxy", ""},
        {"ftp://h/p", 0, 0, "ftp", "/h/p"},
        {"http://h/dl/setup.exe", 80, 80, "h", "dl/setup.exe"},
        {"http://h", 80, 80, "h", ""},
    };
    for (const Case& c : cases) {
        // Outputs start at values no row expects, so a row passes only if SplitUrl writes every
        // one of them.
        int scheme = -1;
        long port = -1;
        std::string host = "x", path = "x";
        EXPECT_TRUE(SplitUrl(c.text, scheme, port, host, &path)) << c.text;
        EXPECT_EQ(scheme, c.scheme) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(path, c.path) << c.text;
    }
    int scheme = 0;
    long port = 0;
    std::string host, path;
    // The length limit covers everything after the prefix: 255 characters pass, 256 fail, and the
    // failure still leaves host and path cleared.
    EXPECT_TRUE(SplitUrl("http://" + std::string(255, 'h'), scheme, port, host, &path));
    EXPECT_EQ(host.size(), 255u);
    EXPECT_FALSE(SplitUrl("http://" + std::string(256, 'h'), scheme, port, host, &path));
    EXPECT_EQ(host, "");
    EXPECT_EQ(path, "");
    // The path pointer may be null when only scheme, host and port are wanted.
    EXPECT_TRUE(SplitUrl("example.org", scheme, port, host, nullptr));
}

TEST(UrlToBytes, KeepsTheLowEightBitsOfEachUnit) {
    // Percent escapes are plain ASCII units and pass through unchanged.
    EXPECT_EQ(UrlToBytes(L"http://h/%D0%9F"), "http://h/%D0%9F");
    // L"\x012F" is kept apart from L"b" so that 'b' is not read as another hex digit. The unit
    // 0x012F keeps its low byte 0x2F, which is '/'.
    EXPECT_EQ(UrlToBytes(L"a\x012F"
                         L"b"),
              "a/b");
    // Bytes widen as unsigned, so 0xff becomes U+00FF, not a sign-extended value.
    EXPECT_EQ(UrlFromBytes("a\xff"), std::wstring(L"a\x00ff"));
}

}  // namespace
