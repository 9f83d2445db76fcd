// What waiting for a child costs: our start-and-wait against bare posix_spawn and waitpid.
#include "Platform/POSIX/ChildProcess.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr const char* kExitsAtOnce = "/bin/true";

// The floor: start the child and block in waitpid until it has gone, nothing else.
void BM_PosixSpawnAndWaitpid(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(kExitsAtOnce), nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawn(&pid, kExitsAtOnce, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_PosixSpawnAndWaitpid)->UseRealTime()->Unit(benchmark::kMicrosecond);

// As the bridge does it: two pipes drained in the poll loop, exit seen by EOF and a non-blocking waitpid.
void BM_ChildProcessWithPipes(benchmark::State& state) {
    for (auto _ : state) {
        auto child = tallisk::platform::ChildProcess::start(kExitsAtOnce, {});
        child.wait();
        benchmark::DoNotOptimize(child.exitStatus());
    }
}
BENCHMARK(BM_ChildProcessWithPipes)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Without pipes no EOF announces the exit; the short first naps must still find it quickly.
void BM_ChildProcessWithoutPipes(benchmark::State& state) {
    using Stream = tallisk::platform::ChildProcess::Stream;
    for (auto _ : state) {
        auto child = tallisk::platform::ChildProcess::start(kExitsAtOnce, {}, Stream::null, Stream::null);
        child.wait();
        benchmark::DoNotOptimize(child.exitStatus());
    }
}
BENCHMARK(BM_ChildProcessWithoutPipes)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
