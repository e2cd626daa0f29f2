// unring_1D's line loop for processors with AVX-512 (eight doubles per vector).
#define QUORVEL_LOOP_NAME unring_lines_avx512
#define QUORVEL_LANES 8
#include "kernels/unring_1d_loop.inc"
