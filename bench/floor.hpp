// The transform floor: only the Fourier transforms a full-Fourier call must execute, on the module's own plans,
// workers and slice split, so that every other cost of a call shows up as its distance from this time.
#pragma once

#include <cstdint>

namespace quorvel::bench {

struct FloorRequest {
    std::uint32_t nx, ny, nz, ndwi;
    std::uint32_t minW, maxW, nsh;
    int pfo;
    bool pfdimf;
};

// Per slice 4 forward and 3 backward 2-D transforms; per searchable line of each direction 1 forward and
// 2·nsh+1 backward 1-D transforms. Plans are made per worker inside the call, as the driver makes them.
void run_floor(const FloorRequest& request, std::uint32_t num_threads);

}  // namespace quorvel::bench
