// The PDF reader on arbitrary bytes, then the signature writer and the reader again on what it
// wrote: no crash, no read outside the buffers, no hang, bounded memory.
#include <cstdint>
#include <cstring>
#include <memory>

#include "formats/pdf/pdf.h"
#include "formats/pdf/pdf_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20))
        return 0;
    CPDF pdf;
    pdf.SetSignHook(kvtest::FixedSignature<0x01>);
    if (pdf.Load(data, static_cast<DWORD>(size)) != 0)
        return 0;
    for (auto* entry = pdf.m_objects.GetFirstEntry(); entry != nullptr;
         entry = pdf.m_objects.GetNextEntry(entry)) {
        DWORD length = 0;
        std::unique_ptr<BYTE[]> decoded(pdf.DecodeStream(entry->value, &length));
    }
    DWORD total = 0;
    std::unique_ptr<BYTE[]> out(pdf.SignIncremental(nullptr, data, static_cast<DWORD>(size), 64,
                                                    L"Fuzz", L"", L"", 0, &total));
    if (out) {
        CPDF again;
        again.Load(out.get(), total);
    }
    return 0;
}
