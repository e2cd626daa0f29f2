/*
 * Runs one synthetic request with different worker counts and compares the outputs exactly, so a
 * result that depended on how the slices are shared out would fail.
 */
#include "unring_request.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using Result = std::pair<std::vector<double>, std::vector<double>>;

// Six slices of 6/8 data with phase, corrected on the given number of workers.
Result corrected_on(std::uint32_t workers) {
    const std::uint32_t nx = 9, ny = 7, nz = 3, ndwi = 2;
    const std::size_t nelem = std::size_t{nx} * ny * nz * ndwi;
    std::vector<double> magnitude(nelem), phase(nelem);
    for (std::size_t i = 0; i < nelem; ++i) {
        magnitude[i] = std::sin(0.37 * static_cast<double>(i)) + (i % nx > 4 ? 1.0 : 0.0);
        phase[i] = 3.0 * std::cos(0.11 * static_cast<double>(i));
    }
    const UnringRequest request =
        make_unring_request(magnitude.data(), phase.data(), {ndwi, nz, ny, nx}, 1, 3, 5, 0.75, true, true);

    // Both vectors get their full size before the run, which writes through raw pointers.
    Result result{std::vector<double>(nelem), std::vector<double>(nelem)};
    ::testing::internal::CaptureStdout();
    run_unring(request, result.first.data(), result.second.data(), workers);
    ::testing::internal::GetCapturedStdout();
    return result;
}

TEST(WorkerCount, ZeroRunsOneWorkerAndNoCountChangesTheResult) {
    const Result one = corrected_on(1);
    // Pair and vector equality compare every double without tolerance. Seven workers are more than
    // the six slices, and zero must match one.
    for (const std::uint32_t workers : {0u, 2u, 7u}) EXPECT_EQ(corrected_on(workers), one) << workers << " workers";
}

}  // namespace
}  // namespace quorvel
