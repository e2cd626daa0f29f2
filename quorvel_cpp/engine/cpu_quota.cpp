#include "engine/cpu_quota.hpp"

#include <algorithm>
#include <cstdlib>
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

std::uint32_t thread_cap(const char* value) {
    if (value == nullptr || *value == '\0') return 0;
    std::uint64_t cap = 0;
    for (const char* c = value; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        // Saturates: a cap beyond any worker count is no cap at all.
        cap = std::min<std::uint64_t>(cap * 10 + static_cast<std::uint64_t>(*c - '0'), std::uint64_t{std::numeric_limits<std::uint32_t>::max()});
    }
    return static_cast<std::uint32_t>(cap);
}

std::uint32_t worker_count() {
    const std::uint32_t workers = get_cpu_quota();
    const std::uint32_t cap = thread_cap(std::getenv(kThreadCapVariable));
    return cap == 0 ? workers : std::min(workers, cap);
}

}  // namespace quorvel
