/*
 * Makes the FFTW plans for one slice size, in both directions: whole slices, their transposes,
 * single lines, and the same for slices with fewer rows. The constructor derives the reduced row
 * counts from ny and pfo first, since the later plans take them as lengths. The scratch arrays it
 * plans on are gone when it returns, so the plans must be executed on the caller's own arrays.
 * Construction and destruction share one cleanup path.
 */
#include "engine/plan_manager.hpp"

#include "engine/fftw_plans.hpp"
#include "fftw_buffer.hpp"

#include <algorithm>
#include <cstddef>

namespace quorvel {

FFTWPlanManager::FFTWPlanManager(std::uint32_t nx, std::uint32_t ny, int pfo) {
    // Widened to 64 bits so that 3 * ny cannot wrap. The quotients below round h / 4 down and up:
    // ny = 10 gives 7 and 8 for pfo 3, and 2 and 3 for any other code.
    const std::uint64_t h = pfo == 3 ? std::uint64_t{3} * ny : ny;
    ny_ceil = (ny + std::uint64_t{1}) / 2;
    ny_floor = ny / 2;
    ny_pfo1 = static_cast<std::uint32_t>(h / 4);
    ny_pfo2 = static_cast<std::uint32_t>((h + 3) / 4);

    // Planned out of place on scratch of the largest size; FFTW_ESTIMATE never touches the arrays.
    const std::size_t largest = std::max({checked_count(nx, ny), std::size_t{nx}, std::size_t{ny}});
    FftwBuffer in(largest);
    FftwBuffer out(largest);
    fftw_complex* a = in.get();
    fftw_complex* b = out.get();
    try {
        plan = plan_2d(ny, nx, a, b, FFTW_FORWARD);
        plan_inv = plan_2d(ny, nx, a, b, FFTW_BACKWARD);
        plan_tr = plan_2d(nx, ny, a, b, FFTW_FORWARD);
        plan_inv_tr = plan_2d(nx, ny, a, b, FFTW_BACKWARD);
        p_1D_nx = plan_1d(nx, a, b, FFTW_FORWARD);
        pinv_1D_nx = plan_1d(nx, a, b, FFTW_BACKWARD);
        p_1D_ny = plan_1d(ny, a, b, FFTW_FORWARD);
        pinv_1D_ny = plan_1d(ny, a, b, FFTW_BACKWARD);
        p_1D_ceil_ny = plan_1d(ny_ceil, a, b, FFTW_FORWARD);
        pinv_1D_ceil_ny = plan_1d(ny_ceil, a, b, FFTW_BACKWARD);
        p_1D_floor_ny = plan_1d(ny_floor, a, b, FFTW_FORWARD);
        pinv_1D_floor_ny = plan_1d(ny_floor, a, b, FFTW_BACKWARD);
        plan_pfo1 = plan_2d(ny_pfo1, nx, a, b, FFTW_FORWARD);
        plan_inv_pfo1 = plan_2d(ny_pfo1, nx, a, b, FFTW_BACKWARD);
        plan_tr_pfo1 = plan_2d(nx, ny_pfo1, a, b, FFTW_FORWARD);
        plan_inv_tr_pfo1 = plan_2d(nx, ny_pfo1, a, b, FFTW_BACKWARD);
        p_1D_ny_pfo1 = plan_1d(ny_pfo1, a, b, FFTW_FORWARD);
        pinv_1D_ny_pfo1 = plan_1d(ny_pfo1, a, b, FFTW_BACKWARD);
        plan_pfo2 = plan_2d(ny_pfo2, nx, a, b, FFTW_FORWARD);
        plan_inv_pfo2 = plan_2d(ny_pfo2, nx, a, b, FFTW_BACKWARD);
        plan_tr_pfo2 = plan_2d(nx, ny_pfo2, a, b, FFTW_FORWARD);
        plan_inv_tr_pfo2 = plan_2d(nx, ny_pfo2, a, b, FFTW_BACKWARD);
        p_1D_ny_pfo2 = plan_1d(ny_pfo2, a, b, FFTW_FORWARD);
        pinv_1D_ny_pfo2 = plan_1d(ny_pfo2, a, b, FFTW_BACKWARD);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the plans made so far are
        // released here.
        destroy_all();
        throw;
    }
}

FFTWPlanManager::~FFTWPlanManager() { destroy_all(); }

void FFTWPlanManager::destroy_all() {
    for (fftw_plan* p : {&plan, &plan_inv, &plan_tr, &plan_inv_tr, &p_1D_nx, &pinv_1D_nx, &p_1D_ny, &pinv_1D_ny,
                         &p_1D_ceil_ny, &pinv_1D_ceil_ny, &p_1D_floor_ny, &pinv_1D_floor_ny, &plan_pfo1,
                         &plan_inv_pfo1, &plan_tr_pfo1, &plan_inv_tr_pfo1, &p_1D_ny_pfo1, &pinv_1D_ny_pfo1,
                         &plan_pfo2, &plan_inv_pfo2, &plan_tr_pfo2, &plan_inv_tr_pfo2, &p_1D_ny_pfo2,
                         &pinv_1D_ny_pfo2}) {
        // Plans never reached are still null, which FFTW ignores; resetting the rest makes a
        // second call harmless.
        fftw_destroy_plan(*p);
        *p = nullptr;
    }
}

}  // namespace quorvel
