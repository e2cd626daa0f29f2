#include "engine/unring_3d_driver.hpp"

#include "engine/cpu_quota.hpp"
#include "engine/fftw_plans.hpp"
#include "engine/worker_group.hpp"
#include "fftw_buffer.hpp"
#include "kernels/cosine_weights.hpp"
#include "kernels/unring_3d.hpp"
#include "scratch_buffer.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <vector>

namespace quorvel {
namespace {

// Forward and backward 1-D plans for the lines of each axis, shared by every worker: executing a plan on new
// arrays is thread-safe, making and destroying one is not, so both happen in the calling thread.
class AxisPlans {
public:
    AxisPlans(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
        const std::uint32_t lengths[3] = {nx, ny, nz};
        const FftwBuffer in(std::max({nx, ny, nz}));
        const FftwBuffer out(std::max({nx, ny, nz}));
        try {
            for (int axis = 0; axis < 3; ++axis) {
                forward[axis] = plan_1d(lengths[axis], in.get(), out.get(), FFTW_FORWARD);
                backward[axis] = plan_1d(lengths[axis], in.get(), out.get(), FFTW_BACKWARD);
            }
        } catch (...) {
            destroy();
            throw;
        }
    }
    ~AxisPlans() { destroy(); }
    AxisPlans(const AxisPlans&) = delete;
    AxisPlans& operator=(const AxisPlans&) = delete;

    fftw_plan forward[3] = {};
    fftw_plan backward[3] = {};

private:
    void destroy() {
        for (int axis = 0; axis < 3; ++axis) {
            fftw_destroy_plan(forward[axis]);
            fftw_destroy_plan(backward[axis]);
            forward[axis] = backward[axis] = nullptr;
        }
    }
};

// Runs step(unit, in, out) for units 0 … total − 1, each worker taking the next unit not yet taken, with two
// blocks of block_samples of its own. A unit's result does not depend on the worker that takes it. When poll
// says stop, the workers take no further unit and Interrupted is thrown once they have ended.
template <typename Step>
void for_each_unit(std::uint32_t num_threads, std::size_t total, std::size_t block_samples, InterruptPoll& poll,
                   Step&& step) {
    std::atomic<std::size_t> next{0};
    const auto workers_wanted = static_cast<std::uint32_t>(std::min<std::size_t>(num_threads, total));
    WorkerGroup workers(workers_wanted);
    const std::atomic<bool>& stop = workers.stop_flag();
    for (std::uint32_t t = 0; t < workers_wanted; ++t)
        workers.start([&] {
            const ScratchBuffer in(block_samples);
            const ScratchBuffer out(block_samples);
            for (std::size_t unit = next++; unit < total && !stop; unit = next++) step(unit, in.get(), out.get());
        });
    const WorkersOutcome outcome = workers.finish(poll);
    if (outcome.interrupted) throw Interrupted();
    if (outcome.failure) std::rethrow_exception(outcome.failure);
}

std::size_t block_samples(const AxisLines& lines) {
    return checked_count(chunk_lines(lines), block_pitch(lines.length));
}

struct Pass {
    const double* magnitude_in;
    const double* phase_in;
    double* real_out;
    double* imag_out;
    fftw_complex* work;
    std::uint32_t minW, maxW, nsh;
    std::uint32_t num_threads;
    InterruptPoll* poll;
    const AxisPlans* plans;
    const std::vector<double>* weights;  // cosine weights of x, y and z
    double nfac;
    AxisLines along[3];
};

// One chunk of lines of the work volume transformed along their axis, in place.
void transform_chunk(const Pass& s, int axis, fftw_plan plan, const Chunk& c, fftw_complex* in,
                     fftw_complex* out) {
    const std::size_t pitch = block_pitch(s.along[axis].length);
    gather_lines(s.work, s.along[axis], c, in, pitch);
    transform_lines(plan, in, out, c.count, pitch);
    scatter_lines(out, pitch, s.along[axis], c, s.work);
}

// One chunk of a lines back in image space, corrected and accumulated into the results.
void correct_chunk(const Pass& s, int a, Accumulate mode, const Chunk& c, fftw_complex* in, fftw_complex* out) {
    const std::size_t pitch = block_pitch(s.along[a].length);
    gather_lines(s.work, s.along[a], c, in, pitch);
    transform_lines(s.plans->backward[a], in, out, c.count, pitch);
    correct_and_accumulate(out, pitch, s.along[a], c, s.nsh, s.minW, s.maxW, s.plans->forward[a],
                           s.plans->backward[a], s.real_out, s.imag_out, mode);
}

// The part of axis a: the volume's spectrum times G_a, back in image space, its a lines corrected and added
// into the results. x and y lines are transformed plane by plane, while a plane is in the cache, z lines row
// by row; the backward transforms end along a, so that the correction finds its lines already in a block.
void axis_pass(const Pass& s, int a, Accumulate mode) {
    const AxisPlans& plans = *s.plans;
    const std::size_t nz = s.along[0].outer_count, ny = s.along[2].outer_count;
    const std::size_t plane_block = std::max(block_samples(s.along[0]), block_samples(s.along[1]));
    const std::size_t row_block = block_samples(s.along[2]);

    for_each_unit(s.num_threads, nz, plane_block, *s.poll, [&](std::size_t z, fftw_complex* in, fftw_complex* out) {
        const std::size_t pitch = block_pitch(s.along[0].length);
        for_each_chunk(s.along[0], z, [&](const Chunk& c) {
            gather_input(s.magnitude_in, s.phase_in, s.along[0], c, in, pitch);
            transform_lines(plans.forward[0], in, out, c.count, pitch);
            scatter_lines(out, pitch, s.along[0], c, s.work);
        });
        for_each_chunk(s.along[1], z,
                       [&](const Chunk& c) { transform_chunk(s, 1, plans.forward[1], c, in, out); });
    });
    // Along z the spectrum is complete: weight it, and go straight back along z unless z comes last.
    for_each_unit(s.num_threads, ny, row_block, *s.poll, [&](std::size_t y, fftw_complex* in, fftw_complex* out) {
        const std::size_t pitch = block_pitch(s.along[2].length);
        for_each_chunk(s.along[2], y, [&](const Chunk& c) {
            gather_lines(s.work, s.along[2], c, in, pitch);
            transform_lines(plans.forward[2], in, out, c.count, pitch);
            weight_z_lines(out, pitch, s.along[2], c, a, s.weights[0].data(), s.weights[1].data(),
                           s.weights[2].data(), s.nfac);
            if (a == 2) {
                scatter_lines(out, pitch, s.along[2], c, s.work);
                return;
            }
            transform_lines(plans.backward[2], out, in, c.count, pitch);
            scatter_lines(in, pitch, s.along[2], c, s.work);
        });
    });
    for_each_unit(s.num_threads, nz, plane_block, *s.poll, [&](std::size_t z, fftw_complex* in, fftw_complex* out) {
        const int first = a == 1 ? 0 : 1;
        for_each_chunk(s.along[first], z,
                       [&](const Chunk& c) { transform_chunk(s, first, plans.backward[first], c, in, out); });
        if (a == 2) {
            for_each_chunk(s.along[0], z,
                           [&](const Chunk& c) { transform_chunk(s, 0, plans.backward[0], c, in, out); });
            return;
        }
        for_each_chunk(s.along[a], z, [&](const Chunk& c) { correct_chunk(s, a, mode, c, in, out); });
    });
    if (a != 2) return;
    for_each_unit(s.num_threads, ny, row_block, *s.poll, [&](std::size_t y, fftw_complex* in, fftw_complex* out) {
        for_each_chunk(s.along[2], y, [&](const Chunk& c) { correct_chunk(s, 2, mode, c, in, out); });
    });
}

}  // namespace

void unring_3d_volumes(const Volumes3D& v, std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh,
                       std::uint32_t num_threads, const InterruptCheck& interrupted) {
    const std::size_t count = checked_count(checked_count(v.nx, v.ny), v.nz);
    if (count == 0 || v.num_volumes == 0) return;
    if (num_threads == 0) num_threads = 1;

    const FftwBuffer work(count);
    const std::vector<double> weights[3] = {cosine_weights(v.nx), cosine_weights(v.ny), cosine_weights(v.nz)};
    InterruptPoll poll(interrupted);
    {
        const PlannerCleanup cleanup;
        const AxisPlans plans(v.nx, v.ny, v.nz);
        for (std::size_t volume = 0; volume < v.num_volumes; ++volume) {
            const std::size_t offset = volume * count;
            const Pass pass{v.magnitude_in + offset,
                            v.phase_in != nullptr ? v.phase_in + offset : nullptr,
                            v.magnitude_out + offset,
                            v.phase_out != nullptr ? v.phase_out + offset : nullptr,
                            work.get(),
                            minW,
                            maxW,
                            nsh,
                            num_threads,
                            &poll,
                            &plans,
                            weights,
                            1.0 / static_cast<double>(count),
                            {axis_lines(0, v.nx, v.ny, v.nz), axis_lines(1, v.nx, v.ny, v.nz),
                             axis_lines(2, v.nx, v.ny, v.nz)}};
            axis_pass(pass, 0, Accumulate::write);
            axis_pass(pass, 1, Accumulate::add);
            axis_pass(pass, 2, Accumulate::add_then_polar);
        }
    }
}

void unring_3d_volumes(const Volumes3D& volumes, std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh,
                       const InterruptCheck& interrupted) {
    unring_3d_volumes(volumes, minW, maxW, nsh, worker_count(), interrupted);
}

}  // namespace quorvel
