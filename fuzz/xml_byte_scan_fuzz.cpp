// SPDX-License-Identifier: GPL-3.0-or-later
// The byte scan against the tree it stands in for: on any UTF-8 text it must say what the
// tree's parse says (faithful, root, the root's Id as written) and write what the tree writes
// once the root has an Id.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "formats/xml/xml_byte_scan.h"
#include "formats/xml/xml_tree.h"
#include "formats/xml/xml_utf8.h"

namespace {

std::string Utf8(const CStringW& text) {
    DWORD size = 0;
    BYTE* bytes = EncodeXMLBytes(&size, text, 3);
    std::string out(reinterpret_cast<const char*>(bytes), size);
    delete[] bytes;
    return out;
}

void Check(bool same) {
    if (!same)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    CStringW text;
    if (!DecodeUtf8Strict(data, static_cast<DWORD>(size), text))
        return 0;
    const auto* bytes = reinterpret_cast<const char*>(data);
    const SXmlByteScan scan = ScanXmlBytes(bytes, static_cast<int>(size));
    CSCLXMLTree tree;
    tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
    Check(scan.faithful == tree.Faithful());
    if (!scan.faithful)
        return 0;
    CBaseTree::CNode* root = tree.GetRootElement();
    Check(scan.hasRoot == (root != nullptr));
    // Written back unchanged: what the tree writes is the text, and the root's end tag is where
    // the scan says.
    CStringW unchanged;
    tree.NodeToString(unchanged, nullptr);
    size_t rootEnd = 0;
    const bool asWritten = XmlBytesAsWritten(bytes, static_cast<int>(size), &rootEnd);
    const bool elementRoot = root != nullptr && CSCLXMLTree::NodeOf(root)->type == XML_NODE_ELEMENT;
    const std::string text8(bytes, size);
    Check(asWritten == (elementRoot && Utf8(unchanged) == text8));
    if (asWritten) {
        const CSCLXMLNode* name = CSCLXMLTree::NodeOf(root);
        const std::string endTag = "</" + Utf8(CStringW(name->text, name->length)) + ">";
        Check(text8.compare(rootEnd, endTag.size(), endTag) == 0);
    }
    CStringW raw;
    Check(scan.idFound == tree.GetIdAttributeText(root, raw));
    Check(scan.idRaw == Utf8(raw));
    const std::string id = "01234567-89ab-4cde-8f01-23456789abcd";
    std::string written;
    const bool wrote = WriteXmlBytesWithId(bytes, static_cast<int>(size), id, written);
    Check(wrote == (root != nullptr && scan.asciiRootNames));
    if (!wrote)
        return 0;
    tree.SetAttribute(root, L"Id", -1, CStringW(id.c_str()).GetString());
    CStringW out;
    tree.NodeToString(out, nullptr);
    Check(written == Utf8(out));
    return 0;
}
