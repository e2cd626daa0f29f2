#include "scratch_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace quorvel {
namespace {

bool overlap(const ScratchBuffer& a, std::size_t a_count, const ScratchBuffer& b, std::size_t b_count) {
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a.get());
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b.get());
    return a_begin < b_begin + b_count * sizeof(fftw_complex) && b_begin < a_begin + a_count * sizeof(fftw_complex);
}

// A worker's slices take their areas in the same nesting, slice after slice: the areas must stay apart while
// they are held together, and be reused (not taken anew) when a later slice asks no more than before.
TEST(ScratchBuffer, NestedAreasStayApartAndAreReused) {
    std::thread([] {
        fftw_complex* outer_first = nullptr;
        fftw_complex* inner_first = nullptr;
        for (int slice = 0; slice < 3; ++slice) {
            const ScratchBuffer outer(100);
            const ScratchBuffer inner(50);
            EXPECT_FALSE(overlap(outer, 100, inner, 50));
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inner.get()) % 16, 0u);
            if (slice == 0) {
                outer_first = outer.get();
                inner_first = inner.get();
            } else {
                EXPECT_EQ(outer.get(), outer_first);
                EXPECT_EQ(inner.get(), inner_first);
            }
        }
        // A larger request at a depth replaces that area; the area below it is kept.
        const ScratchBuffer outer(100);
        const ScratchBuffer inner(5000);
        EXPECT_EQ(outer.get(), outer_first);
        EXPECT_FALSE(overlap(outer, 100, inner, 5000));
        inner.get()[4999][1] = 1.0;
    }).join();
}

}  // namespace
}  // namespace quorvel
