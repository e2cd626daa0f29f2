#include "unring_request.hpp"

#include "engine/cpu_quota.hpp"
#include "engine/fftw_thread_session.hpp"
#include "engine/parallel_unringing.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace quorvel {
namespace {

void print_parameters(const UnringRequest& r) {
    std::cout << "minW: " << r.minW << std::endl;
    std::cout << "maxW: " << r.maxW << std::endl;
    std::cout << "nsh: " << r.nsh << std::endl;
    std::cout << "partial fourier fraction: " << r.pfv << std::endl;
    std::cout << "partial fourier dimension: " << r.pfdimf << std::endl;
    std::cout << "phase flag: " << r.phase_flag << std::endl;
    std::cout << "number of slices: " << r.nz * r.ndwi << std::endl;
}

}  // namespace

int select_pfo(double pfv) {
    if (std::fabs(pfv - 0.625) < 1e-6) return 1;
    if (std::fabs(pfv - 0.75) < 1e-6) return 2;
    if (std::fabs(pfv - 0.875) < 1e-6) return 3;
    if (std::fabs(pfv - 1.0) < 1e-6) return 0;
    return -1;
}

void check_phase_range(const double* phase, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n)
        if (std::fabs(phase[n]) > 3.1416) throw std::runtime_error(kPhaseRangeError);
}

void run_unring(const UnringRequest& r, double* volumeout, double* phaseout, std::uint32_t num_threads) {
    const std::size_t nelem = std::size_t{r.nx} * r.ny * r.nz * r.ndwi;
    for (std::size_t n = 0; n < nelem; ++n) r.volume[n] = std::fabs(r.volume[n]);

    const std::uint32_t dim_sz[4] = {r.pfdimf ? r.nx : r.ny, r.pfdimf ? r.ny : r.nx, r.nz, r.ndwi};
    print_parameters(r);
    // Magnitude and phase become real and imaginary parts in the caller's arrays on the workers, each its own
    // slices: the same values in the same places as one pass over the arrays, in parallel.
    const VolumeIO io{r.volume,  r.phase_flag ? r.phase : nullptr, r.phase_flag, volumeout,
                      r.phase_flag ? phaseout : nullptr, r.nx, r.ny, r.nz, r.ndwi, r.pfdimf};
    const FftwThreadSession fftw_threads;
    parallel_unringing(num_threads, io, 4, r.pfo, r.minW, r.maxW, r.nsh, dim_sz);
}

void run_unring(const UnringRequest& request, double* volumeout, double* phaseout) {
    run_unring(request, volumeout, phaseout, worker_count());
}

}  // namespace quorvel
