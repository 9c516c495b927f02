// The registry as every start of a deliverable meets it: the module parameters (the largest a
// page may set, 1 MiB, among them) read by name, once from a file another process just wrote
// and then again unchanged; and one parameter written.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace {

constexpr const wchar_t* kKey = L"Software\\Kelvane\\Crypto";

// A fresh state root holding parameters of every size up to the bound, set up once.
void Prepare() {
    static const bool done = [] {
        static const std::string root = kvtest::MakeTempDir("kv-registry-bench");
        setenv("KELVANE_HOME", root.c_str(), 1);
        std::atexit([] { std::filesystem::remove_all(root); });
        HKEY key = nullptr;
        RegCreateKeyW(HKEY_CURRENT_USER, kKey, &key);
        const std::wstring big((1 << 19) - 1, L'\x0416');
        RegSetValueExW(key, L"Big", 0, REG_SZ, reinterpret_cast<const BYTE*>(big.c_str()),
                       static_cast<DWORD>((big.size() + 1) * sizeof(wchar_t)));
        for (int i = 0; i < 100; ++i) {
            std::wstring name = L"P" + std::to_wstring(i), value(100, L'v');
            RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        }
        RegCloseKey(key);
        return true;
    }();
    (void)done;
}

DWORD ReadSmall() {
    HKEY key = nullptr;
    DWORD size = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryValueExW(key, L"P7", nullptr, nullptr, nullptr, &size);
        RegCloseKey(key);
    }
    return size;
}

// The file changed since the last read (as after another process's write): parsed once.
void BM_ReadAfterAChange(benchmark::State& state) {
    Prepare();
    std::string file = std::string(getenv("KELVANE_HOME")) + "/registry/registry.dat";
    std::string copy = file + ".copy";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(copy, file);  // a new file, as a writer leaves it
        state.ResumeTiming();
        benchmark::DoNotOptimize(ReadSmall());
    }
}
BENCHMARK(BM_ReadAfterAChange)->Unit(benchmark::kMillisecond);

// The file unchanged: only its first line and identity are looked at.
void BM_ReadUnchanged(benchmark::State& state) {
    Prepare();
    ReadSmall();
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadSmall());
}
BENCHMARK(BM_ReadUnchanged)->Unit(benchmark::kMicrosecond);

void BM_WriteOneParameter(benchmark::State& state) {
    Prepare();
    const std::wstring value = L"1";
    for (auto _ : state) {
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &key);
        RegSetValueExW(key, L"UsePKCS7InsteadCMS", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
}
BENCHMARK(BM_WriteOneParameter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
