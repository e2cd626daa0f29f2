// quorvel_tools._workers: the CPUs this process may use, counted as the corrections count them.
#include "engine/cpu_quota.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_workers, m) {
    m.def(
        "allowed_cpus", [] { return quorvel::allowed_cpus(); },
        "The CPUs this process may use, at least 1: the lowest of its affinity mask and of its control group's "
        "version-1 quota and version-2 cpu.max limits. QUORVEL_NUM_THREADS does not lower it.");
}
