// The Secret Service client under repetition: the time of one look-up of the access key, and the resident
// memory that each look-up leaves behind. Run it under `scripts/with-secret-service --private`, so that the
// item it adds (and removes again) never reaches the user's own store.
#include "TalliskCLIKit/Platform/SecretStoreBackend.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kService = "com.orrowfen.TalliskCLI.benchmark";
constexpr std::string_view kAccount = "default";
constexpr int kWarmUpLookups = 100;

// This process's resident memory in bytes as /proc reports it; -1 where there is no /proc.
long long residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return -1;
}

// One process, many look-ups, as a long `tallisk mcp` session makes one per tool call. The counter is the
// growth of resident memory from after the warm-up to the end, per look-up.
void BM_SecretServiceLookup(benchmark::State& state) {
#if defined(__linux__)
    auto backend = tallisk::makeSystemSecretStoreBackend();
    backend->remove(kService, kAccount);
    if (!backend->add(kService, kAccount, "tallisk-benchmark-key").succeeded()) {
        state.SkipWithError("no Secret Service to store in (run under scripts/with-secret-service --private)");
        return;
    }
    // The first calls load the library and open the connection and the session.
    for (int lookup = 0; lookup < kWarmUpLookups; ++lookup) {
        benchmark::DoNotOptimize(backend->find(kService, kAccount));
    }
    const long long before = residentBytes();
    for (auto _ : state) {
        tallisk::SecretStoreLookup found = backend->find(kService, kAccount);
        if (!found.data) {
            state.SkipWithError("the look-up found nothing");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    const long long after = residentBytes();
    backend->remove(kService, kAccount);
    state.counters["resident_bytes_per_lookup"] =
        static_cast<double>(after - before) / static_cast<double>(state.iterations());
#else
    state.SkipWithError("measures the Secret Service client, which only Linux uses");
#endif
}
BENCHMARK(BM_SecretServiceLookup)->Iterations(10'000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
