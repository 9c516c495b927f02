// SPDX-License-Identifier: GPL-3.0-or-later
// The file dialog's extension mask and default name as a page sends them: the mask is walked
// into the dialog's filter and the extension map. No display is set, so the dialog answers as
// cancelled without starting zenity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/result_object.h"
#include "signing/velloc_impl.h"
#include "testing/temp_dir.h"

namespace {

std::string& Home() {
    static std::string home;
    return home;
}

CVellocImpl* Service() {
    static CLog log("Tarvel");
    static std::unique_ptr<CVellocImpl> service = [] {
        const std::string home = kvtest::MakeTempDir("select-file-fuzz");
        if (!home.empty()) {
            Home() = home;
            setenv("KELVANE_HOME", home.c_str(), 1);
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(Home(), ignored);
            });
        }
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        return std::make_unique<CVellocImpl>(&log);
    }();
    return service.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // UTF-16 units; the first unit 1 separates the default name from the mask.
    std::wstring name, mask;
    std::wstring* part = &name;
    for (size_t i = 0; i + 1 < size; i += 2) {
        wchar_t unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
        if (unit == 0)
            unit = L'|';
        if (unit == 1 && part == &name) {
            part = &mask;
            continue;
        }
        part->push_back(unit);
    }
    std::unique_ptr<CResultObject> result(Service()->SelectFile(name.c_str(), mask.c_str()));
    if (result->IsSuccess())
        __builtin_trap();  // nothing can be chosen without a display
    return 0;
}
