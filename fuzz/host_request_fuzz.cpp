// The host's input path: frames read from a stream, each request validated and executed by
// the signing service with crypto.so loaded (from beside this program, as Tarvel loads it), so
// that the argument readers and the request rows are reached. The state root, HOME and TMPDIR
// are a fresh folder of this run; without a display every dialog answers as cancelled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "foundation/json_scan_marks.h"
#include "foundation/log.h"
#include "fuzz/fresh_state.h"
#include "host/host_text.h"
#include "host/message_io.h"
#include "host/request_parser.h"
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
        std::string request = ReadMessage(&host.log, fd, nullptr, nullptr, &marks);
        if (request.empty())
            break;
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
