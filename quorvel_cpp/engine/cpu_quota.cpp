#include "engine/cpu_quota.hpp"

#include <fstream>
#include <limits>
#include <thread>

namespace quorvel {

bool cgroup_exists(const char* quota_file) {
    std::ifstream cgroup_file(quota_file);
    return cgroup_file.good();
}

std::uint32_t hardware_workers() {
    const unsigned int count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

std::uint32_t get_cpu_quota(const char* quota_file, const char* period_file) {
    if (!cgroup_exists(quota_file)) return hardware_workers();

    // 64 bits, so that quotas near or beyond the 32-bit range still round up correctly.
    long long cpu_quota = -1;
    long long cpu_period = -1;
    std::ifstream quota_stream(quota_file);
    std::ifstream period_stream(period_file);
    if (quota_stream.is_open() && period_stream.is_open()) {
        quota_stream >> cpu_quota;
        period_stream >> cpu_period;
        if (cpu_quota > 0 && cpu_period > 0) {
            const auto quota = static_cast<unsigned long long>(cpu_quota);
            const auto period = static_cast<unsigned long long>(cpu_period);
            const unsigned long long num_cpus = quota / period + (quota % period != 0 ? 1 : 0);
            const unsigned long long most = std::numeric_limits<std::uint32_t>::max();
            return static_cast<std::uint32_t>(num_cpus < most ? num_cpus : most);
        }
    }
    return hardware_workers();
}

}  // namespace quorvel
