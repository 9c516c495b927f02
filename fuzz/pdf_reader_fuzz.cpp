// SPDX-License-Identifier: GPL-3.0-or-later
// The PDF reader on arbitrary bytes, then the signature writer and the reader again on what it
// wrote: no crash, no read outside the buffers, no hang, bounded memory; and what the load keeps
// for speed (the name index, the highest number) answers as the plain walks do.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"

namespace {

// The name index answers as a walk from the last entry does, for the names of the first
// entries (a bound, so that a dictionary of many entries stays linear).
void CheckLookups(const CPDF::CObject* object) {
    int checked = 0;
    for (auto* node = object->entries.GetHead(); node != nullptr && checked < 64;
         node = node->next, ++checked) {
        const char* name = reinterpret_cast<const CPDF::SParam*>(node->element)->key;
        const CPDF::SParam* walked = nullptr;
        for (auto* back = object->entries.GetTail(); back != nullptr && walked == nullptr;
             back = back->prev) {
            const auto* param = reinterpret_cast<const CPDF::SParam*>(back->element);
            if (std::strcmp(param->key, name) == 0)
                walked = param;
        }
        if (object->FindEntry(name) != walked)
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20))
        return 0;
    CPDF pdf;
    pdf.SetSignHook(kvtest::FixedSignature<0x01>);
    if (pdf.Load(data, static_cast<DWORD>(size)) != 0)
        return 0;
    CheckLookups(pdf.m_pTrailer);
    int highest = INT_MIN;
    for (auto* entry = pdf.m_objects.GetFirstEntry(); entry != nullptr;
         entry = pdf.m_objects.GetNextEntry(entry)) {
        const CPDF::CObject* object = entry->value;
        highest = std::max(highest, object->number);
        CheckLookups(object);
        DWORD length = 0;
        std::unique_ptr<BYTE[]> decoded(pdf.DecodeStream(entry->value, &length));
    }
    // The number the load kept is the one a walk over the table finds.
    if (pdf.HighestNumber() != highest)
        __builtin_trap();
    DWORD total = 0;
    std::unique_ptr<BYTE[]> out(pdf.SignIncremental(nullptr, data, static_cast<DWORD>(size), 64,
                                                    L"Fuzz", L"", L"", 0, &total));
    if (out) {
        CPDF again;
        again.Load(out.get(), total);
    }
    return 0;
}
