/*
 * Runs the parallel correction on small synthetic slices and checks its progress lines, its
 * independence of the worker count and its handling of failures. A helper owns the input and
 * output buffers of one run and captures standard output around the call, so that the printed text
 * can be compared exactly. Each run works in place on its input, so every comparison builds fresh
 * buffers.
 */
#include "engine/fftw_thread_session.hpp"
#include "engine/parallel_unringing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Slices of 6 by 5 samples, each a ramp with a step (and a phase of 0.5), and the outputs of one run.
struct DriverRun {
    // Outputs start at -1, a marker that shows afterwards which samples were never written.
    explicit DriverRun(std::uint32_t slices, bool phase = false)
        : real(30 * std::size_t{slices}), imag(phase ? real.size() : 0), magnitude(real.size(), -1.0),
          phase_out(imag.size(), -1.0) {
        // The pattern repeats every 30 samples, so all slices are alike: sample 3 and sample 33
        // are both 2.03.
        for (std::size_t i = 0; i < real.size(); ++i) real[i] = (i % 6 < 3 ? 1.0 : 2.0) + 0.01 * (i % 30);
        for (std::size_t i = 0; i < imag.size(); ++i) imag[i] = 0.5;
        io = {real.data(), phase ? imag.data() : nullptr, magnitude.data(), phase ? phase_out.data() : nullptr,
              6, 5, slices, 1, true};
    }
    std::string run(std::uint32_t workers, std::uint32_t nsh = 20, int pfo = 0) {
        const std::uint32_t dim_sz[4] = {6, 5, io.nz, 1};
        const FftwThreadSession fftw_threads;
        ::testing::internal::CaptureStdout();
        // The capture must end on a throw as well, or the next one could not start. Since a throw
        // returns nothing, the text is kept in output.
        try {
            parallel_unringing(workers, io, 4, pfo, 1, 3, nsh, dim_sz);
        } catch (...) {
            output = ::testing::internal::GetCapturedStdout();
            throw;
        }
        return ::testing::internal::GetCapturedStdout();
    }

    // The order matters: members are initialised as declared, and the later sizes are taken from
    // real and imag.
    std::vector<double> real, imag, magnitude, phase_out;
    VolumeIO io{};
    std::string output;
};

struct ProgressCase {
    std::uint32_t slices, workers;
    const char* lines;
};

class ProgressLines : public ::testing::TestWithParam<ProgressCase> {};

// Each worker gets slices / workers, rounded down, and the last one also takes the rest: 10 slices
// on 4 workers give 2, 2, 2 and 4. Zero workers run as one.
TEST_P(ProgressLines, OneContiguousRangePerWorkerRemainderToTheLast) {
    const ProgressCase c = GetParam();
    DriverRun run(c.slices);
    EXPECT_EQ(run.run(c.workers), c.lines);
    for (const double value : run.magnitude) EXPECT_NE(value, -1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Partitions, ProgressLines,
    ::testing::Values(ProgressCase{10, 4,
                                   "Thread 0 processing slices 0 to 2\nThread 1 processing slices 2 to 4\n"
                                   "Thread 2 processing slices 4 to 6\nThread 3 processing slices 6 to 10\n"},
                      ProgressCase{3, 4,
                                   "Thread 0 processing slices 0 to 0\nThread 1 processing slices 0 to 0\n"
                                   "Thread 2 processing slices 0 to 0\nThread 3 processing slices 0 to 3\n"},
                      ProgressCase{0, 2, "Thread 0 processing slices 0 to 0\nThread 1 processing slices 0 to 0\n"},
                      ProgressCase{5, 1, "Thread 0 processing slices 0 to 5\n"},
                      ProgressCase{2, 0, "Thread 0 processing slices 0 to 2\n"}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) {
        // Test names must be unique and made of letters, digits and underscores.
        return "slices" + std::to_string(info.param.slices) + "_workers" + std::to_string(info.param.workers);
    });

TEST(ParallelUnringing, ResultDoesNotDependOnTheWorkerCount) {
    // Seven slices split as 2, 2 and 3 on three workers, and the results must be exactly equal,
    // without a tolerance.
    for (const int pfo : {0, 1, 2, 3}) {
        DriverRun one(7, true);
        DriverRun three(7, true);
        one.run(1, 20, pfo);
        three.run(3, 20, pfo);
        EXPECT_EQ(one.magnitude, three.magnitude) << "code " << pfo;
        EXPECT_EQ(one.phase_out, three.phase_out) << "code " << pfo;
    }
}

TEST(ParallelUnringing, FailuresAreRethrownOnceAfterAllWorkersJoined) {
    DriverRun run(4);
    // Every worker fails to obtain the work areas of 2^33 candidates.
    EXPECT_THROW(run.run(2, 4294967295u), std::bad_alloc);
    // Both workers fail, yet the message appears once, after both progress lines.
    EXPECT_EQ(run.output,
              "Thread 0 processing slices 0 to 2\nThread 1 processing slices 2 to 4\nRe-throwing exception\n");
}

}  // namespace
}  // namespace quorvel
