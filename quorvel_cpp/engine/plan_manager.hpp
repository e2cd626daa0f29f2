// FFTWPlanManager: the per-worker set of 24 FFTW plans and 4 derived sizes for one slice size.
#pragma once

#include <fftw3.h>

#include <cstdint>

namespace quorvel {

// Plans are made out of place on fftw_malloc arrays and must be executed on arrays of the same alignment.
class FFTWPlanManager {
public:
    FFTWPlanManager(std::uint32_t nx, std::uint32_t ny, int pfo);
    ~FFTWPlanManager();
    FFTWPlanManager(const FFTWPlanManager&) = delete;
    FFTWPlanManager& operator=(const FFTWPlanManager&) = delete;

    fftw_plan plan = nullptr;
    fftw_plan plan_inv = nullptr;
    fftw_plan plan_tr = nullptr;
    fftw_plan plan_inv_tr = nullptr;
    fftw_plan p_1D_nx = nullptr;
    fftw_plan pinv_1D_nx = nullptr;
    fftw_plan p_1D_ny = nullptr;
    fftw_plan pinv_1D_ny = nullptr;
    std::uint32_t ny_ceil = 0;
    std::uint32_t ny_floor = 0;
    fftw_plan p_1D_ceil_ny = nullptr;
    fftw_plan pinv_1D_ceil_ny = nullptr;
    fftw_plan p_1D_floor_ny = nullptr;
    fftw_plan pinv_1D_floor_ny = nullptr;
    std::uint32_t ny_pfo1 = 0;
    fftw_plan plan_pfo1 = nullptr;
    fftw_plan plan_inv_pfo1 = nullptr;
    fftw_plan plan_tr_pfo1 = nullptr;
    fftw_plan plan_inv_tr_pfo1 = nullptr;
    fftw_plan p_1D_ny_pfo1 = nullptr;
    fftw_plan pinv_1D_ny_pfo1 = nullptr;
    std::uint32_t ny_pfo2 = 0;
    fftw_plan plan_pfo2 = nullptr;
    fftw_plan plan_inv_pfo2 = nullptr;
    fftw_plan plan_tr_pfo2 = nullptr;
    fftw_plan plan_inv_tr_pfo2 = nullptr;
    fftw_plan p_1D_ny_pfo2 = nullptr;
    fftw_plan pinv_1D_ny_pfo2 = nullptr;

private:
    void destroy_all();
};

}  // namespace quorvel
