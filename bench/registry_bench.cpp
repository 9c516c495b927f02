// SPDX-License-Identifier: GPL-3.0-or-later
// The registry as every start of a deliverable meets it: the module parameters (the largest a
// page may set, 1 MiB, among them) read by name, once from a file another process just wrote
// and then again unchanged; one parameter written; and with the parameters that pages may
// store filled to their quota (2 MiB, 256 names, as SetParameter leaves them): a host's start
// beside one over an empty registry, and the cost of one more change.
//
// Host starts need Tarvel and crypto.so beside this program.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "host_driver.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace {

constexpr const wchar_t* kKey = L"Software\\Kelvane\\Crypto";

std::string g_bin;

void SetText(HKEY key, const std::wstring& name, const std::wstring& value) {
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// A fresh state root of this name made current, filled by fill the first time.
template <typename Fill>
void Root(const std::string& name, Fill fill) {
    static std::map<std::string, std::string> roots;
    auto it = roots.find(name);
    if (it == roots.end()) {
        it = roots.emplace(name, kvtest::MakeTempDir("kv-registry-bench-" + name)).first;
        if (roots.size() == 1)
            std::atexit([] {
                for (const auto& root : roots)
                    std::filesystem::remove_all(root.second);
            });
        setenv("KELVANE_HOME", it->second.c_str(), 1);
        HKEY key = nullptr;
        RegCreateKeyW(HKEY_CURRENT_USER, kKey, &key);
        fill(key);
        RegCloseKey(key);
    }
    setenv("KELVANE_HOME", it->second.c_str(), 1);
}

// Parameters of every size up to the bound of one value.
void Prepare() {
    Root("sizes", [](HKEY key) {
        SetText(key, L"Big", std::wstring((1 << 19) - 1, L'\x0416'));
        for (int i = 0; i < 100; ++i)
            SetText(key, L"P" + std::to_wstring(i), std::wstring(100, L'v'));
    });
}

// The parameters' quota filled as pages fill it, one SetParameter after another: one of 1 MiB,
// then names of 4 KiB until the quota refuses more.
void PrepareAtTheBound() {
    Root("bound", [](HKEY key) {
        auto set = [key](const std::wstring& name, size_t length, wchar_t c) {
            const std::wstring value(length, c);
            return KvRegSetValueWithinQuotaW(
                key, name.c_str(), REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)), 256, 2ull << 20);
        };
        set(L"Big", (1 << 19) - 1, L'\x0416');
        for (int i = 0; set(L"P" + std::to_wstring(i), 2000, L'v') == ERROR_SUCCESS; ++i) {
        }
    });
}

void PrepareEmpty() {
    Root("empty", [](HKEY) {});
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
void ReadAfterAChange(benchmark::State& state) {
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

void BM_ReadAfterAChange(benchmark::State& state) {
    Prepare();
    ReadAfterAChange(state);
}
BENCHMARK(BM_ReadAfterAChange)->Unit(benchmark::kMillisecond);

void BM_ReadAfterAChangeAtTheBound(benchmark::State& state) {
    PrepareAtTheBound();
    ReadAfterAChange(state);
}
BENCHMARK(BM_ReadAfterAChangeAtTheBound)->Unit(benchmark::kMillisecond);

// The file unchanged: only its first line and identity are looked at.
void BM_ReadUnchanged(benchmark::State& state) {
    Prepare();
    ReadSmall();
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadSmall());
}
BENCHMARK(BM_ReadUnchanged)->Unit(benchmark::kMicrosecond);

void WriteOneParameter(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &key);
        SetText(key, L"UsePKCS7InsteadCMS", std::to_wstring(++i % 2));
        RegCloseKey(key);
    }
}

void BM_WriteOneParameter(benchmark::State& state) {
    Prepare();
    WriteOneParameter(state);
}
BENCHMARK(BM_WriteOneParameter)->Unit(benchmark::kMillisecond);

// One change among 2 MiB of parameters: a record in the journal, the whole file now and then.
void BM_WriteOneParameterAtTheBound(benchmark::State& state) {
    PrepareAtTheBound();
    WriteOneParameter(state);
}
BENCHMARK(BM_WriteOneParameterAtTheBound)->Unit(benchmark::kMillisecond);

// A host started and its first answer read: the registry read once, by the library's load.
void HostStart(benchmark::State& state) {
    const std::string request =
        bench::Frame(R"({"id":"p","function":"GetParameter","params":{"ParamName":"P7"}})");
    for (auto _ : state) {
        bench::Host host(g_bin + "/Tarvel");
        host.Send(request);
        benchmark::DoNotOptimize(host.Receive());
    }
}

void BM_HostStartEmpty(benchmark::State& state) {
    PrepareEmpty();
    HostStart(state);
}
BENCHMARK(BM_HostStartEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostStartAtTheBound(benchmark::State& state) {
    PrepareAtTheBound();
    HostStart(state);
}
BENCHMARK(BM_HostStartAtTheBound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    g_bin = bench::OwnFolder();
    const std::string work = bench::MakeWorkFolder("registry-bench");
    unsetenv("DISPLAY");
    return bench::RunBenchmarks(argc, argv, work);
}
