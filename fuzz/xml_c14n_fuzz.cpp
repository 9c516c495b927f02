// Canonicalisation of arbitrary bytes in every mode: libxml2's C14N behind the safe parser
// settings, and the normalisation form. The first byte picks the mode.
#include <cstdint>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    static const DWORD kModes[] = {
        1, 2, 4, 8, 1 | kC14NWithComments, 2 | kC14NWithComments, 4 | kC14NWithComments, 0};
    const DWORD mode = kModes[data[0] % 8];
    CStringW text;
    DecodeXMLBytes(static_cast<DWORD>(size - 1), data + 1, text);
    CSCLXMLTree tree;
    tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
    CSCLXMLNodeMap map;
    tree.CollectNamespaces(tree.GetRootElement(), map);
    CStringW out;
    CanonicalizeXML(text, out, mode, map);
    return 0;
}
