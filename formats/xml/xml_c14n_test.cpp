// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_c14n.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/globals.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "formats/xml/xml_test_util.h"
#include "testing/env_guard.h"

using namespace kvtest;

namespace {

struct SModeCase {
    DWORD mode;
    int libMode;
    bool comments;
    const char* xmllint;  // the peer's option, for the modes it has
    const char* xsec;
};

const SModeCase kModes[] = {
    {1, XML_C14N_1_0, false, nullptr, "-n"},
    {1 | kC14NWithComments, XML_C14N_1_0, true, "--c14n", ""},
    {2, XML_C14N_1_1, false, nullptr, "-n -1.1"},
    {2 | kC14NWithComments, XML_C14N_1_1, true, "--c14n11", "-1.1"},
    {4, XML_C14N_EXCLUSIVE_1_0, false, nullptr, "-n -x"},
    {4 | kC14NWithComments, XML_C14N_EXCLUSIVE_1_0, true, "--exc-c14n", "-x"},
};

const char* kCorpus[] = {
    "w3c-3.1-pi-comments.xml", "w3c-3.2-whitespace.xml",
    "w3c-3.3-tags.xml",        "w3c-3.4-characters.xml",
    "w3c-3.5-entities.xml",    "w3c-3.6-utf8.xml",
    "own-namespaces.xml",      "own-xsi.xml",
};

// The canonical form as the canonical-XML operation makes it from document bytes.
DWORD Canonical(const std::string& bytes, DWORD mode, std::string& out) {
    CStringW text;
    DecodeXMLBytes(static_cast<DWORD>(bytes.size()), reinterpret_cast<const BYTE*>(bytes.data()),
                   text);
    CSCLXMLTree tree;
    tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
    CSCLXMLNodeMap map;
    tree.CollectNamespaces(tree.GetRootElement(), map);
    CStringW canonical;
    const DWORD code = CanonicalizeXML(text, canonical, mode, map);
    out = Utf8(canonical);
    return code;
}

std::string ConvertWithIconv(const TempDir& dir, const std::string& bytes, const char* to) {
    WriteFile(dir.path() / "in.xml", bytes);
    std::string out;
    RunCommand(
        "iconv -f UTF-8 -t " + std::string(to) + " " + Quote((dir.path() / "in.xml").string()),
        &out);
    return out;
}

TEST(C14NMethodToMode, NamesSuffixesAndLeadingParts) {
    const struct {
        const wchar_t* method;
        DWORD mode;
    } cases[] = {
        {nullptr, 0},
        {L"", 0},
        {L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", 1},
        {L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", 0x80000001},
        {L"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#withcomments", 0x80000001},
        {L"http://www.w3.org/2001/10/xml-exc-c14n#", 4},
        {L"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", 0x80000004},
        {L"http://www.w3.org/2006/12/xml-c14n11", 2},
        {L"urn:xmldsig:normalization:v1.1", 8},
        {L"http://example.org/xml-c14n", 2},  // a leading part of xml-c14n11
        {L"http://example.org/", 1},          // an empty name matches the first row
        {L"http://example.org/sha1", kC14NUnsupported},
    };
    for (const auto& c : cases)
        EXPECT_EQ(C14NMethodToMode(c.method), c.mode)
            << (c.method ? CStringA(c.method).GetString() : "NULL");
}

// A leading part stands for the nearest name it begins, whatever order the names come in.
TEST(C14NMethodToMode, LeadingPartsDoNotDependOnTheOrderOfTheNames) {
    std::vector<const wchar_t*> names = {L"REC-xml-c14n-20010315",
                                         L"urn:xmldsig:normalization:v1.1", L"xml-c14n11",
                                         L"xml-exc-c14n"};
    const struct {
        const wchar_t* name;
        const wchar_t* stands;
    } cases[] = {
        {L"xml", L"xml-c14n11"},
        {L"XML-", L"xml-c14n11"},
        {L"xml-e", L"xml-exc-c14n"},
        {L"xml-c14n", L"xml-c14n11"},
        {L"xml-c14n11", L"xml-c14n11"},
        {L"rec", L"REC-xml-c14n-20010315"},
        {L"u", L"urn:xmldsig:normalization:v1.1"},
        {L"xml-c14n111", nullptr},
        {L"c14n", nullptr},
    };
    std::sort(names.begin(), names.end());
    do {
        for (const auto& c : cases) {
            const int found = NearestMethodName(c.name, names);
            EXPECT_EQ(found >= 0 ? std::wstring(names[found]) : L"",
                      c.stands != nullptr ? c.stands : L"")
                << CStringA(c.name).GetString();
        }
    } while (std::next_permutation(names.begin(), names.end()));
    // Two names of one length: the one that sorts first, in either order.
    EXPECT_EQ(NearestMethodName(L"a", {L"ab", L"ac"}), 0);
    EXPECT_EQ(NearestMethodName(L"a", {L"ac", L"ab"}), 1);
}

// Every mode of every fixture against libxml2's own C14N of the node-set expression, xmllint
// for the modes it has, and xsec-c14n (Xerces), a canonicaliser of its own.
TEST(CanonicalizeXML, MatchesIndependentCanonicalisers) {
    TempDir dir;
    // xsec-c14n refuses 3.1, whose external DTD it cannot read: an empty one declares nothing.
    WriteFile(dir.path() / "doc.dtd", "");
    for (const char* name : kCorpus) {
        const std::string bytes = ReadFile(TestData(name));
        ASSERT_FALSE(bytes.empty()) << name;
        // A copy in a folder of its own, so no peer finds a DTD or entity file beside it that
        // declares anything.
        const fs::path file = dir.path() / name;
        WriteFile(file, bytes);
        for (const SModeCase& m : kModes) {
            SCOPED_TRACE(std::string(name) + " mode " + std::to_string(m.mode));
            std::string ours;
            ASSERT_EQ(Canonical(bytes, m.mode, ours), 0u);
            std::string peer;
            ASSERT_TRUE(LibxmlNodeSetC14N(bytes, m.libMode, m.comments, peer));
            EXPECT_EQ(ours, peer);
            if (m.xmllint != nullptr) {
                std::string lint;
                RunCommand("cd " + Quote(dir.path().string()) + " && xmllint --nonet " + m.xmllint +
                               " " + Quote(file.string()) + " 2>/dev/null",
                           &lint);
                EXPECT_EQ(ours, lint);
            }
            // Where xsec-c14n departs from libxml2: it normalises attribute values by their DTD
            // type (3.4, which libxml2 does only when validating), writes an xmlns="" that
            // exclusive C14N leaves out (3.3).
            const std::string n(name);
            const bool exclusive = (m.mode & ~kC14NWithComments) == 4;
            const bool xsecDiffers = n.find("3.4") != std::string::npos ||
                                     (exclusive && n.find("3.3") != std::string::npos);
            std::string xsec;
            if (xsecDiffers)
                continue;
            if (RunCommand("xsec-c14n " + std::string(m.xsec) + " " + Quote(file.string()) +
                               " 2>/dev/null",
                           &xsec) == 0) {
                if (!xsec.empty() && xsec.back() == '\n')
                    xsec.pop_back();
                EXPECT_EQ(ours, xsec) << "xsec-c14n";
            } else if (kvtest::InCi()) {
                ADD_FAILURE() << "xsec-c14n failed, in CI (CI=true) it must compare";
            }
        }
    }
}

// The same document in UTF-16 (both byte orders) and windows-1251 canonicalises to the same
// UTF-8 text as its UTF-8 form, which xmllint also gives for the windows-1251 file.
TEST(CanonicalizeXML, SameCanonicalFormFromEveryEncoding) {
    TempDir dir;
    std::string utf8 = ReadFile(TestData("own-namespaces.xml"));
    std::string expected;
    ASSERT_EQ(Canonical(utf8, 1 | kC14NWithComments, expected), 0u);
    ASSERT_NE(expected.find("Ромашка"), std::string::npos);

    std::string le = ConvertWithIconv(dir, utf8, "UTF-16LE");
    std::string be = ConvertWithIconv(dir, utf8, "UTF-16BE");
    std::string declared1251 = utf8;
    declared1251.replace(declared1251.find("UTF-8"), 5, "windows-1251");
    std::string cp1251 = ConvertWithIconv(dir, declared1251, "CP1251");
    ASSERT_FALSE(cp1251.empty());
    const struct {
        const char* name;
        std::string bytes;
    } forms[] = {
        {"utf-16le", "\xFF\xFE" + le},
        {"utf-16be", "\xFE\xFF" + be},
        {"utf-8 bom", "\xEF\xBB\xBF" + utf8},
        {"windows-1251", cp1251},
    };
    for (const auto& form : forms) {
        std::string got;
        EXPECT_EQ(Canonical(form.bytes, 1 | kC14NWithComments, got), 0u) << form.name;
        EXPECT_EQ(got, expected) << form.name;
    }
    WriteFile(dir.path() / "cp1251.xml", cp1251);
    std::string lint;
    RunCommand("xmllint --nonet --c14n " + Quote((dir.path() / "cp1251.xml").string()), &lint);
    EXPECT_EQ(lint, expected);
}

TEST(CanonicalizeXML, ModeZeroCopiesAndUnknownOrBrokenFail) {
    CSCLXMLNodeMap map;
    CStringW out;
    const CStringW text(L"<a  b='1'/>");
    EXPECT_EQ(CanonicalizeXML(text, out, 0, map), 0u);
    EXPECT_EQ(W(out), L"<a  b='1'/>");
    EXPECT_EQ(CanonicalizeXML(text, out, kC14NUnsupported, map), kErrC14NMethod);
    EXPECT_TRUE(out.IsEmpty());
    for (const wchar_t* broken : {L"<a><b></a>", L"<a>", L"", L"text only", L"<a x='1' x='2'/>"}) {
        out = L"stale";
        EXPECT_EQ(CanonicalizeXML(CStringW(broken), out, 1, map), kErrC14NFailed)
            << CStringA(broken).GetString();
        EXPECT_TRUE(out.IsEmpty());
    }
}

TEST(NormalizeXml, PrefixesSchemaInstanceAndWhitespace) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        // Declarations ordered by namespace name and renumbered; names follow.
        {L"<b:e xmlns:b=\"urn:b\" xmlns:a=\"urn:a\" a:x=\"1\"><a:c/></b:e>",
         L"<n2:e n1:x=\"1\" xmlns:n1=\"urn:a\" xmlns:n2=\"urn:b\"><n1:c/></n2:e>"},
        // xsi attributes go where the prefix is declared for the XML-Schema-instance namespace.
        {L"<d xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'><v xsi:type='t' type='k'/></d>",
         L"<d xmlns:n1=\"http://www.w3.org/2001/XMLSchema-instance\"><v type=\"k\"/></d>"},
        // Unprefixed type goes only when that namespace is the default one.
        {L"<d xmlns='http://www.w3.org/2001/XMLSchema-instance'><v type='k' nil='x'/></d>",
         L"<d xmlns:n1=\"http://www.w3.org/2001/XMLSchema-instance\"><v/></d>"},
        // Whitespace-only text goes between elements, stays in a leaf.
        {L"<a> <b/> </a>", L"<a><b/></a>"},
        {L"<a> </a>", L"<a> </a>"},
        // Processing instructions go, comments stay; xml:lang loses its undeclared prefix.
        {L"<?xml version='1.0'?><a xml:lang='ru'><?p x?><!--c--></a>",
         L"<a lang=\"ru\"><!--c--></a>"},
        // A second prefix for one namespace is an alias of the first.
        {L"<a:e xmlns:a='urn:x' xmlns:b='urn:x'><b:f/></a:e>",
         L"<n1:e xmlns:n1=\"urn:x\"><n1:f/></n1:e>"},
    };
    for (const auto& c : cases) {
        CStringW out;
        EXPECT_EQ(NormalizeXml(CStringW(c.in), out), 0u);
        EXPECT_EQ(W(out), c.out) << CStringA(c.in).GetString();
    }
    // Mode 8 drops comments whatever the comments bit says, then C14N 1.0.
    CSCLXMLNodeMap map;
    CStringW out;
    EXPECT_EQ(CanonicalizeXML(CStringW(L"<a:e xmlns:a='urn:a'><!--c--> <a:f/></a:e>"), out,
                              8 | kC14NWithComments, map),
              0u);
    EXPECT_EQ(W(out), L"<n1:e xmlns:n1=\"urn:a\"><n1:f></n1:f></n1:e>");
}

TEST(CollectNamespaces, ScopeBelowAndLaterOverwrites) {
    CSCLXMLTree tree;
    const wchar_t text[] =
        L"<r xmlns='urn:r' xmlns:a='urn:a1'><s xmlns:s='urn:s'/><t xmlns:a='urn:a2'>"
        L"<u XMLNS:u='urn:u' xmlnsx='no'/></t></r>";
    tree.Parse(nullptr, nullptr, text, 0, static_cast<int>(wcslen(text)));
    CBaseTree::CNode* t = tree.FindPath(nullptr, L"/r/t", nullptr);
    ASSERT_NE(t, nullptr);
    CSCLXMLNodeMap map;
    tree.CollectNamespaces(t, map);
    auto value = [&](const wchar_t* key) {
        auto* e = map.FindEntry(key, nullptr, nullptr);
        return e != nullptr ? W(e->value) : std::wstring(L"<none>");
    };
    EXPECT_EQ(value(L"xmlns"), L"urn:r");
    EXPECT_EQ(value(L"xmlns:s"), L"urn:s");   // a preceding sibling's declaration
    EXPECT_EQ(value(L"xmlns:a"), L"urn:a1");  // the ancestor's, visited after t itself
    EXPECT_EQ(value(L"XMLNS:u"), L"urn:u");
    EXPECT_EQ(map.GetCount(), 4);
}

// ---- hostile input ----

DWORD CanonicalOf(const std::string& utf8) {
    std::string out;
    return Canonical(utf8, 1, out);
}

TEST(CanonicalizeXML, HostileDocumentsFailCleanly) {
    TempDir dir;
    const fs::path secret = dir.path() / "secret.txt";
    WriteFile(secret, "TOP-SECRET");

    std::string laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY l0 'ha'>";
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><l>&l10;</l>";
    // Below libxml2's own amplification guard, above the expansion budget.
    std::string wide = "<!DOCTYPE w [<!ENTITY big '" + std::string(4096, 'x') + "'>]><w>";
    for (int i = 0; i < 400; ++i)
        wide += "<i>&big;</i>";
    wide += "</w>";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(CanonicalOf(laughs), kErrC14NFailed);
    EXPECT_EQ(CanonicalOf(wide), kErrC14NFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    // An external entity is never read: the reference expands to nothing.
    std::string out;
    const std::string xxe =
        "<!DOCTYPE x [<!ENTITY e SYSTEM 'file://" + secret.string() + "'>]><x>[&e;]</x>";
    Canonical(xxe, 1, out);
    EXPECT_EQ(out.find("TOP-SECRET"), std::string::npos);
    const std::string dtd = "<!DOCTYPE x SYSTEM 'file://" + secret.string() + "'><x/>";
    Canonical(dtd, 1, out);
    EXPECT_EQ(out.find("TOP-SECRET"), std::string::npos);

    // Nor fetched: a listener on 127.0.0.1 sees no connection.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 4);
    fcntl(listener, F_SETFL, O_NONBLOCK);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    Canonical("<!DOCTYPE x [<!ENTITY e SYSTEM '" + url + "'>]><x>&e;</x>", 1, out);
    Canonical("<!DOCTYPE x SYSTEM '" + url + "'><x/>", 1, out);
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    close(listener);

    // Deep nesting: refused, no stack exhaustion in the tree or in libxml2.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    for (int i = 0; i < 100000; ++i)
        deep += "</a>";
    EXPECT_EQ(CanonicalOf(deep), kErrC14NFailed);

    // Truncated and malformed documents.
    EXPECT_EQ(CanonicalOf("<a><b>text</b"), kErrC14NFailed);
    CStringW text;
    const std::string badUtf8 = "<a>\xC3\x28</a>";
    DecodeXMLBytes(static_cast<DWORD>(badUtf8.size()),
                   reinterpret_cast<const BYTE*>(badUtf8.data()), text);
    EXPECT_TRUE(text.IsEmpty());
    const std::string badUtf16("\xFF\xFE<\0a\0>\0\x00\xD8>\0", 12);
    DecodeXMLBytes(static_cast<DWORD>(badUtf16.size()),
                   reinterpret_cast<const BYTE*>(badUtf16.data()), text);
    EXPECT_TRUE(text.IsEmpty());
}

// libxml2's process-wide settings belong to whoever else uses it in the process: they are the
// same after each call, and a foreign parse in between works with its own settings.
int g_foreignErrors = 0;
void ForeignHandler(void*, xmlErrorPtr) {
    ++g_foreignErrors;
}

TEST(CanonicalizeXML, LeavesLibxmlDefaultsAsFound) {
    xmlSetStructuredErrorFunc(&g_foreignErrors, ForeignHandler);
    const int substitute = xmlSubstituteEntitiesDefault(0);
    xmlSubstituteEntitiesDefault(0);
    const int blanks = xmlKeepBlanksDefault(1);
    xmlKeepBlanksDefault(1);
    const int indent = xmlIndentTreeOutput;
    const std::string doc = ReadFile(TestData("own-namespaces.xml"));

    std::string first;
    std::string second;
    ASSERT_EQ(Canonical(doc, 1, first), 0u);
    EXPECT_EQ(xmlSubstituteEntitiesDefaultValue, 0);
    EXPECT_EQ(xmlKeepBlanksDefaultValue, 1);
    EXPECT_EQ(xmlIndentTreeOutput, indent);
    EXPECT_EQ(xmlStructuredError, ForeignHandler);

    // The foreign user's parse: entities not substituted, its error handler called.
    g_foreignErrors = 0;
    const char foreign[] = "<!DOCTYPE f [<!ENTITY e 'v'>]><f>&e;<g></f>";
    xmlDocPtr parsed = xmlReadMemory(foreign, sizeof foreign - 1, nullptr, nullptr, 0);
    EXPECT_EQ(parsed, nullptr);
    EXPECT_GT(g_foreignErrors, 0);
    const char good[] = "<!DOCTYPE f [<!ENTITY e 'v'>]><f>&e;</f>";
    parsed = xmlReadMemory(good, sizeof good - 1, nullptr, nullptr, 0);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(xmlDocGetRootElement(parsed)->children->type, XML_ENTITY_REF_NODE);
    xmlFreeDoc(parsed);

    ASSERT_EQ(Canonical(doc, 1, second), 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(xmlSubstituteEntitiesDefaultValue, 0);
    EXPECT_EQ(xmlStructuredError, ForeignHandler);
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    xmlSubstituteEntitiesDefault(substitute);
    xmlKeepBlanksDefault(blanks);
    xmlIndentTreeOutput = indent;
}

}  // namespace
