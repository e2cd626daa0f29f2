// Picks the line loop of unring_1D for the processor the program runs on.
#include "kernels/unring_1d_loop.hpp"

namespace quorvel {

std::vector<std::pair<const char*, LineLoop>> supported_line_loops() {
    std::vector<std::pair<const char*, LineLoop>> loops;
#if QUORVEL_X86_LINE_LOOPS
    // __builtin_cpu_supports also checks that the operating system saves the wider registers.
    if (__builtin_cpu_supports("avx2")) loops.emplace_back("avx2", unring_lines_avx2);
#endif
    loops.emplace_back("generic", unring_lines_generic);
    return loops;
}

LineLoop best_line_loop() {
    static const LineLoop best = supported_line_loops().front().second;
    return best;
}

}  // namespace quorvel
