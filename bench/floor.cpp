#include "floor.hpp"

#include "engine/fftw_thread_session.hpp"
#include "engine/parallel_unringing.hpp"
#include "engine/plan_manager.hpp"
#include "fftw_buffer.hpp"
#include "kernels/unring_1d.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <exception>
#include <vector>

namespace quorvel::bench {
namespace {

// Bounded values without denormals; transform time does not depend on them otherwise.
void fill(fftw_complex* buffer, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        buffer[i][0] = 1.0 + 0.5 * std::sin(0.37 * static_cast<double>(i));
        buffer[i][1] = 0.5 * std::cos(0.11 * static_cast<double>(i));
    }
}

// One worker's scratch: the four slice buffers of a directional pass and the two candidate blocks of a line.
// Every transform reads a buffer that no transform writes, so nothing grows without the normalisations the
// module applies in between. The 1-D plans are made for 64-byte aligned arrays: as in the module, blocks sit
// on 64-byte strides and each line is copied to an aligned line first.
class FloorWorker {
public:
    FloorWorker(std::uint32_t nx, std::uint32_t ny, const FloorRequest& r)
        : nx_(nx),
          ny_(ny),
          nsh_(r.nsh),
          search_x_(line_is_searchable(nx, r.nsh, r.minW, r.maxW)),
          search_y_(line_is_searchable(ny, r.nsh, r.minW, r.maxW)),
          image_(checked_count(nx, ny)),
          image_tr_(checked_count(nx, ny)),
          out_(checked_count(nx, ny)),
          out_tr_(checked_count(nx, ny)),
          stride_((std::size_t{std::max(nx, ny)} + 3) / 4 * 4),
          line_(stride_),
          sh_(checked_count(2 * std::size_t{r.nsh} + 1, stride_)),
          sh2_(checked_count(2 * std::size_t{r.nsh} + 1, stride_)) {
        const std::size_t count = checked_count(nx, ny);
        fill(image_.get(), count);
        fill(image_tr_.get(), count);
        fill(sh_.get(), (2 * std::size_t{r.nsh} + 1) * stride_);
    }

    void slice(const FFTWPlanManager& plans) {
        fftw_execute_dft(plans.plan, image_.get(), out_.get());
        fftw_execute_dft(plans.plan_tr, image_tr_.get(), out_tr_.get());
        fftw_execute_dft(plans.plan_inv, image_.get(), out_.get());
        fftw_execute_dft(plans.plan_inv_tr, image_tr_.get(), out_tr_.get());
        if (search_x_) lines(image_.get(), nx_, ny_, plans.p_1D_nx, plans.pinv_1D_nx);
        if (search_y_) lines(image_tr_.get(), ny_, nx_, plans.p_1D_ny, plans.pinv_1D_ny);
        fftw_execute_dft(plans.plan, image_.get(), out_.get());
        fftw_execute_dft(plans.plan_tr, image_tr_.get(), out_tr_.get());
        fftw_execute_dft(plans.plan_inv, image_.get(), out_.get());
    }

private:
    void lines(fftw_complex* data, std::uint32_t n, std::uint32_t numlines, fftw_plan p, fftw_plan pinv) {
        const std::size_t num_candidates = 2 * std::size_t{nsh_} + 1;
        for (std::size_t k = 0; k < numlines; ++k) {
            copy_complex(data + k * n, line_.get(), n);
            fftw_execute_dft(p, line_.get(), sh_.get());
            for (std::size_t j = 0; j < num_candidates; ++j)
                fftw_execute_dft(pinv, sh_.get() + j * stride_, sh2_.get() + j * stride_);
        }
    }

    std::uint32_t nx_, ny_, nsh_;
    bool search_x_, search_y_;
    FftwBuffer image_, image_tr_, out_, out_tr_;
    std::size_t stride_;
    FftwBuffer line_, sh_, sh2_;
};

}  // namespace

void run_floor(const FloorRequest& r, std::uint32_t num_threads) {
    const std::uint32_t nx = r.pfdimf ? r.nx : r.ny;
    const std::uint32_t ny = r.pfdimf ? r.ny : r.nx;
    if (nx == 0 || ny == 0) return;
    const FftwThreadSession fftw_threads;
    // The driver's partition and plan sets, with the transforms alone on every slice.
    const WorkersOutcome outcome = run_workers(
        num_threads, r.nz * r.ndwi, nx, ny, r.pfo, [](std::uint32_t, std::uint32_t, std::uint32_t) {},
        [&](const FFTWPlanManager& plans, std::uint32_t start, std::uint32_t end, const std::atomic<bool>&) {
            FloorWorker worker(nx, ny, r);
            for (std::uint32_t i = start; i < end; ++i) worker.slice(plans);
        });
    if (outcome.failure) std::rethrow_exception(outcome.failure);
}

}  // namespace quorvel::bench
