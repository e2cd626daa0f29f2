/*
 * Builds FFTWPlanManager for small slice sizes and checks the heights it derives and which plans
 * stay null when a length is 0.
 */
#include "engine/plan_manager.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

struct SizeCase {
    std::uint32_t ny;
    int pfo;
    std::uint32_t ny_ceil, ny_floor, ny_pfo1, ny_pfo2;
};

class PlanSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PlanSizes, DerivedHeights) {
    const SizeCase c = GetParam();
    const FFTWPlanManager plans(6, c.ny, c.pfo);
    EXPECT_EQ(plans.ny_ceil, c.ny_ceil);
    EXPECT_EQ(plans.ny_floor, c.ny_floor);
    EXPECT_EQ(plans.ny_pfo1, c.ny_pfo1);
    EXPECT_EQ(plans.ny_pfo2, c.ny_pfo2);
}

// Under code 3 the last two heights are three quarters of ny, rounded down and up, so 10 gives 7
// and 8; under codes 0 to 2 they are one quarter, 2 and 3. 12 divides evenly into 9 and 9.
INSTANTIATE_TEST_SUITE_P(Examples, PlanSizes,
                         ::testing::Values(SizeCase{10, 0, 5, 5, 2, 3}, SizeCase{10, 1, 5, 5, 2, 3},
                                           SizeCase{10, 2, 5, 5, 2, 3}, SizeCase{10, 3, 5, 5, 7, 8},
                                           SizeCase{7, 3, 4, 3, 5, 6}, SizeCase{12, 3, 6, 6, 9, 9},
                                           SizeCase{1, 0, 1, 0, 0, 1}, SizeCase{1, 3, 1, 0, 0, 1}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return "ny" + std::to_string(info.param.ny) + "_pfo" + std::to_string(info.param.pfo);
                         });

TEST(PlanSet, ZeroLengthPlansAreNullAndTheSetStillReleases) {
    // One row splits into halves of 1 and 0 and quarters of 1 and 0. The 0 sides get no plan, and
    // leaving scope runs the destructor over the null ones.
    const FFTWPlanManager plans(5, 1, 1);
    EXPECT_EQ(plans.p_1D_floor_ny, nullptr);
    EXPECT_EQ(plans.pinv_1D_floor_ny, nullptr);
    EXPECT_EQ(plans.plan_pfo1, nullptr);
    EXPECT_EQ(plans.p_1D_ny_pfo1, nullptr);
    EXPECT_NE(plans.plan, nullptr);
    EXPECT_NE(plans.p_1D_ceil_ny, nullptr);
    EXPECT_NE(plans.plan_pfo2, nullptr);
}

TEST(PlanSet, EmptySliceHasNoPlans) {
    // The null plans follow nx; the ny plan needs only the length 4.
    const FFTWPlanManager plans(0, 4, 0);
    EXPECT_EQ(plans.plan, nullptr);
    EXPECT_EQ(plans.p_1D_nx, nullptr);
    EXPECT_NE(plans.p_1D_ny, nullptr);
}

}  // namespace
}  // namespace quorvel
