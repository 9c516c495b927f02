// SPDX-License-Identifier: GPL-3.0-or-later
// DER TLV reader: element lists, tag paths (fixed ones and one taken from the input), OID text
// and common names over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/tlv_field.h"

namespace {

const wchar_t* const kPaths[] = {
    L"30/30[4]",
    L"30/30[5]",
    L"30/*[2]",
    L"30/06",
    L"A0/30/31[2]/30/A0/30[06=2B060104018237580201]/31/04",
    L"30/30[.=0500]/..",
    L"*/*/*/*[3]/..",
    L"30[02]/A0[*]/31[04=00]",
    L"..",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    // First byte: length of a path taken from the input as ASCII; the rest is the DER.
    size_t pathLength = data[0] % 48;
    if (pathLength > size - 1)
        pathLength = size - 1;
    std::vector<wchar_t> path(pathLength + 1, 0);
    for (size_t i = 0; i < pathLength; ++i)
        path[i] = static_cast<wchar_t>(data[1 + i]);
    const BYTE* der = data + 1 + pathLength;
    const DWORD derSize = static_cast<DWORD>(size - 1 - pathLength);
    // An exact-size copy, so a read past the end is caught.
    std::unique_ptr<BYTE[]> exact(new BYTE[derSize > 0 ? derSize : 1]);
    for (DWORD i = 0; i < derSize; ++i)
        exact[i] = der[i];

    CSCLTLVField field;
    field.Load(exact.get(), derSize);
    for (const wchar_t* p : kPaths) {
        std::unique_ptr<CSCLTLVField> found(field.Find(p));
        if (found) {
            CStringW text;
            OidToString(found->GetValue(), found->GetLength(), text);
            ExtractCommonName(found->GetValue(), found->GetLength(), text);
        }
    }
    std::unique_ptr<CSCLTLVField> found(field.Find(path.data()));
    CList<CSCLTLVField*> list;
    CSCLTLVField::ParseList(list, exact.get(), derSize);
    list.DeleteAll();
    CStringW names;
    ExtractCommonName(exact.get(), derSize, names);
    OidToString(exact.get(), derSize, names);
    return 0;
}
