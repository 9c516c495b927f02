// The host's input path: frames read from a stream, each request validated, and executed
// while no cryptographic library is loaded (every valid request then gets the generic error
// answer without reaching the signing service).
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "foundation/log.h"
#include "host/message_io.h"
#include "host/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("frames", 0);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    CLog log("Tarvel");
    for (;;) {
        std::string request = ReadMessage(&log, fd);
        if (request.empty())
            break;
        CRequestParser parser(request, &log);
        std::string answer = !parser.IsValid() ? parser.errorAnswer()
                             : parser.IsStop() ? std::string("{\"text\":\"Stopping programm\"}")
                                               : parser.execute(nullptr);
        if (answer.empty())
            __builtin_trap();
        if (parser.IsStop())
            break;
    }
    close(fd);
    return 0;
}
