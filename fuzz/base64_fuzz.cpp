// SPDX-License-Identifier: GPL-3.0-or-later
// Base64 decoder on arbitrary text, and encode/decode round trips of arbitrary bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/codecs.h"
#include "platform/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    // The bytes as UTF-16 units, two bytes per unit, in an exact-size buffer.
    const int units = static_cast<int>(size / 2);
    std::unique_ptr<wchar_t[]> text(new wchar_t[static_cast<size_t>(units) + 1]);
    for (int i = 0; i < units; ++i)
        text[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
    text[units] = 0;
    DWORD decodedSize = 0;
    std::unique_ptr<BYTE[]> decoded(Base64Decode(text.get(), units, &decodedSize));
    if ((decoded == nullptr) != (decodedSize == 0))
        abort();
    if (decodedSize > static_cast<DWORD>(units) / 4 * 3 + 3)
        abort();

    // The bytes as ANSI text decode like their wide form.
    {
        std::unique_ptr<char[]> ansi(new char[size + 1]);
        std::unique_ptr<wchar_t[]> widened(new wchar_t[size + 1]);
        for (size_t i = 0; i < size; ++i) {
            ansi[i] = static_cast<char>(data[i]);
            widened[i] = 0;
            MultiByteToWideChar(CP_ACP, 0, &ansi[i], 1, &widened[i], 1);
        }
        DWORD ansiSize = 0, wideSize = 0;
        std::unique_ptr<BYTE[]> a(Base64Decode(ansi.get(), static_cast<int>(size), &ansiSize));
        std::unique_ptr<BYTE[]> w(Base64Decode(widened.get(), static_cast<int>(size), &wideSize));
        if (ansiSize != wideSize || (ansiSize > 0 && std::memcmp(a.get(), w.get(), ansiSize) != 0))
            abort();
        // The streaming decoder, fed in pieces of a size the input picks, gives the same
        // bytes; also from the wide text.
        struct SBytes : CBase64Sink {
            std::vector<BYTE> bytes;
            size_t mark = 0;
            bool Write(const BYTE* p, size_t n) override {
                bytes.insert(bytes.end(), p, p + n);
                return true;
            }
            bool Mark() override {
                mark = bytes.size();
                return true;
            }
            bool Rewind() override {
                bytes.resize(mark);
                return true;
            }
        };
        const size_t piece = size > 0 ? data[0] % 97 + 1 : 1;
        for (int wide = 0; wide < 2; ++wide) {
            SBytes sink;
            CBase64Stream stream(sink);
            for (size_t at = 0; at < size; at += piece) {
                const size_t n = std::min(piece, size - at);
                if (wide)
                    stream.Feed(widened.get() + at, n);
                else
                    stream.Feed(ansi.get() + at, n);
            }
            const size_t n = stream.Finish();
            if (n != ansiSize || (n > 0 && (sink.bytes.size() != n ||
                                            std::memcmp(sink.bytes.data(), a.get(), n) != 0)))
                abort();
        }
        // Decoding over the text itself gives the same bytes, inside the text.
        DWORD inPlaceSize = 0;
        const BYTE* inPlace = Base64DecodeInPlace(ansi.get(), static_cast<int>(size), &inPlaceSize);
        if (inPlaceSize != ansiSize || (inPlace == nullptr) != (inPlaceSize == 0) ||
            (inPlace != nullptr &&
             (inPlace < reinterpret_cast<const BYTE*>(ansi.get()) ||
              inPlace + inPlaceSize > reinterpret_cast<const BYTE*>(ansi.get()) + size ||
              std::memcmp(inPlace, a.get(), ansiSize) != 0)))
            abort();
    }

    // Every byte string survives both forms.
    for (const wchar_t* header : {static_cast<const wchar_t*>(nullptr), L""}) {
        CStringW encoded;
        Base64Encode(data, static_cast<DWORD>(size), header, nullptr, encoded);
        DWORD backSize = 0;
        std::unique_ptr<BYTE[]> back(
            Base64Decode(encoded.GetString(), encoded.GetLength(), &backSize));
        if (backSize != size || (size > 0 && std::memcmp(back.get(), data, size) != 0))
            abort();
    }
    return 0;
}
