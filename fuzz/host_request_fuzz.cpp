// SPDX-License-Identifier: GPL-3.0-or-later
// The host's input path: frames read from a stream, each request validated and executed by
// the signing service with crypto.so loaded (from beside this program, as Tarvel loads it), so
// that the argument readers and the request rows are reached. The state root, HOME and TMPDIR
// are a fresh folder of this run; without a display every dialog answers as cancelled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "foundation/json_scan_marks.h"
#include "foundation/log.h"
#include "fuzz/fresh_state.h"
#include "host/host_text.h"
#include "host/message_io.h"
#include "host/payload_stream.h"
#include "host/request_parser.h"
#include "host/request_table.h"
#include "signing/crypto_dll.h"
#include "signing/velloc_impl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kvtest::StartService("kv-host-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The frame's conversion: the shortcut for exact characters gives the wide path's text.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bool fastLost = false, wideLost = false;
    if (Utf8ToAnsi(std::string(bytes), &fastLost) !=
            Utf8ToAnsiThroughWide(std::string(bytes), &wideLost) ||
        fastLost != wideLost)
        __builtin_trap();
    int fd = memfd_create("frames", 0);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    kvtest::FuzzService& host = kvtest::TheService();
    for (;;) {
        CJsonScanMarks marks;
        const off_t start = lseek(fd, 0, SEEK_CUR);
        bool lost = false;
        std::string request = ReadMessage(&host.log, fd, nullptr, &lost, &marks);
        if (request.empty())
            break;
        const off_t end = lseek(fd, 0, SEEK_CUR);
        // The frame again with its payload hashed as it is read, from any size on: a payload it
        // took answers as the whole frame does.
        lseek(fd, start, SEEK_SET);
        CJsonScanMarks streamMarks;
        auto stream = std::make_unique<CPayloadStream>(CPayloadStream::LoadedLibrary(), 0);
        bool streamLost = false;
        std::string rest =
            ReadMessage(nullptr, fd, nullptr, &streamLost, &streamMarks, stream.get());
        if (lseek(fd, 0, SEEK_CUR) != end || streamLost != lost || rest.empty())
            __builtin_trap();
        if (stream->Engaged()) {
            CRequestParser whole(request, nullptr);
            if (lost)
                whole.MarkLostText();
            const bool valid = whole.IsValid();
            const CPayloadStream& taken = *stream;
            CRequestParser streamed(rest, nullptr);
            if (lost)
                streamed.MarkLostText();
            streamed.UseScanMarks(&streamMarks);
            const bool sameFunction =
                FindRequestFunction(whole.FunctionName()) == FindRequestFunction(taken.Function());
            const int algId = whole.getAlgId() == -1 ? 1 : whole.getAlgId();
            const bool sameAlgId = taken.Payload()->AlgId() == algId;
            const bool replaced = taken.Replaced();
            streamed.UsePayloadStream(std::move(stream));
            if (streamed.IsValid() != valid || streamed.Id() != whole.Id() ||
                streamed.ErrorMessage() != whole.ErrorMessage())
                __builtin_trap();
            // A deciding member repeated after the payload with another value is refused.
            if (valid && !whole.IsStop() && (replaced || (sameFunction && sameAlgId)) &&
                streamed.execute(&host.impl) != whole.execute(&host.impl))
                __builtin_trap();
        }
        {
            // Without a log the request is unescaped over its own bytes; the marks made while
            // it was read change nothing the parse finds.
            CRequestParser quiet(request, nullptr);
            CRequestParser marked(request, nullptr);
            marked.UseScanMarks(&marks);
            if (quiet.IsValid() != marked.IsValid() || quiet.Arguments() != marked.Arguments() ||
                quiet.ErrorMessage() != marked.ErrorMessage() || quiet.Id() != marked.Id())
                __builtin_trap();
        }
        CRequestParser parser(request, &host.log);
        std::string answer = !parser.IsValid() ? parser.errorAnswer()
                             : parser.IsStop() ? std::string("{\"text\":\"Stopping programm\"}")
                                               : parser.execute(&host.impl);
        if (answer.empty())
            __builtin_trap();
        if (parser.IsStop())
            break;
    }
    close(fd);
    return 0;
}
