/*
 * Checks how slices are cut from a flat volume and joined back, in both slice orientations. The
 * volume holds its own indices, so a value found in a slice tells where it came from. cut_slice is
 * first tested against worked positions, then together with join_slice as its inverse, then with
 * opposite flags.
 */
#include "slice_layout.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// A (2, 3, 4, 5) volume set holding its own indices.
std::vector<double> indexed_volume() {
    std::vector<double> volume(2 * 3 * 4 * 5);
    std::iota(volume.begin(), volume.end(), 0.0);
    return volume;
}

struct LayoutCase {
    int l, k, j, i;
    double volume_index;
    std::size_t slice;
    // With pfdimf the slice keeps x fastest, at 5 * j + i; without it y is fastest, at 4 * i + j.
    // For j 1 and i 3 that is 8 and 13.
    int position_pfdimf;
    int position_transposed;
};

class SliceIndex : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SliceIndex, ElementLandsAtItsSlicePosition) {
    const LayoutCase c = GetParam();
    const std::vector<double> volume = indexed_volume();
    // Checks the table itself: l 1, k 2, j 1, i 3 gives 3 + 5 + 40 + 60 = 108, in slice 2 + 3 * 1
    // = 5.
    EXPECT_EQ(volume[static_cast<std::size_t>(c.volume_index)], c.i + 5 * c.j + 20 * c.k + 60 * c.l);
    EXPECT_EQ(c.slice, static_cast<std::size_t>(c.k + 3 * c.l));
    for (const bool pfdimf : {true, false}) {
        std::vector<double> slice(20);
        cut_slice(volume.data(), slice.data(), 5, 4, c.slice, pfdimf);
        EXPECT_EQ(slice[pfdimf ? c.position_pfdimf : c.position_transposed], c.volume_index);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, SliceIndex,
                         ::testing::Values(LayoutCase{1, 2, 1, 3, 108, 5, 8, 13},
                                           LayoutCase{0, 1, 2, 3, 33, 1, 13, 14}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             const LayoutCase& c = info.param;
                             return "l" + std::to_string(c.l) + "_k" + std::to_string(c.k) + "_j" +
                                    std::to_string(c.j) + "_i" + std::to_string(c.i);
                         });

TEST(SliceLayout, CutAndJoinGiveBackTheVolume) {
    const std::vector<double> volume = indexed_volume();
    for (const bool pfdimf : {true, false}) {
        // No index is negative, so an element that no slice writes stays visible as -1.
        std::vector<double> out(volume.size(), -1.0);
        std::vector<double> slice(20);
        for (std::size_t s = 0; s < 6; ++s) {
            cut_slice(volume.data(), slice.data(), 5, 4, s, pfdimf);
            join_slice(out.data(), slice.data(), 5, 4, s, pfdimf);
        }
        EXPECT_EQ(out, volume);
    }
}

// The flag must match between cutting and joining: with equal sides a mismatch still fits the
// slice and silently swaps x and y.
TEST(SliceLayout, SquareSlicesCutOneWayAndJoinedTheOtherAreTransposed) {
    std::vector<double> volume(2 * 3 * 3);
    std::iota(volume.begin(), volume.end(), 0.0);
    std::vector<double> out(volume.size());
    std::vector<double> slice(9);
    for (std::size_t s = 0; s < 2; ++s) {
        cut_slice(volume.data(), slice.data(), 3, 3, s, true);
        join_slice(out.data(), slice.data(), 3, 3, s, false);
    }
    for (int s = 0; s < 2; ++s)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(out[9 * s + 3 * y + x], volume[9 * s + 3 * x + y]);
}

TEST(Matrix, ZeroRowsIsAnEmptyPointerArray) {
    // Freeing must also work when there is no row to release.
    double** M = Matrix<double>(0, 4);
    ASSERT_NE(M, nullptr);
    FreeMatrix(M, 0, 4);
}

}  // namespace
}  // namespace quorvel
