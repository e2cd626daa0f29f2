/*
 * Tests the three-dimensional correction in two layers. The first checks axis_shares, which splits
 * each frequency between x, y and z so that the three parts add up to the whole. The second runs
 * unring_3d_volumes on noisy volumes and compares it with reference(), which takes one axis part
 * after the other through full 3-D transforms, corrects its lines and sums the parts. The oracle
 * itself relies on axis_shares and unring_1D, so it checks how a volume is taken apart and put
 * together, not those two functions.
 */
#include "engine/fftw_plans.hpp"
#include "engine/unring_3d_driver.hpp"
#include "fftw_buffer.hpp"
#include "kernels/cosine_weights.hpp"
#include "kernels/unring_1d.hpp"
#include "kernels/unring_3d.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using cplx = std::complex<double>;

struct SharesCase {
    const char* name;
    double cx, cy, cz;
    AxisShares expected;
};

class Shares : public ::testing::TestWithParam<SharesCase> {};

TEST_P(Shares, OfTheMethod) {
    const SharesCase c = GetParam();
    const AxisShares shares = axis_shares(c.cx, c.cy, c.cz);
    EXPECT_DOUBLE_EQ(shares.x, c.expected.x);
    EXPECT_DOUBLE_EQ(shares.y, c.expected.y);
    EXPECT_DOUBLE_EQ(shares.z, c.expected.z);
}

// The values follow from giving x the product cy * cz over the sum of the three pairwise products:
// 0.5, 1, 1 gives 1 / (1 + 0.5 + 0.5) = 0.5. When two weights are 0 all products vanish, and equal
// thirds take the place of 0 / 0.
INSTANTIATE_TEST_SUITE_P(
    Examples, Shares,
    ::testing::Values(SharesCase{"dc", 1, 1, 1, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
                      SharesCase{"x_weight_half", 0.5, 1, 1, {0.5, 0.25, 0.25}},
                      SharesCase{"x_weight_zero", 0, 0.5, 0.5, {1, 0, 0}},
                      SharesCase{"two_weights_zero_split_equally", 0, 0, 1, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
                      SharesCase{"all_weights_zero", 0, 0, 0, {1.0 / 3, 1.0 / 3, 1.0 / 3}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Shape {
    std::uint32_t nx, ny, nz;
};

class SharesOfEveryFrequency : public ::testing::TestWithParam<Shape> {};

TEST_P(SharesOfEveryFrequency, AddUpToOne) {
    const Shape s = GetParam();
    const std::vector<double> cx = cosine_weights(s.nx), cy = cosine_weights(s.ny), cz = cosine_weights(s.nz);
    for (const double wz : cz)
        for (const double wy : cy)
            for (const double wx : cx) {
                const AxisShares shares = axis_shares(wx, wy, wz);
                // The tolerance leaves room for about one rounding step at 1, which is 2.2e-16.
                EXPECT_NEAR(shares.x + shares.y + shares.z, 1.0, 4e-16);
                for (const double share : {shares.x, shares.y, shares.z}) {
                    EXPECT_GE(share, 0.0);
                    EXPECT_LE(share, 1.0);
                }
            }
}

std::string shape_name(const Shape& s) {
    return "x" + std::to_string(s.nx) + "y" + std::to_string(s.ny) + "z" + std::to_string(s.nz);
}

INSTANTIATE_TEST_SUITE_P(OddEvenPrimeAndShortAxes, SharesOfEveryFrequency,
                         ::testing::Values(Shape{1, 1, 1}, Shape{2, 3, 4}, Shape{8, 8, 8}, Shape{7, 13, 1},
                                           Shape{64, 31, 6}),
                         [](const auto& info) { return shape_name(info.param); });

// Straightforward oracle: the whole spectrum by one 3-D transform, each part back by another, every line of
// the part's axis that is longer than maxW corrected on its own, the parts summed.
std::vector<cplx> reference(const std::vector<cplx>& volume, const Shape& s, std::uint32_t nsh, std::uint32_t minW,
                            std::uint32_t maxW) {
    const std::size_t count = volume.size();
    // image first carries the input and is later overwritten by each backward transform; spectrum
    // has to stay intact because every axis starts from it.
    const FftwBuffer image(count), spectrum(count), part(count);
    // FFTW takes the slowest dimension first, so nz, ny, nx matches the index (z * ny + y) * nx +
    // x.
    const fftw_plan forward = fftw_plan_dft_3d(static_cast<int>(s.nz), static_cast<int>(s.ny),
                                               static_cast<int>(s.nx), image.get(), spectrum.get(),
                                               FFTW_FORWARD, FFTW_ESTIMATE);
    const fftw_plan backward = fftw_plan_dft_3d(static_cast<int>(s.nz), static_cast<int>(s.ny),
                                                static_cast<int>(s.nx), part.get(), image.get(),
                                                FFTW_BACKWARD, FFTW_ESTIMATE);
    for (std::size_t i = 0; i < count; ++i) {
        image.get()[i][0] = volume[i].real();
        image.get()[i][1] = volume[i].imag();
    }
    fftw_execute(forward);

    const std::vector<double> c[3] = {cosine_weights(s.nx), cosine_weights(s.ny), cosine_weights(s.nz)};
    const std::uint32_t lengths[3] = {s.nx, s.ny, s.nz};
    // Distance between neighbours along each axis: 1, 6 and 30 samples for a 6 x 5 x 4 volume.
    const std::size_t strides[3] = {1, s.nx, std::size_t{s.nx} * s.ny};
    std::vector<cplx> sum(count);
    for (int axis = 0; axis < 3; ++axis) {
        for (std::size_t z = 0; z < s.nz; ++z)
            for (std::size_t y = 0; y < s.ny; ++y)
                for (std::size_t x = 0; x < s.nx; ++x) {
                    const std::size_t i = (z * s.ny + y) * s.nx + x;
                    // FFTW scales neither direction, so dividing by count normalises the forward
                    // and backward pair. Over the three axes the shares sum to 1, so uncorrected
                    // parts would add up to the input.
                    const double share = axis_share(axis_shares(c[0][x], c[1][y], c[2][z]), axis) / count;
                    part.get()[i][0] = spectrum.get()[i][0] * share;
                    part.get()[i][1] = spectrum.get()[i][1] * share;
                }
        fftw_execute(backward);

        const std::uint32_t n = lengths[axis];
        const FftwBuffer line(n), scratch(n);
        // A plan holds for one length only, so each axis makes its own pair and destroys it before
        // the next.
        const fftw_plan p = plan_1d(n, line.get(), scratch.get(), FFTW_FORWARD);
        const fftw_plan pinv = plan_1d(n, line.get(), scratch.get(), FFTW_BACKWARD);
        // On the y axis with nx = 6 and ny = 5, start 6 gives 6 / 6 % 5 = 1 and is skipped, while
        // start 30 gives 5 % 5 = 0 and begins a line.
        for (std::size_t start = 0; start < count; ++start) {
            // A line starts where the sample before it along the axis would lie outside the volume.
            if (start / strides[axis] % n != 0) continue;
            // Lines along y and z are strided, so each is gathered into a contiguous buffer before
            // the correction.
            for (std::size_t l = 0; l < n; ++l)
                copy_complex(image.get() + start + l * strides[axis], line.get() + l, 1);
            // Lines no longer than maxW still join the sum, or their axis share would be missing
            // from the result.
            if (n > maxW) unring_1D(line.get(), n, 1, nsh, minW, maxW, p, pinv);
            for (std::size_t l = 0; l < n; ++l)
                sum[start + l * strides[axis]] += cplx(line.get()[l][0], line.get()[l][1]);
        }
        fftw_destroy_plan(p);
        fftw_destroy_plan(pinv);
    }
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    return sum;
}

struct VolumeCase {
    Shape shape;
    std::uint32_t nsh, minW, maxW;
    bool phase;
};

std::string case_name(const VolumeCase& c) {
    return shape_name(c.shape) + "_nsh" + std::to_string(c.nsh) + "_w" + std::to_string(c.minW) + "to" +
           std::to_string(c.maxW) + (c.phase ? "_phase" : "");
}

struct Inputs {
    std::vector<double> magnitude, phase;
};

// Two volumes of noise around a bright block, magnitudes with some negative samples.
Inputs noisy_volumes(const Shape& s, std::size_t num_volumes) {
    // Seeding from the shape gives the same noise on every call, so a failing case can be
    // repeated.
    std::mt19937 rng(s.nx * 131 + s.ny * 17 + s.nz);
    std::normal_distribution<double> noise;
    std::uniform_real_distribution<double> angle(-3.1416, 3.1416);
    Inputs in;
    const std::size_t count = std::size_t{s.nx} * s.ny * s.nz * num_volumes;
    for (std::size_t i = 0; i < count; ++i) {
        in.magnitude.push_back(noise(rng) + (i % s.nx < s.nx / 2 ? 4.0 : 0.0));
        in.phase.push_back(angle(rng));
    }
    return in;
}

struct Outputs {
    std::vector<double> magnitude, phase;
};

Outputs run(const Inputs& in, const VolumeCase& c, std::size_t num_volumes, std::uint32_t workers) {
    // Without phase the phase vector stays empty, and null pointers tell the driver to work on
    // magnitudes alone.
    Outputs out{std::vector<double>(in.magnitude.size()), std::vector<double>(c.phase ? in.phase.size() : 0)};
    const Volumes3D volumes{in.magnitude.data(),  c.phase ? in.phase.data() : nullptr,
                            out.magnitude.data(), c.phase ? out.phase.data() : nullptr,
                            c.shape.nx,           c.shape.ny,
                            c.shape.nz,           num_volumes};
    unring_3d_volumes(volumes, c.minW, c.maxW, c.nsh, workers);
    return out;
}

class Volumes : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(Volumes, MatchTheOracle) {
    const VolumeCase c = GetParam();
    const Inputs in = noisy_volumes(c.shape, 1);
    const Outputs out = run(in, c, 1, 2);
    // Magnitudes count by absolute value: -2 enters the oracle as 2, with its phase unchanged.
    std::vector<cplx> volume;
    for (std::size_t i = 0; i < in.magnitude.size(); ++i)
        volume.push_back(c.phase ? std::polar(std::fabs(in.magnitude[i]), in.phase[i]) : std::fabs(in.magnitude[i]));
    const std::vector<cplx> expected = reference(volume, c.shape, c.nsh, c.minW, c.maxW);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Comparing as complex numbers avoids false alarms from phases that differ by a full turn
        // or belong to a near-zero magnitude. Without phase the output is the real part of the
        // sum, sign included.
        if (c.phase)
            EXPECT_NEAR(std::abs(std::polar(out.magnitude[i], out.phase[i]) - expected[i]), 0.0, 1e-12) << i;
        else
            EXPECT_NEAR(out.magnitude[i], expected[i].real(), 1e-12) << i;
    }
}

TEST_P(Volumes, ComeOutTheSameOnAnyWorkerCountAndOneAfterAnother) {
    const VolumeCase c = GetParam();
    const Inputs in = noisy_volumes(c.shape, 2);
    const Outputs one = run(in, c, 2, 1);
    const std::size_t count = std::size_t{c.shape.nx} * c.shape.ny * c.shape.nz;
    // The second volume is cut out of the pair. Run by itself it must give the same magnitudes as
    // behind the first, so nothing may carry over between volumes.
    const Inputs second{std::vector<double>(in.magnitude.begin() + count, in.magnitude.end()),
                        std::vector<double>(in.phase.begin() + count, in.phase.end())};
    const Outputs alone = run(second, c, 1, 1);
    for (const std::uint32_t workers : {2u, 3u, 8u}) {
        const Outputs many = run(in, c, 2, workers);
        // Exact equality means that no sum may depend on the order in which workers finish.
        for (std::size_t i = 0; i < one.magnitude.size(); ++i) ASSERT_EQ(many.magnitude[i], one.magnitude[i]) << i;
        for (std::size_t i = 0; i < one.phase.size(); ++i) ASSERT_EQ(many.phase[i], one.phase[i]) << i;
    }
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(one.magnitude[count + i], alone.magnitude[i]) << i;
}

// The rows put axis lengths on both sides of maxW: 13, 2, 9 with maxW 4 searches the x and z lines
// but leaves the y lines of 2 samples alone.
INSTANTIATE_TEST_SUITE_P(
    OddEvenPrimeAndShortAxes, Volumes,
    ::testing::Values(VolumeCase{{6, 5, 4}, 20, 1, 3, false}, VolumeCase{{6, 5, 4}, 20, 1, 3, true},
                      VolumeCase{{17, 11, 7}, 20, 1, 3, false}, VolumeCase{{13, 2, 9}, 5, 0, 4, true},
                      VolumeCase{{8, 6, 1}, 20, 1, 3, false},  // z lines of 1 sample
                      VolumeCase{{3, 9, 5}, 20, 1, 3, true},   // x lines not longer than maxW
                      VolumeCase{{1, 1, 12}, 3, 1, 2, false},  // z lines alone
                      VolumeCase{{3, 2, 3}, 20, 1, 3, true},   // nothing searched
                      VolumeCase{{9, 8, 7}, 0, 1, 3, false},
                      VolumeCase{{200, 100, 2}, 3, 1, 3, false}),  // x and y lines in several chunks
    [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace quorvel
