// SPDX-License-Identifier: GPL-3.0-or-later
// The tree's reading of a document taken over its bytes (UTF-8, or any encoding whose ASCII
// bytes are ASCII characters) without building the tree: whether CSCLXMLTree::Parse holds it
// faithfully, its root element's Id, and the text NodeToString writes once the root has an Id.
#pragma once

#include <string>

struct SXmlByteScan {
    bool faithful = false;       // CSCLXMLTree::Faithful after Parse of the text
    bool hasRoot = false;        // GetRootElement finds an element
    bool asciiRootNames = true;  // every attribute name of the root is ASCII
    bool idFound = false;        // GetIdAttributeText finds an attribute
    std::string idRaw;           // its value as written, without the quotes
};

// Reads the text as CSCLXMLTree::Parse reads it; stops at the first thing that makes the tree
// unfaithful (the scan then says so and nothing else).
SXmlByteScan ScanXmlBytes(const char* text, int size);

// The whole tree's text as NodeToString writes it after SetAttribute(root, L"Id", id): the
// value replaces that of the attribute GetIdAttributeText finds, or comes as the root's last
// attribute. For a text the scan found faithful, with a root of ASCII attribute names, and an
// id that needs no escaping; false otherwise.
bool WriteXmlBytesWithId(const char* text, int size, const std::string& id, std::string& out);

// True when the tree holds the text faithfully and writes it back unchanged (as it does
// canonical XML); rootEnd is then where the root element's end tag starts. False for a root
// written as an empty-element tag.
bool XmlBytesAsWritten(const char* text, int size, size_t* rootEnd);
