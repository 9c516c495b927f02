// SPDX-License-Identifier: GPL-3.0-or-later
// Tarvel: the native-messaging host. The arguments arrive as UTF-8 and are handed on as
// UTF-16 text.
#include <string>
#include <vector>

#include "host/host_program.h"
#include "platform/codepage.h"

int main(int argc, char* argv[]) {
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; ++i) {
        std::string arg = argv[i];
        std::wstring wide(arg.size(), L'\0');
        int n = arg.empty() ? 0
                            : MultiByteToWideChar(CP_UTF8, 0, arg.data(), int(arg.size()),
                                                  wide.data(), int(wide.size()));
        wide.resize(n > 0 ? size_t(n) : 0);
        args.push_back(std::move(wide));
    }
    std::vector<wchar_t*> pointers;
    for (std::wstring& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
