#include "slice_layout.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quorvel {
namespace {

struct Slices {
    Slices(std::uint32_t count, std::uint32_t samples) : matrix(count, samples) {}
    MatrixHandle<double> matrix;
};

// A (2, 3, 4, 5) volume set holding its own indices.
std::vector<double> indexed_volume() {
    std::vector<double> volume(2 * 3 * 4 * 5);
    std::iota(volume.begin(), volume.end(), 0.0);
    return volume;
}

struct ReshapeCase {
    int l, k, j, i;
    double volume_index;
    int slice;
    int position_pfdimf;
    int position_transposed;
};

class ReshapeIndex : public ::testing::TestWithParam<ReshapeCase> {};

TEST_P(ReshapeIndex, ElementLandsAtItsSlicePosition) {
    const ReshapeCase c = GetParam();
    std::vector<double> volume = indexed_volume();
    EXPECT_EQ(volume[static_cast<std::size_t>(c.volume_index)], c.i + 5 * c.j + 20 * c.k + 60 * c.l);
    for (const bool pfdimf : {true, false}) {
        Slices slices(6, 20);
        Reshape(volume.data(), slices.matrix.get(), 5, 4, 3, 2, pfdimf, true);
        const int position = pfdimf ? c.position_pfdimf : c.position_transposed;
        EXPECT_EQ(slices.matrix[c.slice][position], c.volume_index);
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ReshapeIndex,
                         ::testing::Values(ReshapeCase{1, 2, 1, 3, 108, 5, 8, 13},
                                           ReshapeCase{0, 1, 2, 3, 33, 1, 13, 14}));

TEST(Reshape, RoundTripGivesBackTheVolume) {
    const std::vector<double> volume = indexed_volume();
    for (const bool pfdimf : {true, false}) {
        Slices slices(6, 20);
        std::vector<double> in = volume;
        std::vector<double> out(volume.size(), -1.0);
        Reshape(in.data(), slices.matrix.get(), 5, 4, 3, 2, pfdimf, true);
        Reshape(out.data(), slices.matrix.get(), 5, 4, 3, 2, pfdimf, false);
        EXPECT_EQ(out, volume);
    }
}

TEST(Reshape, SquareSlicesCutOneWayAndJoinedTheOtherAreTransposed) {
    std::vector<double> volume(2 * 3 * 3);
    std::iota(volume.begin(), volume.end(), 0.0);
    Slices slices(2, 9);
    std::vector<double> out(volume.size());
    Reshape(volume.data(), slices.matrix.get(), 3, 3, 2, 1, true, true);
    Reshape(out.data(), slices.matrix.get(), 3, 3, 2, 1, false, false);
    for (int s = 0; s < 2; ++s)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(out[9 * s + 3 * y + x], volume[9 * s + 3 * x + y]);
}

TEST(Reshape, EmptyExtentsReadNoSlicePointer) {
    double value = 7.0;
    Reshape<double>(&value, nullptr, 5, 0, 3, 2, true, true);
    Reshape<double>(&value, nullptr, 5, 4, 0, 2, true, true);
    Reshape<double>(&value, nullptr, 5, 4, 3, 0, false, false);
    EXPECT_EQ(value, 7.0);
}

TEST(Matrix, ZeroRowsIsAnEmptyPointerArray) {
    double** M = Matrix<double>(0, 4);
    ASSERT_NE(M, nullptr);
    FreeMatrix(M, 0, 4);
}

}  // namespace
}  // namespace quorvel
