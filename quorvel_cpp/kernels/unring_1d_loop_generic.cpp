// unring_1D's line loop for any x86-64 or other processor (two doubles per vector).
#define QUORVEL_LOOP_NAME unring_lines_generic
#define QUORVEL_LANES 2
#include "kernels/unring_1d_loop.inc"
