// Worker count from the version-1 control-group CPU quota, else the hardware-concurrency count.
#pragma once

#include <cstdint>

namespace quorvel {

inline constexpr const char* kCpuQuotaFile = "/sys/fs/cgroup/cpu/cpu.cfs_quota_us";
inline constexpr const char* kCpuPeriodFile = "/sys/fs/cgroup/cpu/cpu.cfs_period_us";

bool cgroup_exists(const char* quota_file = kCpuQuotaFile);

// Never 0: a platform that cannot tell its concurrency still gets one worker.
std::uint32_t hardware_workers();

std::uint32_t get_cpu_quota(const char* quota_file = kCpuQuotaFile, const char* period_file = kCpuPeriodFile);

}  // namespace quorvel
