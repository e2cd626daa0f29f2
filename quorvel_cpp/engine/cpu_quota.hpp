// Worker count from the version-1 control-group CPU quota, else the hardware-concurrency count, under a cap.
#pragma once

#include <cstdint>

namespace quorvel {

inline constexpr const char* kCpuQuotaFile = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
inline constexpr const char* kCpuPeriodFile = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";

bool cgroup_exists(const char* quota_file = kCpuQuotaFile);

// Never 0: a platform that cannot tell its concurrency still gets one worker.
std::uint32_t hardware_workers();

std::uint32_t get_cpu_quota(const char* quota_file = kCpuQuotaFile, const char* period_file = kCpuPeriodFile);

// Set by users on shared nodes, or when running several processes side by side, to limit each one's workers.
inline constexpr const char* kThreadCapVariable = "QUORVEL_NUM_THREADS";

// The cap a positive whole number (decimal digits only) sets, or 0, no cap, for anything else or no value.
std::uint32_t thread_cap(const char* value);

// The workers of one call: the CPU-quota count, lowered to the cap in QUORVEL_NUM_THREADS, read at each call.
std::uint32_t worker_count();

}  // namespace quorvel
