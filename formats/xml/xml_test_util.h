// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the XML tests: fixtures and the independent peers (xmllint,
// xsec-c14n, libxml2's own C14N over the node-set expression).
#pragma once

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/xml/xml_tree.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kvtest {

namespace fs = std::filesystem;

// A fixture under formats/xml/testdata of KV_SOURCE_DIR.
inline fs::path TestData(const std::string& name) {
    return fs::path(KV_SOURCE_DIR) / "formats/xml/testdata" / name;
}

// Copies exactly GetLength units, so embedded zeros survive.
inline std::wstring W(const CStringW& s) {
    return std::wstring(s.GetString(), static_cast<size_t>(s.GetLength()));
}

// Form 3 of EncodeXMLBytes is UTF-8 without a byte-order mark; the buffer comes from new[] and is
// released here.
inline std::string Utf8(const CStringW& text) {
    DWORD size = 0;
    BYTE* bytes = EncodeXMLBytes(&size, text, 3);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    delete[] bytes;
    return out;
}

// DecodeXMLBytes picks the form from the bytes themselves, by byte-order mark or declared
// encoding. Bytes it cannot decode strictly give an empty text.
inline CStringW FromUtf8(const std::string& bytes) {
    CStringW out;
    DecodeXMLBytes(static_cast<DWORD>(bytes.size()), reinterpret_cast<const BYTE*>(bytes.data()),
                   out);
    return out;
}

// libxml2's C14N of the node set "(//. | //@* | //namespace::*)" (comments filtered out unless
// kept), parsed from the bytes as they are.
inline bool LibxmlNodeSetC14N(const std::string& bytes, int libMode, bool comments,
                              std::string& out) {
    // Entities are substituted, default attributes from the DTD are added and the network is not
    // used. A document libxml2 rejects gives false with out untouched.
    xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                  XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET);
    if (doc == nullptr)
        return false;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    std::string expression = "(//. | //@* | //namespace::*)";
    // The predicate applies to the whole parenthesised union, so every comment node is dropped
    // from the set.
    if (!comments)
        expression += "[not(self::comment())]";
    xmlXPathObjectPtr set =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context);
    xmlChar* text = nullptr;
    // With no node set the result is -1, the same failure as a canonicalisation error.
    const int n = set != nullptr ? xmlC14NDocDumpMemory(doc, set->nodesetval, libMode, nullptr,
                                                        comments ? 1 : 0, &text)
                                 : -1;
    if (n >= 0 && text != nullptr)
        out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
    xmlFree(text);
    xmlXPathFreeObject(set);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    // True when canonicalisation succeeded; out is assigned only when it also produced text.
    return n >= 0;
}

}  // namespace kvtest
