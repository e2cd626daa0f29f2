// unring_1D's line loop for processors with AVX2 (four doubles per vector).
#define QUORVEL_LOOP_NAME unring_lines_avx2
#define QUORVEL_LANES 4
#include "kernels/unring_1d_loop.inc"
