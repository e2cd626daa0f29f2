// cosine_weights: the weight c(k, n) of each frequency index of an axis, shared by the 2-D and 3-D splits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// Weight of frequency index i of n: 6.2832 rather than full-precision 2π keeps the Nyquist weights nonzero.
inline std::vector<double> cosine_weights(std::uint32_t n) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = (std::cos(static_cast<double>(i) / n * 6.2832) + 1.0) * 0.5;
    return w;
}

}  // namespace quorvel
