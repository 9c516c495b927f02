// SPDX-License-Identifier: GPL-3.0-or-later
// Canonicalisation of arbitrary bytes in every mode: libxml2's C14N behind the safe parser
// settings, and the normalisation form. The first byte picks the mode. The canonical form made
// from the bytes themselves must be the text's, the form written as the parser reads must be
// the one libxml2 writes from its tree, and the strict UTF-8 check must agree with the decoder.
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "formats/xml/xml_c14n.h"
#include "formats/xml/xml_tree.h"
#include "formats/xml/xml_utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    static const DWORD kModes[] = {kC14N10,
                                   kC14N11,
                                   kC14NExclusive,
                                   kC14NNormalized,
                                   kC14N10 | kC14NWithComments,
                                   kC14N11 | kC14NWithComments,
                                   kC14NExclusive | kC14NWithComments,
                                   kC14NNone};
    const DWORD mode = kModes[data[0] % 8];
    CStringW text;
    DecodeXMLBytes(static_cast<DWORD>(size - 1), data + 1, text);
    CSCLXMLTree tree;
    tree.Parse(nullptr, nullptr, text.GetString(), 0, text.GetLength());
    CSCLXMLNodeMap map;
    tree.CollectNamespaces(tree.GetRootElement(), map);
    CStringW out;
    const DWORD code = CanonicalizeXML(text, out, mode, map);

    const BYTE* bytes = data + 1;
    const size_t count = size - 1;
    if (C14NFromDocument(mode)) {
        std::string streamed;
        std::string tree;
        const DWORD streamedCode = CanonicalizeUtf8(bytes, count, mode, streamed);
        const DWORD treeCode = CanonicalizeUtf8WithTree(bytes, count, mode, tree);
        if (streamedCode != treeCode || streamed != tree)
            abort();
    }
    CStringW decoded;
    if (IsStrictUtf8(bytes, count) != DecodeUtf8Strict(bytes, static_cast<DWORD>(count), decoded))
        abort();
    // Bytes read as UTF-8 without a mark or a declaration of another form.
    const bool plainUtf8 = XMLBytesForm(static_cast<DWORD>(count), bytes) == 3 &&
                           !decoded.IsEmpty() && IsStrictUtf8(bytes, count);
    if (plainUtf8 && C14NFromDocument(mode)) {
        std::string fromBytes;
        const DWORD bytesCode = CanonicalizeUtf8(bytes, count, mode, fromBytes);
        if ((bytesCode == 0) != (code == 0))
            abort();
        CStringW wide;
        if (bytesCode == 0 && (!DecodeUtf8Strict(reinterpret_cast<const BYTE*>(fromBytes.data()),
                                                 static_cast<DWORD>(fromBytes.size()), wide) ||
                               wide.GetLength() != out.GetLength() ||
                               std::wmemcmp(wide.GetString(), out.GetString(),
                                            static_cast<size_t>(out.GetLength())) != 0))
            abort();
    }
    return 0;
}
