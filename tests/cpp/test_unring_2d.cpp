/*
 * Tests the slice correction Unring through inputs whose result is known beforehand, with no
 * second implementation to compare against. Each test builds a plan manager, fills flat arrays
 * with x varying fastest, and passes them with the sizes, the code pfo, a window of 1 to 3, the
 * shift count and yfact. Constant slices must survive the correction, a run without shifts must
 * return its input, the columns-only code must not mix columns, and unusable sizes must print one
 * message and copy the slice.
 */
#include "engine/plan_manager.hpp"
#include "kernels/unring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace quorvel {
namespace {

struct SliceCase {
    std::uint32_t nx, ny;
    std::uint32_t pfo;
};

class ConstantSlice : public ::testing::TestWithParam<SliceCase> {};

TEST_P(ConstantSlice, ComesBackUnchangedWithAndWithoutImaginaryParts) {
    const SliceCase c = GetParam();
    // The same code goes to the manager and to Unring, because the plan lengths depend on it.
    const FFTWPlanManager plans(c.nx, c.ny, static_cast<int>(c.pfo));
    const std::uint32_t dim_sz[2] = {c.nx, c.ny};
    const std::size_t count = std::size_t{c.nx} * c.ny;
    const std::vector<double> re(count, 3.0);
    const std::vector<double> im(count, -1.25);
    std::vector<double> out(count);
    std::vector<double> out_i(count);
    Unring(re.data(), im.data(), out.data(), out_i.data(), dim_sz, 2, c.pfo, 1, 3, 20, plans, 1.0);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_NEAR(out[i], 3.0, 1e-12);
        EXPECT_NEAR(out_i[i], -1.25, 1e-12);
    }
    // Null imaginary pointers stand for a purely real slice with no imaginary output.
    Unring(re.data(), nullptr, out.data(), nullptr, dim_sz, 2, c.pfo, 1, 3, 20, plans, 1.0);
    for (std::size_t i = 0; i < count; ++i) EXPECT_NEAR(out[i], 3.0, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(EveryCode, ConstantSlice,
                         ::testing::Values(SliceCase{16, 12, 0}, SliceCase{15, 11, 0}, SliceCase{16, 12, 1},
                                           SliceCase{13, 7, 2}, SliceCase{16, 12, 2}, SliceCase{9, 10, 3},
                                           SliceCase{16, 12, 4}),
                         [](const ::testing::TestParamInfo<SliceCase>& info) {
                             const SliceCase& c = info.param;
                             return "nx" + std::to_string(c.nx) + "_ny" + std::to_string(c.ny) + "_pfo" +
                                    std::to_string(c.pfo);
                         });

TEST(Unring2D, FrequencySplitAddsUpToTheInput) {
    // Without the line search (nsh 0) only the weighting, transposition and normalisation remain.
    const std::uint32_t nx = 10, ny = 6;
    // Codes 0, 1 and 2 can share these plans, since they derive the same heights.
    const FFTWPlanManager plans(nx, ny, 0);
    const std::uint32_t dim_sz[2] = {nx, ny};
    std::vector<double> re(nx * ny), im(nx * ny), out(nx * ny), out_i(nx * ny);
    for (std::size_t i = 0; i < re.size(); ++i) {
        re[i] = std::sin(0.7 * static_cast<double>(i)) + (i % nx > 4 ? 1.0 : 0.0);
        im[i] = std::cos(1.3 * static_cast<double>(i));
    }
    for (const std::uint32_t pfo : {0u, 1u, 2u}) {
        Unring(re.data(), im.data(), out.data(), out_i.data(), dim_sz, 2, pfo, 1, 3, 0, plans, 1.0);
        for (std::size_t i = 0; i < re.size(); ++i) {
            EXPECT_NEAR(out[i], re[i], 1e-13) << "code " << pfo;
            EXPECT_NEAR(out_i[i], im[i], 1e-13) << "code " << pfo;
        }
    }
}

TEST(Unring2D, ColumnsOnlyVariantTouchesNoRow) {
    // One bright column: correcting along y alone leaves every other column exactly as it was.
    const std::uint32_t nx = 8, ny = 16;
    const FFTWPlanManager plans(nx, ny, 1);
    const std::uint32_t dim_sz[2] = {nx, ny};
    std::vector<double> re(nx * ny, 0.0), out(nx * ny);
    // Along x each of rows 0 to 5 is a single spike, so filtering in that direction would leak
    // into the columns beside 3. Column 3 itself is skipped in the check because its step may be
    // altered.
    for (std::uint32_t y = 0; y < ny; ++y) re[y * nx + 3] = y < 6 ? 1.0 : 0.0;
    Unring(re.data(), nullptr, out.data(), nullptr, dim_sz, 2, 1, 1, 3, 20, plans, 1.0);
    for (std::uint32_t y = 0; y < ny; ++y)
        for (std::uint32_t x = 0; x < nx; ++x) {
            if (x == 3) continue;
            EXPECT_NEAR(out[y * nx + x], 0.0, 1e-14);
        }
}

struct PlanErrorCase {
    const char* name;
    std::uint32_t ny;
    double yfact;
    const char* line;
};

class PlanSelectionError : public ::testing::TestWithParam<PlanErrorCase> {};

TEST_P(PlanSelectionError, PrintsItsLineAndPassesTheSliceThrough) {
    const PlanErrorCase c = GetParam();
    const std::uint32_t nx = 4;
    const FFTWPlanManager plans(nx, 12, 1);
    const std::uint32_t dim_sz[2] = {nx, c.ny};
    // -99 is not among the inputs, so samples left unwritten would show.
    std::vector<double> re(nx * c.ny), out(nx * c.ny, -99.0);
    for (std::size_t i = 0; i < re.size(); ++i) re[i] = static_cast<double>(i);
    ::testing::internal::CaptureStdout();
    Unring(re.data(), nullptr, out.data(), nullptr, dim_sz, 2, 0, 1, 3, 20, plans, c.yfact);
    // The text is compared in full, including the space before the newline.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(out, re);
}

// The first two rows use a height that has plans, so only yfact can be rejected; NaN compares
// false with every number, so a plain yfact > 1 test would let it pass. Height 5 is none of the
// 12, 6 and 3 that a manager for 12 rows derives.
INSTANTIATE_TEST_SUITE_P(
    BothMessages, PlanSelectionError,
    ::testing::Values(PlanErrorCase{"yfact_above_1", 12, 2.0, "ERROR: unring_2d() invalid yfact \n"},
                      PlanErrorCase{"yfact_nan", 12, std::nan(""), "ERROR: unring_2d() invalid yfact \n"},
                      PlanErrorCase{"ny_without_plans", 5, 0.25, "ERROR: unring_2d() invalid ny \n"}),
    [](const ::testing::TestParamInfo<PlanErrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel
