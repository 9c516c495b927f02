// SPDX-License-Identifier: GPL-3.0-or-later
// A signed XML document as a page sends it to VerifyXmlDsig, checked with crypto.so loaded (from
// beside this program): the Signature's structure, its References and transforms, the node sets
// they select, InclusiveNamespaces, KeyInfo's certificates (DER) and the CMS the value is checked
// in all come from the bytes. The first byte picks what goes with the document: nothing, the
// rest's second half as detached data, or as the certificate. The state root is a fresh folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/xml/xml_dsig_standard.h"
#include "fuzz/fresh_state.h"
#include "signing/velloc_impl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvtest::StartService("kv-xml-dsig-verify-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20))
        return 0;
    const int form = data[0] % 3;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t half = form == 0 ? rest.size() : rest.size() / 2;
    const std::string document = rest.substr(0, half);
    const std::string extra = rest.substr(half);
    const std::vector<BYTE> certificate(extra.begin(), extra.end());
    SXmlDsigVerdict verdict;
    std::string errorText;
    DWORD libraryCode = 0;
    const DWORD code =
        VerifyXmlDsigStandard(document, form == 1 ? &extra : nullptr,
                              form == 2 ? &certificate : nullptr, verdict, errorText, libraryCode);
    // A verdict names what failed exactly when it is not a verified one.
    if (code == 0 && verdict.verified != verdict.failed.empty())
        __builtin_trap();
    return 0;
}
