// SPDX-License-Identifier: GPL-3.0-or-later
// The XML tree parser on arbitrary bytes in any of its encodings, then the writer, the parser
// again on what it wrote, namespace collection, path search, the Id as the signer reads it and
// the normalisation.
#include <cstdint>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    CStringW text;
    DecodeXMLBytes(static_cast<DWORD>(size), data, text);
    CSCLXMLTree tree;
    tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
    CStringW written;
    tree.NodeToString(written, nullptr);
    CSCLXMLTree again;
    again.Parse(nullptr, nullptr, written.GetString(), 0, written.GetLength());
    CSCLXMLNodeMap map;
    tree.CollectNamespaces(tree.GetRootElement(), map);
    CList<CBaseTree::CNode*> found;
    tree.FindPathRecursive(nullptr, L"*[@*='urn:x']", &found);
    tree.FindPath(nullptr, L"/*/*[2]/..", nullptr);
    CStringW id;
    tree.GetIdAttribute(tree.GetRootElement(), id);
    CStringW raw;
    if (tree.GetIdAttributeText(tree.GetRootElement(), raw)) {
        CStringW value;
        ReadAttributeValue(raw.GetString(), raw.GetLength(), value);
        AttributeTextForTemplate(raw.GetString(), raw.GetLength(), value);
    }
    tree.Faithful();
    tree.SetAttribute(tree.GetRootElement(), L"Id", -1, L"x");
    CStringW normalized;
    NormalizeXml(text, normalized);
    return 0;
}
