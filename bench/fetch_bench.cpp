// Downloading a Cloud Storage database into the cache, from the in-process
// fake server on 127.0.0.1: throughput and peak resident memory. The peak is
// reset before each run (/proc/self/clear_refs), so "peak_rss_growth_MiB"
// shows what one fetch of that size adds; it must not grow with the size.
// Fetches are timed by the wall clock: a download also waits for the disk.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "remote/crc32c.hpp"
#include "remote/fetch.hpp"
#include "support/fake_gcs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using quarnel::remote::CloudStorage;

// "VmHWM" or "VmRSS" of /proc/self/status, in KiB.
long proc_status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Setup {
  quarnel::test::TempDir cache;
  quarnel::test::FakeGcs gcs;
  quarnel::test::ScopedEnv env{{{"XDG_CACHE_HOME", cache.path().string()},
                                {"STORAGE_EMULATOR_HOST", gcs.host()}}};
};

// Status lines of the fetch would flood the benchmark's output.
struct QuietStderr {
  int saved = dup(2);
  QuietStderr() {
    std::FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 2);
    std::fclose(null);
  }
  ~QuietStderr() {
    dup2(saved, 2);
    close(saved);
  }
};

void publish(Setup& s, const std::string& object, std::uint64_t size) {
  s.gcs.put_generated("b", object, size);
  s.gcs.put("b", object + ".sha256", quarnel::test::generated_sha256(size) + "  db\n");
}

void BM_FetchDownload(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  Setup s;
  const std::string object = "bench/" + std::to_string(state.range(0)) + "MiB.db";
  publish(s, object, size);
  CloudStorage loc{"b", object, std::nullopt};
  long start_kib = proc_status_kib("VmRSS");
  reset_peak_rss();
  for (auto _ : state) {
    QuietStderr quiet;
    fs::path db = quarnel::remote::fetch_remote_db(loc);
    state.PauseTiming();
    fs::remove(db);  // the next run downloads again
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_MiB"] = proc_status_kib("VmHWM") / 1024.0;
  state.counters["peak_rss_growth_MiB"] = (proc_status_kib("VmHWM") - start_kib) / 1024.0;
}
BENCHMARK(BM_FetchDownload)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A cache hit: one read of the checksum object and a hash of the local copy.
void BM_FetchCacheHit(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  Setup s;
  const std::string object = "bench/hit.db";
  publish(s, object, size);
  CloudStorage loc{"b", object, std::nullopt};
  {
    QuietStderr quiet;
    quarnel::remote::fetch_remote_db(loc);
  }
  long start_kib = proc_status_kib("VmRSS");
  reset_peak_rss();
  for (auto _ : state) {
    QuietStderr quiet;
    benchmark::DoNotOptimize(quarnel::remote::fetch_remote_db(loc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["peak_rss_growth_MiB"] = (proc_status_kib("VmHWM") - start_kib) / 1024.0;
}
BENCHMARK(BM_FetchCacheHit)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The CRC32C of every download over 1 MiB: the processor's instruction
// (when it has one) and the table that serves processors without it.
template <std::uint32_t (*Crc)(std::uint32_t, std::string_view)>
void BM_Crc32c(benchmark::State& state) {
  std::string bytes(1 << 20, '\0');
  quarnel::test::generated_bytes(0, bytes.size(), bytes.data());
  std::uint32_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = Crc(crc, bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc32c<quarnel::remote::crc32c_extend>)->Name("BM_Crc32c");
BENCHMARK(BM_Crc32c<quarnel::remote::crc32c_extend_table_for_tests>)->Name("BM_Crc32cTable");

}  // namespace
