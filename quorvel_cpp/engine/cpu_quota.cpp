#include "engine/cpu_quota.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel {
namespace {

// Kernels are built for at most 8192 CPUs; the mask is grown up to this many bits before giving up.
constexpr std::size_t kWidestAffinityMask = std::size_t{1} << 20;

struct CpuSetFree {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// Digits alone, within 64 bits: the kernel writes nothing else into cpu.max.
bool parse_whole(const std::string& text, std::uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// The CPUs a quota of CPU time per period allows, rounded up, at most the largest 32-bit count; both positive.
std::uint32_t whole_cpus(std::uint64_t quota, std::uint64_t period) {
    const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(cpus, std::numeric_limits<std::uint32_t>::max()));
}

// The limit one cpu.max file sets ("200000 100000": 2 CPUs), or 0 for "max", no file or anything malformed.
std::uint32_t cpu_max_limit(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) return 0;
    std::istringstream fields(line);
    std::string quota_text, period_text, extra;
    if (!(fields >> quota_text >> period_text) || fields >> extra) return 0;
    std::uint64_t quota = 0, period = 0;
    if (!parse_whole(quota_text, quota) || !parse_whole(period_text, period) || quota == 0 || period == 0) return 0;
    return whole_cpus(quota, period);
}

// The process's group in the version-2 hierarchy, without a trailing slash ("" for the root), from the line
// "0::/a/b" of own_cgroup_file. False without such a line, or for a path that leads outside the hierarchy this
// process sees ("/../x" from inside another cgroup namespace): no file there belongs to the process.
bool own_cgroup(const char* own_cgroup_file, std::string& group) {
    std::ifstream file(own_cgroup_file);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        group = line.substr(3);
        if (group.empty() || group.front() != '/') return false;
        while (!group.empty() && group.back() == '/') group.pop_back();
        return (group + "/").find("/../") == std::string::npos;
    }
    return false;
}

}  // namespace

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
            return whole_cpus(static_cast<std::uint64_t>(cpu_quota), static_cast<std::uint64_t>(cpu_period));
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

std::uint32_t affinity_cpus() {
    // Machines with more CPUs than a cpu_set_t holds need a wider mask: widen it until the kernel's fits.
    for (std::size_t cpus = CPU_SETSIZE; cpus <= kWidestAffinityMask; cpus *= 2) {
        const std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
        if (!set) return 0;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        if (sched_getaffinity(0, bytes, set.get()) == 0)
            return static_cast<std::uint32_t>(CPU_COUNT_S(bytes, set.get()));
        if (errno != EINVAL) return 0;
    }
    return 0;
}

std::uint32_t cpu_max_cpus(const char* own_cgroup_file, const char* mount) {
    std::string group;
    if (!own_cgroup(own_cgroup_file, group)) return 0;
    std::uint32_t lowest = 0;
    for (;;) {
        const std::uint32_t limit = cpu_max_limit(mount + group + "/cpu.max");
        if (limit != 0 && (lowest == 0 || limit < lowest)) lowest = limit;
        if (group.empty()) return lowest;
        group.erase(group.rfind('/'));
    }
}

std::uint32_t allowed_cpus(const CpuLimitSources& sources) {
    std::uint32_t cpus = get_cpu_quota(sources.quota_file, sources.period_file);
    const std::uint32_t affinity = sources.affinity != 0 ? sources.affinity : affinity_cpus();
    if (affinity != 0) cpus = std::min(cpus, affinity);
    const std::uint32_t limit = cpu_max_cpus(sources.own_cgroup_file, sources.cgroup_mount);
    if (limit != 0) cpus = std::min(cpus, limit);
    return cpus;
}

std::uint32_t worker_count() {
    const std::uint32_t workers = allowed_cpus();
    const std::uint32_t cap = thread_cap(std::getenv(kThreadCapVariable));
    return cap == 0 ? workers : std::min(workers, cap);
}

}  // namespace quorvel
