// SPDX-License-Identifier: GPL-3.0-or-later
// One process run by its argument vector (no shell), its output thrown away, and what the
// kernel counted of that process alone (its time, its own peak memory).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct ProcessRun {
    bool ok = false;       // started and exited with 0
    double seconds = 0;    // wall time from start to reaping
    size_t peakBytes = 0;  // the process's own peak resident memory
};

// Standard output goes to `output` (a path), standard error is thrown away. Run from this
// process, which may be large by now.
inline ProcessRun RunDirect(const std::vector<std::string>& args, const std::string& output) {
    ProcessRun run;
    std::vector<char*> argv;
    std::vector<std::string> copies(args);
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakBytes = static_cast<size_t>(usage.ru_maxrss) * 1024;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// A child's peak as the kernel counts it starts from the peak of the memory it was started
// from (spawning shares the parent's until the program is loaded), so commands are started by
// a small helper forked before the benchmark grows: StartSpawner() first thing in main.
struct Spawner {
    int toHelper = -1, fromHelper = -1;
};

inline Spawner& TheSpawner() {
    static Spawner spawner;
    return spawner;
}

inline bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool ReadAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

inline bool SendStrings(int fd, const std::vector<std::string>& strings) {
    const uint32_t count = static_cast<uint32_t>(strings.size());
    if (!WriteAll(fd, &count, sizeof count))
        return false;
    for (const std::string& s : strings) {
        const uint32_t n = static_cast<uint32_t>(s.size());
        if (!WriteAll(fd, &n, sizeof n) || !WriteAll(fd, s.data(), n))
            return false;
    }
    return true;
}

inline bool ReceiveStrings(int fd, std::vector<std::string>& strings) {
    uint32_t count = 0;
    if (!ReadAll(fd, &count, sizeof count))
        return false;
    strings.assign(count, std::string());
    for (std::string& s : strings) {
        uint32_t n = 0;
        if (!ReadAll(fd, &n, sizeof n))
            return false;
        s.resize(n);
        if (!ReadAll(fd, s.data(), n))
            return false;
    }
    return true;
}

inline void StartSpawner() {
    int requests[2], answers[2];
    if (pipe(requests) != 0 || pipe(answers) != 0)
        return;
    const pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        close(requests[1]);
        close(answers[0]);
        // The output path first, then the arguments.
        std::vector<std::string> strings;
        while (ReceiveStrings(requests[0], strings) && !strings.empty()) {
            const std::string output = strings.front();
            strings.erase(strings.begin());
            const ProcessRun run = RunDirect(strings, output);
            if (!WriteAll(answers[1], &run, sizeof run))
                break;
        }
        _exit(0);
    }
    close(requests[0]);
    close(answers[1]);
    TheSpawner().toHelper = requests[1];
    TheSpawner().fromHelper = answers[0];
}

inline ProcessRun RunProcess(const std::vector<std::string>& args,
                             const std::string& output = "/dev/null") {
    const Spawner& spawner = TheSpawner();
    if (spawner.toHelper < 0)
        return RunDirect(args, output);
    std::vector<std::string> strings{output};
    strings.insert(strings.end(), args.begin(), args.end());
    ProcessRun run;
    if (!SendStrings(spawner.toHelper, strings) || !ReadAll(spawner.fromHelper, &run, sizeof run))
        return ProcessRun{};
    return run;
}

}  // namespace bench
