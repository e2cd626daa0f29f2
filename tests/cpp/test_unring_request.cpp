/*
 * Tests which shapes check_shape accepts and the order of the checks in make_unring_request. Every
 * ShapeCase runs through one parameterised body, which expects either no exception or a
 * std::length_error containing the given words. The remaining test passes small local arrays to
 * make_unring_request, first for a refusal, then to read back the request's fields.
 */
#include "unring_request.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorvel {
namespace {

struct ShapeCase {
    const char* name;
    UnringShape shape;
    const char* refusal;  // the words of the message, or null when the shape is accepted
};

class ShapeLimits : public ::testing::TestWithParam<ShapeCase> {};

// The counts are checked without multiplying past 64 bits, so no product can wrap into an accepted size.
TEST_P(ShapeLimits, RefusesExactlyWhatTheCountsCannotHold) {
    const ShapeCase c = GetParam();
    if (c.refusal == nullptr) {
        EXPECT_NO_THROW(check_shape(c.shape));
        return;
    }
    try {
        check_shape(c.shape);
        FAIL() << "accepted";
    } catch (const std::length_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
}

constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
constexpr const char* kTooMany = "at most 4294967295 samples and 4294967295 slices per call";
constexpr const char* kTooLong = "slice sides are limited to 2147483647 samples";

// The first two numbers multiply to the slice count; the last two are the y and x sides. 65535 *
// 65537 is 2^32 - 1 and passes, while 65536 * 65536 is one more and is refused, even for slices
// without samples. When both limits are broken the count message wins, so the side message needs a
// total that fits, such as zero slices.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ShapeLimits,
    ::testing::Values(
        ShapeCase{"samples_2to32_minus_1", {1, 1, 65535, 65537}, nullptr},
        ShapeCase{"samples_2to32", {1, 1, 65536, 65536}, kTooMany},
        ShapeCase{"slices_2to32_minus_1_in_odd_factors", {3, 1431655765, 1, 1}, nullptr},
        ShapeCase{"slices_2to32_plus_2_in_odd_factors", {3, 1431655766, 1, 1}, kTooMany},
        ShapeCase{"empty_slices_2to32", {65536, 65536, 0, 1}, kTooMany},
        ShapeCase{"slices_whose_product_wraps_to_0", {std::uint64_t{1} << 63, 4, 1, 1}, kTooMany},
        ShapeCase{"samples_whose_product_wraps_to_16", {1, 1, k2to32 * 4, k2to32 * 4}, kTooMany},
        ShapeCase{"long_sides_without_samples", {0, 1, k2to32 * 4, k2to32 * 4}, kTooLong},
        ShapeCase{"side_2to31_minus_1", {1, 1, 2147483647, 1}, nullptr},
        ShapeCase{"y_side_2to31", {1, 1, 2147483648u, 1}, kTooLong},
        ShapeCase{"x_side_2to31", {1, 1, 1, 2147483648u}, kTooLong},
        ShapeCase{"empty", {0, 0, 0, 0}, nullptr}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(UnringRequest, PhaseIsCheckedBeforeTheFractionAndIgnoredWithoutPhaseFlag) {
    double volume[4] = {1, 2, 3, 4};
    double phase[4] = {0, 0, 4.0, 0};
    try {
        // The 4.0 in phase must be reported although the fraction 0.5 is passed as well, so a
        // complaint about the fraction first would fail the comparison below.
        make_unring_request(volume, phase, {1, 1, 2, 2}, 1, 3, 20, 0.5, true, true);
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), kPhaseRangeError);
    }
    const UnringRequest request = make_unring_request(volume, phase, {1, 1, 2, 2}, 1, 3, 20, 0.75, false, false);
    // The same phase array is accepted here because the request drops the pointer.
    EXPECT_EQ(request.phase, nullptr);
    EXPECT_EQ(request.pfo, 2);
    EXPECT_EQ(request.ny, 2u);
}

}  // namespace
}  // namespace quorvel
