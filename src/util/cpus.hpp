#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

namespace quarnel::util {

// How many processors this process may use: the CPUs in its affinity mask,
// lowered to its cgroup's CPU quota where one is set, at least 1. Every pool
// of worker threads, ONNX Runtime's included, is sized by it. Read at the
// first call and the same for the rest of the process; thread-safe.
std::size_t available_cpus();

// The same count from `mask_cpus` (the CPUs of an affinity mask) and the
// cgroup files found under `root`, which stands for "/": /proc/self/cgroup,
// /proc/self/mountinfo and the cgroup directories they lead to. For tests:
// `root` is a directory of fixture files.
std::size_t available_cpus(const std::filesystem::path& root, std::size_t mask_cpus);

// The CPUs in the calling thread's affinity mask, or nullopt when the system
// does not tell.
std::optional<std::size_t> affinity_cpus();

// The CPU quota of the process's cgroup under `root` as a whole number of
// CPUs: quota divided by period, rounded up, the smallest over the levels
// from the process's cgroup up to the root of its cgroup mount. The cpu
// controller of cgroup v1 (cpu.cfs_quota_us, cpu.cfs_period_us) is read where
// the process has one, else the unified hierarchy of v2 (cpu.max). nullopt
// when no level sets a quota; a file that is missing, unreadable or not in
// the kernel's format sets none.
std::optional<std::size_t> cgroup_cpu_quota(const std::filesystem::path& root);

}  // namespace quarnel::util
