// LineLoop: the per-line work of unring_1D over plain work areas, built once per instruction set.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace quorvel {

// Candidates are searched in blocks of this many lanes, held in registers; the last block is padded.
constexpr std::size_t kCandidateBlock = 8;
// The widest vector any build uses, in doubles.
constexpr std::size_t kMaxVectorLanes = 4;

// Plain data only: the loop is compiled several times with different instruction sets, and nothing inline may
// be shared between those builds and the rest of the program.
struct LineWork {
    fftw_complex* data;  // numlines lines of n samples, corrected in place
    std::size_t n;
    std::size_t numlines;
    std::size_t num_candidates;  // 2·nsh + 1
    std::size_t stride;          // samples from one candidate block of sh and sh2 to the next, a multiple of 4
    std::size_t lo, hi;          // window offsets, lo ≤ hi < n
    double nfac;                 // 1/n
    fftw_plan p, pinv;
    fftw_complex* aligned_line;  // n samples on a 64-byte boundary
    fftw_complex* sh;            // 3 blocks, zero beyond n samples: the line's spectrum, one shifted spectrum,
                                 // the spectrum with every bin turned into (−Im, Re)
    fftw_complex* sh2;           // shifted lines: num_candidates rounded up to whole kCandidateBlocks, zero
                                 // beyond n samples and beyond num_candidates blocks
    const double* ramp;          // candidate j ≥ 1: stride Complex factors from 2·(j−1)·stride, bin L at 2·L,
                                 // zero for DC, Nyquist and padding; one more Complex value at the end
    const double* weights;       // candidate j: its interpolation weight shifts[j] / nsh / 2
    double* steps;               // n + 2·hi + 1 rows of 2·kCandidateBlock: |Re| then |Im| of y_j[m] − y_j[m−1]
                                 // of a block, for m = −hi … n + hi
    double* winners;             // n · 2 · kMaxVectorLanes: per sample, the lanes' minima and their candidates
};

using LineLoop = void (*)(const LineWork&);

void unring_lines_generic(const LineWork& work);
void unring_lines_avx2(const LineWork& work);

// The builds this processor can run, fastest first, with their names.
std::vector<std::pair<const char*, LineLoop>> supported_line_loops();

// The fastest build this processor can run, chosen once.
LineLoop best_line_loop();

}  // namespace quorvel
