// Worker count: the CPUs the process may use (affinity mask, control-group limits), under the QUORVEL_NUM_THREADS cap.
#pragma once

#include <cstdint>

namespace quorvel {

inline constexpr const char* kCpuQuotaFile = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
inline constexpr const char* kCpuPeriodFile = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";

bool cgroup_exists(const char* quota_file = kCpuQuotaFile);

// Never 0: a platform that cannot tell its concurrency still gets one worker.
std::uint32_t hardware_workers();

// The version-1 quota in whole CPUs, rounded up, else the hardware thread count.
std::uint32_t get_cpu_quota(const char* quota_file = kCpuQuotaFile, const char* period_file = kCpuPeriodFile);

// The CPUs in the calling thread's affinity mask, which the threads it starts inherit (taskset, a cpuset of
// SLURM or Kubernetes), or 0 when the kernel does not say.
std::uint32_t affinity_cpus();

inline constexpr const char* kOwnCgroupFile = "/proc/self/cgroup";
inline constexpr const char* kCgroupMount = "/sys/fs/cgroup";

// The version-2 limit in whole CPUs, rounded up: the lowest cpu.max of the process's own control group (its
// "0::" line in own_cgroup_file) and of every ancestor up to the hierarchy's root at mount, since a limit set
// higher up binds too. 0 when none sets a limit or nothing usable can be read.
std::uint32_t cpu_max_cpus(const char* own_cgroup_file = kOwnCgroupFile, const char* mount = kCgroupMount);

// Where the limits are read; tests point them at files of their own and give an affinity count.
struct CpuLimitSources {
    const char* quota_file = kCpuQuotaFile;
    const char* period_file = kCpuPeriodFile;
    const char* own_cgroup_file = kOwnCgroupFile;
    const char* cgroup_mount = kCgroupMount;
    std::uint32_t affinity = 0;  // 0: the calling thread's mask
};

// The CPUs the process may use: the lowest of the affinity count, get_cpu_quota and cpu_max_cpus, each taken
// only where it says something. Never 0.
std::uint32_t allowed_cpus(const CpuLimitSources& sources = {});

// Set by users on shared nodes, or when running several processes side by side, to limit each one's workers.
inline constexpr const char* kThreadCapVariable = "QUORVEL_NUM_THREADS";

// The cap a positive whole number (decimal digits only) sets, or 0, no cap, for anything else or no value.
std::uint32_t thread_cap(const char* value);

// The workers of one call: allowed_cpus(), lowered to the cap in QUORVEL_NUM_THREADS; all read at each call.
std::uint32_t worker_count();

}  // namespace quorvel
